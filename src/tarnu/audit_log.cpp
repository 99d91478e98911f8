// The agent audit log: reading, the chain hash and record MACs, appending,
// and every author's MAC keys. (Verification, the report and the human's
// reset are agent administration: src/agents/audit_admin.cpp.)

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
#include "vaultfile/vault_files.h"
#include "vaultfile/vault_lock.h"

namespace tarnu {

namespace {

// Keeps the audit log as a text file of JSON records, one to a line, each linked to the one before
// by hash and, when its writer passes a key, signed with a MAC over that hash. Appending reads the
// whole log, links a new record to the last one and replaces the file. Checking runs on a single
// pass over the log, which the scan and the verification then judge without reading again. The
// vault's core supplies the MAC keys and the sealed head that the end of the chain is compared
// with. Appending and resetting need the vault lock held across their steps.
constexpr char kHumanKeyLabel[] = "wwkud-qzp-zbvbl-i4";
// Retired human keys (one per vault key the vault has had) are kept among the
// retired agents' keys under this prefix and the vault id of their time. "@"
// cannot occur in an agent id, so the names never meet an agent's.
constexpr char kRetiredHumanPrefix[] = "human@";

// Calls `fn(record)` for every record of the log text, in order. A line that
// is not a JSON object fails with the parser's reason.
template <class Fn>
void for_each_record(const std::string& text, Fn&& fn) {
  // A last line with no newline is still read: `end` becomes the text size, and `start` then lies
  // past it and ends the loop. Blank lines are skipped but counted, so the number in an error is
  // the line's 1-based place in the file. A bad line throws after earlier records have already
  // gone to `fn`.
  std::size_t start = 0;
  std::size_t line_no = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + start, end - start);
    ++line_no;
    start = end + 1;
    if (_blank_audit_line(line)) continue;
    Json rec = json_loads(line);
    // Valid JSON that is not an object is no record: nothing of it can be
    // hashed or attributed.
    if (!rec.is_object())
      throw JsonParseError("line " + std::to_string(line_no) + " is not a JSON object");
    fn(std::move(rec));
  }
}

// The pointer leads into `rec`, so it must not outlive the record. Null stands for a member that
// is not a string, which keeps it distinct from an empty string.
const std::string* text_member(const Json& rec, const char* key) {
  const Json& v = json_member(rec, key);
  return v.is_string() ? &v.get_ref<const std::string&>() : nullptr;
}

std::optional<std::string_view> text_of(const Json& rec, const char* key) {
  const std::string* v = text_member(rec, key);
  return v == nullptr ? std::nullopt : std::optional<std::string_view>(*v);
}

// Checks the key before touching the map, so an author whose stored key is not text, not base64 or
// not 32 bytes gets no entry at all rather than an empty key list. `_audit_mac_keys` relies on
// that when it looks up each agent.
void add_key(AuditMacKeys& keys, const std::string& author, const Json& b64) {
  if (!b64.is_string()) return;
  std::optional<Bytes> raw = crypto::b64decode(b64.get_ref<const std::string&>());
  if (!raw || raw->size() != 32) return;
  keys[author].push_back(to_secret(*raw));
}

}  // namespace

std::string audit_path_for(const std::string& vault_path) {
  return vault_files::audit_log(sidecar_base(vault_path));
}

// Leaves out "hash" and "mac" because both are computed from this result; a stored record can
// therefore be hashed again as it stands. Every other member is covered, including "prev", so an
// added or altered member changes the hash. A value that is not an object hashes like an empty
// object.
std::string audit_chain_hash(const std::string& prev, const Json& record) {
  Json body = Json::object();
  if (record.is_object())
    for (auto it = record.begin(); it != record.end(); ++it)
      if (it.key() != "hash" && it.key() != "mac") json_append(body, it.key(), it.value());
  return crypto::hex(crypto::sha256(prev + _canonical(body)));
}

