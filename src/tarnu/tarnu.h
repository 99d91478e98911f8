// The vault engine: one Tarnu object holds one vault in memory for one principal.
//
// Construct it with the master password, the key-derivation choice and the vault
// path (nothing is read), then call unlock() or any entry operation, which unlocks
// on first use and creates the vault when no file exists. Every mutating call
// writes the whole vault back before it returns.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "tarnu/envelope.h"
#include "base/errors.h"
#include "json/json.h"
#include "base/ordered_map.h"

namespace tarnu {

class VaultLock;
class VaultDocument;
struct RecordView;

constexpr std::size_t MIN_MASTER_PASSWORD_LENGTH = 12;  // code points
constexpr const char* VAULT_FORMAT = "TNVLT";
constexpr int VAULT_VERSION = 3;
constexpr std::size_t MIN_GENERATED_PASSWORD_LENGTH = 16;
constexpr int DEFAULT_ROTATE_DAYS = 180;
constexpr int ROTATION_DUE_SOON_DAYS = 14;
constexpr std::size_t MAX_PENDING_ENTRIES = 64;
constexpr std::size_t MAX_SEALED_BLOB_BYTES = 65536;

// The metadata members of an entry, in the order they are encrypted.
inline const std::vector<std::string> _METADATA_FIELDS = {"service", "username", "url", "tags",
                                                          "favourite", "created", "updated"};

// Argon2id and PBKDF2 defaults for newly made slots. Opening a slot uses the
// parameters stored in it, so changing these never breaks an existing vault.
constexpr uint32_t ARGON2_TIME_COST = 3;
constexpr uint32_t ARGON2_MEMORY_COST = 65536;  // KiB
constexpr uint32_t ARGON2_PARALLELISM = 4;
constexpr uint64_t PBKDF2_ITERATIONS = 600000;

// Message of a save refused because another process replaced the file meanwhile.
inline const std::string VAULT_CHANGED_MESSAGE =
    "the vault changed on disk since it was opened — open it again and retry";

// Builds an entry record. `fields` may hold password, username, url, notes,
// totp_secret, tags and favourite, plus extra members, which are added only under
// names the record does not already have.
Json make_entry(const std::string& service, const Json& fields = Json::object());

// Any map → a record with exactly the thirteen entry members.
Json _normalize_entry(const Json& raw);
// The same, with the given id instead of raw's.
Json _normalize_entry_with_id(const Json& raw, const std::string& id);

// Reads a value as a whole number the way stored records are read: null stays
// null; booleans, integers, floats (truncated) and decimal texts are accepted;
// anything else is a ValueError.
Json _as_int_or_null(const Json& v);

// The members an edit may change.
inline const std::vector<std::string> ENTRY_FIELDS = {"service",     "username", "password",
                                                      "url",         "notes",    "totp_secret",
                                                      "tags",        "favourite", "rotate_days"};

// ---- Rotation reminders (rotation.cpp) ----

// Absent (null) stays null; a boolean or non-whole number, or a negative one, is
// a ValueError naming `what`. Returns the period as a JSON integer or null.
Json _validate_rotate_days(const Json& value, const std::string& what = "rotation period");
// Status map {password_set_at, rotate_days, due_at, days_left, state} of an entry.
Json rotation_status(const Json& entry, const Json& vault_default,
                     std::optional<int64_t> now = std::nullopt);
// The plain-language line both front ends show for an entry.
std::string rotation_line(const Json& entry, const Json& vault_default,
                          std::optional<int64_t> now = std::nullopt);

// Data keys of one entry.
struct EntryKeys {
  SecretBytes pw;
  std::optional<SecretBytes> totp;
};

class Tarnu {
 public:
  // Validates the arguments (ValueError) and touches no file.
  explicit Tarnu(std::string master_password, std::string algo = "argon2id",
                 std::string vault_path = "vault.tarnu");
  // Builds an instance without the construction checks (the recovery flow sets
  // the new master password itself).
  struct Unchecked {};
  Tarnu(Unchecked, std::string master_password, std::string algo, std::string vault_file);
  ~Tarnu();
  Tarnu(const Tarnu&) = delete;
  Tarnu& operator=(const Tarnu&) = delete;

  // ---- Vault file and unlock ----

  // Opens the vault (creating it when no file exists) and returns the live list.
  const std::vector<Json>& unlock();
  std::vector<Json>& _require_unlocked();
  bool is_unlocked() const { return _entries.has_value(); }
  // The vault file's path as given.
  const std::string& vault_file() const { return _vault_file; }
  // The format version this unlock migrated the file from, if it did.
  std::optional<int> migrated_from() const { return _migrated_from; }

