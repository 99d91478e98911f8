// Agents: bundles opened with plain OpenSSL and libargon2 from the token alone; every key
// rotation checked by comparing data keys before and after, and by trying the
// agent's old keys on the new file and its backup; the registry operations and
// their refusals; retired MAC keys of an id retired more than once.

#include <argon2.h>
#include <openssl/evp.h>

#include <set>

#include "support/test_util.h"
#include "agents/agents.h"
#include "tarnu/agent_rules.h"
#include "tarnu/audit_log.h"
#include "tarnu/internal.h"
#include "tarnu/key_slots.h"
#include "tarnu/tarnu.h"
#include "tarnu/vault_document.h"
#include "vaultfile/vault_lock.h"

using namespace tarnu;
using namespace tarnu::test;

namespace {

// ---------------------------------------------------------------- plain OpenSSL

std::string b64d(std::string s) {
  if (s.empty()) return {};
  std::string out(s.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  EXPECT_GE(n, 0) << s;
  std::size_t pad = 0;
  while (!s.empty() && s.back() == '=') s.pop_back(), ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

std::string b64e(const std::string& raw) {
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// AES-256-GCM with the 16-byte tag at the end of the ciphertext.
std::optional<std::string> gcm_open(const std::string& key, const std::string& nonce,
                                    const std::string& ct_tag, const std::string& aad) {
  if (key.size() != 32 || nonce.size() != 12 || ct_tag.size() < 16) return std::nullopt;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string out(ct_tag.size() - 16, '\0');
  int len = 0, fin = 0;
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  const auto* iv = reinterpret_cast<const unsigned char*>(nonce.data());
  bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, k, iv) == 1 &&
            EVP_DecryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                              static_cast<int>(aad.size())) == 1 &&
            EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                              reinterpret_cast<const unsigned char*>(ct_tag.data()),
                              static_cast<int>(out.size())) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16,
                                const_cast<char*>(ct_tag.data() + out.size())) == 1 &&
            EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + len, &fin) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return std::nullopt;
  return out;
}

std::optional<std::string> open_blob(const std::string& key, const Json& blob, const std::string& aad) {
  if (!blob.is_object()) return std::nullopt;
  return gcm_open(key, b64d(blob["nonce"].get<std::string>()), b64d(blob["ciphertext"].get<std::string>()), aad);
}

std::string argon2id_raw(const std::string& secret, const std::string& salt) {
  std::string out(32, '\0');
  EXPECT_EQ(argon2id_hash_raw(3, 65536, 4, secret.data(), secret.size(), salt.data(), salt.size(),
                              out.data(), out.size()),
            ARGON2_OK);
  return out;
}

// The 32 secret bytes of a token, decoded without the engine's parser.
std::string token_secret(const std::string& token) {
  std::string part = token.substr(token.rfind('.') + 1);
  for (char& c : part) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (part.size() % 4) part += '=';
  return b64d(part);
}

const Json* slot_in(const Json& doc, const std::string& id) {
  for (const Json& s : doc["slots"])
    if (s["id"] == id) return &s;
  return nullptr;
}

// The agent's bundle key, the way an agent gets it: the token's secret through
// Argon2id with the slot's salt, then the slot's AES-GCM wrap.
std::optional<std::string> bundle_key_from_token(const Json& doc, const std::string& agent_id,
                                                 const std::string& token) {
  const Json* slot = slot_in(doc, "agent:" + agent_id);
  if (slot == nullptr) return std::nullopt;
  EXPECT_EQ((*slot)["algo"], "argon2id");
  EXPECT_EQ((*slot)["time_cost"], 3);
  EXPECT_EQ((*slot)["memory_cost"], 65536);
  EXPECT_EQ((*slot)["parallelism"], 4);
  const std::string wrap = argon2id_raw(token_secret(token), b64d((*slot)["salt"].get<std::string>()));
  return open_blob(wrap, *slot, "slot:agent:" + agent_id);
}

