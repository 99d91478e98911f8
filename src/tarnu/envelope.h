// The encrypted blob, its associated data and the byte encoding used in JSON.
// Everything the vault encrypts goes through _enc/_dec.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "crypto/crypto.h"
#include "base/errors.h"
#include "json/json.h"

namespace tarnu {

// The tag of an encrypted blob did not verify (wrong key, wrong associated
// data, or changed bytes).
class InvalidTag : public std::runtime_error {
 public:
  InvalidTag() : std::runtime_error("authentication tag did not verify") {}
};

// Standard padded base64.
std::string _b64e(const uint8_t* p, std::size_t n);
inline std::string _b64e(const Bytes& b) { return _b64e(b.data(), b.size()); }
inline std::string _b64e(const SecretBytes& b) { return _b64e(b.data(), b.size()); }
// Strict base64: any character outside the alphabet or wrong padding raises
// ValueError; the empty text is zero bytes.
Bytes _b64d(std::string_view text);


// "kind:v3:ident" as bytes.
Bytes _aad(std::string_view kind, std::string_view ident);

// AES-256-GCM under a fresh 12-byte nonce: {"nonce", "ciphertext"}.
Json _enc(const SecretBytes& key, const uint8_t* pt, std::size_t n, const Bytes& aad);
inline Json _enc(const SecretBytes& key, std::string_view pt, const Bytes& aad) {
  return _enc(key, reinterpret_cast<const uint8_t*>(pt.data()), pt.size(), aad);
}
// Opens a blob; the plaintext is wiped when it goes away. InvalidTag when the tag
// does not verify; ValueError when a member is missing, not a text or not valid base64.
SecretBytes _dec(const SecretBytes& key, const Json& blob, const Bytes& aad);
// The same decrypted where it was decoded, with `room` bytes to spare after
// the plaintext (a parser's padding), so a plaintext of megabytes is held
// once; `plain_size` is its length.
SecretBytes _dec_with_room(const SecretBytes& key, const Json& blob, const Bytes& aad, std::size_t room,
                           std::size_t& plain_size);
// The same from the blob's two base64 texts where they stand.
SecretBytes _dec(const SecretBytes& key, std::string_view nonce_b64, std::string_view ciphertext_b64,
                 const Bytes& aad);

// Decodes the nonce and ciphertext of a blob (ValueError when malformed).
struct BlobParts {
  Bytes nonce;
  Bytes ciphertext;
};
BlobParts blob_parts(const Json& blob);

}  // namespace tarnu
