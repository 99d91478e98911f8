// Vault files written by someone else: master slots with weaker or absurd key
// derivation costs, entry lists that lost or gained records, and a sweep of
// hostile values through every member of a real vault. Whatever the file holds,
// an unlock either opens it or fails with one of the vault's own error kinds,
// and leaves the file as it was.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <typeinfo>

#include "base/fileio.h"
#include "support/test_util.h"
#include "tarnu/envelope.h"
#include "tarnu/internal.h"
#include "tarnu/key_slots.h"
#include "tarnu/tarnu.h"

using namespace tarnu;
using namespace tarnu::test;

namespace {

// Each test builds a real vault in its own temporary directory through open(), alters the file's
// JSON with read_doc() and write_doc(), then opens it with a new Tarnu. That last instance knows
// only what the file says, because nothing is carried over in memory from the one that built it.
class Hostile : public ::testing::Test {
 protected:
  TempDir dir;
  // Must stay declared after dir: members are initialised in declaration order, and this one calls
  // dir.file().
  std::string path = dir.file("vault.tarnu");

  // Constructing is not unlocking: callers go on to unlock() or an entry call. On a missing file
  // that first call creates the vault, which is how the tests get one.
  std::unique_ptr<Tarnu> open(const std::string& pw = kPassword, const std::string& algo = "argon2id") {
    return std::make_unique<Tarnu>(pw, algo, path);
  }
  // The file must exist, since slurp's optional result is dereferenced unchecked.
  Json read_doc() { return json_loads(*slurp(path)); }
  void write_doc(const Json& doc) { write_file(path, dumps(doc)); }

