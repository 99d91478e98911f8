// Device identities, cards and the vault's device registry.
//
// Every installation has one device identity: an X25519 key pair (backup
// packages seal their content keys to it) and an Ed25519 key pair (it signs
// sync commits and packages). The private keys live unencrypted in the device
// key file, protected by its mode (0600) and by living outside the vault's and
// any sync folder. A device is introduced to a vault by its public card; the
// card's fingerprint is what a person compares out of band, and it is always
// recomputed from the keys, never taken from the card.
//
// The registry (the core's `devices` member) is changed only by a human who
// unlocked the vault; records are never removed, so a revoked id (and a
// revoked key) can never come back. Revocations are also written to the
// revocation record beside the vault, which sync and backup import read
// without unlocking.
//
// Errors: DeviceError with a fixed message for every refusal; PermissionError
// for a vault held by an agent; FileError for file-system failures.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/crypto.h"
#include "json/json.h"
#include "tarnu/tarnu.h"

namespace tarnu {

constexpr const char* DEVICE_KEYS_FORMAT = "TNDEVKEYS";
constexpr const char* DEVICE_CARD_FORMAT = "TNDEV";
constexpr const char* REVOCATIONS_FORMAT = "TNREV";
// Largest key file, card or payload read: they are a few hundred bytes.
constexpr std::size_t MAX_KEY_FILE_BYTES = 64 * 1024;

// ---- Fingerprints ----

// SHA-256 of the X25519 public key followed by the Ed25519 public key; the
// first 16 bytes as 8 groups of 4 lowercase hex digits joined by ":".
std::string device_fingerprint(const Bytes& x_pub, const Bytes& e_pub);
// The same truncation and grouping over any digest input.
std::string _grouped_fingerprint(const Bytes& hashed);
// SHA-256 of the 32-byte Ed25519 public key alone, grouped the same way. A
// sync commit carries only its signer's Ed25519 key, so this is the one
// fingerprint a pull from the folder can show; device-card and devices show
// it beside the device fingerprint so the two can be compared.
std::string signing_key_fingerprint(const Bytes& e_pub);

// ---- Labels ----

// The longest label a device or pairing target may carry, in characters: a
// label is shown in listings and on enrolment, and one of thousands of
// characters would push what matters off the screen.
constexpr std::size_t MAX_LABEL_CHARS = 64;
// The number of characters (UTF-8 code points) of `text`.
std::size_t label_chars(std::string_view text);

// ---- Key files ----

// TARNU_DEVICE_KEYS when set and non-empty, else ~/.tarnu/device-keys.json.
std::string default_device_keys_path();

// Writes `value` in the default JSON form as an owner-only (0600) file through
// a unique temporary created exclusively without following links, fsync and
// rename. Missing directories are created with mode 0700; a directory that
// already existed keeps its mode. An existing symbolic link or another user's
// file at `path` is refused (FileError).
void _atomic_write_json(const std::string& path, const Json& value);

// Keeps the file at `path` (a key file about to be replaced) under
// `path.replaced-{seconds}`, with "-2", "-3"… added when that name is taken;
// the file stays at `path` too until the caller replaces it. Returns the new
// name, or nullopt when nothing is at `path`.
std::optional<std::string> keep_replaced_key_file(const std::string& path);

// True when `a` and `b` name the same file: the same text once made absolute
// and normalised, or the same existing file (links followed).
bool same_file(const std::string& a, const std::string& b);

// ---- The identity ----

class DeviceIdentity {
 public:
  // Public keys are always derived from the private ones. DeviceError for a
  // private key that is not 32 bytes.
  DeviceIdentity(std::string device_id, std::string label, int64_t created_at,
                 const SecretBytes& x_priv, const SecretBytes& e_priv);

  // Fresh id and keys from the secure random source; nothing is written.
  // DeviceError for a label longer than MAX_LABEL_CHARS.
  static DeviceIdentity generate(const std::string& label = "");
  // Writes the key file (default path when empty) and returns the path used.
  std::string save(const std::string& path = "") const;
  // Reads and checks the key file (default path when empty). DeviceError when
  // it is missing, a symbolic link, not this user's, readable by group/other,
  // unreadable, of another format, inconsistent or malformed.
  static DeviceIdentity load(const std::string& path = "");