std::optional<Json> open_bundle(const Json& doc, const std::string& agent_id, const std::string& bk) {
  if (!doc["bundles"].contains(agent_id)) return std::nullopt;
  std::optional<std::string> text = open_blob(bk, doc["bundles"][agent_id], "bundle:v3:" + agent_id);
  if (!text) return std::nullopt;
  Json parsed = json_loads(*text);
  // Bundles are written straight as text; it must be the default form of
  // what they hold, byte for byte (escapes, separators, member order).
  EXPECT_EQ(*text, dumps(parsed)) << agent_id;
  return parsed;
}

std::string raw(const SecretBytes& b) { return std::string(b.begin(), b.end()); }

// ---------------------------------------------------------------- a vault with agents

class Agents : public ::testing::Test {
 protected:
  TempDir dir;
  std::string vault = dir.file("vault.tarnu");
  std::string backup = vault + ".bak";
  std::unique_ptr<Tarnu> t = std::make_unique<Tarnu>(kPassword, "pbkdf2", vault);
  std::map<std::string, std::string> bundle_keys;  // agent id → BK, from its token

  void SetUp() override {
    t->add_entry(make_entry("github", {{"password", "gh-pw"}, {"tags", Json{"work"}}}));
    t->add_entry(make_entry("Mail", {{"password", "mail-upper"}}));
    t->add_entry(make_entry("mail", {{"username", "b"}, {"password", "mail-lower"}, {"tags", Json{"Work"}}}));
    t->add_entry(make_entry("bank", {{"password", "bank-pw"}, {"tags", Json{"work", "money"}},
                                     {"totp_secret", "JBSWY3DPEHPK3PXP"}}));
    t->add_entry(make_entry("tag:x", {{"password", "odd"}}));
  }
  EngineState& st() { return state_of(*t); }
  Json doc(const std::string& path) { return json_loads(*slurp(path)); }
  std::string id_of(const std::string& service, const std::string& username = "") {
    for (const Json& e : st().data.entries)
      if (e["service"] == service && (username.empty() || e["username"] == username))
        return e["id"].get<std::string>();
    ADD_FAILURE() << service;
    return "";
  }
  std::vector<std::string> all_ids() {
    std::vector<std::string> out;
    for (const Json& e : st().data.entries) out.push_back(e["id"].get<std::string>());
    return out;
  }
  std::string enroll(const std::string& id, const Json& scopes, const Json& days = nullptr) {
    const std::string token(enroll_agent(*t, id, scopes, days).view());
    std::optional<std::string> bk = bundle_key_from_token(doc(vault), id, token);
    EXPECT_TRUE(bk.has_value());
    bundle_keys[id] = *bk;
    return token;
  }
  std::optional<Json> bundle(const std::string& agent_id, const std::string& path = "") {
    return open_bundle(doc(path.empty() ? vault : path), agent_id, bundle_keys.at(agent_id));
  }
  // Each entry's DEK_pw and KMETA as the engine holds them now.
  struct Keys {
    std::map<std::string, std::string> pw;
    std::string kmeta;
  };
  Keys keys_now() {
    Keys k;
    for (const auto& [id, keys] : st().data.keyring.deks()) k.pw[id] = raw(keys.pw);
    k.kmeta = raw(*st().data.core.kmeta);
    return k;
  }
  std::set<std::string> rotated(const Keys& before, const Keys& after) {
    std::set<std::string> out;
    for (const auto& [id, pw] : before.pw)
      if (after.pw.at(id) != pw) out.insert(id);
    return out;
  }
  // The agent's old keys (from a bundle it held) tried on the vault file and
  // its backup: the entries in `lost` must not open; with `lost_kmeta`, no
  // metadata record opens with the old KMETA. The current keys must open
  // everything, so the check cannot pass because nothing opens at all.
  void expect_old_keys_dead(const Json& old_bundle, const std::set<std::string>& lost, bool lost_kmeta) {
    const Keys now = keys_now();
    for (const std::string& path : {vault, backup}) {
      const Json d = doc(path);
      for (const Json& rec : d["entries"]) {
        const std::string id = rec["id"].get<std::string>();
        const std::string aad = "secret:v3:" + id;
        EXPECT_TRUE(open_blob(now.pw.at(id), rec["secret"], aad)) << path << " " << id;
        if (lost.count(id) != 0) {
          const std::string old = b64d(old_bundle["targets"][id]["dek_pw"].get<std::string>());
          EXPECT_FALSE(open_blob(old, rec["secret"], aad)) << path << " still opens " << id;
        }
        if (lost_kmeta) {
          EXPECT_FALSE(open_blob(b64d(old_bundle["kmeta"].get<std::string>()), rec["meta"], "meta:v3:" + id))
              << path;
        }
      }
    }
  }
};

