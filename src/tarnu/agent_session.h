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
#include "json/json.h"
#include "tarnu/agent_guard.h"
#include "tarnu/vault_document.h"

namespace tarnu {

// The metadata members an agent may see without a password key.
inline const std::vector<std::string> AGENT_METADATA_FIELDS = {"service", "username", "url", "tags",
                                                               "favourite", "created", "updated"};

// A URL as an agent's listing shows it: scheme, host (lower case, IPv6
// brackets kept), a port other than 0, and path; user name, password, query
// and fragment dropped. "" for a URL whose parts cannot be read.
std::string _sanitize_url(const std::string& url);

struct AgentBundleMaps;

class AgentSession {
 public:
  AgentSession(AgentSession&&) noexcept = default;
  AgentSession& operator=(AgentSession&&) noexcept = default;
  ~AgentSession();

  const std::string& vault_path() const { return vault_path_; }
  const std::string& agent_id() const { return agent_id_; }
  const std::vector<std::string>& scopes() const { return scopes_; }

  // Sanitised metadata of every entry visible to the agent (file order), then
  // of the entries this session submitted. Appends a "list" record.
  std::vector<Json> list_metadata();
  // The entry (metadata, password, notes, password date, rotation period;
  // never a TOTP secret). NotFoundError "no entry for service: {service}";
  // AgentScopeError when the agent may list it but not read it.
  Json get(const std::string& service, const std::optional<std::string>& username = std::nullopt);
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

// Authenticates the token (AgentAuthError, AgentLockedError) and opens a
// session. Runs under the vault lock; costs one Argon2id derivation unless
// the token is refused before it. Without a guard, one with the default
// settings is used.
AgentSession open_agent_session(const std::string& vault_path, std::string_view token,
                                AgentGuard* guard = nullptr);

}  // namespace tarnu
