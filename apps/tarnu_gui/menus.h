// The menu bar: Vault, Sync & Backup, Settings, Help and About, one class a
// menu (Help and About share one). Each builds its menu and holds the handlers
// of its items, which catch the failures of their engine calls and show them
// in an error box, leaving the vault and the window as they were. Handlers are
// public so tests can drive them as the menus do.
#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <string>
#include <vector>

class QAction;
class QMainWindow;
class QMenu;
class QMenuBar;

namespace tarnu {
class DeviceIdentity;
}

namespace tarnu::gui {

struct Workspace;

// The items that need an open vault, to be enabled only while it is unlocked.
using VaultActions = std::vector<QAction*>;

class VaultMenu {
 public:
  // `refresh_list` shows the vault's entries again after an item changed them.
  VaultMenu(Workspace& workspace, QMainWindow& window, std::function<void()> refresh_list)
      : ws_(workspace), window_(window), refresh_list_(std::move(refresh_list)) {}
  // Also holds Lock and Quit.
  void add_to(QMenuBar* bar, VaultActions& vault_actions);

  // File > Open: another vault file, chosen in a file dialog or from the
  // recent list; the window locks this one and asks for the other's password.
  void open_vault_dialog();
  void open_vault(const QString& path);
  // Fills the Open recent menu from the preferences (newest first).
  void fill_recent_menu(QMenu* menu);

  void import_dialog();
  void export_csv_dialog();
  void recovery_setup_dialog();
  void rotation_report_dialog();
  void rotation_default_dialog();

 private:
  // True when there is no recovery set-up yet, or the user agrees to replace it.
  bool may_replace_recovery();
  // A new phrase, shown and typed back correctly; nullopt (after saying why)
  // when it was not.
  std::optional<std::string> typed_back_new_phrase();
  // The report (rotation_report.cpp): the default, then the logins due or of
  // unknown age, each with the id of its entry.
  struct RotationReport {
    QStringList head;  // title, empty line, default line, empty line
    QStringList rows;
    std::vector<std::string> ids;  // of the rows' entries
  };
  RotationReport rotation_report();

  Workspace& ws_;
  QMainWindow& window_;
  std::function<void()> refresh_list_;
};

// The Sync & Backup menu: sync status, push and pull, then backup package
// export and import (sync_backup_menu.cpp).
class SyncBackupMenu {
 public:
  SyncBackupMenu(Workspace& workspace, QMainWindow& window) : ws_(workspace), window_(window) {}
  QMenu* add_to(QMenuBar* bar, VaultActions& vault_actions);

  void sync_status_dialog();
  void sync_push_dialog();
  // A pulled vault is re-opened at once, so no stale copy is saved over it.
  void sync_pull_dialog();
  void backup_export_dialog();
  void backup_import_dialog();
  // The rest of sync (sync_dialogs.cpp): the folder picker, the pin refresh,
  // the merge (a summary of what it will change first), the snapshots with
  // their time, device label and entry count, and restore.
  void sync_configure_dialog();
  void sync_pin_dialog();
  void sync_merge_dialog();
  void sync_snapshots_dialog();
  void sync_restore_dialog();

 private:
  // After a push or pull refused because both sides changed: offers the merge.
  void offer_merge(const std::exception& refusal);
  // Re-opens the vault after sync changed the file, saying so with `done`
  // and naming the copy now shown ("pulled", "merged", "restored").
  void reopen_after(const QString& done, const QString& what);
  // This device's identity from the default key path, or nullopt after the
  // no-identity warning.
  std::optional<DeviceIdentity> device_identity();
  // Shows a new package's backup code once and has it typed back.
  void confirm_backup_code(const std::string& code);

  Workspace& ws_;
  QMainWindow& window_;
};

// The two delays the user may choose: clipboard clearing and auto-lock.
class SettingsMenu {
 public:
  SettingsMenu(Workspace& workspace, QMainWindow& window) : ws_(workspace), window_(window) {}
  void add_to(QMenuBar* bar);

  void clipboard_delay_dialog();
  void auto_lock_dialog();
  // Opens the generator's settings (generator_dialog.h); OK stores them.
  void generator_dialog();

 private:
  Workspace& ws_;
  QMainWindow& window_;
};

// Help's documents and About, each in its own reading window (help_menu.cpp).
class HelpMenu {
 public:
  HelpMenu(Workspace& workspace, QMainWindow& window) : ws_(workspace), window_(window) {}
  // The Help menu and the About menu after it.
  void add_to(QMenuBar* bar);

  void show_help(const QString& file_name, const QString& title);
  void show_about();
  // Where HELP.md, FAQ.md and project.toml are read.
  QString app_folder() const;

 private:
  Workspace& ws_;
  QMainWindow& window_;
};

struct Menus {
  Menus(Workspace& workspace, QMainWindow& window, std::function<void()> refresh_list)
      : vault(workspace, window, std::move(refresh_list)), sync_backup(workspace, window),
        settings(workspace, window), help(workspace, window) {}
  // Fills the menu bar, in its order.
  void add_to(QMenuBar* bar, VaultActions& vault_actions);

  VaultMenu vault;
  SyncBackupMenu sync_backup;
  SettingsMenu settings;
  HelpMenu help;
};

}  // namespace tarnu::gui
