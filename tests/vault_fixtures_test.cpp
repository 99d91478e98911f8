// Frozen vault files (tests/fixtures/vaults) written by an earlier build. Every
// vault a user already has on disk must keep opening, and a save must keep
// writing the same format, so these files are never regenerated: a failure here
// means the format changed. Each fixture is opened through the engine, saved
// once after an edit, and decoded independently with plain libargon2 and
// OpenSSL EVP calls, so a fault shared by the engine's writer and reader cannot
// hide.
#include <argon2.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <ctime>
#include <optional>

#include "support/plain_crypto.h"
#include "support/test_util.h"
#include "json/json.h"
#include "tarnu/tarnu.h"

using namespace tarnu;
using namespace tarnu::test;

namespace {

// ---------------------------------------------------------------- expectations

struct ExpectedEntry {
  // Members a case leaves out keep these empty defaults. An empty totp_secret is more than blank
  // text: check_independently then requires both the record's totp and its key in the core to be
  // null.
  std::string id{}, service{}, username{}, password{}, url{}, notes{}, totp_secret{};
  std::vector<std::string> tags{};
  bool favourite = false;
  // Unix times in seconds. The edit test compares updated with std::time, so the unit matters.
  int64_t created = 0, updated = 0;
  // nullopt: written as null (an imported entry has no password date); the
  // engine reads that as the creation time.
  std::optional<int64_t> password_set_at{};
  // nullopt and 0 are different values and are written differently: nullopt becomes null, while 0
  // stays 0, as in the "alice-work" entry.
  std::optional<int64_t> rotate_days{};
  // Hand-written plaintexts for one entry, so the escaping is pinned by text
  // rather than by the writer under test.
  std::string meta_text{}, secret_text{};
};

// One frozen vault and all that is expected of it. The same case drives both the decode with plain
// primitives and the tests through the engine, so a wrong value here fails in both.
struct FixtureCase {
  std::string name{};  // file stem under tests/fixtures/vaults
  // Picks the branch that derives the master slot's key: "argon2id" takes the Argon2id one,
  // anything else is treated as PBKDF2.
  std::string algo{};
  std::string password{};
  std::string phrase{};  // empty: no recovery slot
  std::string vault_id{};
  // In file order, with "master" first, because check_independently takes slot 0 as the master
  // slot.
  std::vector<std::string> slot_ids{};
  // Held as Json so that a case can expect either a number of days or null, as "recovery" does.
  Json default_rotate_days{};
  // In file order too: the records, the engine's list and the registries in the core are each
  // compared position by position.
  std::vector<ExpectedEntry> entries{};
};

// The generic slot "fixture-key" wraps VK under the bytes 0, 1, …, 31.
const std::string kGenericSlot = "fixture-key";

// The first case covers the awkward values: two entries share the service "github.com" and differ
// only by username, one has non-ASCII text, a tab and a backslash, and "bank" has neither a
// password date nor a rotation period. Changing a value here without a matching file breaks the
// tests, since the files are frozen.
const std::vector<FixtureCase> kCases = {
    {.name = "argon2id",
     .algo = "argon2id",
     .password = "fixture-pässwörd-argon2",
     .vault_id = "866b488a71ab46e6a699ec62dc9b33a7",
     .slot_ids = {"master"},
     .default_rotate_days = 180,
     .entries =
         {{.id = "360c6a7fb373435794cf616582c14b37",
           .service = "github.com",
           .username = "alice@example.com",
           .password = "gh-Pa55word!",
           .url = "https://github.com/login",
           .totp_secret = "JBFHX9CSUMMI2IFV",
           .tags = {"work", "dev"},
           .favourite = true,
           .created = 1700000000,
           .updated = 1700000600,
           .password_set_at = 1700000300,
           .rotate_days = 90},
          {.id = "6b2357c65c5445408dfecf340c815dc1",
           .service = "Café Mañana",
           .username = "",
           .password = "crème brûlée 🔑",
           .url = "https://café.example/réservations",
           .notes = "Table for two\n\"Marie\" — ask at the bar 🍷\tC:\\menu",
           .tags = {"food", "café"},
           .created = 1701000000,
           .updated = 1701000000,
           .password_set_at = 1701000000,
           .meta_text =
               R"j({"service": "Caf\u00e9 Ma\u00f1ana", "username": "", )j"
               R"j("url": "https://caf\u00e9.example/r\u00e9servations", "tags": ["food", "caf\u00e9"], )j"
               R"j("favourite": false, "created": 1701000000, "updated": 1701000000})j",
           .secret_text =
               R"j({"password": "cr\u00e8me br\u00fbl\u00e9e \ud83d\udd11", )j"
               R"j("notes": "Table for two\n\"Marie\" \u2014 ask at the bar \ud83c\udf77\tC:\\menu", )j"
               R"j("password_set_at": 1701000000, "rotate_days": null})j"},
          {.id = "8a80e14345c1411abac14aa3346d4cb5",
           .service = "github.com",
           .username = "alice-work",
           .password = "w0rk-gh",
           .url = "https://github.com/login",
           .totp_secret =
               "otpauth://totp/GitHub:alice-work?secret=GEZDGNBVGY3TQOJQ&issuer=GitHub",
           .tags = {"work"},
           .created = 1701500000,
           .updated = 1701500000,
           .password_set_at = 1701500000,
           .rotate_days = 0},
          {.id = "95040f404cff419b8170c0ed99e9a407",
           .service = "bank",
           .username = "bob",
           .password = "s3cret",
           .created = 1702000000,
           .updated = 1702000500}}},
    {.name = "pbkdf2",
     .algo = "pbkdf2",
     .password = "fixture password pbkdf2",
     .vault_id = "4caa03808609473490ac1536f1d92ed1",
     .slot_ids = {"master"},
     .default_rotate_days = 30,
     .entries = {{.id = "81f232dac57c467c865b682647821290",
                  .service = "example.org",
                  .username = "carol",
                  .password = "pbkdf2-Entry-1",
                  .url = "https://example.org",
                  .notes = "two\nlines",
                  .tags = {"personal"},
                  .created = 1703000000,
                  .updated = 1703000000,
                  .password_set_at = 1703000000,
                  .rotate_days = 365},
                 {.id = "b4e7120dd8854b788c519342d9c0a7a0",
                  .service = "mail.example",
                  .username = "carol@mail.example",
                  .password = "m@il pass",
                  .totp_secret = "GEZDGNBVGY3TQOJQ",
                  .favourite = true,
                  .created = 1703001000,
                  .updated = 1703002000,
                  .password_set_at = 1703001500}}},
    {.name = "recovery",
     .algo = "argon2id",
     .password = "fixture password recovery",
     .phrase = "design truly corn animal sausage ketchup trial loan slim hidden trigger such",
     .vault_id = "a764cce3eae04c40bd79d4889d59b49a",
     .slot_ids = {"master", "recovery", kGenericSlot},
     .default_rotate_days = nullptr,
     .entries = {{.id = "86cfb5ddf40947c586bb15fb75c7653e",
                  .service = "recovery.example",
                  .username = "dave",
                  .password = "after the fire",
                  .notes = "Recovery phrase is in the safe.",
                  .tags = {"home"},
                  .created = 1704000000,
                  .updated = 1704000000,
                  .password_set_at = 1704000000}}},
};

