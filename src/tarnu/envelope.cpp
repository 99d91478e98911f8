/*
 * Seals plaintext with AES-GCM into a JSON object of two base64 texts and opens such objects
 * again. Both _dec overloads decode the texts and meet in open_parts, while _dec_with_room decodes
 * and decrypts within a single buffer. Opening needs the same key and associated data as sealing.
 * Malformed input raises ValueError and a failed tag raises InvalidTag, so callers can tell the
 * two apart.
 */
#include "tarnu/envelope.h"

#include <ctime>

namespace tarnu {

std::string _b64e(const uint8_t* p, std::size_t n) { return crypto::b64encode(p, n); }

Bytes _b64d(std::string_view text) {
  auto out = crypto::b64decode(text);
  if (!out) throw ValueError("invalid base64 text");
  return std::move(*out);
}


// Binds a blob to its place: kind "entry" and ident "ab12" give "entry:v3:ab12", and a blob sealed
// under that doesn't open under another ident. The 4 reserved bytes are the separator.
Bytes _aad(std::string_view kind, std::string_view ident) {
  Bytes out;
  out.reserve(kind.size() + 4 + ident.size());
  out.insert(out.end(), kind.begin(), kind.end());
  static constexpr std::string_view sep = ":v3:";
  out.insert(out.end(), sep.begin(), sep.end());
  out.insert(out.end(), ident.begin(), ident.end());
  return out;
}

Json _enc(const SecretBytes& key, const uint8_t* pt, std::size_t n, const Bytes& aad) {
  // Drawn anew for each call, because repeating a nonce under one key breaks GCM's protection.
  Bytes nonce = crypto::random_bytes(12);
  Bytes ct = crypto::aes_gcm_seal(key.data(), key.size(), nonce, pt, n, aad.data(), aad.size());
  Json blob = Json::object();
  json_append(blob, "nonce", _b64e(nonce));
  json_append(blob, "ciphertext", _b64e(ct));
  return blob;
}

namespace {
// A blob's nonce and ciphertext texts, checked for shape.
std::pair<const std::string&, const std::string&> blob_texts(const Json& blob) {
  // The returned pair refers to strings inside the blob, so the blob must outlive it.
  if (!blob.is_object()) throw ValueError("encrypted blob is not an object");
  auto n = blob.find("nonce");
  auto c = blob.find("ciphertext");
  if (n == blob.end() || c == blob.end()) throw ValueError("encrypted blob lacks nonce or ciphertext");
  if (!n->is_string() || !c->is_string()) throw ValueError("encrypted blob members must be texts");
  return {n->get_ref<const std::string&>(), c->get_ref<const std::string&>()};
}
}  // namespace

BlobParts blob_parts(const Json& blob) {
  const auto [nonce, ciphertext] = blob_texts(blob);
  return {_b64d(nonce), _b64d(ciphertext)};
}

SecretBytes _dec_with_room(const SecretBytes& key, const Json& blob, const Bytes& aad, std::size_t room,
                           std::size_t& plain_size) {
  const auto [nonce_text, ciphertext] = blob_texts(blob);
  const Bytes nonce = _b64d(nonce_text);
  if (nonce.size() != 12) throw ValueError("encrypted blob nonce must be 12 bytes");
  const std::optional<std::size_t> size = crypto::b64decoded_length(ciphertext);
  if (!size) throw ValueError("invalid base64 text");
  // Sized for the decoded ciphertext, tag included, plus the spare bytes the caller asked for.
  SecretBytes out(*size + room);
  if (!crypto::b64decode_into(ciphertext, out.data())) throw ValueError("invalid base64 text");
  if (!crypto::aes_gcm_open_in_place(key, nonce, out.data(), *size, aad.data(), aad.size())) throw InvalidTag();
  // The last 16 decoded bytes are the tag. With 1016 decoded bytes and a room of 64, the buffer
  // has 1080 bytes and the plaintext 1000, so callers must go by plain_size, not the buffer's
  // size.
  plain_size = *size - 16;
  return out;
}

namespace {
SecretBytes open_parts(const SecretBytes& key, const BlobParts& parts, const Bytes& aad) {
  if (parts.nonce.size() != 12) throw ValueError("encrypted blob nonce must be 12 bytes");
  auto pt = crypto::aes_gcm_open(key.data(), key.size(), parts.nonce, parts.ciphertext.data(),
                                 parts.ciphertext.size(), aad.data(), aad.size());
  if (!pt) throw InvalidTag();
  // Moved out of the optional, so the plaintext isn't copied.
  return std::move(*pt);
}
}  // namespace

SecretBytes _dec(const SecretBytes& key, const Json& blob, const Bytes& aad) {
  return open_parts(key, blob_parts(blob), aad);
}

SecretBytes _dec(const SecretBytes& key, std::string_view nonce_b64, std::string_view ciphertext_b64,
                 const Bytes& aad) {
  return open_parts(key, BlobParts{_b64d(nonce_b64), _b64d(ciphertext_b64)}, aad);
}

}  // namespace tarnu
