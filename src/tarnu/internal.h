// The engine's internal face: the state behind a Tarnu and the operations that
// the engine's own files, its sibling modules (import merge, and later agents,
// devices, sync and backups) and the tests use. Front ends include tarnu.h only.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/ordered_map.h"
#include "crypto/crypto.h"
#include "json/json.h"
#include "tarnu/core_record.h"
#include "tarnu/entry_list.h"
#include "tarnu/keyring.h"
#include "tarnu/tarnu.h"

namespace tarnu {

class VaultLock;

// Everything a save writes. Small members are copied for a snapshot; the entry
// list and the keyring, which grow with the vault, record an edit's changes
// instead.
struct VaultData {
  std::optional<SecretBytes> vault_key;
  Json slots = Json::array();
  VaultCore core;
  Keyring keyring;
  EntryList entries;
  std::optional<Bytes> inbox_pub;
  // Records agents submitted, kept byte-identical until the human accepts them.
  OrderedMap<Json> raw_pending;
  std::string anchored_head;
  // The master slot was opened with less than this program's default salt or
  // costs: the next human save wraps VK in a fresh master slot (cleared by it).
  bool rewrap_master = false;
};

// The state of one Tarnu.
struct EngineState {
  std::string vault_file;
  SecretString secret_input;  // the master password this instance was made with
  std::string algo;           // "argon2id" or "pbkdf2", for newly made master slots
  std::optional<std::string> principal;  // "human" or an agent principal, once unlocked
  bool unlocked = false;
  bool legacy = false;
  std::optional<int> migrated_from;
  VaultData data;
  // The generation of the vault file this instance last read or wrote, as the
  // SHA-256 of its bytes (nullopt: there was no file). A save first checks that
  // the file on disk is still that generation.
  std::optional<Bytes> disk_digest;
  // Set for one save that must delete the rolling backup instead of refreshing
  // it (a vault-key rotation).
  bool drop_backup_on_next_save = false;
  // Set for one save that changes a credential (master password, recovery
  // phrase): the rolling backup becomes a copy of the new generation, so no copy
  // that still opens with the old credential is left beside the vault.
  bool backup_same_as_new_on_next_save = false;
  std::unique_ptr<VaultLock> held_lock;