  // Replaces the file's master slot, in place, with one that wraps the same
  // vault key under `params` (salt of `salt_bytes` bytes).
  void weaken_master(const std::string& algo, std::size_t salt_bytes, Json params) {
    // Declared outside the block so that the key outlives the instance it is taken from, which is
    // gone before the file is rewritten.
    SecretBytes vk;
    {
      auto v = open(kPassword, algo);
      v->unlock();
      vk = *state_of(*v).data.vault_key;
    }
    const Bytes salt = crypto::random_bytes(salt_bytes);
    // One object feeds both the derivation and the slot, so the slot records exactly the salt and
    // costs its wrapping key came from. If the two differed, the right password would be reported
    // as wrong.
    Json all = Json::object();
    json_append(all, "salt", _b64e(salt));
    for (auto& [k, value] : params.items()) json_append(all, k, value);
    SecretBytes wrapping = _derive_key(kPassword, salt, algo, all);
    Json slot = _wrap_key_slot("master", wrapping, vk, all);
    slot["algo"] = algo;
    Json doc = read_doc();
    // Slot 0 must be the master slot, as it is in a newly created vault. The other members stay as
    // they were, and the entries still open because the vault key is the same.
    doc["slots"][0] = slot;
    write_doc(doc);
  }
};

struct WeakSlot {
  const char* name;
  std::string algo;
  std::size_t salt_bytes;
  Json params;
};

// The last row pairs higher costs with an eight-byte salt, so that a short salt is also tried
// apart from minimal costs.
const WeakSlot kWeakSlots[] = {
    {"pbkdf2, one iteration, one-byte salt", "pbkdf2", 1, Json{{"iterations", 1}}},
    {"argon2id, minimal costs, eight-byte salt", "argon2id", 8,
     Json{{"time_cost", 1}, {"memory_cost", 8192}, {"parallelism", 1}}},
    {"argon2id, default costs, short salt", "argon2id", 8,
     Json{{"time_cost", 3}, {"memory_cost", 65536}, {"parallelism", 4}}},
};

void expect_default_master(const Json& slot, const std::string& algo) {
  EXPECT_EQ(slot["id"], "master");
  EXPECT_EQ(slot["algo"], algo);
  // The salt is stored as base64 text, so it is decoded before its bytes are counted.
  EXPECT_EQ(_b64d(slot["salt"].get<std::string>()).size(), SLOT_SALT_BYTES);
  if (algo == "pbkdf2") {
    EXPECT_EQ(slot["iterations"], PBKDF2_ITERATIONS);
    // A re-wrapped PBKDF2 slot must not carry Argon2 costs as well.
    EXPECT_FALSE(slot.contains("time_cost"));
  } else {
    EXPECT_EQ(slot["time_cost"], ARGON2_TIME_COST);
    EXPECT_EQ(slot["memory_cost"], ARGON2_MEMORY_COST);
    EXPECT_EQ(slot["parallelism"], ARGON2_PARALLELISM);
  }
}

TEST_F(Hostile, WeakMasterSlotOpensAndTheNextSaveRewrapsItWithTheDefaults) {
  for (const WeakSlot& c : kWeakSlots) {
    SCOPED_TRACE(c.name);
    // The vault and its backup both go, so that the next add_entry creates a vault under this
    // row's algorithm instead of opening the previous row's.
    std::filesystem::remove(path);
    std::filesystem::remove(path + ".bak");
    open(kPassword, c.algo)->add_entry(make_entry("github", {{"password", "a"}}));
    weaken_master(c.algo, c.salt_bytes, c.params);
    const std::string weak = *slurp(path);
    const Json weak_slot = read_doc()["slots"][0];

    auto v = open(kPassword, c.algo);
    ASSERT_EQ(v->list_entries().size(), 1u);
    EXPECT_EQ(*slurp(path), weak) << "the unlock itself wrote the file";

    // This has to be the instance that unlocked the weak slot: the unlock only read, and the
    // re-wrap rides on this first save.
    v->add_entry(make_entry("gitlab", {{"password", "b"}}));
    const Json doc = read_doc();
    ASSERT_EQ(doc["slots"].size(), 1u);
    expect_default_master(doc["slots"][0], c.algo);
    EXPECT_NE(doc["slots"][0]["salt"], weak_slot["salt"]);
    // A fresh instance reading both entries shows that the new slot still wraps the same vault key
    // under the same password.
    EXPECT_EQ(open(kPassword, c.algo)->list_entries().size(), 2u);

    // One re-wrap: the save after it leaves the slot alone.
    v->add_entry(make_entry("gitea", {{"password", "c"}}));
    // The whole slot is compared, salt included, so a second re-wrap with a newly drawn salt would
    // show up here.
    EXPECT_EQ(read_doc()["slots"][0], doc["slots"][0]);
  }
}

TEST_F(Hostile, WeakMasterSlotRewrapNeverOverridesANewPassword) {
  const std::string new_password = "a quite different password";
  open()->add_entry(make_entry("github"));
  weaken_master("argon2id", 8, Json{{"time_cost", 1}, {"memory_cost", 8192}, {"parallelism", 1}});
  {
    auto v = open();
    // Unlocking first lets the instance meet the weak slot under the old password. The password
    // change is then the next save, where a re-wrap for the old password could replace the new
    // slot.
    v->unlock();
    v->change_master(new_password);
  }
  EXPECT_EQ(open(new_password)->list_entries().size(), 1u);
  EXPECT_THROW(open()->unlock(), WrongPassword);
  expect_default_master(read_doc()["slots"][0], "argon2id");
}

TEST_F(Hostile, WeakMasterSlotOfAnotherSlotOrderKeepsItsPlace) {
  open()->add_entry(make_entry("github"));
  weaken_master("argon2id", 8, Json{{"time_cost", 1}, {"memory_cost", 8192}, {"parallelism", 1}});
  Json doc = read_doc();
  // A random key wrapped under another random key: the test's password has no part in this slot,
  // so a save can only carry it along unchanged.
  Json extra = _wrap_key_slot("extra", crypto::random_key(32), crypto::random_key(32));
  // The master slot moves from index 0 to 1. A re-wrap that assumed index 0 would overwrite the
  // extra slot.
  doc["slots"] = Json::array({extra, doc["slots"][0]});
  write_doc(doc);
  open()->add_entry(make_entry("gitlab"));
  const Json slots = read_doc()["slots"];
  ASSERT_EQ(slots.size(), 2u);
  EXPECT_EQ(slots[0], extra);
  expect_default_master(slots[1], "argon2id");
}

TEST_F(Hostile, CostsAtTheCeilingAreStillDerived) {
  // At the ceiling the derivation runs (and, the slot having been wrapped with
  // other costs, the password no longer matches); one above it is refused
  // without deriving.
  open()->add_entry(make_entry("github"));
  weaken_master("argon2id", 8, Json{{"time_cost", 1}, {"memory_cost", 8192}, {"parallelism", 1}});
  const Json doc = read_doc();
  struct Case {
    const char* member;
    uint64_t value;
    bool refused;
  };
  const Case cases[] = {{"time_cost", ARGON2_MAX_TIME_COST, false},
                        {"time_cost", ARGON2_MAX_TIME_COST + 1, true},
                        {"parallelism", ARGON2_MAX_PARALLELISM, false},
                        {"parallelism", ARGON2_MAX_PARALLELISM + 1, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.member) + "=" + std::to_string(c.value));
    // Starting from the same document each time means that only one cost differs from those the
    // slot was wrapped with.
    Json d = doc;
    d["slots"][0][c.member] = c.value;
    write_doc(d);
    const std::string bytes = *slurp(path);
    try {
      open()->unlock();
      ADD_FAILURE() << "opened";
    } catch (const VaultCorrupt& e) {
      EXPECT_TRUE(c.refused) << e.what();
      EXPECT_STREQ(e.what(), "vault has a damaged master slot");
    } catch (const WrongPassword&) {
      // The raised cost yields a different wrapping key, so a derivation that really ran ends in
      // WrongPassword, while a refused cost ends in VaultCorrupt.
      EXPECT_FALSE(c.refused);
    }
    EXPECT_EQ(*slurp(path), bytes);
  }
}

