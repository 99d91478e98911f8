// Key slots and credential changes: the recovery phrase, the master password,
// generic wrapped-key slots, and the two operations that replace keys instead of
// re-wrapping them (entry-key rotation and the whole-vault re-key).
//
// VK never changes when a credential is added or replaced; only the slot that
// wraps it does. So a copy of the file made before such a change still opens
// with the credential it had then. rotate_vault_key is the one operation that
// makes every older copy useless, which is why it also removes the rolling backup.

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "recovery/recovery.h"
#include "base/fileio.h"
#include "tarnu/tarnu.h"

namespace tarnu {

namespace {

const Json* first_slot(const Json& slots, const std::string& id) {
  if (!slots.is_array()) return nullptr;
  for (const Json& s : slots)
    if (s.is_object() && s.contains("id") && s["id"] == id) return &s;
  return nullptr;
}

const Json& doc_slots(const Json& doc) {
  static const Json empty = Json::array();
  if (!doc.is_object()) return empty;
  auto it = doc.find("slots");
  return it == doc.end() ? empty : *it;
}

// The document's `version` when it is a "TNVLT" file, else -1.
int64_t tnvlt_version(const Json& doc) {
  if (!doc.is_object() || !doc.contains("format") || doc["format"] != VAULT_FORMAT) return -1;
  const Json& v = doc.contains("version") ? doc["version"] : Json();
  if (v.is_boolean() || !v.is_number_integer()) return -1;
  return v.get<int64_t>();
}

// The slot list without any slot of that id, then `slot` at the end.
Json replace_slot(const std::optional<Json>& slots, const std::string& id, Json slot) {
  Json out = Json::array();
  if (slots && slots->is_array())
    for (const Json& s : *slots)
      if (!(s.is_object() && s.contains("id") && s["id"] == id)) out.push_back(s);
  if (!slot.is_null()) out.push_back(std::move(slot));
  return out;
}

void check_new_master_password(const std::string& pw) {
  if (!is_valid_utf8(pw)) throw ValueError("master password is not valid UTF-8 text");
  if (utf8_length(pw) < MIN_MASTER_PASSWORD_LENGTH)
    throw ValueError("master password must be at least " +
                     std::to_string(MIN_MASTER_PASSWORD_LENGTH) + " characters");
}

// Slot ids with a fixed meaning that the generic slot operations must not touch:
// replacing "master" would lock the owner out, and a VK-wrapping "agent:" slot
// would hand an agent the whole vault instead of its bundle key.
void check_generic_slot_id(const std::string& id) {
  if (id.empty()) throw ValueError("slot id must be a non-empty string");
  if (id == "master" || id == "recovery" || id.rfind("agent:", 0) == 0)
    throw ValueError("slot id " + repr(id) + " is reserved");
}

// Everything a key change rewrites, so a save that never reached the disk can
// be undone and the instance stays consistent with the file it came from.
struct KeyState {
  std::string secret_input;
  std::optional<SecretBytes> vault_key;
  std::optional<Json> slots;
  Json agents;
  Json retired_audit_keys;
  Json retired_pending_keys;
  std::optional<Bytes> backup_recovery_pub;
  OrderedMap<Json> raw_pending;
  std::optional<SecretBytes> kmeta;
  std::string vault_id;
  std::optional<SecretBytes> inbox_priv;
  std::optional<Bytes> inbox_pub;
  OrderedMap<EntryKeys> deks;
  OrderedMap<std::string> origins;
  OrderedMap<std::string> entry_hashes;
  int64_t anchor_seq = 0;
  std::string anchored_head;

  explicit KeyState(const Tarnu& t)
      : secret_input(t.secret_input),
        vault_key(t._vault_key),
        slots(t._slots),
        agents(t._agents),
        retired_audit_keys(t._retired_audit_keys),
        retired_pending_keys(t._retired_pending_keys),
        backup_recovery_pub(t._backup_recovery_pub),
        raw_pending(t._raw_pending),
        kmeta(t._kmeta),
        vault_id(t._vault_id),
        inbox_priv(t._inbox_priv),
        inbox_pub(t._inbox_pub),
        deks(t._deks),
        origins(t._origins),
        entry_hashes(t._entry_hashes),
        anchor_seq(t._anchor_seq),
        anchored_head(t._anchored_head) {}
  ~KeyState() { secure_wipe(secret_input.data(), secret_input.capacity()); }

