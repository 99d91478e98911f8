// The sealed inbox: a pending record checked by hand (the author MAC over
// canonical JSON written out in the test, the seal opened with plain OpenSSL
// X25519, HKDF and AES-GCM), then acceptance at the human unlock: what is
// accepted, and every record that must be left in the file exactly as it was.

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>

#include <functional>

#include "support/agent_vault.h"

using namespace tarnu;
using namespace tarnu::test;

namespace {

std::string b64d(const std::string& s) {
  const std::optional<Bytes> b = crypto::b64decode(s);
  EXPECT_TRUE(b.has_value()) << s;
  return b ? std::string(b->begin(), b->end()) : std::string();
}

std::string hex(const unsigned char* p, std::size_t n) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += {d[p[i] >> 4], d[p[i] & 15]};
  return out;
}

std::optional<std::string> gcm_open(const std::string& key, const std::string& nonce, const std::string& ct_tag,
                                    const std::string& aad) {
  if (key.size() != 32 || nonce.size() != 12 || ct_tag.size() < 16) return std::nullopt;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string out(ct_tag.size() - 16, '\0');
  int len = 0, fin = 0;
  bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                               reinterpret_cast<const unsigned char*>(nonce.data())) == 1 &&
            EVP_DecryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                              static_cast<int>(aad.size())) == 1 &&
            EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                              reinterpret_cast<const unsigned char*>(ct_tag.data()), static_cast<int>(out.size())) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<char*>(ct_tag.data() + out.size())) == 1 &&
            EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + len, &fin) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return std::nullopt;
  return out;
}

// X25519(inbox private key, ephemeral) → HKDF-SHA256 (32 zero bytes of salt,
// info "tarnu-inbox-v3") → AES-256-GCM with "pending:v3:" + id, all plain OpenSSL.
std::optional<std::string> open_sealed(const std::string& inbox_priv, const Json& blob, const std::string& id) {
  const std::string eph = b64d(blob["ephemeral"].get<std::string>());
  EVP_PKEY* priv = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr,
                                                reinterpret_cast<const unsigned char*>(inbox_priv.data()), 32);
  EVP_PKEY* peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr,
                                               reinterpret_cast<const unsigned char*>(eph.data()), eph.size());
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(priv, nullptr);
  unsigned char shared[32];
  std::size_t shared_len = sizeof shared;
  const bool agreed = ctx && peer && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, peer) == 1 &&
                      EVP_PKEY_derive(ctx, shared, &shared_len) == 1;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(priv);
  EVP_PKEY_free(peer);
  if (!agreed) return std::nullopt;

  unsigned char key[32];
  std::size_t key_len = sizeof key;
  const unsigned char zeros[32] = {};
  const char info[] = "tarnu-inbox-v3";
  EVP_PKEY_CTX* h = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  const bool derived = h && EVP_PKEY_derive_init(h) == 1 && EVP_PKEY_CTX_set_hkdf_md(h, EVP_sha256()) == 1 &&
                       EVP_PKEY_CTX_set1_hkdf_salt(h, zeros, sizeof zeros) == 1 &&
                       EVP_PKEY_CTX_set1_hkdf_key(h, shared, static_cast<int>(shared_len)) == 1 &&
                       EVP_PKEY_CTX_add1_hkdf_info(h, reinterpret_cast<const unsigned char*>(info), sizeof info - 1) == 1 &&
                       EVP_PKEY_derive(h, key, &key_len) == 1;
  EVP_PKEY_CTX_free(h);
  if (!derived) return std::nullopt;
  return gcm_open(std::string(reinterpret_cast<char*>(key), 32), b64d(blob["nonce"].get<std::string>()),
                  b64d(blob["ciphertext"].get<std::string>()), "pending:v3:" + id);
}

std::string blob_text(const Json& b, bool sealed) {
  std::string out = "{\"ciphertext\":\"" + b["ciphertext"].get<std::string>() + "\"";
  if (sealed) out += ",\"ephemeral\":\"" + b["ephemeral"].get<std::string>() + "\"";
  return out + ",\"nonce\":\"" + b["nonce"].get<std::string>() + "\"}";
}

