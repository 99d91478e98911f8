// Vault files of formats 1 and 2, made by the generator in support/ the way
// the older program wrote them, opened by this one: every entry must come
// through, every old agent credential must be dead, and nothing may be lost
// on the way (the old file is kept, failures leave it untouched).
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>

#include "support/legacy_vaults.h"
#include "agents/agents.h"
#include "support/test_util.h"
#include "tarnu/audit_log.h"
#include "tarnu/envelope.h"
#include "tarnu/internal.h"
#include "tarnu/tarnu.h"

using namespace tarnu;
using namespace tarnu::test;
namespace legacy = tarnu::test::legacy;

namespace {

const std::string kOtherPassword = "not the master password";
const std::string kIdA = "0123456789abcdef0123456789abcdef";
const std::string kIdB = "fedcba9876543210fedcba9876543210";

// Turns the outcome of a call into one string, type name and message together, so a test compares
// both at once. Handlers are tried from top to bottom: the general ones stand last, or they would
// catch a derived type first and report it under the wrong name.
template <class Fn>
std::string error_of(Fn&& fn) {
  try {
    fn();
  } catch (const AuditAnchorError& e) {
    return std::string("AuditAnchorError: ") + e.what();
  } catch (const WrongPassword& e) {
    return std::string("WrongPassword: ") + e.what();
  } catch (const VaultCorrupt& e) {
    return std::string("VaultCorrupt: ") + e.what();
  } catch (const TarnuError& e) {
    return std::string("TarnuError: ") + e.what();
  } catch (const std::exception& e) {
    return std::string("other: ") + e.what();
  }
  // A call that wrongly succeeds yields this text, which matches none of the expected errors and
  // so shows up in the failure output.
  return "(nothing thrown)";
}


// Two entries as the older program stored them: one with every member, one
// with only a few (its password date is its creation).
Json old_entries() {
  return Json::array(
      {Json{{"id", kIdA}, {"service", "github"}, {"username", "bob"}, {"password", "pw-1"},
            {"url", "https://github.com"}, {"notes", "n\u00e4"}, {"totp_secret", "JBFHX9CSUMMI2IFV"},
            {"tags", Json::array({"work"})}, {"favourite", true}, {"created", 1600000000},
            {"updated", 1600000100}, {"password_set_at", 1600000050}, {"rotate_days", 90}},
       Json{{"id", kIdB}, {"service", "mail"}, {"password", "pw-2"}, {"created", 1600000200},
            {"updated", 1600000300}}});
}

// What the two become.
std::string expected_entries() {
  // Members are appended in the order the engine lists them, because the comparison is on the
  // written text and a different order would fail. The second entry shows the defaults: empty
  // strings, an empty tag list, false, a null rotate_days, and password_set_at taken from created
  // (1600000200).
  Json a = Json::object(), b = Json::object();
  for (auto [k, v] : std::vector<std::pair<std::string, Json>>{
           {"id", kIdA}, {"service", "github"}, {"username", "bob"}, {"password", "pw-1"},
           {"url", "https://github.com"}, {"notes", "n\u00e4"}, {"totp_secret", "JBFHX9CSUMMI2IFV"},
           {"tags", Json::array({"work"})}, {"favourite", true}, {"created", 1600000000},
           {"updated", 1600000100}, {"password_set_at", 1600000050}, {"rotate_days", 90}})
    json_append(a, k, v);
  for (auto [k, v] : std::vector<std::pair<std::string, Json>>{
           {"id", kIdB}, {"service", "mail"}, {"username", ""}, {"password", "pw-2"}, {"url", ""},
           {"notes", ""}, {"totp_secret", ""}, {"tags", Json::array()}, {"favourite", false},
           {"created", 1600000200}, {"updated", 1600000300}, {"password_set_at", 1600000200},
           {"rotate_days", nullptr}})
    json_append(b, k, v);
  return dumps(Json::array({a, b}));
}

// The default form keeps insertion order, so comparing two of these strings checks the order of
// entries, the order of their members and the values in one go.
std::string listed(const std::vector<Json>& entries) { return dumps(Json(entries)); }

class Migration : public ::testing::Test {
 protected:
  // Must stay above vault, whose initialiser calls dir.file(); members are initialised in the
  // order they are declared. Each test gets a new fixture object and with it a folder of its own.
  TempDir dir;
  std::string vault = dir.file("vault.tarnu");