  void restore(Tarnu& t) const {
    t.secret_input = secret_input;
    t._vault_key = vault_key;
    t._slots = slots;
    t._agents = agents;
    t._retired_audit_keys = retired_audit_keys;
    t._retired_pending_keys = retired_pending_keys;
    t._backup_recovery_pub = backup_recovery_pub;
    t._raw_pending = raw_pending;
    t._kmeta = kmeta;
    t._vault_id = vault_id;
    t._inbox_priv = inbox_priv;
    t._inbox_pub = inbox_pub;
    t._deks = deks;
    t._origins = origins;
    t._entry_hashes = entry_hashes;
    t._anchor_seq = anchor_seq;
    t._anchored_head = anchored_head;
  }
};

// Applies `change` to the instance and saves. When anything fails before the
// vault file was replaced, the in-memory state is put back, so the instance
// still matches the file. (A failure after the replace, in the anchor
// checkpoint, keeps the new state: it is what the file now holds.)
template <class Change>
void change_and_persist(Tarnu& t, Change&& change) {
  KeyState before(t);
  const std::optional<Bytes> generation = t._disk_digest;
  try {
    change();
    t._persist();
  } catch (...) {
    if (t._disk_digest == generation) before.restore(t);
    throw;
  }
}

// Runs an unlock by another credential. The file is always read afresh, which
// moves the instance's notion of the on-disk generation; when the attempt
// fails, an instance that was open keeps working against the generation it
// knew, and one whose keys were already replaced is left locked, so its next
// use reads the file again instead of saving half-replaced state.
template <class Fn>
std::vector<Json>& guarded_unlock(Tarnu& t, Fn&& body) {
  const std::optional<Bytes> generation = t._disk_digest;
  bool keys_replaced = false;
  try {
    return body(keys_replaced);
  } catch (...) {
    if (keys_replaced)
      t._entries.reset();
    else
      t._disk_digest = generation;
    throw;
  }
}

// Opens a slot with a derived or supplied key; a malformed slot is a damaged vault.
std::optional<SecretBytes> unwrap_or_corrupt(const Json& slot, const SecretBytes& key,
                                             const char* what) {
  try {
    return Tarnu::_unwrap_slot(slot, key);
  } catch (const std::exception&) {
    throw VaultCorrupt(std::string("vault has a damaged ") + what);
  }
}

void remove_ignoring_errors(const std::string& path) { ::unlink(path.c_str()); }

}  // namespace

// ---------------------------------------------------------------- recovery phrase

std::string Tarnu::setup_recovery(int strength) {
  _require_human("manage recovery");
  _require_unlocked();
  std::string phrase = recovery::generate_mnemonic(strength);
  _set_recovery_slot(phrase, recovery::derive_recovery_key);
  return phrase;
}

std::string Tarnu::rotate_recovery(int strength) { return setup_recovery(strength); }

bool Tarnu::has_recovery() {
  _require_unlocked();
  return _slots && first_slot(*_slots, "recovery") != nullptr;
}

void Tarnu::_set_recovery_slot(
    const std::string& phrase,
    const std::function<SecretBytes(const std::string& phrase, const Bytes& salt)>& wrap_fn) {
  _require_unlocked();
  crypto::X25519KeyPair backup = recovery::recovery_backup_keypair(phrase, _vault_id);
  Bytes salt = crypto::random_bytes(16);
  SecretBytes wrapping = wrap_fn(phrase, salt);
  Json params = Json::object();
  json_append(params, "salt", _b64e(salt));
  json_append(params, "time_cost", ARGON2_TIME_COST);
  json_append(params, "memory_cost", ARGON2_MEMORY_COST);
  json_append(params, "parallelism", ARGON2_PARALLELISM);
  Json slot = _make_slot("recovery", wrapping, params);
  change_and_persist(*this, [&] {
    _slots = replace_slot(_slots, "recovery", std::move(slot));
    _backup_recovery_pub = backup.pub;
  });
}

std::vector<Json>& Tarnu::unlock_via_recovery(const std::string& phrase) {
  // Checked before the file is read: a mistyped phrase costs no key derivation.
  if (!recovery::validate_mnemonic(phrase))
    throw WrongPassword("recovery phrase is not a valid BIP-39 phrase");
  return guarded_unlock(*this, [&](bool& keys_replaced) -> std::vector<Json>& {
    Json doc = _read_raw_file();
    const int64_t version = tnvlt_version(doc);
    if (version != 2 && version != 3)
      throw VaultCorrupt("recovery unlock requires a Vault v2/v3 vault");
    const Json* slot = first_slot(doc_slots(doc), "recovery");
    if (slot == nullptr) throw WrongPassword("this vault has no recovery phrase set up");

    SecretBytes wrapping;
    try {
      wrapping = recovery::derive_recovery_key(phrase, _b64d(json_str(*slot, "salt")));
    } catch (const std::exception& e) {
      throw TarnuError(std::string("key derivation failed: ") + e.what());
    }
    std::optional<SecretBytes> vk = unwrap_or_corrupt(*slot, wrapping, "recovery slot");
    if (!vk || vk->size() != 32) throw WrongPassword("recovery phrase does not match this vault");
    if (version == 2) throw VaultCorrupt("vault format v2 cannot be opened by this version yet");

    keys_replaced = true;
    _vault_key = std::move(*vk);
    _slots = doc["slots"];
    std::vector<Json> entries = _decrypt_v3_contents(doc);
    _legacy = false;
    _principal = "human";
    _finish_human_unlock(std::move(entries));
    _backfill_backup_recovery_pub(phrase);
    return *_entries;
  });
}

void Tarnu::_backfill_backup_recovery_pub(const std::string& phrase) {
  if (_backup_recovery_pub) return;
  Bytes pub = recovery::recovery_backup_keypair(phrase, _vault_id).pub;
  change_and_persist(*this, [&] { _backup_recovery_pub = std::move(pub); });
}

std::unique_ptr<Tarnu> Tarnu::recover(const std::string& vault_path, const std::string& phrase,
                                      const std::string& new_password) {
  auto t = std::make_unique<Tarnu>(Unchecked{}, new_password, "argon2id", vault_path);
  check_new_master_password(new_password);  // before the file is touched
  t->unlock_via_recovery(phrase);
  t->change_master(new_password);
  return t;
}

// ---------------------------------------------------------------- master password

void Tarnu::change_master(const std::string& new_password) {
  _require_human("change the master password");
  check_new_master_password(new_password);
  _require_unlocked();
  change_and_persist(*this, [&] {
    secret_input = new_password;
    _slots = replace_slot(_slots, "master", _master_slot());
  });
}

// ---------------------------------------------------------------- generic slots

Json Tarnu::add_wrapped_slot(const std::string& slot_id, const SecretBytes& wrapping_key,
                             const Json& params) {
  _require_unlocked();
  _require_human("manage unlock slots");
  check_generic_slot_id(slot_id);
  if (wrapping_key.size() != 32) throw ValueError("wrapping key must be 32 bytes");
  if (!params.is_null() && !params.is_object())
    throw ValueError("slot parameters must be a map");
  Json slot = _make_slot(slot_id, wrapping_key, params);
  slot["algo"] = "argon2id";
  change_and_persist(*this, [&] { _slots = replace_slot(_slots, slot_id, slot); });
  return slot;
}

void Tarnu::remove_wrapped_slot(const std::string& slot_id) {
  _require_unlocked();
  _require_human("manage unlock slots");
  check_generic_slot_id(slot_id);
  change_and_persist(*this, [&] { _slots = replace_slot(_slots, slot_id, nullptr); });
}

std::optional<Json> Tarnu::get_slot(const std::string& slot_id) {
  // A plain look at the file: no unlock, and the instance's record of the
  // generation it works on stays as it is.
  std::optional<std::string> text;
  try {
    text = read_file(_vault_file);
  } catch (const FileError& e) {
    throw VaultCorrupt("vault file is not readable JSON: " + e.reason());
  }
  if (!text) return std::nullopt;
  Json doc;
  try {
    doc = json_loads(*text);
  } catch (const JsonParseError& e) {
    throw VaultCorrupt(std::string("vault file is not readable JSON: ") + e.what());
  }
  const Json* slot = first_slot(doc_slots(doc), slot_id);
  if (slot == nullptr) return std::nullopt;
  return *slot;
}

std::vector<Json>& Tarnu::unlock_via_wrapped_key(const std::string& slot_id,
                                                 const SecretBytes& wrapping_key,
                                                 const std::string& principal) {
  return guarded_unlock(*this, [&](bool& keys_replaced) -> std::vector<Json>& {
    Json doc = _read_raw_file();
    if (tnvlt_version(doc) != 3) throw VaultCorrupt("wrapped-key unlock requires a Vault v3 vault");
    const Json* slot = first_slot(doc_slots(doc), slot_id);
    if (slot == nullptr) throw WrongPassword("no unlock slot: " + slot_id);
    std::optional<SecretBytes> key = unwrap_or_corrupt(*slot, wrapping_key, "unlock slot");
    if (!key) throw WrongPassword("credential does not match this vault");

    keys_replaced = true;
    _vault_key = std::move(*key);
    _slots = doc["slots"];
    // An agent slot yields a bundle key, which cannot open the core: agents
    // never reach VK this way.
    std::vector<Json> entries = _decrypt_v3_contents(doc);
    _legacy = false;
    _principal = principal;
    if (principal == "human")
      _finish_human_unlock(std::move(entries));
    else
      _entries = std::move(entries);
    return *_entries;
  });
}

// ---------------------------------------------------------------- key replacement

void Tarnu::_rotate_entry_keys(const std::vector<std::string>& entry_ids, bool rotate_kmeta) {
  for (const auto& id : entry_ids) {
    EntryKeys* keys = _deks.find(id);
    if (keys == nullptr) continue;
    keys->pw = crypto::random_key(32);
    if (keys->totp) keys->totp = crypto::random_key(32);
  }
  if (rotate_kmeta) _kmeta = crypto::random_key(32);
}

Json Tarnu::rotate_vault_key() {
  _require_human("rotate the vault key");
  std::vector<Json>& entries = _require_unlocked();

  const int64_t agents_dropped = static_cast<int64_t>(_agents.size());
  const bool recovery_dropped = get_slot("recovery").has_value();

  // The anchor is MACed under the old VK and names the old vault id; the save's
  // checkpoint writes a fresh one. It is set aside rather than deleted until the
  // new file is on disk, so a refused save leaves vault and anchor as they were.
  const std::string anchor = _vault_file + ".audit-anchor.json";
  const std::string anchor_aside = anchor + ".rekey";
  bool anchor_moved = false;
  // The rolling backup holds the file under the old keys, which every old
  // credential (master password, phrase, agent tokens) still opens: the save
  // deletes it before replacing the vault instead of refreshing it, and it is
  // removed once more afterwards in case the save never got that far.
  const std::string backup = _vault_file + ".bak";
  const std::optional<Bytes> generation = _disk_digest;
  try {
    change_and_persist(*this, [&] {
      // Retired agents' MAC keys stay, so what they wrote to the audit log and
      // the inbox remains verifiable after the re-key.
      for (const auto& [agent_id, record] : _agents.items()) {
        if (!record.is_object()) continue;
        if (record.contains("audit_mac_key"))
          _retired_audit_keys[agent_id] = record["audit_mac_key"];
        if (record.contains("pending_mac_key"))
          _retired_pending_keys[agent_id] = record["pending_mac_key"];
      }
      _agents = Json::object();
      _backup_recovery_pub.reset();
      _vault_key = crypto::random_key(32);
      _slots = Json::array({_master_slot()});
      _raw_pending.clear();
      _init_v3_material(entries);
      anchor_moved = ::rename(anchor.c_str(), anchor_aside.c_str()) == 0;
      if (!anchor_moved) remove_ignoring_errors(anchor);
      _anchor_seq = 0;
      _anchored_head.clear();
      _drop_backup_on_next_save = true;
    });
  } catch (...) {
    _drop_backup_on_next_save = false;
    if (_disk_digest == generation) {
      if (anchor_moved) ::rename(anchor_aside.c_str(), anchor.c_str());
    } else {
      if (anchor_moved) remove_ignoring_errors(anchor_aside);
      remove_ignoring_errors(backup);
    }
    throw;
  }
  if (anchor_moved) remove_ignoring_errors(anchor_aside);
  if (::unlink(backup.c_str()) != 0 && errno != ENOENT) {
    const std::string reason = std::strerror(errno);
    throw TarnuError("the vault key was rotated, but the old backup " + backup +
                     " could not be deleted (" + reason +
                     ") — delete it by hand, it still opens with the old credentials");
  }

  Json result = Json::object();
  json_append(result, "agents_dropped", agents_dropped);
  json_append(result, "recovery_dropped", recovery_dropped);
  return result;
}

}  // namespace tarnu