class Inbox : public AgentVault {
 protected:
  std::string token;
  void SetUp() override {
    AgentVault::SetUp();
    token = enroll("bot", Json{"write"});
  }
  // A pending record made the way an agent makes one, for ids, authors,
  // metadata and MAC keys an honest session would never use.
  Json craft(const std::string& id, const Json& meta, const std::string& password, const std::string& author,
             const SecretBytes& mac_key) {
    const Bytes inbox = *st().data.inbox_pub;
    const SecretBytes key = crypto::random_key(32);
    Json sealed_meta = seal_to_inbox(inbox, dumps(meta), id);
    Json sealed_key = seal_to_inbox(inbox, std::string(key.begin(), key.end()), id);
    Json secret = _enc(key, dumps(Json{{"password", password}, {"notes", ""}}), _aad("secret", id));
    const std::string mac = _pending_mac(mac_key, st().data.core.vault_id, id, author, sealed_meta, sealed_key,
                                         nullptr, secret, nullptr);
    Json p = Json::object();
    json_append(p, "origin_agent", author);
    json_append(p, "meta", sealed_meta);
    json_append(p, "dek_pw", sealed_key);
    json_append(p, "dek_totp", nullptr);
    json_append(p, "mac", mac);
    Json rec = Json::object();
    json_append(rec, "id", id);
    json_append(rec, "meta", nullptr);
    json_append(rec, "secret", secret);
    json_append(rec, "totp", nullptr);
    json_append(rec, "pending", p);
    return rec;
  }
  Json meta_for(const std::string& service, const std::string& username = "") {
    Json m = make_entry(service, {{"username", username}});
    Json out = Json::object();
    for (const std::string& k : METADATA_FIELDS) json_append(out, k, m[k]);
    return out;
  }
  void append_records(const std::vector<Json>& recs) {
    Json d = doc();
    for (const Json& r : recs) d["entries"].push_back(r);
    put(d);
  }
  std::vector<std::string> pending_texts() {
    std::vector<std::string> out;
    for (const Json& r : pending_records()) out.push_back(dumps(r));
    return out;
  }
  bool has_entry(const std::string& service, const std::string& username = "") {
    for (const Json& e : st().data.entries)
      if (e["service"] == service && e["username"] == username) return true;
    return false;
  }
};

