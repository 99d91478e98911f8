// Frozen vault files of formats 1 and 2 (tests/fixtures/vaults/v1-*, v2-*),
// made once with the older layouts' writer in support/legacy_vaults.cpp. They
// stand for the files people still have from before v3, so they are never
// regenerated: a failure means a migration no longer reads what is on
// people's disks. Each file is first decoded with plain OpenSSL and libargon2
// calls (so the fixture is what its README says), then migrated through the
// engine, which must hand out every entry and leave no old agent key that
// opens anything.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <ctime>
#include <filesystem>
#include <functional>

#include "support/format_fixtures.h"
#include "support/legacy_vaults.h"
#include "support/plain_crypto.h"
#include "support/test_util.h"
#include "tarnu/tarnu.h"

using namespace tarnu;
using namespace tarnu::test;
namespace fx = tarnu::test::fixtures;
namespace legacy = tarnu::test::legacy;

namespace {

const std::string kOtherPassword = "not the password of any fixture";

std::vector<std::string> member_names(const Json& obj) {
  std::vector<std::string> out;
  for (const auto& [k, _] : obj.items()) out.push_back(k);
  return out;
}

// A fixture copied into a scratch folder: an unlock writes beside the vault.
struct Scratch {
  TempDir dir;
  std::string vault = dir.file("vault.tarnu");
  std::string original;
  explicit Scratch(const std::string& fixture) : original(fx::text("vaults/" + fixture)) {
    write_file(vault, original);
  }
  std::map<std::string, std::string> files() const { return file_tree(dir.path()); }
};

std::string listed(const std::vector<Json>& entries) { return dumps(Json(entries)); }

// ---------------------------------------------------------------- format 1

struct V1Case {
  std::string file;  // under tests/fixtures/vaults
  std::string password;
  std::optional<std::string> algo;  // the file's "algo" member; absent means Argon2id
  bool verifier;
  // The plaintext as the older program wrote it: service → password, in order.
  std::string plaintext;
  std::vector<std::pair<std::string, std::string>> services;
};

const std::string kV1Services =
    R"({"mail.example": "v1-mail-Pass!", "Caf\u00e9 Noir": "cr\u00e8me br\u00fbl\u00e9e \ud83d\udd11", )"
    R"("bank": "1234 5678"})";
const std::vector<std::pair<std::string, std::string>> kV1ServiceList = {
    {"mail.example", "v1-mail-Pass!"}, {"Café Noir", "crème brûlée 🔑"}, {"bank", "1234 5678"}};

const V1Case kV1Cases[] = {
    {"v1-pbkdf2.tarnu", "fixture v1 pbkdf2 password", "pbkdf2", true, kV1Services, kV1ServiceList},
    {"v1-pbkdf2-no-verifier.tarnu", "fixture v1 pbkdf2 password", "pbkdf2", false, kV1Services,
     kV1ServiceList},
    {"v1-argon2id.tarnu", "fixture v1 argon2 password", std::nullopt, true,
     R"({"forum.example": "argon-v1"})", {{"forum.example", "argon-v1"}}},
};

void PrintTo(const V1Case& c, std::ostream* os) { *os << c.file; }

class V1Fixture : public ::testing::TestWithParam<V1Case> {};

TEST_P(V1Fixture, DecodesWithPlainPrimitives) {
  const V1Case& c = GetParam();
  const Json doc = json_loads(fx::text("vaults/" + c.file));
  std::vector<std::string> members = {"salt", "nonce", "ciphertext"};
  if (c.algo) members.push_back("algo");
  if (c.verifier) members.push_back("verifier");
  EXPECT_EQ(member_names(doc), members);

  const legacy::B salt = legacy::unb64(doc["salt"]);
  ASSERT_EQ(salt.size(), 16u);
  legacy::B key(32);
  if (c.algo == "pbkdf2") {
    EXPECT_EQ(doc["algo"], "pbkdf2");
    ASSERT_EQ(PKCS5_PBKDF2_HMAC(c.password.data(), static_cast<int>(c.password.size()), salt.data(),
                                static_cast<int>(salt.size()), 600000, EVP_sha256(), 32, key.data()),
              1);
  } else {
    key = legacy::argon2id(c.password, salt, legacy::Argon2Costs{});
  }
  // Sealed without associated data.
  const std::optional<legacy::B> plain =
      legacy::gcm_open(key, legacy::unb64(doc["nonce"]), legacy::unb64(doc["ciphertext"]), "");
  ASSERT_TRUE(plain);
  EXPECT_EQ(std::string(plain->begin(), plain->end()), c.plaintext);
  if (c.verifier) {
    EXPECT_EQ(legacy::unb64(doc["verifier"]), plain::hmac_sha256(key, "tarnu-verifier-v1"));
  }
}

TEST_P(V1Fixture, MigratesToV3WithOneEntryPerServiceInTheFilesOrder) {
  const V1Case& c = GetParam();
  Scratch s(c.file);
  // Without a verifier, only the tag tells a wrong password from damage.
  const auto before = s.files();
  EXPECT_THROW(Tarnu(kOtherPassword, "argon2id", s.vault).unlock(), WrongPassword);
  EXPECT_EQ(s.files(), before);

  const int64_t start = static_cast<int64_t>(std::time(nullptr));
  Tarnu t(c.password, "argon2id", s.vault);
  const std::vector<Json> entries = t.list_entries();
  const int64_t end = static_cast<int64_t>(std::time(nullptr));
  EXPECT_EQ(t.migrated_from(), 1);
  ASSERT_EQ(entries.size(), c.services.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    Json e = entries[i];
    SCOPED_TRACE(c.services[i].first);
    const std::string id = e["id"];
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    // The older format kept no dates: the migration's time stands for all three.
    for (const char* k : {"created", "updated", "password_set_at"}) {
      EXPECT_GE(e[k].get<int64_t>(), start) << k;
      EXPECT_LE(e[k].get<int64_t>(), end) << k;
      e[k] = 0;
    }
    e["id"] = "";
    Json want = Json{{"id", ""},         {"service", c.services[i].first},
                     {"username", ""},   {"password", c.services[i].second},
                     {"url", ""},        {"notes", ""},
                     {"totp_secret", ""}, {"tags", Json::array()},
                     {"favourite", false}, {"created", 0},
                     {"updated", 0},     {"password_set_at", 0},
                     {"rotate_days", nullptr}};
    EXPECT_EQ(dumps(e), dumps(want));
  }
  const Json doc = read_doc(s.vault);
  EXPECT_EQ(doc["version"], 3);
  EXPECT_EQ(slot_ids(doc), (std::vector<std::string>{"master"}));
  // The rolling backup is the format-1 file as it was; a format-1 file had no
  // agents, so it needs no ".v2.bak"-style copy.
  EXPECT_EQ(*slurp(s.vault + ".bak"), s.original);
  EXPECT_FALSE(std::filesystem::exists(s.vault + ".v2.bak"));

  Tarnu again(c.password, "argon2id", s.vault);
  EXPECT_EQ(listed(again.list_entries()), listed(entries));
  EXPECT_FALSE(again.migrated_from());
}

std::string v1_name(const ::testing::TestParamInfo<V1Case>& info) {
  std::string name = std::filesystem::path(info.param.file).stem().string();
  for (char& ch : name)
    if (ch == '-') ch = '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Frozen, V1Fixture, ::testing::ValuesIn(kV1Cases), v1_name);

// ---------------------------------------------------------------- format 2

const std::string kV2File = "v2-agents-recovery.tarnu";
const std::string kV2Password = "fixture v2 password";
const std::string kV2Phrase =
    "able glimpse gasp future hundred immense either stable buffalo found ranch check";
const std::string kV2VaultKey = "b2a100b7938d1496cba441367c13e63e042da76affe593baae3fc2e617230a3c";
// The agent slots' wrapping keys: each opened VK itself in format 2.
const std::vector<std::pair<std::string, std::string>> kV2AgentKeys = {
    {"agent:ci-runner", "2aa2524e0de6dd660b2aa508379ecf804829bcfcba268cf9f30c3b77a935ef9b"},
    {"agent:backup-bot", "482799fe58992b84ed18e3fcaec8e1033ec3e63908b398986584bf8fa8bfa6f5"}};

// The entries as the older program stored them: one full, one with only a
// few members, one with a null password date.
const std::string kV2Stored = R"j([
  {"id": "a8face9614698de7e360fdaa75e3f893", "service": "github.com", "username": "ana",
   "password": "v2-gh-Secret", "url": "https://github.com/login", "notes": "2FA on\n\"phone\" ☎",
   "totp_secret": "JBSWY3DPEHPK3PXP", "tags": ["work", "dev"], "favourite": true,
   "created": 1650000000, "updated": 1650000900, "password_set_at": 1650000500, "rotate_days": 60},
  {"id": "ff7234d36e3476477b502e33932401ec", "service": "Bäckerei Müller", "password": "brötchen",
   "created": 1651000000, "updated": 1651000000},
  {"id": "04781c4dd49de36f5830fd4b34dd8e97", "service": "github.com", "username": "ana-work",
   "password": "w0rk", "tags": ["work"], "created": 1652000000, "updated": 1652000100,
   "password_set_at": null, "rotate_days": 0}])j";

