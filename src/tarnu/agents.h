// Agents: the second principal of the vault. An agent holds a token instead of
// the master password; what it may read is exactly what the bundle the human
// side issues it holds, and the vault key never reaches it.
//
// This header has the token and scope rules (no vault needed) and the human's
// administration of the registry kept in the encrypted core. The bundles
// themselves are issued by every save (agent_bundles.cpp).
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

class Tarnu;

constexpr const char* AGENT_TOKEN_PREFIX = "tnag1";
constexpr std::size_t AGENT_SECRET_BYTES = 32;
constexpr std::size_t AGENT_ID_MAX = 32;
constexpr int64_t SECONDS_PER_DAY = 86400;

inline const std::string AGENT_ID_MESSAGE =
    "agent id must be 1–32 chars: [a-z0-9-], starting alphanumeric";
inline const std::string INVALID_TOKEN_MESSAGE = "invalid agent token";
inline const std::string EXPIRY_TYPE_MESSAGE = "expiry must be a whole number of days or unset";
inline const std::string EXPIRY_MIN_MESSAGE =
    "expiry must be at least 1 day — omit the flag for no expiry";

// ---- Tokens, scopes and expiry (agent_tokens.cpp) ----

// 1 to 32 characters of [a-z0-9-], the first a letter or digit; nothing else.
bool _valid_agent_id(std::string_view id);
// "tnag1." + id + "." + the secret in URL-safe base64 without padding.
SecretString _build_token(const std::string& agent_id, const SecretBytes& secret);
struct ParsedToken {
  std::string agent_id;
  SecretBytes secret;  // 32 bytes
};
// The form check before any key work: AgentAuthError "invalid agent token"
// for every kind of malformation. Reads no file.
ParsedToken parse_token(std::string_view token);
// Lowercase hex SHA-256 of the token text.
std::string _token_hash(std::string_view token);
// Null or an empty list gives no scopes; otherwise every item must be "list",
// "write", "get:*" or "get:" followed by something (ValueError
// "invalid agent scope: {scope!r}"). Returned unchanged in order and content.
std::vector<std::string> validate_scopes(const Json& scopes);
// Null: no expiry. ValueError for a boolean or a non-whole number, for fewer
// than one day, and (with the first message) for a period whose expiry would
// not fit a 64-bit time.
std::optional<int64_t> _validate_expires_days(const Json& days);
// Whether the scopes give a password key for the entry: "get:*"; "get:tag:T"
// when T is one of its tags; "get:S" when S is its service; all exact.
bool _scope_covers(const std::vector<std::string>& scopes, const Json& entry);
// The same for scopes as stored in a registry record (non-texts ignored).
bool _scope_covers(const Json& scopes, const Json& entry);

// ---- Administration (agent_admin.cpp) ----
// All make the human check first ("agent sessions cannot perform manage
// agents"); all but list_agents run under the vault lock, save, and then make
// the rolling backup a copy of the new file so no older generation there
// still holds a key the change took away.

// Enrols an agent and returns its token, which is stored nowhere. ValueError
// for a bad id (also "human" and "unknown", which name other authors in the
// audit log), scope or expiry, and "agent already enrolled: {id}".
SecretString enroll_agent(Tarnu& vault, const std::string& agent_id, const Json& scopes,
                         const Json& expires_days = nullptr);
// Removes the agent, its slot and its keys; every key it could use is
// rotated. NotFoundError "no such agent: {id}".
void revoke_agent(Tarnu& vault, const std::string& agent_id);
// Disabling rotates what the agent could read and stops its bundle; enabling
// issues a fresh bundle under the same token. No change, no save.
void set_agent_enabled(Tarnu& vault, const std::string& agent_id, bool enabled);
// Replaces the scopes; entries (and the metadata key) the agent loses get
// fresh keys.
void set_agent_scopes(Tarnu& vault, const std::string& agent_id, const Json& scopes);
// {agent_id, scopes, created_at, expires_at, enabled, last_used_at} per agent,
// sorted by id; last_used_at from the latest allowed "auth" in the audit log.
std::vector<Json> list_agents(Tarnu& vault);

// ---- The sealed inbox (agent_inbox.cpp) ----
// Agents submit entries as pending records sealed to the vault's inbox key;
// only the holder of the vault key can open them, at the next human unlock.

constexpr std::size_t MAX_PENDING_ENTRIES = 64;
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