// A save names the generation it wrote (the digest a later save compares the
// file with): the name must be the one a reading of that file gives, with any
// agent ids, or the next save would take the file for someone else's.
TEST_F(Agents, ASaveNamesItsGenerationAsAReadingOfTheFileDoes) {
  const auto expect_named_as_read = [&](const char* when) {
    const std::string bytes = *slurp(vault);
    ASSERT_TRUE(st().disk.has_value()) << when;
    EXPECT_EQ(st().disk->digest, generation_digest(bytes)) << when;
    EXPECT_EQ(st().disk->digest, VaultDocument(bytes, VaultDocument::Bundles::LeaveOut).generation_digest())
        << when;
  };
  expect_named_as_read("no agents");
  enroll("bot", Json{"list", "get:*"});
  enroll("other", Json{"get:tag:work"});
  expect_named_as_read("two agents");
  // An id this program would not make (a registry edited by hand): written
  // escaped, so the bundles are then read in full.
  Json odd = st().data.core.agents["bot"];
  st().data.core.agents["b\u00e9\"t"] = odd;
  _persist(st());
  expect_named_as_read("an escaped id");
}

TEST_F(Agents, ALargeVaultsBundlesAreWholeWhenWrittenWhileBeingSealed) {
  // Enough entries and agents that the bundles are sealed on two threads
  // while the file (several megabytes) is already being written: every
  // bundle must still open with its own key
  // and hold every entry's current key, and the rest of the file must read
  // back as the generation the save named.
  std::vector<Json> many;
  for (int i = 0; i < 1500; ++i)
    many.push_back(make_entry("svc-" + std::to_string(i), {{"password", "p" + std::to_string(i)},
                                                          {"notes", std::string(600, 'n')}}));
  t->import_entries(many);
  for (const char* id : {"a1", "a2", "a3"}) enroll(id, Json{"get:*"});
  enroll("lister", Json{"list", "get:*"});
  t->add_entry(make_entry("one-more", {{"password", "x"}}));
  const std::string bytes = *slurp(vault);
  ASSERT_GT(bytes.size(), std::size_t{4} << 20);
  EXPECT_EQ(st().disk->digest, generation_digest(bytes));
  const std::vector<std::string> ids = all_ids();
  for (const char* id : {"a1", "a2", "a3", "lister"}) {
    const std::optional<Json> b = bundle(id);
    ASSERT_TRUE(b) << id;
    ASSERT_EQ((*b)["targets"].size(), ids.size()) << id;
    for (const std::string& entry : ids)
      ASSERT_EQ(b64d((*b)["targets"][entry]["dek_pw"].get<std::string>()), raw(st().data.keyring.keys(entry)->pw))
          << id << " " << entry;
  }
  // Another process reads the same generation.
  auto again = std::make_unique<Tarnu>(kPassword, "argon2id", vault);
  EXPECT_EQ(again->unlock().size(), ids.size());
}

