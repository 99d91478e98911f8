// Thin wrappers over OpenSSL libcrypto and libargon2. This header and crypto.cpp
// are the only places in the system that talk to the crypto libraries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/secret.h"

namespace tarnu {

using Bytes = std::vector<uint8_t>;

inline SecretBytes to_secret(const Bytes& b) { return SecretBytes(b.begin(), b.end()); }
inline Bytes to_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline std::string to_string(const Bytes& b) { return std::string(b.begin(), b.end()); }
inline std::string to_string(const SecretBytes& b) { return std::string(b.begin(), b.end()); }

namespace crypto {

// Error from a primitive (bad key length, library failure). Callers translate it.
class CryptoError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Operating system CSPRNG.
Bytes random_bytes(std::size_t n);
// Twelve random bytes for an AES-GCM nonce, from a per-thread batch of the
// same random source (one call per few hundred nonces instead of one each; a
// forked child starts a batch of its own, so no nonce is ever handed out twice).
Bytes fresh_nonce();
SecretBytes random_key(std::size_t n = 32);
// 32 lowercase hex digits of a random version-4 UUID.
std::string uuid4_hex();

std::string hex(const uint8_t* p, std::size_t n);
inline std::string hex(const Bytes& b) { return hex(b.data(), b.size()); }
std::optional<Bytes> unhex(std::string_view s);

// Standard padded base64; decoding is strict (no whitespace, exact padding).
std::string b64encode(const uint8_t* p, std::size_t n);
inline std::string b64encode(const Bytes& b) { return b64encode(b.data(), b.size()); }
inline std::string b64encode(const SecretBytes& b) { return b64encode(b.data(), b.size()); }
std::optional<Bytes> b64decode(std::string_view s);
// The length b64decode would give `s`, or nullopt when its length or padding
// alone refuses it.
std::optional<std::size_t> b64decoded_length(std::string_view s);
// b64decode written at `out` (room for b64decoded_length bytes): false where
// b64decode gives nullopt, and then `out` holds garbage. `out` may be
// s.data() or any place before it, so a text can be decoded where it lies.
bool b64decode_into(std::string_view s, uint8_t* out);
// The same written at `out`, which has room for b64_length(n) characters.
// The bytes may lie at the end of that room (p == out + b64_length(n) - n):
// each group of three is read before its four characters are written, and
// the characters never overtake the bytes, so a buffer turns into its own
// base64 front to back.
void b64encode_into(const uint8_t* p, std::size_t n, char* out);
constexpr std::size_t b64_length(std::size_t n) { return (n + 2) / 3 * 4; }
// URL-safe alphabet, no padding.
std::string b64url_encode(const uint8_t* p, std::size_t n);
std::optional<Bytes> b64url_decode(std::string_view s);

bool ct_equal(const uint8_t* a, std::size_t na, const uint8_t* b, std::size_t nb);
inline bool ct_equal(std::string_view a, std::string_view b) {
  return ct_equal(reinterpret_cast<const uint8_t*>(a.data()), a.size(),
                  reinterpret_cast<const uint8_t*>(b.data()), b.size());
}

// AES-256-GCM. Output of seal is ciphertext || 16-byte tag. open returns nullopt
// when the tag does not verify.
Bytes aes_gcm_seal(const uint8_t* key, std::size_t key_len, const Bytes& nonce,
                   const uint8_t* pt, std::size_t pt_len, const uint8_t* aad, std::size_t aad_len);
// The plaintext (wiped when it goes away), or nullopt when the tag does not verify.
std::optional<SecretBytes> aes_gcm_open(const uint8_t* key, std::size_t key_len,
                                        const Bytes& nonce, const uint8_t* ct, std::size_t ct_len,
                                        const uint8_t* aad, std::size_t aad_len);

// aes_gcm_open over `data` (ciphertext || tag, `len` bytes) decrypted where it
// lies: true with the plaintext in the first len - 16 bytes, false when the
// tag does not verify (the bytes are then garbage, not plaintext to use).
bool aes_gcm_open_in_place(const SecretBytes& key, const Bytes& nonce, uint8_t* data,
                           std::size_t len, const uint8_t* aad, std::size_t aad_len);
// The same under a raw 32-byte key (one of many kept side by side).
bool aes_gcm_open_in_place(const uint8_t* key, std::size_t key_len, const uint8_t* nonce,
                           uint8_t* data, std::size_t len, const uint8_t* aad, std::size_t aad_len);

// AES-256-GCM over a plaintext that arrives in pieces, each piece's
// ciphertext written as it goes: a plaintext of megabytes is never assembled
// and its ciphertext never held whole. The result equals aes_gcm_seal's of
// the joined pieces (ciphertext, then the 16-byte tag).
class AesGcmStream {
 public:
  AesGcmStream(const SecretBytes& key, const Bytes& nonce, const Bytes& aad);
  ~AesGcmStream();
  AesGcmStream(const AesGcmStream&) = delete;
  AesGcmStream& operator=(const AesGcmStream&) = delete;
  // `out` has room for `n` bytes.
  void update(const uint8_t* in, std::size_t n, uint8_t* out);
  void finish(uint8_t tag[16]);

