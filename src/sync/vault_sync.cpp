/*
 * Binds a vault to a shared folder, reports how the two stand and publishes the vault as signed
 * commits. Decisions rest on three bundle hashes: the local vault's, the chain head's and the one
 * this device last accepted. Status and push first have the manifest checked against the pins and
 * revocations, then make sure the accepted commit is still in the chain, and only then compare
 * hashes. A push writes the bundle, then the manifest, then the state, so an interruption never
 * leaves the state ahead of the folder. Configure and push hold the vault lock from loading the
 * state to saving it; status saves no state and takes no lock.
 */
#include "sync/vault_sync.h"

#include <algorithm>
#include <filesystem>
#include <set>

#include "base/clock.h"
#include "base/fileio.h"
#include "crypto/crypto.h"
#include "devices/devices.h"
#include "sync/state.h"
#include "vaultfile/vault_lock.h"

namespace tarnu {
namespace fs = std::filesystem;

namespace {

const char* const kNotConfigured = "sync is not configured — run sync-configure";

// Resolves links, so that the folder comparisons in configure see where a path really leads. The
// weak form also accepts a path whose last parts do not exist yet. If resolving fails, the path is
// only tidied as text; an empty path means the current directory.
fs::path real_path(const std::string& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(fs::path(p.empty() ? "." : p), ec);
  if (ec) abs = fs::path(p);
  fs::path canon = fs::weakly_canonical(abs, ec);
  return ec ? abs.lexically_normal() : canon;
}

// True when `outer` is `inner` or one of its parents (whole components).
bool contains_path(const fs::path& outer, const fs::path& inner) {
  // Compares component by component: /a/b contains /a/b/c but not /a/bc, which a plain string
  // prefix test would accept.
  auto o = outer.begin(), i = inner.begin();
  for (; o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    // When `inner` runs out first, `outer` lies deeper and cannot be a parent.
    if (i == inner.end() || *o != *i) return false;
  }
  return true;
}

// An empty result means nothing has been accepted yet, and callers test for exactly that.
std::string accepted_hash(const Json& state) { return json_str(state, "accepted_bundle_hash"); }

// Zero stands for no position, which cannot clash with a real one because push numbers its commits
// from 1.
int64_t accepted_generation(const Json& state) {
  const Json& g = json_member(state, "accepted_generation");
  return g.is_number_integer() ? g.get<int64_t>() : 0;
}

std::string short12(const std::string& id) { return id.substr(0, 12) + "…"; }

// The accepted position, moved past commits that only this device can have
// signed: when a push is killed after its manifest landed but before the
// state was saved, the head is this device's own commit on top of what it had
// accepted, and treating it as a stranger's would leave the device "diverged"
// from itself. Only commits carrying this device's id and its own public key
// (from its key file, not from any pin) are passed over; anything else stops
// the walk. Called after the chain's signatures were checked.
Json with_own_commits_accepted(const Json& state, const Json& manifest,
                               const DeviceIdentity& identity) {
  const std::string accepted = json_str(state, "accepted_bundle_hash");
  const Json& commits = json_member(manifest, "commits");
  // With nothing accepted there is no point to start walking from, so the state comes back
  // unchanged.
  if (accepted.empty() || !commits.is_array()) return state;
  std::size_t i = 0;
  while (i < commits.size() && json_str(commits[i], "bundle_hash") != accepted) ++i;
  // The accepted commit is gone from the chain. The state is left alone so that _require_ancestry,
  // which push calls next, reports the conflict.
  if (i == commits.size()) return state;
  const std::string own_key = crypto::b64encode(identity.e_pub());
  // With five commits, number 2 accepted, 3 and 4 signed here and 5 by another device, the walk
  // ends at 4. The position moves to 4, and push still sees 5 as a head it has not accepted.
  std::size_t last = i;
  for (std::size_t j = i + 1; j < commits.size(); ++j) {
    if (json_str(commits[j], "device_id") != identity.device_id() ||
        json_str(commits[j], "signer_pub") != own_key)
      break;
    last = j;
  }
  if (last == i) return state;
  // Changes a copy in memory; it reaches the disk only when push goes on to save its state.
  Json moved = state;
  moved["accepted_generation"] = commits[last]["generation"];
  moved["accepted_bundle_hash"] = commits[last]["bundle_hash"];
  return moved;
}

// The revocation record, read the way a security decision needs it: a
// damaged record refuses sync instead of trusting everyone.
Json revocations_for(const std::string& vault_path) {
  try {
    return read_revocations(vault_path);
  } catch (const DeviceError& e) {
    throw SyncCorrupt(std::string("the revocation record beside the vault cannot be read (") +
                      e.what() + ") — nothing was synced");
  }
}

// The first state of a pairing pin that stops sync, or nullopt when active.
std::optional<std::string> pairing_problem(const Json& pin, int64_t now) {
  // Revocation is tested first because refresh_pairing_pins_from also stores a revoked pairing as
  // not enabled. In the other order it would be reported as merely disabled.
  if (!json_member(pin, "revoked_at").is_null()) return "revoked";
  const Json& enabled = json_member(pin, "enabled");
  if (!(enabled.is_boolean() && enabled.get<bool>())) return "disabled";
  const Json& expires = json_member(pin, "expires_at");
  // The expiry second itself still counts: with an expiry of 1000, a time of 1000 is active and
  // 1001 is expired. A value that is not an integer sets no expiry.
  if (expires.is_number_integer() && now > expires.get<int64_t>()) return "expired";
  return std::nullopt;
}

}  // namespace

VaultSync::VaultSync(std::string vault_path) : vault_path_(std::move(vault_path)) {}

// A default path that cannot be determined becomes nullopt, so configure and status can go on
// without it.
std::optional<std::string> VaultSync::identity_path_hint() const {
  try {
    return default_device_keys_path();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Hands the caller its own copy; changes to it last only if the caller saves them.
Json VaultSync::_require_state() const {
  std::optional<Json> state = load_state(vault_path_);
  if (!state) throw SyncError(kNotConfigured);
  return std::move(*state);
}

// A provider of another type, or one without a root, counts as not configured. So does one that
// loading dropped for having the wrong shape.
FolderProvider VaultSync::_provider(const Json& state) const {
  const Json& p = json_member(state, "provider");
  if (json_member(p, "type") != "folder" || json_str(p, "root").empty())
    throw SyncError(kNotConfigured);
  return FolderProvider(json_str(p, "root"));
}

// `op` is the literal scope name to look for, such as "push". Without a pairing target there is
// nothing to check and the operation goes ahead.
void VaultSync::_require_pairing(const Json& state, const std::string& op) const {
  const std::string target = json_str(state, "pairing_target");
  if (target.empty()) return;
  const std::string t12 = short12(target);
  const Json& pin = json_member(json_member(state, "pairing_pins"), target.c_str());
  // The target is set by configure, but its pin comes only from the vault's registry. A target
  // without a pin is therefore refused, not taken on the folder's word.
  if (!pin.is_object())
    throw SyncError("this sync folder is bound to pairing target " + t12 +
                    " but no pairing pin is recorded for it — unlock the vault once and run "
                    "sync-pin so the pairing comes from the vault registry, not from the folder");
  const std::optional<std::string> problem = pairing_problem(pin, _now());
  if (problem == "revoked")
    throw SyncError("pairing target " + t12 + " has been REVOKED — sync to this folder is stopped");
  if (problem == "disabled")
    throw SyncError("pairing target " + t12 + " is disabled — sync to this folder is stopped");
  if (problem == "expired")
    throw SyncError("pairing target " + t12 +
                    " has EXPIRED — re-enroll it in a human session to resume sync");
  // A missing, malformed or empty scope list allows nothing.
  const Json& scopes = json_member(pin, "scopes");
  if (!scopes.is_array() || std::find(scopes.begin(), scopes.end(), Json(op)) == scopes.end())
    throw SyncError("pairing target " + t12 + " does not hold the " + repr(op) +
                    " scope — sync " + op + " is not allowed");
}

VaultSync::Checked VaultSync::_checked_manifest(const FolderProvider& provider, const Json& state,
                                                bool allow_first_contact,
                                                const std::optional<std::string>& local_vault_id,
                                                bool past_revoked) const {
  std::optional<Json> manifest = load_manifest(provider);
  // A folder without a manifest is not an error: the result has neither manifest nor head, which
  // status reports as "no-remote" and push takes as the start of a new chain.
  if (!manifest) return Checked{};
  return _check_manifest(std::move(*manifest), state, allow_first_contact, local_vault_id, past_revoked);
}

// Checks the vault's identity first, then the chain, then the signers, and fills the result only
// when all three pass. It takes the manifest by value because it may cut commits off the end.
VaultSync::Checked VaultSync::_check_manifest(Json manifest, const Json& state, bool allow_first_contact,
                                              const std::optional<std::string>& local_vault_id,
                                              bool past_revoked) const {
  Checked out;
  // The folder must match the id in the state and the id of the local vault, each compared only
  // when there is one. A device with no vault yet is held to the state's id alone.
  const Json& folder_id = json_member(manifest, "vault_id");
  const Json& state_id = json_member(state, "vault_id");
  if ((state_id.is_string() && !state_id.get_ref<const std::string&>().empty() &&
       folder_id != state_id) ||
      (local_vault_id && folder_id != *local_vault_id))
    throw SyncConflict("sync folder serves a different vault");
  const Json& pins = json_member(state, "known_devices");
  const Json revoked = revocations_for(vault_path_);
  // Kept as a lambda because the check may run twice, on the whole chain and again on the
  // shortened one, with the same pins, revocations and accepted position.
  auto run = [&](const Json& m) {
    return check_chain(m, pins.is_object() ? pins : Json::object(), revoked, accepted_generation(state),
                       json_member(state, "verified_chain"));
  };
  ChainCheck check = run(manifest);
  if (check.revoked_from > 0 && past_revoked) {
    // A revoked device still holds its key: what it signed after its
    // revocation is cut off, and the commits before stay the chain.
    out.rejected = manifest;
    // `revoked_from` counts from 1 and 0 means none. With six commits and a value of 4, indexes 3
    // to 5 are erased and commits 1 to 3 remain. The full manifest has to be copied before this.
    Json& commits = manifest["commits"];
    commits.erase(commits.begin() + static_cast<std::ptrdiff_t>(check.revoked_from - 1), commits.end());
    // The first result describes the longer chain, so its error, signers and verified prefix no
    // longer apply.
    check = run(manifest);
  }
  if (!check.error.empty()) {
    std::string msg = "sync manifest rejected: " + check.error;
    // Reached with a revoked commit only when the caller did not ask for the cut or the cut chain
    // still has one; the added text tells the person how to go on.
    if (check.revoked_from > 0)
      msg += " — commits from " + std::to_string(check.revoked_from) +
             " on are not accepted. On an enrolled device run sync-push --force (human unlock): it "
             "replaces them with this device's vault and keeps the rejected manifest aside as "
             "manifest.rejected-{seconds}.json";
    throw SyncCorrupt(msg);
  }
  // Once something has been accepted, an unknown signer stops the check. Push allows strangers
  // only while nothing is accepted; status always allows them, since it accepts nothing and only
  // reports.
  if (!check.first_contact.empty() && !accepted_hash(state).empty() && !allow_first_contact) {
    Json ids = Json::array();
    for (auto it = check.first_contact.begin(); it != check.first_contact.end(); ++it)
      ids.push_back(it.key());
    throw SyncError("manifest contains commits from unpinned device(s) " + display_text(ids) +
                    " — that device is not enrolled in this vault. On that device run device-card; "
                    "here run device-enroll --card CARD (compare the fingerprint it shows), then "
                    "sync-pin here (only sync-pin when it is enrolled already), then retry. Signer "
                    "keys come from the vault registry, not from the folder");
  }
  out.first_contact = check.first_contact;
  out.verified = check.verified;
  const Json& commits = manifest["commits"];
  // The head is copied out before the manifest is moved, because `commits` refers into it. A
  // manifest with no commits leaves the head unset, just as a missing manifest does.
  if (!commits.empty()) out.head = commits.back();
  out.manifest = std::move(manifest);
  return out;
}

// The accepted commit may sit anywhere in the chain, not just at its end, since other devices may
// have added to it. With nothing accepted there is no history to compare.
void VaultSync::_require_ancestry(const Json& state, const Json& manifest) const {
  const std::string accepted = accepted_hash(state);
  if (accepted.empty()) return;
  const Json& commits = json_member(manifest, "commits");
  bool found = false;
  for (const Json& c : commits)
    if (json_str(c, "bundle_hash") == accepted) found = true;
  if (!found)
    throw SyncConflict(
        "the synced history no longer contains the state this device last accepted — it was "
        "rolled back or forked. Nothing was overwritten; resolve by inspecting both copies, then "
        "restore or force from the one you trust");
  // Generations count commits from 1, so an accepted generation of 5 cannot belong to a chain of
  // 3. Equal numbers are fine: the accepted commit is then the head.
  if (accepted_generation(state) > static_cast<int64_t>(commits.size()))
    throw SyncConflict("accepted generation is ahead of the chain");
}

// Either pointer may be null, which leaves the members it would set untouched; the state is saved
// in every case.
void VaultSync::_accept(Json& state, const Json* commit, const Json* bundle) const {
  if (commit != nullptr) {
    state["accepted_generation"] = (*commit)["generation"];
    state["accepted_bundle_hash"] = (*commit)["bundle_hash"];
  }
  // This is the hash of the vault component alone, not of the bundle, so it is not comparable with
  // the accepted bundle hash.
  if (bundle != nullptr)
    state["last_synced_vault_hash"] =
        json_str(json_member(json_member(*bundle, "components"), "vault"), "sha256");
  save_state(vault_path_, state);
}

// The bookkeeping after a commit has been published; push calls it only once the manifest is
// saved. It drops retired bundles, records this device's key and the new position, and keeps the
// bundle as the base.
void VaultSync::_published(Json& state, const FolderProvider& provider, const Json& manifest,
                           const Json& commit, const Json& bundle, const DeviceIdentity& identity,
                           const Json& first_contact) const {
  _prune(provider, manifest);
  _pin_self(state, identity);
  // This device signed the one commit the checked chain did not have.
  const Json& commits = manifest["commits"];
  // The count includes the new commit and the digest covers that same number of commits, so the
  // pair describes the whole chain. The next check is handed it as the prefix already verified.
  Json verified = Json::object();
  json_append(verified, "count", commits.size());
  json_append(verified, "digest", chain_digest(commits, commits.size()));
  state["verified_chain"] = std::move(verified);
  _accept(state, &commit, &bundle);
  // _accept has already saved the state by now, so these pins need the second save below to reach
  // the disk.
  _pin_tofu(state, first_contact);
  save_state(vault_path_, state);
  _keep_base(bundle);
}

// Removes the bundle files of commits older than the newest kRetentionCommits; the commits
// themselves stay in the manifest. With two more commits than that, `first_kept` is 2 and only the
// bundles of the first two are candidates.
void VaultSync::_prune(const FolderProvider& provider, const Json& manifest) const {
  const Json& commits = json_member(manifest, "commits");
  if (!commits.is_array() || commits.size() <= kRetentionCommits) return;
  // The same hash can stand in an old and a recent commit, for instance when a vault returns to
  // earlier contents. `keep` wins, or the bundle of a recent commit would be deleted.
  std::set<std::string> keep, drop;
  const std::size_t first_kept = commits.size() - kRetentionCommits;
  for (std::size_t i = first_kept; i < commits.size(); ++i)
    keep.insert(json_str(commits[i], "bundle_hash"));
  for (std::size_t i = 0; i < first_kept; ++i) {
    const Json& h = json_member(commits[i], "bundle_hash");
    if (is_bundle_hash(h) && !keep.contains(h.get<std::string>())) drop.insert(h.get<std::string>());
  }
  // Only names this chain retired: a file the chain does not name may be
  // another machine's push that has not reached the manifest yet. The commit
  // is published by now, so a folder that cannot be listed is left as it is.
  std::vector<std::string> names;
  try {
    names = provider.list_names("bundles");
  } catch (const std::exception&) {
    return;
  }
  for (const std::string& name : names) {
    // Takes the part after the last slash. Without a slash rfind gives npos, and adding 1 wraps to
    // 0, so the whole name is used.
    std::string base = name.substr(name.rfind('/') + 1);
    // A bundle file is a 64-character hash plus the five of ".json", 69 in all. Names of another
    // form are left alone.
    if (base.size() != 64 + 5 || base.compare(64, 5, ".json") != 0) continue;
    base.resize(64);
    if (drop.contains(base)) provider.remove(name);
  }
}

std::optional<Json> VaultSync::_local_bundle() const {
  if (!path_exists(vault_path_)) return std::nullopt;
  return build_bundle(vault_path_);
}

// Status needs only the vault id and the bundle hash, so it takes the summary and leaves the full
// bundle to push.
std::optional<Json> VaultSync::_local_summary() const {
  if (!path_exists(vault_path_)) return std::nullopt;
  return build_bundle_summary(vault_path_);
}

// ---- Configure ----

Json VaultSync::configure(const std::string& folder,
                          const std::optional<std::string>& device_keys,
                          const std::optional<std::string>& target) {
  // A vault reached through a link has two folders to protect: that of the link and that of the
  // file it names. If /home/v links to /data/v, both /home and /data are refused.
  const fs::path f = real_path(folder);
  const fs::path vault_dir = real_path(fs::absolute(vault_path_).parent_path().string());
  const fs::path linked_dir = real_path(fs::path(real_path(vault_path_)).parent_path().string());
  if (f == vault_dir || f == linked_dir)
    throw SyncError("the sync folder must not be the vault's own folder");
  if (contains_path(f, vault_dir) || contains_path(f, linked_dir))
    throw SyncError(
        "the sync folder must not contain the vault's folder — the vault and its sidecars would "
        "sync outside the signed history");
  // An empty key path counts as not given, and the default is used. When there is no default
  // either, the key file check is skipped.
  const std::optional<std::string> keys =
      device_keys && !device_keys->empty() ? device_keys : identity_path_hint();
  if (keys && contains_path(f, real_path(*keys)))
    throw SyncError(
        "the device key file must not live inside the sync folder — private keys never sync");

  // The path checks above touch no sync data. From here on the lock covers everything that is read
  // and the state that is written from it.
  VaultLock lock(vault_path_);
  const FolderProvider provider(f.string());
  // Only the vault id is taken from the manifest here. The chain's signatures are checked later,
  // by status or push.
  const std::optional<Json> manifest = load_manifest(provider);
  // The id comes from the local vault's header if the file exists, otherwise from the folder, and
  // stays null when neither has one. A new device without a vault thus takes on the folder's id.
  Json vault_id = nullptr;
  if (const std::optional<std::string> bytes = read_file(vault_path_))
    vault_id = vault_header(*bytes)["vault_id"];
  if (manifest) {
    const Json& folder_id = json_member(*manifest, "vault_id");
    if (!vault_id.is_null() && folder_id.is_string() && folder_id != vault_id)
      throw SyncConflict("the sync folder already serves a different vault");
    if (folder_id.is_string()) vault_id = folder_id;
  }
  // An existing state is extended, not replaced, so its pins survive configuring again.
  Json state = load_state(vault_path_).value_or(Json::object());
  // Has to be read before the provider is overwritten below, or a change of folder would go
  // unnoticed.
  const std::string previous_root = json_str(json_member(state, "provider"), "root");
  Json p = Json::object();
  json_append(p, "type", "folder");
  json_append(p, "root", provider.root());
  state["provider"] = std::move(p);
  state["vault_id"] = vault_id;
  // Configuring the same folder again keeps the position; only a different root resets it. The
  // comparison uses the root as the provider reports it, not the text that was typed.
  if (!previous_root.empty() && previous_root != provider.root()) {
    // A position in one folder's chain means nothing in another's: keeping it
    // would report every new folder as diverged, so moving all devices to a
    // new folder could never succeed. The pins stay.
    state["accepted_generation"] = 0;
    state["accepted_bundle_hash"] = "";
    state["last_synced_vault_hash"] = nullptr;
  }
  // Fills in the members of a new state, and those that loading dropped as malformed, without
  // touching values already there.
  if (!state.contains("accepted_generation")) state["accepted_generation"] = 0;
  if (!state.contains("accepted_bundle_hash")) state["accepted_bundle_hash"] = "";
  if (!state.contains("last_synced_vault_hash")) state["last_synced_vault_hash"] = nullptr;
  // There are three cases: no target leaves the present binding, an empty one removes it, and
  // another value binds the folder to that pairing.
  if (target) state["pairing_target"] = target->empty() ? Json(nullptr) : Json(*target);
  save_state(vault_path_, state);
  return state;
}

// ---- Status ----

Json VaultSync::status() {
  const std::optional<Json> loaded = load_state(vault_path_);
  if (!loaded) return Json{{"state", "unconfigured"}};
  const Json& state = *loaded;
  const FolderProvider provider = _provider(state);
  const std::optional<Json> local = _local_summary();
  // An error report carries only the state and its detail, none of the members that the full
  // report has.
  auto error = [](const std::string& detail) {
    Json e = Json::object();
    json_append(e, "state", "error");
    json_append(e, "detail", detail);
    return e;
  };
  Checked checked;
  try {
    checked = _checked_manifest(
        provider, state, true,
        local ? std::optional<std::string>(json_str(*local, "vault_id")) : std::nullopt);
  } catch (const SyncError& e) {
    return error(e.what());
  }
  const std::string target = json_str(state, "pairing_target");
  Json report = Json::object();
  json_append(report, "provider_root", provider.root());
  json_append(report, "vault_id", json_member(state, "vault_id"));
  json_append(report, "accepted_generation", accepted_generation(state));
  // The length of the chain serves as its generation, since commits are numbered from 1 without
  // gaps.
  json_append(report, "remote_generation",
              checked.manifest ? (*checked.manifest)["commits"].size() : 0);
  json_append(report, "local_bundle_hash", local ? (*local)["bundle_hash"] : Json(nullptr));
  json_append(report, "remote_bundle_hash",
              checked.head ? (*checked.head)["bundle_hash"] : Json(nullptr));
  json_append(report, "pairing_target", target.empty() ? Json(nullptr) : Json(target));
  if (!target.empty()) {
    const Json& pin = json_member(json_member(state, "pairing_pins"), target.c_str());
    // Uses the same test as push, but only reports the outcome. Scopes are not looked at here, so
    // "active" does not by itself mean that a push is allowed.
    json_append(report, "pairing_state",
                !pin.is_object() ? "unpinned — unlock + sync-pin"
                                 : pairing_problem(pin, _now()).value_or("active"));
  }
  // Copies of the manifest a sync client kept when both sides wrote it: a
  // line of history the head does not hold is a divergence like any other.
  const Json copies = conflict_copies();
  // Holds the name of the first copy whose hash is neither in the chain nor the local vault's.
  // With a chain of A and B and a local vault at B, a copy ending in C counts and one ending in A
  // does not. A copy without a hash is listed but not counted.
  std::string unmerged_copy;
  if (!copies.empty()) {
    Json names = Json::array();
    for (const Json& c : copies) {
      names.push_back(c["name"]);
      const std::string h = json_str(c, "bundle_hash");
      const bool held = checked.manifest && std::any_of((*checked.manifest)["commits"].begin(),
                                                        (*checked.manifest)["commits"].end(),
                                                        [&](const Json& x) { return json_str(x, "bundle_hash") == h; });
      if (unmerged_copy.empty() && !h.empty() && !held && (!local || h != json_str(*local, "bundle_hash")))
        unmerged_copy = json_str(c, "name");
    }
    json_append(report, "conflict_copies", std::move(names));
  }
  if (checked.manifest && !(*checked.manifest)["commits"].empty()) {
    // A device that never pushed here is a stranger to the others until one
    // of them enrolls it.
    try {
      if (const std::optional<std::string> keys = identity_path_hint(); keys && path_exists(*keys)) {
        const std::string me = DeviceIdentity::load(*keys).device_id();
        // Matches the device id only, which is enough for a hint; it has no bearing on whom sync
        // trusts.
        const bool in_history = std::any_of((*checked.manifest)["commits"].begin(), (*checked.manifest)["commits"].end(),
                                            [&](const Json& c) { return json_str(c, "device_id") == me; });
        if (!in_history)
          json_append(report, "this_device",
                      "not in this folder's history yet (" + short12(me) +
                          ") — before its first push, run device-card here and device-enroll --card "
                          "CARD on a device already syncing, then sync-pin there");
      }
    } catch (const std::exception&) {
      // No readable key file: push says so when it matters.
    }
  }
  auto finish = [&](const std::string& s, const std::string& detail = "") {
    json_append(report, "state", s);
    if (!detail.empty()) json_append(report, "detail", detail);
    return report;
  };
  // The order of the tests below decides the answer. History is checked before the hashes are
  // compared, so a chain that lost the accepted commit reads as diverged even when its head equals
  // the local vault.
  if (!checked.head) return finish("no-remote");
  try {
    _require_ancestry(state, *checked.manifest);
  } catch (const SyncConflict& e) {
    return finish("diverged", e.what());
  }
  if (!local) return finish("no-local");
  // Say A was accepted. Local A and head B is behind, local B and head A is ahead, local B and
  // head C is diverged. Both at B is in sync, even though B was not accepted yet. With nothing
  // accepted, two different hashes end as diverged.
  const std::string l = json_str(*local, "bundle_hash");
  const std::string h = json_str(*checked.head, "bundle_hash");
  const std::string a = accepted_hash(state);
  // Tested before equality: when the local vault and the head agree, an unmerged copy still means
  // that another line of history exists.
  if (!unmerged_copy.empty())
    return finish("diverged", "the sync client kept a conflict copy of the manifest (" + unmerged_copy +
                                  "): both devices pushed while apart");
  if (l == h) return finish("in-sync");
  // The local vault is unchanged since it was accepted and the head has moved on. A SyncConflict
  // from the check for this device's own work turns "behind" into "diverged".
  if (l == a && h != a) {
    try {
      _require_own_work_kept(state, *checked.manifest);
    } catch (const SyncConflict& e) {
      return finish("diverged", e.what());
    }
    return finish("behind");
  }
  if (h == a && l != a) return finish("ahead");
  return finish("diverged", "both this device and the synced copy changed since the last accepted state");
}

// ---- Push ----

Json VaultSync::push(const DeviceIdentity& identity, bool force, bool human_unlocked) {
  // Settled before the lock is taken or a file is read, so an unauthorized force has no effect at
  // all.
  if (force && !human_unlocked)
    throw SyncError("a forced push must be authorized in a human-unlocked session");
  // Held until the function returns, so the state loaded next is still current when it is saved at
  // the end.
  VaultLock lock(vault_path_);
  Json state = _require_state();
  _require_pairing(state, "push");
  const FolderProvider provider = _provider(state);
  // A revoked device keeps its key; only its own side can stop it signing.
  if (revocations_for(vault_path_).contains(identity.device_id()) ||
      !json_member(json_member(json_member(state, "known_devices"), identity.device_id().c_str()),
                   "revoked_at")
           .is_null())
    throw SyncError("this device has been revoked — it can no longer push to this sync folder");
  // The full bundle is built, not the summary, because these contents may be written to the
  // folder. Its hash also names the bundle file.
  const Json local = build_bundle(vault_path_);
  const std::string local_hash = local["bundle_hash"].get<std::string>();
  const std::string local_id = local["vault_id"].get<std::string>();
  // Decides whether unknown signers are tolerated: a first push into a folder in use may meet
  // them, a later one may not.
  const bool nothing_accepted = accepted_hash(state).empty();
  // A person who forces may replace what a revoked device signed after its
  // revocation: the chain goes on from the last acceptable commit.
  const bool human_force = force && human_unlocked;
  const Checked checked = _checked_manifest(provider, state, nothing_accepted, local_id, human_force);
  if (checked.manifest) {
    // The signatures are checked by now, so the own commits are really ours.
    state = with_own_commits_accepted(state, *checked.manifest, identity);
    // Applies to a forced push as well. Force may override a head that moved, but not a history
    // that lost the accepted commit. If revoked commits were cut off, the shortened chain is what
    // gets tested.
    _require_ancestry(state, *checked.manifest);
  }
  const std::string head_hash = checked.head ? json_str(*checked.head, "bundle_hash") : "";
  // Read after the step above, which may have moved the position past this device's own commits.
  // Taken earlier, it would make such a commit look like someone else's.
  const std::string accepted = accepted_hash(state);

  // The folder already ends in these contents, so no commit is added, not even under force. The
  // head still becomes the accepted position, which also settles the case where another device
  // published the same bundle.
  if (checked.head && head_hash == local_hash) {
    // The head may have been published before its bundle file arrived, or
    // the file was lost: this device holds exactly those bytes.
    if (!provider.exists(bundle_name(local_hash)))
      provider.write_atomic(bundle_name(local_hash), bundle_file_text(local));
    _pin_self(state, identity);
    state["verified_chain"] = checked.verified;
    _accept(state, &*checked.head, &local);
    _keep_base(local);
    Json r = Json::object();
    json_append(r, "result", "no-change");
    json_append(r, "generation", (*checked.head)["generation"]);
    return r;
  }
  // With commit 4 accepted and 5 at the head, a plain push stops here. A forced one adds commit 6
  // after 5, so the overwritten version stays in the history. An empty chain has nothing to
  // overwrite and passes.
  if (checked.head && head_hash != accepted && !force)
    throw SyncConflict(
        "the synced copy moved since this device last accepted it — pull first, or force with a "
        "human unlock if you mean to overwrite it");
  Json manifest = checked.manifest.value_or(Json::object());
  if (!checked.manifest) {
    json_append(manifest, "format", MANIFEST_FORMAT);
    json_append(manifest, "version", 1);
    json_append(manifest, "vault_id", local_id);
    json_append(manifest, "commits", Json::array());
  }
  // Repeats the comparison for a newly made manifest, which never went through _check_manifest:
  // the local vault's id must still be the one the state was bound to.
  const Json& state_id = json_member(state, "vault_id");
  if (state_id.is_string() && !state_id.get_ref<const std::string&>().empty() &&
      json_member(manifest, "vault_id") != state_id)
    throw SyncConflict("sync folder serves a different vault");

  // The bundle goes first, so the manifest never names a file that was not written. If the push
  // stops in between, a file that no commit names remains, and _prune leaves it alone.
  provider.write_atomic(bundle_name(local_hash), bundle_file_text(local));
  Json& commits = manifest["commits"];
  // Four commits give the new one generation 5; a chain cut from six to three gives 4. The commit
  // is tied to the head it follows, with "" for the very first.
  const Json commit = sign_commit(identity, static_cast<int64_t>(commits.size()) + 1, local_hash,
                                  head_hash, force ? "force" : "push");
  commits.push_back(commit);
  std::optional<std::string> rejected_name;
  if (checked.rejected) {
    // The manifest as it stood is kept beside the new one, never deleted.
    rejected_name = provider.free_name("manifest.rejected", _now());
    provider.write_atomic(*rejected_name, dumps(*checked.rejected, JsonForm::Indented));
  }
  save_manifest(provider, manifest);
  // Comes after the manifest is saved, since a state saved earlier could claim a commit the folder
  // lacks. If the process dies between the two, the next push makes up for it through
  // with_own_commits_accepted.
  _published(state, provider, manifest, commit, local, identity, checked.first_contact);
  Json r = Json::object();
  json_append(r, "result", force ? "forced" : "pushed");
  json_append(r, "generation", commit["generation"]);
  json_append(r, "bundle_hash", local_hash);
  // Present only when commits were cut off, so a caller can tell that case from an ordinary forced
  // push.
  if (rejected_name) json_append(r, "rejected_manifest", *rejected_name);
  return r;
}

}  // namespace tarnu
