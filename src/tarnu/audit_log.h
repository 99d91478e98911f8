// The agent audit log beside a vault: one JSON record per line, each naming the
// hash of the one before (a hash chain), and every record an authenticated
// author wrote carrying an HMAC under that author's key, so that whoever can
// edit the file, and could rebuild the unkeyed chain, still cannot forge what an
// agent or the human did.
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

struct AuditVerification {
  bool ok = true;
  int64_t count = 0;
  std::string head;
  std::string error;
};
// Checks the chain and, when `keys` are given, the MAC of every record from
// index `mac_since` on; with `expected_head`, that the chain ends there.
AuditVerification verify_audit(const std::string& vault_path,
                               const std::optional<std::string>& expected_head = std::nullopt,
                               const AuditMacKeys* keys = nullptr, int64_t mac_since = 0);

// The human's MAC key of an unlocked vault (derived from the vault key).
SecretBytes human_audit_mac_key(Tarnu& vault);
// Every author's keys for a human-side verification: the human, each enrolled
// and retired agent (also under "agent:" + id).
AuditMacKeys audit_mac_keys(Tarnu& vault);
// The whole human-side check: the vault's sealed head, its keys and its MAC
// starting point. Unlocks first when needed.
AuditVerification verify_vault_audit(Tarnu& vault);

// A record's fields as they are shown (texts as they are, numbers in decimal).
struct AuditRecordText {
  std::string ts, agent, action, service, result, reason;
};
// Appends one record as the caller shows it.
using AuditRecordFormat = std::function<void(std::string& out, const AuditRecordText& record)>;
// The human-side check and every record formatted by `format`, in file order,
// from one reading of the log.
struct AuditReport {
  AuditVerification verification;
  std::string records;
};
AuditReport audit_report(Tarnu& vault, const AuditRecordFormat& format);
// Asks the next human unlock of `vault` to check the MACs and format the
// records in the same reading of the log that its own checks make, so that
// audit_report (with the same format, under the same vault lock) does not
// read and hash the log a second time.
void prepare_audit_report(Tarnu& vault, AuditRecordFormat format);

// Archives the log (".suspect-" + seconds), clears the seal and the anchor and
// starts a new chain whose first record documents the reset. Human only; runs
// under the vault lock. Returns the archive's path, or nullopt when there was
// no log.
std::optional<std::string> reset_audit(Tarnu& vault);

}  // namespace tarnu