TEST_F(Inbox, APendingRecordCheckedByHand) {
  AgentSession s = open_agent_session(vault, token);
  const Json rec = s.add_entry({{"service", "new \xc3\xa9"}, {"username", "u"}, {"password", "pw"}, {"notes", "nn"}});
  const Json p = pending_records().at(0);
  const std::string id = p["id"].get<std::string>();
  ASSERT_EQ(id, rec["id"]);
  ASSERT_TRUE(_is_entry_id(id));

  // The author MAC over canonical JSON spelt out here: sorted keys at every
  // depth, no white space.
  const std::string canonical = "{\"dek_pw\":" + blob_text(p["pending"]["dek_pw"], true) +
                                ",\"dek_totp\":null,\"entry_id\":\"" + id +
                                "\",\"meta\":" + blob_text(p["pending"]["meta"], true) +
                                ",\"origin_agent\":\"bot\",\"secret\":" + blob_text(p["secret"], false) +
                                ",\"totp\":null,\"vault_id\":\"" + st().data.core.vault_id + "\"}";
  const SecretBytes mac_key = key_of("bot", "pending_mac_key");
  unsigned char mac[32];
  unsigned int mac_len = 0;
  HMAC(EVP_sha256(), mac_key.data(), static_cast<int>(mac_key.size()),
       reinterpret_cast<const unsigned char*>(canonical.data()), canonical.size(), mac, &mac_len);
  EXPECT_EQ(p["pending"]["mac"], hex(mac, mac_len));

  // The seal opened with the inbox private key and nothing of the engine.
  const std::string priv(st().data.core.inbox_priv->begin(), st().data.core.inbox_priv->end());
  const std::optional<std::string> meta = open_sealed(priv, p["pending"]["meta"], id);
  ASSERT_TRUE(meta);
  const Json m = json_loads(*meta);
  std::vector<std::string> members;
  for (const auto& [k, v] : m.items()) members.push_back(k);
  EXPECT_EQ(members, METADATA_FIELDS);
  EXPECT_EQ(m["service"], "new \xc3\xa9");
  EXPECT_NE(meta->find("\\u00e9"), std::string::npos);  // the default form escapes non-ASCII
  EXPECT_EQ(m["created"], rec["created"]);
  const std::optional<std::string> dek = open_sealed(priv, p["pending"]["dek_pw"], id);
  ASSERT_TRUE(dek);
  ASSERT_EQ(dek->size(), 32u);
  const std::optional<std::string> secret = gcm_open(*dek, b64d(p["secret"]["nonce"].get<std::string>()),
                                                     b64d(p["secret"]["ciphertext"].get<std::string>()),
                                                     "secret:v3:" + id);
  ASSERT_TRUE(secret);
  EXPECT_EQ(*secret, R"({"password": "pw", "notes": "nn"})");
  // Bound to its id: the same blob does not open for another.
  EXPECT_FALSE(open_sealed(priv, p["pending"]["meta"], std::string(32, '0')));

  // The human's next unlock accepts it: origin the agent, fresh data keys,
  // committed, the password dated from the entry's creation.
  reopen_human();
  ASSERT_TRUE(has_entry("new \xc3\xa9", "u"));
  const Json e = t->get_entry("new \xc3\xa9");
  EXPECT_EQ(e["id"], id);
  EXPECT_EQ(e["password"], "pw");
  EXPECT_EQ(e["password_set_at"], e["created"]);
  EXPECT_EQ(e["rotate_days"], nullptr);
  EXPECT_EQ(*st().data.keyring.origins().find(id), "agent:bot");
  const SecretBytes& now_key = st().data.keyring.keys(id)->pw;
  EXPECT_NE(std::string(now_key.begin(), now_key.end()), *dek);
  EXPECT_TRUE(pending_records().empty());
  reopen_human();  // and it opens again as an ordinary committed entry
  EXPECT_TRUE(has_entry("new \xc3\xa9", "u"));
}

// Each row: records appended to the file; which services end up accepted;
// every other record must still be in the file, byte for byte, after the
// unlock and after a later save.
TEST_F(Inbox, UnsoundRecordsAreLeftExactlyAsTheyWere) {
  const SecretBytes key = key_of("bot", "pending_mac_key");
  const std::string github_id = st().data.entries[0]["id"].get<std::string>();
  const std::string fresh = crypto::uuid4_hex();
  const std::string shared = crypto::uuid4_hex();
  Json bad_mac = craft(crypto::uuid4_hex(), meta_for("bad-mac"), "p", "bot", key);
  bad_mac["pending"]["mac"] = std::string(64, '0');
  Json no_author = craft(crypto::uuid4_hex(), meta_for("no-author"), "p", "bot", key);
  no_author["pending"].erase("origin_agent");
  Json not_object = craft(crypto::uuid4_hex(), meta_for("x"), "p", "bot", key);
  not_object["pending"] = "text";
  Json swapped_secret = craft(crypto::uuid4_hex(), meta_for("swapped"), "p", "bot", key);
  swapped_secret["secret"] = craft(crypto::uuid4_hex(), meta_for("y"), "p", "bot", key)["secret"];
  Json bad_times = meta_for("bad-times");
  bad_times["created"] = "yesterday";

  const std::vector<Json> left = {
      bad_mac,
      no_author,
      not_object,
      swapped_secret,
      craft(crypto::uuid4_hex(), meta_for("stranger"), "p", "nobody", key),            // no such agent
      craft(crypto::uuid4_hex(), meta_for("forged"), "p", "bot", crypto::random_key(32)),  // wrong key
      craft(github_id, meta_for("takeover"), "p", "bot", key),                          // a committed entry's id
      craft(std::string(32, 'A'), meta_for("upper-id"), "p", "bot", key),               // not lowercase hex
      craft("short", meta_for("short-id"), "p", "bot", key),
      craft(shared, meta_for("twin-1"), "p", "bot", key),                               // two records, one id
      craft(shared, meta_for("twin-2"), "p", "bot", key),
      craft(crypto::uuid4_hex(), meta_for(""), "p", "bot", key),                        // empty service
      craft(crypto::uuid4_hex(), meta_for("github"), "p", "bot", key),                  // exists already
      craft(crypto::uuid4_hex(), bad_times, "p", "bot", key),
  };
  const Json good = craft(fresh, meta_for("fresh"), "p", "bot", key);
  const Json dup = craft(crypto::uuid4_hex(), meta_for("fresh"), "p2", "bot", key);  // after the good one
  std::vector<Json> all = left;
  all.insert(all.begin() + 3, good);
  all.push_back(dup);
  append_records(all);

  std::vector<std::string> expected_left;
  for (const Json& r : all)
    if (r != good) expected_left.push_back(dumps(r));
  reopen_human();
  EXPECT_TRUE(has_entry("fresh"));
  for (const char* never : {"bad-mac", "no-author", "stranger", "forged", "takeover", "upper-id", "short-id",
                            "twin-1", "twin-2", "", "bad-times", "swapped"})
    EXPECT_FALSE(has_entry(never)) << never;
  EXPECT_EQ(t->get_entry("fresh")["password"], "p");  // the first of the two
  EXPECT_EQ(t->get_entry("github")["password"], "gh-pw");
  EXPECT_EQ(pending_texts(), expected_left);
  // Kept through later saves, and the vault still opens.
  t->add_entry(make_entry("later", {{"password", "x"}}));
  EXPECT_EQ(pending_texts(), expected_left);
  reopen_human();
  EXPECT_EQ(pending_texts(), expected_left);
}