// Keeps an absent value as an explicit null, so the member is still present in the written object.
Json opt_int(const std::optional<int64_t>& v) { return v ? Json(*v) : Json(nullptr); }

// The entry as the engine hands it out: thirteen members in this order.
Json engine_view(const ExpectedEntry& e) {
  // Two fields differ in how they treat nullopt. A missing password date falls back to the
  // creation time, so "bank" gives 1702000000, while a missing rotation period stays null.
  return Json{{"id", e.id},
              {"service", e.service},
              {"username", e.username},
              {"password", e.password},
              {"url", e.url},
              {"notes", e.notes},
              {"totp_secret", e.totp_secret},
              {"tags", e.tags},
              {"favourite", e.favourite},
              {"created", e.created},
              {"updated", e.updated},
              {"password_set_at", e.password_set_at.value_or(e.created)},
              {"rotate_days", opt_int(e.rotate_days)}};
}

// Names come back in the object's own order, so comparing the result with a list checks the order
// of members as well as their presence.
std::vector<std::string> member_names(const Json& obj) {
  std::vector<std::string> out;
  for (const auto& [k, _] : obj.items()) out.push_back(k);
  return out;
}

// Test names show the fixture, not the bytes of the case.
void PrintTo(const FixtureCase& c, std::ostream* os) { *os << c.name; }

