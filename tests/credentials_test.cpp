// The recovery slot, master-password change, wrapped-key slots, entry-key
// rotation and the whole-vault re-key, against real vault files.
#include <unistd.h>

#include <filesystem>

#include "recovery/recovery.h"
#include "support/test_util.h"
#include "tarnu/internal.h"
#include "tarnu/key_slots.h"
#include "tarnu/envelope.h"
#include "tarnu/tarnu.h"

using namespace tarnu;
using namespace tarnu::test;
namespace rec = tarnu::recovery;

namespace {


// Given to instances that must open by a phrase or a wrapped key, so a successful unlock cannot
// have come from the password they hold.
const std::string kOtherPassword = "not the master password";

// "Kind: message" of what `fn` throws, so one comparison checks both.
template <class Fn>
std::string error_of(Fn&& fn) {
  // Handlers are tried in order, so the named kinds stand first and std::exception last; moved up,
  // it would catch everything derived from it and label it "other".
  try {
    fn();
  } catch (const WrongPassword& e) {
    return std::string("WrongPassword: ") + e.what();
  } catch (const VaultCorrupt& e) {
    return std::string("VaultCorrupt: ") + e.what();
  } catch (const VaultMissing& e) {
    return std::string("VaultMissing: ") + e.what();
  } catch (const VaultChanged& e) {
    return std::string("VaultChanged: ") + e.what();
  } catch (const TarnuError& e) {
    return std::string("TarnuError: ") + e.what();
  } catch (const ValueError& e) {
    return std::string("ValueError: ") + e.what();
  } catch (const PermissionError& e) {
    return std::string("PermissionError: ") + e.what();
  } catch (const std::exception& e) {
    return std::string("other: ") + e.what();
  }
  // A call that does not throw gives this text, so an expected error that never comes fails the
  // comparison instead of passing unnoticed.
  return "(nothing thrown)";
}


// Keeps the order in which items() gives the members, so comparing with a list checks their order
// as well as their presence.
std::vector<std::string> member_names(const Json& obj) {
  std::vector<std::string> out;
  for (const auto& [k, v] : obj.items()) out.push_back(k);
  return out;
}

bool exists(const std::string& p) { return std::filesystem::exists(p); }

// The count is of raw bytes before encoding, not of characters in the returned text.
std::string b64_random(std::size_t n) { return _b64e(crypto::random_bytes(n)); }

class Credentials : public ::testing::Test {
 protected:
  // Must stay declared above `vault`: members are initialised in declaration order, and the path
  // is built from this directory.
  TempDir dir;
  std::string vault = dir.file("vault.tarnu");

  // A vault with two entries, one of them with a TOTP secret.
  std::unique_ptr<Tarnu> make_vault(const std::string& algo = "argon2id") {
    // The vault is on disk when this returns, so a test may drop the instance and open the file
    // with another one. The algorithm chosen here shows in the master slot: "pbkdf2" gives it an
    // "iterations" member.
    auto t = std::make_unique<Tarnu>(kPassword, algo, vault);
    t->add_entry(make_entry("github", {{"username", "bob"}, {"password", "pw-1"}}));
    t->add_entry(make_entry("mail", {{"password", "pw-2"}, {"totp_secret", "JBFHX9CSUMMI2IFV"}}));
    return t;
  }

