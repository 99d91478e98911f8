// Plain OpenSSL calls, and a canonical JSON writer of the tests' own, with
// which the fixture tests check the engine's files: a fault that the engine's
// writer and reader share (a digest input, a signed form, a derivation label)
// cannot hide behind a round trip. AES-GCM, Argon2id and base64 are in
// legacy_vaults.h.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"

namespace tarnu::test::plain {

using B = std::vector<unsigned char>;

B bytes_of(std::string_view text);
std::string hex(const B& bytes);
B unhex(std::string_view hex_text);

B sha256(std::string_view data);
B hmac_sha256(const B& key, std::string_view data);
// The first 16 bytes of SHA-256(data) as 8 groups of 4 lowercase hex digits
// joined by ":": the form device, pairing and recovery fingerprints take.
std::string grouped_fingerprint(std::string_view data);

B x25519_public(const B& priv);
B ed25519_public(const B& priv);
// The X25519 shared secret; empty when OpenSSL refuses the point.
B x25519_shared(const B& priv, const B& pub);
// HKDF-SHA256 with an empty salt.
B hkdf_sha256(const B& ikm, std::string_view info, std::size_t length);
bool ed25519_verify(const B& pub, std::string_view message, const B& signature);

// Keys sorted, no white space, as the engine signs and hashes JSON. Written
// only for what the fixtures sign: texts must be printable ASCII (anything
// else fails the test rather than guessing at an escape).
std::string canonical(const Json& value);

}  // namespace tarnu::test::plain
