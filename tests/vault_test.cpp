// The vault file and unlock: creation, the rolling backup, every way a file can
// be damaged, entry lookup rules, and saves that must not undo another
// process's work.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>

#include "support/test_util.h"
#include "base/fileio.h"
#include "tarnu/internal.h"
#include "tarnu/key_slots.h"
#include "tarnu/envelope.h"
#include "tarnu/tarnu.h"

using namespace tarnu;
using namespace tarnu::test;

namespace {

// Fixture giving each test its own temporary directory and a vault path inside it, where no vault
// exists until something unlocks. The tests check both what the Tarnu object returns and what is
// left on disk: the vault, its .bak copy and its .lock file.
class Vault : public ::testing::Test {
 protected:
  // Must stay declared before path, because members are initialised in declaration order and path
  // is built from dir.
  TempDir dir;
  std::string path = dir.file("vault.tarnu");

  // Each call builds a separate instance on the same file, so calling it twice stands for closing
  // and reopening the vault. It does not unlock. Tests that go straight to add_entry or
  // list_entries rely on those calls unlocking first, and on the first unlock creating the file.
  std::unique_ptr<Tarnu> open(const std::string& pw = kPassword) {
    return std::make_unique<Tarnu>(pw, "argon2id", path);
  }
  // Dereferences the result of slurp unchecked, so the vault file must already exist when this is
  // called.
  Json read_doc() { return json_loads(*slurp(path)); }
  // Replaces the file directly, bypassing the lock, the backup and the encryption, which is how
  // tests plant content the program would not write itself.
  void write_doc(const Json& doc) { write_file(path, dumps(doc)); }
};

TEST_F(Vault, FirstUnlockCreatesAnEmptyVaultWithOneMasterSlot) {
  auto v = open();
  EXPECT_TRUE(v->unlock().empty());
  Json doc = read_doc();
  std::vector<std::string> keys;
  // Keys are collected in iteration order and compared as a list, so the test pins the order of
  // the members in the file as well as their names. Adding, removing or moving a header member
  // fails here.
  for (auto& [k, _] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"format", "version", "vault_id", "inbox_pub", "slots",
                                            "verifier", "core", "entries", "bundles"}));
  ASSERT_EQ(doc["slots"].size(), 1u);
  std::vector<std::string> slot_keys;
  for (auto& [k, _] : doc["slots"][0].items()) slot_keys.push_back(k);
  EXPECT_EQ(slot_keys, (std::vector<std::string>{"id", "algo", "salt", "nonce", "ciphertext",
                                                 "time_cost", "memory_cost", "parallelism"}));
  EXPECT_EQ(doc["entries"], Json::array());
  EXPECT_EQ(doc["bundles"], Json::object());
  // A backup holds the previous generation, and the first save has none.
  EXPECT_FALSE(path_exists(path + ".bak"));
  EXPECT_EQ(file_mode(path), 0600);
  // The lock is held only for the duration of the operation, so it is gone once unlock returns,
  // even though v is still alive.
  EXPECT_FALSE(path_exists(path + ".lock"));
}

// Follows three generations: the empty vault, then one entry, then two. After the first add the
// backup equals the empty vault byte for byte; after the second it equals the one-entry vault,
// which is why opening the .bak file lists exactly one entry.
TEST_F(Vault, EachSaveKeepsThePreviousGenerationAsBackup) {
  auto v = open();
  v->unlock();
  std::string first = *slurp(path);
  v->add_entry(make_entry("github", {{"password", "p1"}}));
  EXPECT_EQ(*slurp(path + ".bak"), first);
  EXPECT_EQ(file_mode(path + ".bak"), 0600);
  std::string second = *slurp(path);
  v->add_entry(make_entry("gitlab", {{"password", "p2"}}));
  EXPECT_EQ(*slurp(path + ".bak"), second);
  // The backup is a vault in its own right.
  Tarnu old(kPassword, "argon2id", path + ".bak");
  EXPECT_EQ(old.list_entries().size(), 1u);
}

// The github entry is not touched by the second add, yet its stored meta blob must differ
// afterwards, and so must the core. The slots stay identical, because a save does not wrap the
// master slot again.
TEST_F(Vault, EverySaveReencryptsEveryRecord) {
  auto v = open();
  v->add_entry(make_entry("github", {{"password", "p1"}}));
  Json before = read_doc();
  v->add_entry(make_entry("gitlab", {{"password", "p2"}}));
  Json after = read_doc();
  EXPECT_NE(before["entries"][0]["meta"], after["entries"][0]["meta"]);
  EXPECT_NE(before["core"], after["core"]);
  EXPECT_EQ(before["slots"], after["slots"]);
}

