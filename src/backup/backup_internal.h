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

}  // namespace tarnu::backup