  // A v2 vault with two agent slots and a recovery slot.
  legacy::V2Spec full_spec() {
    // The resulting file has its slots in the order master, bot1, bot2, recovery. Tests below rely
    // on those positions, taking slot 0 as the master slot and slot 3 as the recovery slot.
    legacy::V2Spec spec;
    spec.password = kPassword;
    spec.entries = old_entries();
    spec.recovery_phrase = legacy::kPhrase;
    spec.agent_ids = {"bot1", "bot2"};
    return spec;
  }
  // Writes the file and hands back the generated vault, whose text and vault key let a test check
  // the result without asking the engine. An empty path means the fixture's own vault.
  legacy::V2Vault write_v2(const legacy::V2Spec& spec, const std::string& path = "") {
    legacy::V2Vault v = legacy::make_v2(spec);
    write_file(path.empty() ? vault : path, v.text);
    return v;
  }
  // Maps each file name to its contents, so two equal snapshots mean that no file was added,
  // removed or rewritten with other bytes. A link is recorded by its target instead of being read
  // through, which makes a link replaced by a regular file visible. Modes and times are not part
  // of it.
  std::map<std::string, std::string> files() {
    std::map<std::string, std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
      out[e.path().filename().string()] =
          e.is_symlink() ? "-> " + std::filesystem::read_symlink(e.path()).string() : *slurp(e.path().string());
    return out;
  }
  // The old document without its agent slots: what ".v2.bak" must hold.
  static std::string without_agents(const std::string& text) {
    // Parsing and writing again keeps the order of the members, so the result can be compared byte
    // for byte with the backup. The slots that stay are copied whole, in their old order.
    Json doc = json_loads(text);
    Json kept = Json::array();
    for (const Json& s : doc["slots"])
      if (s["id"].get<std::string>().rfind("agent:", 0) != 0) kept.push_back(s);
    doc["slots"] = kept;
    return dumps(doc);
  }
  // The vault key a slot of `doc` wraps, opened independently of the engine.
  static std::optional<legacy::B> master_key(const Json& doc, const std::string& password) {
    // Derives the wrapping key with the costs the slot itself names, so it works for cheap slots
    // and for default ones alike. It reads Argon2 members and therefore does not fit a PBKDF2
    // master slot. The result is empty when there is no master slot or when the password does not
    // open it.
    for (const Json& s : doc["slots"]) {
      if (s["id"] != "master") continue;
      legacy::Argon2Costs costs{s["time_cost"].get<uint32_t>(), s["memory_cost"].get<uint32_t>(),
                                s["parallelism"].get<uint32_t>()};
      return legacy::open_slot(s, legacy::argon2id(password, legacy::unb64(s["salt"]), costs));
    }
    return std::nullopt;
  }
};

TEST_F(Migration, PasswordUnlockMigratesV2AndLeavesNoOldAgentSlotAnywhere) {
  const legacy::V2Vault old = write_v2(full_spec());
  Tarnu t(kPassword, "argon2id", vault);
  // The unlock itself does the migration and writes the files; the checks that follow read them
  // from disk.
  EXPECT_EQ(listed(t.unlock()), expected_entries());
  EXPECT_EQ(t.migrated_from(), 2);
  EXPECT_EQ(t.migration_backup(), vault + ".v2.bak");

  // The live file: v3, a master slot made with the defaults around a new VK,
  // no bundles; the recovery phrase must be set up again.
  const Json doc = read_doc(vault);
  EXPECT_EQ(doc["version"], 3);
  EXPECT_EQ(slot_ids(doc), (std::vector<std::string>{"master"}));
  EXPECT_EQ(doc["vault_id"].get<std::string>().size(), 32u);
  EXPECT_EQ(dumps(doc["bundles"]), "{}");
  EXPECT_EQ(dumps({doc["slots"][0]["time_cost"], doc["slots"][0]["memory_cost"],
                   doc["slots"][0]["parallelism"]}),
            "[3, 65536, 4]");
  const std::optional<legacy::B> vk = master_key(doc, kPassword);
  ASSERT_TRUE(vk);
  // If the old vault key were kept, an agent key that opened the old slots would lead to the
  // contents of the new file too.
  EXPECT_NE(*vk, old.vault_key);
  EXPECT_EQ(read_doc(vault + ".audit-anchor.json")["seq"], 1);

  // ".v2.bak": the old file as read, minus the agent slots; it still opens
  // with the old password under the old VK.
  EXPECT_EQ(*slurp(vault + ".v2.bak"), without_agents(old.text));
  EXPECT_EQ(file_mode(vault + ".v2.bak"), 0600);
  EXPECT_EQ(slot_ids(read_doc(vault + ".v2.bak")), (std::vector<std::string>{"master", "recovery"}));
  // The left side is optional, so a backup the old password no longer opens fails here just as one
  // with another key does.
  EXPECT_EQ(master_key(read_doc(vault + ".v2.bak"), kPassword), old.vault_key);
  // The rolling backup is the new file, not the old one with its agent slots:
  // no file beside the vault holds a slot an old agent key opens.
  EXPECT_EQ(*slurp(vault + ".bak"), *slurp(vault));
  // Slot ids stand in clear text in the file, so a plain text search is enough to find an agent
  // slot left in any of the files.
  for (const auto& [name, text] : files()) EXPECT_EQ(text.find("agent:"), std::string::npos) << name;

  // The next unlock is a plain v3 unlock of the same entries.
  Tarnu again(kPassword, "argon2id", vault);
  EXPECT_EQ(listed(again.unlock()), expected_entries());
  EXPECT_FALSE(again.migrated_from());
  EXPECT_FALSE(again.has_recovery());
  // The instance's password plays no part in this check: the file has lost its recovery slot, so
  // even the right phrase is refused, with a message that says why.
  Tarnu by_phrase(kOtherPassword, "argon2id", vault);
  EXPECT_EQ(error_of([&] { by_phrase.unlock_via_recovery(legacy::kPhrase); }),
            "WrongPassword: this vault has no recovery phrase set up");
}

TEST_F(Migration, TheNewMasterSlotHasTodaysCostsAndWrapsTheNewKey) {
  struct Case {
    const char* name;
    legacy::Argon2Costs old_costs;
    std::string algo;  // the instance's
    bool same_salt;    // a slot as a new one would be keeps its salt (one derivation)
  };
  // The old salt may stay only when the old slot has both the algorithm and the costs a new slot
  // would get. Cheap costs break the second condition and asking for PBKDF2 breaks the first, so
  // both of those need a new salt.
  const Case cases[] = {{"cheap old slot", legacy::kCheapCosts, "argon2id", false},
                        {"old slot with today's costs", legacy::Argon2Costs{}, "argon2id", true},
                        {"PBKDF2 asked for", legacy::Argon2Costs{}, "pbkdf2", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    legacy::V2Spec spec = full_spec();
    spec.master = c.old_costs;
    const legacy::V2Vault old = write_v2(spec);
    // Read before the unlock, which replaces the file; slot 0 is the master slot.
    const Json old_master = read_doc(vault)["slots"][0];
    Tarnu t(kPassword, c.algo, vault);
    EXPECT_EQ(listed(t.unlock()), expected_entries());
    const Json slot = read_doc(vault)["slots"][0];
    EXPECT_EQ(slot["id"], "master");
    EXPECT_EQ(slot["algo"], c.algo);
    // Compares two truth values, so it fails in both directions: for a salt that changed though it
    // should have stayed, and for one that stayed though it should have changed.
    EXPECT_EQ(slot["salt"] == old_master["salt"], c.same_salt);
    // With the salt kept, the wrapping key is the same as before. Wrapping the new vault key under
    // the old nonce would then use one key and nonce pair twice, so the nonce must be new in every
    // case.
    EXPECT_NE(slot["nonce"], old_master["nonce"]);
    EXPECT_EQ(legacy::unb64(slot["salt"]).size(), 16u);
    legacy::B wrap;
    if (c.algo == "argon2id") {
      EXPECT_EQ(dumps({slot["time_cost"], slot["memory_cost"], slot["parallelism"]}), "[3, 65536, 4]");
      wrap = legacy::argon2id(kPassword, legacy::unb64(slot["salt"]), legacy::Argon2Costs{});
    } else {
      EXPECT_EQ(slot["iterations"], 600000);
      EXPECT_FALSE(slot.contains("time_cost"));
      // PKCS5_PBKDF2_HMAC writes into memory the caller provides, so the 32 bytes must exist
      // before the call.
      wrap.resize(32);
      const legacy::B salt = legacy::unb64(slot["salt"]);
      PKCS5_PBKDF2_HMAC(kPassword.data(), static_cast<int>(kPassword.size()), salt.data(),
                        static_cast<int>(salt.size()), 600000, EVP_sha256(), 32, wrap.data());
    }
    const std::optional<legacy::B> vk = legacy::open_slot(slot, wrap);
    ASSERT_TRUE(vk);
    EXPECT_NE(*vk, old.vault_key);
    Tarnu again(kPassword, c.algo, vault);
    EXPECT_EQ(listed(again.unlock()), expected_entries());
    // The next round writes a new vault to the same path. An anchor left here would belong to
    // another vault and stop that migration, and a backup with other contents would push the new
    // copy to ".v2.bak.1".
    for (const char* f : {".bak", ".v2.bak", ".audit-anchor.json"}) std::filesystem::remove(vault + f);
  }
}

TEST_F(Migration, RefusedV2FilesAreLeftAsTheyWere) {
  struct Case {
    const char* name;
    // A case can either change the spec before the vault is sealed, which gives contents that
    // decrypt but make no sense, or edit the finished document, which damages it from outside.
    std::function<std::string(legacy::V2Spec&)> make;  // the file's text
    std::string password;
    std::string error;
  };
  const std::string no_decrypt = "VaultCorrupt: vault contents failed to decrypt";
  const Case cases[] = {
      {"wrong password", [](legacy::V2Spec& s) { return legacy::make_v2(s).text; }, kOtherPassword,
       "WrongPassword: master password does not match this vault"},
      {"no master slot",
       [](legacy::V2Spec& s) {
         Json doc = json_loads(legacy::make_v2(s).text);
         // Slot 0 is the master slot. The recovery phrase is dropped from the spec below, so this
         // leaves a file with agent slots alone.
         doc["slots"].erase(0);
         return dumps(doc);
       },
       kPassword, "VaultCorrupt: vault has no master slot"},
      {"contents changed",
       [](legacy::V2Spec& s) {
         Json doc = json_loads(legacy::make_v2(s).text);
         legacy::B ct = legacy::unb64(doc["ciphertext"]);
         // One changed bit is enough for the authentication tag to refuse the contents, although
         // the master slot still opens with the right password.
         ct[3] ^= 1;
         doc["ciphertext"] = legacy::b64(ct);
         return dumps(doc);
       },
       kPassword, no_decrypt},
      {"contents not JSON",
       [](legacy::V2Spec& s) {
         // Sealed under the right key, so decryption succeeds and the parse fails. The message is
         // nevertheless the same as for damaged ciphertext.
         s.raw_contents = "{\"entries\": [";
         return legacy::make_v2(s).text;
       },
       kPassword, no_decrypt},
      {"entries not a list",
       [](legacy::V2Spec& s) {
         s.raw_contents = R"({"entries": {"a": 1}})";
         return legacy::make_v2(s).text;
       },
       kPassword, no_decrypt},
  };
  // Each also with the copy an earlier attempt left under the backup's
  // name: the backup is written while the contents are decrypted, and a
  // refusal must remove only a copy it wrote itself.
  for (const bool earlier_copy : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (earlier_copy ? ", beside an earlier copy" : ""));
      // Clears what the previous round put there, so that the first pass starts without a copy;
      // removing a file that does not exist is no error.
      std::filesystem::remove(vault + ".v2.bak");
      legacy::V2Spec spec = full_spec();
      spec.recovery_phrase.reset();
      const std::string text = c.make(spec);
      write_file(vault, text);
      // These are the very bytes the migration would write, so it meets its own earlier result and
      // not a stranger's file. A cleanup that deleted whatever lies under the name would show up
      // in the comparison below.
      if (earlier_copy) write_file(vault + ".v2.bak", without_agents(text));
      // Taken after the setup, so that an earlier copy counts as something that must survive the
      // refusal.
      const auto before = files();
      Tarnu t(c.password, "argon2id", vault);
      EXPECT_EQ(error_of([&] { t.unlock(); }), c.error);
      EXPECT_FALSE(t.migrated_from());
      EXPECT_EQ(files(), before);  // no new ".v2.bak", no anchor, no new vault
    }
  }
}

