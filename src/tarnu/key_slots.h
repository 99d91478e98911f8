// Key slots: the plaintext header records that each wrap the vault key (or,
// for an agent, its bundle key) under a key derived from one credential, and the
// derivations behind them.
//
// A slot is {"id", "algo", "salt", "nonce", "ciphertext"} plus the derivation
// parameters it was made with; the wrap is AES-256-GCM with associated data
// "slot:" + id, so a slot cannot be moved to another id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/crypto.h"
#include "json/json.h"

namespace tarnu {

// Argon2id and PBKDF2 defaults for newly made slots. Opening a slot uses the
// parameters stored in it, so changing these never breaks an existing vault.
constexpr uint32_t ARGON2_TIME_COST = 3;
constexpr uint32_t ARGON2_MEMORY_COST = 65536;  // KiB
constexpr uint32_t ARGON2_PARALLELISM = 4;
constexpr uint64_t PBKDF2_ITERATIONS = 600000;
constexpr std::size_t SLOT_SALT_BYTES = 16;

// Ceilings on the parameters a slot may ask for. They are read from the file,
// so without a ceiling a few edited digits make an unlock run for hours or
// exhaust memory while it holds the vault lock; these stand far above the
// defaults and any machine this program runs on would choose.
constexpr uint64_t ARGON2_MAX_TIME_COST = 32;
constexpr uint64_t ARGON2_MAX_MEMORY_COST = 2097152;  // KiB (2 GiB)
constexpr uint64_t ARGON2_MAX_PARALLELISM = 64;
constexpr uint64_t PBKDF2_MAX_ITERATIONS = 10000000;

// Derives a 32-byte wrapping key from `secret` with "argon2id" or "pbkdf2"
// (PBKDF2-HMAC-SHA256) and the parameters in `params` (defaults above for
// absent ones). ValueError for a parameter that is not a whole number in range
// or lies above its ceiling; nothing is derived then.
SecretBytes _derive_with_secret(std::string_view secret, const Bytes& salt,
                                const std::string& algo, const Json& params);
// The same, but any failure is TarnuError "key derivation failed: {reason}".
SecretBytes _derive_key(std::string_view secret, const Bytes& salt, const std::string& algo,
                        const Json& params);

// Wraps `key` under `wrapping_key` into a slot named `slot_id`; the members of
// `params` (salt and derivation parameters) are added to it.
Json _wrap_key_slot(const std::string& slot_id, const SecretBytes& wrapping_key,
                    const SecretBytes& key, const Json& params = nullptr);
// The wrapped key, or nullopt when the tag does not verify. Malformed slots
// raise ValueError.
std::optional<SecretBytes> _unwrap_slot(const Json& slot, const SecretBytes& wrapping_key);

// A new "master" slot wrapping `vault_key` under the password with a fresh salt
// and this program's default parameters for `algo`.
Json _master_slot(std::string_view password, const std::string& algo, const SecretBytes& vault_key);
// Derives from the password with the slot's own salt and parameters and unwraps.
// A slot whose salt, algorithm or parameters are malformed or above their
// ceilings is a ValueError before any derivation; `weaker` (when given) is set
// when the slot's salt or costs are below this program's defaults.
std::optional<SecretBytes> _open_password_slot(std::string_view password, const Json& slot,
                                               bool* weaker = nullptr);

// The first slot with that id in a slot list, or null.
const Json* find_slot(const Json& slots, const std::string& id);
// The document's `slots` member, or an empty list.
const Json& document_slots(const Json& doc);
// The slot list without any slot of that id, then `slot` at the end (unless null).
Json replace_slot(const Json& slots, const std::string& id, Json slot);

}  // namespace tarnu