TEST_F(Inbox, OnlyAgentsThatMayStillSubmitAreAccepted) {
  const std::string other = enroll("other", Json{"write"});
  const std::string third = enroll("third", Json{"write"});
  AgentSession bot = open_agent_session(vault, token);
  AgentSession oth = open_agent_session(vault, other);
  AgentSession thr = open_agent_session(vault, third);
  bot.add_entry({{"service", "from-disabled"}});
  oth.add_entry({{"service", "from-narrowed"}});
  thr.add_entry({{"service", "from-revoked"}});
  reopen_human();  // accepts all three: every author may still submit
  EXPECT_TRUE(has_entry("from-disabled") && has_entry("from-narrowed") && has_entry("from-revoked"));

  bot.add_entry({{"service", "b2"}});
  oth.add_entry({{"service", "o2"}});
  thr.add_entry({{"service", "t2"}});
  // The human takes "write" away from two of them and disables the third
  // before its next unlock (each change carries the records over).
  set_agent_enabled(*t, "bot", false);
  set_agent_scopes(*t, "other", Json{"list"});
  set_agent_scopes(*t, "third", Json{"list"});
  reopen_human();
  // A disabled agent and agents without "write" wait for the human.
  EXPECT_FALSE(has_entry("b2"));
  EXPECT_FALSE(has_entry("o2"));
  EXPECT_FALSE(has_entry("t2"));
  EXPECT_EQ(pending_records().size(), 3u);
  // A revoked agent's records that were in the file when it was revoked are
  // accepted with it, under its key; its reach (them included) is rotated after.
  revoke_agent(*t, "third");
  EXPECT_TRUE(has_entry("t2"));
  EXPECT_EQ(pending_records().size(), 2u);
  reopen_human();
  EXPECT_TRUE(has_entry("t2"));
  // Enabled again: accepted at the next unlock.
  set_agent_enabled(*t, "bot", true);
  reopen_human();
  EXPECT_TRUE(has_entry("b2"));
  EXPECT_FALSE(has_entry("o2"));
  EXPECT_EQ(pending_records().size(), 1u);
}

TEST_F(Inbox, ExpiredAgentsRecordsAreAcceptedAtTheirRetirement) {
  AgentSession s = open_agent_session(vault, token);
  s.add_entry({{"service", "before-expiry"}});
  // The registry says the agent has expired: the unlock leaves the record at
  // first (it may no longer submit) and then retires the agent, accepting
  // what it had submitted.
  reopen_human();
  ASSERT_TRUE(has_entry("before-expiry"));
  s.add_entry({{"service", "second"}});
  st().data.core.agents["bot"]["expires_at"] = _now() - 10;
  t->add_entry(make_entry("nudge", {{"password", "x"}}));  // saves the changed registry
  reopen_human();
  EXPECT_TRUE(has_entry("second"));
  EXPECT_FALSE(st().data.core.agents.contains("bot"));
  EXPECT_TRUE(pending_records().empty());
}

