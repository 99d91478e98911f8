// Agents: the second principal of the vault, and what the front ends call to
// serve and administer them. An agent holds a token instead of the master
// password; what it may read is exactly what the bundle the human side issues
// it holds, and the vault key never reaches it.
//
// This header has the token text and its rules (no vault needed), agent
// sessions, the human's administration of the registry kept in the encrypted
// core, and the human's side of the audit log (verification, the report, the
// reset). The engine issues the bundles and keeps the log's chain itself
// (tarnu/agent_rules.h, tarnu/audit_log.h); it never calls this module.
//
// Agent sessions: an agent presents its token and gets a scoped, audited view
// of one vault. A session holds the agent's bundle key and the bundle the
// human last issued, never the vault key. It lists metadata ("list"), reads
// the password and notes of in-scope entries ("get:" scopes) and submits new
// entries ("write"), sealed to the vault's inbox for the human's next unlock.
//
// Every call takes the vault lock, re-reads the vault file and re-opens the
// bundle, so revocation, disabling, expiry and scope changes reach even a
// long-lived session at its next call. Every authentication outcome and every
// access is appended to the audit log; wrong tokens meet the guard's back-off.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/fileio.h"
#include "crypto/crypto.h"
#include "crypto/secret.h"
#include "json/json.h"
#include "tarnu/audit_log.h"

namespace tarnu {

class Tarnu;
class AgentGuard;
struct RecordView;
class VaultDocument;

constexpr const char* AGENT_TOKEN_PREFIX = "tnag1";
constexpr std::size_t AGENT_SECRET_BYTES = 32;
constexpr std::size_t AGENT_ID_MAX = 32;
constexpr int64_t SECONDS_PER_DAY = 86400;

inline const std::string AGENT_ID_MESSAGE =
    "agent id must be 1–32 chars: [a-z0-9-], starting alphanumeric";
inline const std::string INVALID_TOKEN_MESSAGE = "invalid agent token";
inline const std::string EXPIRY_TYPE_MESSAGE = "expiry must be a whole number of days or unset";
inline const std::string EXPIRY_MIN_MESSAGE =
    "expiry must be at least 1 day — omit the flag for no expiry";

// ---- Tokens, scopes and expiry (tokens.cpp) ----

// 1 to 32 characters of [a-z0-9-], the first a letter or digit; nothing else.
bool _valid_agent_id(std::string_view id);
// "tnag1." + id + "." + the secret in URL-safe base64 without padding.
SecretString _build_token(const std::string& agent_id, const SecretBytes& secret);
struct ParsedToken {
  std::string agent_id;
  SecretBytes secret;  // 32 bytes
};
// The form check before any key work: AgentAuthError "invalid agent token"
// for every kind of malformation. Reads no file.
ParsedToken parse_token(std::string_view token);
// Lowercase hex SHA-256 of the token text.
std::string _token_hash(std::string_view token);
// Null or an empty list gives no scopes; otherwise every item must be "list",
// "write", "get:*" or "get:" followed by something (ValueError
// "invalid agent scope: {scope!r}"). Returned unchanged in order and content.
std::vector<std::string> validate_scopes(const Json& scopes);
// Null: no expiry. ValueError for a boolean or a non-whole number, for fewer
// than one day, and (with the first message) for a period whose expiry would
// not fit a 64-bit time.
std::optional<int64_t> _validate_expires_days(const Json& days);
// ---- Administration (admin.cpp) ----
// All make the human check first ("agent sessions cannot perform manage
// agents"); all but list_agents run under the vault lock, save, and then make
// the rolling backup a copy of the new file so no older generation there
// still holds a key the change took away.

// Enrols an agent and returns its token, which is stored nowhere. ValueError
// for a bad id (also "human" and "unknown", which name other authors in the
// audit log), scope or expiry, and "agent already enrolled: {id}".
SecretString enroll_agent(Tarnu& vault, const std::string& agent_id, const Json& scopes,
                         const Json& expires_days = nullptr);
// Removes the agent, its slot and its keys; every key it could use is
// rotated. NotFoundError "no such agent: {id}".
void revoke_agent(Tarnu& vault, const std::string& agent_id);
// Disabling rotates what the agent could read and stops its bundle; enabling
// issues a fresh bundle under the same token. No change, no save.
void set_agent_enabled(Tarnu& vault, const std::string& agent_id, bool enabled);
// Replaces the scopes; entries (and the metadata key) the agent loses get
// fresh keys.
void set_agent_scopes(Tarnu& vault, const std::string& agent_id, const Json& scopes);
// {agent_id, scopes, created_at, expires_at, enabled, last_used_at} per agent,
// sorted by id; last_used_at from the latest allowed "auth" in the audit log.
std::vector<Json> list_agents(Tarnu& vault);

// ---- Submissions left pending (pending.cpp) ----
// Human only. Each runs under the vault lock; every one but
// pending_left_at_unlock appends a record of the human's to the audit log.

// One pending record as the human is shown it. Service, username and the
// submission time come from the sealed metadata, when it opens: anyone can
// seal to the inbox, so for a record whose MAC does not hold they are only
// what it claims.
struct PendingSubmission {
  std::string id;      // as the record has it ("" when it has no text id)
  std::string author;  // its origin_agent ("" when none)
  std::optional<std::string> service, username;
  // The creation time it claims, no later than now and no earlier than its
  // author's enrolment.
  std::optional<int64_t> submitted_at;
  std::string why;         // why it is still pending
  bool acceptable = false;  // accept_pending would take it
};
// Every pending record in file order, with what the next unlock would make of it.
std::vector<PendingSubmission> list_pending(Tarnu& vault);
// Drops the pending records whose id starts with `id_prefix` (which must name
// exactly one id; records sharing it all go), or every one when nullopt, and
// saves. Returns how many were dropped. NotFoundError when nothing matches;
// ValueError for an empty prefix or one naming several ids.
std::size_t drop_pending(Tarnu& vault, const std::optional<std::string>& id_prefix);
// Accepts the pending record `id_prefix` names on the human's word, also as
// a second entry with a service and username an entry already has, and
// saves; returns the new entry (without secrets). ValueError naming the
// reason when the record fails any other check.
Json accept_pending(Tarnu& vault, const std::string& id_prefix);
// How many agent submissions the unlock of `vault` left pending, and why:
// (reason, count) in a fixed order, reasons with no record left out.
struct PendingNotice {
  std::size_t total = 0;
  std::vector<std::pair<std::string, std::size_t>> reasons;
};
PendingNotice pending_left_at_unlock(const Tarnu& vault);
// The entries the unlock of `vault` accepted from agents: per agent, in the
// order its first one stands in the vault, each entry's (service, username).
struct AcceptedFromAgent {
  std::string agent;
  std::vector<std::pair<std::string, std::string>> entries;
};
std::vector<AcceptedFromAgent> accepted_at_unlock(const Tarnu& vault);

// ---- Sessions (session.cpp, session_open.cpp) ----

struct AgentBundleMaps;

class AgentSession {
 public:
  // Out of line: the parsed file it keeps is a type of the engine's own.
  AgentSession(AgentSession&&) noexcept;
  AgentSession& operator=(AgentSession&&) noexcept;
  ~AgentSession();

