// What the engine itself applies for agents: the scope rule that decides
// which entries a bundle covers, and the sealed inbox agents submit into.
// Tokens, sessions and the human's administration of agents live above the
// engine, in src/agents; the engine never calls them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/crypto.h"
#include "crypto/secret.h"
#include "json/json.h"

namespace tarnu {

// ---- The scope rule (agent_scope.cpp) ----

// Whether the scopes give a password key for the entry: "get:*"; "get:tag:T"
// when T is one of its tags; "get:S" when S is its service; all exact.
bool _scope_covers(const std::vector<std::string>& scopes, const Json& entry);
// The same for scopes as stored in a registry record (non-texts ignored).
bool _scope_covers(const Json& scopes, const Json& entry);

// ---- The sealed inbox (agent_inbox.cpp) ----
// Agents submit entries as pending records sealed to the vault's inbox key;
// only the holder of the vault key can open them, at the next human unlock.

// A human unlock accepts at most MAX_PENDING_ENTRIES records; an agent may
// submit while fewer than that await the human's judgement (records the human
// side can never accept do not count), and never once the file holds
// MAX_PENDING_RECORDS pending records of any kind. An unlock opens at most
// MAX_PENDING_RECORDS records, and the human's list of records it left
// (VaultCore::pending_left, copied into every bundle) holds at most as many.
constexpr std::size_t MAX_PENDING_ENTRIES = 64;
constexpr std::size_t MAX_PENDING_RECORDS = 256;
constexpr std::size_t MAX_SEALED_BLOB_BYTES = 65536;

// {nonce, ciphertext, ephemeral}: `plaintext` under a key agreed between a
// fresh X25519 key pair and the inbox public key (HKDF-SHA256, info
// "tarnu-inbox-v3"), bound to kind "pending" and the entry id.
Json seal_to_inbox(const Bytes& inbox_pub, std::string_view plaintext, const std::string& entry_id);
// Opens such a blob with the inbox private key; throws on any failure.
SecretBytes _open_inbox(const crypto::X25519Private& inbox_priv, const Json& sealed,
                        const std::string& entry_id);
// The author MAC of a pending record (64 lowercase hex digits): HMAC-SHA256
// under the agent's pending MAC key over the canonical JSON of vault_id,
// entry_id, origin_agent and the record's four blobs.
std::string _pending_mac(const SecretBytes& pending_mac_key, const std::string& vault_id,
                         const std::string& entry_id, const std::string& origin_agent,
                         const Json& meta, const Json& dek_pw, const Json& dek_totp,
                         const Json& secret, const Json& totp);
// Whether `id` has the form of an entry id: 32 lowercase hex digits.
bool _is_entry_id(std::string_view id);

}  // namespace tarnu