std::string fixture_path(const std::string& name) {
  return std::string(TARNU_FIXTURES_DIR) + "/vaults/" + name + ".tarnu";
}

// ---------------------------------------------------------------- plain primitives

using B = std::vector<unsigned char>;
using plain::bytes_of;
using plain::hex;
using plain::hmac_sha256;
using plain::sha256;
using plain::x25519_public;

// EVP_DecodeBlock counts padding as decoded zero bytes, so the surplus has to be cut off by hand.
// A 16-byte salt is 24 characters ending in "==": the decoder reports 18 bytes, pad is 2, and 16
// remain.
B b64(const std::string& s) {
  // The division rounds down, so the 3 extra bytes leave room when the length is not a multiple of
  // four.
  B out(s.size() / 4 * 3 + 3);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(s.data()),
                          static_cast<int>(s.size()));
  // The failure is recorded but does not stop the test. The result is then empty, and the checks
  // that use it go on to fail as well.
  if (n < 0) ADD_FAILURE() << "not base64: " << s;
  std::size_t pad = (!s.empty() && s.back() == '=') + (s.size() > 1 && s[s.size() - 2] == '=');
  // The negative case must be handled before the cast, or the size would wrap to a huge number.
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n) - pad);
  return out;
}

// AES-256-GCM with the tag at the end of `ct`; nullopt when it does not verify.
std::optional<B> gcm_open(const B& key, const B& nonce, const B& ct, const std::string& aad) {
  // The cipher reads 32 key bytes whatever the vector holds, and a text shorter than the 16-byte
  // tag would make the subtraction below wrap around.
  if (key.size() != 32 || ct.size() < 16) return std::nullopt;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  // GCM adds no padding, so the plaintext is exactly as long as the ciphertext without its tag.
  B out(ct.size() - 16);
  int len = 0;
  // The order matters. The cipher is chosen first, then the nonce length, and only then the key
  // and nonce are set. The associated data goes in with a null output before any ciphertext, and
  // the tag must be set before the final call, which is the one that verifies it. The chain stops
  // at the first step that fails.
  bool ok =
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()),
                          nullptr) == 1 &&
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) == 1 &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                        static_cast<int>(aad.size())) == 1 &&
      EVP_DecryptUpdate(ctx.get(), out.data(), &len, ct.data(), static_cast<int>(out.size())) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16,
                          const_cast<unsigned char*>(ct.data() + out.size())) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), out.data() + out.size(), &len) == 1;
  // Bytes were already decrypted into out before the tag was checked, so they are dropped here
  // rather than returned.
  if (!ok) return std::nullopt;
  return out;
}

// An encrypted blob {nonce, ciphertext} or a key slot, opened as text.
std::string open_text(const B& key, const Json& blob, const std::string& aad) {
  // Missing members read as empty text. An absent ciphertext is then shorter than a tag, so
  // gcm_open refuses it and the test reports a failure.
  auto pt = gcm_open(key, b64(blob.value("nonce", "")), b64(blob.value("ciphertext", "")), aad);
  if (!pt) {
    ADD_FAILURE() << "tag did not verify for associated data " << aad;
    // Callers get an empty text after the recorded failure. For the vault key, the size assertion
    // that follows then ends the check.
    return {};
  }
  return std::string(pt->begin(), pt->end());
}

// The memory cost m is in KiB, so the 65536 used below is 64 MiB. The output is 32 bytes, which
// serves both as an AES-256 key and as an X25519 private key.
B argon2id(const B& secret, const B& salt, uint32_t t, uint32_t m, uint32_t p) {
  B out(32);
  EXPECT_EQ(argon2id_hash_raw(t, m, p, secret.data(), secret.size(), salt.data(), salt.size(),
                              out.data(), out.size()),
            ARGON2_OK);
  return out;
}

// The digest and length are parameters because there are two uses: SHA-256 with 32 bytes for a
// master slot's key, and SHA-512 with 64 bytes for the BIP-39 seed.
B pbkdf2(const std::string& pw, const B& salt, int iterations, const EVP_MD* md, std::size_t n) {
  B out(n);
  EXPECT_EQ(PKCS5_PBKDF2_HMAC(pw.data(), static_cast<int>(pw.size()), salt.data(),
                              static_cast<int>(salt.size()), iterations, md, static_cast<int>(n),
                              out.data()),
            1);
  return out;
}

