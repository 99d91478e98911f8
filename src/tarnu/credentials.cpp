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

#include "base/fileio.h"
#include "recovery/recovery.h"
#include "tarnu/envelope.h"
#include "tarnu/internal.h"
#include "tarnu/key_slots.h"
#include "vaultfile/vault_files.h"

namespace tarnu {

namespace {

// The document's `version` when it is a "TNVLT" file, else -1.
int64_t tnvlt_version(const Json& doc) {
  if (!doc.is_object() || !doc.contains("format") || doc["format"] != VAULT_FORMAT) return -1;
  const Json& v = doc.contains("version") ? doc["version"] : Json();
  if (v.is_boolean() || !v.is_number_integer()) return -1;
  return v.get<int64_t>();
}

void check_new_master_password(std::string_view pw) {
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

// Runs an unlock by another credential. The file is always read afresh, which
// moves the instance's notion of the on-disk generation; when the attempt
// fails before the new keys were installed, an instance that was open keeps
// working against the generation it knew. One that failed after (in the unlock
// tail) is left locked, so its next use reads the file again instead of saving
// half-replaced state.
template <class Fn>
const std::vector<Json>& guarded_unlock(EngineState& s, Fn&& body) {
  const std::optional<DiskGeneration> generation = s.disk;
  bool installed = false;
  try {
    body(installed);
    return s.data.entries.items();
  } catch (...) {
    if (installed)
      s.unlocked = false;
    else
      s.disk = generation;
    throw;
  }
}

// Opens a slot with a derived or supplied key; a malformed slot is a damaged vault.
std::optional<SecretBytes> unwrap_or_corrupt(const Json& slot, const SecretBytes& key,
                                             const char* what) {
  try {
    return _unwrap_slot(slot, key);
  } catch (const std::exception&) {
    throw VaultCorrupt(std::string("vault has a damaged ") + what);
  }
}

void remove_ignoring_errors(const std::string& path) { ::unlink(path.c_str()); }

// Decrypts a v3 document with an unwrapped key and makes it the live vault of
// `principal`; `installed` tells guarded_unlock whether the old state is gone.
void open_with_vault_key(EngineState& s, const Json& doc, SecretBytes key,
                         const std::string& principal, bool& installed) {
  VaultData data;
  data.vault_key = std::move(key);
  data.slots = doc["slots"];
  _decrypt_v3_contents(doc, data);
  s.legacy = false;
  installed = true;
  _install_unlocked(s, std::move(data), principal);
}

void set_recovery_slot(EngineState& s, const std::string& phrase) {
  VaultData& data = _require_unlocked(s);
  crypto::X25519KeyPair backup = recovery::recovery_backup_keypair(phrase, data.core.vault_id);
  Bytes salt = crypto::random_bytes(16);
  SecretBytes wrapping = recovery::derive_recovery_key(phrase, salt);
  Json params = Json::object();
  json_append(params, "salt", _b64e(salt));
  json_append(params, "time_cost", ARGON2_TIME_COST);
  json_append(params, "memory_cost", ARGON2_MEMORY_COST);
  json_append(params, "parallelism", ARGON2_PARALLELISM);
  Json slot = _wrap_key_slot("recovery", wrapping, *data.vault_key, params);
  _commit(s, [&](VaultData& d) {
    d.slots = replace_slot(d.slots, "recovery", std::move(slot));
    d.core.backup_recovery_pub = backup.pub;
    s.backup_same_as_new_on_next_save = true;
  });
}

void backfill_backup_recovery_pub(EngineState& s, const std::string& phrase) {
  if (s.data.core.backup_recovery_pub) return;
  Bytes pub = recovery::recovery_backup_keypair(phrase, s.data.core.vault_id).pub;
  _commit(s, [&](VaultData& d) { d.core.backup_recovery_pub = std::move(pub); });
}

}  // namespace

// ---------------------------------------------------------------- recovery phrase

std::string Tarnu::setup_recovery(int strength) {
  _require_human(*_s, "manage recovery");
  _require_unlocked(*_s);
  std::string phrase = recovery::generate_mnemonic(strength);
  set_recovery_slot(*_s, phrase);
  return phrase;
}

std::string Tarnu::rotate_recovery(int strength) { return setup_recovery(strength); }

void Tarnu::set_recovery_phrase(const std::string& phrase) {
  _require_human(*_s, "manage recovery");
  if (!recovery::validate_mnemonic(phrase)) throw ValueError("not a valid BIP-39 recovery phrase");
  _require_unlocked(*_s);
  set_recovery_slot(*_s, phrase);
}

bool Tarnu::has_recovery() { return find_slot(_require_unlocked(*_s).slots, "recovery") != nullptr; }

namespace {

// The recovery unlock. A format-2 vault is migrated, unless `prove_only` is
// given: then its contents are only decrypted, counted there, and nothing is
// written or installed.
void recovery_unlock(EngineState& s, const std::string& phrase, Tarnu::RecoveryCheck* prove_only) {
  // Checked before the file is read: a mistyped phrase costs no key derivation.
  if (!recovery::validate_mnemonic(phrase))
    throw WrongPassword("recovery phrase is not a valid BIP-39 phrase");
  guarded_unlock(s, [&](bool& installed) {
    const std::optional<DiskGeneration> generation = s.disk;
    Json doc = _read_raw_file(s);
    const int64_t version = tnvlt_version(doc);
    if (version != 2 && version != 3)
      throw VaultCorrupt("recovery unlock requires a Vault v2/v3 vault");
    const Json* slot = find_slot(document_slots(doc), "recovery");
    if (slot == nullptr) throw WrongPassword("this vault has no recovery phrase set up");

    Bytes salt;
    try {
      salt = _b64d(json_str(*slot, "salt"));
    } catch (const ValueError&) {
      throw VaultCorrupt("vault has a damaged recovery slot");
    }
    SecretBytes wrapping;
    try {
      wrapping = recovery::derive_recovery_key(phrase, salt);
    } catch (const std::exception& e) {
      throw TarnuError(std::string("key derivation failed: ") + e.what());
    }
    std::optional<SecretBytes> vk = unwrap_or_corrupt(*slot, wrapping, "recovery slot");
    if (!vk || vk->size() != 32) throw WrongPassword("recovery phrase does not match this vault");

    if (version == 2) {
      VaultData data;
      data.entries = EntryList(_decrypt_v2_contents(doc, *vk));
      if (prove_only) {
        prove_only->entries = data.entries.size();
        prove_only->unmigrated_format = 2;
        s.disk = generation;  // nothing was taken over from the file
        return;
      }
      s.migrated_from.reset();
      s.migration_backup = _write_migration_backup(s, doc);
      _rotate_vk_for_migration(s, data, doc, *vk,
                               RecoveryWrapping{std::move(wrapping), json_str(*slot, "salt")},
                               /*master_opened=*/nullptr);
      s.legacy = false;
      installed = true;
      _migrate_to_v3(s, std::move(data), 2);
    } else {
      s.migrated_from.reset();
      s.migration_backup.reset();
      open_with_vault_key(s, doc, std::move(*vk), "human", installed);
    }
    backfill_backup_recovery_pub(s, phrase);
    if (prove_only) prove_only->entries = s.data.entries.size();
  });
}

}  // namespace

const std::vector<Json>& Tarnu::unlock_via_recovery(const std::string& phrase) {
  recovery_unlock(*_s, phrase, nullptr);
  return _s->data.entries.items();
}

Tarnu::RecoveryCheck Tarnu::check_recovery_phrase(const std::string& phrase) {
  RecoveryCheck found;
  recovery_unlock(*_s, phrase, &found);
  return found;
}

std::unique_ptr<Tarnu> Tarnu::recover(const std::string& vault_path, const std::string& phrase,
                                      const SecretString& new_password) {
  auto t = std::make_unique<Tarnu>(Unchecked{}, new_password, "argon2id", vault_path);
  check_new_master_password(new_password);  // before the file is touched
  t->unlock_via_recovery(phrase);
  t->change_master(new_password);
  return t;
}

// ---------------------------------------------------------------- master password

void Tarnu::change_master(const SecretString& new_password) {
  _require_human(*_s, "change the master password");
  check_new_master_password(new_password);
  VaultData& data = _require_unlocked(*_s);
  Json slot = _master_slot(new_password, _s->algo, *data.vault_key);
  _commit(*_s, [&](VaultData& d) {
    d.slots = replace_slot(d.slots, "master", std::move(slot));
    _s->backup_same_as_new_on_next_save = true;
  });
  _s->secret_input = new_password;
}

// ---------------------------------------------------------------- generic slots

Json Tarnu::add_wrapped_slot(const std::string& slot_id, const SecretBytes& wrapping_key,
                             const Json& params) {
  VaultData& data = _require_unlocked(*_s);
  _require_human(*_s, "manage unlock slots");
  check_generic_slot_id(slot_id);
  if (wrapping_key.size() != 32) throw ValueError("wrapping key must be 32 bytes");
  if (!params.is_null() && !params.is_object())
    throw ValueError("slot parameters must be a map");
  Json slot = _wrap_key_slot(slot_id, wrapping_key, *data.vault_key, params);
  slot["algo"] = "argon2id";
  _commit(*_s, [&](VaultData& d) { d.slots = replace_slot(d.slots, slot_id, slot); });
  return slot;
}

void Tarnu::remove_wrapped_slot(const std::string& slot_id) {
  _require_unlocked(*_s);
  _require_human(*_s, "manage unlock slots");
  check_generic_slot_id(slot_id);
  _commit(*_s, [&](VaultData& d) { d.slots = replace_slot(d.slots, slot_id, nullptr); });
}

std::optional<Json> Tarnu::get_slot(const std::string& slot_id) {
  // A plain look at the file: no unlock, and the instance's record of the
  // generation it works on stays as it is.
  std::optional<std::string> text;
  try {
    text = read_file(_s->vault_file);
  } catch (const FileError& e) {
    throw VaultCorrupt("vault file is not readable JSON: " + e.reason());
  }
  if (!text) return std::nullopt;
  const Json doc = _vault_json(*text);
  const Json* slot = find_slot(document_slots(doc), slot_id);
  if (slot == nullptr) return std::nullopt;
  return *slot;
}

const std::vector<Json>& Tarnu::unlock_via_wrapped_key(const std::string& slot_id,
                                                       const SecretBytes& wrapping_key,
                                                       const std::string& principal) {
  EngineState& s = *_s;
  return guarded_unlock(s, [&](bool& installed) {
    Json doc = _read_raw_file(s);
    if (tnvlt_version(doc) != 3) throw VaultCorrupt("wrapped-key unlock requires a Vault v3 vault");
    const Json* slot = find_slot(document_slots(doc), slot_id);
    if (slot == nullptr) throw WrongPassword("no unlock slot: " + slot_id);
    std::optional<SecretBytes> key = unwrap_or_corrupt(*slot, wrapping_key, "unlock slot");
    if (!key) throw WrongPassword("credential does not match this vault");

    // An agent slot yields a bundle key, which cannot open the core: agents
    // never reach VK this way.
    open_with_vault_key(s, doc, std::move(*key), principal, installed);
  });
}

// ---------------------------------------------------------------- key replacement

void _rotate_entry_keys(EngineState& s, const std::vector<std::string>& entry_ids,
                        bool rotate_kmeta) {
  VaultData& data = _require_unlocked(s);
  data.keyring.rotate(entry_ids);
  if (rotate_kmeta) data.core.kmeta = crypto::random_key(32);
}

Json Tarnu::rotate_vault_key() {
  _require_human(*_s, "rotate the vault key");
  EngineState& s = *_s;
  VaultData& live = _require_unlocked(s);

  const int64_t agents_dropped = static_cast<int64_t>(live.core.agents.size());
  const bool recovery_dropped = get_slot("recovery").has_value();
  SecretBytes new_vault_key = crypto::random_key(32);
  Json master = _master_slot(s.secret_input, s.algo, new_vault_key);

  // The anchor is MACed under the old VK and names the old vault id; the save's
  // checkpoint writes a fresh one. It is set aside rather than deleted until the
  // new file is on disk, so a refused save leaves vault and anchor as they were.
  const std::string anchor = vault_files::audit_anchor(sidecar_base(s.vault_file));
  const std::string anchor_aside = vault_files::audit_anchor_aside(sidecar_base(s.vault_file));
  bool anchor_moved = false;
  // The rolling backup holds the file under the old keys, which every old
  // credential (master password, phrase, agent tokens) still opens: the save
  // deletes it before replacing the vault instead of refreshing it, and it is
  // removed once more afterwards in case the save never got that far.
  const std::string backup = vault_files::rolling_backup(s.vault_file);
  const std::optional<DiskGeneration> generation = s.disk;
  try {
    _commit(s, [&](VaultData& data) {
      // Retired agents' MAC keys stay, so what they wrote to the audit log and
      // the inbox remains verifiable after the re-key.
      for (const auto& [agent_id, record] : data.core.agents.items()) {
        if (!record.is_object()) continue;
        // Under "{id}@{n}" when the id was retired before, so no older key
        // of the same id is overwritten.
        _keep_retired_key(data.core.retired_audit_keys, agent_id, json_member(record, "audit_mac_key"));
        _keep_retired_key(data.core.retired_pending_keys, agent_id, json_member(record, "pending_mac_key"));
      }
      // The human's MAC key changes with VK; the old one is kept so that
      // records the human wrote before (audit resets) still verify.
      const SecretBytes old_human_key = _human_audit_mac_key(*data.vault_key);
      data.core.retired_audit_keys[_retired_human_key_name(data.core.vault_id)] =
          crypto::b64encode(old_human_key);
      data.core.agents = Json::object();
      data.core.backup_recovery_pub.reset();
      data.vault_key = std::move(new_vault_key);
      data.slots = Json::array({std::move(master)});
      data.raw_pending.clear();
      data.core.pending_left.clear();
      _init_v3_material(data);
      anchor_moved = ::rename(anchor.c_str(), anchor_aside.c_str()) == 0;
      if (!anchor_moved) remove_ignoring_errors(anchor);
      data.core.anchor_seq = 0;
      data.anchored_head.clear();
      s.drop_backup_on_next_save = true;
    });
  } catch (...) {
    s.drop_backup_on_next_save = false;
    if (s.disk == generation) {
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