  const std::string& vault_path() const { return vault_path_; }
  const std::string& agent_id() const { return agent_id_; }
  const std::vector<std::string>& scopes() const { return scopes_; }

  // Sanitised metadata of every entry visible to the agent (file order), then
  // of the entries this session submitted. Appends a "list" record.
  std::vector<Json> list_metadata();
  // The entry (metadata, password, notes, password date, rotation period;
  // never a TOTP secret). NotFoundError "no entry for service: {service}";
  // AgentScopeError when the agent may list it but not read it. `use` is the
  // reason its "allow" record gives (what the password is read for, such as
  // the command agent-run starts with it); "" for a plain read.
  Json get(const std::string& service, const std::optional<std::string>& username = std::nullopt,
           const std::string& use = "");
  // Submits a new entry as a pending record; returns it. Needs "write".
  Json add_entry(const Json& entry);

 private:
  friend AgentSession open_agent_session(const std::string&, std::string_view, AgentGuard*);
  AgentSession(std::string vault_path, std::string agent_id, SecretBytes bundle_key);

  // Under the lock: the vault file with the session's bundle opened from it.
  const VaultDocument& reopen();
  void append(const std::string& action, const std::string& service, const std::string& result,
              const std::string& reason = "");

  // The bundle's target for an entry id (null when absent), and the id its
  // `services` names for a lowercased service (nullopt unless a text).
  Json target(const std::string& id) const;
  // A committed record's metadata as this session sees it: opened with the
  // bundle's metadata key when it has one, else the bundle's copy for a
  // covered entry; nullopt when neither gives an object.
  std::optional<Json> metadata_of(const RecordView& rec, const std::string& id,
                                  const std::optional<SecretBytes>& kmeta) const;
  std::optional<std::string> service_id(const std::string& lowered) const;

  std::string vault_path_;
  std::string agent_id_;
  SecretBytes bundle_key_;
  // Every bundle member but `targets` and `services`, as JSON; those two are
  // read where they stand in the bundle's parsed text, one entry at a time
  // (a large bundle holds thousands, and a JSON value of each would cost more
  // than a call's own work).
  Json bundle_;
  std::shared_ptr<const AgentBundleMaps> maps_;
  std::vector<std::string> scopes_;
  // The file last read and which file it was: a file that is still the same
  // one (vault files are only ever replaced) need not be parsed again. Read
  // without a JSON tree per record, which on a large vault would cost more
  // than everything else a call does.
  std::unique_ptr<VaultDocument> file_;
  std::optional<FileIdentity> doc_identity_;
  struct Submitted {
    Json entry;
    SecretBytes key;
  };
  std::vector<Submitted> submitted_;  // in submission order
};

// Submits `fields` (service, username, url, notes) with `password` through
// the session's add_entry, wiping every copy of the password it makes, and
// returns the submitted record without its secrets.
Json submit_with_password(AgentSession& session, Json fields, const SecretString& password);

// Authenticates the token (AgentAuthError, AgentLockedError) and opens a
// session. Runs under the vault lock; costs one Argon2id derivation unless
// the token is refused before it. Without a guard, one with the default
// settings is used.
AgentSession open_agent_session(const std::string& vault_path, std::string_view token,
                                AgentGuard* guard = nullptr);

// ---- The human's side of the audit log (audit_admin.cpp) ----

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

// Archives the log (".suspect-" + seconds), clears the seal, anchors an empty
// chain and starts a new chain whose first record documents the reset, in an
// order that leaves a vault that opens wherever it is cut short. Human only;
// runs under the vault lock. Returns the archive's path: the log moved now,
// else the one this unlock's recovery moved, else the newest one already set
// aside beside the vault; nullopt when there is none.
std::optional<std::string> reset_audit(Tarnu& vault);

}  // namespace tarnu
