// Merging the two sides of a diverged sync folder, the sync clients' conflict
// copies of the manifest, and the accepted bundles kept beside the vault as
// the common ground of a merge. The merge itself (entries, registries, keys)
// is the engine's (tarnu/vault_merge.h); this file finds the other side and
// its base, hands the engine private copies, installs the result and
// publishes it. Every check and the whole merge come before the first write
// beside the vault or in the folder.
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "base/clock.h"
#include "base/fileio.h"
#include "devices/devices.h"
#include "sync/state.h"
#include "sync/vault_sync.h"
#include "tarnu/tarnu.h"
#include "tarnu/vault_merge.h"
#include "vaultfile/vault_files.h"
#include "vaultfile/vault_lock.h"

namespace tarnu {
namespace fs = std::filesystem;

namespace {

std::string bases_dir(const std::string& vault_path) {
  return vault_files::merge_bases_dir(sidecar_base(vault_path));
}

// The names sync clients give their copy of a file both sides changed:
// Syncthing "manifest.sync-conflict-{date}-{time}-{device}.json", Dropbox
// "manifest ({who}'s conflicted copy {date}).json", Nextcloud and ownCloud
// "manifest (conflicted copy {date} {time}).json".
bool is_conflict_copy_name(const std::string& name) {
  if (name.find('/') != std::string::npos || !name.ends_with(".json")) return false;
  if (name.find(".merged-") != std::string::npos) return false;  // one already merged and set aside
  if (name.starts_with("manifest.sync-conflict-")) return true;
  return name.starts_with("manifest (") && name.ends_with(").json") &&
         name.find("conflicted copy") != std::string::npos;
}

bool chain_has(const Json& manifest, const std::string& bundle_hash) {
  for (const Json& c : json_member(manifest, "commits"))
    if (json_str(c, "bundle_hash") == bundle_hash) return true;
  return false;
}

// A folder of our own beside the vault for the copies the engine opens, gone
// when the merge ends whichever way. It holds decryptable vault copies, so
// it is owner-only and never left behind.
class PrivateFolder {
 public:
  explicit PrivateFolder(const std::string& vault_path) {
    std::string tmpl = vault_files::merge_work_template(sidecar_base(vault_path));
    if (::mkdtemp(tmpl.data()) == nullptr)
      throw SyncError("cannot make a private folder beside the vault for the merge — nothing was written");
    path_ = tmpl;
  }
  ~PrivateFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Writes a bundle's files as a vault at `vault` with its sidecars.
void lay_out(const VaultSync::Fetched& bundle, const std::string& vault) {
  const std::string paths[] = {vault, vault_files::audit_log(vault), vault_files::audit_anchor(vault)};
  for (std::size_t i = 0; i < bundle.bytes.size() && i < std::size(paths); ++i)
    if (const auto& raw = bundle.bytes[i])
      _atomic_write(paths[i], std::string_view(reinterpret_cast<const char*>(raw->data()), raw->size()));
}

Json result_of(const char* result) {
  Json r = Json::object();
  json_append(r, "result", result);
  return r;
}

}  // namespace

// ---- Kept bases ----

void VaultSync::_keep_base(const Json& bundle) const {
  const std::string hash = json_str(bundle, "bundle_hash");
  if (!is_bundle_hash(Json(hash)) || json_member(json_member(bundle, "components"), "vault").is_null()) return;
  const std::string dir = bases_dir(vault_path_);
  try {
    make_private_dirs(dir);
    const std::string path = dir + "/" + hash + ".json";
    if (!path_exists(path)) _atomic_write(path, bundle_file_text(bundle));
    std::vector<std::pair<fs::file_time_type, fs::path>> kept;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
      if (it->is_regular_file(ec)) kept.emplace_back(it->last_write_time(ec), it->path());
    std::sort(kept.begin(), kept.end());
    for (std::size_t i = 0; i + kMergeBasesKept < kept.size(); ++i)
      if (kept[i].second.filename() != hash + ".json") fs::remove(kept[i].second, ec);
  } catch (const std::exception&) {
    // A base that cannot be kept only makes a later merge two-way.
  }
}

std::optional<VaultSync::Fetched> VaultSync::_kept_base(const std::string& bundle_hash) const {
  if (!is_bundle_hash(Json(bundle_hash))) return std::nullopt;
  const std::optional<std::string> text =
      read_file_nofollow(bases_dir(vault_path_) + "/" + bundle_hash + ".json", MAX_BUNDLE_FILE_BYTES);
  if (!text) return std::nullopt;
  try {
    Fetched out;
    out.bundle = _strict_loads(*text, "kept merge base");
    if (verify_bundle(out.bundle, &out.bytes) != bundle_hash) return std::nullopt;
    return out;
  } catch (const SyncError&) {
    return std::nullopt;  // a damaged base is no common ground: the merge goes two-way
  }
}

// ---- This device's pushed work ----

void VaultSync::_require_own_work_kept(const Json& state, const Json& manifest) const {
  const std::string accepted = json_str(state, "accepted_bundle_hash");
  const Json& commits = json_member(manifest, "commits");
  std::size_t at = commits.size();
  for (std::size_t i = 0; i < commits.size(); ++i)
    if (json_str(commits[i], "bundle_hash") == accepted) at = i;
  if (at == commits.size()) return;
  const std::string mine = json_str(commits[at], "device_id");
  const Json& pin = json_member(json_member(state, "known_devices"), mine.c_str());
  if (json_str(pin, "source") != "self") return;  // not this device's push
  for (std::size_t j = at + 1; j < commits.size(); ++j) {
    if (json_str(commits[j], "kind") != "force" || json_str(commits[j], "device_id") == mine) continue;
    throw SyncConflict("the synced copy was forced over this device's pushed commit " +
                       std::to_string(at + 1) + " (" + accepted.substr(0, 12) + "…) by device " +
                       json_str(commits[j], "device_id").substr(0, 12) +
                       "… at commit " + std::to_string(j + 1) +
                       " — a plain pull would drop what this device pushed. Nothing was overwritten. "
                       "Run sync-pull --merge (human unlock) to keep both, or sync-pull --force to "
                       "take the synced copy as it is.");
  }
}

// ---- Conflict copies ----

Json VaultSync::conflict_copies() const {
  Json out = Json::array();
  const std::optional<Json> state = load_state(vault_path_);
  if (!state) return out;
  const FolderProvider provider = _provider(*state);
  std::vector<std::string> names;
  try {
    names = provider.list_names("");
  } catch (const std::exception&) {
    return out;
  }
  for (const std::string& name : names) {
    if (!is_conflict_copy_name(name)) continue;
    Json row = Json::object();
    json_append(row, "name", name);
    try {
      const std::optional<std::string> text = provider.read(name, MAX_MANIFEST_BYTES);
      if (!text) continue;
      const Checked c = _check_manifest(_parse_manifest(*text), *state, true, std::nullopt, false);
      if (c.head) {
        json_append(row, "generation", (*c.head)["generation"]);
        json_append(row, "bundle_hash", (*c.head)["bundle_hash"]);
        json_append(row, "device_id", (*c.head)["device_id"]);
      }
    } catch (const SyncError& e) {
      json_append(row, "error", std::string(e.what()));
    }
    out.push_back(std::move(row));
  }
  return out;
}

// ---- Merge ----

Json VaultSync::merge(Tarnu& engine, const DeviceIdentity& identity, bool write,
                      const std::optional<SecretString>& synced_password) {
  if (!path_exists(state_path_for(vault_path_))) throw SyncError("sync is not configured — run sync-configure");
  VaultLock lock(vault_path_);
  Json state = _require_state();
  _require_pairing(state, "pull");
  _require_pairing(state, "push");
  const FolderProvider provider = _provider(state);
  if (!json_member(json_member(json_member(state, "known_devices"), identity.device_id().c_str()),
                   "revoked_at")
           .is_null())
    throw SyncError("this device has been revoked — it can no longer push to this sync folder");
  const std::optional<LocalFiles> local_files = read_local_files(vault_path_);
  if (!local_files) throw SyncError("no vault file at " + vault_path_ + " — run sync-pull instead");
  const Json local = bundle_summary_of(*local_files);
  const std::string local_hash = json_str(local, "bundle_hash");
  const std::string accepted = json_str(state, "accepted_bundle_hash");
  const Checked head = _checked_manifest(provider, state, accepted.empty(), json_str(local, "vault_id"));
  if (!head.head) {
    Json r = result_of("nothing-to-merge");
    json_append(r, "detail", "the folder holds no synced copy yet — run sync-push");
    return r;
  }

  // The other side: the folder's head when it moved past what this device
  // accepted, else a conflict copy whose head this chain does not hold.
  std::optional<Checked> other;
  std::string other_source = MANIFEST_NAME;
  std::vector<std::pair<std::string, std::string>> copies_seen;  // name, head bundle hash
  const bool head_is_ours = json_str(*head.head, "bundle_hash") == accepted && chain_has(*head.manifest, accepted);
  if (!head_is_ours) other = head;
  for (const Json& row : conflict_copies()) {
    if (row.contains("error")) continue;
    const std::string name = json_str(row, "name");
    const std::string h = json_str(row, "bundle_hash");
    if (h.empty()) continue;
    copies_seen.emplace_back(name, h);
    if (other || chain_has(*head.manifest, h) || h == local_hash) continue;
    const std::optional<std::string> text = provider.read(name, MAX_MANIFEST_BYTES);
    if (!text) continue;
    other = _check_manifest(_parse_manifest(*text), state, accepted.empty(), json_str(local, "vault_id"), false);
    other_source = name;
  }
  if (!other) {
    Json r = result_of("nothing-to-merge");
    json_append(r, "detail", local_hash == json_str(*head.head, "bundle_hash")
                                 ? "this device and the synced copy are the same"
                                 : "only this device changed since the last accepted state — run sync-push");
    return r;
  }
  const Json& commits = (*other->manifest)["commits"];
  const std::string other_hash = json_str(*other->head, "bundle_hash");
  if (other_hash == local_hash) {
    Json r = result_of("nothing-to-merge");
    json_append(r, "detail", "this device already holds the other side's vault — run sync-pull");
    return r;
  }

  // The base: the latest commit of the other chain this device kept. Only
  // plain pushes and merges after it descend from it in content; a forced
  // commit may have dropped anything, so then nothing is inferred as deleted.
  std::optional<Fetched> base;
  for (std::size_t i = commits.size(); i-- > 0 && !base;) {
    base = _kept_base(json_str(commits[i], "bundle_hash"));
    if (!base) continue;
    for (std::size_t j = i + 1; j < commits.size(); ++j) {
      const std::string kind = json_str(commits[j], "kind");
      if (kind != "push" && kind != "merge") {
        base.reset();
        break;
      }
    }
    if (!base) break;
  }
  const Fetched theirs = _fetch_bundle(provider, other_hash);

  const PrivateFolder work(vault_path_);
  const std::string synced_copy = work.path() + "/synced.tarnu";
  lay_out(theirs, synced_copy);
  std::optional<std::string> base_copy;
  if (base) {
    base_copy = work.path() + "/base.tarnu";
    lay_out(*base, *base_copy);
  }
  const MergeSummary summary = merge_vaults(engine, synced_copy, base_copy, synced_password, write);
  Json other_info = Json::object();
  json_append(other_info, "source", other_source);
  json_append(other_info, "generation", (*other->head)["generation"]);
  json_append(other_info, "device_id", (*other->head)["device_id"]);
  if (!write) {
    Json r = result_of("preview");
    json_append(r, "summary", merge_summary_json(summary));
    json_append(r, "other", std::move(other_info));
    return r;
  }

  // Everything is decided and the merged vault is complete: now the writes.
  const std::optional<LocalFiles> merged = read_local_files(synced_copy);
  if (!merged) throw SyncError("the merged vault was not written — nothing was changed");
  const std::optional<std::string> snapshot = _snapshot_local(&*local_files, &local);
  _quarantine_sidecars();
  sweep_stale_temporaries(vault_path_);
  const std::string base_path = sidecar_base(vault_path_);
  _atomic_write(resolve_write_target(vault_path_), merged->vault);
  if (merged->audit) _atomic_write(vault_files::audit_log(base_path), *merged->audit);
  if (merged->anchor) _atomic_write(vault_files::audit_anchor(base_path), *merged->anchor);

  const Json bundle = build_bundle(vault_path_);
  const std::string bundle_hash = json_str(bundle, "bundle_hash");
  provider.write_atomic(bundle_name(bundle_hash), bundle_file_text(bundle));
  Json manifest = *other->manifest;
  Json& chain = manifest["commits"];
  const Json commit = sign_commit(identity, static_cast<int64_t>(chain.size()) + 1, bundle_hash, other_hash, "merge");
  chain.push_back(commit);
  const int64_t now = _now();
  Json set_aside = Json::array();
  if (other_source != MANIFEST_NAME) {
    // This device's own line is in the merge; its manifest is kept aside.
    const std::optional<std::string> own = provider.read(MANIFEST_NAME, MAX_MANIFEST_BYTES);
    if (own) {
      const std::string name = provider.free_name("manifest.merged", now);
      provider.write_atomic(name, *own);
      set_aside.push_back(name);
    }
  }
  save_manifest(provider, manifest);
  for (const auto& [name, copy_head] : copies_seen) {
    // Only a copy whose work is in the merge: a third line stays reported.
    const bool merged_in = copy_head == local_hash || chain_has(manifest, copy_head) ||
                           (other_source != MANIFEST_NAME && chain_has(*head.manifest, copy_head));
    if (!merged_in) continue;
    const std::string to = provider.free_name(name.substr(0, name.size() - 5) + ".merged", now);
    try {
      move_aside(provider._path(name), provider._path(to));
      set_aside.push_back(to);
    } catch (const std::exception&) {
      // Still reported by sync-status; merging again moves it.
    }
  }
  // A device or pairing revoked on either side is refused by this device's
  // sync from now on, not only after the next sync-pin.
  refresh_pins_from(summary.devices, state);
  refresh_pairing_pins_from(summary.pairings, state);
  _published(state, provider, manifest, commit, bundle, identity, other->first_contact);

  Json r = result_of("merged");
  json_append(r, "generation", commit["generation"]);
  json_append(r, "bundle_hash", bundle_hash);
  json_append(r, "snapshot", snapshot ? Json(*snapshot) : Json(nullptr));
  json_append(r, "summary", merge_summary_json(summary));
  json_append(r, "set_aside", std::move(set_aside));
  return r;
}

}  // namespace tarnu