// The values are picked to strain serialisation: text outside ASCII, an emoji, embedded newlines,
// a list and a boolean. Comparing with what add_entry returned, not with the input, also shows
// that the caller is handed the entry in its stored form.
TEST_F(Vault, EntriesSurviveAReopenExactly) {
  auto v = open();
  Json stored = v->add_entry(make_entry(
      "gïthub \U0001F511", {{"password", "pä ss\n"}, {"username", "bob"}, {"url", "https://x"},
                            {"notes", "multi\nline"}, {"totp_secret", "JBFHX9CSUMMI2IFV"},
                            {"tags", Json::array({"work", "ü"})}, {"favourite", true}}));
  auto again = open();
  auto entries = again->list_entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0], stored);
  EXPECT_EQ(entries[0].size(), 13u);
}

TEST_F(Vault, RecordsOfAnUnusualShapeReopenThroughTheGeneralReader) {
  // A creation time stored as text is not what this program writes itself, but
  // a record may carry one; it must come back exactly as it was stored.
  Json stored = open()->add_entry({{"service", "odd"}, {"created", "100"}, {"password", "p"}});
  // The derived password_set_at becomes the number 100 although created was given as the text
  // "100".
  EXPECT_EQ(stored["password_set_at"], 100);
  auto entries = open()->list_entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0], stored);
}

// The setup writes twice, once to create the vault and once for the entry, so a backup already
// exists. A failed unlock must leave both files byte for byte as they were and the instance
// locked.
TEST_F(Vault, WrongPasswordWritesNothing) {
  open()->add_entry(make_entry("github"));
  std::string bytes = *slurp(path);
  std::string backup = *slurp(path + ".bak");
  auto v = open("not the password at all");
  try {
    v->unlock();
    FAIL();
  } catch (const WrongPassword& e) {
    EXPECT_STREQ(e.what(), "master password does not match this vault");
  }
  EXPECT_FALSE(v->is_unlocked());
  EXPECT_EQ(*slurp(path), bytes);
  EXPECT_EQ(*slurp(path + ".bak"), backup);
}

// Each case damages a working vault file; unlocking must fail with the given
// kind and message and leave every file as it was.
struct Damage {
  const char* name;
  // Receives the parsed current vault, the parsed backup, and the raw text of the current vault. A
  // case edits either doc or text; previous is only a source of older records to copy in.
  std::function<void(Json& doc, Json& previous, std::string& text)> apply;
  // Tests the exception's type separately from its message, so a right message carried by the
  // wrong class still fails.
  std::function<bool(const std::exception&)> is_kind;
  // A leading '*' works the other way round: the rest must be the end of the message, for messages
  // whose beginning varies.
  std::string message;  // exact, or a prefix when it ends in '*'
};

// The pointer form of dynamic_cast yields null on a mismatch instead of throwing. Classes derived
// from E are accepted too, so naming a base class makes a case less strict.
template <class E>
std::function<bool(const std::exception&)> kind() {
  return [](const std::exception& e) { return dynamic_cast<const E*>(&e) != nullptr; };
}

