// Agent authentication and the three session operations. Each runs as one
// locked operation: its reads of the vault file, its guard updates, its
// audit appends and its write of the vault file cannot interleave with
// another process's.

#include "agents/agents.h"

#include <cmath>
#include <exception>
#include <functional>
#include <unordered_map>
#include <unordered_set>

#include "base/clock.h"
#include "base/text.h"
#include "json/json_dom.h"
#include "agents/internal.h"
#include "tarnu/agent_rules.h"
#include "tarnu/audit_log.h"
#include "tarnu/envelope.h"
#include "tarnu/vault_document.h"
#include "tarnu/internal.h"
#include "tarnu/parallel.h"
#include "tarnu/key_slots.h"
#include "vaultfile/vault_lock.h"

namespace tarnu {

namespace {

const Json& member(const Json& obj, const char* key) { return json_member(obj, key); }

Json parse_object(const SecretBytes& text) {
  Json v = json_loads(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
  if (!v.is_object()) throw ValueError("not a JSON object");
  return v;
}

bool has_scope(const std::vector<std::string>& scopes, const char* scope) {
  for (const std::string& s : scopes)
    if (s == scope) return true;
  return false;
}

// Decrypts a blob of a record view where its texts lie; ValueError when the
// member is absent, null or malformed.
SecretBytes open_view(const SecretBytes& key, const BlobView& view, const Bytes& aad) {
  if (view.null || !view.valid) throw ValueError("encrypted blob is missing or malformed");
  return _dec(key, view.nonce, view.ciphertext, aad);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Sanitised metadata: the members present, in their order, tags as a new
// list, and `url` always, cleaned.
Json sanitized(const Json& meta) {
  Json out = Json::object();
  for (const std::string& k : AGENT_METADATA_FIELDS) {
    if (k == "url") {
      const Json& url = member(meta, "url");
      json_append(out, "url", _sanitize_url(url.is_string() ? url.get<std::string>() : std::string()));
    } else if (meta.is_object() && meta.contains(k)) {
      json_append(out, k, k == "tags" && meta[k].is_array() ? Json(meta[k].get<Json::array_t>()) : meta[k]);
    }
  }
  return out;
}

bool matches(const Json& meta, const std::string& service, const std::optional<std::string>& username) {
  const Json& s = member(meta, "service");
  if (!s.is_string() || s.get_ref<const std::string&>() != service) return false;
  if (!username) return true;
  const Json& u = member(meta, "username");
  return u.is_string() && u.get_ref<const std::string&>() == *username;
}

// The file's pending records, and how many of them the next human unlock
// will still have to judge. An agent cannot open what others submitted (it is
// sealed to the inbox), so it leaves out what the plain text shows can never
// be accepted (an id that is no entry id, is a committed entry's or another
// pending record's; an author with no slot, never enrolled or retired) and
// what the human's last unlock found it would not accept, which the bundle
// names (`pending_left`). Everything else counts, also what no unlock has
// seen yet.
struct PendingCount {
  std::size_t total = 0;
  std::size_t unjudged = 0;
};

PendingCount count_pending(const VaultDocument& file, const Json& bundle) {
  PendingCount count;
  std::unordered_set<std::string_view> committed;
  std::unordered_map<std::string_view, int> ids;
  for (const RecordView& rec : file.records()) {
    if (rec.pending) {
      ++count.total;
      if (rec.id_is_text) ++ids[rec.id];
    } else if (rec.id_is_text) {
      committed.insert(rec.id);
    }
  }
  std::unordered_set<std::string> left;
  const Json& named = member(bundle, "pending_left");
  if (named.is_array())
    for (const Json& id : named)
      if (id.is_string()) left.insert(id.get<std::string>());
  const Json& slots = document_slots(file.header());
  for (const RecordView& rec : file.records()) {
    if (!rec.pending || !rec.id_is_text || !_is_entry_id(rec.id) || committed.count(rec.id) != 0 ||
        ids[rec.id] != 1 || left.count(std::string(rec.id)) != 0)
      continue;
    const Json record = file.record_json(rec.index);
    const Json& author = member(member(record, "pending"), "origin_agent");
    if (!author.is_string() || author.get_ref<const std::string&>().empty() ||
        find_slot(slots, "agent:" + author.get<std::string>()) == nullptr)
      continue;
    ++count.unjudged;
  }
  return count;
}

}  // namespace

// ---------------------------------------------------------------- URL cleaning

std::string _sanitize_url(const std::string& url) {
  if (url.empty()) return "";
  std::string_view rest(url);
  // The scheme: a letter, then letters, digits, "+", "-", "." up to ":".
  std::string scheme;
  const std::size_t colon = rest.find(':');
  if (colon != std::string_view::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(rest[0]))) {
    bool ok = true;
    for (std::size_t i = 0; i < colon; ++i) {
      const char c = rest[i];
      ok = ok && (std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.');
    }
    if (ok) {
      scheme = ascii_lower(rest.substr(0, colon));
      rest.remove_prefix(colon + 1);
    }
  }
  std::string_view netloc;
  bool has_netloc = false;
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    const std::size_t end = rest.find_first_of("/?#");
    netloc = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    has_netloc = true;
  }
  const std::string_view path = rest.substr(0, rest.find_first_of("?#"));

  std::string host_port;
  if (has_netloc) {
    // User name and password go; then the host, an IPv6 literal in brackets
    // kept with its brackets, and the port.
    const std::size_t at = netloc.rfind('@');
    std::string_view hp = at == std::string_view::npos ? netloc : netloc.substr(at + 1);
    std::string_view host, port;
    if (!hp.empty() && hp[0] == '[') {
      const std::size_t close = hp.find(']');
      if (close == std::string_view::npos) return "";
      host = hp.substr(0, close + 1);
      std::string_view after = hp.substr(close + 1);
      if (!after.empty()) {
        if (after[0] != ':') return "";
        port = after.substr(1);
      }
    } else {
      if (hp.find('[') != std::string_view::npos || hp.find(']') != std::string_view::npos) return "";
      const std::size_t pc = hp.rfind(':');
      host = hp.substr(0, pc);
      if (pc != std::string_view::npos) port = hp.substr(pc + 1);
    }
    host_port = ascii_lower(host);
    if (!port.empty()) {
      if (port.size() > 5) return "";
      int64_t n = 0;
      for (char c : port) {
        if (c < '0' || c > '9') return "";
        n = n * 10 + (c - '0');
      }
      if (n > 65535) return "";
      if (n != 0) host_port += ":" + std::to_string(n);
    }
  }
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (has_netloc && (!host_port.empty() || !scheme.empty())) {
    out += "//" + host_port;
    if (!path.empty() && path[0] != '/') out += "/";
  }
  out += path;
  return out;
}

// ---------------------------------------------------------------- the session

AgentSession::AgentSession(std::string vault_path, std::string agent_id, SecretBytes bundle_key)
    : vault_path_(std::move(vault_path)), agent_id_(std::move(agent_id)), bundle_key_(std::move(bundle_key)) {}

AgentSession::AgentSession(AgentSession&&) noexcept = default;
AgentSession& AgentSession::operator=(AgentSession&&) noexcept = default;

AgentSession::~AgentSession() {
  for (Submitted& s : submitted_) wipe_entry_secrets(s.entry);
}

const VaultDocument& AgentSession::reopen() {
  std::optional<FileIdentity> now;
  try {
    now = file_identity(vault_path_);
  } catch (const FileError&) {
  }
  // The very file read last time (vault files are only ever replaced by a
  // rename): it and the bundle opened from it still hold.
  if (file_ && now && doc_identity_ && *now == *doc_identity_) {
    if (_bundle_expired(bundle_)) throw AgentAuthError("agent " + agent_id_ + " token has expired");
    return *file_;
  }
  file_.reset();
  doc_identity_.reset();
  FileIdentity identity;
  std::unique_ptr<VaultDocument> file = _load_agent_vault(vault_path_, identity);
  const Json& header = file->header();
  const std::string gone = "agent " + agent_id_ + " is no longer authorized (revoked, disabled or expired)";
  const BundleBlob blob = _bundle_blob(*file, agent_id_);
  if (!blob.present() || find_slot(document_slots(header), "agent:" + agent_id_) == nullptr)
    throw AgentAuthError(gone);
  std::optional<OpenedBundle> bundle = _open_bundle(bundle_key_, blob, agent_id_);
  if (!bundle) throw AgentAuthError("agent bundle cannot be opened");
  if (member(bundle->head, "vault_id") != member(header, "vault_id"))
    throw AgentAuthError("agent bundle does not belong to this vault");
  if (_bundle_expired(bundle->head)) throw AgentAuthError("agent " + agent_id_ + " token has expired");
  bundle_ = std::move(bundle->head);
  maps_ = std::move(bundle->maps);
  scopes_ = _scopes_of(bundle_);
  file_ = std::move(file);
  doc_identity_ = identity;
  return *file_;
}

void AgentSession::append(const std::string& action, const std::string& service, const std::string& result,
                          const std::string& reason) {
  const std::optional<SecretBytes> key = _b64_key32(member(bundle_, "audit_mac_key"));
  append_audit(vault_path_, agent_id_, action, service, result, reason, key ? &*key : nullptr);
}

Json AgentSession::target(const std::string& id) const {
  if (!maps_) return Json();
  const auto it = maps_->targets.find(id);
  return it == maps_->targets.end() ? Json() : json_from_dom(it->second);
}

std::optional<std::string> AgentSession::service_id(const std::string& lowered) const {
  if (!maps_) return std::nullopt;
  const auto it = maps_->services.find(lowered);
  std::string_view id;
  if (it == maps_->services.end() || it->second.get_string().get(id)) return std::nullopt;
  return std::string(id);
}

std::optional<Json> AgentSession::metadata_of(const RecordView& rec, const std::string& id,
                                              const std::optional<SecretBytes>& kmeta) const {
  Json meta;
  if (kmeta) {
    try {
      meta = parse_object(open_view(*kmeta, rec.meta, _aad("meta", id)));
    } catch (const std::exception&) {
      return std::nullopt;
    }
  } else {
    meta = member(target(id), "meta");
  }
  if (!meta.is_object()) return std::nullopt;
  return meta;
}

std::vector<Json> AgentSession::list_metadata() {
  return _locked(vault_path_, [&] {
    const VaultDocument& file = reopen();
    const std::optional<SecretBytes> kmeta = _b64_key32(member(bundle_, "kmeta"));
    const bool may_list = has_scope(scopes_, "list");
    const std::vector<RecordView>& records = file.records();
    std::vector<std::optional<Json>> listed(records.size());
    const auto visit = [&](std::size_t from, std::size_t to) {
      for (std::size_t i = from; i < to; ++i) {
        const RecordView& rec = records[i];
        if (rec.pending || !rec.id_is_text) continue;
        const std::string id(rec.id);
        // Without "list", only the entries the bundle covers.
        if (!may_list && target(id).is_null()) continue;
        // No visible metadata: skipped, not reported.
        if (std::optional<Json> meta = metadata_of(rec, id, kmeta)) listed[i] = sanitized(*meta);
      }
    };
    // With "list" only the metadata key decides: each record is opened on
    // its own, so a large vault's records go on two threads, then in order.
    if (may_list && kmeta)
      split_in_two(records.size(), visit);
    else
      visit(0, records.size());
    std::vector<Json> out;
    out.reserve(records.size() + submitted_.size());
    for (std::optional<Json>& item : listed)
      if (item) out.push_back(std::move(*item));
    for (const Submitted& s : submitted_) out.push_back(sanitized(s.entry));
    append("list", "", "allow", std::to_string(out.size()) + " entries visible");
    return out;
  });
}

Json AgentSession::get(const std::string& service, const std::optional<std::string>& username,
                       const std::string& use) {
  return _locked(vault_path_, [&]() -> Json {
    const VaultDocument& file = reopen();
    for (const Submitted& s : submitted_)
      if (matches(s.entry, service, username)) {
        append("get", service, "allow", use);
        Json copy = s.entry;
        copy.erase("totp_secret");
        return copy;
      }
    const std::optional<SecretBytes> kmeta = _b64_key32(member(bundle_, "kmeta"));
    const RecordView* found = nullptr;
    Json meta;
    for (const RecordView& rec : file.records()) {
      if (rec.pending || !rec.id_is_text) continue;
      std::optional<Json> m = metadata_of(rec, std::string(rec.id), kmeta);
      if (m && matches(*m, service, username)) {
        found = &rec;
        meta = std::move(*m);
        break;
      }
    }
    if (found == nullptr && !username) {
      // Any letter case, through the bundle's own map of names.
      const std::optional<std::string> id = service_id(unicode_lower(service));
      const Json named = id ? target(*id) : Json();
      if (!named.is_null())
        for (const RecordView& rec : file.records())
          if (!rec.pending && rec.id_is_text && rec.id == *id) {
            found = &rec;
            meta = member(named, "meta");
            break;
          }
    }
    if (found == nullptr) {
      append("get", service, "deny", "not found");
      throw NotFoundError("no entry for service: " + service);
    }
    const std::string id(found->id);
    const Json target = this->target(id);
    if (target.is_null()) {
      append("get", service, "deny", "scope");
      throw AgentScopeError("agent " + agent_id_ + " has no get scope for " + service);
    }
    Json secret;
    try {
      const std::optional<SecretBytes> dek = _b64_key32(member(target, "dek_pw"));
      if (!dek) throw ValueError("no key");
      secret = parse_object(open_view(*dek, found->secret, _aad("secret", id)));
    } catch (const std::exception&) {
      append("get", service, "deny", "decrypt failed");
      throw AgentAuthError("entry cannot be decrypted");
    }
    append("get", service, "allow", use);
    Json out = meta.is_object() ? meta : Json::object();
    for (const std::string& k : SECRET_FIELDS)
      if (secret.contains(k)) out[k] = secret[k];
    out.erase("totp_secret");
    wipe_entry_secrets(secret);
    return out;
  });
}

Json AgentSession::add_entry(const Json& entry) {
  return _locked(vault_path_, [&]() -> Json {
    const VaultDocument& file = reopen();
    const Json& header = file.header();
    const Json& service_v = member(entry, "service");
    const std::string service = service_v.is_string() ? service_v.get<std::string>() : std::string();
    if (!has_scope(scopes_, "write")) {
      append("add", service, "deny", "no write scope");
      throw AgentScopeError("agent has no write scope");
    }
    // Two bounds: what the next unlock must judge, and, whatever the human
    // judged, the file's pending list itself.
    const PendingCount pending = count_pending(file, bundle_);
    if (pending.total >= MAX_PENDING_RECORDS) {
      append("add", service, "deny", "pending records at their limit");
      throw AgentAuthError(
          "too many agent entries are left pending — a human must review them with agent-pending");
    }
    if (pending.unjudged >= MAX_PENDING_ENTRIES) {
      append("add", service, "deny", "pending queue full");
      throw AgentAuthError("too many unprocessed agent entries — a human must unlock the vault to process them");
    }
    const Json& inbox_text = member(bundle_, "inbox_pub");
    if (member(header, "inbox_pub") != inbox_text) {
      append("add", service, "deny", "inbox key mismatch");
      throw AgentAuthError("vault inbox key does not match the bundle — refusing to seal to an unauthenticated key");
    }
    // The reader keeps `entries` in the header only when it is not a list.
    if (header.contains("entries")) throw VaultCorrupt("vault entries are not a list");
    // The same rule as the human's add: no entry without a service name.
    if (!service_v.is_string()) throw ValueError("entry service must be non-empty");
    _check_service_name(service);

    Json fields = Json::object();
    for (const char* k : {"username", "password", "url", "notes", "tags", "favourite"})
      if (entry.contains(k)) json_append(fields, k, entry[k]);
    Json record = make_entry(service, fields);
    wipe_entry_secrets(fields);
    const std::string id = record["id"].get<std::string>();
    Json meta = Json::object();
    for (const std::string& k : AGENT_METADATA_FIELDS) json_append(meta, k, record[k]);
    const SecretBytes key = crypto::random_key(32);

    const Bytes inbox_pub = _b64d(inbox_text.get_ref<const std::string&>());
    Json sealed_meta = seal_to_inbox(inbox_pub, dumps(meta), id);
    Json sealed_key = seal_to_inbox(inbox_pub, std::string_view(reinterpret_cast<const char*>(key.data()), key.size()), id);
    Json secret_plain = Json::object();
    json_append(secret_plain, "password", record["password"]);
    json_append(secret_plain, "notes", record["notes"]);
    SecretString secret_text(dumps(secret_plain));
    wipe_entry_secrets(secret_plain);
    Json secret = _enc(key, secret_text.view(), _aad("secret", id));
    // The secret is bounded too: an agent must not be able to grow the vault
    // past what the human side will read.
    for (const Json* blob : {&sealed_meta, &sealed_key, &secret})
      if (dumps(*blob).size() > MAX_SEALED_BLOB_BYTES) throw AgentAuthError("entry is too large to submit");

    const std::optional<SecretBytes> mac_key = _b64_key32(member(bundle_, "pending_mac_key"));
    const std::string mac = _pending_mac(*mac_key, member(bundle_, "vault_id").get<std::string>(), id, agent_id_,
                                         sealed_meta, sealed_key, nullptr, secret, nullptr);
    Json p = Json::object();
    json_append(p, "origin_agent", agent_id_);
    json_append(p, "meta", std::move(sealed_meta));
    json_append(p, "dek_pw", std::move(sealed_key));
    json_append(p, "dek_totp", nullptr);
    json_append(p, "mac", mac);
    Json rec = Json::object();
    json_append(rec, "id", id);
    json_append(rec, "meta", nullptr);
    json_append(rec, "secret", std::move(secret));
    json_append(rec, "totp", nullptr);
    json_append(rec, "pending", std::move(p));

    Json doc = file.full();
    if (!doc.contains("entries")) doc["entries"] = Json::array();
    doc["entries"].push_back(std::move(rec));
    // Read afresh by the next call: this session's own write is a new file.
    file_.reset();
    doc_identity_.reset();
    _write_vault_file(vault_path_, doc);
    submitted_.push_back(Submitted{record, key});
    append("add", service, "allow");
    return record;
  });
}

Json submit_with_password(AgentSession& session, Json fields, const SecretString& password) {
  json_append(fields, "password", password.str());
  Json added;
  try {
    added = session.add_entry(fields);
  } catch (...) {
    wipe_entry_secrets(fields);
    throw;
  }
  wipe_entry_secrets(fields);
  wipe_entry_secrets(added);
  return added;
}

}  // namespace tarnu