// "entryhash:v3", then nonce and ciphertext of meta, secret and totp, with
// \0none\0 for a null member.
std::string entry_hash(Json record) {
  std::string input = "entryhash:v3";
  for (const char* k : {"meta", "secret", "totp"}) {
    if (record[k].is_null()) {
      // The length must be given. The literal starts with a zero byte, so an append without it
      // would add nothing; the 6 bytes are the two zeros and the four letters.
      input.append("\0none\0", 6);
      continue;
    }
    // The decoded bytes are hashed, not their base64 text.
    B n = b64(record[k]["nonce"]), c = b64(record[k]["ciphertext"]);
    input.append(n.begin(), n.end());
    input.append(c.begin(), c.end());
  }
  // No plaintext goes in, so the hash can be checked without the entry's keys. It also changes
  // whenever a record is encrypted again under a new nonce.
  return hex(sha256(input));
}

// ---------------------------------------------------------------- independent decode

// Checks a vault file byte by byte against the fixture's expectations, with
// nothing of the engine but the JSON reader and writer. The entry plaintexts
// are compared with the writer's output for the expected values (the writer
// itself is pinned by the hand-written texts of one entry).
void check_independently(const std::string& text, const FixtureCase& c,
                         const std::vector<ExpectedEntry>& entries) {
  for (unsigned char ch : text) ASSERT_LT(ch, 0x80) << "the file must be pure ASCII";
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '}') << "no trailing newline";
  Json doc = json_loads(text);
  // The comparison is ordered, so a member that is added, dropped or moved fails here.
  EXPECT_EQ(member_names(doc), (std::vector<std::string>{"format", "version", "vault_id",
                                                         "inbox_pub", "slots", "verifier", "core",
                                                         "entries", "bundles"}));
  EXPECT_EQ(doc["format"], "TNVLT");
  EXPECT_EQ(doc["version"], 3);
  EXPECT_EQ(doc["vault_id"], c.vault_id);
  EXPECT_EQ(doc["bundles"], Json::object());
  // Writing the parsed document again must give the same text, which pins spacing, separators and
  // escapes as well as content.
  EXPECT_EQ(text, dumps(doc)) << "the file is in the default written form";

  // Slots.
  std::vector<std::string> ids;
  for (const Json& s : doc["slots"]) ids.push_back(s.value("id", ""));
  // An assertion rather than an expectation, because slot 0 is used next and must exist.
  ASSERT_EQ(ids, c.slot_ids);
  Json& master = doc["slots"][0];
  EXPECT_EQ(master["algo"], c.algo);
  const B salt = b64(master["salt"]);
  EXPECT_EQ(salt.size(), 16u);
  B wrap;
  if (c.algo == "argon2id") {
    EXPECT_EQ(member_names(master),
              (std::vector<std::string>{"id", "algo", "salt", "nonce", "ciphertext", "time_cost",
                                        "memory_cost", "parallelism"}));
    // The costs are read from the slot but compared with constants, and the derivation below uses
    // the constants. A change in the written costs is therefore caught here.
    EXPECT_EQ(dumps({master["time_cost"], master["memory_cost"], master["parallelism"]}),
              "[3, 65536, 4]");
    wrap = argon2id(bytes_of(c.password), salt, 3, 65536, 4);
  } else {
    EXPECT_EQ(member_names(master), (std::vector<std::string>{"id", "algo", "salt", "nonce",
                                                              "ciphertext", "iterations"}));
    EXPECT_EQ(master["iterations"], 600000);
    wrap = pbkdf2(c.password, salt, 600000, EVP_sha256(), 32);
  }
  // Unwraps the vault key, called vk from here on. The associated data includes the slot's id, so
  // a slot's ciphertext does not open under another id.
  const B vk = bytes_of(open_text(wrap, master, "slot:master"));
  ASSERT_EQ(vk.size(), 32u);
  // The verifier is an HMAC of a fixed label under vk, so it depends on the vault key alone and
  // stays the same across saves.
  EXPECT_EQ(b64(doc["verifier"]), hmac_sha256(vk, "vault-verifier-v3"));

  // Declared outside the loop because the backup key pair further down is derived from the same
  // seed. It stays empty when there is no recovery slot.
  B seed;
  for (Json& slot : doc["slots"]) {
    if (slot["id"] == "recovery") {
      // BIP-39 seed (PBKDF2-HMAC-SHA512, 2048 rounds, salt "mnemonic"), then
      // Argon2id with fixed parameters over the slot's salt.
      EXPECT_EQ(member_names(slot), member_names(master));
      seed = pbkdf2(c.phrase, bytes_of("mnemonic"), 2048, EVP_sha512(), 64);
      // Each slot wraps the same key, so the phrase must lead to the very vk the password gave.
      EXPECT_EQ(bytes_of(open_text(argon2id(seed, b64(slot["salt"]), 3, 65536, 4), slot,
                                   "slot:recovery")),
                vk);
    } else if (slot["id"] == kGenericSlot) {
      // With position 0, rfind matches only at the start of the text, so this tests the slot's
      // written prefix.
      EXPECT_EQ(dumps(slot).rfind(R"({"id": "fixture-key", "algo": "argon2id", "salt": "", )", 0), 0u);
      EXPECT_EQ(member_names(slot),
                (std::vector<std::string>{"id", "algo", "salt", "nonce", "ciphertext"}));
      B key(32);
      for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(i);
      // The 32 bytes are used directly as the AES key. No derivation runs, although the slot's
      // algo says "argon2id", and the slot has no cost members.
      EXPECT_EQ(bytes_of(open_text(key, slot, "slot:" + kGenericSlot)), vk);
    }
  }

  // Core.
  Json core = json_loads(open_text(vk, doc["core"], "core:v3:" + c.vault_id));
  // The associated data holds the vault id, so a core taken from a vault with another id would not
  // open here.
  ASSERT_TRUE(core.is_object());
  EXPECT_EQ(member_names(core),
            (std::vector<std::string>{"agents", "audit_head", "kmeta", "deks", "origins",
                                      "entry_hashes", "inbox_priv", "vault_id", "anchor_seq",
                                      "retired_audit_keys", "retired_pending_keys",
                                      "audit_mac_since", "devices", "pairings",
                                      "backup_recovery_pub", "settings"}));
  EXPECT_EQ(core["vault_id"], c.vault_id);
  // The public key stands in the clear and the private key inside the encrypted core. Deriving one
  // from the other shows that they belong together.
  EXPECT_EQ(x25519_public(b64(core["inbox_priv"])), b64(doc["inbox_pub"]));
  EXPECT_EQ(core["settings"], (Json{{"default_rotate_days", c.default_rotate_days}}));
  if (c.phrase.empty()) {
    EXPECT_TRUE(core["backup_recovery_pub"].is_null());
  } else {
    // Recovery backup key pair: Argon2id of the seed over the first 16 bytes
    // of SHA-256("tnbak-recovery-v1:" + vault id).
    B label_hash = sha256("tnbak-recovery-v1:" + c.vault_id);
    // The 64-byte seed is the secret and the cut label hash the salt. As the label includes the
    // vault id, the same phrase gives a different key pair for each vault.
    B priv = argon2id(seed, B(label_hash.begin(), label_hash.begin() + 16), 3, 65536, 4);
    EXPECT_EQ(b64(core["backup_recovery_pub"]), x25519_public(priv));
  }

  // Entries: the core's registries name exactly the committed entries, in order.
  Json& records = doc["entries"];
  // The loop below indexes both lists together, so unequal sizes must stop the check.
  ASSERT_EQ(records.size(), entries.size());
  std::vector<std::string> expected_ids;
  for (const auto& e : entries) expected_ids.push_back(e.id);
  EXPECT_EQ(member_names(core["deks"]), expected_ids);
  EXPECT_EQ(member_names(core["origins"]), expected_ids);
  EXPECT_EQ(member_names(core["entry_hashes"]), expected_ids);
  // One key opens the meta part of every entry, whereas secret and totp each have a key of their
  // own per entry under deks.
  const B kmeta = b64(core["kmeta"]);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const ExpectedEntry& e = entries[i];
    Json& rec = records[i];
    SCOPED_TRACE(e.service + " / " + e.username);
    EXPECT_EQ(member_names(rec), (std::vector<std::string>{"id", "meta", "secret", "totp", "pending"}));
    EXPECT_EQ(rec["id"], e.id);
    EXPECT_TRUE(rec["pending"].is_null());
    // The hash kept inside the encrypted core ties the core to these exact records: a record
    // swapped or altered in the file no longer matches.
    EXPECT_EQ(core["entry_hashes"][e.id], entry_hash(rec));
    EXPECT_EQ(core["origins"][e.id], "human");
    EXPECT_EQ(member_names(core["deks"][e.id]), (std::vector<std::string>{"pw", "totp"}));

    // The entry's id is in the associated data, so meta moved from one record to another fails to
    // open.
    const std::string meta = open_text(kmeta, rec["meta"], "meta:v3:" + e.id);
    EXPECT_EQ(meta, dumps(Json{{"service", e.service}, {"username", e.username}, {"url", e.url},
                               {"tags", e.tags}, {"favourite", e.favourite},
                               {"created", e.created}, {"updated", e.updated}}));
    const std::string secret =
        open_text(b64(core["deks"][e.id]["pw"]), rec["secret"], "secret:v3:" + e.id);
    // Here a missing password date must be null in the file itself. The fallback to the creation
    // time belongs to engine_view, not to the frozen record.
    EXPECT_EQ(secret, dumps(Json{{"password", e.password}, {"notes", e.notes},
                                 {"password_set_at", opt_int(e.password_set_at)},
                                 {"rotate_days", opt_int(e.rotate_days)}}));
    // An empty text means no hand-written form was given for this entry, so only the comparison
    // with the writer applies.
    if (!e.meta_text.empty()) {
      EXPECT_EQ(meta, e.meta_text);
    }
    if (!e.secret_text.empty()) {
      EXPECT_EQ(secret, e.secret_text);
    }

    // The record and its key must agree: without a TOTP secret both are null, and with one the key
    // under "totp" opens it.
    if (e.totp_secret.empty()) {
      EXPECT_TRUE(rec["totp"].is_null());
      EXPECT_TRUE(core["deks"][e.id]["totp"].is_null());
    } else {
      EXPECT_EQ(open_text(b64(core["deks"][e.id]["totp"]), rec["totp"], "totp:v3:" + e.id),
                dumps(Json{{"totp_secret", e.totp_secret}}));
    }
  }
}

