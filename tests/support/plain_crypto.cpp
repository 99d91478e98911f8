/*
 * Wraps OpenSSL digests, MACs, key agreement, key derivation and signature checks as plain
 * functions over byte vectors, and turns JSON into one canonical text for hashing or signing. The
 * functions keep no state between calls, and OpenSSL objects sit in owning pointers, so they are
 * freed even when a call throws midway. Failures go through one checking helper that throws; two
 * outcomes are returned instead, because a test may expect them: a refused X25519 exchange gives
 * an empty vector and a bad signature gives false.
 */
#include "support/plain_crypto.h"

#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace tarnu::test::plain {

namespace {

// Throws instead of using a test assertion, so the helpers can return values; an exception no test
// catches fails the running test with `what` in its message.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("plain OpenSSL call failed: ") + what);
}

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using KeyCtx = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;

// Null when OpenSSL rejects the key bytes, for example for a wrong length; callers test the
// pointer before using it.
Key raw_private(int type, const B& priv) {
  return Key(EVP_PKEY_new_raw_private_key(type, nullptr, priv.data(), priv.size()), EVP_PKEY_free);
}

B raw_public_of(int type, const B& priv) {
  Key key = raw_private(type, priv);
  B pub(32);
  std::size_t n = pub.size();
  // `n` goes in as the buffer size and comes back as the key length, which is 32 for both X25519
  // and Ed25519. The null test must stay first, as it guards `key.get()`.
  check(key && EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &n) == 1 && n == 32, "public key");
  return pub;
}

// Appends to `out` and recurses for nested values, so {"b": 1, "a": [true]} becomes
// {"a":[true],"b":1}.
void canonical_into(std::string& out, const Json& v) {
  if (v.is_object()) {
    std::vector<std::string> keys;
    for (const auto& [k, _] : v.items()) keys.push_back(k);
    // std::string compares by byte value, so upper case sorts before lower case: "B" comes before
    // "a".
    std::sort(keys.begin(), keys.end());
    out += '{';
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (i) out += ',';
      // Keys pass through the string branch, so they get the same escaping and ASCII check as
      // values.
      canonical_into(out, Json(keys[i]));
      out += ':';
      canonical_into(out, v[keys[i]]);
    }
    out += '}';
  } else if (v.is_array()) {
    out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out += ',';
      canonical_into(out, v[i]);
    }
    out += ']';
  } else if (v.is_string()) {
    out += '"';
    for (char c : v.get<std::string>()) {
      // Where char is signed, bytes from 0x80 up are negative and fail the first test; where it is
      // unsigned they fail the second.
      if (c < 0x20 || c > 0x7e) throw std::runtime_error("canonical: a signed text is not printable ASCII");
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  } else if (v.is_number_integer()) {
    out += std::to_string(v.get<int64_t>());
  } else if (v.is_boolean()) {
    out += v.get<bool>() ? "true" : "false";
  } else if (v.is_null()) {
    out += "null";
  } else {
    throw std::runtime_error("canonical: no fixture signs a value of this kind");
  }
}

}  // namespace

B bytes_of(std::string_view text) { return B(text.begin(), text.end()); }

std::string hex(const B& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) out += {digits[c >> 4], digits[c & 15]};
  return out;
}

// Inverse of hex(): "2f" gives 2 << 4 | 15 = 47. The length check comes first, so reading `i + 1`
// stays within the text.
B unhex(std::string_view hex_text) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    throw std::runtime_error("unhex: not lowercase hex");
  };
  check(hex_text.size() % 2 == 0, "unhex: odd length");
  B out;
  for (std::size_t i = 0; i < hex_text.size(); i += 2)
    out.push_back(static_cast<unsigned char>(nibble(hex_text[i]) << 4 | nibble(hex_text[i + 1])));
  return out;
}

B sha256(std::string_view data) {
  B out(32);
  check(EVP_Digest(data.data(), data.size(), out.data(), nullptr, EVP_sha256(), nullptr) == 1, "SHA-256");
  return out;
}

B hmac_sha256(const B& key, std::string_view data) {
  B out(32);
  std::size_t len = 0;
  char digest[] = "SHA256";
  // EVP_Q_mac returns a pointer to the output, or null on failure, hence the comparison with
  // nullptr and not with 1.
  check(EVP_Q_mac(nullptr, "HMAC", nullptr, digest, nullptr, key.data(), key.size(),
                  reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(),
                  out.size(), &len) != nullptr &&
            len == 32,
        "HMAC-SHA256");
  return out;
}

std::string grouped_fingerprint(std::string_view data) {
  // 32 digits are half the digest; with seven colons the result has 39 characters.
  const std::string digits = hex(sha256(data)).substr(0, 32);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); i += 4) {
    if (i) out += ':';
    out += digits.substr(i, 4);
  }
  return out;
}

B x25519_public(const B& priv) { return raw_public_of(EVP_PKEY_X25519, priv); }
B ed25519_public(const B& priv) { return raw_public_of(EVP_PKEY_ED25519, priv); }

B x25519_shared(const B& priv, const B& pub) {
  Key mine = raw_private(EVP_PKEY_X25519, priv);
  Key theirs(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pub.data(), pub.size()), EVP_PKEY_free);
  check(mine && theirs, "X25519 keys");
  KeyCtx ctx(EVP_PKEY_CTX_new(mine.get(), nullptr), EVP_PKEY_CTX_free);
  B out(32);
  std::size_t n = out.size();
  // A refusal here is a result and not an error: OpenSSL fails the derivation for a low-order
  // point, whose secret would be all zero.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), theirs.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &n) != 1 || n != 32)
    return {};
  return out;
}

B hkdf_sha256(const B& ikm, std::string_view info, std::size_t length) {
  KeyCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr), EVP_PKEY_CTX_free);
  B out(length);
  std::size_t n = length;
  check(ctx && EVP_PKEY_derive_init(ctx.get()) == 1 &&
            EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) == 1 &&
            EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), ikm.data(), static_cast<int>(ikm.size())) == 1 &&
            EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), reinterpret_cast<const unsigned char*>(info.data()),
                                        static_cast<int>(info.size())) == 1 &&
            EVP_PKEY_derive(ctx.get(), out.data(), &n) == 1 && n == length,
        "HKDF-SHA256");
  return out;
}

bool ed25519_verify(const B& pub, std::string_view message, const B& signature) {
  Key key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub.data(), pub.size()), EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Ed25519 does its own hashing, so no digest is named, and the message must go to
  // EVP_DigestVerify in one call.
  check(key && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1,
        "Ed25519 key");
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

std::string canonical(const Json& value) {
  std::string out;
  canonical_into(out, value);
  return out;
}

}  // namespace tarnu::test::plain