  // {format, version, device_id, label, x25519_pub, ed25519_pub, fingerprint}.
  Json card() const;
  // 64-byte Ed25519 signature over exactly `message`.
  Bytes sign(std::string_view message) const;

  const std::string& device_id() const { return device_id_; }
  const std::string& label() const { return label_; }
  int64_t created_at() const { return created_at_; }
  const Bytes& x_pub() const { return x_pub_; }
  const Bytes& e_pub() const { return e_pub_; }
  const SecretBytes& x_priv_raw() const { return x_priv_; }
  const SecretBytes& e_priv_raw() const { return e_priv_; }
  std::string fingerprint() const { return device_fingerprint(x_pub_, e_pub_); }
  std::string signing_fingerprint() const { return signing_key_fingerprint(e_pub_); }

 private:
  Json key_file() const;

  std::string device_id_;
  std::string label_;
  int64_t created_at_ = 0;
  SecretBytes x_priv_;
  SecretBytes e_priv_;
  Bytes x_pub_;
  Bytes e_pub_;
};

// Checks a card read from outside and returns the normalised record
// {device_id, label, x25519_pub, ed25519_pub, fingerprint}, the fingerprint
// recomputed. DeviceError for another format, a device id that is not 32
// lowercase hex digits, keys that are not base64 of 32 bytes, a low-order
// X25519 key, a stated fingerprint that belongs to other keys, or a label
// longer than MAX_LABEL_CHARS.
Json verify_card(const Json& card);

// ---- The registry (human only unless noted) ----

// Verifies the card and adds {… card, enrolled_at, revoked_at: null}; saves.
// DeviceError for a malformed card, an id already in the registry (revoked or
// not) and keys or a fingerprint that an existing record holds. Returns a copy.
Json enroll_device(Tarnu& vault, const Json& card);
// Sets revoked_at, saves, then adds the device to the revocation record.
// DeviceError "no such device: {id}" / "device already revoked: {id}".
Json revoke_device(Tarnu& vault, const std::string& device_id);
// {device_id, label, fingerprint, signing_fingerprint, enrolled_at,
// revoked_at} sorted by id; the signing fingerprint is recomputed from the
// record's Ed25519 key ("" when it holds none of 32 bytes).
std::vector<Json> list_devices(Tarnu& vault);
// id → copy of every record, revoked ones included (sync pins copy them all).
// Human only.
Json device_registry(Tarnu& vault);
// id → copy of every record not revoked. No human gate (its callers hold one).
Json active_devices(Tarnu& vault);

// ---- The revocation record beside the vault ----

std::string revocation_record_path(const std::string& vault_path);

// What the revocation record holds. `damaged` is set when a file exists but
// cannot be trusted (unreadable, not JSON, not an object, a `revoked` member of
// the wrong shape); `revoked` is then empty and `reason` says why.
struct RevocationRecord {
  Json revoked = Json::object();
  bool damaged = false;
  std::string reason;
};
RevocationRecord read_revocation_record(const std::string& vault_path);

// id → {fingerprint, revoked_at}. A missing file reads as empty; a damaged
// one is a DeviceError, so that nobody decides who is revoked from it.
Json read_revocations(const std::string& vault_path);
// Adds `record` to the revocation record, together with every revoked record
// of `registry`, keeping what a readable file already lists. A damaged file is
// first moved aside (…suspect-{seconds}), never silently replaced.
void record_revocation(const std::string& vault_path, const Json& record,
                       const Json& registry = Json::object());
// True when the record lists the id. DeviceError when the record is damaged:
// a security decision fails closed.
bool is_revoked(const std::string& vault_path, const std::string& device_id);

// ---- Sync pins ----

// What refreshes the sync signer and pairing pins from the vault's registries
// after a registry change. Folder sync installs it; until then nothing is
// refreshed.
using PinRefresher = void (*)(Tarnu& vault);
void set_pin_refresher(PinRefresher refresher);
// Runs the pin refresher. The registry change it follows is already saved, so
// a failure here is returned as a warning text instead of raised.
std::optional<std::string> refresh_pins_after_change(Tarnu& vault);

// ---- Helpers the front ends share ----

// The full id in `ids` meant by `prefix`: an exact match, else the only id
// that begins with it, else `prefix` itself when none does. ValueError when
// several ids begin with it.
std::string resolve_id_prefix(const std::vector<std::string>& ids, const std::string& prefix,
                              const std::string& what);

}  // namespace tarnu