// The MAC covers the hash's hex text, not its raw bytes. As the hash already binds the record's
// members and its predecessor, signing it covers them too.
std::string _record_mac(const SecretBytes& key, const std::string& record_hash) {
  const SecretBytes mac =
      crypto::hmac_sha256(key.data(), key.size(), reinterpret_cast<const uint8_t*>(record_hash.data()),
                          record_hash.size());
  return crypto::hex(mac.data(), mac.size());
}

bool _blank_audit_line(std::string_view line) {
  for (char c : line)
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '\f' && c != '\v') return false;
  return true;
}

// A missing member arrives as nullopt, which equals no text, so a record lacking these fields is
// not exempt. For "auth" both action and result must match: an allowed "auth" by a named agent is
// not exempt, a denied one is.
bool _mac_exempt_fields(std::optional<std::string_view> agent, std::optional<std::string_view> action,
                        std::optional<std::string_view> result) {
  if (agent == "unknown") return true;
  return action == "auth" && result == "deny";
}

bool _mac_exempt(const Json& record) {
  return _mac_exempt_fields(text_of(record, "agent"), text_of(record, "action"), text_of(record, "result"));
}

std::string audit_line(const Json& record) { return dumps(record, JsonForm::AuditLine); }

// With no text to read the result is an empty list, but one malformed line throws and no records
// are returned.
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

// Collects hashes only up to the first break, so `hashes` and `head` describe the intact start of
// the log while `count` still covers all its records. With four records and the third altered,
// there are two hashes, the head is the second record's and the count is 4. MAC results are not
// looked at here.
AuditScan _scan_from_pass(const AuditLogPass& pass) {
  AuditScan scan;
  scan.exists = pass.exists;
  scan.state.count = static_cast<int64_t>(pass.checks.size());
  scan.hashes.reserve(pass.checks.size());
  for (const AuditRecordCheck& c : pass.checks) {
    const bool linked = scan.hashes.empty() ? c.prev_empty : (c.prev_ok && c.prev == scan.hashes.back());
    if (!linked || !c.hash_ok) {
      scan.state.ok = false;
      scan.state.error = "chain broken";
      break;
    }
    scan.hashes.push_back(c.hash);
  }
  if (!scan.hashes.empty()) scan.state.head = _digest_hex(scan.hashes.back());
  return scan;
}

// Reads without keys or a report format, so only the chain is judged. A failure to read becomes a
// state with ok false, no head and count 0 instead of an exception.
AuditScan _scan_audit_log(const std::string& log_path) {
  try {
    return _scan_from_pass(_read_audit_log(log_path, nullptr, 0, nullptr));
  } catch (const std::exception& e) {
    AuditScan scan;
    scan.state = AuditChainState{false, "", 0, std::string("unreadable: ") + e.what()};
    return scan;
  }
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
  atomic_replace(log, text);
  return hash;
}

// Derived from the vault key alone, so it need not be stored, but a new vault key yields a
// different one. Changing the label would make existing human MACs fail. The `- 1` leaves out the
// string's closing NUL.
SecretBytes _human_audit_mac_key(const SecretBytes& vault_key) {
  return crypto::hmac_sha256(vault_key.data(), vault_key.size(),
                             reinterpret_cast<const uint8_t*>(kHumanKeyLabel),
                             sizeof kHumanKeyLabel - 1);
}

std::string _retired_human_key_name(const std::string& vault_id) {
  return kRetiredHumanPrefix + vault_id;
}

// `data.vault_key` must be set; it is used here unchecked. An author may have several keys,
// current ones first and retired ones after.
AuditMacKeys _audit_mac_keys(const VaultData& data) {
  AuditMacKeys keys;
  keys["human"].push_back(_human_audit_mac_key(*data.vault_key));
  const VaultCore& core = data.core;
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
  // An agent enrolled now and also retired earlier is listed twice. Without removing duplicates
  // its keys would be added twice to the alias: "bot" and "bot@x" must give one "agent:bot"
  // holding both keys. The human gets no such alias.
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

}  // namespace tarnu
