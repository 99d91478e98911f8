// A first start on a new machine, after the old one was lost: instead of a
// new, empty vault, the vault is restored from a backup package. The package
// is tied to the person's trust by the fingerprint of the device that made it
// (typed from `tarnu_cli backup-inspect` or that device's card, or the one the
// package states, after a warning that it must be compared out of band), and
// opened with the recovery phrase and the backup code. This machine gets a
// device identity of its own on the way when it has none.
#pragma once

#include <QString>

#include <string>

namespace tarnu::backup {
struct ImportRequest;
}

namespace tarnu::gui {

class BusyWork;
class Dialogs;
class Feedback;

// Restores the package the user picks as the vault at `vault_path` (where no
// vault exists). True when the vault was written; false (after saying why,
// or quietly on Cancel) when not.
bool restore_from_package(Feedback& feedback, BusyWork& work, const std::string& vault_path);

// For a package this device cannot open: the recovery phrase and, for newer
// backups, the backup code, put into `request`. `why` is the line above the
// phrase prompt. False when no phrase was given.
bool ask_recovery_for_package(Dialogs& dialogs, const QString& why, backup::ImportRequest& request);

}  // namespace tarnu::gui
