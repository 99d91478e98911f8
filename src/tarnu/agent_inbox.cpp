// The sealed inbox: entries agents submit as pending records sealed to the
// vault's inbox key, and their acceptance by the human side, at unlock and
// when the submitting agent is retired.
//
// Nothing here raises for a record: a record that fails any check is left in
// the file exactly as it was, for the human to look at, and never trusted.

#include <algorithm>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "tarnu/agent_rules.h"
#include "tarnu/envelope.h"
#include "tarnu/internal.h"

namespace tarnu {

namespace {

constexpr const char* kInboxInfo = "tarnu-inbox-v3";

SecretBytes inbox_key(const SecretBytes& shared) {
  // No salt: HKDF's default of 32 zero bytes.
  return crypto::hkdf_sha256(shared.data(), shared.size(), Bytes{}, kInboxInfo, 32);
}

bool holds_scope(const Json& scopes, const char* scope) {
  if (!scopes.is_array()) return false;
  for (const Json& s : scopes)
    if (s.is_string() && s.get_ref<const std::string&>() == scope) return true;
  return false;
}

// The pending MAC key of an agent that may still submit: registered, enabled,
// not expired and holding "write". Any other author's records wait for the
// human (or for the agent's retirement, which accepts what it had submitted).
std::optional<SecretBytes> live_submitter_key(const VaultData& data, const std::string& agent_id,
                                              int64_t now) {
  const Json& agents = data.core.agents;
  if (agent_id.empty() || !agents.is_object()) return std::nullopt;
  auto it = agents.find(agent_id);
  if (it == agents.end() || !it->is_object()) return std::nullopt;
  const Json& record = *it;
  if (json_member(record, "enabled") != true) return std::nullopt;
  const Json& expires_at = json_member(record, "expires_at");
  if (!expires_at.is_null() && !(expires_at.is_number_integer() && now <= expires_at.get<int64_t>()))
    return std::nullopt;
  if (!holds_scope(json_member(record, "scopes"), "write")) return std::nullopt;
  return _b64_key32(json_member(record, "pending_mac_key"));
}

// A whole number as an entry stores its times.
bool is_time(const Json& v) { return v.is_number_integer() && !v.is_boolean(); }

const Json& member(const Json& obj, const char* key) { return json_member(obj, key); }

std::string author_of(const Json& rec) {
  const Json& a = member(member(rec, "pending"), "origin_agent");
  return a.is_string() ? a.get<std::string>() : std::string();
}

// What opening one record found: the entry, or why there is none.
struct Opened {
  PendingFault fault = PendingFault::Unreadable;
  std::optional<Json> entry;
};

// Opens one pending record into an entry record dated `now`. `key` is the
// author's pending MAC key.
Opened open_pending(const VaultData& data, const crypto::X25519Private& priv, const Json& rec,
                    const std::string& id, const std::string& author, const SecretBytes& key, int64_t now) {
  const Json& p = member(rec, "pending");
  const Json& mac = member(p, "mac");
  const std::string expected =
      _pending_mac(key, data.core.vault_id, id, author, member(p, "meta"), member(p, "dek_pw"),
                   member(p, "dek_totp"), member(rec, "secret"), member(rec, "totp"));
  if (!mac.is_string() || !crypto::ct_equal(mac.get_ref<const std::string&>(), expected))
    return Opened{PendingFault::BadMac, std::nullopt};

  const SecretBytes meta_text = _open_inbox(priv, member(p, "meta"), id);
  const Json meta = json_loads(std::string_view(reinterpret_cast<const char*>(meta_text.data()), meta_text.size()));
  if (!meta.is_object()) return {};
  const SecretBytes dek_pw = _open_inbox(priv, member(p, "dek_pw"), id);
  if (dek_pw.size() != 32) return {};
  std::optional<SecretBytes> dek_totp;
  if (!member(p, "dek_totp").is_null()) {
    dek_totp = _open_inbox(priv, member(p, "dek_totp"), id);
    if (dek_totp->size() != 32) return {};
  }
  const SecretBytes secret_text = _dec(dek_pw, member(rec, "secret"), _aad("secret", id));
  Json secret = json_loads(std::string_view(reinterpret_cast<const char*>(secret_text.data()), secret_text.size()));
  if (!secret.is_object()) return {};
  std::string totp_secret;
  if (!member(rec, "totp").is_null()) {
    if (!dek_totp) return {};
    const SecretBytes totp_text = _dec(*dek_totp, member(rec, "totp"), _aad("totp", id));
    Json totp = json_loads(std::string_view(reinterpret_cast<const char*>(totp_text.data()), totp_text.size()));
    const Json& t = member(totp, "totp_secret");
    if (!t.is_null() && !t.is_string()) return {};
    if (t.is_string()) totp_secret = t.get<std::string>();
    wipe_entry_secrets(totp);
  }

  // Only the metadata members and the password and notes count. The dates
  // are the human side's, the time of acceptance: an agent's own (a creation
  // in 1970, an update in the year 3000) would make the entry overdue, or
  // fresh, at the agent's will. An agent sets no rotation period.
  Json raw = Json::object();
  for (const std::string& k : METADATA_FIELDS)
    if (meta.contains(k)) json_append(raw, k, meta[k]);
  for (const char* k : {"created", "updated"})
    if (raw.contains(k) && !is_time(raw[k])) return {};
  raw["created"] = now;
  raw["updated"] = now;
  json_append(raw, "password_set_at", now);
  const Json& service = member(raw, "service");
  if (!service.is_string()) return {};
  for (const char* k : {"password", "notes"}) {
    const Json& v = member(secret, k);
    if (!v.is_null() && !v.is_string()) return {};
    if (v.is_string()) json_append(raw, k, v);
  }
  wipe_entry_secrets(secret);
  json_append(raw, "totp_secret", totp_secret);
  Json entry = _normalize_entry_with_id(raw, id);
  wipe_entry_secrets(raw);
  _check_service_name(entry["service"].get<std::string>());
  return Opened{PendingFault::Waiting, std::move(entry)};
}

std::string pair_key(const Json& entry) {
  std::string k = json_str(entry, "service");
  k.push_back('\0');
  k += json_str(entry, "username");
  return k;
}

// How one pass over pending records goes.
struct PassRules {
  // The most records accepted, and the most opened (a MAC and two key
  // agreements apiece); what is left over waits for a later pass.
  std::size_t accept_at_most = MAX_PENDING_ENTRIES;
  std::size_t open_at_most = MAX_PENDING_RECORDS;
  // On the human's word, a service and username already taken do not stop it.
  bool allow_duplicates = false;
};

// What a pass found, by index into raw_pending, in file order.
struct Judged {
  struct Accepted {
    std::size_t index;
    std::string author;
    Json entry;
  };
  std::vector<Accepted> accepted;
  std::vector<std::pair<std::size_t, PendingFault>> left;
};

// Judges the pending records at `candidates` (indices into raw_pending, in
// file order) whose author `key_for` gives a key; changes nothing.
template <class KeyFor>
Judged judge(const VaultData& data, const std::vector<std::size_t>& candidates, KeyFor key_for,
             const PassRules& rules) {
  Judged out;
  // Ids are plaintext and the agent's to choose: a record may only take an id
  // no committed entry, no other pending record and nothing accepted in this
  // pass has, or it would put an existing entry under a key the agent knows
  // and leave two records with one id.
  std::unordered_map<std::string, int> pending_ids;
  for (const Json& rec : data.raw_pending) {
    const Json& id = member(rec, "id");
    if (id.is_string()) ++pending_ids[id.get<std::string>()];
  }
  std::unordered_set<std::string> taken;
  std::unordered_set<std::string> pairs;
  for (const Json& e : data.entries) {
    taken.insert(json_str(e, "id"));
    pairs.insert(pair_key(e));
  }
  const Json& agents = data.core.agents;

  // What the plain text decides costs nothing and takes no place; the rest
  // is opened (the MAC first) in batches of as many as may still be
  // accepted, each on two threads, then judged in file order. Their ids are
  // distinct, so no record's fate depends on what is opened beside it.
  struct Opening {
    std::size_t index;
    std::string id, author;
    SecretBytes key;
    Opened opened;
  };
  std::vector<Opening> openings;
  for (std::size_t index : candidates) {
    const Json& rec = data.raw_pending[index];
    const Json& id_v = member(rec, "id");
    const std::string author = author_of(rec);
    PendingFault fault = PendingFault::Waiting;
    if (!id_v.is_string() || !_is_entry_id(id_v.get_ref<const std::string&>()) || author.empty())
      fault = PendingFault::Malformed;
    else if (taken.count(id_v.get<std::string>()) != 0)
      fault = PendingFault::IdCommitted;
    else if (pending_ids[id_v.get<std::string>()] != 1)
      fault = PendingFault::IdRepeated;
    std::optional<SecretBytes> key;
    if (fault == PendingFault::Waiting) {
      key = key_for(author);
      if (!key)
        fault = agents.is_object() && agents.contains(author) ? PendingFault::AuthorInactive
                                                              : PendingFault::UnknownAuthor;
    }
    if (fault != PendingFault::Waiting) {
      out.left.emplace_back(index, fault);
      continue;
    }
    openings.push_back(Opening{index, id_v.get<std::string>(), author, std::move(*key), {}});
  }

  // Loaded once for every record; a key that does not load opens none (and
  // nothing in this pass raises).
  std::optional<crypto::X25519Private> inbox_priv;
  if (!openings.empty() && data.core.inbox_priv) {
    try {
      inbox_priv.emplace(*data.core.inbox_priv);
    } catch (const std::exception&) {
    }
  }
  const int64_t now = _now();
  const auto open_range = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      Opening& o = openings[i];
      try {
        o.opened = open_pending(data, *inbox_priv, data.raw_pending[o.index], o.id, o.author, o.key, now);
      } catch (const std::exception&) {
        o.opened = Opened{};
      }
    }
  };
  std::size_t next = 0;
  while (inbox_priv && next < openings.size() && out.accepted.size() < rules.accept_at_most &&
         next < rules.open_at_most) {
    const std::size_t end = next + std::min({openings.size() - next, rules.accept_at_most - out.accepted.size(),
                                             rules.open_at_most - next});
    if (end - next >= 8) {
      const std::size_t middle = next + (end - next) / 2;
      std::thread helper([&] { open_range(middle, end); });
      open_range(next, middle);
      helper.join();
    } else {
      open_range(next, end);
    }
    for (; next < end; ++next) {
      Opening& o = openings[next];
      std::optional<Json>& entry = o.opened.entry;
      if (!entry) {
        out.left.emplace_back(o.index, o.opened.fault);
        continue;
      }
      if (!pairs.insert(pair_key(*entry)).second && !rules.allow_duplicates) {
        wipe_entry_secrets(*entry);
        out.left.emplace_back(o.index, PendingFault::Duplicate);
        continue;
      }
      out.accepted.push_back(Judged::Accepted{o.index, o.author, std::move(*entry)});
    }
  }
  for (; next < openings.size(); ++next)
    out.left.emplace_back(openings[next].index, inbox_priv ? PendingFault::Waiting : PendingFault::Unreadable);
  std::sort(out.left.begin(), out.left.end());
  return out;
}

