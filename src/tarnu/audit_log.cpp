// The agent audit log: reading, the chain hash and record MACs, appending,
// verification and the human's reset.

#include "tarnu/audit_log.h"

#include <simdjson.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "base/fileio.h"
#include "tarnu/envelope.h"
#include "tarnu/internal.h"
#include "tarnu/parallel.h"
#include "tarnu/vault_files.h"
#include "tarnu/vault_lock.h"

namespace tarnu {

namespace {

constexpr char kHumanKeyLabel[] = "wwkud-qzp-zbvbl-i4";
// Retired human keys (one per vault key the vault has had) are kept among the
// retired agents' keys under this prefix and the vault id of their time. "@"
// cannot occur in an agent id, so the names never meet an agent's.
constexpr char kRetiredHumanPrefix[] = "human@";

bool is_blank(std::string_view line) {
  for (char c : line)
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '\f' && c != '\v') return false;
  return true;
}

// Calls `fn(record)` for every record of the log text, in order. A line that
// is not a JSON object fails with the parser's reason.
template <class Fn>
void for_each_record(const std::string& text, Fn&& fn) {
  std::size_t start = 0;
  std::size_t line_no = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + start, end - start);
    ++line_no;
    start = end + 1;
    if (is_blank(line)) continue;
    Json rec = json_loads(line);
    // Valid JSON that is not an object is no record: nothing of it can be
    // hashed or attributed.
    if (!rec.is_object())
      throw JsonParseError("line " + std::to_string(line_no) + " is not a JSON object");
    fn(std::move(rec));
  }
}

const std::string* text_member(const Json& rec, const char* key) {
  const Json& v = json_member(rec, key);
  return v.is_string() ? &v.get_ref<const std::string&>() : nullptr;
}

bool member_equals(const Json& rec, const char* key, const std::string& want) {
  const std::string* v = text_member(rec, key);
  return v != nullptr && *v == want;
}

std::string hmac_hex(const SecretBytes& key, std::string_view msg) {
  const SecretBytes mac = crypto::hmac_sha256(key.data(), key.size(),
                                              reinterpret_cast<const uint8_t*>(msg.data()), msg.size());
  return crypto::hex(mac.data(), mac.size());
}

void add_key(AuditMacKeys& keys, const std::string& author, const Json& b64) {
  if (!b64.is_string()) return;
  std::optional<Bytes> raw = crypto::b64decode(b64.get_ref<const std::string&>());
  if (!raw || raw->size() != 32) return;
  keys[author].push_back(to_secret(*raw));
}

// A text as the JSON writer writes it (quotes and escapes included). Plain
// printable ASCII, what nearly every record holds, is copied as it is.
void append_json_text(std::string& out, std::string_view text) {
  bool plain = true;
  for (char c : text)
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') {
      plain = false;
      break;
    }
  if (!plain) {
    out += dumps(Json(std::string(text)));
    return;
  }
  out += '"';
  out += text;
  out += '"';
}

// The record read the quick way: an object whose members are texts and
// integers with no repeated key, which is every record this program writes.
// nullopt for any other shape or an error; the caller then reads the line the
// general way, which also gives the parser's message. The line must be
// followed by simdjson's padding inside its buffer.
std::optional<AuditRow> quick_row(simdjson::dom::parser& parser, const char* line, std::size_t len) {
  using namespace simdjson;
  dom::element root;
  if (parser.parse(line, len, false).get(root) != SUCCESS) return std::nullopt;
  dom::object obj;
  if (root.get_object().get(obj) != SUCCESS) return std::nullopt;
  AuditRow row;
  row.fields.reserve(obj.size());
  for (dom::key_value_pair member : obj) {
    AuditRow::Field f;
    f.key = std::string(member.key);
    switch (member.value.type()) {
      case dom::element_type::STRING:
        f.value = std::string(member.value.get_string().value_unsafe());
        f.text = true;
        break;
      case dom::element_type::INT64:
        f.value = std::to_string(member.value.get_int64().value_unsafe());
        f.text = false;
        break;
      default:
        return std::nullopt;
    }
    row.fields.push_back(std::move(f));
  }
  std::sort(row.fields.begin(), row.fields.end(),
            [](const AuditRow::Field& a, const AuditRow::Field& b) { return a.key < b.key; });
  for (std::size_t i = 1; i < row.fields.size(); ++i)
    if (row.fields[i].key == row.fields[i - 1].key) return std::nullopt;
  // The chain hash over the compact sorted form without `hash` and `mac`,
  // built straight from the members (the general way builds it with the JSON
  // writer; both give the same bytes).
  const std::string* prev = row.text("prev");
  if (prev != nullptr) {
    std::string body = *prev;
    body += '{';
    bool first = true;
    for (const AuditRow::Field& f : row.fields) {
      if (f.key == "hash" || f.key == "mac") continue;
      if (!first) body += ',';
      first = false;
      append_json_text(body, f.key);
      body += ':';
      if (f.text)
        append_json_text(body, f.value);
      else
        body += f.value;
    }
    body += '}';
    row.computed = crypto::hex(crypto::sha256(body));
  }
  return row;
}

