// The device and pairing actions of tarnu_cli, end to end: exact lines, exit
// statuses and the files they leave.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "devices/devices.h"
#include "devices/pairings.h"
#include "support/plain_crypto.h"
#include "support/test_util.h"
#include "tarnu/internal.h"

using namespace tarnu;
using namespace tarnu::test;
namespace fs = std::filesystem;

namespace {

// Answers the master password prompt. Commands that go on to ask for a confirmation get it as a
// second line, as in kPw + "yes\n".
const std::string kPw = kPassword + "\n";

class CliDevices : public ::testing::Test {
 protected:
  // Error messages quote this path exactly as passed in, so tests build their expected text from
  // the same function.
  std::string keys() const { return dir.file("home/.tarnu/device-keys.json"); }
  // Both variables point below the temporary directory, which keeps each run away from the key
  // file and home of whoever runs the tests.
  std::map<std::string, std::string> env() const {
    return {{"TARNU_DEVICE_KEYS", keys()}, {"HOME", dir.file("home")}};
  }
  CliResult cli(const std::vector<std::string>& args, const std::string& input = "") {
    return run_cli(args, input, dir.path(), env());
  }
  // Compares whole paths, so the prefix must itself be a full path built with dir.file() or
  // keys(). The walk gives no fixed order, so callers check the count before they use an element.
  std::vector<std::string> names_starting(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
      const std::string p = e.path().string();
      if (p.rfind(prefix, 0) == 0) out.push_back(p);
    }
    return out;
  }
  // A card of a fresh identity, saved under `id` when given.
  std::string card_file(const std::string& name, const std::string& id = "") {
    // The file name doubles as the card's label, which is why the listing test expects rows ending
    // in "a.json" and "b.json".
    Json card = DeviceIdentity::generate(name).card();
    // The id can be swapped after the card is made because the fingerprint does not cover it: such
    // cards still enroll. This gives tests ids with a known prefix.
    if (!id.empty()) card["device_id"] = id;
    write_file(dir.file(name), dumps(card, JsonForm::Indented) + "\n");
    return name;
  }

  TempDir dir;
};

// The signing-key fingerprint of a card's Ed25519 key, by a plain OpenSSL call.
std::string signing_of(const Json& card) {
  // The key is decoded from base64 first, so the fingerprint is taken over the raw key bytes and
  // not over their text form.
  return plain::grouped_fingerprint(to_string(*crypto::b64decode(card["ed25519_pub"].get<std::string>())));
}

// A `devices` row: the fingerprints before the label.
std::string device_row(const std::string& id, const std::string& state, const Json& card,
                       const std::string& label) {
  // The id is cut to its first 12 characters: "abcd" followed by 28 ones is shown as
  // "abcd11111111…". The label is passed in separately because it may differ from the one in the
  // card, as in the test of shortened labels.
  return "- " + id.substr(0, 12) + "…  [" + state + "]  fp=" + verify_card(card)["fingerprint"].get<std::string>() +
         "  signing=" + signing_of(card) + "  " + label;
}

}  // namespace

// ---- device-init ----