TEST_F(Hostile, AnEmptyVaultMayHaveNoEntryList) {
  open()->unlock();
  // The first pass sets the list to null and the second removes the member; both must read as no
  // entries.
  for (const bool remove : {false, true}) {
    Json doc = read_doc();
    if (remove)
      doc.erase("entries");
    else
      doc["entries"] = nullptr;
    write_doc(doc);
    EXPECT_TRUE(open()->unlock().empty());
  }
}

TEST_F(Hostile, ARemovedRecordIsNeverSavedAway) {
  // Without the check the vault opened one entry short and the next save made
  // the loss permanent; now the file stays as it was and the next unlock
  // refuses it too.
  {
    auto v = open();
    v->add_entry(make_entry("github"));
    v->add_entry(make_entry("gitlab"));
  }
  Json doc = read_doc();
  // Copied out before the erase, because the expected message names the record that is gone.
  const std::string removed_id = doc["entries"][1]["id"];
  doc["entries"].erase(1);
  write_doc(doc);
  const std::string bytes = *slurp(path);
  // The second attempt uses a new instance, to show that the first refusal left nothing behind
  // that would let a later save through.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto v = open();
    try {
      v->add_entry(make_entry("gitea"));
      ADD_FAILURE() << "saved over a vault with a missing record";
    } catch (const VaultCorrupt& e) {
      EXPECT_EQ(std::string(e.what()), "entry " + removed_id +
                                           " is missing from the vault file — it was removed "
                                           "outside a human session");
    }
    EXPECT_EQ(*slurp(path), bytes);
  }
}

TEST_F(Hostile, PendingRecordsAreNotCountedAsEntries) {
  // Agent-submitted records are not in the core's hashes: one may come and go,
  // and two may share nothing with the committed entries.
  open()->add_entry(make_entry("github"));
  Json doc = read_doc();
  // The record has only an id and a pending member, with no encrypted fields, yet the vault must
  // still open and list just the committed entry.
  doc["entries"].push_back(Json{{"id", "feedface"}, {"pending", {{"by", "agent:1"}}}});
  write_doc(doc);
  EXPECT_EQ(open()->list_entries().size(), 1u);
}

