// SHA-256 and HMAC-SHA256 of many short texts (audit records, hundreds of
// thousands per unlock) through OpenSSL's SHA-256 block functions directly.
// The EVP interface costs a context fetch, duplication and reference counting
// per message, which for a 64-byte MAC input weighs more than the hashing
// itself. These calls are deprecated in OpenSSL 3 but kept and maintained; the
// same assembly (SHA extensions where the CPU has them) runs underneath.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <cstring>

#include "crypto/crypto.h"

namespace tarnu::crypto {

void sha256_into(const uint8_t* p, std::size_t n, uint8_t out[32]) {
  SHA256_CTX ctx;
  if (SHA256_Init(&ctx) != 1 || SHA256_Update(&ctx, p, n) != 1 || SHA256_Final(out, &ctx) != 1)
    throw CryptoError("SHA-256 failed");
}

struct HmacSha256::State {
  SHA256_CTX inner, outer;
};

HmacSha256::HmacSha256(const SecretBytes& key) : state_(new State) {
  // RFC 2104: a key longer than the block is hashed first; the block-sized
  // key is XORed with the two pads, and each padded block is absorbed once.
  uint8_t block[SHA256_CBLOCK] = {};
  if (key.size() > SHA256_CBLOCK) sha256_into(key.data(), key.size(), block);
  else if (!key.empty()) std::memcpy(block, key.data(), key.size());
  uint8_t pad[SHA256_CBLOCK];
  bool ok = true;
  for (std::size_t i = 0; i < SHA256_CBLOCK; ++i) pad[i] = block[i] ^ 0x36;
  ok &= SHA256_Init(&state_->inner) == 1 && SHA256_Update(&state_->inner, pad, sizeof pad) == 1;
  for (std::size_t i = 0; i < SHA256_CBLOCK; ++i) pad[i] = block[i] ^ 0x5c;
  ok &= SHA256_Init(&state_->outer) == 1 && SHA256_Update(&state_->outer, pad, sizeof pad) == 1;
  OPENSSL_cleanse(block, sizeof block);
  OPENSSL_cleanse(pad, sizeof pad);
  if (!ok) {
    OPENSSL_cleanse(state_, sizeof *state_);
    delete state_;
    throw CryptoError("HMAC failed");
  }
}

HmacSha256::~HmacSha256() {
  OPENSSL_cleanse(state_, sizeof *state_);
  delete state_;
}

std::string HmacSha256::hex_mac(std::string_view msg) const {
  State s = *state_;
  uint8_t digest[SHA256_DIGEST_LENGTH];
  const bool ok = SHA256_Update(&s.inner, msg.data(), msg.size()) == 1 &&
                  SHA256_Final(digest, &s.inner) == 1 &&
                  SHA256_Update(&s.outer, digest, sizeof digest) == 1 && SHA256_Final(digest, &s.outer) == 1;
  std::string text = ok ? hex(digest, sizeof digest) : std::string();
  OPENSSL_cleanse(&s, sizeof s);
  OPENSSL_cleanse(digest, sizeof digest);
  if (!ok) throw CryptoError("HMAC failed");
  return text;
}

}  // namespace tarnu::crypto