// Commits what `judged` accepted, with fresh data keys, and takes those
// records out of the pending list. Returns the records left, as LeftRecords.
std::vector<LeftRecord> accept(VaultData& data, Judged& judged, std::vector<std::string>& accepted_ids) {
  std::vector<LeftRecord> left;
  for (const auto& [index, fault] : judged.left) {
    const Json& id = member(data.raw_pending[index], "id");
    left.push_back(LeftRecord{id.is_string() ? id.get<std::string>() : std::string(), id.is_string(), fault});
  }
  std::vector<std::size_t> done;
  for (Judged::Accepted& a : judged.accepted) {
    const std::string id = a.entry["id"].get<std::string>();
    // Fresh data keys: the key the agent chose stays with the record it
    // wrote, so it cannot read what the human later stores in this entry.
    data.keyring.add(id, !json_str(a.entry, "totp_secret").empty(), "agent:" + a.author);
    data.entries.push_back(std::move(a.entry));
    accepted_ids.push_back(id);
    done.push_back(a.index);
  }
  std::sort(done.rbegin(), done.rend());
  for (std::size_t index : done) data.raw_pending.erase(data.raw_pending.begin() + static_cast<std::ptrdiff_t>(index));
  return left;
}

std::vector<std::size_t> every_index(const VaultData& data) {
  std::vector<std::size_t> all(data.raw_pending.size());
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
  return all;
}