TEST_F(CliDevices, DeviceInitCreatesThePrivateKeyFileAndRefusesToReplaceItUnforced) {
  // The home directory is made beforehand, but .tarnu is not, so the mode checks below can tell a
  // directory the program made from one it found.
  mkdir(dir.file("home").c_str(), 0755);
  const CliResult r = cli({"device-init", "--label", "desk"});
  ASSERT_EQ(r.status, 0) << r.err;
  const DeviceIdentity id = DeviceIdentity::load(keys());
  EXPECT_EQ(r.out, "🖥  Device identity created: " + id.device_id() + "\n    Fingerprint: " +
                       id.fingerprint() + "\n    Keys: " + keys() +
                       " (mode 0600 — protect this file; it is never synced)\n");
  EXPECT_EQ(id.label(), "desk");
  EXPECT_EQ(file_mode(keys()), 0600);
  EXPECT_EQ(file_mode(dir.file("home/.tarnu")), 0700);  // made by this call
  EXPECT_EQ(file_mode(dir.file("home")), 0755);         // the user's own: untouched

  // Without --force the second run must fail before it writes. Loading the key file again and
  // comparing ids shows that the first identity is still there.
  const CliResult again = cli({"device-init"});
  EXPECT_EQ(again.status, 2);
  EXPECT_EQ(again.err, "❌ A device identity already exists at " + keys() +
                           ". Use --force to replace it — the new identity cannot open backups "
                           "wrapped to the old one.\n");
  EXPECT_EQ(DeviceIdentity::load(keys()).device_id(), id.device_id());

  // --force keeps the old key file aside: backups sealed to it stay openable.
  const std::string old_text = *slurp(keys());
  // The old text had to be read before this run, because afterwards the same path holds the new
  // identity.
  const CliResult forced = cli({"device-init", "--force"});
  ASSERT_EQ(forced.status, 0) << forced.err;
  const DeviceIdentity fresh = DeviceIdentity::load(keys());
  EXPECT_NE(fresh.device_id(), id.device_id());
  // Only the start of the backup's name is fixed here; the rest is left open. Exactly one match is
  // required, so kept[0] below is certain to be the copy this run made.
  const std::vector<std::string> kept = names_starting(keys() + ".replaced-");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(*slurp(kept[0]), old_text);
  EXPECT_EQ(file_mode(kept[0]), 0600);
  EXPECT_EQ(lines(forced.out)[0], "🖥  Device identity created: " + fresh.device_id());
  // The first three lines are the ones printed for any new identity: id, fingerprint and key path.
  // The notice about the kept file is therefore at index 3.
  EXPECT_EQ(lines(forced.out)[3], "ℹ️  The previous key file is kept at " + kept[0] +
                                      " — it still opens what was sealed to the old key.");
}

TEST_F(CliDevices, DeviceInitInTheWorkingDirectoryLeavesItsModeAlone) {
  // 0751 is neither the 0700 that the program gives a directory it makes nor a common default, so
  // any change of mode would show up below.
  ASSERT_EQ(chmod(dir.path().c_str(), 0751), 0);
  // The relative path makes the working directory itself the parent of the key file. The flag also
  // has to win over TARNU_DEVICE_KEYS, which env() still sets to another place.
  const CliResult r = run_cli({"device-init", "--device-keys", "keys.json"}, "", dir.path(), env());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(file_mode(dir.file("keys.json")), 0600);
  EXPECT_EQ(file_mode(dir.path()), 0751);
}

// ---- device-card ----

TEST_F(CliDevices, DeviceCardPrintsOrWritesTheIndentedCardAndNeverOverTheKeyFile) {
  const CliResult none = cli({"device-card"});
  EXPECT_EQ(none.status, 2);
  EXPECT_EQ(none.err, "❌ no device identity at " + keys() + " — run device-init first\n");

  ASSERT_EQ(cli({"device-init", "--label", "desk"}).status, 0);
  const DeviceIdentity id = DeviceIdentity::load(keys());
  const std::string text = dumps(id.card(), JsonForm::Indented) + "\n";
  // Pins the layout by hand: one space of indentation and "format" as the first field. The
  // expected text comes from the same dumps() as the program's output, so the comparison below
  // would not notice a change in that function.
  ASSERT_EQ(text.substr(0, 21), "{\n \"format\": \"TNDEV\",");
  const CliResult shown = cli({"device-card"});
  EXPECT_EQ(shown.status, 0);
  EXPECT_EQ(shown.out, text);
  // The fingerprints go to stderr so that stdout is exactly the card and can be redirected into a
  // file.
  EXPECT_EQ(shown.err, "Fingerprint (compare out-of-band): " + id.fingerprint() +
                          "\nSigning-key fingerprint (what a first sync-pull shows): " + signing_of(id.card()) + "\n");

  const CliResult written = cli({"device-card", "--file", "card.json"});
  EXPECT_EQ(written.status, 0);
  EXPECT_EQ(written.out, "📇 Card written to card.json\n");
  EXPECT_EQ(*slurp(dir.file("card.json")), text);
  EXPECT_EQ(file_mode(dir.file("card.json")), 0600);

  // Following the text literally would overwrite the private keys with the card.
  const std::string key_text = *slurp(keys());
  // All three spellings lead to the same file: the plain path, one with a detour through "..", and
  // one relative to the working directory. Comparing the argument with the key path as text would
  // catch only the first.
  for (const std::string& spelling : {keys(), dir.file("home/.tarnu/../.tarnu/device-keys.json"),
                                      std::string("home/.tarnu/device-keys.json")}) {
    SCOPED_TRACE(spelling);
    const CliResult r = cli({"device-card", "--file", spelling});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "❌ --file names the device key file itself — writing the card there would "
                     "destroy the private keys; choose another path\n");
  }
  // Checked byte for byte after all three attempts, since an exit status of 2 alone would not
  // prove that the keys were left untouched.
  EXPECT_EQ(*slurp(keys()), key_text);

  // An exposed key file is refused with status 2.
  ASSERT_EQ(chmod(keys().c_str(), 0644), 0);
  const CliResult exposed = cli({"device-card"});
  EXPECT_EQ(exposed.status, 2);
  EXPECT_EQ(exposed.err, "❌ device key file " + keys() +
                             " is accessible by group/other (mode 644) — refusing to use it; "
                             "chmod 600 it\n");
}