  ~EngineState();
};

// Reaches the state behind a Tarnu (LevelDB's WriteBatchInternal pattern).
struct TarnuInternal {
  static EngineState& state(Tarnu& t) { return *t._s; }
  static const EngineState& state(const Tarnu& t) { return *t._s; }
};
inline EngineState& state_of(Tarnu& t) { return TarnuInternal::state(t); }
inline const EngineState& state_of(const Tarnu& t) { return TarnuInternal::state(t); }

// ---- Unlock (unlock.cpp) ----

// Unlocks when not yet unlocked (creating the vault when no file exists) and
// returns the live data.
VaultData& _require_unlocked(EngineState& s);
// PermissionError "agent sessions cannot perform {action}" for a non-human principal.
void _require_human(const EngineState& s, const std::string& action = "this operation");
// The vault file's text as a JSON document; VaultCorrupt naming what is wrong.
Json _vault_json(const std::string& text);
// ValueError for a service name an entry may not have (empty, or with a NUL).
void _check_service_name(const std::string& service);
// Reads the vault file as a JSON document and records its generation.
// VaultMissing when there is none; VaultCorrupt when it is not JSON.
Json _read_raw_file(EngineState& s);
// Decrypts the core and the committed entry records of a v3 document with
// `data.vault_key`, filling `data`.
void _decrypt_v3_contents(const Json& document, VaultData& data);
// Installs freshly opened data as the live state for `principal` and, for the
// human, runs the unlock tail.
void _install_unlocked(EngineState& s, VaultData data, const std::string& principal);
// When the data's master slot is weaker than the defaults and a human holds
// the vault, replaces it in place with a fresh one from the master password.
void _rewrap_weak_master(const EngineState& s, VaultData& data);
// Fresh KMETA, vault id and inbox key pair, and fresh keys for every entry (a
// new vault, or a re-key).
void _init_v3_material(VaultData& data);

// ---- Credentials (credentials.cpp) ----

// New DEK_pw (and DEK_totp) for the named entries, and a new KMETA when asked;
// the caller saves.
void _rotate_entry_keys(EngineState& s, const std::vector<std::string>& entry_ids,
                        bool rotate_kmeta = false);

// ---- Saving (persist.cpp) ----

// Writes the whole vault: fresh nonces for every record, the core, the agent
// bundles, an atomic replace with the rolling backup, then the anchor.
void _persist(EngineState& s);

// The one commit path: applies `change` to the live data, saves, and keeps the
// change only when the vault file was replaced. When anything fails before the
// replace, the data is put back as it was, so the instance still matches the
// file. (A failure after the replace keeps the change: the file holds it.)
template <class Change>
void _commit(EngineState& s, Change&& change);

// ---- Entries (tarnu.cpp) ----

// Index of the first entry whose service (and, when given, username) match
// exactly; -1 when none does.
long _find_index(EngineState& s, const std::string& service,
                 const std::optional<std::string>& username);
// Gives a new entry record its data keys and origin (the current principal).
void _register_new_entry(EngineState& s, const Json& record);

// ---- Steps later layers fill in (audit_seal.cpp, agent_bundles.cpp, agent_inbox.cpp) ----

// Audit chain and anchor checks at a human unlock (AuditAnchorError).
void _verify_audit_at_unlock(EngineState& s);
// Refreshes the anchor file after a save or an unlock.
void _anchor_checkpoint(EngineState& s);
// The `bundles` member of the vault document: agent id → encrypted bundle.
Json _issue_bundles(const EngineState& s);
// Retires agents whose tokens expired; true when any was retired.
bool _retire_expired_agents(EngineState& s);
// Accepts sealed pending entries; nullopt when nothing was pending.
std::optional<std::vector<std::string>> _process_pending(EngineState& s);

// ---- Older formats (legacy_v1.cpp, legacy_v2.cpp) ----
void _unlock_v2(EngineState& s, const Json& document);
void _unlock_v1(EngineState& s, const Json& document);

// ---------------------------------------------------------------- templates

// Small members of VaultData, copied before an edit.
struct VaultSnapshot {
  explicit VaultSnapshot(const VaultData& d)
      : vault_key(d.vault_key), slots(d.slots), core(d.core), inbox_pub(d.inbox_pub),
        raw_pending(d.raw_pending), anchored_head(d.anchored_head) {}
  void restore(VaultData& d) {
    d.vault_key = std::move(vault_key);
    d.slots = std::move(slots);
    d.core = std::move(core);
    d.inbox_pub = std::move(inbox_pub);
    d.raw_pending = std::move(raw_pending);
    d.anchored_head = std::move(anchored_head);
  }
  std::optional<SecretBytes> vault_key;
  Json slots;
  VaultCore core;
  std::optional<Bytes> inbox_pub;
  OrderedMap<Json> raw_pending;
  std::string anchored_head;
};

template <class Change>
void _commit(EngineState& s, Change&& change) {
  VaultData& data = _require_unlocked(s);
  VaultSnapshot before(data);
  const std::optional<Bytes> generation = s.disk_digest;
  data.entries.start_edit();
  data.keyring.start_edit();
  try {
    // Before the change, so a change that writes its own master slot (a new
    // password, a re-key) has the last word.
    _rewrap_weak_master(s, data);
    change(data);
    _persist(s);
  } catch (...) {
    if (s.disk_digest == generation) {
      data.entries.undo_edit();
      data.keyring.undo_edit();
      before.restore(data);
    } else {
      data.entries.keep_edit();
      data.keyring.keep_edit();
    }
    throw;
  }
  data.entries.keep_edit();
  data.keyring.keep_edit();
  data.rewrap_master = false;
}

}  // namespace tarnu
