// The core record: written from one member list, read back by the fast reader
// and the general reader to the same registries.

#include <gtest/gtest.h>

#include "crypto/crypto.h"
#include "tarnu/core_record.h"
#include "json/json.h"
#include "tarnu/envelope.h"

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