// The faults an agent session cannot see in the file's plain text: only the
// human's word (the bundle's `pending_left`) tells it not to count them.
bool hidden_from_agents(PendingFault fault) {
  return fault == PendingFault::AuthorInactive || fault == PendingFault::BadMac ||
         fault == PendingFault::Unreadable || fault == PendingFault::Duplicate;
}

}  // namespace

std::optional<SecretBytes> _b64_key32(const Json& text) {
  if (!text.is_string()) return std::nullopt;
  std::optional<Bytes> raw = crypto::b64decode(text.get_ref<const std::string&>());
  if (!raw || raw->size() != 32) return std::nullopt;
  SecretBytes key = to_secret(*raw);
  secure_wipe(raw->data(), raw->size());
  return key;
}

bool _is_entry_id(std::string_view id) {
  if (id.size() != 32) return false;
  return std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Json seal_to_inbox(const Bytes& inbox_pub, std::string_view plaintext, const std::string& entry_id) {
  const crypto::X25519KeyPair ephemeral = crypto::x25519_generate();
  const SecretBytes shared = crypto::x25519_shared(ephemeral.priv, inbox_pub);
  Json blob = _enc(inbox_key(shared), plaintext, _aad("pending", entry_id));
  json_append(blob, "ephemeral", _b64e(ephemeral.pub));
  return blob;
}

SecretBytes _open_inbox(const crypto::X25519Private& inbox_priv, const Json& sealed,
                        const std::string& entry_id) {
  const Json& eph = member(sealed, "ephemeral");
  if (!eph.is_string()) throw ValueError("sealed blob has no ephemeral key");
  const Bytes ephemeral = _b64d(eph.get_ref<const std::string&>());
  if (ephemeral.size() != 32) throw ValueError("sealed blob has a malformed ephemeral key");
  const SecretBytes shared = inbox_priv.shared(ephemeral);
  return _dec(inbox_key(shared), sealed, _aad("pending", entry_id));
}

std::string _pending_mac(const SecretBytes& pending_mac_key, const std::string& vault_id,
                         const std::string& entry_id, const std::string& origin_agent,
                         const Json& meta, const Json& dek_pw, const Json& dek_totp,
                         const Json& secret, const Json& totp) {
  Json body = Json::object();
  json_append(body, "vault_id", vault_id);
  json_append(body, "entry_id", entry_id);
  json_append(body, "origin_agent", origin_agent);
  json_append(body, "meta", meta);
  json_append(body, "dek_pw", dek_pw);
  json_append(body, "dek_totp", dek_totp);
  json_append(body, "secret", secret);
  json_append(body, "totp", totp);
  const std::string text = _canonical(body);
  const SecretBytes mac = crypto::hmac_sha256(pending_mac_key.data(), pending_mac_key.size(),
                                              reinterpret_cast<const uint8_t*>(text.data()), text.size());
  return crypto::hex(mac.data(), mac.size());
}

const char* _pending_fault_text(PendingFault fault) {
  switch (fault) {
    case PendingFault::Waiting: return "waiting for the next unlock";
    case PendingFault::Malformed: return "malformed record";
    case PendingFault::IdCommitted: return "id of a committed entry";
    case PendingFault::IdRepeated: return "id shared with another pending record";
    case PendingFault::UnknownAuthor: return "unknown or retired author";
    case PendingFault::AuthorInactive: return "author disabled, expired or without write";
    case PendingFault::BadMac: return "bad author MAC";
    case PendingFault::Unreadable: return "contents do not open";
    case PendingFault::Duplicate: return "duplicate service and username";
  }
  return "unknown";
}

PendingPass _process_pending(EngineState& s) {
  VaultData& data = s.data;
  PendingPass pass;
  if (data.raw_pending.empty()) return pass;
  const int64_t now = _now();
  Judged judged = judge(data, every_index(data), [&](const std::string& author) {
    return live_submitter_key(data, author, now);
  }, PassRules{});
  pass.left = accept(data, judged, pass.accepted);
  return pass;
}

bool _settle_pending_left(EngineState& s, std::vector<LeftRecord> left) {
  VaultData& data = s.data;
  // The retirement of expired agents after the acceptance may have accepted
  // some of these (their ids were unique among the pending records, so the
  // id tells which).
  std::unordered_set<std::string> still;
  for (const Json& rec : data.raw_pending) {
    const Json& id = member(rec, "id");
    if (id.is_string()) still.insert(id.get<std::string>());
  }
  s.pending_left_at_unlock.clear();
  std::vector<std::string> hidden;
  for (const LeftRecord& r : left) {
    if (r.id_is_text && still.count(r.id) == 0) continue;
    s.pending_left_at_unlock.push_back(r.fault);
    if (hidden_from_agents(r.fault) && hidden.size() < MAX_PENDING_RECORDS) hidden.push_back(r.id);
  }
  if (hidden == data.core.pending_left) return false;
  data.core.pending_left = std::move(hidden);
  return true;
}

void _note_accepted_at_unlock(EngineState& s, std::size_t first) {
  s.accepted_at_unlock.clear();
  const auto& entries = s.data.entries;
  for (std::size_t i = first; i < entries.size(); ++i) {
    const std::string id = json_str(entries[i], "id");
    const std::string* origin = s.data.keyring.origins().find(id);
    if (origin != nullptr && origin->rfind("agent:", 0) == 0) s.accepted_at_unlock.emplace_back(id, origin->substr(6));
  }
}

std::vector<PendingFault> _judge_pending(const EngineState& s) {
  const VaultData& data = s.data;
  const int64_t now = _now();
  Judged judged = judge(data, every_index(data), [&](const std::string& author) {
    return live_submitter_key(data, author, now);
  }, PassRules{});
  std::vector<PendingFault> out(data.raw_pending.size(), PendingFault::Waiting);
  for (const auto& [index, fault] : judged.left) out[index] = fault;
  for (Judged::Accepted& a : judged.accepted) wipe_entry_secrets(a.entry);
  return out;
}

std::optional<Json> _open_pending_meta(const VaultData& data, std::size_t index) {
  if (index >= data.raw_pending.size() || !data.core.inbox_priv) return std::nullopt;
  const Json& rec = data.raw_pending[index];
  const Json& id = member(rec, "id");
  if (!id.is_string()) return std::nullopt;
  try {
    const crypto::X25519Private priv(*data.core.inbox_priv);
    const SecretBytes text = _open_inbox(priv, member(member(rec, "pending"), "meta"), id.get<std::string>());
    Json meta = json_loads(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
    if (meta.is_object()) return meta;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

std::string _accept_pending_on_word(EngineState& s, std::size_t index) {
  VaultData& data = s.data;
  if (index >= data.raw_pending.size()) throw ValueError("no such pending record");
  const int64_t now = _now();
  PassRules rules;
  rules.accept_at_most = 1;
  rules.allow_duplicates = true;
  Judged judged = judge(data, {index}, [&](const std::string& author) {
    return live_submitter_key(data, author, now);
  }, rules);
  if (judged.accepted.empty())
    throw ValueError(std::string("this submission cannot be accepted: ") +
                     _pending_fault_text(judged.left.empty() ? PendingFault::Unreadable : judged.left[0].second));
  std::vector<std::string> ids;
  accept(data, judged, ids);
  return ids.at(0);
}

void _accept_pending_of_retiring(EngineState& s, const std::string& agent_id) {
  VaultData& data = s.data;
  const Json& agents = data.core.agents;
  if (data.raw_pending.empty() || !agents.is_object() || !agents.contains(agent_id)) return;
  const std::optional<SecretBytes> key = _b64_key32(json_member(agents[agent_id], "pending_mac_key"));
  if (!key) return;
  // What the agent had submitted before it was retired is accepted now, under
  // its own key and however much it is; nothing it could write after this
  // moment ever is.
  std::vector<std::size_t> candidates;
  for (std::size_t i = 0; i < data.raw_pending.size(); ++i)
    if (author_of(data.raw_pending[i]) == agent_id) candidates.push_back(i);
  PassRules rules;
  rules.accept_at_most = rules.open_at_most = candidates.size();
  Judged judged = judge(data, candidates, [&](const std::string& author) -> std::optional<SecretBytes> {
    if (author != agent_id) return std::nullopt;
    return *key;
  }, rules);
  std::vector<std::string> ids;
  accept(data, judged, ids);
}

}  // namespace tarnu
