// The vault engine: one Tarnu object holds one vault in memory for one principal.
//
// Construct it with the master password, the key-derivation choice and the vault
// path (nothing is read), then call unlock() or any entry operation, which
// unlocks on first use and creates the vault when no file exists. Every
// mutating call writes the whole vault back (an atomic replace with a rolling
// backup) before it returns; a refused or failed call leaves the file and the
// instance as they were.
//
// Errors: ValueError (bad input), NotFoundError (no such entry),
// PermissionError (reserved to the human principal), and the TarnuError family
// (base/errors.h): WrongPassword, VaultCorrupt (AuditAnchorError when the agent
// audit log beside the vault fails its checks), VaultMissing, VaultChanged
// (another process replaced the file since this instance read it; pending
// records agents appended meanwhile are not a change: a save carries them). Failures to
// read or write files raise FileError (base/fileio.h).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/errors.h"
#include "crypto/secret.h"
#include "json/json.h"
#include "tarnu/entry_record.h"
#include "totp/totp.h"

namespace tarnu {

struct EngineState;
struct TarnuInternal;

constexpr std::size_t MIN_MASTER_PASSWORD_LENGTH = 12;  // code points
constexpr const char* VAULT_FORMAT = "TNVLT";
// The lossless plaintext export (export_vault_to_json).
constexpr const char* EXPORT_FORMAT = "TNEXP";
constexpr int64_t EXPORT_VERSION = 1;
constexpr int VAULT_VERSION = 3;
constexpr std::size_t MIN_GENERATED_PASSWORD_LENGTH = 16;
constexpr int DEFAULT_ROTATE_DAYS = 180;
constexpr int ROTATION_DUE_SOON_DAYS = 14;

// Message of a save refused because another process replaced the file meanwhile.
inline const std::string VAULT_CHANGED_MESSAGE =
    "the vault changed on disk since it was opened — open it again and retry";

// ---- Rotation reminders (rotation.cpp); no vault needed ----

// Absent (null) stays null; a boolean or non-whole number, or a negative one, is
// a ValueError naming `what`. Returns the period as a JSON integer or null.
Json _validate_rotate_days(const Json& value, const std::string& what = "rotation period");
// Status map {password_set_at, rotate_days, due_at, days_left, state} of an entry.
Json rotation_status(const Json& entry, const Json& vault_default,
                     std::optional<int64_t> now = std::nullopt);
// The plain-language line both front ends show for an entry.
std::string rotation_line(const Json& entry, const Json& vault_default,
                          std::optional<int64_t> now = std::nullopt);

class Tarnu {
 public:
  // Checks the password (non-empty UTF-8 of at least 12 code points) and the
  // algorithm ("argon2id" or "pbkdf2"): ValueError. Touches no file.
  explicit Tarnu(SecretString master_password, std::string algo = "argon2id",
                 std::string vault_path = "vault.tarnu");
  // The same without the password checks (the recovery flow checks the new
  // master password itself).
  struct Unchecked {};
  Tarnu(Unchecked, SecretString master_password, std::string algo, std::string vault_path);
  ~Tarnu();  // wipes every secret the instance holds
  Tarnu(const Tarnu&) = delete;
  Tarnu& operator=(const Tarnu&) = delete;

  // ---- Vault file and unlock ----

  // Opens the vault with the master password and returns the entries (read-only;
  // valid until the next call on this instance). Creates and writes a new vault
  // when no file exists; may save (accepting agent entries, retiring expired
  // agents). WrongPassword, VaultCorrupt, VaultChanged.
  const std::vector<Json>& unlock();
  bool is_unlocked() const;
  // The vault file's path as given.
  const std::string& vault_file() const;
  // The format version this unlock migrated the file from, if it did.
  std::optional<int> migrated_from() const;
  // After a migration from format 2: the file that keeps the vault as it was
  // (normally the vault path + ".v2.bak"; another name when a different file
  // already had that one).
  std::optional<std::string> migration_backup() const;
  // Keeps the vault lock for the rest of this object's life, so that concurrent
  // short-lived processes queue instead of refusing each other's saves. Call
  // before the first unlock. AgentAuthError "vault is busy …" after 15 s.
  void hold_vault_lock();
  // Recovery mode for the audit reset: a failed audit check at the next human
  // unlock moves the suspect log and anchor aside (".suspect-{seconds}") and
  // opens the vault with an empty log instead of refusing it.
  void set_anchor_recovery(bool on);
  // Off: an unlock that finds no vault file creates none and throws
  // VaultMissing instead, so an action that only reads cannot leave a new
  // vault behind in the wrong folder. On by default.
  void set_create_when_missing(bool on);
  // True once this instance created the vault file (no file was there).
  bool created_vault() const;

