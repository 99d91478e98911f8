// The operations of the sync driver that overwrite local files: pull, restore,
// and the safety nets they share. Every overwrite is preceded by a snapshot of
// the local vault and sidecars; an audit log or anchor that is replaced or
// distrusted is moved aside, never deleted. Every check runs before the
// snapshot, so a refused pull or restore leaves every local file as it was.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "base/clock.h"
#include "base/fileio.h"
#include "crypto/crypto.h"
#include "devices/devices.h"
#include "sync/state.h"
#include "sync/vault_sync.h"
#include "vaultfile/vault_files.h"
#include "vaultfile/vault_lock.h"

namespace tarnu {
namespace fs = std::filesystem;

namespace {

const char* const kNotConfigured = "sync is not configured — run sync-configure";

std::string vault_sha_of(const Json& bundle) {
  return json_str(json_member(json_member(bundle, "components"), "vault"), "sha256");
}

bool is_lower_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The vault part of a snapshot name "{time}-{vault12}.json" (or, for a
// second snapshot within the same second, "{time}-{vault12}_{n}.json");
// empty for any other name.
std::string snapshot_vault_part(const std::string& name) {
  const std::size_t dash = name.find('-');
  if (dash == 0 || dash == std::string::npos) return {};
  if (!std::all_of(name.begin(), name.begin() + static_cast<std::ptrdiff_t>(dash),
                   [](char c) { return c >= '0' && c <= '9'; }))
    return {};
  const std::string part = name.substr(dash + 1, 12);
  if (part.size() != 12 || !is_lower_hex(part)) return {};
  const std::string rest = name.substr(dash + 13);
  if (rest == ".json") return part;
  if (rest.size() > 6 && rest[0] == '_' && rest.ends_with(".json") &&
      std::all_of(rest.begin() + 1, rest.end() - 5, [](char c) { return c >= '0' && c <= '9'; }))
    return part;
  return {};
}

// Where a snapshot name stands in the order snapshots were taken: its second,
// then its same-second number (0 without a suffix). Other names sort first.
std::pair<uint64_t, uint64_t> snapshot_order(const std::string& name) {
  if (snapshot_vault_part(name).empty()) return {0, 0};
  const std::size_t dash = name.find('-');
  const uint64_t seconds = std::strtoull(name.substr(0, dash).c_str(), nullptr, 10);
  const std::size_t under = name.find('_', dash);
  return {seconds, under == std::string::npos ? 0 : std::strtoull(name.c_str() + under + 1, nullptr, 10)};
}

// The folder's names in the order snapshots were taken. Two snapshots of
// different vaults in one second differ in their vault part, so the plain
// text order could put the later one first; the same-second number decides.
std::vector<std::string> sorted_entries(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(dir, ec))) return names;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    const auto ka = snapshot_order(a), kb = snapshot_order(b);
    return ka != kb ? ka < kb : a < b;
  });
  return names;
}

// A fingerprint as typed: colons left out, letters in lower case.
std::string fingerprint_key(std::string_view fp) {
  std::string out;
  for (char c : fp)
    if (c != ':') out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return out;
}

// The signing-key fingerprint of a signer key as a commit carries it (base64
// of 32 bytes), or "" for any other text.
std::string signer_fingerprint(const std::string& carried) {
  const std::optional<Bytes> pub = crypto::b64decode(carried);
  return pub && pub->size() == 32 ? signing_key_fingerprint(*pub) : std::string();
}

// Refuses, before anything is written, a chain with a signer that only trust
// on first sight vouches for (a first contact now, or a "tofu" pin of an
// earlier pull) and whose signing key is not the one the person expected.
// Signers pinned from the vault registry, or as this device, were vouched for
// by a human unlock and need no comparison. Called after the chain check, so
// every commit is an object with text members.
void require_expected_signer(const Json& manifest, const Json& state, const std::string& expected) {
  const Json& pins = json_member(state, "known_devices");
  const std::string wanted = fingerprint_key(expected);
  for (const Json& commit : json_member(manifest, "commits")) {
    const std::string device = json_str(commit, "device_id");
    const std::string source = json_str(json_member(pins, device.c_str()), "source");
    if (source == "registry" || source == "self") continue;
    const std::string fp = signer_fingerprint(json_str(commit, "signer_pub"));
    if (wanted.empty() || fingerprint_key(fp) != wanted)
      throw SyncError("the synced copy is signed by device " + device +
                      " with signing-key fingerprint " + (fp.empty() ? "(none)" : fp) +
                      ", not the expected " + expected + " — nothing was pulled");
  }
}

