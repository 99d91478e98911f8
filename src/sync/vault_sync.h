// The sync driver for one vault file: configuration, status and push, and the
// gates every push and pull pass (configured provider, pairing gate, chain
// check, ancestry). It keeps nothing in memory between calls: every operation
// reads the sync state, the vault file's plaintext header and sidecars, and
// the folder's manifest afresh.
//
// Rules that hold for every operation:
// - a device takes a remote head only when its own last accepted bundle is in
//   the signed chain (or it has accepted nothing); a rolled-back or forked
//   history is a conflict, never a silent overwrite;
// - when both this device and the folder moved since the last accepted state,
//   sync refuses and a human resolves it;
// - forcing needs a human-unlocked session; a commit's `kind` proves nothing;
// - a bundle file is written before the manifest commit that names it.
//
// Ordinary push needs no unlock: it signs with the device key file and reads
// only public or encrypted data.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "crypto/secret.h"
#include "json/json.h"
#include "sync/folder.h"
#include "sync/manifest.h"

namespace tarnu {

class DeviceIdentity;
class Tarnu;

// Bundle files of the last this many commits stay in the folder.
constexpr std::size_t kRetentionCommits = 10;
// Local snapshots kept beside the vault (V.snapshots/), the oldest by name
// removed first.
constexpr std::size_t kLocalSnapshotsKept = 10;
// Accepted bundles kept beside the vault (V.sync-bases/) as the common ground
// of a later merge, the oldest by time removed first.
constexpr std::size_t kMergeBasesKept = 4;

class VaultSync {
 public:
  explicit VaultSync(std::string vault_path);

  // Binds the vault to the folder (and, when `target` is given, to a pairing
  // target; empty text unbinds) and returns the saved state. Takes the vault
  // lock. Refuses a folder that is the vault's folder or one of its parents,
  // or that holds the device key file (real paths compared), and a folder
  // serving another vault (SyncConflict). Moving to another folder resets the
  // accepted position; the pins stay.
  Json configure(const std::string& folder, const std::optional<std::string>& device_keys = {},
                 const std::optional<std::string>& target = {});
  // {state: "unconfigured"}, {state: "error", detail}, or the full report
  // (provider_root, vault_id, accepted_generation, remote_generation,
  // local_bundle_hash, remote_bundle_hash, pairing_target, [pairing_state],
  // state, [detail]). Never writes and never pins.
  Json status();
  // Publishes the local vault as a new commit, or reports "no-change". Takes
  // the vault lock after the force check. SyncConflict when the folder moved
  // since this device last accepted it (unless forced), or it serves another
  // vault; SyncError when this device is revoked; SyncCorrupt for a chain
  // that does not check out.
  Json push(const DeviceIdentity& identity, bool force = false, bool human_unlocked = false);
  // The device key path in effect (TARNU_DEVICE_KEYS or the default), or nullopt.
  std::optional<std::string> identity_path_hint() const;

  // ---- Pull, snapshots and restore (pull.cpp) ----

  // Installs the folder's head as the local vault and sidecars:
  // {result: "no-remote"}, {result: "no-change", generation} or {result:
  // "pulled", generation, snapshot, kept_local_audit}. The head bundle is
  // verified against its commit before any local file is touched; every
  // overwrite is preceded by a local snapshot; a vault changed since the last
  // accepted sync, or forked audit logs, refuse unless forced. A forced pull
  // (human-unlocked only) also adopts a head that does not descend from the
  // accepted position, as long as its chain verifies.
  //
  // Signers that no pin from the vault registry (or this device itself)
  // vouches for are trusted on first contact only while nothing has been
  // accepted. A "pulled" result that pinned such signers lists them as
  // `first_contact`: [{device_id, signing_key_fingerprint}], for the person to
  // compare with device-card on the signing device. With
  // `expected_signer` (a signing-key fingerprint, any case, colons optional),
  // every commit signer not pinned from the registry or as this device must
  // have that fingerprint: any other is refused (SyncError) before anything
  // is written.
  Json pull(bool force = false, bool human_unlocked = false,
            const std::optional<std::string>& expected_signer = std::nullopt);
  // {provider: the folder's commits (unchecked), local: snapshot file names}.
  Json list_snapshots() const;
  // What a person picks a snapshot by: {provider: [{generation, ts,
  // device_id, kind, bundle_hash, entries}], local: [{name, ts, entries,
  // identifier}]}. `entries` counts the vault's committed entries without
  // opening it (null when the bundle is not at hand or unreadable); the
  // identifier is what restore takes.
  Json snapshot_details() const;
  // Installs a retained bundle: a bundle a verified commit of the folder names
  // (identifier: at least 12 lowercase hex digits of its bundle hash), else a
  // local snapshot whose vault part matches the identifier's first 12 digits.
  // Human-unlocked only; snapshots and quarantines first; never writes to the
  // folder. {result: "restored", bundle_hash, snapshot_of_previous}.
  Json restore(const std::string& bundle_identifier, bool human_unlocked = false);

  // ---- Merge (merge.cpp) ----