TEST_F(Agents, BundlesHoldExactlyTheKeysTheScopesAllow) {
  // Full Unicode lowercasing for `services`, as the search lowercases.
  t->add_entry(make_entry("\xc3\x84RZTE", {{"password", "doc"}}));
  enroll("lister", Json{"list", "get:mail"});
  enroll("tagger", Json{"get:tag:work"});
  enroll("writer", Json{"write"});
  enroll("everything", Json{"get:*"});
  enroll("nothing", Json::array());
  const Json d = doc(vault);
  const EngineState& s = st();
  const std::string vk = raw(*s.data.vault_key);
  const std::string kmeta = b64e(raw(*s.data.core.kmeta));

  struct Want {
    const char* agent;
    std::vector<std::string> targets;
    bool kmeta;
  };
  const std::vector<Want> wants = {
      {"lister", {id_of("mail")}, true},  // "Mail" differs in case: not covered
      {"tagger", {id_of("github"), id_of("bank")}, false},
      {"writer", {}, false},
      {"everything", all_ids(), false},
      {"nothing", {}, false},
  };
  std::vector<std::string> members_seen;
  for (const Want& w : wants) {
    const std::optional<Json> b = bundle(w.agent);
    ASSERT_TRUE(b) << w.agent;
    std::vector<std::string> members;
    for (const auto& [k, v] : b->items()) members.push_back(k);
    EXPECT_EQ(members, (std::vector<std::string>{"agent_id", "vault_id", "scopes", "expires_at", "kmeta", "targets",
                                                 "services", "inbox_pub", "pending_mac_key", "audit_mac_key",
                                                 "audit_head", "issued_at"}));
    const Json& record = s.data.core.agents[w.agent];
    EXPECT_EQ((*b)["agent_id"], w.agent);
    EXPECT_EQ((*b)["vault_id"], s.data.core.vault_id);
    EXPECT_EQ((*b)["scopes"], record["scopes"]);
    EXPECT_EQ((*b)["pending_mac_key"], record["pending_mac_key"]);
    EXPECT_EQ((*b)["audit_mac_key"], record["audit_mac_key"]);
    EXPECT_EQ((*b)["inbox_pub"], d["inbox_pub"]);
    EXPECT_EQ((*b)["kmeta"], w.kmeta ? Json(kmeta) : Json());
    std::vector<std::string> got;
    for (const auto& [id, target] : (*b)["targets"].items()) {
      got.push_back(id);
      EXPECT_EQ(b64d(target["dek_pw"].get<std::string>()), raw(s.data.keyring.keys(id)->pw));
      // The metadata as the record's own seven members, and nothing secret.
      std::vector<std::string> meta_members;
      for (const auto& [k, v] : target["meta"].items()) meta_members.push_back(k);
      EXPECT_EQ(meta_members, (std::vector<std::string>{"service", "username", "url", "tags", "favourite",
                                                        "created", "updated"}));
    }
    EXPECT_EQ(got, w.targets) << w.agent;
    // Never VK, a TOTP key or a TOTP secret, in any encoding the file uses.
    const std::string text = dumps(*b);
    for (const auto& [id, keys] : s.data.keyring.deks())
      if (keys.totp) {
        EXPECT_EQ(text.find(b64e(raw(*keys.totp))), std::string::npos);
      }
    EXPECT_EQ(text.find(b64e(vk)), std::string::npos);
    EXPECT_EQ(text.find("JBSWY3DPEHPK3PXP"), std::string::npos);
  }
  // Two covered services that differ only in case share one `services` key,
  // mapped to the first in vault order.
  const Json services = (*bundle("everything"))["services"];
  EXPECT_EQ(services["mail"], id_of("Mail"));
  EXPECT_EQ(services["tag:x"], id_of("tag:x"));
  EXPECT_EQ(services["\xc3\xa4rzte"], id_of("\xc3\x84RZTE"));
  EXPECT_EQ(services.size(), 5u);
  // `bundles` holds exactly the enabled, unexpired agents, all issued at one time.
  EXPECT_EQ(d["bundles"].size(), 5u);
  std::set<int64_t> issued;
  for (const char* a : {"lister", "tagger", "writer", "everything", "nothing"})
    issued.insert((*bundle(a))["issued_at"].get<int64_t>());
  EXPECT_EQ(issued.size(), 1u);
}

