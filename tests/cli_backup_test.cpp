// backup-export, backup-inspect and backup-import of tarnu_cli, as real
// processes: exact lines, exit statuses, the questions asked and the files
// left behind.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "backup/backup_pkg.h"
#include "base/fileio.h"
#include "devices/devices.h"
#include "support/test_util.h"

using namespace tarnu;
using namespace tarnu::test;
namespace fs = std::filesystem;

namespace {

// Exports a vault to a package, inspects it and imports it into an empty place or over an existing
// vault, checking exact output and exit status. SetUp builds the source vault in this process,
// with one entry, a recovery phrase and an enrolled device; `cli` then runs the program with the
// environment pointing at that device's key file. `export_to` supplies the package and the code
// that a recovery import needs. Refusal checks take a snapshot of the directory tree first and
// compare it afterwards, so a snapshot must come after the last command meant to write.
const std::string kPw = kPassword + "\n";


// Source vault, key file, packages and import targets all lie under one temporary directory, so
// one file_tree snapshot covers them together.
class CliBackup : public ::testing::Test {
 protected:
  void SetUp() override {
    // The import target's parent directory exists beforehand; the imports then only have to put
    // the vault file in place.
    fs::create_directories(dir.file("fresh"));
    Tarnu t(kPassword, "argon2id", dir.file("vault.tarnu"));
    t.add_entry(Json{{"service", "mail"}, {"password", "pw-1"}});
    // Recovery has to be set up before an export for the package to list a recovery recipient. The
    // phrase is kept because the recovery test types it in later.
    phrase = t.setup_recovery();
    identity.emplace(DeviceIdentity::generate("laptop"));
    // The identity goes to the key file and its card into the vault's registry. The export needs
    // the key file, and an import over this vault checks the package's source against the
    // registry.
    identity->save(keys());
    enroll_device(t, identity->card());
  }
  std::string keys() const { return dir.file("home/.tarnu/device-keys.json"); }
  // An empty argument selects the enrolled device's keys; another path plays a machine without
  // them. HOME points into the temporary directory too, which keeps the runs away from the real
  // home directory.
  std::map<std::string, std::string> env(const std::string& key_file = "") const {
    return {{"TARNU_DEVICE_KEYS", key_file.empty() ? keys() : key_file}, {"HOME", dir.file("home")}};
  }
  CliResult cli(const std::vector<std::string>& args, const std::string& input = "",
                const std::string& key_file = "") {
    return run_cli(args, input, dir.path(), env(key_file));
  }
  // Exports to `file`; returns the backup code printed.
  std::string export_to(const std::string& file) {
    const CliResult r = cli({"backup-export", "--file", file}, kPw);
    EXPECT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> out = lines(r.out);
    // The code stands on the line after the one starting with the key sign, indented by four
    // blanks. Testing i + 1 keeps out[i + 1] in range, and an empty result means no code was
    // printed.
    for (std::size_t i = 0; i + 1 < out.size(); ++i)
      if (out[i].rfind("🔑 ", 0) == 0) return out[i + 1].substr(4);
    return "";
  }

  TempDir dir;
  std::string phrase;
  // Optional because the identity is generated in SetUp, after the fixture has been constructed.
  std::optional<DeviceIdentity> identity;
};

}  // namespace