// ---------------------------------------------------------------- the cases

class VaultFixture : public ::testing::TestWithParam<FixtureCase> {
 protected:
  TempDir dir;
  // Initialised from dir, so dir must stay declared before it.
  std::string path = dir.file("vault.tarnu");
  // The bytes as they were before the engine touched the copy. The tests compare the file, and
  // after an edit its backup, with this.
  std::string original;

  void SetUp() override {
    auto text = slurp(fixture_path(GetParam().name));
    // A fatal failure in SetUp makes gtest skip the test body, so the tests can rely on original
    // being filled.
    ASSERT_TRUE(text) << fixture_path(GetParam().name);
    original = *text;
    write_file(path, original);  // opening may write files beside the vault
  }

  // Every instance is made with "argon2id": a master slot is opened with its
  // own algorithm, whatever the instance would use for a new one.
  std::unique_ptr<Tarnu> open(const std::string& password) {
    // Each call makes a separate instance on the same path, so what a second one returns has been
    // read from the file rather than kept in memory.
    return std::make_unique<Tarnu>(password, "argon2id", path);
  }

  static void expect_entries(const std::vector<Json>& actual,
                             const std::vector<ExpectedEntry>& expected) {
    // Must stop on unequal sizes, since the loop indexes both lists. Entries are compared as
    // written text, which checks member order too.
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
      EXPECT_EQ(dumps(actual[i]), dumps(engine_view(expected[i])));
  }
};