TEST_F(Agents, RegistryRecordSlotAndToken) {
  const std::string token = enroll("bot", Json{"list"}, 2);
  const Json& record = st().data.core.agents["bot"];
  std::vector<std::string> members;
  for (const auto& [k, v] : record.items()) members.push_back(k);
  EXPECT_EQ(members, (std::vector<std::string>{"token_hash", "scopes", "created_at", "expires_at", "enabled",
                                               "last_used_at", "bundle_key", "pending_mac_key", "audit_mac_key"}));
  EXPECT_EQ(record["token_hash"], sha256_hex(token));
  EXPECT_EQ(record["expires_at"], record["created_at"].get<int64_t>() + 2 * 86400);
  EXPECT_EQ(record["enabled"], true);
  EXPECT_TRUE(record["last_used_at"].is_null());
  // The slot wraps the bundle key, never VK.
  EXPECT_EQ(bundle_keys["bot"], b64d(record["bundle_key"].get<std::string>()));
  EXPECT_NE(bundle_keys["bot"], raw(*st().data.vault_key));
  std::vector<std::string> slot_members;
  const Json file = doc(vault);
  for (const auto& [k, v] : slot_in(file, "agent:bot")->items()) slot_members.push_back(k);
  EXPECT_EQ(slot_members, (std::vector<std::string>{"id", "algo", "salt", "nonce", "ciphertext", "time_cost",
                                                    "memory_cost", "parallelism"}));
  // The token is kept nowhere beside the vault, and the backup matches the vault.
  for (const std::string& f : {vault, backup, vault + ".audit-anchor.json"}) {
    const std::optional<std::string> text = slurp(f);
    if (text) {
      EXPECT_EQ(text->find(token.substr(token.rfind('.') + 1)), std::string::npos) << f;
    }
  }
  EXPECT_EQ(slurp(vault), slurp(backup));
}

TEST_F(Agents, RefusalsChangeNothing) {
  enroll("bot", Json{"list"});
  const std::string before = *slurp(vault);
  struct Case {
    std::function<void()> call;
    std::string message;
  };
  const std::vector<Case> cases = {
      {[&] { enroll_agent(*t, "bot", Json{"list"}); }, "agent already enrolled: bot"},
      {[&] { enroll_agent(*t, "Bot", Json{"list"}); }, AGENT_ID_MESSAGE},
      {[&] { enroll_agent(*t, std::string(33, 'a'), Json{"list"}); }, AGENT_ID_MESSAGE},
      {[&] { enroll_agent(*t, "human", Json{"list"}); }, "agent id 'human' is reserved"},
      {[&] { enroll_agent(*t, "unknown", Json{"list"}); }, "agent id 'unknown' is reserved"},
      {[&] { enroll_agent(*t, "x", Json{"read"}); }, "invalid agent scope: 'read'"},
      {[&] { enroll_agent(*t, "x", Json{"list"}, 0); },
       "expiry must be at least 1 day — omit the flag for no expiry"},
      {[&] { revoke_agent(*t, "ghost"); }, "no such agent: ghost"},
      {[&] { set_agent_enabled(*t, "ghost", false); }, "no such agent: ghost"},
      {[&] { set_agent_scopes(*t, "ghost", Json{"list"}); }, "no such agent: ghost"},
      {[&] { set_agent_scopes(*t, "bot", Json{"get:"}); }, "invalid agent scope: 'get:'"},
  };
  for (const Case& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << c.message;
    } catch (const std::exception& e) {
      EXPECT_EQ(e.what(), c.message);
    }
    EXPECT_EQ(*slurp(vault), before) << c.message;
  }
  // No change, no save.
  set_agent_enabled(*t, "bot", true);
  EXPECT_EQ(*slurp(vault), before);
  set_agent_enabled(*t, "bot", false);
  const std::string disabled = *slurp(vault);
  set_agent_enabled(*t, "bot", false);
  EXPECT_EQ(*slurp(vault), disabled);

  // An engine opened for an agent principal may manage nothing.
  st().principal = "agent:bot";
  const std::vector<std::function<void()>> as_agent = {
      [&] { enroll_agent(*t, "x", Json{"list"}); }, [&] { revoke_agent(*t, "bot"); },
      [&] { set_agent_enabled(*t, "bot", true); },   [&] { set_agent_scopes(*t, "bot", Json{"get:*"}); },
      [&] { list_agents(*t); }};
  for (const auto& call : as_agent) {
    try {
      call();
      ADD_FAILURE() << "allowed for an agent";
    } catch (const PermissionError& e) {
      EXPECT_STREQ(e.what(), "agent sessions cannot perform manage agents");
    }
  }
  EXPECT_EQ(*slurp(vault), disabled);
}