TEST_F(CliBackup, ExportPrintsRecipientsAndTheCodeOnce) {
  const CliResult r = cli({"backup-export", "--file", "b.tarnubak"}, kPw);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> out = lines(r.out);
  ASSERT_EQ(out.size(), 7u) << r.out;
  EXPECT_EQ(out[0], "📦 Backup package written: b.tarnubak");
  // Only the first 12 characters of the device id are printed, followed by an ellipsis.
  EXPECT_EQ(out[1], "    Recipients: " + identity->device_id().substr(0, 12) + "…, recovery (phrase + backup code)");
  EXPECT_EQ(out[2], "    The package is ciphertext — safe to store or send. Keep it like a vault copy.");
  EXPECT_EQ(out[3], "");
  EXPECT_EQ(out[4], "🔑 YOUR BACKUP CODE (shown ONCE — it is not stored anywhere):");
  EXPECT_EQ(out[5].rfind("    ", 0), 0u);
  const std::string code = out[5].substr(4);
  EXPECT_EQ(lines(code).size(), 1u);
  // Seven blanks separate eight words, the number the import prompt asks for.
  EXPECT_EQ(std::count(code.begin(), code.end(), ' '), 7);
  EXPECT_EQ(out[6], "    Opening this backup outside the app needs BOTH your recovery phrase AND this code. "
                    "Write the code down and keep it somewhere DIFFERENT from the phrase.");
  // The code appears once on the terminal and in no file.
  EXPECT_EQ(r.out.find(code), r.out.rfind(code));
  for (const auto& [path, bytes] : file_tree(dir.path())) EXPECT_EQ(bytes.find(code), std::string::npos) << path;
  EXPECT_EQ(file_mode(dir.file("b.tarnubak")), 0600);
  EXPECT_TRUE(path_exists(dir.file("vault.tarnu.backup-state.json")));
}

TEST_F(CliBackup, ExportRefusals) {
  // One snapshot serves the whole test: the final comparison also covers the runs with a missing
  // option, a wrong password and a missing key file.
  const auto before = file_tree(dir.path());
  CliResult r = cli({"backup-export"}, kPw);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "Enter Master Password: ❌ --file required\n");
  // The vault is unlocked before the options are looked at.
  r = cli({"backup-export"}, "not the password\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.find("--file"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("❌ "), std::string::npos) << r.err;
  // The password is right here, but the key file does not exist: status 2, whereas the wrong
  // password above gave 1.
  r = cli({"backup-export", "--file", "b.tarnubak"}, kPw, dir.file("nokeys.json"));
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("❌ "), std::string::npos);
  // Over the vault, a file beside it, or the key file: refused, nothing changed.
  for (const std::string& target : {std::string("vault.tarnu"), std::string("./vault.tarnu.audit-anchor.json"),
                                    std::string("vault.tarnu.bak"), keys(),
                                    std::string("vault.tarnu.snapshots/b.tarnubak")}) {
    r = cli({"backup-export", "--file", target}, kPw);
    EXPECT_EQ(r.status, 1) << target;
    // The message repeats the target as it was typed, so the expected prefix is built from the
    // same string.
    EXPECT_EQ(r.err.rfind("Enter Master Password: ❌ refusing to write the backup package to " + target, 0), 0u) << r.err;
  }
  EXPECT_EQ(file_tree(dir.path()), before);
}

TEST_F(CliBackup, InspectPrintsEveryMemberAndFailsOnABadSignature) {
  export_to("b.tarnubak");
  CliResult r = cli({"backup-inspect", "--file", "b.tarnubak"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> out = lines(r.out);
  // Fatal on purpose: the loop below uses the line index for an array of 11 names, and more lines
  // would read past its end.
  ASSERT_EQ(out.size(), 11u);
  const char* keys_in_order[] = {"package_id", "version", "legacy", "recovery_two_factor", "created_at",
                                 "vault_id", "source_device_id", "source_fingerprint",
                                 "fingerprint_matches_header", "signature_valid", "recipients"};
  for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i].rfind(std::string(keys_in_order[i]) + ": ", 0), 0u) << out[i];
  EXPECT_EQ(out[1], "version: 2");
  // Booleans and the recipient list are printed in Python's notation: True and False, with single
  // quotes around strings.
  EXPECT_EQ(out[2], "legacy: False");
  EXPECT_EQ(out[9], "signature_valid: True");
  EXPECT_EQ(out[10].rfind("recipients: [{'type': 'device', 'device_id': '" + identity->device_id() + "'", 0), 0u);

  Json p = json_loads(*slurp(dir.file("b.tarnubak")));
  // Changing signed content without signing again makes the signature invalid. The second change
  // puts a terminal escape sequence into a text that gets printed.
  p["created_at"] = 1;
  p["source"]["device_id"] = "\x1b[2J";
  write_file(dir.file("t.tarnubak"), dumps(p, JsonForm::Indented));
  r = cli({"backup-inspect", "--file", "t.tarnubak"});
  // A bad signature fails the command, yet all 11 lines are still printed, so the reader can see
  // what the package claims.
  EXPECT_EQ(r.status, 1);
  out = lines(r.out);
  EXPECT_EQ(out.size(), 11u);
  EXPECT_EQ(out[9], "signature_valid: False");
  // Text from the package never reaches the terminal raw.
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);

  // The package holds nothing but format and version, so the refusal has to come from the version
  // before other members are needed.
  write_file(dir.file("x.tarnubak"), R"({"format": "TNBAK", "version": 3})");
  r = cli({"backup-inspect", "--file", "x.tarnubak"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "❌ unsupported package version 3 — refusing a possible downgrade\n");
  r = cli({"backup-inspect"});
  // A missing --file gives status 1 here, unlike the 2 of backup-export.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("❌ ", 0), 0u);
}

