// The engine's internal face: the state behind a Tarnu and the operations that
// the engine's own files, the agents module above it (src/agents) and the tests
// use. Sibling modules (devices, backups, the import merge) reach the vault
// through tarnu/registry.h; front ends include tarnu.h and the modules' public
// headers only.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fileio.h"
#include "base/ordered_map.h"
#include "crypto/crypto.h"
#include "json/json.h"
#include "tarnu/core_record.h"
#include "tarnu/entry_list.h"
#include "tarnu/keyring.h"
#include "tarnu/audit_log.h"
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
  // Records agents submitted, in file order, kept byte-identical until the
  // human accepts them. A list, not a map by id: ids are the agent's to choose,
  // and a repeated one must not make an earlier record vanish.
  std::vector<Json> raw_pending;
  std::string anchored_head;
  // The master slot was opened with less than this program's default salt or
  // costs: the next human save wraps VK in a fresh master slot (cleared by it).
  bool rewrap_master = false;
};

// A chain hash as raw bytes.
using AuditDigest = std::array<uint8_t, 32>;
std::string _digest_hex(const AuditDigest& d);
// 64 lowercase hex digits as a digest; nullopt for anything else.
std::optional<AuditDigest> _digest_of(const std::string& hex);

// What one pass over the log found for one record.
struct AuditRecordCheck {
  AuditDigest hash{};
  AuditDigest prev{};
  bool hash_ok = false;     // `hash` equals the chain hash recomputed over the record's own `prev`
  bool prev_empty = false;  // `prev` is ""
  bool prev_ok = false;     // `prev` is 64 lowercase hex digits (held in `prev`)
  enum class Mac : uint8_t { NotChecked, Ok, Exempt, UnknownAuthor, Bad } mac = Mac::NotChecked;
  std::string author_repr;  // for UnknownAuthor
};
struct AuditLogPass {
  bool exists = false;
  std::vector<AuditRecordCheck> checks;
  std::string text;  // every record formatted, when a format was given
};
// A generation of the vault file: the SHA-256 of its bytes and the number of
// records in its `entries` list (how far the ones this instance knows reach,
// so that pending records an agent appended since can be told apart).
struct DiskGeneration {
  Bytes digest;
  std::size_t records = 0;
  // The file this instance read or wrote, when known: while it is still the
  // one at the path, a save need not read it again to know it is unchanged.
  std::optional<FileIdentity> identity;
  bool operator==(const DiskGeneration&) const = default;
};

// Why a pending record is still pending.
enum class PendingFault : uint8_t {
  Waiting,         // acceptable: a later unlock takes it (this one took its MAX_PENDING_ENTRIES)
  Malformed,       // its id is not 32 lowercase hex digits, it names no author
  IdCommitted,     // its id is a committed entry's
  IdRepeated,      // another pending record has the same id
  UnknownAuthor,   // its author is not enrolled (never was, or was retired)
  AuthorInactive,  // its author is disabled, expired or lacks "write": waits for the human
  BadMac,          // the author MAC does not hold
  Unreadable,      // the MAC holds, but the contents do not open as an entry
  Duplicate,       // an entry has its service and username
};
constexpr std::size_t PENDING_FAULTS = 9;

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
  // The generation of the vault file this instance last read or wrote
  // (nullopt: there was no file). A save first checks that the file on disk is
  // still that generation.
  std::optional<DiskGeneration> disk;
  // How long the vault's text was when last read or written, its bundles
  // left out: about what the next save's text takes.
  std::size_t text_bytes = 0;
  // Set for one save that must delete the rolling backup instead of refreshing
  // it (a vault-key rotation).
  bool drop_backup_on_next_save = false;
  // Set for one save that changes a credential (master password, recovery
  // phrase): the rolling backup becomes a copy of the new generation, so no copy
  // that still opens with the old credential is left beside the vault.
  bool backup_same_as_new_on_next_save = false;
  std::unique_ptr<VaultLock> held_lock;
  // Set by a caller (the audit reset) so that a failed audit check at the
  // next human unlock moves the suspect log and anchor aside instead of
  // refusing the vault.
  bool anchor_recovery = false;
  // Whether an unlock that finds no file creates the vault, and whether it did.
  bool create_when_missing = true;
  bool created_vault = false;
  // Where that recovery moved the audit log, if it did.
  std::optional<std::string> audit_log_set_aside;
  // An audit report asked for before the unlock (prepare_audit_report), and
  // the unlock's reading of the log made for it, with the log file it read.
  std::optional<AuditRecordFormat> audit_report_format;
  std::optional<AuditLogPass> audit_report_pass;
  std::optional<FileIdentity> audit_report_identity;
  // Where this unlock's migration from format 2 keeps the old file.
  std::optional<std::string> migration_backup;
  // Why each agent submission the last human unlock left is still pending.
  std::vector<PendingFault> pending_left_at_unlock;
  // The entries the last human unlock accepted from agents, in vault order:
  // entry id and the author's agent id.
  std::vector<std::pair<std::string, std::string>> accepted_at_unlock;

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
// VaultChanged unless the vault file is still the generation this instance
// knows, or that generation with pending records appended (which a save takes
// over). Call under the vault lock, before work that must not start when the
// save that follows would be refused.
void _require_disk_generation(const EngineState& s);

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
// Index of the entry with exactly this id; -1 when none has it.
long _find_id_index(EngineState& s, const std::string& id);
// The index of an id, or NotFoundError "no entry with id: {id}".
std::size_t _require_id_index(EngineState& s, const std::string& id);
// A copy of the entry at `i` (an index _find_index gave), opened alone when
// the list is still sealed.
Json _entry_copy(EngineState& s, std::size_t i);
// Gives a new entry record its data keys and origin: the current principal,
// or `origin` when given (an import records "import").
void _register_new_entry(EngineState& s, const Json& record,
                         const std::optional<std::string>& origin = std::nullopt);