TEST_F(Vault, DamagedFilesAreRefusedAndLeftUntouched) {
  // Used with a '*' in front, as the required end of a message. The leading space belongs to the
  // text, since it follows whatever names the entry.
  const std::string hash_message =
      " ciphertext does not match the hash sealed in the vault core — it was changed outside a "
      "human session";
  const std::string missing_message =
      " is missing from the vault file — it was removed outside a human session";
  // The expected error shows how far unlock gets. A slot that cannot be read, or that exceeds a
  // ceiling, is refused before derivation. An emptied salt is still valid base64, so it passes
  // that check and fails inside the derivation. A changed vault_id leaves the slot usable but
  // stops the core from decrypting. Argon2 memory is counted in KiB, so 4194304 is 4 GiB and
  // 2097153 is one more than 2 GiB.
  std::vector<Damage> cases = {
      {"not json", [](Json&, Json&, std::string& t) { t = "this is not json"; },
       kind<VaultCorrupt>(), "vault file is not readable JSON: *"},
      {"truncated", [](Json&, Json&, std::string& t) { t = t.substr(0, t.size() / 2); },
       kind<VaultCorrupt>(), "vault file is not readable JSON: *"},
      {"slot ciphertext changed",
       [](Json& d, Json&, std::string&) {
         std::string c = d["slots"][0]["ciphertext"];
         // Swapping the first character for another base64 letter guarantees a change while
         // keeping the text decodable, so the failure comes from decryption and not from parsing.
         // To unlock, that looks the same as a wrong password, hence the WrongPassword kind.
         c[0] = c[0] == 'A' ? 'B' : 'A';
         d["slots"][0]["ciphertext"] = c;
       },
       kind<WrongPassword>(), "master password does not match this vault"},
      {"slot id changed", [](Json& d, Json&, std::string&) { d["slots"][0]["id"] = "masters"; },
       kind<VaultCorrupt>(), "vault has no master slot"},
      {"slot salt emptied", [](Json& d, Json&, std::string&) { d["slots"][0]["salt"] = ""; },
       kind<TarnuError>(), "key derivation failed: Salt is too short"},
      {"slot nonce not base64", [](Json& d, Json&, std::string&) { d["slots"][0]["nonce"] = "??"; },
       kind<VaultCorrupt>(), "vault has a damaged master slot"},
      {"header vault id changed",
       [](Json& d, Json&, std::string&) { d["vault_id"] = "00000000000000000000000000000000"; },
       kind<VaultCorrupt>(), "vault core failed to decrypt"},
      {"inbox key changed",
       [](Json& d, Json&, std::string&) { d["inbox_pub"] = std::string(43, 'A') + "="; },
       kind<VaultCorrupt>(), "vault inbox key does not match its core"},
      {"version 4", [](Json& d, Json&, std::string&) { d["version"] = 4; }, kind<VaultCorrupt>(),
       "unsupported vault version: 4"},
      {"version as text", [](Json& d, Json&, std::string&) { d["version"] = "3"; },
       kind<VaultCorrupt>(), "unsupported vault version: '3'"},
      {"record from an older generation",
       [](Json& d, Json& prev, std::string&) { d["entries"][0] = prev["entries"][0]; },
       kind<VaultCorrupt>(), "*" + hash_message},
      {"blob swapped between entries",
       [](Json& d, Json&, std::string&) { d["entries"][0]["meta"] = d["entries"][1]["meta"]; },
       kind<VaultCorrupt>(), "*" + hash_message},
      {"totp blob removed",
       [](Json& d, Json&, std::string&) { d["entries"][1]["totp"] = nullptr; },
       kind<VaultCorrupt>(), "*" + hash_message},
      {"entries not a list", [](Json& d, Json&, std::string&) { d["entries"] = "x"; },
       kind<VaultCorrupt>(), "vault entries are not a list"},
      // Records taken out or repeated: the core lists every committed entry.
      {"record removed", [](Json& d, Json&, std::string&) { d["entries"].erase(0); },
       kind<VaultCorrupt>(), "*" + missing_message},
      {"entries null", [](Json& d, Json&, std::string&) { d["entries"] = nullptr; },
       kind<VaultCorrupt>(), "*" + missing_message},
      {"entries member removed", [](Json& d, Json&, std::string&) { d.erase("entries"); },
       kind<VaultCorrupt>(), "*" + missing_message},
      {"entries emptied", [](Json& d, Json&, std::string&) { d["entries"] = Json::array(); },
       kind<VaultCorrupt>(), "*" + missing_message},
      {"record duplicated",
       [](Json& d, Json&, std::string&) { d["entries"].push_back(d["entries"][0]); },
       kind<VaultCorrupt>(), "*appears twice in the vault file"},
      {"record id not text", [](Json& d, Json&, std::string&) { d["entries"][0]["id"] = 5; },
       kind<VaultCorrupt>(), "entry record has no text id"},
      {"record id removed", [](Json& d, Json&, std::string&) { d["entries"][0].erase("id"); },
       kind<VaultCorrupt>(), "entry record has no text id"},
      {"record id empty", [](Json& d, Json&, std::string&) { d["entries"][0]["id"] = ""; },
       kind<VaultCorrupt>(), "entry record has no text id"},
      {"record not an object", [](Json& d, Json&, std::string&) { d["entries"][0] = 7; },
       kind<VaultCorrupt>(), "entry record has no text id"},
      {"record id changed to another entry's",
       [](Json& d, Json&, std::string&) { d["entries"][0]["id"] = d["entries"][1]["id"]; },
       kind<VaultCorrupt>(), "*appears twice in the vault file"},
      {"byte-order mark", [](Json&, Json&, std::string& t) { t = "\xEF\xBB\xBF" + t; },
       kind<VaultCorrupt>(), "vault file is not readable JSON: it starts with a byte-order mark"},
      // A master slot is read before anything is derived from it: an unreadable
      // slot, or one asking for more than the ceilings, is damaged.
      {"slot salt not base64", [](Json& d, Json&, std::string&) { d["slots"][0]["salt"] = "!!"; },
       kind<VaultCorrupt>(), "vault has a damaged master slot"},
      {"slot salt not text", [](Json& d, Json&, std::string&) { d["slots"][0]["salt"] = 16; },
       kind<VaultCorrupt>(), "vault has a damaged master slot"},
      {"slot memory cost of 4 GiB",
       [](Json& d, Json&, std::string&) { d["slots"][0]["memory_cost"] = 4194304; },
       kind<VaultCorrupt>(), "vault has a damaged master slot"},
      {"slot memory cost just above the ceiling",
       [](Json& d, Json&, std::string&) { d["slots"][0]["memory_cost"] = 2097153; },
       kind<VaultCorrupt>(), "vault has a damaged master slot"},
      {"slot time cost of a million",
       [](Json& d, Json&, std::string&) { d["slots"][0]["time_cost"] = 1000000; },
       kind<VaultCorrupt>(), "vault has a damaged master slot"},
      {"slot time cost 33", [](Json& d, Json&, std::string&) { d["slots"][0]["time_cost"] = 33; },
       kind<VaultCorrupt>(), "vault has a damaged master slot"},
      {"slot time cost zero", [](Json& d, Json&, std::string&) { d["slots"][0]["time_cost"] = 0; },
       kind<VaultCorrupt>(), "vault has a damaged master slot"},
      {"slot time cost negative",
       [](Json& d, Json&, std::string&) { d["slots"][0]["time_cost"] = -3; },
       kind<VaultCorrupt>(), "vault has a damaged master slot"},
      {"slot time cost as text",
       [](Json& d, Json&, std::string&) { d["slots"][0]["time_cost"] = "3"; },
       kind<VaultCorrupt>(), "vault has a damaged master slot"},
      {"slot parallelism 65",
       [](Json& d, Json&, std::string&) { d["slots"][0]["parallelism"] = 65; },
       kind<VaultCorrupt>(), "vault has a damaged master slot"},
      {"slot pbkdf2 iterations of 2^31-1",
       [](Json& d, Json&, std::string&) {
         // The slot was created as argon2id, so the algorithm has to change as well for the
         // iteration count to matter.
         d["slots"][0]["algo"] = "pbkdf2";
         d["slots"][0]["iterations"] = 2147483647;
       },
       kind<VaultCorrupt>(), "vault has a damaged master slot"},
      {"slot pbkdf2 iterations just above the ceiling",
       [](Json& d, Json&, std::string&) {
         d["slots"][0]["algo"] = "pbkdf2";
         // One more than ten million, to pin the edge of the limit where the case before tests a
         // value far beyond it.
         d["slots"][0]["iterations"] = 10000001;
       },
       kind<VaultCorrupt>(), "vault has a damaged master slot"},
      {"slot algorithm unknown", [](Json& d, Json&, std::string&) { d["slots"][0]["algo"] = "scrypt"; },
       kind<VaultCorrupt>(), "vault has a damaged master slot"},
      {"slot not an object", [](Json& d, Json&, std::string&) {
         Json slot = d["slots"][0];
         // Produces a list whose only element is itself a list, [[slot]]. An element that is not
         // an object is not recognised as the master slot, so the error says there is none instead
         // of calling it damaged.
         d["slots"] = Json::array({Json::array({slot})});
       },
       kind<VaultCorrupt>(), "vault has no master slot"},
  };
  {
    // Leaves the current file with github at index 0 and gitlab, with a TOTP secret, at index 1,
    // and a backup holding github alone. The cases depend on these positions: the older-generation
    // case copies record 0 from the backup, and the TOTP case clears a blob on record 1.
    auto v = open();
    v->add_entry(make_entry("github", {{"password", "a"}}));
    v->add_entry(make_entry("gitlab", {{"password", "b"}, {"totp_secret", "JBFHX9CSUMMI2IFV"}}));
  }
  const std::string good = *slurp(path);
  const std::string backup = *slurp(path + ".bak");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Parsed anew for each case, so no damage carries over into the next one.
    Json doc = json_loads(good), prev = json_loads(backup);
    std::string text = good;
    c.apply(doc, prev, text);
    // Unchanged text means the case worked on doc, which is then serialised. A case that edits
    // text must therefore really alter it, or its damage would be replaced by the dumped doc.
    if (text == good) text = dumps(doc);
    write_file(path, text);
    auto v = open();
    const auto started = std::chrono::steady_clock::now();
    try {
      v->unlock();
      ADD_FAILURE() << "unlocked a damaged vault";
    } catch (const std::exception& e) {
      EXPECT_TRUE(c.is_kind(e)) << e.what();
      std::string msg = e.what();
      // The leading '*' is tested first. For "*appears twice in the vault file" the pattern has 32
      // characters, so the last 31 of the message must match; the size check comes first because a
      // shorter message would make the subtraction wrap around. In the prefix branch, rfind with
      // position 0 can only match at the very start.
      if (c.message.front() == '*')
        EXPECT_TRUE(msg.size() >= c.message.size() - 1 &&
                    msg.compare(msg.size() - (c.message.size() - 1), std::string::npos,
                                c.message.substr(1)) == 0)
            << msg;
      else if (c.message.back() == '*')
        EXPECT_EQ(msg.rfind(c.message.substr(0, c.message.size() - 1), 0), 0u) << msg;
      else
        EXPECT_EQ(msg, c.message);
    }
    // Refused before any costly derivation the file might ask for.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    // Compared with the damaged text, not the good one: unlock must neither repair the file nor
    // restore it from the backup.
    EXPECT_EQ(*slurp(path), text);
    EXPECT_EQ(*slurp(path + ".bak"), backup);
  }
}

