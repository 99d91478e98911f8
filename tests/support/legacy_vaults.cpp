/*
 * Writes vault files in the old formats 1 and 2 using OpenSSL and argon2 directly, so tests have
 * input that does not come from the engine. For format 2, make_v2() draws a random vault key,
 * wraps it once per slot and seals the contents under it; make_v1() has no slots and seals under a
 * key derived straight from the password. Both go through gcm_seal(), whose output ends in the
 * tag, and gcm_open() and open_slot() undo it. Library failures throw through check().
 */
#include "support/legacy_vaults.h"

#include <argon2.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <memory>
#include <stdexcept>

namespace tarnu::test::legacy {

namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("legacy vault generator: ") + what);
}

B bytes_of(const std::string& s) { return B(s.begin(), s.end()); }

// Wraps `key` under `wrapping_key`. The salt is left empty because only the caller knows it; the
// caller fills it in and adds the cost fields.
Json key_slot(const std::string& id, const B& wrapping_key, const B& key) {
  const B nonce = random_bytes(12);
  Json slot = Json::object();
  slot["id"] = id;
  slot["algo"] = "argon2id";
  slot["salt"] = "";
  slot["nonce"] = b64(nonce);
  // The slot's id is authenticated along with the key, so a slot whose id is altered no longer
  // opens. open_slot() builds the same text.
  slot["ciphertext"] = b64(gcm_seal(wrapping_key, nonce, key, "slot:" + id));
  return slot;
}

}  // namespace

B random_bytes(std::size_t n) {
  B out(n);
  check(RAND_bytes(out.data(), static_cast<int>(n)) == 1, "RAND_bytes");
  return out;
}

std::string b64(const B& bytes) {
  // Four characters for every three bytes begun, plus the terminator EVP_EncodeBlock writes: 16
  // bytes need 24 + 1. The resize then drops the terminator.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

B unb64(const std::string& text) {
  // The extra 3 bytes give the decoder real storage even for empty text.
  B out(text.size() / 4 * 3 + 3);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  check(n >= 0, "bad base64");
  // Padding is decoded as zero bytes and must come off: a 16-byte salt is 24 characters, which
  // decode to 18 bytes, less 2 for "==".
  const std::size_t pad = (!text.empty() && text.back() == '=') + (text.size() > 1 && text[text.size() - 2] == '=');
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

// Returns 32 raw bytes, used directly as an AES-256 key. The library counts the memory cost in
// KiB.
B argon2id(const std::string& secret, const B& salt, const Argon2Costs& c) {
  B out(32);
  check(argon2id_hash_raw(c.time_cost, c.memory_cost, c.parallelism, secret.data(), secret.size(),
                          salt.data(), salt.size(), out.data(), out.size()) == ARGON2_OK,
        "argon2id");
  return out;
}

B recovery_wrapping_key(const std::string& phrase, const B& salt) {
  // BIP-39 seed (the phrase is plain ASCII, so already NFKD), then Argon2id.
  B seed(64);
  // BIP-39 uses "mnemonic" plus an optional passphrase as the salt; there is no passphrase here,
  // so the word stands alone.
  const std::string salt_text = "mnemonic";
  check(PKCS5_PBKDF2_HMAC(phrase.data(), static_cast<int>(phrase.size()),
                          reinterpret_cast<const unsigned char*>(salt_text.data()),
                          static_cast<int>(salt_text.size()), 2048, EVP_sha512(), 64, seed.data()) == 1,
        "PBKDF2-HMAC-SHA512");
  // The seed is raw bytes and may contain zeros; it passes intact because argon2id() hands over
  // its length.
  return argon2id(std::string(seed.begin(), seed.end()), salt, Argon2Costs{});
}

// Returns the ciphertext followed by its 16-byte tag, the layout gcm_open() expects. A nonce must
// not be used twice with one key, so callers in this code draw a new one each time.
B gcm_seal(const B& key, const B& nonce, const B& plain, const std::string& aad) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                       EVP_CIPHER_CTX_free);
  B out(plain.size() + 16);
  int len = 0;
  check(EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1, "init");
  check(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) == 1,
        "ivlen");
  check(EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) == 1, "key");
  // Format 1 has no associated data and passes an empty string, which skips this step.
  if (!aad.empty())
    check(EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                            static_cast<int>(aad.size())) == 1,
          "aad");
  check(EVP_EncryptUpdate(ctx.get(), out.data(), &len, plain.data(), static_cast<int>(plain.size())) == 1,
        "update");
  // GCM works as a stream, so this writes no more bytes; it completes the tag read on the next
  // step.
  check(EVP_EncryptFinal_ex(ctx.get(), out.data() + len, &len) == 1, "final");
  check(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, out.data() + plain.size()) == 1, "tag");
  return out;
}

// Gives nullopt when the input is too short for a tag or does not authenticate, as with a wrong
// key. Any other failed step throws.
std::optional<B> gcm_open(const B& key, const B& nonce, const B& sealed, const std::string& aad) {
  if (sealed.size() < 16) return std::nullopt;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                       EVP_CIPHER_CTX_free);
  const std::size_t n = sealed.size() - 16;
  // One spare byte keeps the buffer non-empty when the plaintext has no bytes; the resize at the
  // end removes it.
  B out(n + 1);
  int len = 0;
  check(EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1, "init");
  check(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) == 1,
        "ivlen");
  check(EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) == 1, "key");
  if (!aad.empty())
    check(EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                            static_cast<int>(aad.size())) == 1,
          "aad");
  check(EVP_DecryptUpdate(ctx.get(), out.data(), &len, sealed.data(), static_cast<int>(n)) == 1, "update");
  check(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, const_cast<unsigned char*>(sealed.data() + n)) == 1,
        "tag");
  if (EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &len) != 1) return std::nullopt;
  out.resize(n);
  return out;
}