AuditRow general_row(std::string_view line, std::size_t line_no) {
  Json rec = json_loads(line);
  if (!rec.is_object())
    throw JsonParseError("line " + std::to_string(line_no) + " is not a JSON object");
  AuditRow row;
  const Json& prev = json_member(rec, "prev");
  if (prev.is_string()) row.computed = audit_chain_hash(prev.get<std::string>(), rec);
  row.general = std::move(rec);
  return row;
}

// Every record of the log, read on two threads for a long log.
struct AuditRows {
  bool exists = false;
  std::vector<AuditRow> rows;
};

AuditRows read_rows(const std::string& log_path) {
  AuditRows out;
  std::optional<std::string> text = read_file(log_path);
  if (!text) return out;
  out.exists = true;
  const std::size_t size = text->size();
  // The quick parser reads a little past each line; the padding keeps that
  // inside the buffer.
  text->append(simdjson::SIMDJSON_PADDING, ' ');
  struct Line {
    std::size_t start, len, no;
  };
  std::vector<Line> lines;
  std::size_t start = 0, no = 0;
  while (start < size) {
    const char* nl = static_cast<const char*>(std::memchr(text->data() + start, '\n', size - start));
    const std::size_t end = nl == nullptr ? size : static_cast<std::size_t>(nl - text->data());
    ++no;
    if (!is_blank(std::string_view(text->data() + start, end - start))) lines.push_back({start, end - start, no});
    start = end + 1;
  }
  out.rows.resize(lines.size());
  // The first unreadable line of each half, by position.
  std::optional<std::pair<std::size_t, std::string>> errors[2];
  split_in_two(lines.size(), [&](std::size_t from, std::size_t to) {
    simdjson::dom::parser parser;
    auto& error = errors[from == 0 ? 0 : 1];
    for (std::size_t i = from; i < to; ++i) {
      const Line& l = lines[i];
      const char* p = text->data() + l.start;
      std::optional<AuditRow> row = quick_row(parser, p, l.len);
      if (row) {
        out.rows[i] = std::move(*row);
        continue;
      }
      try {
        out.rows[i] = general_row(std::string_view(p, l.len), l.no);
      } catch (const std::exception& e) {
        error = std::make_pair(i, std::string(e.what()));
        return;
      }
    }
  });
  for (const auto& e : errors)
    if (e) throw JsonParseError(e->second);
  return out;
}

}  // namespace

const std::string* AuditRow::text(std::string_view key) const {
  if (general) {
    const Json& v = json_member(*general, std::string(key).c_str());
    return v.is_string() ? &v.get_ref<const std::string&>() : nullptr;
  }
  for (const Field& f : fields)
    if (f.key == key) return f.text ? &f.value : nullptr;
  return nullptr;
}

std::string AuditRow::display(std::string_view key) const {
  if (general) return json_text(json_member(*general, std::string(key).c_str()));
  for (const Field& f : fields)
    if (f.key == key) return f.value;
  return "";
}

Json AuditRow::author() const {
  if (general) return json_member(*general, "agent");
  for (const Field& f : fields)
    if (f.key == "agent") return f.text ? Json(f.value) : json_loads(f.value);
  return Json();
}

std::string audit_path_for(const std::string& vault_path) {
  return vault_files::audit_log(sidecar_base(vault_path));
}

std::string audit_chain_hash(const std::string& prev, const Json& record) {
  Json body = Json::object();
  if (record.is_object())
    for (auto it = record.begin(); it != record.end(); ++it)
      if (it.key() != "hash" && it.key() != "mac") json_append(body, it.key(), it.value());
  return crypto::hex(crypto::sha256(prev + _canonical(body)));
}

std::string _record_mac(const SecretBytes& key, const std::string& record_hash) {
  return hmac_hex(key, record_hash);
}

bool _mac_exempt(const Json& record) {
  if (member_equals(record, "agent", "unknown")) return true;
  return member_equals(record, "action", "auth") && member_equals(record, "result", "deny");
}

std::string audit_line(const Json& record) { return dumps(record, JsonForm::AuditLine); }

std::vector<Json> read_audit_records(const std::string& log_path) {
  std::vector<Json> records;
  const std::optional<std::string> text = read_file(log_path);
  if (!text) return records;
  for_each_record(*text, [&](Json rec) { records.push_back(std::move(rec)); });
  return records;
}