  // ---- Entries (unlock first when needed; entry_ops.cpp) ----

  // Copies of all entries in vault order.
  std::vector<Json> list_entries();
  // A copy of the first entry with that service (and username when given).
  // NotFoundError "no entry for service: {service}".
  Json get_entry(const std::string& service,
                 const std::optional<std::string>& username = std::nullopt);
  // Adds a new entry and saves; returns the stored record. ValueError for an
  // empty service or an existing service/username pair.
  Json add_entry(const Json& entry);
  // Changes the ENTRY_FIELDS members given in `fields` and saves; a new password
  // renews the password date. NotFoundError; ValueError for a bad rotate_days.
  Json update_entry(const std::string& service, const std::optional<std::string>& username,
                    const Json& fields);
  // Removes an entry and saves; returns it. Human only. NotFoundError.
  Json delete_entry(const std::string& service,
                    const std::optional<std::string>& username = std::nullopt);
  // Entries whose service, username, URL, notes or a tag contain the query,
  // ignoring case (all of them for an empty query). Passwords are never searched.
  std::vector<Json> search_entries(const std::optional<std::string>& query = std::nullopt);
  // A random password of printable ASCII; needs no vault. ValueError below 16 or
  // above 4096 characters.
  static SecretString generate_password(int64_t length = MIN_GENERATED_PASSWORD_LENGTH);
  // Sets the password of the entry for service (and fields["username"]) or adds
  // a new entry; saves.
  void save_password(const std::string& service, const std::string& password,
                     const Json& fields = Json::object());
  // The password of the first entry for service. NotFoundError.
  std::string get_password(const std::string& service);
  // The current TOTP code of an entry. NotFoundError; ValueError when it has no secret.
  std::string totp_for(const std::string& service,
                       const std::optional<std::string>& username = std::nullopt,
                       std::optional<int64_t> at = std::nullopt);
  // How an entry's codes are made (algorithm, digits, period), read from its
  // stored secret: SHA1/6/30 for a bare base32 key, an otpauth URI's own
  // parameters otherwise. NotFoundError; ValueError when it has no secret or
  // the URI asks for parameters that are not supported.
  totp::TotpParams totp_parameters(const std::string& service,
                                   const std::optional<std::string>& username = std::nullopt);
  // Writes every entry as plaintext CSV to `path` (mode 0600). Human only.
  // (success, message); (false, "Auth Failed") for an empty vault. ValueError
  // when `path` is the vault or its backup.
  std::pair<bool, std::string> export_vault_to_csv(const std::string& path = "tarnu_export.csv");
  // Writes every member of every entry, TOTP secrets included, as indented
  // JSON {"format": EXPORT_FORMAT, "version": EXPORT_VERSION, "entries": [...]}
  // to `path` (mode 0600), for moving out or back in without loss. The same
  // results and refusals as export_vault_to_csv.
  std::pair<bool, std::string> export_vault_to_json(const std::string& path = "tarnu_export.json");

  // ---- Entries by id (entry_ops.cpp) ----
  // Two entries may share a service and username (an import's keep_both makes
  // them), so front ends address one entry by its id. Each call takes a full
  // id; NotFoundError "no entry with id: {id}" when no entry has it.

  // The full id of the one entry whose id starts with `prefix` (at least 6 hex
  // digits, either case, blanks around ignored). ValueError when the prefix is
  // too short, not hex or matches several entries; NotFoundError when none.
  std::string resolve_entry_id(const std::string& prefix);
  // Copies of every entry with that service (and username when given), in
  // vault order, so a front end can tell one match from several.
  std::vector<Json> matching_entries(const std::string& service,
                                     const std::optional<std::string>& username = std::nullopt);
  Json get_entry_by_id(const std::string& id);
  std::string get_password_by_id(const std::string& id);
  // As update_entry, delete_entry (human only), mark_password_changed and totp_for.
  Json update_entry_by_id(const std::string& id, const Json& fields);
  Json delete_entry_by_id(const std::string& id);
  Json mark_password_changed_by_id(const std::string& id,
                                   std::optional<int64_t> when = std::nullopt);
  std::string totp_for_id(const std::string& id, std::optional<int64_t> at = std::nullopt);
  // Who added the entry: "human", "import" or "agent:" + agent id; empty when
  // nothing is recorded for that id.
  std::string entry_origin(const std::string& entry_id);