// What a pull that pins first-contact signers shows for each of them.
Json first_contact_report(const Json& first_contact) {
  Json out = Json::array();
  for (auto it = first_contact.begin(); it != first_contact.end(); ++it) {
    if (it.key().empty() || !it.value().is_string()) continue;  // never pinned (_pin_tofu)
    Json row = Json::object();
    json_append(row, "device_id", it.key());
    json_append(row, "signing_key_fingerprint", signer_fingerprint(it.value().get<std::string>()));
    out.push_back(std::move(row));
  }
  return out;
}

Json result_map(const char* result) {
  Json r = Json::object();
  json_append(r, "result", result);
  return r;
}

}  // namespace

// ---- Safety nets ----

std::optional<std::string> VaultSync::_snapshot_local(const LocalFiles* files,
                                                      const Json* summary) const {
  std::optional<LocalFiles> read;
  std::optional<Json> made;
  if (files == nullptr || summary == nullptr) {
    read = read_local_files(vault_path_);
    if (!read) return std::nullopt;
    made = bundle_summary_of(*read);
    files = &*read;
    summary = &*made;
  }
  const Json* bundle = summary;
  const std::string dir = vault_files::snapshots_dir(sidecar_base(vault_path_));
  make_private_dirs(dir);
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(dir, ec)) || !fs::is_directory(fs::status(dir, ec)))
    throw SyncError("the snapshot folder " + dir + " is not a folder of its own — nothing was overwritten");
  // A name made from the time can repeat within a second: never replace an
  // existing snapshot. A second one in the same second gets a number above
  // every one of that second already there, so snapshots sort in the order
  // they were taken and a name freed by pruning is never handed out again. The
  // vault lock is held, so no other writer of this folder races for the name.
  // Every snapshot of the same second counts, whatever vault it holds, so
  // the same-second number alone orders them.
  const std::string second = std::to_string(_now());
  const std::string stem = second + "-" + vault_sha_of(*bundle).substr(0, 12);
  std::vector<std::string> names = sorted_entries(dir);
  long long last = -1;
  for (const std::string& name : names) {
    if (!name.starts_with(second + "-") || snapshot_vault_part(name).empty()) continue;
    last = std::max(last, static_cast<long long>(snapshot_order(name).second));
  }
  char suffix[32] = "";
  if (last >= 0) std::snprintf(suffix, sizeof suffix, "_%03lld", last + 1);
  const std::string path = dir + "/" + stem + suffix + ".json";
  if (fs::exists(fs::symlink_status(path, ec)))
    throw SyncError("a snapshot named " + path + " already exists — nothing was overwritten");
  _atomic_write(path, bundle_file_text_of(*files, *summary));
  names = sorted_entries(dir);
  if (names.size() > kLocalSnapshotsKept)
    for (std::size_t i = 0; i + kLocalSnapshotsKept < names.size(); ++i)
      fs::remove(dir + "/" + names[i], ec);  // failures ignored: an extra snapshot harms nothing
  return path;
}

VaultSync::Fetched VaultSync::_fetch_bundle(const FolderProvider& provider,
                                            const std::string& bundle_hash) const {
  if (!is_bundle_hash(Json(bundle_hash))) throw SyncCorrupt("synced bundle failed verification");
  Fetched out;
  {
    const std::optional<std::string> text = provider.read(bundle_name(bundle_hash));
    if (!text)
      throw SyncCorrupt("synced bundle " + bundle_hash.substr(0, 12) +
                        "… is missing from the folder (incomplete sync — wait for the folder to "
                        "finish syncing, then retry)");
    out.bundle = _strict_loads(*text, "synced bundle");
  }
  if (verify_bundle(out.bundle, &out.bytes) != bundle_hash)
    throw SyncCorrupt("synced bundle failed verification");
  return out;
}

void VaultSync::_write_bundle_locally(const Fetched& fetched) const {
  // Under the vault lock, like a save: what killed pulls and saves left
  // beside the vault goes before more is written there.
  sweep_stale_temporaries(vault_path_);
  const std::string base = sidecar_base(vault_path_);
  const int64_t now = _now();
  // The vault goes where a link at the vault path points, like every save.
  const std::string paths[] = {resolve_write_target(vault_path_), vault_files::audit_log(base),
                               vault_files::audit_anchor(base)};
  for (std::size_t i = 0; i < fetched.bytes.size() && i < std::size(paths); ++i) {
    if (const std::optional<Bytes>& raw = fetched.bytes[i]) {
      _atomic_write(paths[i], std::string_view(reinterpret_cast<const char*>(raw->data()), raw->size()));
    } else if (path_exists(paths[i])) {
      // The synced copy has no such file. The local one is the only record
      // of what agents did here: set it aside, never delete it.
      move_aside(paths[i], vault_files::suspect(paths[i], now));
    }
  }
}

void VaultSync::_quarantine_sidecars() const {
  const std::string base = sidecar_base(vault_path_);
  const int64_t now = _now();
  for (const std::string& path : {vault_files::audit_log(base), vault_files::audit_anchor(base)})
    if (path_exists(path)) move_aside(path, vault_files::suspect(path, now));
}