// Works on the text read in SetUp without opening the engine, so a failure here points at the file
// or the expectations.
TEST_P(VaultFixture, DecodesWithPlainPrimitives) {
  check_independently(original, GetParam(), GetParam().entries);
}

TEST_P(VaultFixture, OpensWithEveryEntryMemberAndWritesNothing) {
  const FixtureCase& c = GetParam();
  auto t = open(c.password);
  expect_entries(t->list_entries(), c.entries);
  for (const auto& e : c.entries)
    EXPECT_EQ(dumps(t->get_entry(e.service, e.username)), dumps(engine_view(e)));
  if (!c.phrase.empty()) {
    // The wrong password is deliberate: it shows that the phrase opens the vault by itself.
    auto r = open("not the master password");
    expect_entries(r->unlock_via_recovery(c.phrase), c.entries);
  }
  // An unlock that changed nothing must not rewrite the vault.
  EXPECT_EQ(*slurp(path), original);
  // A save leaves a ".bak" file, as the edit test checks, so its absence shows that no save took
  // place.
  EXPECT_FALSE(slurp(path + ".bak").has_value());
}

TEST_P(VaultFixture, WrongCredentialIsRefusedAndNothingIsWritten) {
  const FixtureCase& c = GetParam();
  // Differs from the real password by one added character, and the failure must come as
  // WrongPassword, not as some other error.
  EXPECT_THROW(open(c.password + "!")->list_entries(), WrongPassword);
  if (!c.phrase.empty()) {
    // A valid BIP-39 phrase, but not this vault's.
    const std::string other = "abandon abandon abandon abandon abandon abandon abandon abandon "
                              "abandon abandon abandon about";
    // This instance has the right password, so only the phrase can be the reason for the refusal.
    EXPECT_THROW(open(c.password)->unlock_via_recovery(other), WrongPassword);
  }
  EXPECT_EQ(*slurp(path), original);
  EXPECT_FALSE(slurp(path + ".bak").has_value());
}