// What the engine lists after the migration: every member, a missing or null
// password date read as the creation.
const std::string kV2Listed = R"j([
  {"id": "a8face9614698de7e360fdaa75e3f893", "service": "github.com", "username": "ana",
   "password": "v2-gh-Secret", "url": "https://github.com/login", "notes": "2FA on\n\"phone\" ☎",
   "totp_secret": "JBSWY3DPEHPK3PXP", "tags": ["work", "dev"], "favourite": true,
   "created": 1650000000, "updated": 1650000900, "password_set_at": 1650000500, "rotate_days": 60},
  {"id": "ff7234d36e3476477b502e33932401ec", "service": "Bäckerei Müller", "username": "",
   "password": "brötchen", "url": "", "notes": "", "totp_secret": "", "tags": [], "favourite": false,
   "created": 1651000000, "updated": 1651000000, "password_set_at": 1651000000, "rotate_days": null},
  {"id": "04781c4dd49de36f5830fd4b34dd8e97", "service": "github.com", "username": "ana-work",
   "password": "w0rk", "url": "", "notes": "", "totp_secret": "", "tags": ["work"], "favourite": false,
   "created": 1652000000, "updated": 1652000100, "password_set_at": 1652000000, "rotate_days": 0}])j";

std::string v2_listed() { return dumps(json_loads(kV2Listed)); }

