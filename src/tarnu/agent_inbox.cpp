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

// Opens one pending record into an entry record, or nullopt when any check
// fails. `key` is the author's pending MAC key.
std::optional<Json> open_pending(const VaultData& data, const crypto::X25519Private& priv,
                                 const Json& rec, const std::string& id, const std::string& author,
                                 const SecretBytes& key) {
  const Json& p = member(rec, "pending");
  const Json& mac = member(p, "mac");
  const std::string expected =
      _pending_mac(key, data.core.vault_id, id, author, member(p, "meta"), member(p, "dek_pw"),
                   member(p, "dek_totp"), member(rec, "secret"), member(rec, "totp"));
  if (!mac.is_string() || !crypto::ct_equal(mac.get_ref<const std::string&>(), expected))
    return std::nullopt;

  const SecretBytes meta_text = _open_inbox(priv, member(p, "meta"), id);
  const Json meta = json_loads(std::string_view(reinterpret_cast<const char*>(meta_text.data()), meta_text.size()));
  if (!meta.is_object()) return std::nullopt;
  const SecretBytes dek_pw = _open_inbox(priv, member(p, "dek_pw"), id);
  if (dek_pw.size() != 32) return std::nullopt;
  std::optional<SecretBytes> dek_totp;
  if (!member(p, "dek_totp").is_null()) {
    dek_totp = _open_inbox(priv, member(p, "dek_totp"), id);
    if (dek_totp->size() != 32) return std::nullopt;
  }
  const SecretBytes secret_text = _dec(dek_pw, member(rec, "secret"), _aad("secret", id));
  Json secret = json_loads(std::string_view(reinterpret_cast<const char*>(secret_text.data()), secret_text.size()));
  if (!secret.is_object()) return std::nullopt;
  std::string totp_secret;
  if (!member(rec, "totp").is_null()) {
    if (!dek_totp) return std::nullopt;
    const SecretBytes totp_text = _dec(*dek_totp, member(rec, "totp"), _aad("totp", id));
    Json totp = json_loads(std::string_view(reinterpret_cast<const char*>(totp_text.data()), totp_text.size()));
    const Json& t = member(totp, "totp_secret");
    if (!t.is_null() && !t.is_string()) return std::nullopt;
    if (t.is_string()) totp_secret = t.get<std::string>();
    wipe_entry_secrets(totp);
  }

  // Only the metadata members and the password and notes count; an agent
  // sets no password date or rotation period, so the password dates from
  // the entry's creation.
  Json raw = Json::object();
  for (const std::string& k : METADATA_FIELDS)
    if (meta.contains(k)) json_append(raw, k, meta[k]);
  for (const char* k : {"created", "updated"})
    if (raw.contains(k) && !is_time(raw[k])) return std::nullopt;
  const Json& service = member(raw, "service");
  if (!service.is_string()) return std::nullopt;
  for (const char* k : {"password", "notes"}) {
    const Json& v = member(secret, k);
    if (!v.is_null() && !v.is_string()) return std::nullopt;
    if (v.is_string()) json_append(raw, k, v);
  }
  wipe_entry_secrets(secret);
  json_append(raw, "totp_secret", totp_secret);
  Json entry = _normalize_entry_with_id(raw, id);
  wipe_entry_secrets(raw);
  _check_service_name(entry["service"].get<std::string>());
  return entry;
}

std::string pair_key(const Json& entry) {
  std::string k = json_str(entry, "service");
  k.push_back('\0');
  k += json_str(entry, "username");
  return k;
}

