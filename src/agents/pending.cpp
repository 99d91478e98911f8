// The human's side of agent submissions an unlock left pending: the listing
// with the reason for each, dropping them, and accepting one on the human's
// word (also as a second entry with a service and username already taken);
// and what the front ends say about them at the unlock.
//
// Nothing here trusts a record more than the unlock does: the listing shows
// what a record claims (escaping is the front end's), and an acceptance
// makes every check of the unlock but one.

#include <algorithm>
#include <array>
#include <set>
#include <unordered_set>

#include "agents/internal.h"
#include "base/clock.h"
#include "tarnu/agent_rules.h"
#include "tarnu/audit_log.h"
#include "tarnu/internal.h"
#include "vaultfile/vault_lock.h"

namespace tarnu {

namespace {

const Json& member(const Json& obj, const char* key) { return json_member(obj, key); }

std::string id_text(const Json& rec) {
  const Json& id = member(rec, "id");
  return id.is_string() ? id.get<std::string>() : std::string();
}

std::string author_text(const Json& rec) {
  const Json& a = member(member(rec, "pending"), "origin_agent");
  return a.is_string() ? a.get<std::string>() : std::string();
}

// The records an id prefix names: every one with the single id that starts
// with it (two records sharing an id go together).
std::vector<std::size_t> named(const VaultData& data, const std::string& prefix) {
  if (prefix.empty()) throw ValueError("an id prefix needs at least one character");
  std::set<std::string> ids;
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < data.raw_pending.size(); ++i) {
    const Json& id = member(data.raw_pending[i], "id");
    if (!id.is_string() || id.get_ref<const std::string&>().compare(0, prefix.size(), prefix) != 0) continue;
    ids.insert(id.get<std::string>());
    out.push_back(i);
  }
  if (out.empty()) throw NotFoundError("no pending agent submission has an id starting with " + prefix);
  if (ids.size() > 1)
    throw ValueError("the id prefix " + prefix + " names " + std::to_string(ids.size()) +
                     " pending agent submissions — give more of the id");
  return out;
}

// The human's list for the agents names only records still in the file.
void forget_gone(VaultData& data) {
  std::unordered_set<std::string> still;
  for (const Json& rec : data.raw_pending) still.insert(id_text(rec));
  std::erase_if(data.core.pending_left, [&](const std::string& id) { return still.count(id) == 0; });
}

void audit(EngineState& s, const std::string& action, const std::string& reason) {
  const SecretBytes key = _human_audit_mac_key(*s.data.vault_key);
  append_audit(s.vault_file, "human", action, "", "allow", reason, &key);
}

}  // namespace

std::vector<PendingSubmission> list_pending(Tarnu& vault) {
  EngineState& s = state_of(vault);
  _require_human_vault(vault);
  return _locked(s.vault_file, [&] {
    const VaultData& data = s.data;
    const std::vector<PendingFault> faults = _judge_pending(s);
    const int64_t now = _now();
    const Json& agents = data.core.agents;
    std::vector<PendingSubmission> out;
    for (std::size_t i = 0; i < data.raw_pending.size(); ++i) {
      const Json& rec = data.raw_pending[i];
      PendingSubmission p;
      p.id = id_text(rec);
      p.author = author_text(rec);
      p.why = _pending_fault_text(faults[i]);
      p.acceptable = faults[i] == PendingFault::Waiting || faults[i] == PendingFault::Duplicate;
      // As many as an unlock would open: a file stuffed beyond that by hand
      // shows the rest without their metadata.
      const std::optional<Json> meta = i < MAX_PENDING_RECORDS ? _open_pending_meta(data, i) : std::nullopt;
      if (meta) {
        const Json& service = member(*meta, "service");
        const Json& username = member(*meta, "username");
        if (service.is_string()) p.service = service.get<std::string>();
        if (username.is_string()) p.username = username.get<std::string>();
        const Json& created = member(*meta, "created");
        if (created.is_number_integer()) {
          int64_t at = std::min(created.get<int64_t>(), now);
          const auto author = agents.is_object() ? agents.find(p.author) : agents.end();
          if (author != agents.end()) {
            const Json& enrolled = member(*author, "created_at");
            if (enrolled.is_number_integer()) at = std::max(at, std::min(enrolled.get<int64_t>(), now));
          }
          p.submitted_at = at;
        }
      }
      out.push_back(std::move(p));
    }
    audit(s, "pending-list", std::to_string(out.size()) + " pending");
    return out;
  });
}

