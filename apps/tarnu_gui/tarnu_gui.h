// The desktop program's main window: one vault, unlocked at start, shown as a
// searchable list over a six-field entry form. The window renders, asks and
// forwards; every change goes through the engine, which saves it at once. It
// can be locked (by hand or after an idle time) and unlocked again, and it
// re-opens the vault when another program saved it.
#pragma once

#include <QMainWindow>
#include <QString>

#include <map>
#include <memory>
#include <optional>
#include <functional>
#include <string>
#include <vector>

#include "clipboard_guard/clipboard_guard.h"
#include "crypto/secret.h"
#include "dialogs.h"
#include "json/json.h"

class QLabel;
class QLineEdit;
class QListView;
class QPushButton;
class QMenu;
class QMenuBar;
class QAction;
class QStackedWidget;
class QTimer;

namespace tarnu {
class Tarnu;
class DeviceIdentity;
}

namespace tarnu::gui {

struct GuiOptions {
  // The desktop program always opens "vault.tarnu" in the working directory.
  std::string vault_path = "vault.tarnu";
  // nullopt: $TARNU_PREFERENCES_FILE or ~/.tarnu/preferences.json.
  std::optional<std::string> preferences_path;
  // Where HELP.md, FAQ.md and project.toml are read; empty: application_folder().
  QString app_folder;
  // Clipboard and timer of the guard; the delay always comes from the preferences.
  ClipboardGuardOptions clipboard;
};

// Auto-lock after this many idle minutes unless the preferences say otherwise.
constexpr int AUTO_LOCK_DEFAULT_MINUTES = 5;
constexpr int AUTO_LOCK_MIN_MINUTES = 1;
constexpr int AUTO_LOCK_MAX_MINUTES = 240;
// Its key in the preferences file shared with the clipboard delay.
inline constexpr const char* AUTO_LOCK_PREFERENCE = "auto_lock_minutes";
// The idle time stored in the preferences file (the default when unusable).
int load_auto_lock_minutes(const std::optional<std::string>& path);
// Stores it (clamped), keeping every other member of the file; returns it.
int save_auto_lock_minutes(int minutes, const std::optional<std::string>& path);

class EntryListModel;

// The six form fields, in form order.
inline const std::vector<std::string> FORM_FIELDS = {"service", "username", "password",
                                                     "url",     "notes",    "totp_secret"};

class TarnuGUI : public QMainWindow {
  Q_OBJECT
 public:
  explicit TarnuGUI(std::unique_ptr<Dialogs> dialogs, GuiOptions options = {});
  ~TarnuGUI() override;

  // Builds the menus and the form, asks for the master password and unlocks
  // (creating the vault when there is none, after the password was typed
  // twice). A wrong password is answered with an error box and asked again.
  // False when the program should end: the prompt was cancelled or left empty,
  // or the vault could not be opened at all (after an error box).
  bool start();
  // True when the last unlock attempt failed (as opposed to a cancelled prompt).
  bool unlock_failed() const { return unlock_failed_; }

  // Handlers, public so tests can drive them as the buttons and menus do.
  void refresh();
  void select();
  void toggle_show();
  void copy_password();
  void save_my_password();
  void generate_and_save();
  void mark_changed_today();
  void delete_entry();
  void clipboard_delay_dialog();
  void auto_lock_dialog();

  // Clears the form, the list, the guard's pending secret and the engine, and
  // shows the locked page.
  void lock();
  // From the locked page: asks for the master password again (and again after
  // a wrong one) until it opens the vault or the prompt is cancelled.
  void unlock_dialog();
  bool is_locked() const { return !engine_; }
  // Empties the form and the selection for a new entry.
  void new_entry();
  void copy_username();
  void copy_url();
  void open_url();
  void copy_totp_code();
  // Re-opens the vault when another program replaced the file and the form
  // holds nothing unsaved (called on a timer and when the window is activated).
  void check_vault_on_disk();
  // Opens the vault file afresh with the same master password; the form keeps
  // what it holds. False (after an error box) when it could not be opened.
  bool reopen_vault();
  // True when the form differs from the entry it was filled from (or from the
  // empty form).
  bool form_dirty() const;

  void import_dialog();
  void export_csv_dialog();
  void recovery_setup_dialog();
  void rotation_report_dialog();
  void rotation_default_dialog();
  void show_help(const QString& file_name, const QString& title);
  void show_about();
  // Sync & Backup menu (sync_backup_menu.cpp).
  void sync_status_dialog();
  void sync_push_dialog();
  // A pulled vault is re-opened at once, so no stale copy is saved over it.
  void sync_pull_dialog();
  void backup_export_dialog();
  void backup_import_dialog();