// Something exists at the path, so unlock must not treat it as a missing vault and create one
// there. The read failure is reported through the same message as unparsable content.
TEST_F(Vault, ADirectoryAtThePathIsNeitherReadNorReplaced) {
  std::filesystem::create_directory(path);
  auto v = open();
  try {
    v->unlock();
    FAIL();
  } catch (const VaultCorrupt& e) {
    EXPECT_STREQ(e.what(), "vault file is not readable JSON: Is a directory");
  }
  EXPECT_TRUE(std::filesystem::is_directory(path));
}

TEST_F(Vault, PendingRecordsAreKeptAsReadAndWrittenBack) {
  open()->add_entry(make_entry("github"));
  Json doc = read_doc();
  // The record has no ciphertext in its meta and its id was never committed to the core. Unlock
  // must therefore recognise it by its pending member and neither decrypt it nor count it as a
  // damaged entry.
  Json pending = {{"id", "feedface"}, {"meta", {{"nonce", "x"}}}, {"pending", {{"by", "agent:1"}}}};
  doc["entries"].push_back(pending);
  write_doc(doc);
  auto v = open();
  EXPECT_EQ(v->list_entries().size(), 1u);
  v->add_entry(make_entry("gitlab"));
  Json after = read_doc();
  ASSERT_EQ(after["entries"].size(), 3u);
  // The new entry was added after the pending record was read, yet the pending one comes last:
  // committed entries are written first, pending records after them.
  EXPECT_EQ(after["entries"][2], pending);
  // Comparing the serialised text also pins the member order and formatting, so the record is
  // carried through unaltered.
  EXPECT_EQ(dumps(after["entries"][2]), dumps(pending));
}