// ---- device-enroll, devices, device-revoke ----

TEST_F(CliDevices, EnrollListAndRevokeDevices) {
  ASSERT_EQ(cli({"device-init", "--label", "desk"}).status, 0);
  const DeviceIdentity self = DeviceIdentity::load(keys());
  // The input holds the master password and no "yes": with --self there is no confirmation to
  // answer, and the expected output has no question in it.
  const CliResult enrolled = cli({"device-enroll", "--self"}, kPw);
  ASSERT_EQ(enrolled.status, 0) << enrolled.err;
  EXPECT_EQ(enrolled.out, "Enrolling device " + self.device_id() + "\n    Fingerprint: " +
                              self.fingerprint() +
                              "\n    Only proceed if that fingerprint matches what the device "
                              "itself shows.\n✅ Device enrolled. It becomes a recipient of new "
                              "backup packages, and its sync commits can be verified against the "
                              "registry.\n");

  // The missing option is reported only after the password prompt. The vault already exists from
  // the enrollment above, so no notice of a new one follows the error.
  EXPECT_EQ(cli({"device-enroll"}, kPw).err, "Enter Master Password: ❌ --self or --card FILE required\n");
  EXPECT_EQ(cli({"device-enroll"}, kPw).status, 2);
  // Only exactly "yes" enrolls.
  const std::string a = std::string("abcd") + std::string(28, '1');
  // The two ids are 32 characters long and agree in their first four only. "abcd" is therefore
  // ambiguous between them, while five characters would be enough to pick one.
  const std::string b = std::string("abcd") + std::string(28, '2');
  card_file("a.json", a);
  card_file("b.json", b);
  const CliResult declined = cli({"device-enroll", "--card", "a.json"}, kPw + "Yes\n");
  EXPECT_EQ(declined.status, 1);
  EXPECT_EQ(lines(declined.out).back(), "Type 'yes' to enroll: Aborted.");
  // This also shows that the declined run stored nothing: enrolling an id twice ends with status
  // 1, as b.json does below.
  ASSERT_EQ(cli({"device-enroll", "--card", "a.json"}, kPw + "yes\n").status, 0);
  ASSERT_EQ(cli({"device-enroll", "--card", "b.json", "--yes"}, kPw).status, 0);
  const CliResult twice = cli({"device-enroll", "--card", "b.json", "--yes"}, kPw);
  EXPECT_EQ(twice.status, 1);
  EXPECT_EQ(twice.err, "Enter Master Password: ❌ device already enrolled: " + b + "\n");

  const CliResult listed = cli({"devices"}, kPw);
  ASSERT_EQ(listed.status, 0);
  std::vector<std::string> expected = {device_row(a, "active", json_loads(*slurp(dir.file("a.json"))), "a.json"),
                                       device_row(b, "active", json_loads(*slurp(dir.file("b.json"))), "b.json"),
                                       device_row(self.device_id(), "active", self.card(), "desk")};
  // The listing is in id order, and the program's own id is random, so its place among the others
  // is not known beforehand. Each row starts with the id, so sorting the finished rows gives the
  // same order.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(lines(listed.out), expected);

  // Empty and ambiguous prefixes would revoke whichever record came first.
  const CliResult empty = cli({"device-revoke", "--device", ""}, kPw);
  EXPECT_EQ(empty.status, 2);
  EXPECT_EQ(empty.err, "Enter Master Password: ❌ --device required\n");
  const CliResult ambiguous = cli({"device-revoke", "--device", "abcd"}, kPw);
  EXPECT_EQ(ambiguous.status, 1);
  EXPECT_EQ(ambiguous.err, "Enter Master Password: ❌ the device id prefix abcd matches 2 devices — "
                           "give more of the id; nothing was changed\n");
  // Neither refused run may leave a revocation file behind; it first appears with the successful
  // revocation below.
  EXPECT_FALSE(slurp(dir.file("vault.tarnu.revocations.json")));

  // Four characters are normally enough to name this device. If its random id happens to begin
  // with "abcd", that prefix would match three devices and be refused, so the full id is used
  // instead.
  const std::string four = self.device_id().substr(0, 4) == "abcd" ? self.device_id() : self.device_id().substr(0, 4);
  const CliResult revoked = cli({"device-revoke", "--device", four}, kPw);
  ASSERT_EQ(revoked.status, 0) << revoked.err;
  EXPECT_EQ(revoked.out, "🗑 Device " + self.device_id().substr(0, 12) +
                             "… revoked. New backup packages exclude it; packages already exported "
                             "stay openable by a key it retained (see SYNC_BACKUP.md).\n");
  EXPECT_EQ(file_mode(dir.file("vault.tarnu.revocations.json")), 0600);
  // The function is given the path of the vault, not that of the revocation file beside it.
  EXPECT_TRUE(is_revoked(dir.file("vault.tarnu"), self.device_id()));
  const CliResult again = cli({"device-revoke", "--device", self.device_id()}, kPw);
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "Enter Master Password: ❌ device already revoked: " + self.device_id() + "\n");
  // Revoking keeps the record and changes its state, so the row stays in the list. The other two
  // devices are listed as well, hence a search and not a comparison of the whole output.
  EXPECT_NE(cli({"devices"}, kPw).out.find(device_row(self.device_id(), "REVOKED", self.card(), "desk") + "\n"),
            std::string::npos);

  // The revoked device cannot come back with its old keys under a new id.
  Json moved = self.card();
  // Only the id changes. The card's fingerprint still matches its keys, so the card itself is
  // valid and the refusal has to come from recognising the keys.
  moved["device_id"] = std::string(32, 'e');
  write_file(dir.file("moved.json"), dumps(moved));
  const CliResult back = cli({"device-enroll", "--card", "moved.json", "--yes"}, kPw);
  EXPECT_EQ(back.status, 1);
  EXPECT_EQ(back.err, "Enter Master Password: ❌ these keys belong to revoked device " +
                          self.device_id() +
                          " and can never be re-enrolled; the device must generate a fresh "
                          "identity (device-init)\n");
}