  Tarnu* engine() const { return engine_.get(); }
  ClipboardGuard* clipboard_guard() const { return guard_.get(); }
  std::vector<Json> listed_entries() const;
  QTimer* idle_timer() const { return idle_timer_; }
  bool busy() const { return busy_; }
  int auto_lock_minutes() const { return auto_lock_minutes_; }
  // The status bar's current message.
  QString status_text() const;
  const std::string& current_password_value() const { return current_password_; }
  bool masked() const { return masked_; }
  QString app_folder() const;

 protected:
  void closeEvent(QCloseEvent* event) override;
  bool event(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void build_menus();
  // The Sync & Backup menu with its items; returns it.
  QMenu* build_sync_backup_menu(QMenuBar* bar);
  // This device's identity from the default key path, or nullopt after the
  // no-identity warning.
  std::optional<DeviceIdentity> device_identity();
  void build_content();
  QWidget* build_lock_page();
  // Asks for the master password until it opens the vault. False on cancel or
  // when the vault cannot be opened with any password.
  bool unlock_flow();
  void show_unlocked();
  // Runs slow engine work on a helper thread while this window keeps painting
  // under a busy cursor, its input held back until the work is done. The
  // engine is touched by nothing else meanwhile: every handler, and every timer
  // of this window, does nothing while busy. Rethrows the work's failure.
  void run_busy(const QString& what, const std::function<void()>& work);
  // The failure of a change: the vault-changed refusal offers to re-open the
  // vault; anything else gets an error box.
  void change_failed(const std::exception& e);
  void after_change();
  void status(const QString& text);
  void clear_form();
  void remember_form();
  void apply_search();
  void show_entry(const Json& entry);
  void update_totp();
  std::optional<Json> selected_entry() const;
  void copy_plain(const std::string& text, const QString& what);
  struct FileStamp {
    bool exists = false;
    long long inode = 0, size = 0, mtime_ns = 0;
    bool operator==(const FileStamp&) const = default;
  };
  FileStamp vault_stamp() const;
  // The form's six values, each trimmed at both ends.
  std::map<std::string, std::string> read_form() const;
  // The form's username, or nullopt (any username) when it is empty.
  static std::optional<std::string> username_or_any(const std::map<std::string, std::string>& form);
  Json vault_default();
  void set_field(const std::string& name, const std::string& value);

  void info(const QString& text);
  void warn(const QString& text);
  void error(const QString& text);
  void error(const std::exception& e);
  QString product() const;

  std::unique_ptr<Dialogs> dialogs_;
  GuiOptions options_;
  std::unique_ptr<Tarnu> engine_;
  // Kept while unlocked so the vault can be re-opened after another program
  // saved it; wiped at lock.
  SecretString master_;
  std::unique_ptr<ClipboardGuard> guard_;
  std::string current_password_;
  bool masked_ = true;
  bool unlock_failed_ = false;
  bool busy_ = false;
  bool built_ = false;
  int auto_lock_minutes_ = AUTO_LOCK_DEFAULT_MINUTES;
  FileStamp stamp_;
  std::map<std::string, std::string> baseline_;
  std::optional<Json> shown_entry_;  // the entry the form was filled from

  QStackedWidget* pages_ = nullptr;
  QLabel* lock_status_ = nullptr;
  QLineEdit* search_ = nullptr;
  QListView* list_ = nullptr;
  EntryListModel* model_ = nullptr;
  QLabel* totp_label_ = nullptr;
  QPushButton* totp_copy_ = nullptr;
  QTimer* idle_timer_ = nullptr;
  QTimer* totp_timer_ = nullptr;
  QTimer* disk_timer_ = nullptr;
  std::vector<QAction*> vault_actions_;  // enabled only while unlocked
  // The first backup item of the Sync & Backup menu: sync items go before it.
  QAction* backup_items_start_ = nullptr;
  QLabel* due_label_ = nullptr;
  std::map<std::string, QLineEdit*> fields_;
  QLabel* rotation_label_ = nullptr;
  QPushButton* show_button_ = nullptr;
};

// The text an error box shows for a failure: its message, in single quotes
// for a not-found error.
QString error_text(const std::exception& e);

}  // namespace tarnu::gui