// Without a username the first match in insertion order wins, so "mail" gives alice's entry and
// not bob's. Service names are case-sensitive: "Mail" finds its own entry and "MAIL" finds
// nothing.
TEST_F(Vault, LookupIsExactAndFirstInVaultOrder) {
  auto v = open();
  v->add_entry(make_entry("mail", {{"username", "alice"}, {"password", "a"}}));
  v->add_entry(make_entry("mail", {{"username", "bob"}, {"password", "b"}}));
  v->add_entry(make_entry("Mail", {{"username", "alice"}, {"password", "c"}}));
  v->add_entry(make_entry("blank", {{"password", "d"}}));
  EXPECT_EQ(v->get_entry("mail")["password"], "a");
  EXPECT_EQ(v->get_entry("mail", "bob")["password"], "b");
  EXPECT_EQ(v->get_entry("Mail")["password"], "c");
  EXPECT_EQ(v->get_entry("blank", "")["password"], "d");
  // A username that does not match is an error; lookup does not fall back to the service name
  // alone.
  EXPECT_THROW(v->get_entry("blank", "someone"), NotFoundError);
  try {
    v->get_entry("MAIL");
    FAIL();
  } catch (const NotFoundError& e) {
    EXPECT_STREQ(e.what(), "no entry for service: MAIL");
  }
}

