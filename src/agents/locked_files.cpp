// The vault as locked operations (agent sessions, agent administration, the
// audit reset) reach it: the human check, and the document read and written
// whole under the vault lock.

#include <sys/stat.h>

#include "agents/internal.h"
#include "base/fileio.h"
#include "tarnu/internal.h"
#include "vaultfile/vault_files.h"
#include "vaultfile/vault_lock.h"

namespace tarnu {

void _require_human_vault(Tarnu& vault) {
  EngineState& s = state_of(vault);
  _require_unlocked(s);
  _require_human(s, "manage agents");
}

Json _load_vault_file(const std::string& vault_path) {
  const std::optional<std::string> text = read_file(vault_path);
  if (!text) throw VaultMissing("no vault file at " + vault_path);
  Json doc;
  try {
    doc = json_loads(*text);
  } catch (const JsonParseError& e) {
    throw VaultCorrupt(std::string("vault file is not readable JSON: ") + e.what());
  }
  _check_agent_readable(doc);
  return doc;
}

void _check_agent_readable(const Json& doc) {
  if (!doc.is_object() || json_member(doc, "format") != VAULT_FORMAT)
    throw VaultCorrupt("not a Tarnu vault file");
  const Json& version = json_member(doc, "version");
  if (!(version.is_number_integer() && version.get<int64_t>() == VAULT_VERSION))
    throw AgentAuthError(
        "this vault predates Vault v3 — a human must unlock it once to migrate it before agents "
        "can use it");
}

void _write_vault_file(const std::string& vault_path, const Json& document) {
  const std::string target = resolve_write_target(vault_path);
  sweep_stale_temporaries(vault_path);
  const std::optional<std::string> current = read_file(target);
  std::optional<ReplacedFile> replaced;
  if (current) replaced = ReplacedFile{current->size(), &*current};
  write_vault_atomically(target, vault_files::rolling_backup(target), dumps(document), replaced,
                         BackupMode::Previous);
}

void _sync_backup(const std::string& vault_path) {
  const std::string target = resolve_write_target(vault_path);
  const std::string backup = vault_files::rolling_backup(target);
  struct stat st {};
  if (::lstat(backup.c_str(), &st) != 0) return;
  const std::optional<std::string> current = read_file(target);
  if (!current) return;
  // Through a temporary and a rename like every other write beside the vault,
  // so a crash leaves the old backup or the new one, never half of either.
  atomic_replace(backup, *current);
}

}  // namespace tarnu