TEST_F(CliDevices, EnrollRefusesAMissingOrForgedCard) {
  const CliResult missing = cli({"device-enroll", "--card", "nope.json"}, kPw);
  EXPECT_EQ(missing.status, 1);
  // Only the start of the message is checked, because the rest is not fixed by this test.
  EXPECT_NE(missing.err.find("❌ cannot read nope.json"), std::string::npos);
  Json forged = DeviceIdentity::generate().card();
  // The replacement is a real fingerprint of another identity, so its form is right and only the
  // comparison with the card's keys can reject it.
  forged["fingerprint"] = DeviceIdentity::generate().fingerprint();
  write_file(dir.file("forged.json"), dumps(forged));
  const CliResult r = cli({"device-enroll", "--card", "forged.json", "--yes"}, kPw);
  EXPECT_EQ(r.status, 1);
  // Empty stdout shows that the card is checked before its id and fingerprint are displayed; a
  // user is never asked to judge a forged one.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Enter Master Password: ❌ device card fingerprint does not match its keys — refuse it\n");
}

// ---- pairing-keygen, pairing-payload ----

TEST_F(CliDevices, PairingKeygenAndPayload) {
  const CliResult bare = cli({"pairing-keygen"});
  EXPECT_EQ(bare.status, 2);
  EXPECT_EQ(bare.err, "❌ --pairing-keys FILE required (where the new target key file will be stored)\n");
  // "t.json" and "./t.json" differ as text but name one file. That file does not exist yet, so the
  // program has to see the clash from the paths alone, and it must do so before creating a key.
  const CliResult same = cli({"pairing-keygen", "--pairing-keys", "t.json", "--file", "./t.json"});
  EXPECT_EQ(same.status, 2);
  EXPECT_EQ(same.err, "❌ --file names the pairing key file itself — writing the payload there "
                      "would destroy the private key; choose another path\n");
  EXPECT_FALSE(slurp(dir.file("t.json")));

  const CliResult made = cli({"pairing-keygen", "--pairing-keys", "t.json", "--pairing-type",
                              "cloud-folder", "--label", "nas"});
  ASSERT_EQ(made.status, 0) << made.err;
  const PairingTargetIdentity t = PairingTargetIdentity::load(dir.file("t.json"));
  // Built from the key file just written, then reused for three outputs: the one from
  // pairing-keygen, the one pairing-payload prints, and the file it writes. All must be identical.
  const std::string payload_text = dumps(t.payload(), JsonForm::Indented) + "\n";
  EXPECT_EQ(made.out, "🎯 Pairing target created: " + t.target_id() + "\n    Type: cloud-folder  Fingerprint: " +
                          t.fingerprint() +
                          "\n    Keys: t.json (mode 0600 — protect this file; it is never synced)\n"
                          "Pairing payload (give it to the vault owner; it carries no secrets):\n" +
                          payload_text);
  EXPECT_EQ(file_mode(dir.file("t.json")), 0600);

  const CliResult exists = cli({"pairing-keygen", "--pairing-keys", "t.json"});
  EXPECT_EQ(exists.status, 2);
  EXPECT_EQ(exists.err, "❌ A pairing target key already exists at t.json. Use --force to replace "
                        "it — packages wrapped to the old key cannot be opened by the new one.\n");

  const CliResult shown = cli({"pairing-payload", "--pairing-keys", "t.json"});
  EXPECT_EQ(shown.status, 0);
  EXPECT_EQ(shown.out, payload_text);
  EXPECT_EQ(shown.err, "Fingerprint (compare out-of-band): " + t.fingerprint() + "\n");
  const CliResult written = cli({"pairing-payload", "--pairing-keys", "t.json", "--file", "p.json"});
  EXPECT_EQ(written.out, "📇 Pairing payload written to p.json\n");
  EXPECT_EQ(*slurp(dir.file("p.json")), payload_text);
  EXPECT_EQ(file_mode(dir.file("p.json")), 0600);
  // Here the key file already exists, unlike in the earlier clash. Loading it again on the next
  // line shows that the refused run did not replace the private key with the payload.
  EXPECT_EQ(cli({"pairing-payload", "--pairing-keys", "t.json", "--file", "t.json"}).status, 2);
  EXPECT_EQ(PairingTargetIdentity::load(dir.file("t.json")).target_id(), t.target_id());

  EXPECT_EQ(cli({"pairing-payload"}).err, "❌ --pairing-keys FILE required\n");
  const CliResult none = cli({"pairing-payload", "--pairing-keys", "none.json"});
  EXPECT_EQ(none.status, 2);
  EXPECT_EQ(none.err, "❌ no pairing target key at none.json\n");

  // With --file the payload goes to q.json, so the output ends with a line naming that file and
  // not with the payload text.
  const CliResult forced = cli({"pairing-keygen", "--pairing-keys", "t.json", "--force", "--file", "q.json"});
  ASSERT_EQ(forced.status, 0) << forced.err;
  EXPECT_NE(PairingTargetIdentity::load(dir.file("t.json")).target_id(), t.target_id());
  EXPECT_EQ(lines(forced.out).back(),
            "📇 Pairing payload written to q.json — give it to the vault owner to enroll "
            "(pair-enroll). It carries no secrets.");
  // One forced run leaves one old key file; the refused run without --force must not have added
  // another.
  EXPECT_EQ(names_starting(dir.file("t.json.replaced-")).size(), 1u);
}