std::vector<Json> read_audit(const std::string& vault_path) {
  return read_audit_records(audit_path_for(vault_path));
}

AuditScan _scan_audit_log(const std::string& log_path) {
  AuditScan scan;
  try {
    AuditRows log = read_rows(log_path);
    scan.exists = log.exists;
    scan.state.count = static_cast<int64_t>(log.rows.size());
    scan.hashes.reserve(log.rows.size());
    std::string prev;
    for (const AuditRow& row : log.rows) {
      const std::string* hash = row.text("hash");
      const std::string* stated_prev = row.text("prev");
      if (stated_prev == nullptr || *stated_prev != prev || hash == nullptr || *hash != row.computed) {
        scan.state.ok = false;
        scan.state.error = "chain broken";
        break;
      }
      prev = *hash;
      scan.hashes.push_back(prev);
    }
    scan.state.head = prev;
  } catch (const std::exception& e) {
    scan.state = AuditChainState{false, "", 0, std::string("unreadable: ") + e.what()};
    scan.hashes.clear();
  }
  return scan;
}

AuditChainState audit_chain_state(const std::string& log_path) {
  return _scan_audit_log(log_path).state;
}

std::string append_audit(const std::string& vault_path, const std::string& agent,
                         const std::string& action, const std::string& service,
                         const std::string& result, const std::string& reason,
                         const SecretBytes* mac_key) {
  const std::string log = audit_path_for(vault_path);
  const std::vector<Json> records = read_audit_records(log);
  Json rec = Json::object();
  json_append(rec, "ts", _now());
  json_append(rec, "agent", agent);
  json_append(rec, "action", action);
  json_append(rec, "service", service);
  json_append(rec, "result", result);
  json_append(rec, "reason", reason);
  json_append(rec, "prev", records.empty() ? std::string() : json_str(records.back(), "hash"));
  const std::string hash = audit_chain_hash(json_str(rec, "prev"), rec);
  json_append(rec, "hash", hash);
  if (mac_key != nullptr) json_append(rec, "mac", _record_mac(*mac_key, hash));

  std::string text;
  for (const Json& earlier : records) text += audit_line(earlier) + "\n";
  text += audit_line(rec) + "\n";
  atomic_replace(log, text, ".audit-");
  return hash;
}

namespace {

bool row_exempt(const AuditRow& row) {
  const std::string* agent = row.text("agent");
  if (agent != nullptr && *agent == "unknown") return true;
  const std::string* action = row.text("action");
  const std::string* result = row.text("result");
  return action != nullptr && *action == "auth" && result != nullptr && *result == "deny";
}

AuditVerification verify_rows(const AuditRows& log, const std::optional<std::string>& expected_head,
                              const AuditMacKeys* keys, int64_t mac_since) {
  AuditVerification out;
  out.count = static_cast<int64_t>(log.rows.size());
  // One prepared MAC per key, so each record costs a copy of a keyed state.
  std::map<std::string, std::vector<std::unique_ptr<crypto::HmacSha256>>> macs;
  if (keys != nullptr)
    for (const auto& [author, list] : *keys)
      for (const SecretBytes& k : list) macs[author].push_back(std::make_unique<crypto::HmacSha256>(k));
  std::string prev;
  auto fail = [&](std::string error) {
    out.ok = false;
    out.head = prev;
    out.error = std::move(error);
    return out;
  };
  for (std::size_t i = 0; i < log.rows.size(); ++i) {
    const AuditRow& row = log.rows[i];
    const std::string* hash = row.text("hash");
    const std::string* stated_prev = row.text("prev");
    if (stated_prev == nullptr || *stated_prev != prev || hash == nullptr || *hash != row.computed)
      return fail("chain broken — a record was edited or removed");
    if (keys != nullptr && static_cast<int64_t>(i) >= mac_since && !row_exempt(row)) {
      const Json author = row.author();
      auto found = author.is_string() ? macs.find(author.get<std::string>()) : macs.end();
      if (found == macs.end())
        return fail("record " + std::to_string(i) + " has an unknown author (" +
                    repr(author.is_null() ? Json("") : author) + ") — cannot verify");
      const std::string* mac = row.text("mac");
      bool any = false;
      if (mac != nullptr)
        for (const auto& m : found->second) any |= crypto::ct_equal(*mac, m->hex_mac(*hash));
      if (!any)
        return fail("record " + std::to_string(i) + " failed MAC verification — it was forged or edited");
    }
    prev = *hash;
  }
  out.head = prev;
  if (expected_head && !expected_head->empty() && prev != *expected_head) {
    out.ok = false;
    out.error = "chain head does not match the head sealed in the vault (log may have been truncated)";
  }
  return out;
}

}  // namespace