// No slot of any file beside the vault opens with an old agent key: the
// format-2 agent slots wrapped VK itself, so one left anywhere would hand an
// old token the old vault.
void expect_no_agent_key_opens_anything(const Scratch& s) {
  for (const auto& [name, text] : s.files()) {
    EXPECT_EQ(text.find("agent:"), std::string::npos) << name;
    Json doc;
    try {
      doc = json_loads(text);
    } catch (const std::exception&) {
      continue;
    }
    if (!doc.is_object() || !doc.contains("slots")) continue;
    for (const Json& slot : doc["slots"])
      for (const auto& [_, key] : kV2AgentKeys)
        EXPECT_FALSE(legacy::open_slot(slot, plain::unhex(key))) << name << " " << slot["id"];
  }
}

TEST(V2Fixture, SlotsAndContentsOpenWithPlainPrimitives) {
  const Json doc = json_loads(fx::text("vaults/" + kV2File));
  EXPECT_EQ(member_names(doc), (std::vector<std::string>{"format", "version", "slots", "nonce", "ciphertext"}));
  EXPECT_EQ(doc["format"], "TNVLT");
  EXPECT_EQ(doc["version"], 2);
  EXPECT_EQ(slot_ids(doc), (std::vector<std::string>{"master", "agent:ci-runner", "agent:backup-bot", "recovery"}));
  const legacy::B vk = plain::unhex(kV2VaultKey);
  for (const Json& slot : doc["slots"]) {
    const std::string id = slot["id"];
    SCOPED_TRACE(id);
    EXPECT_EQ(slot["algo"], "argon2id");
    legacy::B wrap;
    if (id == "master") {
      EXPECT_EQ(dumps({slot["time_cost"], slot["memory_cost"], slot["parallelism"]}), "[3, 65536, 4]");
      wrap = legacy::argon2id(kV2Password, legacy::unb64(slot["salt"]), legacy::Argon2Costs{});
    } else if (id == "recovery") {
      wrap = legacy::recovery_wrapping_key(kV2Phrase, legacy::unb64(slot["salt"]));
    } else {
      for (const auto& [agent, key] : kV2AgentKeys)
        if (agent == id) wrap = plain::unhex(key);
    }
    EXPECT_EQ(legacy::open_slot(slot, wrap), vk);
  }
  const std::optional<legacy::B> plain =
      legacy::gcm_open(vk, legacy::unb64(doc["nonce"]), legacy::unb64(doc["ciphertext"]), "TNVLT");
  ASSERT_TRUE(plain);
  EXPECT_EQ(std::string(plain->begin(), plain->end()),
            dumps(Json{{"entries", json_loads(kV2Stored)}}));
}