// ---- pair-enroll, pairings, pair-revoke / -disable / -enable ----

TEST_F(CliDevices, PairEnrollListDisableEnableRevoke) {
  ASSERT_EQ(cli({"pairing-keygen", "--pairing-keys", "t.json", "--label", "nas", "--file", "p.json"}).status, 0);
  const PairingTargetIdentity t = PairingTargetIdentity::load(dir.file("t.json"));
  const std::string id = t.target_id();
  const std::string sid = id.substr(0, 12) + "…";

  // The unlock before the handler makes the vault, and says so.
  EXPECT_EQ(cli({"pair-enroll"}, kPw).err,
            "Enter Master Password: ❌ --payload FILE required (the pairing payload the target "
            "presented)\nℹ️  Created a new vault at vault.tarnu\n");
  // Any later success depends on this run storing nothing for the target.
  const CliResult declined = cli({"pair-enroll", "--payload", "p.json"}, kPw + "no\n");
  EXPECT_EQ(declined.status, 1);
  EXPECT_EQ(lines(declined.out).back(), "Type 'yes' to pair: Aborted.");

  // The scope list has a capital, a space and an empty last item on purpose. The confirmation text
  // shows it trimmed but as typed, "Export, push", while the stored form listed by pairings is
  // "export,push".
  const CliResult paired = cli({"pair-enroll", "--payload", "p.json", "--scopes", "Export, push,"}, kPw + "yes\n");
  ASSERT_EQ(paired.status, 0) << paired.err;
  // The question ends in a space without a newline, and piped input is not echoed. The next line,
  // indented by four spaces, therefore follows directly, which makes five spaces before "Expires".
  EXPECT_EQ(paired.out, "Pairing target " + id + "\n    Type: export  Label: nas\n    Fingerprint: " +
                            t.fingerprint() +
                            "\n    Scopes: Export, push\n    Only proceed if that fingerprint "
                            "matches what the target itself shows.\nType 'yes' to pair:     "
                            "Expires: never\n✅ Target paired. It receives backup packages and sync "
                            "access only within its scopes.\n");
  // Everything after the state is the same in each listing below, so a difference can only come
  // from the state in brackets.
  const std::string row_tail = "  export  fp=" + t.fingerprint() + "  scopes=export,push  nas\n";
  EXPECT_EQ(cli({"pairings"}, kPw).out, "- " + sid + "  [active]" + row_tail);

  // The target is already paired at this point, and the scope error is still what gets reported.
  // The message names the scope that was not accepted.
  const CliResult bad_scope = cli({"pair-enroll", "--payload", "p.json", "--scopes", "read", "--yes"}, kPw);
  EXPECT_EQ(bad_scope.status, 1);
  EXPECT_EQ(bad_scope.err, "Enter Master Password: ❌ unknown pairing scope 'read' — allowed: push, pull, export\n");

  // An empty string is a prefix of every id, so it is treated like a missing option and not as a
  // match for the only pairing.
  EXPECT_EQ(cli({"pair-disable", "--target", ""}, kPw).status, 2);
  EXPECT_EQ(cli({"pair-disable"}, kPw).err, "Enter Master Password: ❌ --target required\n");
  // Five characters are enough because the registry holds a single pairing. The reply shows the
  // 12-character short form whatever length was typed.
  const CliResult disabled = cli({"pair-disable", "--target", id.substr(0, 5)}, kPw);
  EXPECT_EQ(disabled.out, "⏸ Pairing " + sid + " disabled.\n");
  EXPECT_EQ(cli({"pairings"}, kPw).out, "- " + sid + "  [DISABLED]" + row_tail);
  EXPECT_EQ(cli({"pair-enable", "--target", id}, kPw).out, "▶️ Pairing " + sid + " enabled.\n");
  const CliResult revoked = cli({"pair-revoke", "--target", id.substr(0, 8)}, kPw);
  EXPECT_EQ(revoked.out, "🗑 Pairing " + sid +
                             " revoked. New backup packages give it no slot and sync to its folder "
                             "stops; packages already exported stay openable by a key it retained "
                             "(see SYNC_BACKUP.md).\n");
  EXPECT_EQ(cli({"pairings"}, kPw).out, "- " + sid + "  [REVOKED]" + row_tail);
  // The full id is given, so the lookup succeeds and the refusal comes from the revoked state,
  // which is final.
  const CliResult reenable = cli({"pair-enable", "--target", id}, kPw);
  EXPECT_EQ(reenable.status, 1);
  EXPECT_EQ(reenable.err, "Enter Master Password: ❌ a revoked pairing cannot be re-enabled — enroll a "
                          "fresh target identity instead\n");
  // A target that matches nothing ends with status 1, while a missing or empty option ends with
  // status 2.
  const CliResult unknown = cli({"pair-revoke", "--target", "zz"}, kPw);
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err, "Enter Master Password: ❌ no such pairing target: zz\n");
}

