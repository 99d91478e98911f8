// The agents module's own face, for its files and its tests: the guard
// against guessed tokens, what a session shows of an entry, and the vault
// file as agents' code reads and writes it under the vault lock.
#pragma once

#include <simdjson.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agents/agents.h"
#include "base/fileio.h"
#include "json/json.h"
#include "tarnu/vault_document.h"

namespace tarnu {

// ---- The guard (guard.cpp) ----

// The agent guard: progressive back-off for wrong agent tokens presented
// through this system's programs. Each counted failure of an agent id opens a
// no-retry window that doubles up to a cap; attempts inside it are refused at
// once, before any key derivation, and counted. A success clears the id's
// record; a human unlock deletes the whole file.
//
// It throttles guessing through the programs only: a copied vault file is
// protected by the 256-bit token and Argon2id, not by this file.
class AgentGuard {
 public:
  // The guard of the vault at `vault_path` (its ".agentguard.json").
  explicit AgentGuard(const std::string& vault_path, double base_seconds = 5.0,
                      double cap_seconds = 900.0);

  const std::string& path() const { return path_; }
  double base_seconds() const { return base_; }
  double cap_seconds() const { return cap_; }

  // Seconds left in the id's window: never below 0 and never above the cap
  // (a clock set back or an edited file cannot lock an id out for good).
  double backoff_remaining(const std::string& agent_id) const;
  bool is_locked(const std::string& agent_id) const { return backoff_remaining(agent_id) > 0.0; }
  // One more failure: opens the window min(base × 2^(failures−1), cap) from
  // now and returns its length.
  double record_failure(const std::string& agent_id);
  // An attempt refused inside the window: counted, the window left as it is.
  void record_refusal(const std::string& agent_id);
  // The refusals counted since the last call (0 without a record); empties
  // the counter, writing only when it was not 0.
  int64_t pop_refusals(const std::string& agent_id);
  // Removes the id's record (writes only when there was one).
  void reset(const std::string& agent_id);

  // The window after the n-th failure (n from 1).
  double window_for(int64_t failures) const;

 private:
  Json load() const;
  void store(const Json& state) const;

  std::string path_;
  double base_;
  double cap_;
};

// ---- The session's file and bundle (session_open.cpp) ----

// The vault file as agents read it, with the checks of _load_vault_file:
// VaultMissing, VaultCorrupt, AgentAuthError for a file older than v3.
// `before_parse` sees the start of the text first (a key derivation, so the
// text lands in the memory it gave back). The other agents' bundles (with
// many agents, most of the file) are left out; a session reads its own
// through VaultDocument::bundle.
std::unique_ptr<VaultDocument> _load_agent_vault(
    const std::string& path, FileIdentity& identity,
    const std::function<void(std::string_view)>& before_parse = {});

// The agent's bundle blob in the file: read where it stands when it can be,
// else as a JSON value (null when there is none).
struct BundleBlob {
  std::optional<BlobView> view;
  Json json;
  bool present() const { return view.has_value() || !json.is_null(); }
};
BundleBlob _bundle_blob(const VaultDocument& file, const std::string& agent_id);

// A bundle's `targets` and `services`, read where they stand in its parsed
// text. A repeated key: the last one counts, as when the bundle is read as JSON.
struct AgentBundleMaps {
  simdjson::dom::parser parser;
  std::unordered_map<std::string_view, simdjson::dom::element> targets, services;
  ~AgentBundleMaps();  // wipes the parsed text, which holds password keys
};
struct OpenedBundle {
  Json head;  // every member but `targets` and `services`
  std::shared_ptr<const AgentBundleMaps> maps;
};
// The bundle under the session's key, or nullopt when it does not open, is
// not a JSON object or lacks a key the session needs.
std::optional<OpenedBundle> _open_bundle(const SecretBytes& bundle_key, const BundleBlob& blob,
                                         const std::string& agent_id);
// Whether the bundle's expiry has passed: absent, null or 0 never expires;
// anything but a whole number counts as passed.
bool _bundle_expired(const Json& bundle);
// The bundle's scopes that are texts, in order.
std::vector<std::string> _scopes_of(const Json& bundle);

// ---- What a session shows (session.cpp) ----

// The metadata members an agent may see without a password key.
inline const std::vector<std::string> AGENT_METADATA_FIELDS = {"service", "username", "url", "tags",
                                                               "favourite", "created", "updated"};

// A URL as an agent's listing shows it: scheme, host (lower case, IPv6
// brackets kept), a port other than 0, and path; user name, password, query
// and fragment dropped. "" for a URL whose parts cannot be read.
std::string _sanitize_url(const std::string& url);

// ---- Vault access for locked operations (locked_files.cpp) ----

// PermissionError unless the engine is unlocked (it unlocks now when it is
// not) for the human: "agent sessions cannot perform manage agents".
void _require_human_vault(Tarnu& vault);
// The vault document as agents' code reads it: VaultMissing, VaultCorrupt
// ("vault file is not readable JSON: …", "not a Tarnu vault file"), and
// AgentAuthError for a file older than version 3.
Json _load_vault_file(const std::string& vault_path);
// The checks _load_vault_file makes of a parsed document's top level.
void _check_agent_readable(const Json& document);
// Replaces the vault file with `document` (the engine's writer, the rolling
// backup receiving the generation replaced).
void _write_vault_file(const std::string& vault_path, const Json& document);
// Makes the rolling backup a copy of the current vault file, when both exist.
void _sync_backup(const std::string& vault_path);

}  // namespace tarnu