  // Files of the vault's directory with their contents.
  std::map<std::string, std::string> files() {
    // Keyed by file name, so comparing two snapshots detects a file added or removed as well as
    // changed contents, and the unspecified order of the directory listing does not matter.
    // Subdirectories are not descended into.
    std::map<std::string, std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
      out[e.path().filename().string()] = *slurp(e.path().string());
    return out;
  }
};

TEST_F(Credentials, RecoveryPhraseOpensTheVaultAndRotationRetiresTheOldPhrase) {
  auto t = make_vault();
  EXPECT_FALSE(t->has_recovery());
  const std::string first = t->setup_recovery();
  // Eleven spaces separate twelve words.
  EXPECT_EQ(std::count(first.begin(), first.end(), ' '), 11);
  EXPECT_TRUE(t->has_recovery());

  Json doc = read_doc(vault);
  EXPECT_EQ(slot_ids(doc), (std::vector<std::string>{"master", "recovery"}));
  // A reference into `doc`, so it may only be read before `doc` is assigned again after the
  // rotation below.
  const Json& slot = doc["slots"][1];
  EXPECT_EQ(member_names(slot), (std::vector<std::string>{"id", "algo", "salt", "nonce", "ciphertext",
                                                          "time_cost", "memory_cost", "parallelism"}));
  EXPECT_EQ(slot["algo"], "argon2id");
  EXPECT_EQ(_b64d(slot["salt"].get<std::string>()).size(), 16u);
  EXPECT_EQ(slot["time_cost"], 3);
  EXPECT_EQ(slot["memory_cost"], 65536);
  EXPECT_EQ(slot["parallelism"], 4);
  // Backup packages seal to the phrase's key pair for this vault.
  const Bytes recipient = rec::recovery_backup_keypair(first, state_of(*t).data.core.vault_id).pub;
  ASSERT_TRUE(state_of(*t).data.core.backup_recovery_pub);
  EXPECT_EQ(*state_of(*t).data.core.backup_recovery_pub, recipient);

  // The phrase opens the vault whatever password the instance holds; so does
  // the master password.
  {
    Tarnu r(kOtherPassword, "argon2id", vault);
    auto& entries = r.unlock_via_recovery(first);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(r.get_entry("github")["password"], "pw-1");
    EXPECT_EQ(r.get_entry("mail")["totp_secret"], "JBFHX9CSUMMI2IFV");
    EXPECT_EQ(state_of(r).principal, "human");
  }

  // Rotation replaces the recovery slot instead of adding a second one, so the list of slot ids
  // stays the same. The vault id takes no part in the change: the new recipient comes from the new
  // phrase.
  const std::string second = t->rotate_recovery();
  EXPECT_NE(second, first);
  doc = read_doc(vault);
  EXPECT_EQ(slot_ids(doc), (std::vector<std::string>{"master", "recovery"}));
  ASSERT_TRUE(state_of(*t).data.core.backup_recovery_pub);
  EXPECT_NE(*state_of(*t).data.core.backup_recovery_pub, recipient);

  const auto before = files();
  Tarnu stale(kOtherPassword, "argon2id", vault);
  EXPECT_EQ(error_of([&] { stale.unlock_via_recovery(first); }),
            "WrongPassword: recovery phrase does not match this vault");
  EXPECT_FALSE(stale.is_unlocked());
  EXPECT_EQ(files(), before);
  // The same instance that was just refused opens with the current phrase, so a failed attempt
  // leaves nothing behind that blocks a later one.
  EXPECT_EQ(stale.unlock_via_recovery(second).size(), 2u);

  // A vault whose phrase predates the backup recipient gains it at the next
  // recovery unlock, the one human path that holds the phrase.
  const Bytes recipient2 = *state_of(*t).data.core.backup_recovery_pub;
  state_of(*t).data.core.backup_recovery_pub.reset();
  _persist(state_of(*t));
  Tarnu r(kOtherPassword, "argon2id", vault);
  r.unlock_via_recovery(second);
  ASSERT_TRUE(state_of(r).data.core.backup_recovery_pub);
  EXPECT_EQ(*state_of(r).data.core.backup_recovery_pub, recipient2);
  // Opening by the master password takes the recipient from the file, which shows that the
  // recovery unlock saved it and did not just set it in its own memory.
  Tarnu m(kPassword, "argon2id", vault);
  m.unlock();
  ASSERT_TRUE(state_of(m).data.core.backup_recovery_pub);
  EXPECT_EQ(*state_of(m).data.core.backup_recovery_pub, recipient2);
}

TEST_F(Credentials, RefusedPhrasesLeaveEveryFileAsItWas) {
  auto t = make_vault();
  const std::string phrase = t->setup_recovery();
  t->add_entry(make_entry("third"));  // so that a rolling backup exists too
  std::string first_word = phrase.substr(0, phrase.find(' '));
  // The words are otherwise unchanged, so this case shows that the phrase check does not fold
  // upper case to lower.
  std::string capitalised = phrase;
  capitalised[0] = static_cast<char>(std::toupper(capitalised[0]));
  // The cases fall into two groups. Wrong words, a wrong word count or a bad checksum make a
  // phrase invalid in itself; twelve times "abandon" has real words but a failing checksum, and
  // appending a word gives thirteen. A valid phrase that belongs to no slot here gets the "does
  // not match" error instead. Keep the checksum case first, since the checks after the loop use
  // cases[0].
  const struct {
    std::string phrase;
    std::string error;
  } cases[] = {
      {"abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon",
       "WrongPassword: recovery phrase is not a valid BIP-39 phrase"},
      {capitalised, "WrongPassword: recovery phrase is not a valid BIP-39 phrase"},
      {phrase + " " + first_word, "WrongPassword: recovery phrase is not a valid BIP-39 phrase"},
      {"", "WrongPassword: recovery phrase is not a valid BIP-39 phrase"},
      // Passes the check, but BIP-39 seeds the phrase with its white space.
      {phrase + " ", "WrongPassword: recovery phrase does not match this vault"},
      {"legal winner thank year wave sausage worth useful legal winner thank yellow",
       "WrongPassword: recovery phrase does not match this vault"},
  };
  const auto before = files();
  // Without this the comparisons below could pass with no backup in the snapshot at all.
  ASSERT_TRUE(before.count("vault.tarnu.bak"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.phrase);
    // A new instance for each case, so that no state from an earlier refusal can influence the
    // next.
    Tarnu r(kOtherPassword, "argon2id", vault);
    EXPECT_EQ(error_of([&] { r.unlock_via_recovery(c.phrase); }), c.error);
    EXPECT_FALSE(r.is_unlocked());
    EXPECT_EQ(files(), before);
  }

  // A phrase refused by its checksum is refused before the file is even read,
  // so no key derivation can have run.
  Tarnu nowhere(kOtherPassword, "argon2id", dir.file("absent.tarnu"));
  EXPECT_EQ(error_of([&] { nowhere.unlock_via_recovery(cases[0].phrase); }), cases[0].error);
  // The counterpart of the line above: a valid phrase does get as far as reading the file. The two
  // different errors on one missing path prove the order of the checks.
  EXPECT_EQ(error_of([&] { nowhere.unlock_via_recovery(phrase); }),
            "VaultMissing: no vault file at " + dir.file("absent.tarnu"));
  // Neither attempt may create the file it failed to find.
  EXPECT_FALSE(exists(dir.file("absent.tarnu")));
}

TEST_F(Credentials, RecoveryUnlockNeedsAVaultWithARecoverySlot) {
  make_vault();
  // A generated phrase passes the phrase check, so the refusals below come from the vault and not
  // from the phrase.
  const std::string phrase = rec::generate_mnemonic();
  const auto before = files();
  Tarnu r(kOtherPassword, "argon2id", vault);
  EXPECT_EQ(error_of([&] { r.unlock_via_recovery(phrase); }),
            "WrongPassword: this vault has no recovery phrase set up");
  EXPECT_EQ(files(), before);

  // In turn: no format at all, an array instead of an object, a version above the accepted ones,
  // and the version as the text "3" instead of a number. The last shows that the type of the
  // version counts, not just how it reads.
  for (const std::string doc : {"{}", "[1, 2]", R"({"format": "TNVLT", "version": 4})",
                                R"({"format": "TNVLT", "version": "3"})"}) {
    write_file(dir.file("odd.tarnu"), doc);
    Tarnu o(kOtherPassword, "argon2id", dir.file("odd.tarnu"));
    EXPECT_EQ(error_of([&] { o.unlock_via_recovery(phrase); }),
              "VaultCorrupt: recovery unlock requires a Vault v2/v3 vault");
    EXPECT_EQ(*slurp(dir.file("odd.tarnu")), doc);
  }
}

TEST_F(Credentials, RecoverSetsANewArgon2MasterPassword) {
  // Starts from a PBKDF2 master slot so that the "argon2id" found after recovery can only come
  // from the new slot.
  auto t = make_vault("pbkdf2");
  const std::string phrase = t->setup_recovery();
  t.reset();
  const auto before = files();
  // A short new password is refused before any file is touched.
  EXPECT_EQ(error_of([&] { Tarnu::recover(dir.file("absent.tarnu"), phrase, "elevenchars"); }),
            "ValueError: master password must be at least 12 characters");
  // Here both the vault and the phrase are good, so the length is the only ground for refusal.
  // "elevenchars" has 11 characters, one too few.
  EXPECT_EQ(error_of([&] { Tarnu::recover(vault, phrase, "elevenchars"); }),
            "ValueError: master password must be at least 12 characters");
  EXPECT_EQ(files(), before);

  // Exactly twelve characters with the space, the shortest password accepted.
  auto r = Tarnu::recover(vault, phrase, "twelve chars");
  ASSERT_TRUE(r->is_unlocked());
  EXPECT_EQ(r->list_entries().size(), 2u);
  // Index 1, not 0: the old master slot was taken out and the new one appended, so it now follows
  // the recovery slot. Code that looks for a slot has to go by its id and not by its position.
  const Json master = read_doc(vault)["slots"][1];
  EXPECT_EQ(master["id"], "master");
  EXPECT_EQ(master["algo"], "argon2id");

  Tarnu old(kPassword, "argon2id", vault);
  EXPECT_EQ(error_of([&] { old.unlock(); }),
            "WrongPassword: master password does not match this vault");
  Tarnu fresh("twelve chars", "argon2id", vault);
  // There is no explicit unlock before this; get_entry opens the vault with the password the
  // instance holds.
  EXPECT_EQ(fresh.get_entry("github")["password"], "pw-1");
}

TEST_F(Credentials, ChangeMasterReplacesOnlyTheMasterSlot) {
  auto t = make_vault("pbkdf2");
  // Kept as text, because the slot is replaced in the file and compared with this afterwards.
  const std::string old_master = read_doc(vault)["slots"][0].dump();

  // Eleven code points, whatever their byte length, are too few; the length is
  // checked before the instance unlocks.
  Tarnu wrong("wrong password!!", "argon2id", vault);
  const auto before = files();
  // The second password is ten times "ä" and one "ö": 11 code points but 22 bytes in UTF-8, so a
  // limit that counted bytes would let it through.
  for (const std::string pw : {"elevenchars", "\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4"
                                              "\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xb6", ""}) {
    EXPECT_EQ(error_of([&] { t->change_master(pw); }),
              "ValueError: master password must be at least 12 characters");
    EXPECT_EQ(error_of([&] { wrong.change_master(pw); }),
              "ValueError: master password must be at least 12 characters");
  }
  EXPECT_EQ(files(), before);

  std::filesystem::copy_file(vault, dir.file("before-change.tarnu"));
  t->change_master("a brand new master");
  Json doc = read_doc(vault);
  EXPECT_EQ(slot_ids(doc), (std::vector<std::string>{"master"}));
  EXPECT_EQ(member_names(doc["slots"][0]),
            (std::vector<std::string>{"id", "algo", "salt", "nonce", "ciphertext", "iterations"}));
  // Changing the password keeps the algorithm of the slot, unlike recover(), which writes an
  // argon2id slot whatever was there before.
  EXPECT_EQ(doc["slots"][0]["algo"], "pbkdf2");
  EXPECT_EQ(doc["slots"][0]["iterations"], 600000);
  EXPECT_NE(doc["slots"][0].dump(), old_master);

  Tarnu old(kPassword, "argon2id", vault);
  EXPECT_EQ(error_of([&] { old.unlock(); }),
            "WrongPassword: master password does not match this vault");
  // The slot is PBKDF2 while this instance is built with "argon2id": unlocking follows the
  // algorithm recorded in the slot, not the constructor argument.
  Tarnu now("a brand new master", "argon2id", vault);
  EXPECT_EQ(now.unlock().size(), 2u);

  // VK is unchanged, so a copy taken before the change still opens with the old
  // password. (The rolling backup does not: it now holds the new generation.)
  Tarnu backup(kPassword, "argon2id", dir.file("before-change.tarnu"));
  EXPECT_EQ(backup.get_entry("github")["password"], "pw-1");
  // Both instances are unlocked by now, which the dereferences need: `now` by its unlock() and
  // `backup` by get_entry.
  EXPECT_EQ(*state_of(backup).data.vault_key, *state_of(now).data.vault_key);
}

// Fills the vault with each kind of credential the test knows, keeps copies of the old keys,
// re-keys, and then tries the old credentials against the new file. What must survive is the
// master password and the entries; agents, pending entries and the other slots go.
TEST_F(Credentials, RotateVaultKeyReplacesEveryKeyAndDropsEveryOldCredential) {
  auto t = make_vault();
  const std::string phrase = t->setup_recovery();
  const SecretBytes device_key = crypto::random_key(32);
  t->add_wrapped_slot("device:laptop", device_key);
  // An enrolled agent with its key slot, and a pending entry it submitted.
  Json agent = Json::object();
  json_append(agent, "token_hash", crypto::hex(crypto::random_bytes(32)));
  json_append(agent, "scopes", Json::array({"get:github"}));
  json_append(agent, "created_at", _now());
  json_append(agent, "expires_at", nullptr);
  json_append(agent, "enabled", true);
  json_append(agent, "last_used_at", nullptr);
  json_append(agent, "bundle_key", b64_random(32));
  json_append(agent, "pending_mac_key", b64_random(32));
  json_append(agent, "audit_mac_key", b64_random(32));
  // The agent is put straight into the instance's state, so neither it nor the slot and pending
  // entry below reach the file until _persist.
  state_of(*t).data.core.agents["bot"] = agent;
  // The first key, which would open this slot, is made on the spot and not kept, since the test
  // only needs the slot to be there to be dropped. What it wraps is the agent's own bundle key.
  state_of(*t).data.slots.push_back(_wrap_key_slot("agent:bot", crypto::random_key(32),
                                             to_secret(_b64d(agent["bundle_key"].get<std::string>()))));
  state_of(*t).data.raw_pending.push_back(Json{{"id", "p1"}, {"meta", nullptr}, {"secret", nullptr},
                                 {"totp", nullptr}, {"pending", {{"origin_agent", "bot"}}}});
  _persist(state_of(*t));
  // The backup has to exist now, or its absence after the re-key would prove nothing.
  ASSERT_TRUE(exists(vault + ".bak"));
  const std::string old_anchor = R"({"version": 1, "vault_id": "old"})";
  write_file(vault + ".audit-anchor.json", old_anchor);

  const std::string old_vault_id = state_of(*t).data.core.vault_id;
  // These are copies, not references, because the re-key replaces the values inside the same state
  // object.
  const SecretBytes old_vk = *state_of(*t).data.vault_key, old_kmeta = *state_of(*t).data.core.kmeta;
  const Bytes old_inbox = *state_of(*t).data.inbox_pub;
  const OrderedMap<EntryKeys> old_deks = state_of(*t).data.keyring.deks();
  const Json old_slots = read_doc(vault)["slots"];

  const Json result = t->rotate_vault_key();
  // The device slot is dropped too, as the slot list below shows, but the result reports only
  // agents and the recovery phrase.
  EXPECT_EQ(result.dump(), R"({"agents_dropped":1,"recovery_dropped":true})");

  const Json doc = read_doc(vault);
  EXPECT_EQ(slot_ids(doc), (std::vector<std::string>{"master"}));
  EXPECT_NE(doc["vault_id"], old_vault_id);
  EXPECT_EQ(doc["vault_id"], state_of(*t).data.core.vault_id);
  EXPECT_NE(*state_of(*t).data.vault_key, old_vk);
  EXPECT_NE(*state_of(*t).data.core.kmeta, old_kmeta);
  EXPECT_NE(*state_of(*t).data.inbox_pub, old_inbox);
  // Entry ids stay while their keys change. An entry has a TOTP key afterwards just where it had
  // one before: "mail" does, "github" does not, hence the test before the dereference.
  for (const auto& [id, keys] : old_deks) {
    const EntryKeys* now = state_of(*t).data.keyring.deks().find(id);
    ASSERT_NE(now, nullptr);
    EXPECT_NE(now->pw, keys.pw);
    EXPECT_EQ(now->totp.has_value(), keys.totp.has_value());
    if (keys.totp) {
      EXPECT_NE(*now->totp, *keys.totp);
    }
  }
  EXPECT_TRUE(state_of(*t).data.core.agents.empty());
  // The agent is gone, but its two MAC keys are kept under its name, in separate registries and in
  // the same encoded text.
  EXPECT_EQ(state_of(*t).data.core.retired_audit_keys["bot"], agent["audit_mac_key"]);
  EXPECT_EQ(state_of(*t).data.core.retired_pending_keys["bot"], agent["pending_mac_key"]);
  EXPECT_TRUE(state_of(*t).data.raw_pending.empty());
  // Still the two entries from make_vault: the pending one was discarded, not accepted.
  EXPECT_EQ(doc["entries"].size(), 2u);
  EXPECT_EQ(doc["bundles"], Json::object());
  EXPECT_FALSE(state_of(*t).data.core.backup_recovery_pub);

  // Nothing under the old keys is left beside the vault.
  EXPECT_FALSE(exists(vault + ".bak"));
  EXPECT_FALSE(exists(vault + ".audit-anchor.json.rekey"));
  // An anchor file may or may not be there after the re-key; if it is, it must not be the one
  // planted above.
  if (exists(vault + ".audit-anchor.json")) {
    EXPECT_NE(*slurp(vault + ".audit-anchor.json"), old_anchor);
  }
  // Readable and writable by the owner only, which the re-key has to preserve when it writes the
  // file.
  EXPECT_EQ(file_mode(vault), 0600);

  // The master password is unchanged and the entries carried over.
  Tarnu m(kPassword, "argon2id", vault);
  EXPECT_EQ(m.get_entry("github")["password"], "pw-1");
  EXPECT_EQ(m.get_entry("mail")["totp_secret"], "JBFHX9CSUMMI2IFV");

  Tarnu r(kOtherPassword, "argon2id", vault);
  EXPECT_EQ(error_of([&] { r.unlock_via_recovery(phrase); }),
            "WrongPassword: this vault has no recovery phrase set up");
  // Even the old slots, copied into the new file, only yield the old VK.
  Json grafted = doc;
  // The old master slot is left out because the document already holds the new one under the same
  // id.
  for (const auto& s : old_slots)
    if (s["id"] != "master") grafted["slots"].push_back(s);
  write_file(dir.file("grafted.tarnu"), dumps(grafted));
  Tarnu g(kOtherPassword, "argon2id", dir.file("grafted.tarnu"));
  // The error is VaultCorrupt and not WrongPassword: the phrase still opens its old slot, but the
  // vault key found there does not decrypt the new core.
  EXPECT_EQ(error_of([&] { g.unlock_via_recovery(phrase); }),
            "VaultCorrupt: vault core failed to decrypt");
  EXPECT_EQ(error_of([&] { g.unlock_via_wrapped_key("device:laptop", device_key, "human"); }),
            "VaultCorrupt: vault core failed to decrypt");

  // A second re-key of a vault without a recovery slot or agents.
  Tarnu again(kPassword, "argon2id", vault);
  EXPECT_EQ(again.rotate_vault_key().dump(), R"({"agents_dropped":0,"recovery_dropped":false})");
  EXPECT_FALSE(exists(vault + ".bak"));
}

TEST_F(Credentials, KeyChangesRefusedBySaveLeaveFilesAndInstanceAsTheyWere) {
  auto a = make_vault();
  // The slot must exist, so that removing it later is refused by the save and not because there is
  // nothing to remove.
  a->add_wrapped_slot("device:laptop", crypto::random_key(32));
  // Another process saves after `a` read the file.
  Tarnu b(kPassword, "argon2id", vault);
  b.add_entry(make_entry("from-b"));
  const std::string anchor_text = R"({"version": 1})";
  write_file(vault + ".audit-anchor.json", anchor_text);
  const auto before = files();

  // Copies of what `a` holds, taken before the refused calls, since the comparison is with the
  // same instance afterwards.
  const std::string vault_id = state_of(*a).data.core.vault_id;
  const SecretBytes vk = *state_of(*a).data.vault_key;
  const Json slots = state_of(*a).data.slots;
  const std::string changed = "VaultChanged: " + VAULT_CHANGED_MESSAGE;
  // The three calls run one after the other on one instance. Each has to put back what it changed
  // in memory, or the next would start from keys or slots that no file contains.
  EXPECT_EQ(error_of([&] { a->rotate_vault_key(); }), changed);
  EXPECT_EQ(error_of([&] { a->change_master("another master pw"); }), changed);
  EXPECT_EQ(error_of([&] { a->remove_wrapped_slot("device:laptop"); }), changed);
  EXPECT_EQ(files(), before);
  EXPECT_EQ(state_of(*a).data.core.vault_id, vault_id);
  EXPECT_EQ(*state_of(*a).data.vault_key, vk);
  EXPECT_EQ(state_of(*a).data.slots, slots);
  // A refused change must not leave the new password in the instance, where it would no longer
  // match the file.
  EXPECT_EQ(state_of(*a).secret_input, kPassword);
}

TEST_F(Credentials, WrappedKeySlots) {
  auto t = make_vault();
  const SecretBytes k1 = crypto::random_key(32), k2 = crypto::random_key(32);
  const Json slot = t->add_wrapped_slot("device:laptop", k1);
  // The slot has no cost members, unlike the recovery and master slots, which record the
  // parameters of their key derivation.
  EXPECT_EQ(member_names(slot), (std::vector<std::string>{"id", "algo", "salt", "nonce", "ciphertext"}));
  EXPECT_EQ(slot["algo"], "argon2id");
  EXPECT_EQ(slot["salt"], "");
  // Uses the same key as the laptop slot, so after the replacement below k1 opens the phone slot
  // and no longer the laptop one.
  t->add_wrapped_slot("device:phone", k1);
  // Replacing a slot moves it to the end.
  t->add_wrapped_slot("device:laptop", k2);
  EXPECT_EQ(slot_ids(read_doc(vault)),
            (std::vector<std::string>{"master", "device:phone", "device:laptop"}));

  Tarnu h(kOtherPassword, "argon2id", vault);
  EXPECT_EQ(h.unlock_via_wrapped_key("device:laptop", k2, "human").size(), 2u);
  EXPECT_EQ(state_of(h).principal, "human");

  const auto before = files();
  // A key that was replaced, a key of the wrong length, and an id without a slot. When unlocking,
  // a 16-byte key is just a credential that does not match; the length is reported as a ValueError
  // only when a slot is added.
  const struct {
    std::string id;
    SecretBytes key;
    std::string error;
  } refused[] = {
      {"device:laptop", k1, "WrongPassword: credential does not match this vault"},
      {"device:laptop", crypto::random_key(16), "WrongPassword: credential does not match this vault"},
      {"device:tablet", k1, "WrongPassword: no unlock slot: device:tablet"},
  };
  for (const auto& c : refused) {
    Tarnu x(kOtherPassword, "argon2id", vault);
    EXPECT_EQ(error_of([&] { x.unlock_via_wrapped_key(c.id, c.key, "human"); }), c.error);
    EXPECT_FALSE(x.is_unlocked());
  }
  // Ids with a fixed meaning are not generic slots.
  for (const std::string id : {"master", "recovery", "agent:bot"}) {
    EXPECT_EQ(error_of([&] { t->add_wrapped_slot(id, k1); }),
              "ValueError: slot id '" + id + "' is reserved");
    // This vault has no "recovery" or "agent:bot" slot, so the refusal depends on the id alone and
    // comes before any search for the slot.
    EXPECT_EQ(error_of([&] { t->remove_wrapped_slot(id); }),
              "ValueError: slot id '" + id + "' is reserved");
  }
  // One byte short of the required 32.
  EXPECT_EQ(error_of([&] { t->add_wrapped_slot("device:x", crypto::random_key(31)); }),
            "ValueError: wrapping key must be 32 bytes");
  EXPECT_EQ(files(), before);

  t->remove_wrapped_slot("device:laptop");
  EXPECT_EQ(slot_ids(read_doc(vault)), (std::vector<std::string>{"master", "device:phone"}));
  Tarnu gone(kOtherPassword, "argon2id", vault);
  EXPECT_EQ(error_of([&] { gone.unlock_via_wrapped_key("device:laptop", k2, "human"); }),
            "WrongPassword: no unlock slot: device:laptop");

  // Version 2 is named as acceptable by the recovery unlock's error but not by this one. The slot
  // list is empty, so the version must be checked first, or the error would be about a missing
  // slot.
  write_file(dir.file("odd.tarnu"), R"({"format": "TNVLT", "version": 2, "slots": []})");
  Tarnu odd(kOtherPassword, "argon2id", dir.file("odd.tarnu"));
  EXPECT_EQ(error_of([&] { odd.unlock_via_wrapped_key("device:phone", k1, "human"); }),
            "VaultCorrupt: wrapped-key unlock requires a Vault v3 vault");
}

TEST_F(Credentials, NonHumanPrincipalReadsButWritesNothingAndMayNotManageCredentials) {
  auto t = make_vault();
  const SecretBytes k = crypto::random_key(32);
  t->add_wrapped_slot("service:backup", k);
  // An agent slot wraps only a bundle key, which cannot open the core.
  const SecretBytes token_key = crypto::random_key(32);
  // Wraps an unrelated random key where a device slot would wrap the vault key. The unlock below
  // therefore gets through the slot, without a WrongPassword, and fails at the core.
  state_of(*t).data.slots.push_back(_wrap_key_slot("agent:bot", token_key, crypto::random_key(32)));
  _persist(state_of(*t));
  // Planted so that the snapshot covers the guard file and a write to it would show.
  write_file(vault + ".agentguard.json", "{}");
  const auto before = files();

  Tarnu agent(kOtherPassword, "argon2id", vault);
  EXPECT_EQ(error_of([&] { agent.unlock_via_wrapped_key("agent:bot", token_key, "agent:bot"); }),
            "VaultCorrupt: vault core failed to decrypt");

  Tarnu svc(kOtherPassword, "argon2id", vault);
  // The session's principal is the caller's third argument and does not follow from the slot id: a
  // "service:" slot opens here as "agent:svc".
  EXPECT_EQ(svc.unlock_via_wrapped_key("service:backup", k, "agent:svc").size(), 2u);
  EXPECT_EQ(state_of(svc).principal, "agent:svc");
  // The arguments are valid on purpose: the new password is long enough, the key has 32 bytes and
  // the ids are not reserved. The principal is then the only reason to refuse, and an argument
  // check that runs earlier cannot answer in its place.
  const struct {
    std::function<void()> op;
    std::string action;
  } refused[] = {
      {[&] { svc.setup_recovery(); }, "manage recovery"},
      {[&] { svc.rotate_recovery(); }, "manage recovery"},
      {[&] { svc.change_master("long enough password"); }, "change the master password"},
      {[&] { svc.rotate_vault_key(); }, "rotate the vault key"},
      {[&] { svc.add_wrapped_slot("device:x", k); }, "manage unlock slots"},
      {[&] { svc.remove_wrapped_slot("service:backup"); }, "manage unlock slots"},
  };
  for (const auto& c : refused)
    EXPECT_EQ(error_of(c.op), "PermissionError: agent sessions cannot perform " + c.action);
  // No tail ran: guard, anchor and vault are untouched.
  EXPECT_EQ(files(), before);
}

TEST_F(Credentials, HasRecoveryReadsMemoryAndGetSlotReadsTheDisk) {
  auto a = make_vault();
  Tarnu b(kPassword, "argon2id", vault);
  b.setup_recovery();
  // `a` loaded its slots before `b` saved, so it still answers from the older state.
  EXPECT_FALSE(a->has_recovery());
  auto slot = a->get_slot("recovery");
  ASSERT_TRUE(slot);
  EXPECT_EQ((*slot)["id"], "recovery");
  EXPECT_FALSE(a->get_slot("device:none"));
  // Looking at the disk does not make `a` believe it holds the newer file.
  EXPECT_EQ(error_of([&] { a->add_entry(make_entry("late")); }), "VaultChanged: " + VAULT_CHANGED_MESSAGE);

  // A missing file gives an empty result here, where unlocking the same path would throw
  // VaultMissing.
  Tarnu nowhere(kPassword, "argon2id", dir.file("absent.tarnu"));
  EXPECT_FALSE(nowhere.get_slot("master"));
  EXPECT_FALSE(exists(dir.file("absent.tarnu")));
}

TEST_F(Credentials, RotateEntryKeysRenewsOnlyTheNamedKeys) {
  auto t = make_vault();
  // The keyring is keyed by entry id, not by title, so the ids are looked up first.
  const std::string github = t->get_entry("github")["id"], mail = t->get_entry("mail")["id"];
  // Copied, since the rotation changes the keys inside the keyring that find() points into.
  const EntryKeys g0 = *state_of(*t).data.keyring.deks().find(github), m0 = *state_of(*t).data.keyring.deks().find(mail);
  const SecretBytes kmeta0 = *state_of(*t).data.core.kmeta;

  // An unknown id is passed over: it causes no error and gains no keys, and the known id beside it
  // is still rotated.
  _rotate_entry_keys(state_of(*t), {github, "no-such-entry"});
  EXPECT_NE(state_of(*t).data.keyring.deks().find(github)->pw, g0.pw);
  // An entry without a TOTP key does not get one by being rotated.
  EXPECT_FALSE(state_of(*t).data.keyring.deks().find(github)->totp);
  EXPECT_EQ(state_of(*t).data.keyring.deks().find(mail)->pw, m0.pw);
  EXPECT_EQ(*state_of(*t).data.core.kmeta, kmeta0);
  EXPECT_FALSE(state_of(*t).data.keyring.deks().contains("no-such-entry"));

  // With the third argument set, the metadata key `kmeta` is renewed as well; the call above left
  // it out, and `kmeta` stayed as it was.
  _rotate_entry_keys(state_of(*t), {mail}, true);
  EXPECT_NE(state_of(*t).data.keyring.deks().find(mail)->pw, m0.pw);
  EXPECT_NE(*state_of(*t).data.keyring.deks().find(mail)->totp, *m0.totp);
  EXPECT_NE(*state_of(*t).data.core.kmeta, kmeta0);

  // Up to here the new keys exist only in memory. Saving and opening again shows that the secrets
  // can be read from the file with them.
  _persist(state_of(*t));
  Tarnu m(kPassword, "argon2id", vault);
  EXPECT_EQ(m.get_entry("mail")["totp_secret"], "JBFHX9CSUMMI2IFV");
  EXPECT_EQ(*state_of(m).data.keyring.deks().find(mail)->totp, *state_of(*t).data.keyring.deks().find(mail)->totp);
}

}  // namespace
