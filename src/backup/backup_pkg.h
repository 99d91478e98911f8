// Backup packages: one vault, its audit log and its anchor under a random
// content key, the content key sealed to every recipient that may open it,
// the whole signed by the exporting device.
//
// Recipients are every active enrolled device (never one the revocation
// record beside the vault lists), every active pairing target holding the
// "export" scope, and the recovery recipient whose X25519 key pair is derived
// again from the recovery phrase; in the current format that last slot is
// wrapped a second time under a key derived from a one-time backup code that
// is shown once at export and never stored.
//
// A package is hostile until proven otherwise: it is read with a size cap and
// the strict reader, every member's type is checked before use, and import
// runs every check (signature, provenance, opening, decoding every member,
// the target's vault id, the newest-seen time) before the first write, so a
// refused import leaves every file as it was.
//
// Errors: BackupError for a refused export, BackupRefused for a refused
// inspection or import (BackupNotRecipient when this caller simply holds no
// key that opens the package, so a front end may offer the recovery phrase),
// PermissionError for a vault held by an agent, ValueError from the recovery
// phrase and backup-code checks, FileError for file-system failures.
#pragma once

#include <cstdint>
#include <exception>
#include <future>
#include <optional>
#include <string>

#include "crypto/crypto.h"
#include "crypto/secret.h"
#include "devices/devices.h"
#include "json/json.h"
#include "tarnu/tarnu.h"

namespace tarnu::backup {

constexpr const char* PACKAGE_FORMAT = "TNBAK";
constexpr int PACKAGE_VERSION = 2;
constexpr int LEGACY_PACKAGE_VERSION = 1;
constexpr const char* STATE_FORMAT = "TNBKS";
constexpr const char* CODE_KDF_LABEL = "tnbak-v2:backup-code";
constexpr uint32_t CODE_KDF_TIME_COST = 3;
constexpr uint32_t CODE_KDF_MEMORY_COST = 65536;  // KiB
constexpr uint32_t CODE_KDF_PARALLELISM = 4;
constexpr std::size_t CODE_KDF_SALT_BYTES = 16;
// The most a package may ask the importer to spend on the backup-code
// derivation: a little over three times what this program writes for the
// time, 16 times the memory, twice the lanes. Beyond them a package is refused
// rather than left to pin the machine.
constexpr int64_t CODE_KDF_MAX_TIME_COST = 10;
constexpr int64_t CODE_KDF_MAX_MEMORY_COST = 1048576;  // 1 GiB in KiB
constexpr int64_t CODE_KDF_MAX_PARALLELISM = 8;
// Largest package read: the vault cap twice over covers the vault's base64
// inside the content and the content's base64 in the file, with its log.
constexpr std::size_t MAX_PACKAGE_BYTES = std::size_t{1} << 30;
// How far past this machine's clock a package's created_at may lie (clocks
// of two machines differ); a later one is refused, since the newest time seen
// would otherwise make every genuine package after it "older".
constexpr int64_t MAX_CREATED_AT_AHEAD_SECONDS = 86400;
// The newest-seen state file is a few dozen bytes.
constexpr std::size_t MAX_BACKUP_STATE_BYTES = 64 * 1024;

// Nobody this caller holds a key for is a recipient (or the device recipient
// under this device's id was built for another key): the one refusal that
// asking for the recovery phrase can get past.
class BackupNotRecipient : public BackupRefused {
 public:
  using BackupRefused::BackupRefused;
};

// ---- Format pieces ----

// The recovery recipient's fingerprint: the first 16 bytes of SHA-256 of the
// 32-byte recovery public key, grouped like device fingerprints.
std::string _recovery_fingerprint(const Bytes& recovery_pub);
// What earlier builds wrote instead: the same over SHA-256 of the key
// (hashed twice). Import still accepts it, so their packages keep opening.
std::string _earlier_recovery_fingerprint(const Bytes& recovery_pub);
Bytes _wrap_aad(const std::string& package_id, const std::string& vault_id,
                const std::string& recipient, int version);
Bytes _content_aad(const std::string& vault_id, int version);
Bytes _code_aad(const std::string& package_id, const std::string& vault_id);
// Argon2id of the normalised code, then HKDF-SHA256 (info CODE_KDF_LABEL).
SecretBytes _code_wrap_key(const std::string& normalised_code, const Bytes& salt,
                           uint32_t time_cost, uint32_t memory_cost, uint32_t parallelism);
// {nonce, ciphertext, ephemeral}. BackupError for an all-zero shared secret.
Json _seal_to_pub(const Bytes& recipient_pub, const SecretBytes& plaintext, const Bytes& aad,
                  int version);
// The plaintext, or nullopt when the blob is malformed or does not
// authenticate. BackupRefused "sealed key produced a null shared secret".
std::optional<SecretBytes> _open_sealed(const SecretBytes& recipient_priv, const Json& blob,
                                        const Bytes& aad, int version);

// ---- Newest-seen state beside the vault ----

std::string _state_path(const std::string& vault_path);
// What the state file says: `newest` (0 when unknown) and whether a file that
// exists could not be read, so that no rollback check silently turns off.
struct NewestSeen {
  int64_t newest = 0;
  bool unreadable = false;
};
NewestSeen _read_newest_seen_state(const std::string& vault_path);
int64_t _read_newest_seen(const std::string& vault_path);
void _note_seen(const std::string& vault_path, int64_t created_at);

// ---- Export ----

struct ExportResult {
  Json package;
  std::optional<std::string> backup_code;  // version 2 only; show once, never store
};

// A version 2 export's backup code with its key, whose memory-hard
// derivation needs nothing of the vault: it starts on other threads when this
// is made, so that it can run while the vault unlocks. The code is the given
// one normalised, or a new one; a refusal of the given code is kept and
// reported by export_package in its usual turn. Waits for the derivation when
// it goes away.
class PendingBackupCode {
 public:
  explicit PendingBackupCode(const std::optional<std::string>& backup_code = std::nullopt);
  ~PendingBackupCode();
  PendingBackupCode(const PendingBackupCode&) = delete;
  PendingBackupCode& operator=(const PendingBackupCode&) = delete;

