// The human's administration of agents: enrolment with its token and key
// slot, revocation, disabling and enabling, scope changes, and the listing.
//
// Every change that takes something away from an agent gives the entries it
// could read fresh data keys before the save, and after the save the rolling
// backup becomes a copy of the new file: a copy of the old bundle, or the old
// file beside the vault, then opens nothing the agent lost.

#include <algorithm>
#include <limits>
#include <map>

#include "base/clock.h"
#include "agents/internal.h"
#include "tarnu/agent_rules.h"
#include "tarnu/audit_log.h"
#include "tarnu/envelope.h"
#include "tarnu/internal.h"
#include "tarnu/key_slots.h"
#include "vaultfile/vault_lock.h"

namespace tarnu {

namespace {

std::string random_key_text() { return _b64e(crypto::random_key(32)); }

Json& registry(EngineState& s) {
  if (!s.data.core.agents.is_object()) s.data.core.agents = Json::object();
  return s.data.core.agents;
}

// The agent's registry record; NotFoundError "no such agent: {id}".
const Json& record_of(EngineState& s, const std::string& agent_id) {
  Json& agents = registry(s);
  auto it = agents.find(agent_id);
  if (it == agents.end()) throw NotFoundError("no such agent: " + agent_id);
  return *it;
}

// A locked administrative change: under the vault lock, refused before any
// work when the file is no longer the generation this instance read, then
// saved and the backup brought into line.
template <class Change>
void locked_change(EngineState& s, Change&& change) {
  _locked(s.vault_file, [&] {
    _require_disk_generation(s);
    _commit(s, change);
    _sync_backup(s.vault_file);
  });
}

}  // namespace

SecretString enroll_agent(Tarnu& vault, const std::string& agent_id, const Json& scopes,
                          const Json& expires_days) {
  EngineState& s = state_of(vault);
  _require_human_vault(vault);
  if (!_valid_agent_id(agent_id)) throw ValueError(AGENT_ID_MESSAGE);
  // Audit records of "human" and "unknown" mean the person and an
  // unauthenticated caller; an agent of that name could pass its records off
  // as theirs.
  if (agent_id == "human" || agent_id == "unknown")
    throw ValueError("agent id " + repr(agent_id) + " is reserved");
  const std::vector<std::string> scope_list = validate_scopes(scopes);
  const std::optional<int64_t> days = _validate_expires_days(expires_days);

  SecretString token;
  _locked(s.vault_file, [&] {
    if (registry(s).contains(agent_id)) throw ValueError("agent already enrolled: " + agent_id);
    _require_disk_generation(s);

    const int64_t created = _now();
    Json expires_at;
    if (days) {
      int64_t span = 0, at = 0;
      if (__builtin_mul_overflow(*days, SECONDS_PER_DAY, &span) ||
          __builtin_add_overflow(created, span, &at))
        throw ValueError(EXPIRY_TYPE_MESSAGE);
      expires_at = at;
    }

    const SecretBytes secret = crypto::random_key(AGENT_SECRET_BYTES);
    SecretString new_token = _build_token(agent_id, secret);
    const Bytes salt = crypto::random_bytes(SLOT_SALT_BYTES);
    Json params = Json::object();
    json_append(params, "salt", _b64e(salt));
    json_append(params, "time_cost", ARGON2_TIME_COST);
    json_append(params, "memory_cost", ARGON2_MEMORY_COST);
    json_append(params, "parallelism", ARGON2_PARALLELISM);
    // Over the 32 secret bytes, not the token text: the id around them adds
    // nothing secret.
    const SecretBytes wrapping = _derive_key(
        std::string_view(reinterpret_cast<const char*>(secret.data()), secret.size()), salt,
        "argon2id", params);
    const SecretBytes bundle_key = crypto::random_key(32);
    const std::string slot_id = "agent:" + agent_id;
    Json slot = _wrap_key_slot(slot_id, wrapping, bundle_key, params);

    Json record = Json::object();
    json_append(record, "token_hash", _token_hash(new_token.view()));
    json_append(record, "scopes", Json(scope_list));
    json_append(record, "created_at", created);
    json_append(record, "expires_at", expires_at);
    json_append(record, "enabled", true);
    json_append(record, "last_used_at", nullptr);
    json_append(record, "bundle_key", _b64e(bundle_key));
    json_append(record, "pending_mac_key", random_key_text());
    json_append(record, "audit_mac_key", random_key_text());

    _commit(s, [&](VaultData& data) {
      data.slots = replace_slot(data.slots, slot_id, std::move(slot));
      registry(s)[agent_id] = std::move(record);
    });
    _sync_backup(s.vault_file);
    token = std::move(new_token);
  });
  return token;
}

void revoke_agent(Tarnu& vault, const std::string& agent_id) {
  EngineState& s = state_of(vault);
  _require_human_vault(vault);
  record_of(s, agent_id);
  locked_change(s, [&](VaultData&) { _retire_agent(s, agent_id); });
}

void set_agent_enabled(Tarnu& vault, const std::string& agent_id, bool enabled) {
  EngineState& s = state_of(vault);
  _require_human_vault(vault);
  if ((json_member(record_of(s, agent_id), "enabled") == true) == enabled) return;
  locked_change(s, [&](VaultData&) {
    Json& record = registry(s)[agent_id];
    // Keys are rotated on the way out only: the slot and the bundle key stay,
    // so enabling again issues a fresh bundle under the same token.
    if (!enabled) _rotate_agent_reach(s, agent_id, record);
    record["enabled"] = enabled;
  });
}

void set_agent_scopes(Tarnu& vault, const std::string& agent_id, const Json& scopes) {
  EngineState& s = state_of(vault);
  _require_human_vault(vault);
  record_of(s, agent_id);
  const Json new_scopes(validate_scopes(scopes));
  locked_change(s, [&](VaultData& data) {
    Json& record = registry(s)[agent_id];
    const Json old_scopes = json_member(record, "scopes");
    std::vector<std::string> lost;
    for (const Json& e : data.entries)
      if (_scope_covers_entry(old_scopes, e) && !_scope_covers_entry(new_scopes, e))
        lost.push_back(e["id"].get<std::string>());
    const bool lost_list = _scopes_hold_list(old_scopes) && !_scopes_hold_list(new_scopes);
    if (!lost.empty() || lost_list) _rotate_entry_keys(s, lost, lost_list);
    record["scopes"] = new_scopes;
  });
}

std::vector<Json> list_agents(Tarnu& vault) {
  EngineState& s = state_of(vault);
  _require_human_vault(vault);
  std::map<std::string, Json> last_auth;
  std::vector<Json> log;
  try {
    log = read_audit(s.vault_file);
  } catch (const std::exception&) {
    // The listing still shows the registry; the audit check at unlock and
    // agent-audit are where a damaged log is reported.
  }
  for (const Json& rec : log) {
    const Json& agent = json_member(rec, "agent");
    if (agent.is_string() && json_member(rec, "action") == "auth" &&
        json_member(rec, "result") == "allow")
      last_auth[agent.get<std::string>()] = json_member(rec, "ts");
  }
  std::vector<Json> out;
  for (const auto& [agent_id, record] : registry(s).items()) {
    Json row = Json::object();
    json_append(row, "agent_id", agent_id);
    json_append(row, "scopes", json_member(record, "scopes").is_array() ? record["scopes"] : Json::array());
    json_append(row, "created_at", json_member(record, "created_at"));
    json_append(row, "expires_at", json_member(record, "expires_at"));
    json_append(row, "enabled", json_member(record, "enabled") == true);
    auto found = last_auth.find(agent_id);
    json_append(row, "last_used_at",
                found != last_auth.end() ? found->second : json_member(record, "last_used_at"));
    out.push_back(std::move(row));
  }
  std::sort(out.begin(), out.end(), [](const Json& a, const Json& b) {
    return a["agent_id"].get_ref<const std::string&>() < b["agent_id"].get_ref<const std::string&>();
  });
  return out;
}

}  // namespace tarnu