TEST_F(Migration, RecoveryUnlockKeepsTheRecoverySlotAndAMasterSlotOnlyForTheRightPassword) {
  const legacy::V2Vault old = write_v2(full_spec());
  // Slot 3 comes after the master slot and the two agent slots. It is read now because the unlock
  // replaces the file.
  const Json old_recovery = read_doc(vault)["slots"][3];

  // An unrelated master password: only the recovery slot is rebuilt.
  Tarnu t(kOtherPassword, "argon2id", vault);
  EXPECT_EQ(listed(t.unlock_via_recovery(legacy::kPhrase)), expected_entries());
  EXPECT_EQ(t.migrated_from(), 2);
  // The open state carries a backup recipient after an unlock by phrase, the one whose saving is
  // what makes ".bak" a v3 file further down.
  EXPECT_TRUE(state_of(t).data.core.backup_recovery_pub.has_value());
  Json doc = read_doc(vault);
  EXPECT_EQ(slot_ids(doc), (std::vector<std::string>{"recovery"}));
  const Json& slot = doc["slots"][0];
  // The phrase and the same salt give the same wrapping key as before; what the slot wraps is a
  // new vault key, as the checks below show.
  EXPECT_EQ(slot["salt"], old_recovery["salt"]);
  EXPECT_EQ(dumps({slot["algo"], slot["time_cost"], slot["memory_cost"], slot["parallelism"]}),
            R"(["argon2id", 3, 65536, 4])");
  const std::optional<legacy::B> vk =
      legacy::open_slot(slot, legacy::recovery_wrapping_key(legacy::kPhrase, legacy::unb64(slot["salt"])));
  ASSERT_TRUE(vk);
  EXPECT_NE(*vk, old.vault_key);
  // The kept copy loses its agent slots and nothing else, so the old password still has a master
  // slot there even though the live file has none.
  EXPECT_EQ(slot_ids(read_doc(vault + ".v2.bak")), (std::vector<std::string>{"master", "recovery"}));
  // The rolling backup is a v3 generation (the migration's own save, before
  // the backup recipient was added), never the old file.
  EXPECT_EQ(read_doc(vault + ".bak")["version"], 3);
  for (const auto& [name, text] : files()) EXPECT_EQ(text.find("agent:"), std::string::npos) << name;

  // This is the right password of the old file. With no master slot to try it on, the error is
  // VaultCorrupt and not WrongPassword.
  Tarnu by_password(kPassword, "argon2id", vault);
  EXPECT_EQ(error_of([&] { by_password.unlock(); }), "VaultCorrupt: vault has no master slot");
  Tarnu by_phrase(kOtherPassword, "argon2id", vault);
  EXPECT_EQ(listed(by_phrase.unlock_via_recovery(legacy::kPhrase)), expected_entries());
  EXPECT_FALSE(by_phrase.migrated_from());

  // The instance's password opens the old master slot: both slots are rebuilt.
  const std::string second = dir.file("second.tarnu");
  write_v2(full_spec(), second);
  // The phrase does the unlocking, but the password given here is also tried on the old master
  // slot. Since it fits, the new file gets a master slot as well, ahead of the recovery slot.
  Tarnu both(kPassword, "argon2id", second);
  both.unlock_via_recovery(legacy::kPhrase);
  EXPECT_EQ(slot_ids(read_doc(second)), (std::vector<std::string>{"master", "recovery"}));
  Tarnu reopened(kPassword, "argon2id", second);
  EXPECT_EQ(listed(reopened.unlock()), expected_entries());

  // recover(): migration by phrase, then a new master password at once.
  const std::string third = dir.file("third.tarnu");
  write_v2(full_spec(), third);
  const std::string fresh = "a brand new master password";
  auto recovered = Tarnu::recover(third, legacy::kPhrase, fresh);
  EXPECT_EQ(recovered->migrated_from(), 2);
  // The migration by phrase leaves the recovery slot alone in the file, and the new master slot is
  // added after it. That is why the order is the reverse of the one above.
  EXPECT_EQ(slot_ids(read_doc(third)), (std::vector<std::string>{"recovery", "master"}));
  Tarnu with_new(fresh, "argon2id", third);
  EXPECT_EQ(listed(with_new.unlock()), expected_entries());
  // Unlike the instance with the old password further up, this one finds a master slot, made for
  // the new password, so the answer is WrongPassword.
  Tarnu with_old(kPassword, "argon2id", third);
  EXPECT_EQ(error_of([&] { with_old.unlock(); }), "WrongPassword: master password does not match this vault");
}

