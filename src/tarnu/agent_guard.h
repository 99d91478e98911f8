// The agent guard: progressive back-off for wrong agent tokens presented
// through this system's programs. Each counted failure of an agent id opens a
// no-retry window that doubles up to a cap; attempts inside it are refused at
// once, before any key derivation, and counted. A success clears the id's
// record; a human unlock deletes the whole file.
//
// It throttles guessing through the programs only: a copied vault file is
// protected by the 256-bit token and Argon2id, not by this file.
#pragma once

#include <cstdint>
#include <string>

#include "json/json.h"

namespace tarnu {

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

}  // namespace tarnu