AuditVerification verify_audit(const std::string& vault_path,
                               const std::optional<std::string>& expected_head,
                               const AuditMacKeys* keys, int64_t mac_since) {
  AuditRows log;
  try {
    log = read_rows(audit_path_for(vault_path));
  } catch (const std::exception& e) {
    return AuditVerification{false, 0, "", std::string("unreadable: ") + e.what()};
  }
  return verify_rows(log, expected_head, keys, mac_since);
}

SecretBytes _human_audit_mac_key(const SecretBytes& vault_key) {
  return crypto::hmac_sha256(vault_key.data(), vault_key.size(),
                             reinterpret_cast<const uint8_t*>(kHumanKeyLabel),
                             sizeof kHumanKeyLabel - 1);
}

std::string _retired_human_key_name(const std::string& vault_id) {
  return kRetiredHumanPrefix + vault_id;
}

SecretBytes human_audit_mac_key(Tarnu& vault) {
  VaultData& data = _require_unlocked(state_of(vault));
  if (!data.vault_key) throw TarnuError("vault is locked");
  return _human_audit_mac_key(*data.vault_key);
}

AuditMacKeys audit_mac_keys(Tarnu& vault) {
  AuditMacKeys keys;
  keys["human"].push_back(human_audit_mac_key(vault));
  const VaultCore& core = state_of(vault).data.core;
  std::vector<std::string> agents;
  for (const auto& [id, record] : core.agents.items()) {
    add_key(keys, id, json_member(record, "audit_mac_key"));
    agents.push_back(id);
  }
  for (const auto& [name, b64] : core.retired_audit_keys.items()) {
    // A name "{author}@{tag}" is one more retired key of that author (the
    // human's key of an earlier vault key, an agent retired again); "@"
    // cannot occur in an agent id.
    const std::string author = name.substr(0, name.find('@'));
    // Added beside a current key of the same id rather than replacing it: the
    // records of every enrolment stay verifiable.
    add_key(keys, author, b64);
    if (author != "human") agents.push_back(author);
  }
  std::sort(agents.begin(), agents.end());
  agents.erase(std::unique(agents.begin(), agents.end()), agents.end());
  for (const std::string& id : agents) {
    auto found = keys.find(id);
    if (found == keys.end()) continue;
    std::vector<SecretBytes>& alias = keys["agent:" + id];
    for (const SecretBytes& k : found->second) alias.push_back(k);
  }
  return keys;
}

AuditVerification verify_vault_audit(Tarnu& vault) { return audit_report(vault).verification; }

AuditReport audit_report(Tarnu& vault) {
  const AuditMacKeys keys = audit_mac_keys(vault);
  const VaultCore& core = state_of(vault).data.core;
  AuditReport report;
  AuditRows log;
  try {
    log = read_rows(audit_path_for(vault.vault_file()));
  } catch (const std::exception& e) {
    report.verification = AuditVerification{false, 0, "", std::string("unreadable: ") + e.what()};
    return report;
  }
  report.verification = verify_rows(log, core.audit_head, &keys, core.audit_mac_since);
  report.records.reserve(log.rows.size());
  for (const AuditRow& row : log.rows)
    report.records.push_back(AuditRecordText{row.display("ts"), row.display("agent"), row.display("action"),
                                             row.display("service"), row.display("result"),
                                             row.display("reason")});
  return report;
}

std::optional<std::string> reset_audit(Tarnu& vault) {
  EngineState& s = state_of(vault);
  _require_human_vault(vault);
  return _locked(s.vault_file, [&]() -> std::optional<std::string> {
    // A save that would be refused must be known before the log is moved, or
    // the vault would be left sealing a head that is no longer beside it.
    _require_disk_generation(s);
    const std::string log = audit_path_for(s.vault_file);
    std::optional<std::string> archive;
    struct stat st {};
    if (::lstat(log.c_str(), &st) == 0)
      archive = move_aside(log, vault_files::suspect(log, _now()));
    else
      archive = s.audit_log_set_aside;  // this unlock's recovery already moved it
    ::unlink(vault_files::audit_anchor(sidecar_base(s.vault_file)).c_str());  // errors ignored: it may not exist
    _commit(s, [](VaultData& data) {
      data.core.audit_head.clear();
      data.core.audit_mac_since = 0;
      data.core.anchor_seq = 0;
      data.anchored_head.clear();
    });
    const SecretBytes human_key = _human_audit_mac_key(*s.data.vault_key);
    const std::string head =
        append_audit(s.vault_file, "human", "audit-reset", "", "allow",
                     "previous log archived: " + (archive ? *archive : std::string("(none existed)")),
                     &human_key);
    _commit(s, [&](VaultData& data) { data.core.audit_head = head; });
    return archive;
  });
}

}  // namespace tarnu