TEST_F(Migration, ProvingThePhraseOnAV2FileWritesNothing) {
  write_v2(full_spec());
  const auto before = files();
  // The password does not belong to this vault, which shows that the check rests on the phrase
  // alone.
  Tarnu t("recovery-only-0000x", "argon2id", vault);
  const Tarnu::RecoveryCheck found = t.check_recovery_phrase(legacy::kPhrase);
  EXPECT_EQ(found.entries, 2u);
  EXPECT_EQ(found.unmigrated_format, 2);
  // Counting the entries means opening the contents, yet the instance stays locked afterwards.
  EXPECT_FALSE(t.is_unlocked());
  EXPECT_EQ(files(), before);
  // The same instance is asked again, so an earlier success must not make a later wrong phrase
  // pass.
  EXPECT_EQ(error_of([&] { t.check_recovery_phrase(legacy::kOtherPhrase); }),
            "WrongPassword: recovery phrase does not match this vault");
  EXPECT_EQ(files(), before);
}

TEST_F(Migration, AnAnchorBesideTheOldFileStopsTheMigrationUntilRecoveryModeSetsItAside) {
  write_v2(full_spec());
  const std::string v2_text = *slurp(vault);
  // An anchor of some other vault (or a hand-made one) lying beside the file.
  const std::string anchor = vault + ".audit-anchor.json";
  // Valid JSON with the members of an anchor, so it is turned down for its hmac and not because it
  // cannot be parsed.
  write_file(anchor, R"({"version": 1, "vault_id": "x", "seq": 4, "head": "", "count": 0, "hmac": "00"})");

  Tarnu t(kPassword, "argon2id", vault);
  EXPECT_EQ(error_of([&] { t.unlock(); }),
            "AuditAnchorError: audit anchor failed authentication — it was edited or belongs to "
            "another vault");
  EXPECT_FALSE(t.is_unlocked());
  EXPECT_FALSE(t.migrated_from());
  // The backup is written before the anchor is checked, but the vault itself is replaced only
  // after that, so a stop at this point leaves the old file readable as it was.
  EXPECT_EQ(*slurp(vault), v2_text);
  // The migration backup written before the failure stays, and a later
  // attempt keeps it as it is instead of writing it again.
  struct stat first {};
  ASSERT_EQ(::stat((vault + ".v2.bak").c_str(), &first), 0);

  Tarnu retry(kPassword, "argon2id", vault);
  // Has to be set before the unlock, since that is where the anchor is examined. A new instance is
  // used, as after a restart of the program.
  retry.set_anchor_recovery(true);
  EXPECT_EQ(listed(retry.unlock()), expected_entries());
  EXPECT_EQ(retry.migrated_from(), 2);
  EXPECT_EQ(retry.migration_backup(), vault + ".v2.bak");
  struct stat second {};
  ASSERT_EQ(::stat((vault + ".v2.bak").c_str(), &second), 0);
  // A copy written to a new file and renamed into place would have another inode, while one
  // rewritten in place would have another modification time. Both are compared, so either way of
  // writing it again is noticed.
  EXPECT_EQ(first.st_ino, second.st_ino);
  EXPECT_EQ(first.st_mtim.tv_nsec, second.st_mtim.tv_nsec);
  EXPECT_FALSE(std::filesystem::exists(vault + ".v2.bak.1"));
  bool set_aside = false;
  // The end of the name is not fixed, so the search goes by the prefix.
  for (const auto& [name, text] : files())
    set_aside = set_aside || name.rfind("vault.tarnu.audit-anchor.json.suspect-", 0) == 0;
  EXPECT_TRUE(set_aside);
  // The planted anchor said 4; the new one starts its own count at 1 and does not carry on from
  // there.
  EXPECT_EQ(read_doc(anchor)["seq"], 1);
  EXPECT_EQ(read_doc(vault)["version"], 3);
}