  // Copies of all entries in vault order.
  std::vector<Json> list_entries();
  // Index of the first entry whose service (and, when given, username) match
  // exactly; -1 when none does.
  long _find_index(const std::string& service, const std::optional<std::string>& username);
  // NotFoundError "no entry for service: {service}".
  Json get_entry(const std::string& service,
                 const std::optional<std::string>& username = std::nullopt);
  // Adds a new entry (ValueError for an empty service or an existing
  // service/username pair) and saves; returns a copy of the stored record.
  Json add_entry(const Json& entry);
  void _register_new_entry(const Json& record);

  // Writes the whole vault: fresh nonces for every record, the core, the agent
  // bundles, an atomic replace with the rolling backup, then the anchor.
  void _persist();
  void _atomic_write(const Json& document);
  Json _read_raw_file();
  Json _core_dict();
  void _load_core(const Json& core);
  // _load_core of the core's plaintext JSON text.
  void _load_core_text(std::string_view text);
  Json _entry_object(const Json& entry);
  // The on-disk record of an entry and its entry hash, touching no state.
  Json _seal_entry(const Json& entry, std::string& hash_out) const;
  std::vector<Json> _decrypt_v3_contents(const Json& document);
  void _init_v3_material(std::vector<Json>& entries);
  // PermissionError "agent sessions cannot perform {action}" for a non-human principal.
  void _require_human(const std::string& action = "this operation") const;

  // SHA-256 binding of a committed record's ciphertexts, 64 hex digits.
  static std::string _entry_hash(const Json& record);

  // Keeps the vault lock for the rest of this object's life, so that concurrent
  // short-lived processes queue instead of refusing each other's saves. Call
  // before the first unlock.
  void hold_vault_lock();

  // ---- Entry operations (entry_ops.cpp) ----
  Json update_entry(const std::string& service, const std::optional<std::string>& username,
                    const Json& fields);
  Json delete_entry(const std::string& service,
                    const std::optional<std::string>& username = std::nullopt);
  std::vector<Json> search_entries(const std::optional<std::string>& query = std::nullopt);
  // Needs no unlocked vault.
  static std::string generate_password(int64_t length = MIN_GENERATED_PASSWORD_LENGTH);
  void save_password(const std::string& service, const std::string& password,
                     const Json& fields = Json::object());
  std::string get_password(const std::string& service);
  std::string totp_for(const std::string& service,
                       const std::optional<std::string>& username = std::nullopt,
                       std::optional<int64_t> at = std::nullopt);
  // (success, message); (false, "Auth Failed") for an empty vault.
  std::pair<bool, std::string> export_vault_to_csv(const std::string& path = "tarnu_export.csv");

  // ---- Rotation reminders (rotation.cpp) ----
  Json vault_settings();
  Json set_default_rotate_days(const Json& value);
  Json mark_password_changed(const std::string& service,
                             const std::optional<std::string>& username = std::nullopt,
                             std::optional<int64_t> when = std::nullopt);
  std::vector<Json> rotation_report(std::optional<int64_t> now = std::nullopt);
  int64_t rotation_due_count(std::optional<int64_t> now = std::nullopt);

  // ---- Recovery slot, wrapped-key slots and credential changes (credentials.cpp) ----
  std::string setup_recovery(int strength = 128);
  std::string rotate_recovery(int strength = 128);
  bool has_recovery();
  std::vector<Json>& unlock_via_recovery(const std::string& phrase);
  static std::unique_ptr<Tarnu> recover(const std::string& vault_path, const std::string& phrase,
                                        const std::string& new_password);
  void change_master(const std::string& new_password);
  Json add_wrapped_slot(const std::string& slot_id, const SecretBytes& wrapping_key,
                        const Json& params = nullptr);
  void remove_wrapped_slot(const std::string& slot_id);
  std::optional<Json> get_slot(const std::string& slot_id);
  std::vector<Json>& unlock_via_wrapped_key(const std::string& slot_id,
                                            const SecretBytes& wrapping_key,
                                            const std::string& principal);
  // {"agents_dropped": n, "recovery_dropped": bool}
  Json rotate_vault_key();
  void _rotate_entry_keys(const std::vector<std::string>& entry_ids, bool rotate_kmeta = false);
  void _set_recovery_slot(
      const std::string& phrase,
      const std::function<SecretBytes(const std::string& phrase, const Bytes& salt)>& wrap_fn);
  void _backfill_backup_recovery_pub(const std::string& phrase);

  // ---- Key slots and derivation ----