TEST_F(Vault, AddRefusesDuplicatesAndEmptyServicesWithoutWriting) {
  auto v = open();
  v->add_entry(make_entry("mail", {{"username", "alice"}, {"password", "a"}}));
  // Taken after the one valid add, so the comparison at the end covers all the refusals that
  // follow.
  std::string bytes = *slurp(path);
  try {
    v->add_entry(make_entry("mail", {{"username", "alice"}, {"password", "other"}}));
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "entry already exists: mail (alice)");
  }
  try {
    v->add_entry(make_entry(""));
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "entry service must be non-empty");
  }
  // The explicit lengths matter: built from a plain literal, a std::string would stop at the first
  // NUL and the test would add "mail" instead. The three cases put the NUL in the middle, alone,
  // and at the end, where "trailing" has 8 letters and the NUL makes 9.
  for (const std::string& service : {std::string("mail\0evil", 9), std::string("\0", 1),
                                    std::string("trailing\0", 9)}) {
    try {
      v->add_entry(make_entry(service));
      ADD_FAILURE() << "added a service with a NUL";
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), "service must not contain a NUL character");
    }
  }
  EXPECT_EQ(*slurp(path), bytes);
  // The refused entries must not linger in memory either, where a later save would write them out.
  EXPECT_EQ(v->list_entries().size(), 1u);
  v->add_entry(make_entry("mail", {{"username", "Alice"}}));  // case counts
}

// Normalising fills in missing members and drops unknown ones, so the count stays at 13 whatever
// the input. With no creation time given, created and updated share one timestamp and
// password_set_at stays null.
TEST(Entries, NormaliseGivesExactlyThirteenMembers) {
  int64_t before = _now();
  Json e = _normalize_entry({{"service", "x"}, {"extra", 1}});
  EXPECT_EQ(e.size(), 13u);
  EXPECT_TRUE(e["password_set_at"].is_null());
  EXPECT_GE(e["created"].get<int64_t>(), before);
  EXPECT_EQ(e["created"], e["updated"]);
  EXPECT_FALSE(e.contains("extra"));
  EXPECT_EQ(e["id"].get<std::string>().size(), 32u);

  Json dated = _normalize_entry({{"service", "x"}, {"created", 100}, {"rotate_days", "30"}});
  // A creation time supplied by the caller is carried over to password_set_at, even though this
  // entry has no password.
  EXPECT_EQ(dated["password_set_at"], 100);
  // Numeric text is converted, so "30" is stored as the number 30.
  EXPECT_EQ(dated["rotate_days"], 30);
  EXPECT_EQ(_normalize_entry({{"service", "x"}, {"id", "keep"}})["id"], "keep");
}

TEST(Entries, MakeEntryAddsExtrasButNeverReplacesStandardMembers) {
  Json e = make_entry("svc", {{"password", "p"}, {"tags", Json::array({"a"})}, {"favourite", 1},
                              {"source", "import"}});
  // The number 1 given for favourite comes out as a real boolean.
  EXPECT_EQ(e["favourite"], true);
  EXPECT_EQ(e["source"], "import");
  EXPECT_EQ(e["password_set_at"], e["created"]);
  Json clash = make_entry("svc", {{"created", 5}});
  // The created value of 5 is ignored in favour of the one make_entry sets itself. Unknown members
  // such as source do pass through here, unlike in _normalize_entry.
  EXPECT_NE(clash["created"], 5);
}