TEST_F(Migration, ADifferentFileUnderTheBackupNameIsKeptAndTheCopyGoesToAFreeName) {
  struct Case {
    const char* name;
    // Called after the old vault is written and before the unlock, so the migration finds the name
    // already taken.
    std::function<void(const std::string&)> place;  // puts something at ".v2.bak"
  };
  const Case cases[] = {
      {"another vault's backup", [](const std::string& p) { write_file(p, "{\"format\": \"TNVLT\"}"); }},
      {"a link", [&](const std::string& p) {
         write_file(dir.file("elsewhere"), "keep me");
         std::filesystem::create_symlink(dir.file("elsewhere"), p);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Empties the folder, because the previous round left a migrated vault and a ".v2.bak.1" whose
    // name this round must find free.
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) std::filesystem::remove(e.path());
    const legacy::V2Vault old = write_v2(full_spec());
    c.place(vault + ".v2.bak");
    // For the link this holds the arrow and its target, so the check after the unlock proves that
    // the link itself is still there. Whether something was written through it is checked after
    // the loop.
    const std::string before = files()["vault.tarnu.v2.bak"];
    Tarnu t(kPassword, "argon2id", vault);
    t.unlock();
    EXPECT_EQ(files()["vault.tarnu.v2.bak"], before);
    EXPECT_EQ(t.migration_backup(), vault + ".v2.bak.1");
    EXPECT_EQ(*slurp(vault + ".v2.bak.1"), without_agents(old.text));
    EXPECT_EQ(file_mode(vault + ".v2.bak.1"), 0600);
  }
  // This works because the link case comes last: each round begins by emptying the folder, so an
  // earlier position would lose the target file before this line.
  EXPECT_EQ(*slurp(dir.file("elsewhere")), "keep me");
}

TEST_F(Migration, EntriesWithoutAUsableIdGetAFreshOneSoTheV3FilePassesItsHashCheck) {
  legacy::V2Spec spec;
  spec.password = kPassword;
  // A null id leaves the member out, which is a different case from an id of the wrong type such
  // as 42.
  auto entry = [](Json id, const std::string& service) {
    Json e = Json{{"service", service}, {"password", "pw-" + service}};
    if (!id.is_null()) e["id"] = id;
    return e;
  };
  // Seven elements go in and six entries must come out: the string at the end is no map and is
  // dropped. The upper-case id has 32 hex digits but does not count as usable, because ids are
  // lower case.
  spec.entries = Json::array({entry(kIdA, "first"), entry(nullptr, "missing"), entry(42, "number"),
                              entry("not-an-id", "malformed"), entry(kIdA, "repeated"),
                              entry("0123456789ABCDEF0123456789ABCDEF", "upper case"), "not a map"});
  write_v2(spec);
  Tarnu t(kPassword, "argon2id", vault);
  const std::vector<Json> entries = t.list_entries();
  ASSERT_EQ(entries.size(), 6u);
  std::set<std::string> ids;
  for (const Json& e : entries) {
    const std::string id = e["id"];
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    ids.insert(id);
    // Each password was built from its service name, so giving out fresh ids must not have mixed
    // up the members of different entries.
    EXPECT_EQ(e["password"], "pw-" + e["service"].get<std::string>());
  }
  EXPECT_EQ(ids.size(), 6u);
  EXPECT_EQ(entries[0]["id"], kIdA);
  // Of two entries with one id the first keeps it. The second is not thrown away but gets an id of
  // its own.
  EXPECT_EQ(entries[4]["service"], "repeated");
  EXPECT_NE(entries[4]["id"], kIdA);

  // The v3 file opens again: every record matches the hash sealed for its id.
  auto id_service_password = [](const std::vector<Json>& list) {
    Json out = Json::array();
    for (const Json& e : list) out.push_back(Json::array({e["id"], e["service"], e["password"]}));
    return dumps(out);
  };
  Tarnu again(kPassword, "argon2id", vault);
  // Equal ids on a second unlock show that the fresh ones were stored, not drawn again at each
  // opening.
  EXPECT_EQ(id_service_password(again.list_entries()), id_service_password(entries));
}

TEST_F(Migration, OldEntryMapsOfAnyShapeReadAsTheEntryReaderReadsThem) {
  // Members of other types than the program wrote, repeated members (the
  // last counts) and a map that is no map: each entry must come out as the
  // entry reader makes it of the same map, with whole-second times.
  const std::string maps[] = {
      R"({"id": "0123456789abcdef0123456789abcdef", "service": 7, "username": null, "password": 1234,
          "url": ["u"], "notes": {"a": [1, "x"]}, "totp_secret": false, "tags": ["x", 5, true, null],
          "favourite": "yes", "created": 1600000000.9, "updated": "1600000100", "password_set_at": null,
          "rotate_days": "30", "extra": "kept out"})",
      R"({"id": "fedcba9876543210fedcba9876543210", "service": "first", "password": "p1", "service": "second",
          "tags": "not a list", "favourite": 0, "created": 5, "password_set_at": 7, "rotate_days": null})",
      R"({"service": "no times", "password": "p2", "favourite": [1]})",
  };
  // Put together as text, because a Json object could not hold "service" twice. Each map is
  // followed by a comma, and the two elements at the end, which are no maps, close the list.
  std::string contents = R"({"entries": [)";
  for (const std::string& m : maps) contents += m + ", ";
  contents += R"(42, "text"]})";
  legacy::V2Spec spec;
  spec.password = kPassword;
  spec.raw_contents = contents;
  write_v2(spec);
  const int64_t before = _now();
  Tarnu t(kPassword, "argon2id", vault);
  const std::vector<Json> entries = t.list_entries();
  // Five elements in the list, of which the number and the string give no entry.
  ASSERT_EQ(entries.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    const Json raw = json_loads(maps[i]);
    // The expected value takes over the id the migration gave out, since the third map has none
    // and its fresh id cannot be known beforehand.
    const Json want = _normalize_entry_with_id(raw, entries[i]["id"].get<std::string>());
    for (const auto& [key, value] : want.items()) {
      // A time that is missing or unreadable becomes the time of the migration, which has only a
      // lower bound here. The second map, for example, gives created as 5 but has no updated: the
      // first must come out as 5, the second as no earlier than `before`.
      if (key == "created" || key == "updated") {
        const Json given = _as_int_or_null(json_member(raw, key.c_str()));
        if (given.is_null()) {
          EXPECT_GE(entries[i][key].get<int64_t>(), before) << i << " " << key;
        } else {
          EXPECT_EQ(entries[i][key], given) << i << " " << key;
        }
        continue;
      }
      EXPECT_EQ(entries[i][key], value) << i << " " << key;
    }
    EXPECT_FALSE(entries[i].contains("extra"));
  }
  EXPECT_EQ(entries[1]["service"], "second");
}