// `wrapping_key` must already be derived from the slot's secret, since the salt and costs in the
// slot are not read here.
std::optional<B> open_slot(const Json& slot, const B& wrapping_key) {
  return gcm_open(wrapping_key, unb64(slot["nonce"].get<std::string>()),
                  unb64(slot["ciphertext"].get<std::string>()), "slot:" + slot["id"].get<std::string>());
}

V2Vault make_v2(const V2Spec& spec) {
  V2Vault out;
  // Handed back with the text, so a test can compare it with what a slot unwraps to.
  out.vault_key = random_bytes(32);
  Json slots = Json::array();

  const B master_salt = random_bytes(16);
  Json master = key_slot("master", argon2id(spec.password, master_salt, spec.master), out.vault_key);
  master["salt"] = b64(master_salt);
  master["time_cost"] = spec.master.time_cost;
  master["memory_cost"] = spec.master.memory_cost;
  master["parallelism"] = spec.master.parallelism;
  slots.push_back(master);

  // Agent slots of format 2 wrapped VK itself: the fault a migration removes.
  for (const std::string& id : spec.agent_ids) {
    const B salt = random_bytes(16);
    const B token_secret = random_bytes(32);
    // The token secret is dropped after this; the derived key is what goes into agent_keys, in the
    // order of agent_ids.
    const B wrapping = argon2id(std::string(token_secret.begin(), token_secret.end()), salt, kCheapCosts);
    Json slot = key_slot("agent:" + id, wrapping, out.vault_key);
    slot["salt"] = b64(salt);
    slot["time_cost"] = kCheapCosts.time_cost;
    slot["memory_cost"] = kCheapCosts.memory_cost;
    slot["parallelism"] = kCheapCosts.parallelism;
    slots.push_back(slot);
    out.agent_keys.push_back(wrapping);
  }
  if (spec.recovery_phrase) {
    const B salt = random_bytes(16);
    Json slot = key_slot("recovery", recovery_wrapping_key(*spec.recovery_phrase, salt), out.vault_key);
    slot["salt"] = b64(salt);
    // Written as plain numbers, while recovery_wrapping_key() uses the defaults of Argon2Costs.
    // The two must agree, or a reader deriving with the recorded costs gets another key.
    slot["time_cost"] = 3;
    slot["memory_cost"] = 65536;
    slot["parallelism"] = 4;
    slots.push_back(slot);
  }

  std::string plain;
  // Raw contents are sealed unchanged, so a test can build a vault that decrypts properly but
  // holds text that is not the usual entries object.
  if (spec.raw_contents) {
    plain = *spec.raw_contents;
  } else {
    Json contents = Json::object();
    contents["entries"] = spec.entries;
    plain = dumps(contents);
  }
  const B nonce = random_bytes(12);
  Json doc = Json::object();
  doc["format"] = "TNVLT";
  doc["version"] = 2;
  doc["slots"] = slots;
  doc["nonce"] = b64(nonce);
  // The associated data is the same text as the `format` field, and opening the contents needs it
  // again.
  doc["ciphertext"] = b64(gcm_seal(out.vault_key, nonce, bytes_of(plain), "TNVLT"));
  out.text = dumps(doc);
  return out;
}

std::string make_v1(const V1Spec& spec) {
  const B salt = random_bytes(16);
  // With no algo given, the key still comes from Argon2id but the field is left out of the file
  // below.
  const std::string algo = spec.algo.value_or("argon2id");
  B key(32);
  // Each name other than "argon2id" gets PBKDF2 with 600000 rounds, and the name is stored as
  // given.
  if (algo == "argon2id") {
    key = argon2id(spec.password, salt, Argon2Costs{});
  } else {
    check(PKCS5_PBKDF2_HMAC(spec.password.data(), static_cast<int>(spec.password.size()), salt.data(),
                            static_cast<int>(salt.size()), 600000, EVP_sha256(), 32, key.data()) == 1,
          "PBKDF2-HMAC-SHA256");
  }
  const std::string plain = spec.raw_plaintext ? *spec.raw_plaintext : dumps(spec.services);
  const B nonce = random_bytes(12);
  Json doc = Json::object();
  doc["salt"] = b64(salt);
  doc["nonce"] = b64(nonce);
  doc["ciphertext"] = b64(gcm_seal(key, nonce, bytes_of(plain), ""));
  if (spec.algo) doc["algo"] = *spec.algo;
  if (spec.verifier) {
    // The verifier is an HMAC of a fixed label under the vault's key, so a password can be checked
    // without decrypting the contents.
    const std::string label = "tarnu-verifier-v1";
    unsigned char mac[32];
    unsigned int mac_len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(label.data()), label.size(), mac, &mac_len);
    doc["verifier"] = b64(B(mac, mac + mac_len));
  }
  return dumps(doc);
}

}  // namespace tarnu::test::legacy
