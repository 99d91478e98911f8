// The engine's side of a merge: opening the synced copy and the base with the
// master password, applying the merge rules (entry_merge.cpp) to the synced
// copy with keys for every entry it takes from this device, carrying
// revocations, agents and pending submissions across, and sealing the result
// with a human audit record. The synced copy is the one that goes on: its
// audit log continues, so every other device can follow it.
#include <unordered_map>
#include <unordered_set>

#include "tarnu/audit_log.h"
#include "tarnu/internal.h"
#include "tarnu/key_slots.h"
#include "tarnu/vault_merge.h"

namespace tarnu {

namespace {

// A copy opened with the first of the passwords that fits.
std::unique_ptr<Tarnu> open_copy(const std::string& path, const std::vector<const SecretString*>& passwords,
                                 const std::string& algo) {
  for (const SecretString* pw : passwords) {
    if (pw == nullptr) continue;
    auto t = std::make_unique<Tarnu>(Tarnu::Unchecked{}, *pw, algo, path);
    try {
      t->unlock();
      return t;
    } catch (const WrongPassword&) {
    }
  }
  return nullptr;
}

std::unordered_set<std::string> pending_ids(const std::vector<Json>& records) {
  std::unordered_set<std::string> out;
  for (const Json& r : records) out.insert(json_str(r, "id"));
  return out;
}

// The agents of the merge: one revoked (retired) on either side stays gone
// with its reach re-keyed; one disabled on either side is disabled; one
// enrolled on this device only comes along with its slot when both copies
// share the vault key (its slot wraps that key), and is named otherwise.
void merge_agents(EngineState& s, const VaultCore* base, const EngineState& local, MergeSummary& summary) {
  VaultData& data = s.data;
  const Json& mine = local.data.core.agents;
  const Json empty = Json::object();
  const Json& before = base != nullptr ? base->agents : empty;
  std::vector<std::string> retire;
  for (auto it = data.core.agents.begin(); it != data.core.agents.end(); ++it) {
    const bool here = mine.is_object() && mine.contains(it.key());
    if (!here && (base == nullptr ? false : before.contains(it.key()))) retire.push_back(it.key());
  }
  for (const std::string& id : retire) {
    _retire_agent(s, id);
    summary.revoked.push_back("agent " + id);
  }
  if (!mine.is_object()) return;
  const bool same_key = local.data.vault_key && data.vault_key && *local.data.vault_key == *data.vault_key;
  for (auto it = mine.begin(); it != mine.end(); ++it) {
    const std::string& id = it.key();
    if (data.core.agents.contains(id)) {
      Json& theirs = data.core.agents[id];
      if (json_member(it.value(), "enabled") == false && json_member(theirs, "enabled") == true) {
        _rotate_agent_reach(s, id, theirs);
        theirs["enabled"] = false;
        summary.revoked.push_back("agent " + id + " (disabled)");
      }
      continue;
    }
    if (base != nullptr && before.contains(id)) continue;  // retired on the synced side
    const Json* slot = find_slot(local.data.slots, "agent:" + id);
    if (same_key && slot != nullptr) {
      data.core.agents[id] = it.value();
      data.slots = replace_slot(data.slots, "agent:" + id, *slot);
    } else {
      summary.notes.push_back("Agent " + id +
                              " was enrolled on this device only and the copies no longer share a "
                              "vault key: enroll it again.");
    }
  }
}

}  // namespace

MergeSummary merge_vaults(Tarnu& local, const std::string& synced_copy,
                          const std::optional<std::string>& base_copy,
                          const std::optional<SecretString>& synced_password, bool write) {
  EngineState& ls = state_of(local);
  _require_unlocked(ls);
  _require_human(ls, "merge synced copies");
  const std::vector<const SecretString*> passwords{&ls.secret_input,
                                                   synced_password ? &*synced_password : nullptr};
  std::unique_ptr<Tarnu> synced = open_copy(synced_copy, passwords, ls.algo);
  if (!synced)
    throw WrongPassword(
        "the synced copy does not open with this device's master password — it was changed on "
        "another device. Give that device's master password to merge (nothing was written).");
  EngineState& rs = state_of(*synced);
  std::unique_ptr<Tarnu> base;
  MergeSummary summary;
  if (base_copy) {
    base = open_copy(*base_copy, passwords, ls.algo);
    if (!base)
      summary.notes.push_back(
          "The last agreed copy opens with neither password: merged two-way (nothing treated as deleted).");
  }
  const VaultData* bd = base ? &state_of(*base).data : nullptr;
  std::vector<Json> base_entries;
  if (bd) base_entries = bd->entries.items();
  std::vector<MergedEntry> merged =
      merge_entry_lists(bd ? &base_entries : nullptr, ls.data.entries.items(), rs.data.entries.items(), summary);
  const Json devices = merge_registry(bd ? &bd->core.devices : nullptr, ls.data.core.devices,
                                      rs.data.core.devices, &summary.revoked);
  const Json pairings = merge_registry(bd ? &bd->core.pairings : nullptr, ls.data.core.pairings,
                                       rs.data.core.pairings, &summary.revoked);
  const Json settings = merge_settings(bd ? &bd->core.settings : nullptr, ls.data.core.settings,
                                       rs.data.core.settings);
  summary.devices = devices;
  summary.pairings = pairings;
  if (!write) return summary;

  const std::string reason = std::string(summary.three_way ? "three-way" : "two-way") +
                             " merge of this device's vault into the synced copy: " +
                             std::to_string(summary.from_this_device.size()) + " from this device, " +
                             std::to_string(summary.conflicts.size()) + " conflict copies";
  _commit(rs, [&](VaultData& data) {
    std::unordered_map<std::string, Json> previous;
    for (const Json& e : data.entries.items()) previous.emplace(json_str(e, "id"), e);
    std::unordered_set<std::string> kept;
    for (const MergedEntry& m : merged) kept.insert(json_str(m.entry, "id"));
    for (std::size_t i = data.entries.size(); i-- > 0;) data.entries.erase(i);
    for (const auto& [id, e] : previous)
      if (!kept.contains(id)) data.keyring.remove(id);
    for (MergedEntry& m : merged) {
      Json entry = _normalize_entry(m.entry);
      const std::string id = json_str(entry, "id");
      const bool has_totp = !json_str(entry, "totp_secret").empty();
      const auto was = previous.find(id);
      if (was != previous.end() && data.keyring.keys(id) != nullptr) {
        data.keyring.match_totp(id, has_totp);
        _rotate_if_uncovered(rs, was->second, entry);
      } else {
        const std::string* origin = ls.data.keyring.origins().find(id);
        data.keyring.add(id, has_totp,
                         m.source == MergeSource::local && origin != nullptr ? *origin : "human");
      }
      data.entries.push_back(std::move(entry));
    }
    data.core.devices = devices;
    data.core.pairings = pairings;
    data.core.settings = settings;
    merge_agents(rs, bd ? &bd->core : nullptr, ls, summary);
    // The human's and agents' retired MAC keys keep this device's quarantined
    // log verifiable from the merged vault.
    for (auto it = ls.data.core.retired_audit_keys.begin(); it != ls.data.core.retired_audit_keys.end(); ++it)
      if (!data.core.retired_audit_keys.contains(it.key())) data.core.retired_audit_keys[it.key()] = it.value();
    // Submissions agents left on this device wait in the merged inbox too.
    const std::unordered_set<std::string> waiting = pending_ids(data.raw_pending);
    for (const Json& rec : ls.data.raw_pending)
      if (!waiting.contains(json_str(rec, "id")) && !kept.contains(json_str(rec, "id")))
        data.raw_pending.push_back(rec);
    const SecretBytes key = _human_audit_mac_key(*data.vault_key);
    data.core.audit_head = append_audit(synced_copy, "human", "sync-merge", "", "allow", reason, &key);
  });
  return summary;
}

}  // namespace tarnu