TEST_P(VaultFixture, AnEditSavesTheSameFormatAndKeepsEveryEntry) {
  const FixtureCase& c = GetParam();
  const ExpectedEntry& first = c.entries.front();
  // The clock is read on both sides of the edit, since the exact second of the save cannot be
  // known. The new updated time must lie between the two, ends included.
  const int64_t before = static_cast<int64_t>(std::time(nullptr));
  open(c.password)->update_entry(first.service, first.username, {{"notes", "édité ✓"}});
  const int64_t after = static_cast<int64_t>(std::time(nullptr));

  const std::vector<Json> reopened = open(c.password)->list_entries();
  ASSERT_EQ(reopened.size(), c.entries.size());
  // Read back here and put into the expectations below, so later comparisons can still be exact.
  const int64_t updated = reopened.front().value("updated", int64_t{0});
  EXPECT_GE(updated, before);
  EXPECT_LE(updated, after);
  // What a save writes: the edit, and every password date as read.
  std::vector<ExpectedEntry> expected = c.entries;
  expected.front().notes = "édité ✓";
  expected.front().updated = updated;
  // A hand-written secret text would still hold the old notes, so it cannot apply to the edited
  // entry.
  expected.front().secret_text.clear();
  // Reaches entries the edit did not touch. "bank" had null in the frozen file, was read as
  // 1702000000, and must now be written with that number.
  for (auto& e : expected) e.password_set_at = e.password_set_at.value_or(e.created);
  expect_entries(reopened, expected);

  const std::string saved = *slurp(path);
  // The saved file goes through the same independent decode as the frozen one, so the format is
  // checked after a write and not only through the engine's own reader.
  check_independently(saved, c, expected);
  // Keys and slots are kept as they were; only the records are re-encrypted.
  Json old_doc = json_loads(original), new_doc = json_loads(saved);
  // The slots must match including nonce and ciphertext, so a save may not wrap the vault key
  // again.
  for (const char* k : {"vault_id", "inbox_pub", "slots", "verifier"})
    EXPECT_EQ(dumps(new_doc[k]), dumps(old_doc[k])) << k;
  // The core has to change, because it holds the hash of each record and the edited record is
  // different.
  EXPECT_NE(new_doc["core"], old_doc["core"]);
  // The backup holds the file exactly as it was before the save.
  EXPECT_EQ(*slurp(path + ".bak"), original);
}

std::string case_name(const ::testing::TestParamInfo<FixtureCase>& param_info) {
  // gtest accepts only letters, digits and underscores here and needs each name to be unique, so a
  // new fixture's file stem must follow that rule.
  return param_info.param.name;
}

// Runs the four tests once for each case, under names such as
// Frozen/VaultFixture.DecodesWithPlainPrimitives/pbkdf2. A case added to kCases is picked up
// without any change here.
INSTANTIATE_TEST_SUITE_P(Frozen, VaultFixture, ::testing::ValuesIn(kCases), case_name);

}  // namespace