 private:
  void* ctx_;  // EVP_CIPHER_CTX
};

Bytes sha256(const uint8_t* p, std::size_t n);
// The same into a caller's 32 bytes, for hashing many short texts.
void sha256_into(const uint8_t* p, std::size_t n, uint8_t out[32]);
inline Bytes sha256(std::string_view s) {
  return sha256(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}
// Incremental SHA-256.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const uint8_t* p, std::size_t n);
  void update(std::string_view s) { update(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }
  Bytes finish();

 private:
  void* ctx_;
};

SecretBytes hmac_sha256(const uint8_t* key, std::size_t key_len, const uint8_t* msg, std::size_t n);

// HMAC-SHA256 under one key for many short messages: the key is set up once
// and each message costs a copy of the two hash states, not a new key
// schedule or a context allocation.
class HmacSha256 {
 public:
  explicit HmacSha256(const SecretBytes& key);
  ~HmacSha256();
  HmacSha256(const HmacSha256&) = delete;
  HmacSha256& operator=(const HmacSha256&) = delete;
  // The MAC of `msg` as 64 lowercase hex digits.
  std::string hex_mac(std::string_view msg) const;

 private:
  struct State;
  State* state_;  // inner and outer hash states after the padded key; wiped when freed
};
Bytes hmac_sha1(const uint8_t* key, std::size_t key_len, const uint8_t* msg, std::size_t n);
// HMAC-SHA512, for TOTP tokens that ask for it.
Bytes hmac_sha512(const uint8_t* key, std::size_t key_len, const uint8_t* msg, std::size_t n);
SecretBytes hkdf_sha256(const uint8_t* ikm, std::size_t ikm_len, const Bytes& salt,
                        std::string_view info, std::size_t out_len);
SecretBytes pbkdf2_sha256(const uint8_t* secret, std::size_t n, const Bytes& salt,
                          uint64_t iterations, std::size_t out_len = 32);
SecretBytes pbkdf2_sha512(const uint8_t* secret, std::size_t n, const Bytes& salt,
                          uint64_t iterations, std::size_t out_len = 64);

// Argon2id, version 0x13, raw output. Throws CryptoError with libargon2's own
// message (for example "Salt is too short").
SecretBytes argon2id(const uint8_t* secret, std::size_t n, const Bytes& salt, uint32_t time_cost,
                     uint32_t memory_kib, uint32_t parallelism, std::size_t out_len = 32);

// X25519 with raw 32-byte keys.
struct X25519KeyPair {
  SecretBytes priv;
  Bytes pub;
};
X25519KeyPair x25519_generate();
Bytes x25519_public_from_private(const SecretBytes& priv);
SecretBytes x25519_shared(const SecretBytes& priv, const Bytes& peer_pub);
// A private key loaded once for many agreements: loading a raw X25519 key
// computes its public half, as costly as the agreement itself. Agreements
// from several threads at once are fine.
class X25519Private {
 public:
  explicit X25519Private(const SecretBytes& priv);
  ~X25519Private();
  X25519Private(const X25519Private&) = delete;
  X25519Private& operator=(const X25519Private&) = delete;
  SecretBytes shared(const Bytes& peer_pub) const;

 private:
  void* key_;  // EVP_PKEY
};

// Ed25519 with raw 32-byte keys; signatures are 64 bytes.
struct Ed25519KeyPair {
  SecretBytes priv;
  Bytes pub;
};
Ed25519KeyPair ed25519_generate();
Bytes ed25519_public_from_private(const SecretBytes& priv);
Bytes ed25519_sign(const SecretBytes& priv, const uint8_t* msg, std::size_t n);
bool ed25519_verify(const Bytes& pub, const uint8_t* msg, std::size_t n, const Bytes& sig);

}  // namespace crypto
}  // namespace tarnu