// ---- Pull ----

Json VaultSync::pull(bool force, bool human_unlocked, const std::optional<std::string>& expected_signer) {
  if (force && !human_unlocked)
    throw SyncError("a forced pull must be authorized in a human-unlocked session");
  // Refused before the lock, so an unconfigured vault gets no lock file.
  if (!path_exists(state_path_for(vault_path_))) throw SyncError(kNotConfigured);
  VaultLock lock(vault_path_);
  Json state = _require_state();
  _require_pairing(state, "pull");
  const FolderProvider provider = _provider(state);
  const bool nothing_accepted = json_str(state, "accepted_bundle_hash").empty();
  // The local files are read once: their hashes decide, their bytes make
  // the snapshot.
  const std::optional<LocalFiles> local_files = read_local_files(vault_path_);
  std::optional<Json> local;
  if (local_files) local = bundle_summary_of(*local_files);
  const Checked checked = _checked_manifest(
      provider, state, nothing_accepted,
      local ? std::optional<std::string>(json_str(*local, "vault_id")) : std::nullopt);
  if (!checked.manifest || !checked.head) return result_map("no-remote");
  if (expected_signer) require_expected_signer(*checked.manifest, state, *expected_signer);
  bool diverged = false;
  try {
    _require_ancestry(state, *checked.manifest);
  } catch (const SyncConflict&) {
    // The way out of a rolled-back or forked history: a person who unlocked
    // the vault adopts the head, whose chain has just been verified, after a
    // snapshot of everything local.
    if (!force) throw;
    diverged = true;
  }
  if (!force && !diverged) _require_own_work_kept(state, *checked.manifest);
  const Json& head = *checked.head;
  const Fetched fetched_bundle = _fetch_bundle(provider, json_str(head, "bundle_hash"));
  const Json& fetched = fetched_bundle.bundle;

  if (local && json_str(*local, "bundle_hash") == json_str(fetched, "bundle_hash")) {
    state["verified_chain"] = checked.verified;
    _accept(state, &head, &fetched);
    _keep_base(fetched);
    Json r = result_map("no-change");
    json_append(r, "generation", head["generation"]);
    return r;
  }

  const Json& last_synced = json_member(state, "last_synced_vault_hash");
  const bool untouched = !local || (last_synced.is_string() && vault_sha_of(*local) == last_synced);
  bool keep_local_audit = false;
  std::optional<std::string> local_log;
  const bool remote_has_log = !json_member(fetched["components"], "audit").is_null();
  if (local_files && remote_has_log) local_log = local_files->audit;
  if (local_log) {
    const Bytes& remote_log = *fetched_bundle.bytes[1];
    const std::string relation = audit_relation(
        *local_log, std::string_view(reinterpret_cast<const char*>(remote_log.data()), remote_log.size()));
    if (relation == "forked" && !force)
      throw SyncConflict(
          "the audit logs on this device and in the synced copy have forked (both grew from the "
          "same point). Nothing was overwritten. A forced pull quarantines this device's log and "
          "anchor beside the vault — never deletes them — and takes the synced copies.");
    if (relation == "local-extends" && untouched) {
      const bool remote_anchor = !json_member(fetched["components"], "anchor").is_null();
      const bool local_anchor = !json_member((*local)["components"], "anchor").is_null();
      if (!remote_anchor && local_anchor)
        throw SyncError(
            "the synced copy has no audit anchor but this device's log is longer — pull refused "
            "to avoid an unverifiable anchor state; unlock once on the other device (which writes "
            "its anchor), sync, then retry");
      keep_local_audit = true;
    }
  }
  if (!untouched && !force)
    throw SyncConflict(
        "this device's vault changed since the last accepted sync — pulling would overwrite it. "
        "Push first, or force with a human unlock (the current copy is snapshotted before any "
        "overwrite).");
  // A diverged history is adopted whole: this device's longer log belongs
  // to the abandoned line and is set aside with the rest.
  if (diverged) keep_local_audit = false;

  const std::optional<std::string> snapshot =
      local_files ? _snapshot_local(&*local_files, &*local) : std::nullopt;
  if (keep_local_audit) {
    _write_bundle_locally(fetched_bundle);
    _atomic_write(vault_files::audit_log(sidecar_base(vault_path_)), *local_log);
  } else {
    if (force && local) _quarantine_sidecars();
    _write_bundle_locally(fetched_bundle);
  }
  state["verified_chain"] = checked.verified;
  _accept(state, &head, &fetched);
  _pin_tofu(state, checked.first_contact);
  save_state(vault_path_, state);
  _keep_base(fetched);
  Json r = result_map("pulled");
  json_append(r, "generation", head["generation"]);
  json_append(r, "snapshot", snapshot ? Json(*snapshot) : Json(nullptr));
  json_append(r, "kept_local_audit", keep_local_audit);
  // Whoever can write the folder can sign a chain of its own: the signers
  // trusted on first sight are shown, to be compared with device-card.
  Json first = first_contact_report(checked.first_contact);
  if (!first.empty()) json_append(r, "first_contact", std::move(first));
  return r;
}