  // Merges this device's vault (`engine`, unlocked by a human) with the other
  // side: the folder's head when it moved past what this device accepted,
  // else the head of a sync client's conflict copy of the manifest. Three-way
  // over the last accepted bundle (kept beside the vault) when every commit
  // after it is a plain push or a merge, two-way otherwise. With `write`, the
  // merged vault is installed locally (snapshot first, this device's audit
  // log and anchor moved aside) and pushed as a "merge" commit on top of the
  // other side's chain; the conflict copies merged are moved aside. Without,
  // nothing is written: {result: "preview", summary, other}. Written:
  // {result: "merged", generation, bundle_hash, snapshot, summary,
  // set_aside}. {result: "nothing-to-merge", detail} when there is no other
  // side.
  Json merge(Tarnu& engine, const DeviceIdentity& identity, bool write = true,
             const std::optional<SecretString>& synced_password = std::nullopt);
  // The sync clients' conflict copies of the manifest in the folder, each as
  // {name, generation, bundle_hash, device_id} of its head or {name, error}.
  Json conflict_copies() const;

  const std::string& vault_path() const { return vault_path_; }

  // ---- Steps shared with pull and restore ----

  // The provider of a configured state: SyncError "sync is not configured —
  // run sync-configure".
  FolderProvider _provider(const Json& state) const;
  // The pairing gate for "push" or "pull".
  void _require_pairing(const Json& state, const std::string& op) const;
  // What _checked_manifest found: the manifest (nullopt without one), its
  // head commit (nullopt for none) and the first-contact signers to pin.
  struct Checked {
    std::optional<Json> manifest;
    std::optional<Json> head;
    Json first_contact = Json::object();
    Json verified = nullptr;  // the chain check's {count, digest}, for the state
    // With `past_revoked`: the manifest as read when commits of a revoked
    // device were cut off its tail (`manifest` is then the acceptable prefix).
    std::optional<Json> rejected;
  };
  // Loads and checks the manifest against the state's pins, the revocation
  // record and `local_vault_id` (the local vault's id, when there is one).
  Checked _checked_manifest(const FolderProvider& provider, const Json& state,
                            bool allow_first_contact,
                            const std::optional<std::string>& local_vault_id = {},
                            bool past_revoked = false) const;
  // The same checks for a manifest already read (a conflict copy).
  Checked _check_manifest(Json manifest, const Json& state, bool allow_first_contact,
                          const std::optional<std::string>& local_vault_id, bool past_revoked) const;
  // Keeps a full bundle (with its files' bytes) as a base for later merges.
  void _keep_base(const Json& bundle) const;
  // SyncConflict when the head was forced over this device's own last pushed
  // commit by another device: a plain pull would drop that work.
  void _require_own_work_kept(const Json& state, const Json& manifest) const;
  // SyncConflict when the accepted bundle is not in the chain or the accepted
  // generation is ahead of it.
  void _require_ancestry(const Json& state, const Json& manifest) const;
  // Records the commit (and the bundle's vault hash) as accepted; saves.
  void _accept(Json& state, const Json* commit, const Json* bundle) const;
  // After this device appended `commit` (publishing `bundle`) to `manifest`
  // and saved it: prunes, pins itself and the first-contact signers, records
  // the chain as verified and the commit as accepted, keeps the bundle as a
  // merge base, and saves the state.
  void _published(Json& state, const FolderProvider& provider, const Json& manifest, const Json& commit,
                  const Json& bundle, const DeviceIdentity& identity, const Json& first_contact) const;
  // Deletes the bundle files of known commits older than the last
  // kRetentionCommits; never an unknown file.
  void _prune(const FolderProvider& provider, const Json& manifest) const;
  // The local bundle, or nullopt without a vault file.
  std::optional<Json> _local_bundle() const;
  // The same without the files' bytes (build_bundle_summary), for comparisons.
  std::optional<Json> _local_summary() const;
  // SyncError "sync is not configured — run sync-configure" without a state.
  Json _require_state() const;
  // Snapshots the local vault and sidecars into V.snapshots/ (never over an
  // existing name) and prunes to the last kLocalSnapshotsKept; nullopt
  // without a vault file. `files` and their `summary`, when given, are the
  // local files as already read.
  std::optional<std::string> _snapshot_local(const LocalFiles* files = nullptr,
                                             const Json* summary = nullptr) const;
  // A verified bundle and its components' bytes (vault, audit, anchor;
  // nullopt for a null component).
  struct Fetched {
    Json bundle;
    std::vector<std::optional<std::vector<uint8_t>>> bytes;
  };
  // Reads bundles/{hash}.json and verifies it names exactly `bundle_hash`.
  Fetched _fetch_bundle(const FolderProvider& provider, const std::string& bundle_hash) const;
  // A kept base by bundle hash, verified; nullopt when none is kept.
  std::optional<Fetched> _kept_base(const std::string& bundle_hash) const;
  // Writes a verified bundle's components over the local files; a null audit
  // log or anchor moves the local one aside instead of deleting it.
  void _write_bundle_locally(const Fetched& fetched) const;
  // Moves the local audit log and anchor aside as "{file}.suspect-{time}".
  void _quarantine_sidecars() const;

 private:
  std::string vault_path_;
};

}  // namespace tarnu
