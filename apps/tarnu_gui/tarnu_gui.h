// The desktop program's main window: one vault, unlocked once at start, shown
// as a searchable list over a six-field entry form. The window renders, asks and
// forwards; every change goes through the engine, which saves it at once.
#pragma once

#include <QMainWindow>
#include <QString>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "clipboard_guard/clipboard_guard.h"
#include "dialogs.h"
#include "json/json.h"

class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QMenu;

namespace tarnu {
class Tarnu;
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

// The six form fields, in form order.
inline const std::vector<std::string> FORM_FIELDS = {"service", "username", "password",
                                                     "url",     "notes",    "totp_secret"};

class TarnuGUI : public QMainWindow {
  Q_OBJECT
 public:
  explicit TarnuGUI(std::unique_ptr<Dialogs> dialogs, GuiOptions options = {});
  ~TarnuGUI() override;

  // Asks for the master password and unlocks (creating the vault when there is
  // none), then builds the menus and the form. False when the program should end:
  // the prompt was cancelled or left empty, or unlocking failed (after an error
  // box). There is no second attempt.
  bool start();
  // True after start() failed to unlock (as opposed to a cancelled prompt).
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

  void import_dialog();
  void export_csv_dialog();
  void recovery_setup_dialog();
  void rotation_report_dialog();
  void rotation_default_dialog();
  void show_help(const QString& file_name, const QString& title);
  void show_about();

  Tarnu* engine() const { return engine_.get(); }
  ClipboardGuard* clipboard_guard() const { return guard_.get(); }
  const std::vector<Json>& listed_entries() const { return listed_; }
  const std::string& current_password_value() const { return current_password_; }
  bool masked() const { return masked_; }
  QString app_folder() const;

 protected:
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void build_menus();
  void build_content();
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
  std::unique_ptr<ClipboardGuard> guard_;
  std::vector<Json> listed_;
  std::string current_password_;
  bool masked_ = true;
  bool unlock_failed_ = false;

  QLineEdit* search_ = nullptr;
  QListWidget* list_ = nullptr;
  QLabel* due_label_ = nullptr;
  std::map<std::string, QLineEdit*> fields_;
  QLabel* rotation_label_ = nullptr;
  QPushButton* show_button_ = nullptr;
};

// The text an error box shows for a failure: its message, in single quotes
// for a not-found error.
QString error_text(const std::exception& e);

}  // namespace tarnu::gui
