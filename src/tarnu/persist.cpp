// Saving: every record sealed afresh, the core, the document, and the atomic
// replace under the vault lock after checking that the file on disk is still
// the generation this instance read.

#include <filesystem>
#include <functional>
#include <system_error>
#include <thread>

#include "base/fileio.h"
#include "crypto/crypto.h"
#include "tarnu/envelope.h"
#include "tarnu/internal.h"
#include "tarnu/parallel.h"
#include "tarnu/record_codec.h"
#include "tarnu/vault_document.h"
#include "vaultfile/vault_files.h"
#include "vaultfile/vault_lock.h"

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
// into the keyring in vault order. Each entry a bundle covers hands its
// metadata text on to `bundles` as it is sealed.
void seal_records(VaultData& data, std::string& first, std::string& second, BundleIssue& bundles) {
  const EntryList& entries = data.entries;
  const std::size_t n = entries.size();
  std::vector<std::string> hashes(n);
  const Keyring& keyring = data.keyring;
  const SecretBytes& kmeta = *data.core.kmeta;
  split_in_two(n, [&](std::size_t from, std::size_t to) {
    std::string& text = from == 0 ? first : second;
    const std::size_t half = from == 0 ? 0 : 1;
    std::size_t i = from;
    const EntryKeys* keys = nullptr;
    const std::function<void(std::string_view)> to_bundles = [&](std::string_view meta) {
      bundles.add_target(half, i, entries[i], *keys, meta);
    };
    for (; i < to; ++i) {
      const std::string& id = entries[i]["id"].get_ref<const std::string&>();
      keys = keyring.keys(id);
      if (keys == nullptr) throw TarnuError("entry " + id + " has no data key");
      if (i != from) text += ", ";
      hashes[i] = seal_entry_record_into(text, entries[i], *keys, kmeta,
                                         bundles.covers(i) ? &to_bundles : nullptr);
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

// The generation digest of the document this save writes, as a reading of
// the file names it: `text` (the document without the bundles value) with the
// value as BundleIssue::hash_value gives it. For the written shape that is
// `{}`, so hashing around the value spares scanning megabytes of bundles and
// needs none of their ciphertexts.
Bytes written_generation_digest(std::string_view text, const BundleIssue& bundles) {
  crypto::Sha256 hash;
  hash.update(text.substr(0, bundles.value_at()));
  bundles.hash_value(hash);
  hash.update(text.substr(bundles.value_at()));
  return hash.finish();
}

// Replaces the vault file with `text` (final now or becoming final, see
// TextProgress). Returns the generation now on disk; when the write failed
// after the new file was in place (syncing the directory, placing the
// backup), `landed` is set to it before the error is thrown, since the
// instance must know it or its next save would be refused as someone
// else's change.
DiskGeneration write_document(const std::string& vault_file, const TextProgress& text,
                              const Bytes& new_digest, std::size_t records, const OnDisk& on_disk,
                              BackupMode mode, std::optional<DiskGeneration>& landed) {
  // A vault path that is a symbolic link keeps pointing at the real vault: the
  // temporary, the backup and the rename all happen beside the file it names.
  const std::string target = resolve_write_target(vault_file);
  sweep_stale_temporaries(vault_file);
  std::optional<ReplacedFile> current;
  if (on_disk.exists)
    current = ReplacedFile{on_disk.size, on_disk.bytes ? &*on_disk.bytes : nullptr};
  try {
    write_vault_atomically(target, vault_files::rolling_backup(target), text, current, mode);
  } catch (...) {
    std::optional<std::string> now;
    try {
      now = read_file(target);
    } catch (const FileError&) {
    }
    if (now && generation_digest(*now) == new_digest)
      landed = DiskGeneration{new_digest, records, std::nullopt};
    throw;
  }
  std::optional<FileIdentity> written;
  try {
    written = file_identity(target);
  } catch (const FileError&) {
  }
  return DiskGeneration{new_digest, records, written};
}

void write_generation(EngineState& s, const OnDisk& current, BackupMode backup_mode) {
  VaultData& data = s.data;
  // The new text (the bundles apart) is about the size of the one last read
  // or written: room for all of it first, before anything else of this save,
  // so the memory the reading gave back is used again instead of fresh pages.
  std::string text;
  const std::size_t expected = s.text_bytes != 0 ? s.text_bytes : current.exists ? current.size : 0;
  if (expected != 0) text.reserve(expected + expected / 16 + (512u << 10));
  std::string first, second;
  BundleIssue bundles(s);
  seal_records(data, first, second, bundles);
  Json core_blob;
  {
    std::string core_text;
    const auto wipe = wipe_on_exit(core_text);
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
  bundles.lay_out(text);
  text += '}';
  const std::size_t records = data.entries.size() + data.raw_pending.size();

  // The writer takes the text around the bundles and each bundle as it is
  // sealed, while the bundles are still being sealed; it renames nothing into
  // place before the whole text is on disk, and gives up when the sealing
  // fails. With SameAsNew the text is written twice, to the vault and the
  // backup, and each bundle keeps its own buffer: such saves are rare
  // (credential and agent changes), and the two copies need not keep pace.
  // Interrupts are held from here, so every thread of the save finishes or
  // cleans up as one.
  InterruptHold hold_signals;
  const bool twice = backup_mode == BackupMode::SameAsNew;
  TextProgress progress(bundles.parts(text), twice ? 2 : 1);
  std::optional<DiskGeneration> landed, done;
  std::exception_ptr write_error;
  const auto write = [&](const Bytes& digest) {
    try {
      done = write_document(s.vault_file, progress, digest, records, current, backup_mode, landed);
    } catch (...) {
      write_error = std::current_exception();
      progress.stop_reading();
    }
  };
  std::optional<std::thread> writer;
  if (bundles.sealing_needed() && bundles.plain()) {
    try {
      writer.emplace(write, written_generation_digest(text, bundles));
    } catch (const std::system_error&) {
      // No thread to be had: seal first, then write.
    }
  }
  if (writer) {
    try {
      bundles.seal(progress, !twice, s.vault_file);
    } catch (...) {
      progress.abandon();
      writer->join();
      // A sealing that stopped because the writer had failed gives way to
      // the writer's own error.
      if (write_error && gave_way(std::current_exception())) {
        if (landed) s.disk = *landed;
        std::rethrow_exception(write_error);
      }
      throw;
    }
    writer->join();
  } else {
    // Bundles under an id this program would not make (a registry edited by
    // hand) are read back in full, so their digest waits for the sealing.
    bundles.seal(progress, false, s.vault_file);
    write(written_generation_digest(text, bundles));
  }
  if (write_error) {
    if (landed) s.disk = *landed;
    std::rethrow_exception(write_error);
  }
  s.disk = *done;
  s.text_bytes = text.size();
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