// ---------------------------------------------------------------- key rotations

TEST_F(Agents, NarrowingRotatesWhatIsLostOnly) {
  enroll("bot", Json{"list", "get:*"});
  const Json old = *bundle("bot");
  const Keys before = keys_now();
  set_agent_scopes(*t, "bot", Json{"list", "get:github"});
  const Keys after = keys_now();
  std::set<std::string> lost;
  for (const std::string& id : all_ids())
    if (id != id_of("github")) lost.insert(id);
  EXPECT_EQ(rotated(before, after), lost);
  EXPECT_EQ(before.kmeta, after.kmeta);
  expect_old_keys_dead(old, lost, false);
  EXPECT_EQ(slurp(vault), slurp(backup));
  // The new bundle carries the rotated keys of what it still covers.
  const Json now = *bundle("bot");
  EXPECT_EQ(now["targets"].size(), 1u);
  // Widening rotates nothing.
  set_agent_scopes(*t, "bot", Json{"list", "get:*", "write"});
  EXPECT_TRUE(rotated(after, keys_now()).empty());
  EXPECT_EQ(after.kmeta, keys_now().kmeta);
}

TEST_F(Agents, DroppingListRotatesTheMetadataKey) {
  enroll("bot", Json{"list", "get:github"});
  const Json old = *bundle("bot");
  const Keys before = keys_now();
  set_agent_scopes(*t, "bot", Json{"get:github"});
  const Keys after = keys_now();
  EXPECT_TRUE(rotated(before, after).empty());
  EXPECT_NE(before.kmeta, after.kmeta);
  expect_old_keys_dead(old, {}, true);
  EXPECT_TRUE((*bundle("bot"))["kmeta"].is_null());
}

TEST_F(Agents, DisablingRotatesEnablingRestoresTheSameToken) {
  const std::string token = enroll("bot", Json{"list", "get:tag:work"});
  // An entry the agent submitted: its keys go too, though no scope covers it.
  const std::string submitted = id_of("tag:x");
  st().data.keyring.add(submitted, false, "agent:bot");
  _persist(st());
  const Json old = *bundle("bot");
  const Keys before = keys_now();
  set_agent_enabled(*t, "bot", false);
  const Keys after = keys_now();
  const std::set<std::string> lost = {id_of("github"), id_of("bank"), submitted};
  EXPECT_EQ(rotated(before, after), lost);
  EXPECT_NE(before.kmeta, after.kmeta);
  std::set<std::string> covered = {id_of("github"), id_of("bank")};
  expect_old_keys_dead(old, covered, true);
  EXPECT_FALSE(bundle("bot").has_value());
  EXPECT_FALSE(bundle("bot", backup).has_value());
  EXPECT_NE(slot_in(doc(vault), "agent:bot"), nullptr);  // slot kept

  set_agent_enabled(*t, "bot", true);
  EXPECT_TRUE(rotated(after, keys_now()).empty());
  EXPECT_EQ(after.kmeta, keys_now().kmeta);
  // The same token opens the same slot and a fresh bundle with the new keys.
  EXPECT_EQ(bundle_key_from_token(doc(vault), "bot", token), bundle_keys["bot"]);
  const Json fresh = *bundle("bot");
  EXPECT_EQ(b64d(fresh["targets"][id_of("github")]["dek_pw"].get<std::string>()), after.pw.at(id_of("github")));
}

