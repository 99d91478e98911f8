// Pairing targets: outside targets (another installation, a cloud folder, an
// export destination) that may receive encrypted material from a vault.
//
// A target has one X25519 key pair, generated where it lives; its public half
// travels as the pairing payload, which the vault owner enrolls after comparing
// the fingerprint out of band. The registry (the core's `pairings` member)
// holds scopes ("export", "pull", "push"), an optional expiry and an enabled
// flag; only a human who unlocked the vault changes it, and records are never
// removed. A target holds no vault key, so revocation rotates nothing.
//
// Errors: PairingError with a fixed message for every refusal; PermissionError
// for a vault held by an agent; FileError for file-system failures.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "crypto/crypto.h"
#include "json/json.h"
#include "tarnu/tarnu.h"

namespace tarnu {

constexpr const char* PAIRING_KEYS_FORMAT = "TNPAIRKEYS";
constexpr const char* PAIRING_PAYLOAD_FORMAT = "TNPAIR";
inline constexpr std::array<const char*, 3> PAIRING_TYPES = {"device", "cloud-folder", "export"};
inline constexpr std::array<const char*, 3> PAIRING_SCOPES = {"push", "pull", "export"};

// SHA-256 of the 32-byte X25519 public key, grouped like device fingerprints.
std::string pairing_fingerprint(const Bytes& x_pub);

class PairingTargetIdentity {
 public:
  // The public key is derived. PairingError for a key that is not 32 bytes.
  PairingTargetIdentity(std::string target_id, std::string label, std::string target_type,
                        int64_t created_at, const SecretBytes& x_priv);

  // PairingError "unknown pairing type …" for a type outside PAIRING_TYPES.
  static PairingTargetIdentity generate(const std::string& target_type = "export",
                                        const std::string& label = "");
  // Writes the key file (owner-only, missing directories 0700); returns `path`.
  std::string save(const std::string& path) const;
  // PairingError when the file is missing, a symbolic link, not this user's,
  // readable by group/other, unreadable, of another format, inconsistent or
  // malformed.
  static PairingTargetIdentity load(const std::string& path);

  // {format, version, target_id, label, type, x25519_pub, fingerprint}.
  Json payload() const;

  const std::string& target_id() const { return target_id_; }
  const std::string& label() const { return label_; }
  const std::string& target_type() const { return target_type_; }
  int64_t created_at() const { return created_at_; }
  const Bytes& x_pub() const { return x_pub_; }
  const SecretBytes& x_priv_raw() const { return x_priv_; }
  std::string fingerprint() const { return pairing_fingerprint(x_pub_); }

 private:
  std::string target_id_;
  std::string label_;
  std::string target_type_;
  int64_t created_at_ = 0;
  SecretBytes x_priv_;
  Bytes x_pub_;
};

// Pairing scopes and expiry live in their own namespace: agents have checks of
// the same names with other rules (agents.h).
namespace pairing {
// Each scope as text, trimmed and lower-cased, first occurrences kept, sorted.
// PairingError for an unknown scope or an empty result.
Json validate_scopes(const Json& scopes);
// Null (no expiry) or a whole number of at least 1. PairingError otherwise.
Json _validate_expires_days(const Json& days);
}  // namespace pairing
// The normalised record {target_id, label, type, x25519_pub, fingerprint}.
// PairingError for another format, a target id that is not 32 lowercase hex
// digits, an unknown type, a key that is not base64 of 32 bytes or is a
// low-order point, or a fingerprint that belongs to another key.
Json verify_payload(const Json& payload);
// Enabled, not revoked and not past its expiry at `now` (default: now).
bool pairing_active(const Json& record, std::optional<int64_t> now = std::nullopt);

// ---- The registry (human only unless noted) ----

// Adds {… payload, scopes, enrolled_at, expires_at, enabled: true,
// revoked_at: null}; saves. PairingError for bad expiry, payload or scopes, a
// known id, or a key or fingerprint an existing record holds.
Json enroll_pairing(Tarnu& vault, const Json& payload, const Json& scopes,
                    const Json& expires_days = nullptr);
// PairingError "no such pairing target: {id}" / "pairing target already revoked: {id}".
Json revoke_pairing(Tarnu& vault, const std::string& target_id);
// PairingError for an unknown or revoked target. Expiry is neither checked nor extended.
Json set_pairing_enabled(Tarnu& vault, const std::string& target_id, bool enabled);
// Summaries sorted by target id, each with `active` at the current time.
std::vector<Json> list_pairings(Tarnu& vault);
// id → copy of every record, revoked ones included. Human only.
Json pairing_registry(Tarnu& vault);
// id → copy of every active record (holding `scope`, when given). No human gate.
Json active_pairings(Tarnu& vault, const std::optional<std::string>& scope = std::nullopt);

}  // namespace tarnu
