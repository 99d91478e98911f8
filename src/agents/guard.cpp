// The guard file: one JSON object, agent id → {failures, not_before,
// refusals}, read afresh by every operation and replaced whole by a rename.
// Every update happens inside a locked agent authentication, so
// read-modify-write cycles of one vault's guard never interleave.

#include "agents/internal.h"

#include <chrono>
#include <cmath>
#include <limits>

#include "base/fileio.h"
#include "vaultfile/vault_files.h"

namespace tarnu {

namespace {

// Ids are at most 32 characters and a record is a few dozen bytes: a file
// larger than this was not written by the guard and reads as empty.
constexpr std::size_t kMaxGuardBytes = std::size_t{4} << 20;

double now_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// A counter as stored: a whole number of at least 0; anything else reads as 0.
int64_t counter(const Json& record, const char* key) {
  const Json& v = json_member(record, key);
  if (v.is_boolean() || !v.is_number()) return 0;
  if (v.is_number_unsigned())
    return v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
               ? std::numeric_limits<int64_t>::max()
               : v.get<int64_t>();
  if (v.is_number_integer()) return std::max<int64_t>(0, v.get<int64_t>());
  const double d = v.get<double>();
  if (!std::isfinite(d) || d <= 0) return 0;
  return d >= 9.2e18 ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(d);
}

// `not_before` as stored: a finite number, else 0.
double not_before_of(const Json& record) {
  const Json& v = json_member(record, "not_before");
  if (v.is_boolean() || !v.is_number()) return 0.0;
  const double d = v.get<double>();
  return std::isfinite(d) ? d : 0.0;
}

Json new_record() {
  Json r = Json::object();
  json_append(r, "failures", 0);
  json_append(r, "not_before", 0);
  json_append(r, "refusals", 0);
  return r;
}

}  // namespace

AgentGuard::AgentGuard(const std::string& vault_path, double base_seconds, double cap_seconds)
    : path_(vault_files::agent_guard(sidecar_base(vault_path))), base_(base_seconds), cap_(cap_seconds) {}

Json AgentGuard::load() const {
  std::optional<std::string> text;
  try {
    text = read_file(path_, kMaxGuardBytes);
  } catch (const FileError&) {
    return Json::object();
  }
  if (!text) return Json::object();
  try {
    Json state = json_loads(*text);
    if (state.is_object()) return state;
  } catch (const JsonParseError&) {
  }
  return Json::object();
}

void AgentGuard::store(const Json& state) const { atomic_replace(path_, dumps(state)); }

double AgentGuard::window_for(int64_t failures) const {
  double w = base_;
  // Doubling stops at the cap, so no count, however large, overflows.
  for (int64_t n = 1; n < failures && w < cap_; ++n) w *= 2.0;
  return std::min(w, cap_);
}

double AgentGuard::backoff_remaining(const std::string& agent_id) const {
  const Json state = load();
  const Json& record = json_member(state, agent_id.c_str());
  if (!record.is_object()) return 0.0;
  const double left = not_before_of(record) - now_seconds();
  return std::clamp(left, 0.0, cap_);
}

double AgentGuard::record_failure(const std::string& agent_id) {
  Json state = load();
  Json record = state.contains(agent_id) && state[agent_id].is_object() ? state[agent_id] : new_record();
  const int64_t failures = counter(record, "failures");
  const int64_t next = failures == std::numeric_limits<int64_t>::max() ? failures : failures + 1;
  const double window = window_for(next);
  // Missing members come back in the order a new record has them.
  Json out = new_record();
  out["failures"] = next;
  out["not_before"] = now_seconds() + window;
  out["refusals"] = counter(record, "refusals");
  state[agent_id] = std::move(out);
  store(state);
  return window;
}

void AgentGuard::record_refusal(const std::string& agent_id) {
  Json state = load();
  Json record = state.contains(agent_id) && state[agent_id].is_object() ? state[agent_id] : new_record();
  const int64_t refusals = counter(record, "refusals");
  record["refusals"] = refusals == std::numeric_limits<int64_t>::max() ? refusals : refusals + 1;
  state[agent_id] = std::move(record);
  store(state);
}

int64_t AgentGuard::pop_refusals(const std::string& agent_id) {
  Json state = load();
  if (!state.contains(agent_id) || !state[agent_id].is_object()) return 0;
  const int64_t refusals = counter(state[agent_id], "refusals");
  if (refusals != 0) {
    state[agent_id]["refusals"] = 0;
    store(state);
  }
  return refusals;
}

void AgentGuard::reset(const std::string& agent_id) {
  Json state = load();
  if (!state.contains(agent_id)) return;
  state.erase(agent_id);
  store(state);
}

}  // namespace tarnu