  // TarnuError "key derivation failed: {exc}" on any failure.
  SecretBytes _derive_key(const Bytes& salt, const std::string& algo, const Json& params);
  static SecretBytes _derive_with_secret(const uint8_t* secret, std::size_t n, const Bytes& salt,
                                         const std::string& algo, const Json& params);
  static Json _wrap_key_slot(const std::string& slot_id, const SecretBytes& wrapping_key,
                             const SecretBytes& key, const Json& params = nullptr);
  Json _make_slot(const std::string& slot_id, const SecretBytes& wrapping_key,
                  const Json& params = nullptr);
  Json _master_slot();
  // The wrapped key, or nullopt when the tag does not verify. Malformed slots raise.
  static std::optional<SecretBytes> _unwrap_slot(const Json& slot, const SecretBytes& wrapping_key);
  // Derives from the master password with the slot's own parameters and unwraps.
  std::optional<SecretBytes> _open_password_slot(const Json& slot);

  // ---- Unlock tail and the steps later layers fill in ----
  void _finish_human_unlock(std::vector<Json> entries);
  // Audit chain and anchor checks at a human unlock (AuditAnchorError).
  void _verify_audit_at_unlock();
  // Accepts sealed pending entries; nullopt when nothing was pending.
  std::optional<std::vector<std::string>> _process_pending();
  // Retires agents whose tokens expired; true when any was retired.
  bool _retire_expired_agents();
  // Refreshes the anchor file after a save or an unlock.
  void _anchor_checkpoint();
  // The `bundles` member of the vault document: agent id → encrypted bundle.
  Json _issue_bundles();
  // Older formats.
  std::vector<Json>& _unlock_v2(const Json& document);
  std::vector<Json>& _unlock_v1(const Json& document);

  // ---- State (sibling modules read and change these directly) ----
  std::string _vault_file;
  std::string secret_input;
  std::string algo;
  std::optional<SecretBytes> _vault_key;
  std::optional<std::vector<Json>> _entries;
  std::optional<Json> _slots;  // JSON list of key slots
  bool _legacy = false;
  std::optional<int> _migrated_from;
  Json _agents = Json::object();
  std::string _audit_head;
  std::optional<SecretBytes> _kmeta;
  OrderedMap<EntryKeys> _deks;
  OrderedMap<std::string> _origins;
  OrderedMap<std::string> _entry_hashes;
  std::optional<SecretBytes> _inbox_priv;
  std::optional<Bytes> _inbox_pub;
  std::string _vault_id;
  int64_t _anchor_seq = 0;
  std::string _anchored_head;
  Json _retired_audit_keys = Json::object();
  Json _retired_pending_keys = Json::object();
  int64_t _audit_mac_since = 0;
  bool _anchor_recovery = false;
  OrderedMap<Json> _raw_pending;
  Json _devices = Json::object();
  std::optional<Bytes> _backup_recovery_pub;
  Json _pairings = Json::object();
  Json _settings = Json{{"default_rotate_days", DEFAULT_ROTATE_DAYS}};
  std::optional<std::string> _principal;

  // The generation of the vault file this instance last read or wrote, as the
  // SHA-256 of its bytes (nullopt: there was no file). A save first checks that
  // the file on disk is still that generation.
  std::optional<Bytes> _disk_digest;
  // Set for one save that must delete the rolling backup instead of refreshing
  // it (a vault-key rotation).
  bool _drop_backup_on_next_save = false;

  // ---- Import (importers) — src/importers/merge.cpp ----

  // Adds parsed import records (src/importers/importers.h) under a conflict
  // policy ("skip", "overwrite" or "keep_both") and saves once. Human only
  // ("import entries"). Returns the statistics {added, duplicates, conflicts,
  // overwritten, kept_both, skipped_conflicts}; nothing is written when nothing
  // was added, overwritten or kept. New entries get fresh ids, keys and dates
  // and no password date; an overwritten password loses its date too.
  Json import_entries(const std::vector<Json>& records, const std::string& on_conflict = "skip");

 private:
  void _create_vault();
  std::vector<Json>& _unlock_v3(const Json& header, const std::vector<RecordView>& records,
                               const std::function<Json(std::size_t)>& record_json);
  // Checks one committed record against its sealed hash and decrypts it.
  Json _open_record(const RecordView& record) const;
  // Hashes, checks and decrypts the committed records; keeps pending ones.
  std::vector<Json> _decrypt_records(const Json& header, const std::vector<RecordView>& records,
                                     const std::function<Json(std::size_t)>& record_json);
  // Under the vault lock: the current file bytes, or VaultChanged when they are
  // not the generation this instance knows.
  std::optional<std::string> _check_disk_generation();
  std::unique_ptr<VaultLock> _held_lock;
};

}  // namespace tarnu
