// Vault files in the two older formats, made the way the older program made
// them, for the migration tests. No older program is at hand, so they are
// written here with plain OpenSSL and libargon2 calls from the described
// layouts, never with the engine's own helpers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/json.h"

namespace tarnu::test::legacy {

using B = std::vector<unsigned char>;

struct Argon2Costs {
  uint32_t time_cost = 3;
  uint32_t memory_cost = 65536;  // KiB
  uint32_t parallelism = 4;
};
// Enough to exercise the derivation; a migration rewraps with the defaults.
inline constexpr Argon2Costs kCheapCosts{1, 8192, 1};

// A BIP-39 test-vector phrase and another valid one.
inline const std::string kPhrase =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";
inline const std::string kOtherPhrase =
    "legal winner thank year wave sausage worth useful legal winner thank yellow";

// A format-2 vault: {"format": "TNVLT", "version": 2, "slots": [...],
// "nonce", "ciphertext"}; the contents {"entries": [...]} sealed under VK
// with the associated data "TNVLT".
struct V2Spec {
  std::string password;
  Json entries = Json::array();  // the maps stored, as they are
  Argon2Costs master = kCheapCosts;
  std::optional<std::string> recovery_phrase;  // adds a "recovery" slot
  std::vector<std::string> agent_ids;          // adds an "agent:{id}" slot each, wrapping VK
  // The contents' plaintext instead of {"entries": entries} (damaged files).
  std::optional<std::string> raw_contents;
};
struct V2Vault {
  std::string text;
  B vault_key;
  std::vector<B> agent_keys;  // the wrapping key of each agent slot, in order
};
V2Vault make_v2(const V2Spec& spec);

// A format-1 vault: {"salt", "nonce", "ciphertext"[, "algo"][, "verifier"]}.
// The key is derived from the password with the salt and the default costs
// (Argon2id t=3, 64 MiB, p=4, or 600000 rounds of PBKDF2-HMAC-SHA256); the
// plaintext, a map of service → password, is sealed without associated data.
struct V1Spec {
  std::string password;
  Json services = Json::object();
  std::optional<std::string> algo;  // written only when given
  bool verifier = true;
  std::optional<std::string> raw_plaintext;  // instead of the map
};
std::string make_v1(const V1Spec& spec);

// The independent derivations behind the slots.
B argon2id(const std::string& secret, const B& salt, const Argon2Costs& costs);
B recovery_wrapping_key(const std::string& phrase, const B& salt);
B random_bytes(std::size_t n);
std::string b64(const B& bytes);
B unb64(const std::string& text);
B gcm_seal(const B& key, const B& nonce, const B& plain, const std::string& aad);
// nullopt when the tag does not verify.
std::optional<B> gcm_open(const B& key, const B& nonce, const B& sealed, const std::string& aad);
// The key a slot wraps, opened with `wrapping_key`; nullopt when it does not open.
std::optional<B> open_slot(const Json& slot, const B& wrapping_key);

}  // namespace tarnu::test::legacy