TEST_F(Agents, RevocationRotatesCoveredAndSubmittedEntriesAndKeepsKeys) {
  enroll("bot", Json{"list", "get:mail"});
  const std::string submitted = id_of("github");
  st().data.keyring.add(submitted, false, "agent:bot");
  _persist(st());
  const Json old = *bundle("bot");
  const Json record = st().data.core.agents["bot"];
  const Keys before = keys_now();
  revoke_agent(*t, "bot");
  const Keys after = keys_now();
  EXPECT_EQ(rotated(before, after), (std::set<std::string>{id_of("mail"), submitted}));
  EXPECT_NE(before.kmeta, after.kmeta);
  expect_old_keys_dead(old, {id_of("mail")}, true);
  for (const std::string& path : {vault, backup}) {
    EXPECT_EQ(slot_in(doc(path), "agent:bot"), nullptr);
    EXPECT_FALSE(doc(path)["bundles"].contains("bot"));
  }
  EXPECT_EQ(*slurp(vault), *slurp(backup));
  EXPECT_FALSE(st().data.core.agents.contains("bot"));
  EXPECT_EQ(st().data.core.retired_audit_keys["bot"], record["audit_mac_key"]);
  EXPECT_EQ(st().data.core.retired_pending_keys["bot"], record["pending_mac_key"]);
  EXPECT_TRUE(list_agents(*t).empty());
}

TEST_F(Agents, ExpiryStopsBundlesThenRetiresAtUnlock) {
  enroll("bot", Json{"get:tag:work"}, 1);
  enroll("stays", Json{"get:github"});
  const Json old = *bundle("bot");
  // Expiring this very second still gets a bundle; one second later none.
  st().data.core.agents["bot"]["expires_at"] = _now() + 1;
  _persist(st());
  EXPECT_TRUE(bundle("bot").has_value());
  st().data.core.agents["bot"]["expires_at"] = _now() - 1;
  _persist(st());
  EXPECT_FALSE(bundle("bot").has_value());
  EXPECT_TRUE(bundle("stays").has_value());
  const Keys before = keys_now();
  const Json audit_key = st().data.core.agents["bot"]["audit_mac_key"];

  t = std::make_unique<Tarnu>(kPassword, "pbkdf2", vault);
  t->unlock();
  const Keys after = keys_now();
  const std::set<std::string> lost = {id_of("github"), id_of("bank")};
  EXPECT_EQ(rotated(before, after), lost);
  EXPECT_EQ(before.kmeta, after.kmeta);
  EXPECT_FALSE(st().data.core.agents.contains("bot"));
  EXPECT_EQ(st().data.core.retired_audit_keys["bot"], audit_key);
  EXPECT_EQ(slot_in(doc(vault), "agent:bot"), nullptr);
  expect_old_keys_dead(old, lost, false);
  // The agent that did not expire holds the new key of what it covers.
  EXPECT_EQ(b64d((*bundle("stays"))["targets"][id_of("github")]["dek_pw"].get<std::string>()),
            after.pw.at(id_of("github")));
}

TEST_F(Agents, EditMovingAnEntryOutOfCoverageRotatesItsKeys) {
  enroll("bot", Json{"get:tag:work", "get:mail"});
  const Json old = *bundle("bot");
  Keys before = keys_now();
  // Not a coverage change: nothing rotates.
  t->update_entry("github", std::nullopt, {{"notes", "n"}, {"tags", Json{"work", "x"}}});
  EXPECT_TRUE(rotated(before, keys_now()).empty());
  // Tags without "work": out of the tag scope.
  t->update_entry("github", std::nullopt, {{"tags", Json{"x"}}});
  EXPECT_EQ(rotated(before, keys_now()), (std::set<std::string>{id_of("github")}));
  // Service renamed out of the service scope.
  before = keys_now();
  t->update_entry("mail", std::nullopt, {{"service", "mail2"}});
  EXPECT_EQ(rotated(before, keys_now()), (std::set<std::string>{id_of("mail2")}));
  // The agent's old keys open neither entry's new records, in the file or its backup.
  expect_old_keys_dead(old, {id_of("github"), id_of("mail2")}, false);
  EXPECT_FALSE((*bundle("bot"))["targets"].contains(id_of("github")));
  // Into coverage: no rotation needed.
  before = keys_now();
  t->update_entry("tag:x", std::nullopt, {{"tags", Json{"work"}}});
  EXPECT_TRUE(rotated(before, keys_now()).empty());
}