  // ---- Rotation reminders (rotation.cpp) ----

  // {"default_rotate_days": days or null}.
  Json vault_settings();
  // Sets the vault's default rotation period and saves. Human only; ValueError.
  Json set_default_rotate_days(const Json& value);
  // Records that the password was changed at `when` (default now) and saves.
  Json mark_password_changed(const std::string& service,
                             const std::optional<std::string>& username = std::nullopt,
                             std::optional<int64_t> when = std::nullopt);
  // One row per entry {service, username, id, + rotation_status}, overdue first.
  std::vector<Json> rotation_report(std::optional<int64_t> now = std::nullopt);
  // Entries overdue or due within ROTATION_DUE_SOON_DAYS.
  int64_t rotation_due_count(std::optional<int64_t> now = std::nullopt);

  // ---- Recovery slot, wrapped-key slots and credential changes (credentials.cpp) ----

  // Makes a new BIP-39 phrase, (re)places the recovery slot and saves; returns
  // the phrase. Human only.
  std::string setup_recovery(int strength = 128);
  std::string rotate_recovery(int strength = 128);
  // Makes `phrase` (a valid BIP-39 phrase, e.g. from recovery::generate_mnemonic)
  // the recovery phrase, replacing any, and saves. Lets a front end show the
  // phrase and have it typed back before it becomes the only way in. Human
  // only; ValueError for a phrase that is not valid BIP-39.
  void set_recovery_phrase(const std::string& phrase);
  bool has_recovery();
  // Opens the vault with the recovery phrase instead of the master password
  // (reads the file afresh; may save). WrongPassword for a phrase that is not
  // valid BIP-39 (checked before any derivation) or does not match.
  const std::vector<Json>& unlock_via_recovery(const std::string& phrase);
  // What check_recovery_phrase found.
  struct RecoveryCheck {
    std::size_t entries = 0;
    // Set when the vault is in an older format and was left as it was.
    std::optional<int> unmigrated_format;
  };
  // Proves that the phrase opens the vault. A v3 vault is unlocked as by
  // unlock_via_recovery; a format-2 vault is only decrypted and nothing is
  // written: migrating it by the phrase alone would leave it without a master
  // slot (recover() migrates and sets a new master password at once).
  RecoveryCheck check_recovery_phrase(const std::string& phrase);
  // Opens with the phrase and sets a new master password; returns the instance.
  static std::unique_ptr<Tarnu> recover(const std::string& vault_path, const std::string& phrase,
                                        const SecretString& new_password);
  // Replaces the master slot under a new password and saves. Human only; ValueError.
  void change_master(const SecretString& new_password);
  // Adds (or replaces) a slot wrapping VK under a 32-byte key and saves. Human
  // only; ValueError for a reserved id ("master", "recovery", "agent:…").
  Json add_wrapped_slot(const std::string& slot_id, const SecretBytes& wrapping_key,
                        const Json& params = nullptr);
  void remove_wrapped_slot(const std::string& slot_id);
  // The slot as it stands in the file (no unlock), or nullopt.
  std::optional<Json> get_slot(const std::string& slot_id);
  // Opens the vault with a wrapped-key slot for `principal`.
  const std::vector<Json>& unlock_via_wrapped_key(const std::string& slot_id,
                                                  const SecretBytes& wrapping_key,
                                                  const std::string& principal);
  // Replaces VK, KMETA, every data key, the inbox key pair and the vault id;
  // drops agents, the recovery slot and the rolling backup. Human only.
  // {"agents_dropped": n, "recovery_dropped": bool}
  Json rotate_vault_key();

  // ---- Import (src/importers/merge.cpp) ----

  // Adds parsed import records (importers/importers.h) under a conflict
  // policy ("skip", "overwrite" or "keep_both") and saves once. Human only.
  // Returns {added, duplicates, conflicts, overwritten, kept_both,
  // skipped_conflicts}; nothing is written when nothing was added, overwritten
  // or kept. New entries get fresh ids, keys and dates and no password date; an
  // overwritten password loses its date too.
  Json import_entries(const std::vector<Json>& records, const std::string& on_conflict = "skip");

 private:
  friend struct TarnuInternal;
  std::unique_ptr<EngineState> _s;
};

}  // namespace tarnu