TEST_F(CliDevices, PairEnrollShowsTheExpiryDate) {
  ASSERT_EQ(cli({"pairing-keygen", "--pairing-keys", "t.json", "--file", "p.json"}).status, 0);
  const CliResult r = cli({"pair-enroll", "--payload", "p.json", "--expires-days", "2", "--yes"}, kPw);
  ASSERT_EQ(r.status, 0) << r.err;
  // UTC has no clock changes, so adding 2 × 86400 seconds moves the date by exactly two days: a
  // run on 1 March expects 3 March.
  std::time_t when = std::time(nullptr) + 2 * 86400;
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", std::gmtime(&when));  // run_cli sets TZ=UTC
  // With --yes there is no question, so the expiry starts on a line of its own, unlike in the
  // confirmed pairing above.
  EXPECT_NE(r.out.find("\n    Expires: " + std::string(buf) + "\n"), std::string::npos) << r.out;
  // Zero is refused and not read as "never"; leaving the flag out is the way to get no expiry.
  const CliResult zero = cli({"pair-enroll", "--payload", "p.json", "--expires-days", "0", "--yes"}, kPw);
  EXPECT_EQ(zero.status, 1);
  EXPECT_EQ(zero.err, "Enter Master Password: ❌ expiry must be at least 1 day — omit the flag for no expiry\n");
}

