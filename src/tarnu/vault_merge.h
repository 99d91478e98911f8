// Merging two copies of one vault that moved apart on two devices: this
// device's unlocked vault and the synced copy, over the copy both last agreed
// on (three-way) or, when no such copy can be trusted to be their common
// ground, with nothing inferred as deleted (two-way). Nothing is dropped: an
// entry both sides changed differently is kept twice, the later edit under its
// own id and the other as a marked conflict copy for the person to resolve.
//
// The pure parts (entries, registries, settings) are free functions over
// plain records so that every rule can be checked on its own; merge_vaults
// applies them to a copy of the synced vault and saves it there.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "crypto/secret.h"
#include "json/json.h"

namespace tarnu {

class Tarnu;

// The tag and the service suffix a conflict copy carries.
inline const std::string CONFLICT_COPY_TAG = "sync-conflict";
inline const std::string CONFLICT_COPY_SUFFIX = " (conflict copy)";

// Which copy a merged entry came from.
enum class MergeSource { local, synced, conflict_copy_of_local, conflict_copy_of_synced };

struct MergedEntry {
  Json entry;
  MergeSource source = MergeSource::synced;
};

// What a merge does, as the person is shown it before and after: each list
// names entries as {service, username}.
struct MergeSummary {
  bool three_way = true;
  std::vector<Json> from_this_device;   // new or changed here, taken into the merge
  std::vector<Json> from_synced;        // new or changed on the other side: change here
  std::vector<Json> deleted;            // deleted on one side, unchanged on the other
  std::vector<Json> kept_over_delete;   // deleted on one side, changed on the other: kept
  std::vector<Json> conflicts;          // changed differently on both: a conflict copy is kept
  std::vector<std::string> revoked;     // devices, pairings and agents revoked by the merge here
  std::vector<std::string> notes;       // anything else the person must know
  // The merged device and pairing registries (not part of the summary
  // shown), for the sync pins that must follow them.
  Json devices = Json::object();
  Json pairings = Json::object();
};
// {three_way, from_this_device, from_synced, deleted, kept_over_delete,
// conflicts, revoked, notes}.
Json merge_summary_json(const MergeSummary& summary);
// The summary back from merge_summary_json (members of the wrong type read
// as empty), for the front ends that get it in a result map.
MergeSummary merge_summary_from_json(const Json& summary);
// One line per non-empty list, for the front ends.
std::vector<std::string> merge_summary_lines(const MergeSummary& summary);

// Two versions of one entry are the same when every member but `updated` is.
bool same_entry_content(const Json& a, const Json& b);

// The merged entry list by id: the synced copy's order, then entries only
// this device has, then conflict copies. `base` null merges two-way.
std::vector<MergedEntry> merge_entry_lists(const std::vector<Json>* base, const std::vector<Json>& local,
                                           const std::vector<Json>& synced, MergeSummary& summary);

// A device or pairing registry merged by id: a record changed on one side
// only comes from that side, otherwise the synced one; a revocation on
// either side stays (the earlier time when both revoked; `enabled` false).
// Ids revoked by the merge that the synced copy had not revoked go to
// `newly_revoked`.
Json merge_registry(const Json* base, const Json& local, const Json& synced,
                    std::vector<std::string>* newly_revoked = nullptr);

// The settings merged member by member: changed on this side only → this
// side's value, otherwise the synced one.
Json merge_settings(const Json* base, const Json& local, const Json& synced);

// Merges `local` (unlocked by a human) into the vault at `synced_copy` (a
// copy of the synced vault and its sidecars in a private folder), over the
// vault at `base_copy` when given, and, with `write`, saves the result there
// with a human audit record naming the merge. The synced copy opens with the
// master password of `local` or with `synced_password`; the base likewise,
// and a base that opens with neither merges two-way. WrongPassword naming
// the way out when the synced copy opens with neither. Nothing is written
// unless `write`, and then only the copy.
MergeSummary merge_vaults(Tarnu& local, const std::string& synced_copy,
                          const std::optional<std::string>& base_copy,
                          const std::optional<SecretString>& synced_password, bool write);

}  // namespace tarnu
