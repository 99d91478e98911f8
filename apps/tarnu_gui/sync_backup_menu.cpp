// The Sync & Backup menu: sync status, push and pull, then backup package
// export and import. Push and both backup items load this device's identity
// from the default key path first (the desktop program cannot create or
// enroll one; the command-line program does), and each item catches the
// failures of its engine call and shows them in an error box. The other sync
// items (configure, pins, merge, snapshots, restore) are in sync_dialogs.cpp;
// forced sync exists only in the command-line program. A new sync driver is
// made for every action: it keeps nothing between calls.
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>

#include <ctime>

#include "backup/backup_pkg.h"
#include "backup_replace.h"
#include "restore_flow.h"
#include "devices/devices.h"
#include "sync/vault_sync.h"
#include "dialogs.h"
#include "menus.h"
#include "qt_strings.h"
#include "recovery/recovery.h"
#include "result_text.h"
#include "tarnu/tarnu.h"
#include "workspace.h"

namespace tarnu::gui {


QMenu* SyncBackupMenu::add_to(QMenuBar* bar, VaultActions& vault_actions) {
  QMenu* menu = bar->addMenu(QStringLiteral("S&ync && Backup"));
  menu->setObjectName(QStringLiteral("sync_backup_menu"));
  // The sync items (status, push, pull) come first in this menu; they are
  // added above the backup items by inserting before the first of those.
  QAction* backup_items_start = menu->addAction(QStringLiteral("&Export backup package\u2026"),
                                                &window_, [this] { backup_export_dialog(); });
  backup_items_start->setObjectName(QStringLiteral("backup_export"));
  vault_actions.push_back(backup_items_start);
  struct SyncItem {
    const char* label;
    const char* name;
    void (SyncBackupMenu::*handler)();
  };
  for (const SyncItem& item :
       {SyncItem{"&Configure sync folder\u2026", "sync_configure", &SyncBackupMenu::sync_configure_dialog},
        SyncItem{"Refresh sync pi&ns", "sync_pin", &SyncBackupMenu::sync_pin_dialog},
        SyncItem{"Sync &status\u2026", "sync_status", &SyncBackupMenu::sync_status_dialog},
        SyncItem{"Sync &push", "sync_push", &SyncBackupMenu::sync_push_dialog},
        SyncItem{"Sync pu&ll", "sync_pull", &SyncBackupMenu::sync_pull_dialog},
        SyncItem{"&Merge with synced copy\u2026", "sync_merge", &SyncBackupMenu::sync_merge_dialog},
        SyncItem{"Snaps&hots\u2026", "sync_snapshots", &SyncBackupMenu::sync_snapshots_dialog},
        SyncItem{"&Restore snapshot\u2026", "sync_restore", &SyncBackupMenu::sync_restore_dialog}}) {
    QAction* action = new QAction(QString::fromUtf8(item.label), menu);
    action->setObjectName(QString::fromUtf8(item.name));
    QObject::connect(action, &QAction::triggered, &window_, [this, h = item.handler] { (this->*h)(); });
    menu->insertAction(backup_items_start, action);
    vault_actions.push_back(action);
  }
  menu->insertSeparator(backup_items_start);
  QAction* import = menu->addAction(QStringLiteral("&Import backup package\u2026"), &window_,
                                    [this] { backup_import_dialog(); });
  import->setObjectName(QStringLiteral("backup_import"));
  vault_actions.push_back(import);
  return menu;
}

void SyncBackupMenu::sync_status_dialog() {
  if (!ws_.ready()) return;
  Json report;
  try {
    report = VaultSync(ws_.engine()->vault_file()).status();
  } catch (const std::exception& e) {
    ws_.feedback.error(e);
    return;
  }
  ws_.feedback.info(sync_status_text(report));
}

void SyncBackupMenu::sync_push_dialog() {
  if (!ws_.ready()) return;
  const std::optional<DeviceIdentity> identity = device_identity();
  if (!identity) return;
  Json result;
  try {
    ws_.work.run(QStringLiteral("Pushing to the sync folder\u2026"),
                 [&] { result = VaultSync(ws_.engine()->vault_file()).push(*identity); });
  } catch (const SyncConflict& e) {
    offer_merge(e);
    return;
  } catch (const std::exception& e) {
    ws_.feedback.error(e);
    return;
  }
  ws_.feedback.info(sync_push_sentence(result));
}

void SyncBackupMenu::sync_pull_dialog() {
  if (!ws_.ready()) return;
  Json result;
  try {
    ws_.work.run(QStringLiteral("Pulling from the sync folder\u2026"),
                 [&] { result = VaultSync(ws_.engine()->vault_file()).pull(); });
  } catch (const SyncConflict& e) {
    offer_merge(e);
    return;
  } catch (const std::exception& e) {
    ws_.feedback.error(e);
    return;
  }
  const QString shown = sync_pull_sentence(result);
  if (json_str(result, "result") != "pulled") {
    ws_.feedback.info(shown);
    return;
  }
  reopen_after(shown, QStringLiteral("pulled"));
}

void SyncBackupMenu::reopen_after(const QString& done, const QString& what) {
  // The open engine holds the copy it unlocked; its next save would write
  // that copy over the new one. Re-open the vault from disk at once (the
  // form keeps what it holds); when that fails, the user restarts.
  if (ws_.locker.reopen_vault())
    ws_.feedback.info(done + QStringLiteral("\n\nThe vault changed on disk \u2014 the window now "
                                            "shows the ") + what + QStringLiteral(" copy."));
  else
    ws_.feedback.info(done + QStringLiteral("\n\nThe vault changed on disk \u2014 restart the app "
                                            "to use the ") + what + QStringLiteral(" copy."));
}

void SyncBackupMenu::confirm_backup_code(const std::string& code) {
  const QStringList words = qs(code).split(' ', Qt::SkipEmptyParts);
  // Typed back, as the recovery phrase is: a code that was not written down
  // is found out now, while a new package can still be made.
  for (;;) {
    std::optional<QString> typed = ws_.feedback.dialogs().recovery_phrase(
        Feedback::product(), QStringLiteral("YOUR BACKUP CODE \u2014 shown once, not stored anywhere:"),
        words,
        QStringLiteral("Opening this backup outside the app needs BOTH your recovery phrase AND this "
                       "code. Write the code down and keep it somewhere different from the "
                       "phrase.\n\nNow type it back to confirm:"));
    if (!typed) {
      ws_.feedback.warn(QStringLiteral("The backup code was not confirmed, and it is not shown again. "
                                       "If it was not written down, export a new backup package."));
      return;
    }
    bool same = false;
    try {
      same = recovery::normalize_backup_code(typed->toStdString()) == recovery::normalize_backup_code(code);
    } catch (const std::exception&) {
    }
    typed->fill(QChar(0));
    if (same) {
      ws_.feedback.info(QStringLiteral("Backup code confirmed."));
      return;
    }
    ws_.feedback.warn(QStringLiteral("That did not match. Type the eight words exactly as shown."));
  }
}

std::optional<DeviceIdentity> SyncBackupMenu::device_identity() {
  try {
    return DeviceIdentity::load(default_device_keys_path());
  } catch (const std::exception&) {
    ws_.feedback.warn(QStringLiteral("No device identity yet. Create one from the command line "
                                     "first (device-init), then enroll this device."));
    return std::nullopt;
  }
}

void SyncBackupMenu::backup_export_dialog() {
  if (!ws_.ready()) return;
  const std::optional<DeviceIdentity> identity = device_identity();
  if (!identity) return;
  const std::optional<QString> path = ws_.feedback.dialogs().save_file(
      QStringLiteral("Export encrypted backup package"), QStringLiteral(".tarnubak"));
  if (!path) return;
  backup::ExportResult result;
  try {
    ws_.work.run(QStringLiteral("Writing the backup package\u2026"), [&] {
      result = backup::export_package(*ws_.engine(), *identity, path->toStdString(), std::nullopt,
                                      backup::PACKAGE_VERSION, default_device_keys_path());
    });
  } catch (const std::exception& e) {
    ws_.locker.change_failed(e);
    return;
  }
  ws_.feedback.info(
      QStringLiteral("Backup package written with ") +
      QString::number(result.package["recipients"].size()) +
      QStringLiteral(" recipients. It is ciphertext \u2014 store or send it like a vault copy."));
  if (result.backup_code) confirm_backup_code(*result.backup_code);
  if (result.backup_code) {
    std::fill(result.backup_code->begin(), result.backup_code->end(), '\0');
  }
}

void SyncBackupMenu::backup_import_dialog() {
  if (!ws_.ready()) return;
  const std::optional<DeviceIdentity> identity = device_identity();
  if (!identity) return;
  const std::optional<QString> path = ws_.feedback.dialogs().open_file(
      QStringLiteral("Import encrypted backup package"),
      {QStringLiteral("Tarnu backup package (*.tarnubak)"), QStringLiteral("All files (*.*)")});
  if (!path) return;
  backup::ImportRequest request;
  Json result;
  // First on a scratch copy, which runs every check and tells what the
  // package holds; the vault itself is replaced only once the user agreed.
  PackagePreview preview;
  auto check = [&] {
    ws_.work.run(QStringLiteral("Checking the backup package\u2026"), [&] {
      preview = preview_package_import(path->toStdString(), ws_.engine()->vault_file(), request);
    });
  };
  try {
    const backup::TargetRegistries registries = backup::registries_of(*ws_.engine());
    request.identity = &*identity;
    request.device_registry = registries.devices;
    request.pairing_registry = registries.pairings;
    check();
  } catch (const backup::BackupNotRecipient&) {
    // Only when this device holds no key that opens the package does the
    // recovery phrase help; a tampered or revoked package is refused outright.
    if (!ask_recovery_for_package(ws_.feedback.dialogs(),
                                  QStringLiteral("This device cannot open that package directly."), request))
      return;
    try {
      check();
    } catch (const std::exception& e) {
      ws_.feedback.error(e);
      return;
    }
  } catch (const std::exception& e) {
    ws_.feedback.error(e);
    return;
  }
  int64_t changed_at = 0;
  try {
    if (const auto id = file_identity(ws_.engine()->vault_file())) changed_at = id->mtime_sec;
  } catch (const std::exception&) {
  }
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  if (!ws_.feedback.ask(replace_question(static_cast<int64_t>(ws_.engine()->list_entries().size()),
                                         changed_at, preview, now))) {
    ws_.feedback.status(QStringLiteral("Nothing imported"));
    return;
  }
  try {
    ws_.work.run(QStringLiteral("Importing the backup package\u2026"), [&] {
      result = backup::import_package(path->toStdString(), ws_.engine()->vault_file(), request);
    });
  } catch (const std::exception& e) {
    ws_.feedback.error(e);
    return;
  }
  ws_.feedback.info(QStringLiteral("Backup imported (via ") + qs(json_str(result, "via")) +
                    QStringLiteral("). The vault on disk has been replaced \u2014 restart the app "
                                   "to use the restored vault."));
}

}  // namespace tarnu::gui