TEST_F(CliDevices, PairingsTellDisabledFromExpired) {
  const PairingTargetIdentity a = PairingTargetIdentity::generate("export", "a");
  const PairingTargetIdentity b = PairingTargetIdentity::generate("device", "b");
  {
    // The registry is edited through the library because the command line accepts no expiry below
    // one day. The block ends the object's life before the program opens the same vault.
    Tarnu t(kPassword, "argon2id", dir.file("vault.tarnu"));
    enroll_pairing(t, a.payload(), Json::array({"export"}), 1);
    enroll_pairing(t, b.payload(), Json::array({"pull"}), 1);
    // Both expired a minute ago; one of them is disabled as well.
    Json& reg = state_of(t).data.core.pairings;
    // Times are in seconds since the epoch. The reference changes the vault's state in place, and
    // _persist() then writes it out for the program to read.
    reg[a.target_id()]["expires_at"] = std::time(nullptr) - 60;
    reg[b.target_id()]["expires_at"] = std::time(nullptr) - 60;
    reg[b.target_id()]["enabled"] = false;
    _persist(state_of(t));
  }
  const CliResult r = cli({"pairings"}, kPw);
  ASSERT_EQ(r.status, 0) << r.err;
  // The second pairing is both expired and disabled, and its row must say DISABLED: that state
  // takes precedence over EXPIRED.
  std::vector<std::string> expected = {
      "- " + a.target_id().substr(0, 12) + "…  [EXPIRED]  export  fp=" + a.fingerprint() + "  scopes=export  a",
      "- " + b.target_id().substr(0, 12) + "…  [DISABLED]  device  fp=" + b.fingerprint() + "  scopes=pull  b"};
  // Rows come in order of target id, and the ids are random, so the expected pair is swapped when
  // b's id sorts first.
  if (b.target_id() < a.target_id()) std::swap(expected[0], expected[1]);
  EXPECT_EQ(lines(r.out), expected);
}