TEST_F(Migration, AuditRecordsFromBeforeTheMigrationNeedNoMac) {
  write_v2(full_spec());
  // Both records are written before any instance is open, so they stand in the log when the
  // migration starts.
  append_audit(vault, "bot1", "auth", "", "ok");
  append_audit(vault, "bot1", "get", "github", "ok");
  Tarnu t(kPassword, "argon2id", vault);
  t.unlock();
  const VaultCore& core = state_of(t).data.core;
  // The two older records carry no MAC, so the mark is set at 2 and the demand for one begins
  // after them. The head of the chain is sealed beside it, so those records still cannot be
  // exchanged unnoticed.
  EXPECT_EQ(core.audit_mac_since, 2);
  EXPECT_EQ(core.audit_head, audit_chain_state(vault + ".audit.jsonl").head);
  EXPECT_TRUE(core.agents.empty());

  Tarnu again(kPassword, "argon2id", vault);
  again.unlock();
  const AuditVerification checked = verify_vault_audit(again);
  EXPECT_TRUE(checked.ok) << checked.error;
  // Still the two records from before: neither the migration nor the second unlock added one.
  EXPECT_EQ(checked.count, 2);
}

TEST_F(Migration, V1FilesBecomeOneEntryPerServiceInTheMapsOrder) {
  struct Case {
    const char* name;
    // No value means the file has no "algo" member at all, which must be read as Argon2id.
    std::optional<std::string> algo;
    bool verifier;
  };
  const Case cases[] = {{"Argon2id, no algo member, verifier", std::nullopt, true},
                        {"Argon2id named, no verifier", "argon2id", false},
                        {"PBKDF2, verifier", "pbkdf2", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    legacy::V1Spec spec;
    spec.password = kPassword;
    spec.algo = c.algo;
    spec.verifier = c.verifier;
    // Neither this order, zeta, alpha, mid, nor its reverse is alphabetical, so a reader that
    // sorted the services would be caught.
    spec.services = Json::object();
    json_append(spec.services, "zeta", "pw-z");
    json_append(spec.services, "alpha", "pw-\u00e4");
    json_append(spec.services, "mid", "pw-m");
    const std::string text = legacy::make_v1(spec);
    write_file(vault, text);
    // Side files of the previous round must go, so that the backup checked below is the one this
    // round wrote.
    std::filesystem::remove(vault + ".bak");
    std::filesystem::remove(vault + ".audit-anchor.json");

    // Tried on all three files. The one without a verifier has nothing to check the password
    // against before decrypting, yet it must give the same message.
    Tarnu wrong(kOtherPassword, "argon2id", vault);
    EXPECT_EQ(error_of([&] { wrong.unlock(); }), "WrongPassword: master password does not match this vault");
    EXPECT_EQ(*slurp(vault), text);

    // The file holds no dates, so the entries get the time of the migration. Taking the clock
    // before and after gives the two bounds between which it must lie.
    const int64_t start = _now();
    Tarnu t(kPassword, "argon2id", vault);
    const std::vector<Json> entries = t.list_entries();
    const int64_t end = _now();
    EXPECT_EQ(t.migrated_from(), 1);
    ASSERT_EQ(entries.size(), 3u);
    const char* services[] = {"zeta", "alpha", "mid"};
    const char* passwords[] = {"pw-z", "pw-\u00e4", "pw-m"};
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(entries[i]["service"], services[i]);
      EXPECT_EQ(entries[i]["password"], passwords[i]);
      EXPECT_EQ(entries[i]["username"], "");
      EXPECT_GE(entries[i]["password_set_at"].get<int64_t>(), start);
      EXPECT_LE(entries[i]["password_set_at"].get<int64_t>(), end);
    }
    const Json doc = read_doc(vault);
    EXPECT_EQ(doc["version"], 3);
    EXPECT_EQ(slot_ids(doc), (std::vector<std::string>{"master"}));
    // The instance decides the algorithm of the new slot, not the old file: the vault that used
    // PBKDF2 ends up with an Argon2id slot too.
    EXPECT_EQ(doc["slots"][0]["algo"], "argon2id");
    // No format-2 backup; the rolling backup is the v1 file, which holds no
    // agent credential.
    EXPECT_FALSE(std::filesystem::exists(vault + ".v2.bak"));
    EXPECT_EQ(*slurp(vault + ".bak"), text);

    Tarnu again(kPassword, "argon2id", vault);
    EXPECT_EQ(listed(again.list_entries()), listed(entries));
    EXPECT_FALSE(again.migrated_from());
  }
}