// ---- Audit log and anchor (audit_log.cpp, audit_seal.cpp) ----

// Reads the log once: every record's chain check and, with `keys`, the MAC of
// every record from index `mac_since` on. JsonParseError (the parser's
// reason, or "line N is not a JSON object") for an unreadable line; FileError
// when the file cannot be read.
AuditLogPass _read_audit_log(const std::string& log_path, const AuditMacKeys* keys, int64_t mac_since,
                             const AuditRecordFormat* format, FileIdentity* identity = nullptr);

// One reading of the audit log with its chain checked; `hashes` holds every
// record's hash in order while the chain is intact.
struct AuditScan {
  AuditChainState state;
  std::vector<AuditDigest> hashes;
  bool exists = false;
};
AuditScan _scan_audit_log(const std::string& log_path);
// Lines of only white space are skipped when the log is read.
bool _blank_audit_line(std::string_view line);
// The MAC exemption of a record from its `agent`, `action` and `result` texts
// (nullopt when a member is absent or not a text); _mac_exempt on a record.
bool _mac_exempt_fields(std::optional<std::string_view> agent, std::optional<std::string_view> action,
                        std::optional<std::string_view> result);
// The chain check of a reading already made.
AuditScan _scan_from_pass(const AuditLogPass& pass);
// Every author's MAC keys (see audit_mac_keys) of unlocked data.
AuditMacKeys _audit_mac_keys(const VaultData& data);
SecretBytes _human_audit_mac_key(const SecretBytes& vault_key);
// Where the human key of the vault key about to be replaced is kept among the
// retired audit keys.
std::string _retired_human_key_name(const std::string& vault_id);

// What the audit steps of a human unlock found.
struct AuditAtUnlock {
  std::string head;
  int64_t count = 0;
  bool recovered = false;
  AuditScan scan;  // the reading the checks used, for the checkpoint after them
};
// The audit chain, the seal and the anchor checked at a human unlock
// (AuditAnchorError), or, in recovery mode, the suspect files moved aside.
AuditAtUnlock _verify_audit_at_unlock(EngineState& s);
// The anchor's checks (AuditAnchorError); sets the core's anchor_seq and the
// anchored head.
void _verify_anchor(EngineState& s, const AuditScan& scan);
// "{...}" MAC of an anchor record under the vault key, as lowercase hex.
std::string _anchor_mac(const SecretBytes& vault_key, const std::string& vault_id, int64_t seq,
                        const std::string& head, int64_t count);
// Moves the audit log and the anchor, each if present, to ".suspect-{seconds}".
void _move_audit_files_aside(EngineState& s);
// Writes or refreshes the anchor file (human principal only); `known` is a
// reading of the log this caller already made.
void _anchor_checkpoint(EngineState& s, const AuditScan* known = nullptr);
// Replaces the anchor with one that vouches for no records, under `seq`: the
// audit reset's step between saving the cleared seal and moving the log
// away, so that neither the log nor its absence contradicts the anchor. `seq`
// must be at most one above the anchor sequence in the core on disk.
void _anchor_empty_chain(EngineState& s, int64_t seq);