// Every member of a real vault, in turn, replaced by hostile values; and the
// text cut short or with a byte changed. The master slot is made cheap (one
// PBKDF2 iteration) so that the sweep runs thousands of unlocks.
TEST_F(Hostile, HostileValuesAnywhereFailAsVaultErrors) {
  {
    auto v = open(kPassword, "pbkdf2");
    // Tags and a TOTP secret are set so that the sweep runs on entries that use these optional
    // fields.
    v->add_entry(make_entry("github", {{"password", "a"}, {"tags", Json::array({"x"})}}));
    v->add_entry(make_entry("gitlab", {{"password", "b"}, {"totp_secret", "JBFHX9CSUMMI2IFV"}}));
  }
  weaken_master("pbkdf2", 16, Json{{"iterations", 1}});
  Json doc = read_doc();
  doc["entries"].push_back(Json{{"id", "feedface"}, {"pending", {{"by", "agent:1"}}}});
  write_doc(doc);
  const std::string good = *slurp(path);
  // Without this check a document that never opened would pass the whole sweep, since attempt()
  // accepts the vault's own errors.
  ASSERT_EQ(open(kPassword, "pbkdf2")->list_entries().size(), 2u);

  std::vector<Json::json_pointer> pointers;
  std::function<void(const Json&, const Json::json_pointer&)> walk = [&](const Json& v,
                                                                        const Json::json_pointer& p) {
    // Containers are recorded as well as their leaves, so whole arrays and objects are replaced
    // too.
    pointers.push_back(p);
    if (v.is_object())
      for (auto& [k, child] : v.items()) walk(child, p / k);
    else if (v.is_array())
      for (std::size_t i = 0; i < v.size(); ++i) walk(v[i], p / i);
  };
  walk(doc, Json::json_pointer());

  // Wrong types, integers around the 32-bit and 64-bit limits (4294967296 is 2^32), text that is
  // and is not base64, and an object with plausible member names. The string with a NUL needs its
  // explicit length of 3, or it would end at "a".
  const std::vector<Json> values = {
      nullptr, true, 0, -1, 1, 4294967296, 9223372036854775807LL, 18446744073709551615ULL, 1.5,
      "", "x", "AAAA", "!!", std::string("a\0b", 3), Json::array(), Json::object(),
      Json::array({1}), Json{{"nonce", "x"}, {"ciphertext", "y"}}};

  // Opening and failing with a vault error both count as success; another exception type is
  // reported with its input and the sweep goes on. The file is compared in either case, so an
  // unlock that succeeds may not write either.
  auto attempt = [&](const std::string& text, const std::string& what) {
    write_file(path, text);
    try {
      Tarnu t(kPassword, "pbkdf2", path);
      t.unlock();
    } catch (const TarnuError&) {
    } catch (const ValueError&) {
    } catch (const std::exception& e) {
      ADD_FAILURE() << what << ": " << typeid(e).name() << ": " << e.what();
    }
    if (*slurp(path) != text) ADD_FAILURE() << what << ": the file was changed";
  };

  for (const auto& p : pointers) {
    // The root pointer is empty: it has no last token, and back() would throw on it.
    if (p.empty()) continue;
    for (const Json& value : values) {
      Json d = doc;
      d[p] = value;
      attempt(dumps(d), p.to_string() + " = " + dumps(value));
    }
    Json d = doc;
    Json& parent = d[p.parent_pointer()];
    // Objects erase by key and arrays by index, which the pointer holds as text: "/slots/0" ends
    // in "0", which stoul turns into 0.
    if (parent.is_object())
      parent.erase(p.back());
    else
      parent.erase(std::stoul(p.back()));
    attempt(dumps(d), p.to_string() + " removed");
  }
  // A fixed seed repeats the same positions and bytes on each run, so a failure can be reproduced.
  std::mt19937 rng(20261215);
  for (int i = 0; i < 400; ++i) {
    std::string text = good;
    // The position runs from 0 to size - 1, so a cut at 0 leaves an empty file. A changed byte may
    // happen to equal the old one; the vault then simply opens, which attempt() accepts.
    const std::size_t at = rng() % text.size();
    if (i % 2 == 0)
      text.resize(at);
    else
      text[at] = static_cast<char>(rng() % 256);
    attempt(text, "byte " + std::to_string(at) + (i % 2 == 0 ? " cut" : " changed"));
  }
}