TEST_F(Migration, DamagedV1FilesAreRefusedWithTheirOwnMessage) {
  // Without a plaintext the service map is sealed; otherwise the given text goes in as it is, so
  // that broken JSON can be sealed under the right key.
  auto v1 = [](std::optional<std::string> plain, bool verifier) {
    legacy::V1Spec spec;
    spec.password = kPassword;
    spec.services = Json{{"mail", "pw"}};
    spec.verifier = verifier;
    spec.raw_plaintext = std::move(plain);
    return legacy::make_v1(spec);
  };
  // Changes the finished document and leaves the sealed bytes alone unless the edit touches them,
  // so no key is needed to make the damage.
  auto edited = [](const std::string& text, const std::function<void(Json&)>& edit) {
    Json doc = json_loads(text);
    edit(doc);
    return dumps(doc);
  };
  auto flip_ciphertext = [](Json& doc) {
    legacy::B ct = legacy::unb64(doc["ciphertext"]);
    ct[0] ^= 1;
    doc["ciphertext"] = legacy::b64(ct);
  };
  const std::string with_verifier = v1(std::nullopt, true);
  const std::string without_verifier = v1(std::nullopt, false);
  const std::string missing = "VaultCorrupt: legacy vault is missing fields";
  const std::string wrong = "WrongPassword: master password does not match this vault";
  struct Case {
    const char* name;
    std::string text;
    std::string password;
    std::string error;
  };
  // A verifier settles the password before the ciphertext is touched: with damage, the wrong
  // password gives WrongPassword and the right one VaultCorrupt. Without a verifier a failed tag
  // can mean either, so even the right password is reported as wrong. Members that are missing or
  // do not decode share one message, and so does a document that is no object.
  const Case cases[] = {
      {"no salt", edited(with_verifier, [](Json& d) { d.erase("salt"); }), kPassword, missing},
      {"nonce not base64", edited(with_verifier, [](Json& d) { d["nonce"] = "!!!!"; }), kPassword, missing},
      {"ciphertext with a line break",
       edited(with_verifier, [](Json& d) { d["ciphertext"] = d["ciphertext"].get<std::string>() + "\n"; }),
       kPassword, missing},
      {"not an object", "[1, 2]", kPassword, missing},
      {"verifier, wrong password, damaged ciphertext", edited(with_verifier, flip_ciphertext),
       kOtherPassword, wrong},
      {"verifier, right password, damaged ciphertext", edited(with_verifier, flip_ciphertext), kPassword,
       "VaultCorrupt: legacy vault failed to decrypt"},
      {"no verifier, damaged ciphertext", edited(without_verifier, flip_ciphertext), kPassword, wrong},
      {"plaintext not JSON", v1("{\"mail\": ", true), kPassword,
       "VaultCorrupt: legacy vault plaintext is not valid JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(vault, c.text);
    const auto before = files();
    Tarnu t(c.password, "argon2id", vault);
    EXPECT_EQ(error_of([&] { t.unlock(); }), c.error);
    // A refusal leaves the folder as it was, with no backup, no anchor and no rewritten vault.
    EXPECT_EQ(files(), before);
  }
}

TEST_F(Migration, CliNoticeOnlyWhereTheFrameShowsItAndRecoveryUnlockLeavesV2Alone) {
  write_v2(full_spec());
  const std::string v2_text = *slurp(vault);

  // recovery-unlock proves the phrase and writes nothing.
  CliResult r = run_cli({"recovery-unlock", "--vault", vault}, legacy::kPhrase + "\n", dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  // The whole output is compared, so an extra line would fail as well.
  EXPECT_EQ(r.out,
            "✅ Recovery phrase unlocks this vault (2 entries).\n"
            "ℹ️  This vault is still in format v2 and was left unchanged: open it with the master "
            "password first to migrate it to v3.\n");
  EXPECT_EQ(*slurp(vault), v2_text);
  EXPECT_FALSE(std::filesystem::exists(vault + ".v2.bak"));

  // A step-6 action migrates without a notice.
  r = run_cli({"list", "--vault", vault}, kPassword + "\n", dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("migrated"), std::string::npos) << r.err;
  // The missing notice does not mean a missing migration: the file on disk is v3 now.
  EXPECT_EQ(read_doc(vault)["version"], 3);

  // A step-4 action prints it, and names where the old file went when
  // ".v2.bak" was taken by something else.
  const std::string other = dir.file("other.tarnu");
  // A second vault is needed, because the first one has already been migrated and would give no
  // notice any more.
  write_v2(full_spec(), other);
  write_file(other + ".v2.bak", "not this vault's");
  r = run_cli({"agents", "--vault", other}, kPassword + "\n", dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  // Searched for as a part of the error output, so other lines may stand around it.
  EXPECT_NE(r.err.find("ℹ️  Vault migrated from format v2 to v3 on this unlock. Agent enrollments were "
                       "retired — re-enroll agents; if you migrated with the master password, set up "
                       "the recovery phrase again too.\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("the format-v2 file was kept as " + other + ".v2.bak.1.\n"), std::string::npos) << r.err;
  // The file that had taken the name keeps its contents; the copy went to the numbered name
  // instead.
  EXPECT_EQ(*slurp(other + ".v2.bak"), "not this vault's");
}

}  // namespace