TEST_F(CliBackup, FreshTargetAsksForTheFingerprintAndNeverForAPassword) {
  export_to("b.tarnubak");
  const auto before = file_tree(dir.path());
  // A fingerprint that is not the source's: refused, nothing written.
  CliResult r = cli({"backup-import", "--file", "b.tarnubak", "--vault", "fresh/v.tarnu"},
                    DeviceIdentity::generate().fingerprint() + "\n");
  EXPECT_EQ(r.status, 1);
  // The question goes to stdout and the refusal to stderr; the exact match also shows that nothing
  // else was asked or announced there.
  EXPECT_EQ(r.out, "Source device fingerprint (read it on the source device, not from the package): ");
  EXPECT_EQ(r.err, "❌ source fingerprint does not match the one supplied independently — refusing the package\n");
  EXPECT_EQ(file_tree(dir.path()), before);

  r = cli({"backup-import", "--file", "b.tarnubak", "--vault", "fresh/v.tarnu"}, identity->fingerprint() + "\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("Master Password"), std::string::npos);
  const std::vector<std::string> out = lines(r.out);
  // The question ends without a newline and the typed answer is not part of the captured output,
  // so question and success message form one line.
  ASSERT_EQ(out.size(), 1u);
  const std::string vid = json_loads(*slurp(dir.file("b.tarnubak")))["source"]["vault_id"];
  EXPECT_EQ(out[0], "Source device fingerprint (read it on the source device, not from the package): 📦 Backup imported via device:" +
                        identity->device_id() + " — vault " + vid.substr(0, 12) +
                        "… is in place. Unlock it with its master password as usual.");
  // The import carries the vault over byte for byte, which is why the old master password opens
  // it.
  EXPECT_EQ(*slurp(dir.file("fresh/v.tarnu")), *slurp(dir.file("vault.tarnu")));
  // And the imported vault opens with its master password.
  r = cli({"get", "--service", "mail", "--vault", "fresh/v.tarnu"}, kPw);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("pw-1"), std::string::npos);
}