// ---- Steps later layers fill in (agent_bundles.cpp, agent_inbox.cpp) ----
// The `bundles` member of one save's vault document (agent id → encrypted
// bundle, written as the document writer writes it). The bundles run to
// megabytes each, so they are not put into the document text: the text holds
// everything around the value, and the writer takes the value as parts
// (TextProgress) while the bundles are sealed, each into a buffer that can be
// used again for a later bundle once the file has it.
class BundleIssue {
 public:
  // Which agents get a bundle this save (one clock reading for all of them)
  // and which entries each covers.
  explicit BundleIssue(const EngineState& s);
  ~BundleIssue();
  BundleIssue(const BundleIssue&) = delete;
  BundleIssue& operator=(const BundleIssue&) = delete;

  // Whether entry `i` (of s.data.entries) goes into any bundle.
  bool covers(std::size_t i) const;
  // Entry i's target text, made from the metadata text that sealing its
  // record has just written. Called for every covered entry, in vault order
  // within each half of the entries (`half` 0 for the entries before
  // the middle, 1 for the rest, as split_in_two divides them), each half on
  // one thread.
  void add_target(std::size_t half, std::size_t i, const Json& entry, const EntryKeys& keys,
                  std::string_view meta_text);
  // Marks where the member's value goes in `out`, the document text so far,
  // and makes the value's text around its ciphertexts.
  void lay_out(std::string& out);
  // The whole document as parts: `text` (the document with nothing where the
  // value goes) around the value's parts, the ciphertexts among them to be
  // filled in by seal().
  std::vector<TextProgress::Part> parts(std::string_view text) const;
  // Where the value goes in the document text.
  std::size_t value_at() const { return at_; }
  // Whether any ciphertext is left to fill in.
  bool sealing_needed() const;
  // Whether every agent id was written as plain text, so that a reading of
  // the file finds the value in the shape generation_digest() leaves out.
  bool plain() const { return plain_; }
  // Seals every bundle and hands each ciphertext to `progress` (made from
  // parts()). With `reuse`, a few buffers serve every bundle in turn, each
  // taken again once the reader is past the bundle it held; without, every
  // bundle keeps its own until this object goes.
  void seal(TextProgress& progress, bool reuse, const std::string& path);
  // Feeds `hash` the value as the generation digest reads it in the file:
  // `{}` when it has the written shape (plain()), which needs no ciphertext;
  // else its whole text, only after seal() without `reuse`.
  void hash_value(crypto::Sha256& hash) const;

 private:
  struct Plan;
  // The value's parts in order: each agent's text before its ciphertext,
  // the ciphertext (as sealed without reuse, else not given), the blob's end;
  // then the value's end. `{}` alone when no agent gets a bundle.
  std::vector<TextProgress::Part> value_parts() const;

  std::unique_ptr<Plan> plan_;
  std::size_t at_ = 0;
  bool plain_ = true;
};
// Retires agents whose tokens expired; true when any was retired.
bool _retire_expired_agents(EngineState& s);
// The plain-language reason, as the human is shown it.
const char* _pending_fault_text(PendingFault fault);
// A record still pending after a pass: its id (empty when not a text) and why.
struct LeftRecord {
  std::string id;
  bool id_is_text = false;
  PendingFault fault = PendingFault::Waiting;
};
struct PendingPass {
  std::vector<std::string> accepted;  // ids, in file order
  std::vector<LeftRecord> left;       // every record left, in file order
};
// Accepts sealed pending entries from agents that may still submit: at most
// MAX_PENDING_ENTRIES, in file order; records that can never be accepted take
// none of those places. Opens at most MAX_PENDING_RECORDS records.
PendingPass _process_pending(EngineState& s);
// After the unlock's acceptance and retirements: notes what was left for the
// front end (EngineState::pending_left_at_unlock) and the ids agents cannot
// judge for themselves (VaultCore::pending_left). True when the latter
// changed, so the unlock must save for the bundles to carry it.
bool _settle_pending_left(EngineState& s, std::vector<LeftRecord> left);
// Notes the entries from `first` on (those the unlock's acceptance and the
// retirement of expired agents appended) with the agents that wrote them.
void _note_accepted_at_unlock(EngineState& s, std::size_t first);
// What the next unlock would make of each pending record (Waiting for the
// ones it would accept), in file order; changes nothing.
std::vector<PendingFault> _judge_pending(const EngineState& s);
// The pending record's sealed metadata as it opens under the inbox key, or
// nullopt. Anyone may seal to the inbox: this is what the record claims.
std::optional<Json> _open_pending_meta(const VaultData& data, std::size_t index);
// Accepts the pending record at `index` on the human's word: every check of
// the unlock holds except that an entry may already have its service and
// username. Returns the new entry's id; ValueError naming the fault otherwise.
// The caller saves.
std::string _accept_pending_on_word(EngineState& s, std::size_t index);
// The 32-byte key a standard base64 text holds; nullopt for anything else
// (not a text, not base64, another length).
std::optional<SecretBytes> _b64_key32(const Json& text);
// Accepts the pending entries an agent about to be retired had submitted,
// checked under its still-registered key; the caller retires it.
void _accept_pending_of_retiring(EngineState& s, const std::string& agent_id);