TEST_F(Agents, AnImportOverwriteMovingAnEntryOutOfCoverageRotatesItsKeys) {
  enroll("bot", Json{"get:tag:work"});
  const Json old = *bundle("bot");
  const Keys before = keys_now();
  // The export brings github without its "work" tag: an overwrite is an edit.
  Json record = Json::object();
  record["service"] = "github";
  record["username"] = json_str(t->get_entry("github"), "username");
  record["password"] = "from-the-export";
  record["tags"] = Json::array({"x"});
  const Json stats = t->import_entries({record}, "overwrite");
  ASSERT_EQ(stats["overwritten"], 1);
  EXPECT_EQ(rotated(before, keys_now()), (std::set<std::string>{id_of("github")}));
  expect_old_keys_dead(old, {id_of("github")}, false);
}

// ---------------------------------------------------------------- retired keys and listing

TEST_F(Agents, AnIdRetiredTwiceKeepsEveryAuditKey) {
  enroll("bot", Json{"list"});
  const SecretBytes first = to_secret(*crypto::b64decode(st().data.core.agents["bot"]["audit_mac_key"].get<std::string>()));
  _locked(vault, [&] { return append_audit(vault, "bot", "auth", "", "allow", "", &first); });
  revoke_agent(*t, "bot");
  enroll("bot", Json{"list"});
  const SecretBytes second = to_secret(*crypto::b64decode(st().data.core.agents["bot"]["audit_mac_key"].get<std::string>()));
  _locked(vault, [&] { return append_audit(vault, "bot", "auth", "", "allow", "", &second); });
  revoke_agent(*t, "bot");
  enroll("bot", Json{"list"});
  const SecretBytes third = to_secret(*crypto::b64decode(st().data.core.agents["bot"]["audit_mac_key"].get<std::string>()));
  _locked(vault, [&] { return append_audit(vault, "bot", "auth", "", "allow", "", &third); });
  // A re-key retires the live enrolment too, beside the two older ones.
  t->rotate_vault_key();
  const Json& retired = st().data.core.retired_audit_keys;
  EXPECT_EQ(retired["bot"], crypto::b64encode(first));
  EXPECT_EQ(retired["bot@2"], crypto::b64encode(second));
  EXPECT_EQ(retired["bot@3"], crypto::b64encode(third));
  EXPECT_TRUE(st().data.core.retired_pending_keys.contains("bot@3"));

  t = std::make_unique<Tarnu>(kPassword, "pbkdf2", vault);
  t->unlock();  // the audit check at unlock passes every record of all three enrolments
  const AuditVerification v = verify_vault_audit(*t);
  EXPECT_TRUE(v.ok) << v.error;
  EXPECT_EQ(v.count, 3);
}

TEST_F(Agents, ListingTakesLastUseFromTheAuditLog) {
  enroll("zed", Json::array());
  enroll("abe", Json{"get:github", "write"}, 5);
  const SecretBytes key = to_secret(*crypto::b64decode(st().data.core.agents["abe"]["audit_mac_key"].get<std::string>()));
  _locked(vault, [&] { return append_audit(vault, "abe", "auth", "", "allow", "", &key); });
  _locked(vault, [&] { return append_audit(vault, "abe", "auth", "", "deny", "bad token"); });
  const std::vector<Json> rows = list_agents(*t);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["agent_id"], "abe");
  EXPECT_EQ(rows[1]["agent_id"], "zed");
  std::vector<std::string> members;
  for (const auto& [k, v] : rows[0].items()) members.push_back(k);
  EXPECT_EQ(members, (std::vector<std::string>{"agent_id", "scopes", "created_at", "expires_at", "enabled",
                                               "last_used_at"}));
  const std::vector<Json> log = read_audit(vault);
  EXPECT_EQ(rows[0]["last_used_at"], log.at(0)["ts"]);
  EXPECT_TRUE(rows[1]["last_used_at"].is_null());
  EXPECT_EQ(rows[0]["scopes"], (Json{"get:github", "write"}));
  EXPECT_TRUE(rows[1]["expires_at"].is_null());
}

}  // namespace