TEST_F(Inbox, OneUnlockExaminesTheFirstSixtyFour) {
  const SecretBytes key = key_of("bot", "pending_mac_key");
  std::vector<Json> recs;
  for (int i = 0; i < 70; ++i) recs.push_back(craft(crypto::uuid4_hex(), meta_for("s" + std::to_string(i)), "p", "bot", key));
  append_records(recs);
  reopen_human();
  EXPECT_TRUE(has_entry("s63"));
  EXPECT_FALSE(has_entry("s64"));
  ASSERT_EQ(pending_records().size(), 6u);
  EXPECT_EQ(dumps(pending_records()[0]), dumps(recs[64]));
  reopen_human();
  EXPECT_TRUE(has_entry("s69"));
  EXPECT_TRUE(pending_records().empty());
}

TEST_F(Inbox, NothingPendingMeansNoSave) {
  const std::string before = *slurp(vault);
  reopen_human();
  EXPECT_EQ(*slurp(vault), before);
  // A record that is left does not make the unlock save either.
  append_records({craft(crypto::uuid4_hex(), meta_for("x"), "p", "nobody", crypto::random_key(32))});
  const std::string with_pending = *slurp(vault);
  reopen_human();
  EXPECT_EQ(*slurp(vault), with_pending);
  // Except once for a record whose fault only the human side can see (a
  // bad MAC under an enrolled agent's name): that save has every bundle
  // name it, and later unlocks that judge the same save nothing.
  const Json forged = craft(crypto::uuid4_hex(), meta_for("forged"), "p", "bot", crypto::random_key(32));
  append_records({forged});
  const std::string appended = *slurp(vault);
  reopen_human();
  const std::string judged = *slurp(vault);
  EXPECT_NE(judged, appended);
  EXPECT_EQ(bundle_of("bot")["pending_left"], Json::array({forged["id"]}));
  reopen_human();
  EXPECT_EQ(*slurp(vault), judged);
}

// Each row: 64 records of a kind no unlock can ever accept, then one sound
// record. The unlock accepts the sound one (the others take none of its 64
// places), and the agent may still submit afterwards: they do not count
// against the inbox's cap either.
TEST_F(Inbox, RecordsThatCanNeverBeAcceptedNeitherHoldPlacesNorFillTheInbox) {
  const SecretBytes key = key_of("bot", "pending_mac_key");
  enroll("gone", Json{"write"});
  const SecretBytes gone_key = key_of("gone", "pending_mac_key");
  revoke_agent(*t, "gone");
  // 64 entries the agent submitted and the human accepted: replayed, their
  // records carry ids that are committed now.
  std::vector<Json> replayed;
  {
    AgentSession s = open_agent_session(vault, token);
    for (int i = 0; i < 64; ++i) s.add_entry({{"service", "r" + std::to_string(i)}});
    replayed = pending_records();
  }
  reopen_human();
  ASSERT_TRUE(has_entry("r63"));
  ASSERT_TRUE(pending_records().empty());

  struct Kind {
    std::string name;
    std::function<Json(int)> make;
  };
  const std::vector<Kind> kinds = {
      {"duplicate service and username",
       [&](int) { return craft(crypto::uuid4_hex(), meta_for("github"), "p", "bot", key); }},
      {"id of a committed entry", [&](int i) { return replayed.at(static_cast<std::size_t>(i)); }},
      {"bad author MAC",
       [&](int i) {
         return craft(crypto::uuid4_hex(), meta_for("forged" + std::to_string(i)), "p", "bot", crypto::random_key(32));
       }},
      {"unknown author",
       [&](int i) { return craft(crypto::uuid4_hex(), meta_for("stranger" + std::to_string(i)), "p", "nobody", key); }},
      {"retired author",
       [&](int i) { return craft(crypto::uuid4_hex(), meta_for("gone" + std::to_string(i)), "p", "gone", gone_key); }},
  };
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    std::vector<Json> recs;
    for (int i = 0; i < 64; ++i) recs.push_back(kind.make(i));
    recs.push_back(craft(crypto::uuid4_hex(), meta_for("after " + kind.name), "p", "bot", key));
    append_records(recs);
    reopen_human();
    EXPECT_TRUE(has_entry("after " + kind.name));
    EXPECT_EQ(pending_records().size(), 64u);
    AgentSession s = open_agent_session(vault, token);
    EXPECT_NO_THROW(s.add_entry({{"service", "next " + kind.name}}));
    reopen_human();
    EXPECT_TRUE(has_entry("next " + kind.name));
    // Taken out by hand before the next row.
    Json d = doc();
    Json committed = Json::array();
    for (const Json& r : d["entries"])
      if (r["pending"].is_null()) committed.push_back(r);
    d["entries"] = committed;
    put(d);
    reopen_human();
  }
}

