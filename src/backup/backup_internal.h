// What the package files share and the tests reach.
#pragma once

#include <optional>
#include <string>

#include "backup/backup_pkg.h"

namespace tarnu::backup {

// The member as text, nullopt when absent or not a text.
std::optional<std::string> text_member(const Json& obj, const char* key);
// The canonical bytes a package's signature covers: the package without `signature`.
std::string signed_bytes(const Json& package);
// The header of vault file bytes, refusing anything but a version 3 vault with
// an id (SyncCorrupt / SyncError with the header probe's messages).
Json probe_vault_header(const std::string& bytes);

// What an import writes once every check passed: the decoded members of the
// package and the target vault file as it stood.
struct ImportPlan {
  std::string vault;
  std::optional<std::string> audit, anchor;
  std::optional<std::string> existing;
  int64_t created_at = 0;
  std::string via, vault_id, source_fingerprint;
  int version = 0;
};
// Steps 2–15 of an import over a loaded package: every check, every member
// decoded, nothing written. The fuzz target runs exactly this.
ImportPlan _check_import(const Json& package, const std::string& target_vault_path,
                         const ImportRequest& req);
// _load_package over text already read.
Json _parse_package(std::string_view text);

}  // namespace tarnu::backup
