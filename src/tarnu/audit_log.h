// The agent audit log beside a vault: one JSON record per line, each naming the
// hash of the one before (a hash chain), and every record an authenticated
// author wrote carrying an HMAC under that author's key, so that whoever can
// edit the file, and could rebuild the unkeyed chain, still cannot forge what an
// agent or the human did.
//
// The engine's part: the chain, MACs, appending and reading. Verifying the
// whole log, the report and the reset are the human's administration
// (agents/agents.h).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "crypto/secret.h"
#include "json/json.h"

namespace tarnu {

class Tarnu;

// The log of the vault at `vault_path` (vault path + ".audit.jsonl").
std::string audit_path_for(const std::string& vault_path);

// SHA-256, as 64 lowercase hex digits, of `prev` followed by the record's
// canonical JSON without its `hash` and `mac` members.
std::string audit_chain_hash(const std::string& prev, const Json& record);
// HMAC-SHA256 under `key` of the record's hash text, as lowercase hex.
std::string _record_mac(const SecretBytes& key, const std::string& record_hash);
// Records written before their author could hold a key carry no MAC: those of
// "unknown" and refused authentications.
bool _mac_exempt(const Json& record);
// One record as it stands on a line of the log (no line break).
std::string audit_line(const Json& record);

// Appends one record and returns its hash, the new chain head. The whole log is
// rewritten through a temporary file and a rename, so readers see each version
// whole. Callers hold the vault lock. A log that cannot be read fails the call
// and is left as it is.
std::string append_audit(const std::string& vault_path, const std::string& agent,
                         const std::string& action, const std::string& service,
                         const std::string& result, const std::string& reason = "",
                         const SecretBytes* mac_key = nullptr);

// The records in file order; none when there is no log. Error (with the
// parser's reason) for a line that is not a JSON object.
std::vector<Json> read_audit_records(const std::string& log_path);
std::vector<Json> read_audit(const std::string& vault_path);

// The unkeyed chain check: error is "chain broken" (head then the last good
// one) or "unreadable: {reason}"; a missing log is intact and empty.
struct AuditChainState {
  bool ok = true;
  std::string head;
  int64_t count = 0;
  std::string error;
};
AuditChainState audit_chain_state(const std::string& log_path);

// Author → the keys a record of that author may be MACed with. An author can
// have more than one: the human's key changes with the vault key, and an agent
// id enrolled again after a revocation has its old and its new key.
using AuditMacKeys = std::map<std::string, std::vector<SecretBytes>>;

// A record's fields as they are shown (texts as they are, numbers in decimal).
struct AuditRecordText {
  std::string ts, agent, action, service, result, reason;
};
// Appends one record as the caller shows it.
using AuditRecordFormat = std::function<void(std::string& out, const AuditRecordText& record)>;

}  // namespace tarnu