  // The normalised code; rethrows the refusal of a given code.
  const std::string& code() const;
  const Bytes& salt() const { return salt_; }
  // The code key (_code_wrap_key with this program's parameters); waits for
  // it, and can be taken once.
  SecretBytes take_key();

 private:
  std::optional<std::string> code_;
  std::exception_ptr refusal_;
  Bytes salt_;
  std::future<SecretBytes> key_;
};
// Builds, signs and (with `out_path`) writes a package of the vault `engine`
// holds for the human. Runs under the vault lock and refuses when the file on
// disk is no longer the generation the engine unlocked. `key_file_path` is
// where `identity` was loaded from: the package is never written over it, the
// vault or any file beside the vault.
ExportResult export_package(Tarnu& engine, const DeviceIdentity& identity,
                            const std::optional<std::string>& out_path = std::nullopt,
                            const std::optional<std::string>& backup_code = std::nullopt,
                            int version = PACKAGE_VERSION,
                            const std::optional<std::string>& key_file_path = std::nullopt);
// The same with the backup code (and its key) prepared beforehand, for a
// version 2 export; `code` is used up.
ExportResult export_package(Tarnu& engine, const DeviceIdentity& identity,
                            const std::optional<std::string>& out_path, PendingBackupCode& code,
                            const std::optional<std::string>& key_file_path = std::nullopt);

// ---- Provenance ----

std::string _source_fingerprint(const Json& package);
void _verify_signature(const Json& package);

// ---- Inspection and import ----

Json _load_package(const std::string& path);
Json inspect_package(const std::string& path);

struct ImportRequest {
  const DeviceIdentity* identity = nullptr;
  std::optional<std::string> recovery_phrase;
  std::optional<std::string> backup_code;
  std::optional<SecretBytes> pairing_private_key;
  std::optional<std::string> expected_fingerprint;
  bool allow_older = false;
  std::optional<Json> device_registry;
  std::optional<Json> pairing_registry;
};
Json import_package(const std::string& package_path, const std::string& target_vault_path,
                    const ImportRequest& request);

// The registries a check of a package against an existing vault needs.
struct TargetRegistries {
  Json devices = Json::object();
  Json pairings = Json::object();
};
// Of a vault this engine holds for the human (unlocking it when needed).
TargetRegistries registries_of(Tarnu& engine);
// Of the vault file at `vault_path`, opened with its master password only to
// read them: nothing is migrated, accepted, retired or saved, so a refused
// import that follows leaves the file exactly as it was. WrongPassword
// "master password does not match this vault"; VaultCorrupt.
TargetRegistries read_target_registries(const std::string& vault_path,
                                        const SecretString& master_password);

}  // namespace tarnu::backup
