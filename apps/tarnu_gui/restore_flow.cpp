/*
 * Restores a vault from a backup package in a chain of dialogs: choose the file, inspect it,
 * settle the source fingerprint, find this device's identity, import. The import is first tried
 * with the identity alone. If the package is not addressed to this device, the recovery phrase and
 * perhaps a backup code are added to the same request and it is tried once more. Cancelling a
 * required step or failing ends in false; true means the vault was imported, not that it is
 * unlocked.
 */
#include "restore_flow.h"

#include <QSysInfo>

#include <optional>

#include "backup/backup_pkg.h"
#include "base/fileio.h"
#include "busy_work.h"
#include "devices/devices.h"
#include "dialogs.h"
#include "feedback.h"
#include "qt_strings.h"

namespace tarnu::gui {

namespace {

// This machine's identity: the one in the key file, or a new one when there
// is no key file yet (a damaged one is left alone for the command line to
// sort out, and the restore goes on with the recovery phrase alone).
std::optional<DeviceIdentity> this_device(Feedback& feedback) {
  const std::string keys = default_device_keys_path();
  try {
    return DeviceIdentity::load(keys);
  } catch (const std::exception&) {
  }
  // The failed load does not tell a missing file from an unreadable one, so its existence decides.
  // Going on with a file present would save new keys over the old ones.
  if (path_exists(keys)) return std::nullopt;
  try {
    std::string label = QSysInfo::machineHostName().left(static_cast<int>(MAX_LABEL_CHARS)).toStdString();
    DeviceIdentity made = DeviceIdentity::generate(label);
    // Saved before it is announced or returned: if the save fails, the restore goes on without an
    // identity rather than with one that would be lost afterwards.
    made.save(keys);
    feedback.status(QStringLiteral("Made this device's identity, fingerprint ") + qs(made.fingerprint()));
    return made;
  } catch (const std::exception& e) {
    feedback.warn(QStringLiteral("This device's identity could not be made: ") + error_text(e));
    return std::nullopt;
  }
}

// The source fingerprint, typed or (after the warning) the package's own;
// nullopt on Cancel.
std::optional<std::string> expected_fingerprint(Feedback& feedback, const std::string& stated) {
  const std::optional<QString> typed = feedback.dialogs().text_input(
      Feedback::product(),
      QStringLiteral("Fingerprint of the device that made this backup, as that device's card or "
                     "\"tarnu_cli backup-inspect\" shows it\n(leave empty to use the one the package "
                     "states):"),
      false);
  // Cancel ends the restore, whereas an empty answer leads on to the package's own fingerprint.
  if (!typed) return std::nullopt;
  const QString answer = typed->trimmed();
  // Only trimmed here; its form is not checked at this point.
  if (!answer.isEmpty()) return answer.toStdString();
  if (!feedback.ask(QStringLiteral("The package states its source is\n\n") + qs(stated) +
                    QStringLiteral("\n\nAnyone can make a package that states any fingerprint. Use "
                                   "it only if it matches what the old device's card or another "
                                   "copy you trust shows.\n\nUse this fingerprint?")))
    return std::nullopt;
  return stated;
}

}  // namespace

bool ask_recovery_for_package(Dialogs& dialogs, const QString& why, backup::ImportRequest& request) {
  const std::optional<QString> phrase =
      dialogs.text_input(Feedback::product(), why + QStringLiteral("\nRecovery phrase:"), true);
  // Returns before the request is touched, so a cancelled or blank phrase leaves it as it was.
  if (!phrase || phrase->trimmed().isEmpty()) return false;
  const std::optional<QString> code = dialogs.text_input(
      Feedback::product(),
      QStringLiteral("Backup code (8 words \u2014 needed for newer backups; leave empty for older "
                     "ones):"),
      false);
  request.recovery_phrase = phrase->simplified().toStdString();
  // Cancelling the code dialog is not a cancelled restore: like an empty answer, it leaves the
  // code unset and the phrase is tried alone.
  if (code && !code->trimmed().isEmpty()) request.backup_code = code->trimmed().toStdString();
  return true;
}

bool restore_from_package(Feedback& feedback, BusyWork& work, const std::string& vault_path) {
  const std::optional<QString> path = feedback.dialogs().open_file(
      QStringLiteral("Choose the backup package to restore"),
      {QStringLiteral("Tarnu backup package (*.tarnubak)"), QStringLiteral("All files (*.*)")});
  if (!path) return false;
  Json report;
  try {
    // Comes before the other questions, so a file that cannot be inspected is refused at once; the
    // report also supplies the stated fingerprint.
    report = backup::inspect_package(path->toStdString());
  } catch (const std::exception& e) {
    feedback.error(e);
    return false;
  }
  const std::optional<std::string> fingerprint =
      expected_fingerprint(feedback, json_str(report, "source_fingerprint"));
  if (!fingerprint) return false;
  backup::ImportRequest request;
  request.expected_fingerprint = *fingerprint;
  const std::optional<DeviceIdentity> identity = this_device(feedback);
  // The request holds a pointer into identity, which must outlive both attempts and so lives in
  // this function's scope.
  if (identity) request.identity = &*identity;
  Json result;
  // Captures by reference, so the second call sees the phrase and code added to the request after
  // the first.
  auto attempt = [&] {
    work.run(QStringLiteral("Restoring the backup\u2026"),
             [&] { result = backup::import_package(path->toStdString(), vault_path, request); });
  };
  try {
    attempt();
  } catch (const backup::BackupNotRecipient&) {
    // A new machine is never a recipient: the recovery phrase opens it.
    if (!ask_recovery_for_package(feedback.dialogs(),
                                  QStringLiteral("Open the backup with your recovery phrase."), request))
      return false;
    // Needs its own try: an exception thrown inside a handler is not caught by the handlers beside
    // it, so the one below would miss a failed second attempt.
    try {
      attempt();
    } catch (const std::exception& e) {
      feedback.error(e);
      return false;
    }
  } catch (const std::exception& e) {
    feedback.error(e);
    return false;
  }
  feedback.info(QStringLiteral("Backup restored (via ") + qs(json_str(result, "via")) +
                QStringLiteral("). Next, enter the master password of the restored vault."));
  return true;
}

}  // namespace tarnu::gui
