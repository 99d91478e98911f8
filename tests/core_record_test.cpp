// The core record: written from one member list, read back by the fast reader
// and the general reader to the same registries.

#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "tarnu/core_record.h"
#include "json/json.h"
#include "tarnu/envelope.h"

// This test program's operator new and delete take their memory from malloc,
// as the standard ones do, and zero every block as it is freed, so nothing
// stale lies in a block handed out again. While `g_watched` names texts, a
// freed block that still holds one of them is counted: a secret left behind
// in memory given back to the heap.
namespace {
std::atomic<const std::vector<std::string>*> g_watched{nullptr};
std::atomic<int> g_left_behind{0};

void* take(std::size_t n) noexcept { return std::malloc(n == 0 ? 1 : n); }

void give_back(void* p) noexcept {
  if (p == nullptr) return;
  const std::size_t n = malloc_usable_size(p);
  if (const std::vector<std::string>* texts = g_watched.load())
    for (const std::string& t : *texts)
      if (memmem(p, n, t.data(), t.size()) != nullptr) ++g_left_behind;
  explicit_bzero(p, n);
  std::free(p);
}
}  // namespace

void* operator new(std::size_t n) {
  if (void* p = take(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return take(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return take(n); }
void operator delete(void* p) noexcept { give_back(p); }
void operator delete[](void* p) noexcept { give_back(p); }
void operator delete(void* p, std::size_t) noexcept { give_back(p); }
void operator delete[](void* p, std::size_t) noexcept { give_back(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { give_back(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { give_back(p); }

namespace tarnu {
namespace {

std::vector<std::string> keys_of(const Json& obj) {
  std::vector<std::string> out;
  for (const auto& [k, v] : obj.items()) out.push_back(k);
  return out;
}

TEST(CoreRecord, WrittenInFixedOrderAndReadBackByBothReaders) {
  VaultCore core;
  core.kmeta = crypto::random_key(32);
  core.inbox_priv = crypto::random_key(32);
  core.vault_id = crypto::uuid4_hex();
  core.agents = Json{{"bot", Json{{"scopes", "list"}}}};
  core.anchor_seq = 7;
  core.backup_recovery_pub = crypto::random_bytes(32);
  core.settings = Json{{"default_rotate_days", nullptr}};
  Keyring keyring;
  keyring.add("e1", true, "human");
  keyring.add("e2", false, "agent:bot");
  keyring.set_hash("e1", "h1");
  keyring.set_hash("e2", "h2");

  const Json written = core_to_json(core, keyring);
  EXPECT_EQ(keys_of(written),
            (std::vector<std::string>{"agents", "audit_head", "kmeta", "deks", "origins",
                                      "entry_hashes", "inbox_priv", "vault_id", "anchor_seq",
                                      "retired_audit_keys", "retired_pending_keys",
                                      "audit_mac_since", "devices", "pairings",
                                      "backup_recovery_pub", "settings"}));
  EXPECT_TRUE(written["deks"]["e2"]["totp"].is_null());

  // The fast reader takes the shape this program writes; a TOTP key written as
  // an empty text instead of null takes the general reader. Both give back
  // exactly what was written.
  Json odd = written;
  odd["deks"]["e2"]["totp"] = "";
  for (const Json& text : {written, odd}) {
    VaultCore read;
    Keyring read_keys;
    core_from_text(dumps(text), read, read_keys);
    EXPECT_EQ(core_to_json(read, read_keys), written);
  }
}

TEST(CoreRecord, TextWriterWritesWhatTheValueWriterWrites) {
  // The save writes the core straight as text; it must be the very text the
  // JSON value gives, byte for byte, whatever the registries hold.
  VaultCore full;
  full.kmeta = crypto::random_key(32);
  full.inbox_priv = crypto::random_key(32);
  full.vault_id = crypto::uuid4_hex();
  full.audit_head = "abc";
  full.agents = Json{{"bot", Json{{"scopes", Json::array({"get:*"})}, {"enabled", true}}}};
  full.retired_audit_keys = Json{{"old", "a2V5"}};
  full.devices = Json{{"d1", Json{{"name", "Laptop \u00e9"}}}};
  full.backup_recovery_pub = crypto::random_bytes(32);
  full.settings = Json{{"default_rotate_days", 90}};
  Keyring many;
  many.add("e1", true, "human");
  many.add("e2", false, "agent:bot");
  // Ids and texts a hand-edited core may hold: quotes, a control character,
  // non-ASCII — escaped the same way by both writers.
  many.add("odd\"id\n\u00fc", false, "agent:\u00e9t\u00e9");
  many.set_hash("e1", "h1");
  many.set_hash("odd\"id\n\u00fc", "h\"2");
  const struct {
    const char* name;
    const VaultCore* core;
    Keyring keyring;
  } cases[] = {{"empty keyring", &full, Keyring{}}, {"entries", &full, std::move(many)}};
  for (const auto& c : cases) {
    std::string text = "prefix";
    core_text_into(text, *c.core, c.keyring);
    EXPECT_EQ(text, "prefix" + dumps(core_to_json(*c.core, c.keyring))) << c.name;
  }
  VaultCore bare;  // no keys at all: nulls where keys go
  std::string text;
  core_text_into(text, bare, Keyring{});
  EXPECT_EQ(text, dumps(core_to_json(bare, Keyring{})));
}

TEST(CoreRecord, MissingRegistriesReadAsEmptyButMissingKeysAreRefused) {
  VaultCore read;
  Keyring keys;
  const Json minimal = {{"kmeta", _b64e(crypto::random_key(32))},
                        {"inbox_priv", _b64e(crypto::random_key(32))}};
  core_from_text(dumps(minimal), read, keys);
  EXPECT_TRUE(read.agents.empty());
  EXPECT_EQ(read.settings, (Json{{"default_rotate_days", DEFAULT_ROTATE_DAYS}}));
  EXPECT_TRUE(keys.deks().empty());
  for (const char* missing : {"kmeta", "inbox_priv"}) {
    Json partial = minimal;
    partial.erase(missing);
    EXPECT_THROW(core_from_text(dumps(partial), read, keys), ValueError) << missing;
  }
  EXPECT_THROW(core_from_text("[]", read, keys), ValueError);
  // An empty plaintext (a null pointer underneath) is refused, never read through.
  EXPECT_THROW(core_from_text(std::string_view(), read, keys), ValueError);
}

TEST(CoreRecord, WritingAndReadingACoreGiveBackNoMemoryHoldingAKey) {
  // Every key of a core, as its base64 text (how the core holds it) and as
  // its bytes, the agents' and retired MAC keys among them.
  VaultCore core;
  core.kmeta = crypto::random_key(32);
  core.inbox_priv = crypto::random_key(32);
  core.vault_id = crypto::uuid4_hex();
  const std::string agent_key = _b64e(crypto::random_key(32)), retired_key = _b64e(crypto::random_key(32));
  core.agents = Json{{"bot", Json{{"scopes", Json::array({"get:*"})}, {"audit_mac_key", agent_key}}}};
  core.retired_audit_keys = Json{{"old", retired_key}};
  Keyring keyring;
  for (int i = 0; i < 40; ++i) {
    const std::string id = crypto::uuid4_hex();
    keyring.add(id, i % 3 == 0, "human");
    keyring.set_hash(id, std::string(64, 'a' + i % 6));
  }
  std::vector<std::string> secrets = {agent_key, retired_key};
  const auto watch = [&](const SecretBytes& key) {
    secrets.push_back(_b64e(key));
    secrets.emplace_back(key.begin(), key.end());
  };
  watch(*core.kmeta);
  watch(*core.inbox_priv);
  for (const auto& [id, keys] : keyring.deks()) {
    watch(keys.pw);
    if (keys.totp) watch(*keys.totp);
  }
  // An entry's keys without their "totp" member take the general reader.
  Json odd = core_to_json(core, keyring);
  odd["deks"].begin().value().erase("totp");
  const std::string odd_text = dumps(odd);
  odd = Json();

  std::string text;
  VaultCore fast_core, general_core;
  Keyring fast, general;
  g_watched = &secrets;
  core_text_into(text, core, keyring);
  core_from_text(text, fast_core, fast);
  core_from_text(odd_text, general_core, general);
  g_watched = nullptr;
  EXPECT_EQ(g_left_behind.load(), 0);

  // What was read is the core that was written.
  EXPECT_EQ(core_to_json(fast_core, fast), core_to_json(core, keyring));
  EXPECT_EQ(fast.deks().size(), 40u);
  EXPECT_EQ(general.deks().size(), 40u);
  EXPECT_EQ(general_core.agents, core.agents);
}

TEST(CoreRecord, ARepeatedRegistryReadsTheSameThroughBothReaders) {
  // The last of two "deks" members wins, as in the general reader.
  const std::string key = _b64e(crypto::random_key(32));
  const std::string text = R"({"kmeta": ")" + key + R"(", "inbox_priv": ")" + key +
                           R"(", "deks": {"a": {"pw": ")" + key + R"(", "totp": null}}, )" +
                           R"("deks": {"b": {"pw": ")" + key + R"(", "totp": null}}})";
  VaultCore core;
  Keyring fast, general;
  core_from_text(text, core, fast);
  core_from_json(json_loads(text), core, general);
  EXPECT_EQ(core_to_json(core, fast)["deks"], core_to_json(core, general)["deks"]);
  EXPECT_EQ(fast.deks().size(), 1u);
}

// The list of pending records the human left is a member added later: a
// core without any is written exactly as before, one with ids ends with it,
// through both writers, and reads back (items that are not texts dropped).
TEST(CoreRecord, ThePendingListIsWrittenOnlyWhenItHoldsIds) {
  VaultCore core;
  core.kmeta = crypto::random_key(32);
  core.inbox_priv = crypto::random_key(32);
  EXPECT_FALSE(core_to_json(core, Keyring{}).contains("pending_left"));
  core.pending_left = {"id-a", "id-b"};
  const Json written = core_to_json(core, Keyring{});
  EXPECT_EQ(keys_of(written).back(), "pending_left");
  EXPECT_EQ(written["pending_left"], Json::array({"id-a", "id-b"}));
  std::string text;
  core_text_into(text, core, Keyring{});
  EXPECT_EQ(text, dumps(written));
  VaultCore read;
  Keyring keys;
  core_from_text(text, read, keys);
  EXPECT_EQ(read.pending_left, core.pending_left);
  Json odd = written;
  odd["pending_left"] = Json::array({"id-a", 7, nullptr});
  core_from_text(dumps(odd), read, keys);
  EXPECT_EQ(read.pending_left, std::vector<std::string>{"id-a"});
  odd["pending_left"] = "id-a";
  core_from_text(dumps(odd), read, keys);
  EXPECT_TRUE(read.pending_left.empty());
}

}  // namespace
}  // namespace tarnu