// Whatever the human judged, the file's pending list is bounded: records no
// unlock accepts do not count against the 64, so this is what keeps an agent
// from growing the file without end.
TEST_F(Inbox, TheFileHoldsAtMostTwoHundredAndFiftySixPendingRecords) {
  const SecretBytes key = key_of("bot", "pending_mac_key");
  std::vector<Json> recs;
  for (int i = 0; i < 255; ++i)
    recs.push_back(craft(crypto::uuid4_hex(), meta_for("x" + std::to_string(i)), "p", "nobody", key));
  append_records(recs);
  AgentSession s = open_agent_session(vault, token);
  EXPECT_NO_THROW(s.add_entry({{"service", "the last place"}}));
  const std::string before = *slurp(vault);
  EXPECT_EQ(message_of<AgentAuthError>([&] { s.add_entry({{"service", "one more"}}); }),
            "too many agent entries are left pending — a human must review them with agent-pending");
  EXPECT_EQ(*slurp(vault), before);
  EXPECT_EQ(last_audit()["reason"], "pending records at their limit");
  // The unlock takes the agent's record and leaves the rest; the agent is
  // still refused until the human drops them.
  reopen_human();
  EXPECT_TRUE(has_entry("the last place"));
  EXPECT_EQ(pending_records().size(), 255u);
  EXPECT_NO_THROW(s.add_entry({{"service", "after the unlock"}}));
  EXPECT_THROW(s.add_entry({{"service", "and one more"}}), AgentAuthError);
}

// An agent chooses the dates in what it submits; the entry it becomes is
// dated when the human side accepts it, at an unlock and at the agent's
// retirement alike, so its rotation reminder starts then.
TEST_F(Inbox, AcceptedEntriesAreDatedByTheHumanSide) {
  const SecretBytes key = key_of("bot", "pending_mac_key");
  enroll("leaver", Json{"write"});
  const SecretBytes leaver_key = key_of("leaver", "pending_mac_key");
  set_agent_enabled(*t, "leaver", false);
  constexpr int64_t kYear3000 = 32503680000;
  struct Case {
    std::string service, author;
    int64_t created, updated;
  };
  const std::vector<Case> cases = {
      {"epoch", "bot", 0, kYear3000},
      {"future", "bot", kYear3000, 0},
      {"before", "bot", -86400, -1},
      {"retiring", "leaver", 0, kYear3000},
  };
  std::vector<Json> recs;
  for (const Case& c : cases) {
    Json meta = meta_for(c.service);
    meta["created"] = c.created;
    meta["updated"] = c.updated;
    recs.push_back(craft(crypto::uuid4_hex(), meta, "p", c.author, c.author == "bot" ? key : leaver_key));
  }
  append_records(recs);
  const int64_t from = _now();
  reopen_human();
  ASSERT_FALSE(has_entry("retiring"));
  revoke_agent(*t, "leaver");
  const int64_t to = _now();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.service);
    ASSERT_TRUE(has_entry(c.service));
    const Json e = t->get_entry(c.service);
    for (const char* k : {"created", "updated", "password_set_at"}) {
      EXPECT_GE(e[k].get<int64_t>(), from) << k;
      EXPECT_LE(e[k].get<int64_t>(), to) << k;
    }
    EXPECT_EQ(rotation_status(e, t->vault_settings()["default_rotate_days"])["state"], "ok");
  }
}

}  // namespace