// ---- Snapshots ----

Json VaultSync::list_snapshots() const {
  Json listing = Json::object();
  Json provider_list = Json::array();
  if (const std::optional<Json> state = load_state(vault_path_)) {
    const FolderProvider provider = _provider(*state);
    if (const std::optional<Json> manifest = load_manifest(provider)) {
      for (const Json& c : json_member(*manifest, "commits")) {
        Json row = Json::object();
        for (const char* key : {"bundle_hash", "generation", "ts", "device_id", "kind"})
          json_append(row, key, json_member(c, key));
        provider_list.push_back(std::move(row));
      }
    }
  }
  json_append(listing, "provider", std::move(provider_list));
  Json local = Json::array();
  for (const std::string& name : sorted_entries(vault_files::snapshots_dir(sidecar_base(vault_path_))))
    local.push_back(name);
  json_append(listing, "local", std::move(local));
  return listing;
}

// ---- Restore ----

Json VaultSync::restore(const std::string& bundle_identifier, bool human_unlocked) {
  if (!human_unlocked)
    throw SyncError("restoring a snapshot must be authorized in a human-unlocked session");
  // The identifier reaches file names: only hex digits, checked before any
  // path is formed from it.
  const std::string& x = bundle_identifier;
  if (x.size() < 12 || x.size() > 64 || !is_lower_hex(x))
    throw SyncError(
        "a snapshot is named by at least 12 lowercase hex digits of its bundle hash (as "
        "sync-snapshots shows them)");
  VaultLock lock(vault_path_);
  const std::optional<Json> loaded = load_state(vault_path_);
  std::optional<Fetched> bundle;
  std::optional<std::string> folder_problem;
  if (loaded) {
    // From the folder only a bundle that a verified commit names: a file
    // dropped into bundles/ proves nothing.
    std::optional<FolderProvider> provider;
    std::optional<Json> manifest;
    try {
      provider.emplace(_provider(*loaded));
      manifest = _checked_manifest(*provider, *loaded,
                                   json_str(*loaded, "accepted_bundle_hash").empty())
                     .manifest;
    } catch (const SyncError& e) {
      // An unusable folder must not stand between a person and the local
      // snapshots; its reason is given when nothing local matches either.
      folder_problem = e.what();
    }
    if (manifest) {
      const Json& commits = (*manifest)["commits"];
      for (auto it = commits.rbegin(); it != commits.rend() && !bundle; ++it) {
        const std::string h = json_str(*it, "bundle_hash");
        // A named bundle that fails its checks is refused, never passed over.
        if (h.starts_with(x) && provider->exists(bundle_name(h))) bundle = _fetch_bundle(*provider, h);
      }
    }
  }
  if (!bundle) {
    const std::string dir = vault_files::snapshots_dir(sidecar_base(vault_path_));
    for (const std::string& name : sorted_entries(dir)) {
      if (snapshot_vault_part(name) != x.substr(0, 12)) continue;
      const std::optional<std::string> text = read_file_nofollow(dir + "/" + name, MAX_BUNDLE_FILE_BYTES);
      if (!text) continue;
      Fetched candidate;
      candidate.bundle = _strict_loads(*text, "snapshot");
      verify_bundle(candidate.bundle, &candidate.bytes);
      bundle = std::move(candidate);
      break;
    }
  }
  if (!bundle) {
    if (folder_problem) throw SyncError(*folder_problem);
    throw SyncError("no snapshot found for " + x);
  }
  const std::string restored_hash = json_str(bundle->bundle, "bundle_hash");  // verified above
  const Json& state_id = loaded ? json_member(*loaded, "vault_id") : Json(nullptr);
  if (state_id.is_string() && !state_id.get_ref<const std::string&>().empty() &&
      json_member(bundle->bundle, "vault_id") != state_id)
    throw SyncConflict("that snapshot belongs to a different vault");

  const std::optional<std::string> snapshot = _snapshot_local();
  _quarantine_sidecars();
  _write_bundle_locally(*bundle);
  if (loaded) {
    Json state = *loaded;
    state["last_synced_vault_hash"] = nullptr;
    state["restored_bundle_hash"] = restored_hash;
    save_state(vault_path_, state);
  }
  Json r = result_map("restored");
  json_append(r, "bundle_hash", restored_hash);
  json_append(r, "snapshot_of_previous", snapshot ? Json(*snapshot) : Json(nullptr));
  return r;
}

}  // namespace tarnu