TEST(HostileCli, AnEmptyVaultPathIsRefusedInPlainWords) {
  TempDir dir;
  CliResult r = run_cli({"--vault", "", "list"}, kPassword + "\n", dir.path());
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("❌ no vault path given\n"), std::string::npos) << r.err;
  // The word would betray a raw std::filesystem error reaching the user.
  EXPECT_EQ(r.err.find("filesystem"), std::string::npos) << r.err;
}

TEST(HostileCli, AByteOrderMarkIsNamed) {
  TempDir dir;
  const std::string path = dir.file("vault.tarnu");
  // Standard input gives the master password on the first line and the new entry's password on the
  // second.
  ASSERT_EQ(run_cli({"--vault", path, "add", "--service", "github"}, kPassword + "\npw\n", dir.path()).status, 0);
  const std::string text = "\xEF\xBB\xBF" + *slurp(path);
  write_file(path, text);
  CliResult r = run_cli({"--vault", path, "list"}, kPassword + "\n", dir.path());
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("❌ vault file is not readable JSON: it starts with a byte-order mark"),
            std::string::npos)
      << r.err;
  // The mark is still there: the failed command neither strips it nor rewrites the file.
  EXPECT_EQ(*slurp(path), text);
}

}  // namespace

namespace tarnu {
namespace {

using namespace tarnu::test;

TEST(HostileEdits, ARenameNeverGivesAServiceANul) {
  TempDir dir;
  Tarnu t(kPassword, "pbkdf2", dir.file("vault.tarnu"));
  t.add_entry(make_entry("github", {{"password", "a"}}));
  const std::string before = *slurp(dir.file("vault.tarnu"));
  // The explicit lengths keep the NULs: built from the bare literal, the first name would be just
  // "git". An empty name is refused in the same way.
  for (const std::string& bad : {std::string("git\0hub", 7), std::string("\0", 1), std::string()}) {
    EXPECT_THROW(t.update_entry("github", std::nullopt, {{"service", bad}}), ValueError);
    EXPECT_EQ(*slurp(dir.file("vault.tarnu")), before);
  }
  // Asked of the same instance, so the refused renames left its memory unchanged as well as the
  // file.
  EXPECT_EQ(t.get_entry("github")["service"], "github");
}

TEST(HostileEdits, ARecoverySlotWithABadSaltIsADamagedSlot) {
  TempDir dir;
  const std::string path = dir.file("vault.tarnu");
  // The temporary instance ends with this statement, leaving the file and the phrase. The phrase
  // is the right one, so the altered salt is the only reason for the unlock below to fail.
  const std::string phrase = Tarnu(kPassword, "pbkdf2", path).setup_recovery();
  Json doc = json_loads(*slurp(path));
  for (Json& slot : doc["slots"])
    if (slot["id"] == "recovery") slot["salt"] = "!!";
  write_file(path, dumps(doc));
  Tarnu t(kPassword, "pbkdf2", path);
  try {
    t.unlock_via_recovery(phrase);
    ADD_FAILURE() << "a recovery slot with a bad salt opened";
  } catch (const VaultCorrupt& e) {
    EXPECT_EQ(std::string(e.what()), "vault has a damaged recovery slot");
  }
  EXPECT_EQ(*slurp(path), dumps(doc));
}

}  // namespace
}  // namespace tarnu
