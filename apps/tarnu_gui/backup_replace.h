// Before a backup package replaces the open vault, the user sees what would
// be lost: how many entries each side holds and how old each is. The
// package's side is known only once it is opened, so the import is first run
// on a scratch copy of the vault (with every check the real one makes) and
// the copy it writes is counted.
#pragma once

#include <QString>

#include <cstdint>
#include <string>

#include "backup/backup_pkg.h"

namespace tarnu::gui {

struct PackagePreview {
  int64_t entries = 0;     // in the package's vault
  int64_t created_at = 0;  // when the package was made
};

// Imports the package into a copy of the vault at `vault_path` (with the
// files its checks read) in a private temporary folder, counts the entries
// of what it wrote, and removes the folder. Fails as the real import would.
PackagePreview preview_package_import(const std::string& package_path, const std::string& vault_path,
                                      const backup::ImportRequest& request);

// "Replace this vault (4 entries, changed today) with the backup of 2 Jan
// 2027 (2 entries)?" — `changed_at` is when the open vault was last written.
QString replace_question(int64_t entries, int64_t changed_at, const PackagePreview& package,
                         int64_t now);

}  // namespace tarnu::gui
