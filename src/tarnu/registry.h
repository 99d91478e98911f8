// What the engine's sibling modules (devices and pairings, backup packages,
// the import merge) may ask of a vault: its registries, read and changed
// through the one commit path, and the few facts of the core they build on.
// They never reach the state behind a Tarnu; a change that fails, or a save
// that fails before the file is replaced, leaves the vault as it was.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "crypto/crypto.h"
#include "crypto/secret.h"
#include "json/json.h"
#include "tarnu/tarnu.h"

namespace tarnu {

// The registries the encrypted core keeps for sibling modules.
enum class Registry { devices, pairings };

// PermissionError "agent sessions cannot perform {action}" when an agent
// principal holds the vault; reads no file.
void refuse_agent(const Tarnu& vault, const std::string& action);
// Unlocks when needed, then refuse_agent.
void require_human(Tarnu& vault, const std::string& action);

// The registry as the unlocked vault holds it (unlocks when needed); valid
// until the next call on `vault`.
const Json& registry(Tarnu& vault, Registry which);
// Applies `change` to the registry and saves.
void change_registry(Tarnu& vault, Registry which, const std::function<void(Json& registry)>& change);

// The unlocked vault's id, and the public key backup packages seal their
// recovery recipient to (nullopt before a recovery phrase was set up).
const std::string& vault_id(Tarnu& vault);
const std::optional<Bytes>& backup_recovery_pub(Tarnu& vault);
// VaultChanged unless the file at the vault path is still the generation
// `vault` read or wrote. Call under the vault lock.
void require_disk_generation(Tarnu& vault);

// The registries of the vault file at `vault_path`, opened with the master
// password without unlocking it: nothing is written, nothing migrated. Both
// empty for a vault older than format 3, which holds none. VaultMissing,
// VaultCorrupt, WrongPassword.
struct Registries {
  Json devices = Json::object();
  Json pairings = Json::object();
};
Registries read_registries(const std::string& vault_path, const SecretString& master_password);

// The import's commit. `merge` changes the live entry list in place: it may
// change entries (recording each one's earlier value in `changed`, before the
// change) and append records (with only the members a new entry may take);
// it returns false when it changed nothing, and then nothing is saved. The
// engine then treats each changed entry as an edit whose password date is
// cleared when its password changed, gives every appended record an id,
// keys and dates, and saves once. Human only ("import entries").
using EntryMerge = std::function<bool(std::vector<Json>& live,
                                      std::vector<std::pair<std::size_t, Json>>& changed)>;
void commit_import(Tarnu& vault, const EntryMerge& merge);

}  // namespace tarnu
