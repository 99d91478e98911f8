// Decodes a vault written by tarnu_cli with independent primitives: libargon2,
// OpenSSL's EVP and HMAC calls and its base64 decoder are called here directly,
// never the engine's helpers, so a fault shared by writer and reader cannot hide.
#include <argon2.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include "support/legacy_vaults.h"
#include "support/test_util.h"
#include "json/json.h"

using namespace tarnu;
using namespace tarnu::test;

namespace {

using B = std::vector<unsigned char>;

// Takes padded base64 whose length is a multiple of four. The decoder counts padding as zero
// bytes, so it is subtracted: a 32-byte value is 44 characters with one "=", decodes to 33 bytes
// and is cut to 32.
B b64(const std::string& s) {
  B out(s.size() / 4 * 3 + 3);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(s.data()),
                          static_cast<int>(s.size()));
  EXPECT_GE(n, 0) << s;
  std::size_t pad = (!s.empty() && s.back() == '=') + (s.size() > 1 && s[s.size() - 2] == '=');
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

std::string hex(const B& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

// Expects the 16-byte tag at the end of ct, so ct must be at least that long. Each step is checked
// on its own, which shows in the test output which call failed. The tag has to be set before the
// final call, whose result tells whether key, nonce, text and aad belong together.
B gcm_open(const B& key, const B& nonce, const B& ct, const std::string& aad) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  B out(ct.size() - 16);
  int len = 0;
  EXPECT_EQ(EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr), 1);
  EXPECT_EQ(EVP_DecryptInit_ex(ctx, nullptr, nullptr, key.data(), nonce.data()), 1);
  EXPECT_EQ(EVP_DecryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                              static_cast<int>(aad.size())), 1);
  EXPECT_EQ(EVP_DecryptUpdate(ctx, out.data(), &len, ct.data(), static_cast<int>(out.size())), 1);
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16,
                                const_cast<unsigned char*>(ct.data() + out.size())), 1);
  int ok = EVP_DecryptFinal_ex(ctx, out.data() + out.size(), &len);
  EVP_CIPHER_CTX_free(ctx);
  EXPECT_EQ(ok, 1) << "tag did not verify for aad " << aad;
  return out;
}

// The aad must be the exact label used in writing, such as "meta:v3:" plus the entry id. The
// plaintext is returned as bytes, so callers can compare the text as well as parse it.
std::string open_blob(const B& key, const Json& blob, const std::string& aad) {
  B pt = gcm_open(key, b64(blob["nonce"]), b64(blob["ciphertext"]), aad);
  return std::string(pt.begin(), pt.end());
}

// The entry hash of a record: SHA-256 over "entryhash:v3", then each of meta,
// secret and totp as nonce and ciphertext bytes, or 0x00 "none" 0x00.
std::string entry_hash(const Json& rec) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr);
  // The 12 is the length of the label without its terminating zero, which must not enter the hash.
  EVP_DigestUpdate(sha.get(), "entryhash:v3", 12);
  for (const char* k : {"meta", "secret", "totp"}) {
    if (rec[k].is_null()) {
      // The length is explicit because the marker itself begins and ends with a zero byte: 1 + 4 +
      // 1 = 6.
      EVP_DigestUpdate(sha.get(), "\0none\0", 6);
      continue;
    }
    // Decoded bytes are hashed, not the base64 characters. The nonce goes in before the
    // ciphertext, and swapping them changes the digest.
    B n = b64(rec[k]["nonce"]), c = b64(rec[k]["ciphertext"]);
    EVP_DigestUpdate(sha.get(), n.data(), n.size());
    EVP_DigestUpdate(sha.get(), c.data(), c.size());
  }
  B digest(32);
  EVP_DigestFinal_ex(sha.get(), digest.data(), nullptr);
  return hex(digest);
}