std::size_t drop_pending(Tarnu& vault, const std::optional<std::string>& id_prefix) {
  EngineState& s = state_of(vault);
  _require_human_vault(vault);
  return _locked(s.vault_file, [&]() -> std::size_t {
    std::vector<std::size_t> at;
    std::string what;
    if (id_prefix) {
      at = named(s.data, *id_prefix);
      // An entry id is 32 characters; a record's own text may be anything.
      what = id_text(s.data.raw_pending[at.front()]).substr(0, 64);
    } else {
      for (std::size_t i = 0; i < s.data.raw_pending.size(); ++i) at.push_back(i);
      what = "all";
    }
    if (at.empty()) return 0;
    _require_disk_generation(s);
    _commit(s, [&](VaultData& data) {
      for (auto it = at.rbegin(); it != at.rend(); ++it)
        data.raw_pending.erase(data.raw_pending.begin() + static_cast<std::ptrdiff_t>(*it));
      forget_gone(data);
    });
    audit(s, "pending-drop", "dropped " + std::to_string(at.size()) + " (" + what + ")");
    return at.size();
  });
}

Json accept_pending(Tarnu& vault, const std::string& id_prefix) {
  EngineState& s = state_of(vault);
  _require_human_vault(vault);
  return _locked(s.vault_file, [&] {
    const std::vector<std::size_t> at = named(s.data, id_prefix);
    const std::string author = author_text(s.data.raw_pending[at.front()]);
    _require_disk_generation(s);
    std::string id;
    _commit(s, [&](VaultData& data) {
      id = _accept_pending_on_word(s, at.front());
      forget_gone(data);
    });
    Json shown;
    for (const Json& e : s.data.entries)
      if (json_str(e, "id") == id) shown = e;
    wipe_entry_secrets(shown);
    for (const char* k : {"password", "notes", "totp_secret"}) shown.erase(k);
    audit(s, "pending-accept", "accepted " + id + " from " + author + " on the human's word");
    return shown;
  });
}

PendingNotice pending_left_at_unlock(const Tarnu& vault) {
  const EngineState& s = state_of(vault);
  std::array<std::size_t, PENDING_FAULTS> counts{};
  for (PendingFault f : s.pending_left_at_unlock) ++counts.at(static_cast<std::size_t>(f));
  PendingNotice notice;
  notice.total = s.pending_left_at_unlock.size();
  for (std::size_t i = 0; i < counts.size(); ++i)
    if (counts[i] != 0) notice.reasons.emplace_back(_pending_fault_text(static_cast<PendingFault>(i)), counts[i]);
  return notice;
}

std::vector<AcceptedFromAgent> accepted_at_unlock(const Tarnu& vault) {
  const EngineState& s = state_of(vault);
  std::vector<AcceptedFromAgent> out;
  for (const auto& accepted : s.accepted_at_unlock) {
    // Plain references, not a structured binding: a lambda may capture these.
    const auto& id = accepted.first;
    const auto& agent = accepted.second;
    // Accepted entries were appended last: found near the end of a large vault.
    const Json* entry = nullptr;
    for (std::size_t i = s.data.entries.size(); i > 0 && entry == nullptr; --i)
      if (json_member(s.data.entries[i - 1], "id") == id) entry = &s.data.entries[i - 1];
    if (entry == nullptr) continue;  // deleted since
    auto group = std::find_if(out.begin(), out.end(), [&](const AcceptedFromAgent& a) { return a.agent == agent; });
    if (group == out.end()) group = out.insert(out.end(), AcceptedFromAgent{agent, {}});
    group->entries.emplace_back(json_str(*entry, "service"), json_str(*entry, "username"));
  }
  return out;
}

}  // namespace tarnu