// Accepts the pending records at `candidates` (indices into raw_pending, in
// file order) whose author `key_for` gives a key, removing them from the
// pending list. Returns the accepted ids.
template <class KeyFor>
std::vector<std::string> accept(EngineState& s, const std::vector<std::size_t>& candidates, KeyFor key_for) {
  VaultData& data = s.data;
  std::vector<std::string> accepted;
  if (candidates.empty() || !data.core.inbox_priv) return accepted;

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

  // Which records may be opened at all (their ids are distinct, so this does
  // not depend on what is accepted before them), then the opening of each
  // (two key agreements and a MAC apiece) on two threads, then the acceptance
  // in file order.
  struct Opening {
    std::size_t index;
    std::string id, author;
    SecretBytes key;
    std::optional<Json> entry;
  };
  std::vector<Opening> openings;
  for (std::size_t index : candidates) {
    const Json& rec = data.raw_pending[index];
    const Json& id_v = member(rec, "id");
    if (!id_v.is_string()) continue;
    std::string id = id_v.get<std::string>();
    if (!_is_entry_id(id) || taken.count(id) != 0 || pending_ids[id] != 1) continue;
    const Json& author_v = member(member(rec, "pending"), "origin_agent");
    std::string author = author_v.is_string() ? author_v.get<std::string>() : std::string();
    std::optional<SecretBytes> key = key_for(author);
    if (!key) continue;
    openings.push_back(Opening{index, std::move(id), std::move(author), std::move(*key), std::nullopt});
  }
  if (openings.empty()) return accepted;
  // Loaded once for every record; a key that does not load opens none (and
  // nothing in this pass raises).
  std::optional<crypto::X25519Private> inbox_priv;
  try {
    inbox_priv.emplace(*data.core.inbox_priv);
  } catch (const std::exception&) {
    return accepted;
  }
  const auto open_range = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      Opening& o = openings[i];
      try {
        o.entry = open_pending(data, *inbox_priv, data.raw_pending[o.index], o.id, o.author, o.key);
      } catch (const std::exception&) {
        o.entry.reset();
      }
    }
  };
  if (openings.size() >= 8) {
    std::thread helper([&] { open_range(openings.size() / 2, openings.size()); });
    open_range(0, openings.size() / 2);
    helper.join();
  } else {
    open_range(0, openings.size());
  }

  std::vector<std::size_t> done;
  for (Opening& o : openings) {
    const std::size_t index = o.index;
    const std::string& id = o.id;
    const std::string& author = o.author;
    std::optional<Json>& entry = o.entry;
    if (!entry) continue;
    if (!pairs.insert(pair_key(*entry)).second) {
      wipe_entry_secrets(*entry);
      continue;
    }
    // Fresh data keys: the key the agent chose stays with the record it
    // wrote, so it cannot read what the human later stores in this entry.
    data.keyring.add(id, !json_str(*entry, "totp_secret").empty(), "agent:" + author);
    data.entries.push_back(std::move(*entry));
    taken.insert(id);
    accepted.push_back(id);
    done.push_back(index);
  }
  std::sort(done.rbegin(), done.rend());
  for (std::size_t index : done) data.raw_pending.erase(data.raw_pending.begin() + static_cast<std::ptrdiff_t>(index));
  return accepted;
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

std::optional<std::vector<std::string>> _process_pending(EngineState& s) {
  VaultData& data = s.data;
  if (data.raw_pending.empty()) return std::nullopt;
  // The first MAX_PENDING_ENTRIES in file order; later ones wait for a later unlock.
  std::vector<std::size_t> candidates;
  for (std::size_t i = 0; i < data.raw_pending.size() && i < MAX_PENDING_ENTRIES; ++i) candidates.push_back(i);
  const int64_t now = _now();
  return accept(s, candidates, [&](const std::string& author) { return live_submitter_key(data, author, now); });
}

void _accept_pending_of_retiring(EngineState& s, const std::string& agent_id) {
  VaultData& data = s.data;
  const Json& agents = data.core.agents;
  if (data.raw_pending.empty() || !agents.is_object() || !agents.contains(agent_id)) return;
  const std::optional<SecretBytes> key = _b64_key32(json_member(agents[agent_id], "pending_mac_key"));
  if (!key) return;
  // What the agent had submitted before it was retired is accepted now, under
  // its own key; nothing it could write after this moment ever is.
  std::vector<std::size_t> candidates;
  for (std::size_t i = 0; i < data.raw_pending.size(); ++i)
    if (member(member(data.raw_pending[i], "pending"), "origin_agent") == agent_id) candidates.push_back(i);
  accept(s, candidates, [&](const std::string& author) -> std::optional<SecretBytes> {
    if (author != agent_id) return std::nullopt;
    return *key;
  });
}

}  // namespace tarnu