// ---- Agents: coverage, retirement and key rotation (agent_bundles.cpp) ----
// The one coverage rule (agents.h _scope_covers) over scopes as the registry
// stores them.
bool _scope_covers_entry(const Json& scopes, const Json& entry);
bool _scopes_hold_list(const Json& scopes);
// Ids of the entries the scopes cover, in vault order.
std::vector<std::string> _covered_entry_ids(const VaultData& data, const Json& scopes);
// Keeps a retired MAC key (base64 text) under the agent's id, or under
// "{id}@{n}" when that name already holds an older key of the same id.
void _keep_retired_key(Json& retired, const std::string& agent_id, const Json& key);
// Fresh keys for everything the agent could read or wrote: the entries its
// scopes cover, those of origin "agent:" + id, and KMETA when it may list.
void _rotate_agent_reach(EngineState& s, const std::string& agent_id, const Json& record);
// Drops the agent (record and slot), keeps its MAC keys among the retired
// ones and rotates its reach; the caller saves. Unknown ids: nothing.
void _retire_agent(EngineState& s, const std::string& agent_id);
// Entries an edit took out of some agent's coverage get fresh data keys, so
// an agent cannot decrypt what the entry holds from now on. `before` is the
// entry as it was.
void _rotate_if_uncovered(EngineState& s, const Json& before, const Json& after);

// ---- Older formats (legacy_v1.cpp, legacy_v2.cpp) ----
// Opens a format-2 document with the master password and migrates it.
void _unlock_v2(EngineState& s, Json document);
// Opens a format-1 document (anything without the "TNVLT" token) with the
// master password and migrates it.
void _unlock_legacy(EngineState& s, const Json& document);
// The entries of a format-2 document under its vault key, each normalised and
// with an id of its own. VaultCorrupt "vault contents failed to decrypt".
std::vector<Json> _decrypt_v2_contents(const Json& document, const SecretBytes& vault_key);
// Writes ".v2.bak": the document without its agent slots. A copy already there
// (under that name or one ".v2.bak.N" beside it) is kept; a different file
// under the name is left alone and the copy goes to the next free name.
// Returns the path that holds the copy; `created`, when given, learns whether
// this call wrote it.
std::string _write_migration_backup(const EngineState& s, const Json& document, bool* created = nullptr);
// The recovery slot of the old file, rebuilt around the new vault key.
struct RecoveryWrapping {
  SecretBytes wrapping_key;
  std::string salt_text;
};
// The old master slot opened with a password: the vault key (nullopt when the
// password does not fit) and, when the slot has exactly the salt size and
// costs a new slot of `algo` gets, the derived key and those parameters, to
// wrap the new vault key without deriving again. ValueError for a malformed
// slot, TarnuError when the derivation fails.
struct MasterOpening {
  std::optional<SecretBytes> vault_key;
  std::optional<SecretBytes> wrapping_key;
  Json params;
};
MasterOpening _open_old_master(std::string_view password, const std::string& algo, const Json& slot);
// A new vault key and the slots rebuilt for it in `data`: a master slot when
// the master password opens the old one (`master_opened`: it already did, on
// the password path; null: the instance's password is tried), a recovery
// slot when `recovery` is given; every other slot is dropped.
void _rotate_vk_for_migration(EngineState& s, VaultData& data, const Json& document,
                              const SecretBytes& old_vault_key,
                              const std::optional<RecoveryWrapping>& recovery,
                              const MasterOpening* master_opened);
// Gives the entries in `data` fresh v3 keys, empties every registry, and runs
// the unlock tail, which saves the first v3 file.
void _migrate_to_v3(EngineState& s, VaultData data, int source_version);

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
  std::vector<Json> raw_pending;
  std::string anchored_head;
};

template <class Change>
void _commit(EngineState& s, Change&& change) {
  VaultData& data = _require_unlocked(s);
  VaultSnapshot before(data);
  const std::optional<DiskGeneration> generation = s.disk;
  data.entries.start_edit();
  data.keyring.start_edit();
  try {
    // Before the change, so a change that writes its own master slot (a new
    // password, a re-key) has the last word.
    _rewrap_weak_master(s, data);
    change(data);
    _persist(s);
  } catch (...) {
    if (s.disk == generation) {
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
