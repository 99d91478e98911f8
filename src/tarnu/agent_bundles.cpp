// Agent bundles: what each enabled agent may open, re-issued on every save, and
// the retirement of agents (on expiry at unlock, and by revocation) with fresh
// keys for everything they could read or wrote.

#include <algorithm>
#include <atomic>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_set>

#include "base/text.h"
#include "tarnu/agent_rules.h"
#include "tarnu/envelope.h"
#include "tarnu/internal.h"
#include "tarnu/key_slots.h"
#include "tarnu/parallel.h"
#include "tarnu/record_codec.h"

namespace tarnu {

namespace {

// Bundle plaintexts hold data keys: they are built in WipingStrings.
void put(WipingString& out, std::string_view text) { out.append(text.data(), text.size()); }
// A value's text (a MAC key's, say) by way of a text wiped when done.
void put_json(WipingString& out, const Json& v) {
  std::string text;
  const auto wipe_text = wipe_on_exit(text);
  dumps_into(text, v);
  put(out, text);
}

// The decoded bundle key of a registry record, or nullopt when it has none a
// bundle can be issued under.
std::optional<SecretBytes> bundle_key_of(const Json& record) {
  return _b64_key32(json_member(record, "bundle_key"));
}

bool scopes_hold(const Json& scopes, const char* scope) {
  if (!scopes.is_array()) return false;
  for (const Json& s : scopes)
    if (s.is_string() && s.get_ref<const std::string&>() == scope) return true;
  return false;
}

}  // namespace

bool _scope_covers_entry(const Json& scopes, const Json& entry) { return _scope_covers(scopes, entry); }

bool _scopes_hold_list(const Json& scopes) { return scopes_hold(scopes, "list"); }

std::vector<std::string> _covered_entry_ids(const VaultData& data, const Json& scopes) {
  std::vector<std::string> ids;
  for (const Json& e : data.entries)
    if (_scope_covers_entry(scopes, e)) ids.push_back(e["id"].get<std::string>());
  return ids;
}

void _keep_retired_key(Json& retired, const std::string& agent_id, const Json& key) {
  if (!key.is_string()) return;
  if (!retired.is_object()) retired = Json::object();
  // An id retired before (revoked and enrolled again) already has a key here:
  // the older one stays under "{id}@{n}", which the audit check reads as one
  // more key of the same author, so neither enrolment's records turn "forged".
  std::string name = agent_id;
  for (int n = 2; retired.contains(name); ++n) {
    if (retired[name] == key) return;
    name = agent_id + "@" + std::to_string(n);
  }
  retired[name] = key;
}

void _rotate_agent_reach(EngineState& s, const std::string& agent_id, const Json& record) {
  VaultData& data = s.data;
  const Json& scopes = json_member(record, "scopes");
  std::vector<std::string> ids = _covered_entry_ids(data, scopes);
  // Entries the agent submitted: it chose their first keys itself.
  const std::string origin = "agent:" + agent_id;
  std::unordered_set<std::string> seen(ids.begin(), ids.end());
  for (const auto& [id, who] : data.keyring.origins())
    if (who == origin && seen.insert(id).second) ids.push_back(id);
  _rotate_entry_keys(s, ids, scopes_hold(scopes, "list"));
}

void _retire_agent(EngineState& s, const std::string& agent_id) {
  VaultData& data = s.data;
  if (!data.core.agents.is_object() || !data.core.agents.contains(agent_id)) return;
  _accept_pending_of_retiring(s, agent_id);
  const Json record = data.core.agents[agent_id];
  _keep_retired_key(data.core.retired_audit_keys, agent_id, json_member(record, "audit_mac_key"));
  _keep_retired_key(data.core.retired_pending_keys, agent_id, json_member(record, "pending_mac_key"));
  data.core.agents.erase(agent_id);
  data.slots = replace_slot(data.slots, "agent:" + agent_id, nullptr);
  _rotate_agent_reach(s, agent_id, record);
}

void _rotate_if_uncovered(EngineState& s, const Json& before, const Json& after) {
  const Json& agents = s.data.core.agents;
  if (!agents.is_object()) return;
  // Every registered agent counts, disabled and expired ones too: they keep
  // their bundle key and may be issued a bundle again.
  for (const auto& [agent_id, record] : agents.items()) {
    const Json& scopes = json_member(record, "scopes");
    if (_scope_covers(scopes, before) && !_scope_covers(scopes, after)) {
      _rotate_entry_keys(s, {json_str(after, "id")});
      // The generation this save replaces still holds the entry under keys
      // the agent has; the backup must not keep it.
      s.backup_same_as_new_on_next_save = true;
      return;
    }
  }
}

bool _retire_expired_agents(EngineState& s) {
  VaultData& data = s.data;
  if (!data.core.agents.is_object() || data.core.agents.empty()) return false;
  const int64_t now = _now();
  std::vector<std::string> expired;
  for (const auto& [id, record] : data.core.agents.items()) {
    const Json& at = json_member(record, "expires_at");
    if (at.is_number_integer() && !at.is_boolean() && at.get<int64_t>() < now) expired.push_back(id);
  }
  for (const std::string& id : expired) _retire_agent(s, id);
  // The unlock's save follows; the generation it replaces still holds the
  // agents' slots and keys, so the backup becomes a copy of the new one.
  if (!expired.empty()) s.backup_same_as_new_on_next_save = true;
  return !expired.empty();
}

// What a save's bundles are made of, from choosing the agents to sealing.
struct BundleIssue::Plan {
  struct Agent {
    const std::string* id;
    const Json* record;
    SecretBytes key;
    std::size_t group;
  };
  struct Group {
    const Json* scopes;
    std::vector<std::size_t> covered;
    WipingString body;
    // `"targets": {…}, "services": {…}` as the pieces the plaintext is fed
    // from: a group that covers every entry takes the targets straight from
    // where they were made, any other its own copy in `body`.
    std::vector<std::string_view> pieces;
  };
  // Each bundle's plaintext is its own head, its group's pieces and its own
  // tail; only the small head and tail are made per agent.
  struct Sealing {
    WipingString head, tail;
    std::size_t plain = 0;  // plaintext bytes
    std::size_t room = 0;   // how long its ciphertext's base64 is
    Bytes nonce;
    // The value's text before that base64: the separator, the agent id, the
    // blob up to its ciphertext.
    std::string lead;
  };
  // Where a covered entry's target text stands in its half's buffer.
  struct Span {
    std::size_t half = 0, at = 0, size = 0;
  };