// The directory does not exist, so any attempt to use the path would surface as a different error.
// The cases also show the order of checks: "elevenchars" is one character short, while "twelve
// chars" has exactly 12 and so gets as far as the algorithm check.
TEST(Construction, ChecksPasswordAndDerivationBeforeTouchingAnything) {
  struct Case {
    std::string password, algo, message;
  };
  const Case cases[] = {
      {"", "argon2id", "master password must be a non-empty string"},
      {"elevenchars", "argon2id", "master password must be at least 12 characters"},
      {"twelve chars", "scrypt", "unsupported KDF algorithm: 'scrypt'"},
  };
  for (const auto& c : cases) {
    try {
      Tarnu t(c.password, c.algo, "/nonexistent/dir/vault.tarnu");
      ADD_FAILURE() << c.message;
    } catch (const ValueError& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
  // Twelve code points of two bytes each.
  EXPECT_NO_THROW(Tarnu("éééééééééééé", "argon2id", "/nonexistent/vault.tarnu"));
}

TEST_F(Vault, Pbkdf2MasterSlotHasOnlyItsOwnParameters) {
  {
    Tarnu v(kPassword, "pbkdf2", path);
    v.add_entry(make_entry("github"));
  }
  Json slot = read_doc()["slots"][0];
  std::vector<std::string> keys;
  for (auto& [k, _] : slot.items()) keys.push_back(k);
  // None of the Argon2 cost members may appear, and iterations takes their place at the end.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "algo", "salt", "nonce", "ciphertext", "iterations"}));
  EXPECT_EQ(slot["algo"], "pbkdf2");
  EXPECT_EQ(slot["iterations"], 600000);
  // The slot decides how it is opened, whatever the opener would choose.
  EXPECT_EQ(open()->list_entries().size(), 1u);
}

// Unlocking works only if the values filled in for the missing members equal those the slot was
// created with. Changing the default algorithm or time cost would derive a different key for such
// a slot and lock its owner out.
TEST_F(Vault, MissingSlotParametersTakeTheDefaults) {
  open()->add_entry(make_entry("github"));
  Json doc = read_doc();
  doc["slots"][0].erase("time_cost");
  doc["slots"][0].erase("algo");
  write_doc(doc);
  EXPECT_EQ(open()->list_entries().size(), 1u);
}

TEST(Slots, EditedSlotIdNoLongerUnwraps) {
  SecretBytes wrapping = crypto::random_key(32), key = crypto::random_key(32);
  Json slot = _wrap_key_slot("extra", wrapping, key, {{"salt", "c2FsdA=="}, {"time_cost", 1}});
  // These 45 characters end at the opening quote of the salt value. They pin the member order and
  // the ": " and ", " separators, and show argon2id being filled in although the parameters did
  // not name an algorithm.
  EXPECT_EQ(dumps(slot).substr(0, 45), R"({"id": "extra", "algo": "argon2id", "salt": ")");
  EXPECT_EQ(*_unwrap_slot(slot, wrapping), key);
  // A key that does not fit gives an empty result, not an exception, so the caller decides what
  // the failure means.
  EXPECT_FALSE(_unwrap_slot(slot, crypto::random_key(32)));
  slot["id"] = "other";
  // The wrapping key is still the right one; only the id differs. The id is thus bound to the
  // ciphertext, and a slot cannot be relabelled to pass for another.
  EXPECT_FALSE(_unwrap_slot(slot, wrapping));
  slot["nonce"] = "not base64!";
  // Malformed data throws, unlike a key that does not fit. In a vault file, unlock turns the same
  // fault into VaultCorrupt, as the damaged nonce case above expects.
  EXPECT_THROW(_unwrap_slot(slot, wrapping), ValueError);
}

// Both instances read the same empty generation, a's unlock having created the file. Once a saves,
// b's view is out of date, and writing it out would drop from-a. The add must fail with
// VaultChanged and leave a's file as it is.
TEST_F(Vault, ASaveNeverUndoesAnotherInstancesSave) {
  auto a = open();
  auto b = open();
  a->unlock();
  b->unlock();
  a->add_entry(make_entry("from-a"));
  std::string after_a = *slurp(path);
  try {
    b->add_entry(make_entry("from-b"));
    FAIL();
  } catch (const VaultChanged& e) {
    EXPECT_EQ(e.what(), VAULT_CHANGED_MESSAGE);
  }
  EXPECT_EQ(*slurp(path), after_a);
  EXPECT_EQ(b->list_entries().size(), 0u);  // the refused entry is not kept in memory
  // A new instance reads the current file and finds from-a, the one entry that was saved.
  EXPECT_EQ(open()->list_entries().size(), 1u);
}

}  // namespace
