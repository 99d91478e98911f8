// Saving: every record sealed afresh, the core, the document, and the atomic
// replace under the vault lock after checking that the file on disk is still
// the generation this instance read.

#include <filesystem>

#include "base/fileio.h"
#include "tarnu/envelope.h"
#include "tarnu/internal.h"
#include "tarnu/parallel.h"
#include "tarnu/record_codec.h"
#include "tarnu/vault_document.h"
#include "tarnu/vault_files.h"
#include "tarnu/vault_lock.h"

namespace tarnu {

namespace {

// The records an agent appended to the file since generation `known`: the
// file must be that generation with pending records added at the end of its
// `entries` and nothing else changed. nullopt for any other difference.
std::optional<std::vector<Json>> pending_appended_since(const DiskGeneration& known,
                                                       const std::string& current) {
  Json doc;
  try {
    doc = json_loads(current);
  } catch (const JsonParseError&) {
    return std::nullopt;
  }
  if (!doc.is_object() || !doc.contains("entries") || !doc["entries"].is_array())
    return std::nullopt;
  Json& records = doc["entries"];
  if (records.size() <= known.records) return std::nullopt;
  std::vector<Json> appended(records.begin() + static_cast<std::ptrdiff_t>(known.records),
                             records.end());
  for (const Json& rec : appended)
    if (json_member(rec, "pending").is_null()) return std::nullopt;
  records.erase(records.begin() + static_cast<std::ptrdiff_t>(known.records), records.end());
  // Every file is written by the one writer, so the known generation's bytes
  // come back exactly when nothing but the appended records differs.
  if (generation_digest(dumps(doc)) != known.digest) return std::nullopt;
  return appended;
}

// The vault file as a save finds it under the lock.
struct OnDisk {
  bool exists = false;
  std::size_t size = 0;
  std::optional<std::string> bytes;  // when they had to be read
};

// Under the vault lock: the current file, or VaultChanged when it is not the
// generation this instance knows. A file that is still the very one this
// instance read or wrote (same inode, size and change time: vault files are
// only ever replaced, never written in place) is not read again. Agents
// append pending records to the vault at any time; those are handed to
// `appended` (for this instance and so its save) instead of failing it.
OnDisk check_disk_generation(const EngineState& s, std::vector<Json>& appended) {
  OnDisk out;
  if (s.disk && s.disk->identity) {
    FileIdentity now;
    bool known = false;
    try {
      const std::optional<FileIdentity> found = file_identity(s.vault_file);
      if (found) {
        now = *found;
        known = now == *s.disk->identity;
      }
    } catch (const FileError&) {
    }
    if (known) {
      out.exists = true;
      out.size = static_cast<std::size_t>(now.size);
      return out;
    }
  }
  try {
    out.bytes = read_file(s.vault_file);
  } catch (const FileError&) {
    throw VaultChanged(VAULT_CHANGED_MESSAGE);
  }
  if (!out.bytes) {
    if (s.disk) throw VaultChanged(VAULT_CHANGED_MESSAGE);
    return out;
  }
  out.exists = true;
  out.size = out.bytes->size();
  if (!s.disk) throw VaultChanged(VAULT_CHANGED_MESSAGE);
  if (generation_digest(*out.bytes) == s.disk->digest) return out;
  std::optional<std::vector<Json>> added = pending_appended_since(*s.disk, *out.bytes);
  if (!added) throw VaultChanged(VAULT_CHANGED_MESSAGE);
  appended = std::move(*added);
  return out;
}

// The committed records' text: every entry sealed under fresh nonces,
// written straight as text (in two halves on two threads for a large vault;
// the second half, when there is one, in `second`). The new entry hashes go
// into the keyring in vault order.
void seal_records(VaultData& data, std::string& first, std::string& second) {
  const EntryList& entries = data.entries;
  const std::size_t n = entries.size();
  std::vector<std::string> hashes(n);
  const Keyring& keyring = data.keyring;
  const SecretBytes& kmeta = *data.core.kmeta;
  split_in_two(n, [&](std::size_t from, std::size_t to) {
    std::string& text = from == 0 ? first : second;
    for (std::size_t i = from; i < to; ++i) {
      const std::string& id = entries[i]["id"].get_ref<const std::string&>();
      const EntryKeys* keys = keyring.keys(id);
      if (keys == nullptr) throw TarnuError("entry " + id + " has no data key");
      if (i != from) text += ", ";
      hashes[i] = seal_entry_record_into(text, entries[i], *keys, kmeta);
      // Records are alike in size: room for the rest at once, not by doubling.
      if (i == from && to - from > 1) text.reserve(text.size() * (to - from) * 5 / 4);
    }
  });
  for (std::size_t i = 0; i < n; ++i)
    data.keyring.set_hash(entries[i]["id"].get<std::string>(), std::move(hashes[i]));
}

// What this save does with the rolling backup; each request lasts one save.
BackupMode take_backup_mode(EngineState& s) {
  BackupMode mode = BackupMode::Previous;
  if (s.backup_same_as_new_on_next_save) mode = BackupMode::SameAsNew;
  if (s.drop_backup_on_next_save) mode = BackupMode::Drop;
  s.drop_backup_on_next_save = false;
  s.backup_same_as_new_on_next_save = false;
  return mode;
}

void write_document(EngineState& s, const std::string& text, std::size_t records, const OnDisk& on_disk,
                    BackupMode mode) {
  // A vault path that is a symbolic link keeps pointing at the real vault: the
  // temporary, the backup and the rename all happen beside the file it names.
  const std::string target = resolve_write_target(s.vault_file);
  remove_stale_vault_temps(std::filesystem::absolute(target).parent_path().string(),
                           VAULT_LOCK_STALE);
  const Bytes new_digest = generation_digest(text);
  std::optional<ReplacedFile> current;
  if (on_disk.exists)
    current = ReplacedFile{on_disk.size, on_disk.bytes ? &*on_disk.bytes : nullptr};
  try {
    write_vault_atomically(target, vault_files::rolling_backup(target), text, current, mode);
  } catch (...) {
    // A failure after the vault was replaced (syncing the directory, placing
    // the backup) still leaves the new generation on disk; the instance must
    // know it, or its next save would be refused as someone else's change.
    std::optional<std::string> now;
    try {
      now = read_file(target);
    } catch (const FileError&) {
    }
    if (now && generation_digest(*now) == new_digest)
      s.disk = DiskGeneration{new_digest, records, std::nullopt};
    throw;
  }
  std::optional<FileIdentity> written;
  try {
    written = file_identity(target);
  } catch (const FileError&) {
  }
  s.disk = DiskGeneration{new_digest, records, written};
}

void write_generation(EngineState& s, const OnDisk& current, BackupMode backup_mode) {
  VaultData& data = s.data;
  // The new file is about the size of the one it replaces: room for all of it
  // first, before anything else of this save, so the memory the reading of
  // that file gave back (kept with room to spare for this) is used again
  // instead of fresh pages.
  std::string text;
  if (current.exists) text.reserve(current.size + current.size / 16 + (512u << 10));
  std::string first, second;
  seal_records(data, first, second);
  Json core_blob;
  {
    std::string core_text;
    struct Wipe {
      std::string& text;
      ~Wipe() { secure_wipe(text.data(), text.capacity()); }
    } wipe{core_text};
    core_text_into(core_text, data.core, data.keyring);
    core_blob = _enc(*data.vault_key, core_text, _aad("core", data.core.vault_id));
  }

  static constexpr char kVerifierLabel[] = "vault-verifier-v3";
  const SecretBytes verifier = crypto::hmac_sha256(
      data.vault_key->data(), data.vault_key->size(),
      reinterpret_cast<const uint8_t*>(kVerifierLabel), sizeof kVerifierLabel - 1);
  Json head = Json::object();
  json_append(head, "format", VAULT_FORMAT);
  json_append(head, "version", VAULT_VERSION);
  json_append(head, "vault_id", data.core.vault_id);
  json_append(head, "inbox_pub", _b64e(*data.inbox_pub));
  json_append(head, "slots", data.slots.is_array() ? data.slots : Json::array());
  json_append(head, "verifier", _b64e(verifier));
  json_append(head, "core", std::move(core_blob));
  // `entries` and `bundles` follow as text: the records sealed above, then
  // the pending records as they were, then the bundles sealed in place.
  text.reserve(first.size() + second.size() + (4u << 10) + (data.raw_pending.size() << 10));
  dumps_into(text, head);
  text.pop_back();
  text += ", \"entries\": [";
  text += first;
  if (!second.empty()) {
    if (!first.empty()) text += ", ";
    text += second;
  }
  first = std::string();
  second = std::string();
  bool any = !data.entries.empty();
  for (const Json& rec : data.raw_pending) {
    if (any) text += ", ";
    any = true;
    dumps_into(text, rec);
  }
  text += "], \"bundles\": ";
  _build_bundles(s, text);
  text += '}';
  write_document(s, text, data.entries.size() + data.raw_pending.size(), current, backup_mode);
}

}  // namespace

void _require_disk_generation(const EngineState& s) {
  std::vector<Json> appended;
  (void)check_disk_generation(s, appended);
}

void _persist(EngineState& s) {
  if (!s.unlocked || !s.data.vault_key) throw TarnuError("vault is locked");
  const BackupMode backup_mode = take_backup_mode(s);
  // The lock covers the check of the file on disk through the replace, so no
  // locked operation of another process (an agent's submission, an
  // administrative save) can land in between and be lost.
  std::optional<VaultLock> lock;
  if (!s.held_lock) lock.emplace(s.vault_file);
  const std::optional<DiskGeneration> known = s.disk;
  const std::size_t pending_known = s.data.raw_pending.size();
  try {
    std::vector<Json> appended;
    const OnDisk current = check_disk_generation(s, appended);
    for (Json& rec : appended) s.data.raw_pending.push_back(std::move(rec));
    write_generation(s, current, backup_mode);
  } catch (...) {
    // Records taken over from the file belong to a generation this instance
    // did not get to replace; the next save finds them there again.
    if (s.disk == known && s.data.raw_pending.size() > pending_known)
      s.data.raw_pending.resize(pending_known);
    throw;
  }
  _anchor_checkpoint(s);
}

}  // namespace tarnu
