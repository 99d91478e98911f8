// The Sync & Backup menu: sync status, push and pull, then backup package
// export and import. Push and both backup items load this device's identity
// from the default key path first (the desktop program cannot create or
// enroll one; the command-line program does), and each item catches the
// failures of its engine call and shows them in an error box. Forced sync and
// restore exist only in the command-line program. A new sync driver is made
// for every action: it keeps nothing between calls.
#include <QMenu>
#include <QMenuBar>

#include "backup/backup_pkg.h"
#include "devices/devices.h"
#include "sync/vault_sync.h"
#include "tarnu/tarnu.h"
#include "tarnu_gui.h"

namespace tarnu::gui {

namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

QMenu* TarnuGUI::build_sync_backup_menu(QMenuBar* bar) {
  QMenu* menu = bar->addMenu(QStringLiteral("S&ync && Backup"));
  menu->setObjectName(QStringLiteral("sync_backup_menu"));
  // The sync items (status, push, pull) come first in this menu; they are
  // added above the backup items by inserting before `backup_items_start_`.
  backup_items_start_ = menu->addAction(QStringLiteral("&Export backup package\u2026"), this,
                                        [this] { backup_export_dialog(); });
  backup_items_start_->setObjectName(QStringLiteral("backup_export"));
  vault_actions_.push_back(backup_items_start_);
  struct SyncItem {
    const char* label;
    const char* name;
    void (TarnuGUI::*handler)();
  };
  for (const SyncItem& item : {SyncItem{"Sync &status\u2026", "sync_status", &TarnuGUI::sync_status_dialog},
                               SyncItem{"Sync &push", "sync_push", &TarnuGUI::sync_push_dialog},
                               SyncItem{"Sync pu&ll", "sync_pull", &TarnuGUI::sync_pull_dialog}}) {
    QAction* action = new QAction(QString::fromUtf8(item.label), menu);
    action->setObjectName(QString::fromUtf8(item.name));
    connect(action, &QAction::triggered, this, [this, h = item.handler] { (this->*h)(); });
    menu->insertAction(backup_items_start_, action);
    vault_actions_.push_back(action);
  }
  menu->insertSeparator(backup_items_start_);
  QAction* import = menu->addAction(QStringLiteral("&Import backup package\u2026"), this,
                                    [this] { backup_import_dialog(); });
  import->setObjectName(QStringLiteral("backup_import"));
  vault_actions_.push_back(import);
  return menu;
}

void TarnuGUI::sync_status_dialog() {
  if (!engine_ || busy_) return;
  Json report;
  try {
    report = VaultSync(engine_->vault_file()).status();
  } catch (const std::exception& e) {
    error(e);
    return;
  }
  QString text = QStringLiteral("Sync status\n");
  for (auto it = report.begin(); it != report.end(); ++it)
    text += QStringLiteral("\n") + qs(it.key()) + QStringLiteral(": ") + qs(display_text(it.value()));
  info(text);
}

void TarnuGUI::sync_push_dialog() {
  if (!engine_ || busy_) return;
  const std::optional<DeviceIdentity> identity = device_identity();
  if (!identity) return;
  Json result;
  try {
    run_busy(QStringLiteral("Pushing to the sync folder\u2026"),
             [&] { result = VaultSync(engine_->vault_file()).push(*identity); });
  } catch (const std::exception& e) {
    error(e);
    return;
  }
  info(QStringLiteral("Sync push: ") + qs(display_text(result)));
}

void TarnuGUI::sync_pull_dialog() {
  if (!engine_ || busy_) return;
  Json result;
  try {
    run_busy(QStringLiteral("Pulling from the sync folder\u2026"),
             [&] { result = VaultSync(engine_->vault_file()).pull(); });
  } catch (const std::exception& e) {
    error(e);
    return;
  }
  const QString shown = QStringLiteral("Sync pull: ") + qs(display_text(result));
  if (json_str(result, "result") != "pulled") {
    info(shown);
    return;
  }
  // The open engine holds the copy it unlocked; its next save would write
  // that copy over the pulled one. Re-open the vault from disk at once (the
  // form keeps what it holds); when that fails, the user restarts.
  if (reopen_vault())
    info(shown + QStringLiteral("\n\nThe vault changed on disk \u2014 the window now shows the "
                                "pulled copy."));
  else
    info(shown + QStringLiteral("\n\nThe vault changed on disk \u2014 restart the app to use the "
                                "pulled copy."));
}

std::optional<DeviceIdentity> TarnuGUI::device_identity() {
  try {
    return DeviceIdentity::load(default_device_keys_path());
  } catch (const std::exception&) {
    warn(QStringLiteral("No device identity yet. Create one from the command line first "
                        "(device-init), then enroll this device."));
    return std::nullopt;
  }
}

void TarnuGUI::backup_export_dialog() {
  if (!engine_ || busy_) return;
  const std::optional<DeviceIdentity> identity = device_identity();
  if (!identity) return;
  const std::optional<QString> path = dialogs_->save_file(
      QStringLiteral("Export encrypted backup package"), QStringLiteral(".tarnubak"));
  if (!path) return;
  backup::ExportResult result;
  try {
    run_busy(QStringLiteral("Writing the backup package\u2026"), [&] {
      result = backup::export_package(*engine_, *identity, path->toStdString(), std::nullopt,
                                      backup::PACKAGE_VERSION, default_device_keys_path());
    });
  } catch (const std::exception& e) {
    change_failed(e);
    return;
  }
  info(QStringLiteral("Backup package written with ") +
       QString::number(result.package["recipients"].size()) +
       QStringLiteral(" recipients. It is ciphertext \u2014 store or send it like a vault copy."));
  if (result.backup_code) {
    info(QStringLiteral("YOUR BACKUP CODE \u2014 shown once, not stored anywhere:\n\n") +
         qs(*result.backup_code) +
         QStringLiteral("\n\nOpening this backup outside the app needs BOTH your recovery phrase "
                        "AND this code. Write the code down and keep it somewhere different from "
                        "the phrase."));
    std::fill(result.backup_code->begin(), result.backup_code->end(), '\0');
  }
}

void TarnuGUI::backup_import_dialog() {
  if (!engine_ || busy_) return;
  const std::optional<DeviceIdentity> identity = device_identity();
  if (!identity) return;
  const std::optional<QString> path = dialogs_->open_file(
      QStringLiteral("Import encrypted backup package"),
      {QStringLiteral("Tarnu backup package (*.tarnubak)"), QStringLiteral("All files (*.*)")});
  if (!path) return;
  backup::ImportRequest request;
  Json result;
  auto attempt = [&] {
    run_busy(QStringLiteral("Importing the backup package\u2026"), [&] {
      result = backup::import_package(path->toStdString(), engine_->vault_file(), request);
    });
  };
  try {
    const backup::TargetRegistries registries = backup::registries_of(*engine_);
    request.identity = &*identity;
    request.device_registry = registries.devices;
    request.pairing_registry = registries.pairings;
    attempt();
  } catch (const backup::BackupNotRecipient&) {
    // Only when this device holds no key that opens the package does the
    // recovery phrase help; a tampered or revoked package is refused outright.
    const std::optional<QString> phrase = dialogs_->text_input(
        product(), QStringLiteral("This device cannot open that package directly.\nRecovery phrase:"),
        true);
    if (!phrase || phrase->trimmed().isEmpty()) return;
    const std::optional<QString> code = dialogs_->text_input(
        product(),
        QStringLiteral("Backup code (8 words \u2014 needed for newer backups; leave empty for older "
                       "ones):"),
        false);
    request.recovery_phrase = phrase->simplified().toStdString();
    if (code && !code->trimmed().isEmpty()) request.backup_code = code->trimmed().toStdString();
    try {
      attempt();
    } catch (const std::exception& e) {
      error(e);
      return;
    }
  } catch (const std::exception& e) {
    error(e);
    return;
  }
  info(QStringLiteral("Backup imported (via ") + qs(json_str(result, "via")) +
       QStringLiteral("). The vault on disk has been replaced \u2014 restart the app to use the "
                      "restored vault."));
}

}  // namespace tarnu::gui