// Labels are capped where they are made and where a card or payload comes
// in; a longer label an earlier build stored is cut in the listing, after
// the fingerprints.
TEST_F(CliDevices, LabelsAreCappedAndNeverPushTheFingerprintAside) {
  // The limit counts characters, not bytes. This label takes 128 bytes and is accepted, and adding
  // one "x" makes the 65 characters named in the card's error.
  std::string umlauts;  // 64 characters of two bytes each
  for (int i = 0; i < 64; ++i) umlauts += "ë";
  const std::string long_label(5000, 'x');
  Json long_card = DeviceIdentity::generate().card();
  long_card["label"] = umlauts + "x";  // the label is not covered by the fingerprint
  write_file(dir.file("long-card.json"), dumps(long_card));
  const PairingTargetIdentity target = PairingTargetIdentity::generate();
  Json long_payload = target.payload();
  long_payload["label"] = long_label;
  write_file(dir.file("long-payload.json"), dumps(long_payload));
  // Describes one run and its exact result. A nonzero status carries a further demand, checked in
  // the loop: the run must leave every file as it was.
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string err;
  };
  // The accepted label comes last because its run creates the device identity that the rest of the
  // test loads. The first case runs while no identity exists, so it fails on the label and not on
  // an existing key file.
  const Case cases[] = {
      {"device-init", {"device-init", "--label", long_label}, "", 1,
       "❌ device label is longer than 64 characters (5000) — choose a shorter one\n"},
      {"pairing-keygen", {"pairing-keygen", "--pairing-keys", "t.json", "--label", long_label}, "", 1,
       "❌ pairing target label is longer than 64 characters (5000) — choose a shorter one\n"},
      {"a card", {"device-enroll", "--card", "long-card.json", "--yes"}, kPw, 1,
       "Enter Master Password: ❌ device card label is longer than 64 characters (65) — refuse it\n"},
      {"a payload", {"pair-enroll", "--payload", "long-payload.json", "--yes"}, kPw, 1,
       "Enter Master Password: ❌ pairing payload label is longer than 64 characters (5000) — refuse it\n"},
      {"64 characters", {"device-init", "--label", umlauts}, "", 0, ""},
  };
  // Makes the vault in advance. Otherwise the enrollment runs could create it, which would add a
  // notice to their stderr and a file to the tree being compared.
  ASSERT_EQ(cli({"add", "--service", "mail"}, kPw + "pw-one-1234\n").status, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = file_tree(dir.path());
    const CliResult r = cli(c.args, c.input);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.err, c.err);
    if (c.status != 0) {
      EXPECT_EQ(file_tree(dir.path()), before);
    }
  }
  // The label comes back whole, so 64 two-byte characters are neither rejected nor cut when
  // stored.
  EXPECT_EQ(DeviceIdentity::load(keys()).label(), umlauts);

  // A registry record with a 5,000-character label, as an earlier build
  // could enroll it.
  const DeviceIdentity self = DeviceIdentity::load(keys());
  ASSERT_EQ(cli({"device-enroll", "--self"}, kPw).status, 0);
  {
    Tarnu t(kPassword, "argon2id", dir.file("vault.tarnu"));
    t.unlock();
    // Writing straight into the state goes round the length check that enrollment applies, which
    // is the only way here to get such a record.
    state_of(t).data.core.devices[self.device_id()]["label"] = long_label;
    _persist(state_of(t));
  }
  const CliResult listed = cli({"devices"}, kPw);
  ASSERT_EQ(listed.status, 0) << listed.err;
  // The 5,000 characters are cut to 64 and an ellipsis. The fingerprints come earlier in the row,
  // so no label, however long, can move them.
  EXPECT_EQ(listed.out, device_row(self.device_id(), "active", self.card(), std::string(64, 'x') + "…") + "\n");
}

// Needs no fixture, as it runs no program. The revocation messages send users to this document, so
// the build has to put it in its output directory.
TEST(CliDevicesDocs, SyncBackupDocumentSitsBesideTheProgram) {
  const std::optional<std::string> doc = slurp(std::string(TARNU_BUILD_DIR) + "/SYNC_BACKUP.md");
  ASSERT_TRUE(doc);
  // The shortened word matches "revoke", "revoked" and "revoking" alike, so the document may be
  // reworded as long as it still covers the subject.
  EXPECT_NE(doc->find("revok"), std::string::npos);
}