TEST_F(CliBackup, ExistingTargetAsksForThePasswordFirstAndKeepsTheReplacedVault) {
  export_to("b.tarnubak");
  const auto before = file_tree(dir.path());
  // Without --vault the target is the source vault itself, so a vault already exists there and its
  // password is required.
  CliResult r = cli({"backup-import", "--file", "b.tarnubak"}, "wrong password entirely\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "A vault exists at the target — unlocking it to check the package's source against its registry.\n");
  EXPECT_NE(r.err.find("Enter Master Password: "), std::string::npos);
  EXPECT_NE(r.err.find("❌ master password does not match this vault\n"), std::string::npos);
  EXPECT_EQ(file_tree(dir.path()), before);

  // Read before the import, because afterwards vault.tarnu holds the package's content and the old
  // bytes are only in the preserved copy.
  const std::string replaced = *slurp(dir.file("vault.tarnu"));
  r = cli({"backup-import", "--file", "b.tarnubak"}, kPw);
  ASSERT_EQ(r.status, 0) << r.err;
  // The fingerprint question is not needed here: the source device is enrolled in the registry of
  // the vault that was just unlocked.
  EXPECT_EQ(r.out.find("fingerprint"), std::string::npos);
  const std::vector<std::string> out = lines(r.out);
  ASSERT_EQ(out.size(), 3u) << r.out;
  EXPECT_EQ(out[1].rfind("📦 Backup imported via device:", 0), 0u);
  EXPECT_EQ(out[2].rfind("    Previous vault preserved at: vault.tarnu.pre-import-", 0), 0u);
  // The file name ends in a varying part, so it is cut out of the printed line after the fixed
  // label.
  EXPECT_EQ(*slurp(dir.file(out[2].substr(std::string("    Previous vault preserved at: ").size()))), replaced);
}

TEST_F(CliBackup, RecoveryPhraseAndCodeArePromptedFromTheTerminal) {
  const std::string code = export_to("b.tarnubak");
  ASSERT_FALSE(code.empty());
  // No device key on this machine: the phrase and the code open it.
  const std::string no_keys = dir.file("none/keys.json");
  // --expect-fingerprint answers the fingerprint question in advance, so the two input lines go to
  // the phrase and the code. The code is left empty, which is refused because this package needs
  // both.
  CliResult r = cli({"backup-import", "--file", "b.tarnubak", "--vault", "fresh/v.tarnu", "--recovery",
                     "--expect-fingerprint", identity->fingerprint()},
                    phrase + "\n\n", no_keys);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Recovery phrase: "), std::string::npos);
  EXPECT_NE(r.err.find("Backup code (8 words — needed for newer backups; leave empty for older ones): "), std::string::npos);
  EXPECT_NE(r.err.find("❌ this backup uses two-factor recovery"), std::string::npos);
  EXPECT_FALSE(path_exists(dir.file("fresh/v.tarnu")));
  // A code on the command line is taken, with a warning that others can read it.
  r = cli({"backup-import", "--file", "b.tarnubak", "--vault", "fresh/v.tarnu", "--recovery",
           "--backup-code", "not the code", "--expect-fingerprint", identity->fingerprint()},
          phrase + "\n", no_keys);
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("⚠️  --backup-code on the command line is visible to other users of this machine"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(path_exists(dir.file("fresh/v.tarnu")));
  // The same arguments as the first attempt; only the code on the second input line turns the
  // refusal into a success.
  r = cli({"backup-import", "--file", "b.tarnubak", "--vault", "fresh/v.tarnu", "--recovery",
           "--expect-fingerprint", identity->fingerprint()},
          phrase + "\n" + code + "\n", no_keys);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("📦 Backup imported via recovery — vault "), std::string::npos);
  // A second import of an older package into the same target is refused.
  sleep(1);
  const std::string newer = export_to("n.tarnubak");
  (void)newer;
  // The target exists now, so the input is its master password, and the default key file is used
  // again. This import makes n.tarnubak the newest backup seen for the vault, which the next
  // refusal depends on.
  r = cli({"backup-import", "--file", "n.tarnubak", "--vault", "fresh/v.tarnu", "--expect-fingerprint",
           identity->fingerprint()},
          kPw);
  ASSERT_EQ(r.status, 0) << r.err;
  const auto before = file_tree(dir.path());
  r = cli({"backup-import", "--file", "b.tarnubak", "--vault", "fresh/v.tarnu"}, kPw);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("❌ this package is older than the newest backup already seen for this vault"), std::string::npos);
  EXPECT_EQ(file_tree(dir.path()), before);
  // The arguments and package are those just refused; --allow-older alone lifts the age check.
  r = cli({"backup-import", "--file", "b.tarnubak", "--vault", "fresh/v.tarnu", "--allow-older"}, kPw);
  EXPECT_EQ(r.status, 0) << r.err;
}