TEST(V2Fixture, PasswordUnlockMigratesEveryEntryAndLeavesNoAgentKeyThatOpensAnything) {
  Scratch s(kV2File);
  Tarnu t(kV2Password, "argon2id", s.vault);
  EXPECT_EQ(listed(t.unlock()), v2_listed());
  EXPECT_EQ(t.migrated_from(), 2);
  EXPECT_EQ(t.migration_backup(), s.vault + ".v2.bak");
  const Json doc = read_doc(s.vault);
  EXPECT_EQ(doc["version"], 3);
  // The recovery phrase must be set up again after a password migration.
  EXPECT_EQ(slot_ids(doc), (std::vector<std::string>{"master"}));
  // A new VK under today's costs: nothing the old file's keys open.
  const Json& master = doc["slots"][0];
  const std::optional<legacy::B> vk =
      legacy::open_slot(master, legacy::argon2id(kV2Password, legacy::unb64(master["salt"]), legacy::Argon2Costs{}));
  ASSERT_TRUE(vk);
  EXPECT_NE(*vk, plain::unhex(kV2VaultKey));

  // The old file is kept without its agent slots, and still opens with the
  // old password under the old VK.
  Json old_doc = json_loads(s.original);
  Json kept = Json::array();
  for (const Json& slot : old_doc["slots"])
    if (slot["id"].get<std::string>().rfind("agent:", 0) != 0) kept.push_back(slot);
  old_doc["slots"] = kept;
  EXPECT_EQ(*slurp(s.vault + ".v2.bak"), dumps(old_doc));
  expect_no_agent_key_opens_anything(s);

  Tarnu again(kV2Password, "argon2id", s.vault);
  EXPECT_EQ(listed(again.unlock()), v2_listed());
  EXPECT_FALSE(again.migrated_from());
  EXPECT_FALSE(again.has_recovery());
}

TEST(V2Fixture, TheRecoveryPhraseAloneMigratesIt) {
  Scratch s(kV2File);
  // Proving the phrase on a format-2 file writes nothing: migrating by the
  // phrase alone is left to an unlock that asks for it.
  const auto before = s.files();
  Tarnu probe(kOtherPassword, "argon2id", s.vault);
  const Tarnu::RecoveryCheck found = probe.check_recovery_phrase(kV2Phrase);
  EXPECT_EQ(found.entries, 3u);
  EXPECT_EQ(found.unmigrated_format, 2);
  EXPECT_EQ(s.files(), before);

  Tarnu t(kOtherPassword, "argon2id", s.vault);
  EXPECT_EQ(listed(t.unlock_via_recovery(kV2Phrase)), v2_listed());
  EXPECT_EQ(t.migrated_from(), 2);
  // The password that would open the master slot was not given: only the
  // recovery slot is rebuilt.
  EXPECT_EQ(slot_ids(read_doc(s.vault)), (std::vector<std::string>{"recovery"}));
  expect_no_agent_key_opens_anything(s);
  Tarnu again(kOtherPassword, "argon2id", s.vault);
  EXPECT_EQ(listed(again.unlock_via_recovery(kV2Phrase)), v2_listed());
  EXPECT_FALSE(again.migrated_from());
}

TEST(V2Fixture, AWrongSecretIsRefusedAndNothingIsWritten) {
  struct Case {
    const char* name;
    std::function<void(Tarnu&)> unlock;
  };
  const Case cases[] = {
      {"wrong password", [](Tarnu& t) { t.unlock(); }},
      // A valid BIP-39 phrase, but not this vault's.
      {"another phrase", [](Tarnu& t) { t.unlock_via_recovery(legacy::kPhrase); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch s(kV2File);
    const auto before = s.files();
    Tarnu t(kOtherPassword, "argon2id", s.vault);
    EXPECT_THROW(c.unlock(t), WrongPassword);
    EXPECT_FALSE(t.migrated_from());
    EXPECT_EQ(s.files(), before);
  }
}

}  // namespace