  explicit Plan(const EngineState& state) : s(state) {}

  const EngineState& s;
  int64_t now = 0;
  std::size_t entries = 0;
  std::vector<Agent> agents;
  std::vector<Group> groups;
  std::vector<Sealing> sealing;
  std::vector<char> needed;
  // Each covered entry's target text, the texts of each half of the entries
  // one after the other (", " between them) in one wiping buffer; and its
  // lowercased service.
  WipingString halves[2];
  std::vector<Span> spans;
  std::vector<std::string> lowered;
  // Where the ciphertexts' base64 is made (see seal()).
  std::vector<std::unique_ptr<char[]>> buffers;
  std::vector<std::string_view> sealed;

  void seal_one(std::size_t a, char* to) const;
  // The part of the document (BundleIssue::parts) that holds agent a's
  // ciphertext: after the text before the value, three parts an agent.
  static std::size_t room_part(std::size_t a) { return 2 + 3 * a; }
};

BundleIssue::~BundleIssue() = default;

bool BundleIssue::sealing_needed() const { return !plan_->agents.empty(); }

bool BundleIssue::covers(std::size_t i) const { return i < plan_->needed.size() && plan_->needed[i] != 0; }

BundleIssue::BundleIssue(const EngineState& s) : plan_(std::make_unique<Plan>(s)) {
  const VaultData& data = s.data;
  if (!data.core.agents.is_object() || data.core.agents.empty()) return;
  Plan& plan = *plan_;
  plan.now = _now();  // one reading for every bundle of this save
  const std::size_t n = data.entries.size();
  plan.entries = n;

  // The agents that get a bundle, grouped by scope list: agents with the same
  // scopes cover the same entries, so their `targets` and `services` are one
  // text, made once.
  std::map<std::string, std::size_t> group_of;
  static const Json kNoScopes = Json::array();
  for (const auto& [agent_id, record] : data.core.agents.items()) {
    if (!record.is_object() || json_member(record, "enabled") != true) continue;
    const Json& expires_at = json_member(record, "expires_at");
    if (expires_at.is_number_integer() && expires_at.get<int64_t>() < plan.now) continue;
    std::optional<SecretBytes> key = bundle_key_of(record);
    if (!key) continue;
    const Json& scopes = json_member(record, "scopes").is_array() ? record["scopes"] : kNoScopes;
    auto [it, added] = group_of.emplace(dumps(scopes), plan.groups.size());
    if (added) plan.groups.push_back(Plan::Group{&scopes, {}, {}, {}});
    plan.agents.push_back(Plan::Agent{&agent_id, &record, std::move(*key), it->second});
  }
  if (plan.agents.empty()) return;
  plan.needed.assign(n, 0);
  for (Plan::Group& g : plan.groups)
    for (std::size_t i = 0; i < n; ++i)
      if (_scope_covers(*g.scopes, data.entries[i])) {
        g.covered.push_back(i);
        plan.needed[i] = 1;
      }
  plan.spans.resize(n);
  plan.lowered.resize(n);
}

void BundleIssue::add_target(std::size_t half, std::size_t i, const Json& entry, const EntryKeys& keys,
                             std::string_view meta_text) {
  Plan& plan = *plan_;
  WipingString& text = plan.halves[half];
  if (!text.empty()) put(text, ", ");
  const std::size_t at = text.size();
  // `"id": {"dek_pw": "…", "meta": {…}}` in the default form. The key goes
  // straight into `text`, whose memory is wiped when freed or moved.
  thread_local std::string id;
  id.clear();
  dumps_into(id, entry["id"]);
  put(text, id);
  put(text, ": {\"dek_pw\": \"");
  const std::size_t key_at = text.size();
  text.resize(key_at + crypto::b64_length(keys.pw.size()));
  crypto::b64encode_into(keys.pw.data(), keys.pw.size(), text.data() + key_at);
  put(text, "\", \"meta\": ");
  put(text, meta_text);
  put(text, "}");
  plan.spans[i] = Plan::Span{half, at, text.size() - at};
  // Targets are alike in size: room for the rest of the half at once, not by
  // doubling.
  if (at == 0) {
    const std::size_t n = plan.entries;
    const std::size_t half_end = half == 0 && n >= PARALLEL_MIN_RECORDS ? n / 2 : n;
    if (half_end > i + 1) text.reserve(text.size() * (half_end - i) * 5 / 4);
  }
  // The same lowercasing the search uses, so an agent finds by name what
  // the human finds by name.
  plan.lowered[i] = unicode_lower(json_str(entry, "service"));
}

void BundleIssue::lay_out(std::string& out) {
  at_ = out.size();
  Plan& plan = *plan_;
  if (plan.agents.empty()) return;
  const VaultData& data = plan.s.data;
  const std::size_t n = plan.entries;
  for (std::size_t i = 0; i < n; ++i)
    if (plan.needed[i] && plan.spans[i].size == 0)
      throw TarnuError("entry " + json_str(data.entries[i], "id") + " has no bundle target");
  const auto target = [&](std::size_t i) {
    const Plan::Span& span = plan.spans[i];
    return std::string_view(plan.halves[span.half].data() + span.at, span.size);
  };
  const auto half_text = [&](std::size_t h) {
    return std::string_view(plan.halves[h].data(), plan.halves[h].size());
  };
  for (Plan::Group& g : plan.groups) {
    const bool all = g.covered.size() == n;
    std::size_t size = 64;
    for (std::size_t i : g.covered) size += (all ? 0 : plan.spans[i].size + 2) + plan.lowered[i].size() + 44;
    g.body.reserve(size);
    if (!all) {
      put(g.body, "\"targets\": {");
      bool first = true;
      for (std::size_t i : g.covered) {
        if (!first) put(g.body, ", ");
        first = false;
        put(g.body, target(i));
      }
      put(g.body, "}");
    }
    // `services`: each lowercased name once, with the first covered entry
    // that has it, written as the default form writes the object.
    put(g.body, ", \"services\": {");
    std::unordered_set<std::string_view> seen;
    std::string member;
    bool first = true;
    for (std::size_t i : g.covered) {
      if (!seen.insert(plan.lowered[i]).second) continue;
      member.clear();
      if (!first) member += ", ";
      first = false;
      member += '"';
      append_json_text_body(member, plan.lowered[i]);
      member += "\": ";
      dumps_into(member, data.entries[i]["id"]);
      put(g.body, member);
    }
    put(g.body, "}");
    if (all) {
      // Every entry, in vault order: the two halves as they were made.
      g.pieces.push_back("\"targets\": {");
      g.pieces.push_back(half_text(0));
      if (!plan.halves[0].empty() && !plan.halves[1].empty()) g.pieces.push_back(", ");
      g.pieces.push_back(half_text(1));
      g.pieces.push_back("}");
    }
    g.pieces.push_back(std::string_view(g.body.data(), g.body.size()));
  }

  const std::string inbox_pub = data.inbox_pub ? _b64e(*data.inbox_pub) : std::string();
  const SecretString kmeta = data.core.kmeta ? _b64e(*data.core.kmeta) : std::string();
  plan.sealing.resize(plan.agents.size());
  for (std::size_t a = 0; a < plan.agents.size(); ++a) {
    const Plan::Agent& agent = plan.agents[a];
    const Plan::Group& g = plan.groups[agent.group];
    const Json& record = *agent.record;
    const Json& expires_at = json_member(record, "expires_at");
    WipingString& head = plan.sealing[a].head;
    put(head, "{\"agent_id\": ");
    put_json(head, Json(*agent.id));
    put(head, ", \"vault_id\": ");
    put_json(head, Json(data.core.vault_id));
    put(head, ", \"scopes\": ");
    put_json(head, *g.scopes);
    put(head, ", \"expires_at\": ");
    put_json(head, expires_at.is_number_integer() ? expires_at : Json());
    put(head, ", \"kmeta\": ");
    if (scopes_hold(*g.scopes, "list") && !kmeta.empty()) {
      put(head, "\"");
      put(head, kmeta);
      put(head, "\"");
    } else {
      put(head, "null");
    }
    put(head, ", ");
    WipingString& tail = plan.sealing[a].tail;
    put(tail, ", \"inbox_pub\": ");
    put_json(tail, Json(inbox_pub));
    put(tail, ", \"pending_mac_key\": ");
    put_json(tail, json_member(record, "pending_mac_key"));
    put(tail, ", \"audit_mac_key\": ");
    put_json(tail, json_member(record, "audit_mac_key"));
    put(tail, ", \"audit_head\": ");
    put_json(tail, Json(data.core.audit_head));
    put(tail, ", \"issued_at\": ");
    put(tail, std::to_string(plan.now));
    // What the human's last unlock left that an agent cannot judge for
    // itself: those records do not count against the inbox's cap.
    if (!data.core.pending_left.empty()) {
      put(tail, ", \"pending_left\": ");
      put_json(tail, Json(data.core.pending_left));
    }
    put(tail, "}");
    std::size_t plain = head.size() + tail.size();
    for (std::string_view piece : g.pieces) plain += piece.size();
    plan.sealing[a].plain = plain;
    plan.sealing[a].room = crypto::b64_length(plain + 16);
    plan.sealing[a].nonce = crypto::random_bytes(12);
  }

  // The value's text around the ciphertexts, every blob as `_enc` writes it.
  for (std::size_t a = 0; a < plan.agents.size(); ++a) {
    std::string& lead = plan.sealing[a].lead;
    lead = a == 0 ? "{" : ", ";
    const std::size_t name_at = lead.size();
    lead += dumps(Json(*plan.agents[a].id));
    if (!plain_json_text(std::string_view(lead).substr(name_at + 1, lead.size() - name_at - 2))) plain_ = false;
    lead += ": {\"nonce\": \"";
    lead += _b64e(plan.sealing[a].nonce);
    lead += "\", \"ciphertext\": \"";
  }
}

std::vector<TextProgress::Part> BundleIssue::value_parts() const {
  const Plan& plan = *plan_;
  static constexpr std::string_view kEmpty = "{}";
  if (plan.agents.empty()) return {{kEmpty.data(), kEmpty.size()}};
  static constexpr std::string_view kBlobEnd = "\"}";
  static constexpr std::string_view kValueEnd = "}";
  std::vector<TextProgress::Part> out;
  for (std::size_t a = 0; a < plan.sealing.size(); ++a) {
    const Plan::Sealing& job = plan.sealing[a];
    out.push_back({job.lead.data(), job.lead.size()});
    out.push_back({a < plan.sealed.size() ? plan.sealed[a].data() : nullptr, job.room});
    out.push_back({kBlobEnd.data(), kBlobEnd.size()});
  }
  out.push_back({kValueEnd.data(), kValueEnd.size()});
  return out;
}

std::vector<TextProgress::Part> BundleIssue::parts(std::string_view text) const {
  std::vector<TextProgress::Part> out{{text.data(), at_}};
  for (const TextProgress::Part& p : value_parts()) out.push_back(p);
  out.push_back({text.data() + at_, text.size() - at_});
  return out;
}

void BundleIssue::Plan::seal_one(std::size_t a, char* to) const {
  const Sealing& job = sealing[a];
  const std::string& id = *agents[a].id;
  crypto::AesGcmStream stream(agents[a].key, job.nonce, _aad("bundle", id));
  // Ciphertext in chunks of a multiple of three bytes, so each chunk's
  // base64 joins the next without padding; the tag ends the last one.
  constexpr std::size_t kChunk = 3 * 16384;
  std::vector<uint8_t> chunk(kChunk + 16);
  std::size_t filled = 0;
  const auto feed = [&](std::string_view piece) {
    const auto* p = reinterpret_cast<const uint8_t*>(piece.data());
    std::size_t left = piece.size();
    while (left != 0) {
      const std::size_t take = std::min(left, kChunk - filled);
      stream.update(p, take, chunk.data() + filled);
      p += take;
      left -= take;
      filled += take;
      if (filled == kChunk) {
        crypto::b64encode_into(chunk.data(), kChunk, to);
        to += crypto::b64_length(kChunk);
        filled = 0;
      }
    }
  };
  feed(std::string_view(job.head.data(), job.head.size()));
  for (std::string_view piece : groups[agents[a].group].pieces) feed(piece);
  feed(std::string_view(job.tail.data(), job.tail.size()));
  stream.finish(chunk.data() + filled);
  crypto::b64encode_into(chunk.data(), filled + 16, to);
}

void BundleIssue::seal(TextProgress& progress, bool reuse, const std::string& path) {
  if (!sealing_needed()) return;
  Plan& plan = *plan_;
  const std::size_t count = plan.agents.size();
  // Reused, three buffers keep both sealing threads busy while the writer
  // takes the third; each bundle waits only for the one three before it.
  constexpr std::size_t kReused = 3;
  const std::size_t slots = reuse ? std::min(kReused, count) : count;
  std::size_t largest = 0;
  for (const Plan::Sealing& job : plan.sealing) largest = std::max(largest, job.room);
  plan.buffers.clear();
  // Reused buffers hold a bundle only until the writer is past it: only
  // buffers of their own are remembered as the bundles' ciphertexts.
  plan.sealed.assign(reuse ? 0 : count, {});
  for (std::size_t b = 0; b < slots; ++b) {
    std::size_t room = 0;
    for (std::size_t a = b; a < count; a += slots) room = std::max(room, plan.sealing[a].room);
    plan.buffers.push_back(std::make_unique_for_overwrite<char[]>(room));
  }
  // Bundles are taken in order by whichever thread is free, so the writer,
  // which takes them in order too, never waits on a bundle that waits for it.
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (std::size_t a = next++; a < count; a = next++) {
      if (a >= slots) progress.wait_released(Plan::room_part(a - slots), path);
      char* to = plan.buffers[a % slots].get();
      plan.seal_one(a, to);
      if (!reuse) plan.sealed[a] = std::string_view(to, plan.sealing[a].room);
      progress.fill(Plan::room_part(a), to);
    }
  };
  // Sealing large bundles is independent per agent: two threads when there
  // is enough of it to pay for the second.
  if (count < 2 || plan.entries < PARALLEL_MIN_RECORDS) return work();
  std::exception_ptr helper_error;
  std::optional<std::thread> helper;
  try {
    helper.emplace([&] {
      try {
        work();
      } catch (...) {
        helper_error = std::current_exception();
        // The other thread may wait for a bundle this one will never fill.
        progress.abandon();
      }
    });
  } catch (const std::system_error&) {
    return work();  // no thread to be had
  }
  std::exception_ptr own_error;
  try {
    work();
  } catch (...) {
    own_error = std::current_exception();
    progress.abandon();
  }
  helper->join();
  if (own_error) std::rethrow_exception(own_error);
  if (helper_error) std::rethrow_exception(helper_error);
}

void BundleIssue::hash_value(crypto::Sha256& hash) const {
  if (plain_) {
    hash.update(std::string_view("{}"));
    return;
  }
  for (const TextProgress::Part& p : value_parts()) {
    if (p.data == nullptr) throw TarnuError("bundle hashed before it was sealed");
    hash.update(std::string_view(p.data, p.size));
  }
}

}  // namespace tarnu