TEST(VaultFormat, CliWritesExactlyTheDocumentedFormat) {
  TempDir dir;
  // One entry with non-ASCII text and a TOTP secret, one without.
  auto r = run_cli({"add", "--service", "gïthub", "--username", "bob", "--url", "https://x.test",
                    "--notes", "line1\nline2"},
                   kPassword + "\np\xc3\xa4ss \xf0\x9f\x94\x91\n", dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  r = run_cli({"add", "--service", "mail"}, kPassword + "\nsecond\n", dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string text = *slurp(dir.file("vault.tarnu"));

  // Pure ASCII, no trailing newline, members in order with ", " and ": ".
  for (unsigned char c : text) ASSERT_LT(c, 0x80);
  // Fatal, as is the loop above, because the text checks below assume this shape.
  ASSERT_NE(text.back(), '\n');
  // Searching backwards from position 0 can match at the start only, so this tests a prefix. The
  // find calls that follow include the punctuation around each name, which pins the spacing and
  // the neighbouring member too.
  EXPECT_EQ(text.rfind(R"({"format": "TNVLT", "version": 3, "vault_id": ")", 0), 0u);
  EXPECT_NE(text.find(R"(", "inbox_pub": ")"), std::string::npos);
  EXPECT_NE(text.find(R"(], "verifier": ")"), std::string::npos);
  EXPECT_NE(text.find(R"(", "core": {"nonce": ")"), std::string::npos);
  EXPECT_NE(text.find(R"(}, "entries": [{"id": ")"), std::string::npos);
  // The expected ending is 18 characters long: the end of the last entry and of the array, then
  // the empty bundles object and the closing brace.
  EXPECT_EQ(text.substr(text.size() - 18), R"(}], "bundles": {}})");

  Json doc = json_loads(text);
  const std::string vault_id = doc["vault_id"];
  EXPECT_EQ(vault_id.size(), 32u);
  // The id is a version 4 UUID without hyphens. The version digit follows the first 8 + 4 hex
  // digits and so sits at index 12.
  EXPECT_EQ(vault_id[12], '4');

  // Master slot: Argon2id over the password with the slot's own parameters.
  const Json& slot = doc["slots"][0];
  EXPECT_EQ(slot["id"], "master");
  EXPECT_EQ(slot["algo"], "argon2id");
  B salt = b64(slot["salt"]);
  EXPECT_EQ(salt.size(), 16u);
  B wrap(32);
  // The costs are read from the slot, which shows that the file describes its own derivation. The
  // checks afterwards pin the values a new vault gets.
  ASSERT_EQ(argon2id_hash_raw(slot["time_cost"].get<uint32_t>(), slot["memory_cost"].get<uint32_t>(),
                              slot["parallelism"].get<uint32_t>(), kPassword.data(), kPassword.size(),
                              salt.data(), salt.size(), wrap.data(), wrap.size()),
            ARGON2_OK);
  EXPECT_EQ(slot["time_cost"], 3);
  EXPECT_EQ(slot["memory_cost"], 65536);
  EXPECT_EQ(slot["parallelism"], 4);
  B vk = gcm_open(wrap, b64(slot["nonce"]), b64(slot["ciphertext"]), "slot:master");
  // Fatal, because the HMAC call below reads 32 bytes from this buffer whatever its size.
  ASSERT_EQ(vk.size(), 32u);

  // Verifier: HMAC-SHA256(VK, "vault-verifier-v3").
  unsigned char mac[32];
  unsigned int mac_len = 0;
  const std::string label = "vault-verifier-v3";
  HMAC(EVP_sha256(), vk.data(), 32, reinterpret_cast<const unsigned char*>(label.data()),
       label.size(), mac, &mac_len);
  EXPECT_EQ(b64(doc["verifier"]), B(mac, mac + 32));

  // Core: members in order, ids and keys consistent with the header.
  Json core = json_loads(open_blob(vk, doc["core"], "core:v3:" + vault_id));
  std::vector<std::string> keys;
  for (auto& [k, _] : core.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "agents", "audit_head", "kmeta", "deks", "origins", "entry_hashes",
                      "inbox_priv", "vault_id", "anchor_seq", "retired_audit_keys",
                      "retired_pending_keys", "audit_mac_since", "devices", "pairings",
                      "backup_recovery_pub", "settings"}));
  EXPECT_EQ(core["vault_id"], vault_id);
  // This vault was made without setting the option, so 180 is the default for new vaults.
  EXPECT_EQ(dumps(core["settings"]), R"({"default_rotate_days": 180})");
  EXPECT_TRUE(core["backup_recovery_pub"].is_null());
  // The header's inbox key is the public half of the core's private key.
  B priv = b64(core["inbox_priv"]);
  // Rebuilds the key pair from the private bytes in the encrypted core, so the public key in the
  // clear header is checked against the core and not merely for its length.
  EVP_PKEY* pk = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size());
  B pub(32);
  std::size_t pub_len = 32;
  EVP_PKEY_get_raw_public_key(pk, pub.data(), &pub_len);
  EVP_PKEY_free(pk);
  EXPECT_EQ(pub, b64(doc["inbox_pub"]));

  // Entries: each record's hash, and plaintexts byte for byte.
  B kmeta = b64(core["kmeta"]);
  ASSERT_EQ(doc["entries"].size(), 2u);
  const Json& rec = doc["entries"][0];
  const std::string id = rec["id"];
  // The vector still holds the core's member names and is used again for the record.
  keys.clear();
  for (auto& [k, _] : rec.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "meta", "secret", "totp", "pending"}));
  EXPECT_TRUE(rec["totp"].is_null());
  EXPECT_TRUE(rec["pending"].is_null());
  // Covers both records, including the second one, whose plaintext is not examined in this test.
  for (const Json& r2 : doc["entries"]) {
    EXPECT_EQ(core["entry_hashes"][r2["id"].get<std::string>()], entry_hash(r2));
    EXPECT_EQ(core["origins"][r2["id"].get<std::string>()], "human");
  }

  Json meta = json_loads(open_blob(kmeta, rec["meta"], "meta:v3:" + id));
  // The creation time comes from the clock during the run, so it is read once and put into the
  // expected texts. Using it for updated and password_set_at as well shows that a new entry has
  // one time in all three places.
  const int64_t created = meta["created"];
  EXPECT_EQ(open_blob(kmeta, rec["meta"], "meta:v3:" + id),
            R"({"service": "g\u00efthub", "username": "bob", "url": "https://x.test", "tags": [], )"
            R"("favourite": false, "created": )" + std::to_string(created) +
                R"(, "updated": )" + std::to_string(created) + "}");
  B dek = b64(core["deks"][id]["pw"]);
  EXPECT_TRUE(core["deks"][id]["totp"].is_null());
  // The raw strings hold the JSON escapes as written, so \n here is a backslash and an n. The key
  // emoji U+1F511 lies above U+FFFF and must appear as a surrogate pair: 0x1F511 - 0x10000 =
  // 0xF511, whose upper bits give d83d and lower ten bits dd11.
  EXPECT_EQ(open_blob(dek, rec["secret"], "secret:v3:" + id),
            R"({"password": "p\u00e4ss \ud83d\udd11", "notes": "line1\nline2", "password_set_at": )" +
                std::to_string(created) + R"(, "rotate_days": null})");
}

// A vault of the older format 2, with an agent slot, migrated by an ordinary
// tarnu_cli run, is an ordinary v3 file to this independent reader.
TEST(VaultFormat, MigratedFormat2VaultDecodesIndependently) {
  TempDir dir;
  legacy::V2Spec spec;
  spec.password = kPassword;
  spec.agent_ids = {"old-bot"};
  // The first entry has an id and most members; the second has no id and just three members.
  // Between them they show what migration keeps and what it fills in.
  spec.entries = Json::array(
      {Json{{"id", "00112233445566778899aabbccddeeff"}, {"service", "g\u00efthub"}, {"username", "bob"},
            {"password", "p\u00e4ss"}, {"totp_secret", "JBFHX9CSUMMI2IFV"}, {"tags", Json::array({"work"})},
            {"created", 1600000000}, {"updated", 1600000001}, {"rotate_days", 30}},
       Json{{"service", "mail"}, {"password", "second"}, {"created", 1600000002}}});
  const legacy::V2Vault old = legacy::make_v2(spec);
  write_file(dir.file("vault.tarnu"), old.text);
  // Listing changes no entry, yet this run has to leave the file in the new format: the text read
  // next is already version 3.
  auto r = run_cli({"list"}, kPassword + "\n", dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string text = *slurp(dir.file("vault.tarnu"));
  for (unsigned char c : text) ASSERT_LT(c, 0x80);
  Json doc = json_loads(text);
  std::vector<std::string> members;
  for (auto& [k, _] : doc.items()) members.push_back(k);
  EXPECT_EQ(members, (std::vector<std::string>{"format", "version", "vault_id", "inbox_pub", "slots",
                                               "verifier", "core", "entries", "bundles"}));
  EXPECT_EQ(doc["version"], 3);
  EXPECT_EQ(dumps(doc["bundles"]), "{}");
  // The old vault also had an agent. After migration just the master slot is left, and the core's
  // agents object is checked to be empty further down.
  ASSERT_EQ(doc["slots"].size(), 1u);
  const Json& slot = doc["slots"][0];
  EXPECT_EQ(slot["id"], "master");
  B salt = b64(slot["salt"]);
  B wrap(32);
  // The same password opens the new slot, with salt and costs taken from the migrated file.
  ASSERT_EQ(argon2id_hash_raw(slot["time_cost"].get<uint32_t>(), slot["memory_cost"].get<uint32_t>(),
                              slot["parallelism"].get<uint32_t>(), kPassword.data(), kPassword.size(),
                              salt.data(), salt.size(), wrap.data(), wrap.size()),
            ARGON2_OK);
  B vk = gcm_open(wrap, b64(slot["nonce"]), b64(slot["ciphertext"]), "slot:master");
  ASSERT_EQ(vk.size(), 32u);
  // Migration makes a new vault key instead of wrapping the old one again, so the old key does not
  // open the new file.
  EXPECT_NE(vk, old.vault_key);

  const std::string vault_id = doc["vault_id"];
  Json core = json_loads(open_blob(vk, doc["core"], "core:v3:" + vault_id));
  EXPECT_EQ(core["vault_id"], vault_id);
  EXPECT_EQ(dumps(core["agents"]), "{}");
  B kmeta = b64(core["kmeta"]);
  ASSERT_EQ(doc["entries"].size(), 2u);
  for (const Json& rec : doc["entries"]) {
    const std::string id = rec["id"];
    // Hashes and origins are filled in for both entries, so a migrated entry counts as "human"
    // like one added by hand.
    EXPECT_EQ(core["entry_hashes"][id], entry_hash(rec));
    EXPECT_EQ(core["origins"][id], "human");
  }
  const Json& first = doc["entries"][0];
  // An id that the old file had is kept. It is also the key into the core's maps and part of the
  // associated data below.
  EXPECT_EQ(first["id"], "00112233445566778899aabbccddeeff");
  // url and favourite were not in the old entry and come out as an empty string and false, while
  // both times are carried over.
  EXPECT_EQ(open_blob(kmeta, first["meta"], "meta:v3:" + first["id"].get<std::string>()),
            R"({"service": "g\u00efthub", "username": "bob", "url": "", "tags": ["work"], )"
            R"("favourite": false, "created": 1600000000, "updated": 1600000001})");
  const Json& keys = core["deks"][first["id"].get<std::string>()];
  // The old entry had no password date, so the creation time is used: 1600000000, and not the
  // update time 1600000001. The rotation period of 30 is kept.
  EXPECT_EQ(open_blob(b64(keys["pw"]), first["secret"], "secret:v3:" + first["id"].get<std::string>()),
            R"({"password": "p\u00e4ss", "notes": "", "password_set_at": 1600000000, "rotate_days": 30})");
  // In the old entry the TOTP secret stood next to the password. It is now a blob of its own,
  // opened with a separate key.
  EXPECT_EQ(open_blob(b64(keys["totp"]), first["totp"], "totp:v3:" + first["id"].get<std::string>()),
            R"({"totp_secret": "JBSWY3DPEHPK3PXP"})");
  const Json& second = doc["entries"][1];
  const std::string second_id = second["id"];
  // This entry had no id, so migration has to give it one of the usual 32 characters. The value
  // isn't known in advance, and the test reads it from the record to find the key.
  EXPECT_EQ(second_id.size(), 32u);
  EXPECT_TRUE(second["totp"].is_null());
  // The smallest old entry shows the remaining defaults: empty notes, the creation time as
  // password date, and null for a missing rotation period.
  EXPECT_EQ(open_blob(b64(core["deks"][second_id]["pw"]), second["secret"], "secret:v3:" + second_id),
            R"({"password": "second", "notes": "", "password_set_at": 1600000002, "rotate_days": null})");
}

}  // namespace
