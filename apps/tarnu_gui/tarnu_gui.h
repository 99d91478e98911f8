// The desktop program's main window: one vault, unlocked at start, shown as a
// searchable list over a six-field entry form. The window renders, asks and
// forwards; every change goes through the engine, which saves it at once. It
// can be locked (by hand or after an idle time) and unlocked again, and it
// re-opens the vault when another program saved it.
//
// The window itself only lays out its two pages (the entries, and the locked
// page) and tells them what to show; its parts do the rest: the lock
// controller (lock_controller.h), the entry page and the handlers of its
// buttons (entry_page.h, entry_changes.h, copy_actions.h), and the menus
// (menus.h), all sharing one Workspace.
#pragma once

#include <QMainWindow>
#include <QString>

#include <memory>
#include <vector>

// The parts' headers too: tests and the benchmarks drive the parts through
// the window's accessors.
#include "copy_actions.h"
#include "dialogs.h"
#include "entry_changes.h"
#include "entry_page.h"
#include "form_guard.h"
#include "list_actions.h"
#include "gui_options.h"
#include "lock_controller.h"
#include "menus.h"

class QAction;
class QStackedWidget;

namespace tarnu {
class Tarnu;
}

namespace tarnu::gui {

class LockPage;
struct Workspace;

class TarnuGUI : public QMainWindow, private LockView {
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
  bool unlock_failed() const;

  bool is_locked() const;
  // The open vault's engine; nullptr while locked.
  Tarnu* engine() const;
  // True while slow engine work runs on the helper thread.
  bool busy() const;
  ClipboardGuard* clipboard_guard() const;
  // The status bar's current message.
  QString status_text() const;

  // The window's parts, public so tests can drive them as the buttons, keys
  // and menus do. The page and the form's handlers exist once start() ran.
  LockController& locker() const;
  Menus& menus() const { return *menus_; }
  EntryPage& page() const { return *page_; }
  EntryChanges& changes() const { return *changes_; }
  ListActions& list_actions() const { return *list_actions_; }

 protected:
  void closeEvent(QCloseEvent* event) override;
  bool event(QEvent* event) override;

 private:
  void build();
  // The form's keyboard actions, active anywhere in the window.
  void add_form_keys();
  void connect_page();
  void set_vault_actions_enabled(bool enabled);

  // LockView
  void show_locked() override;
  void show_unlocked() override;
  void show_reopened() override;
  bool holds_unsaved_changes() const override;
  bool settle_unsaved_changes() override;
  void show_vault_path(const std::string& path) override;
  void show_unlock_progress(const QString& text) override;

  std::unique_ptr<Dialogs> dialogs_;
  GuiOptions options_;
  // Declared before the parts that hold on to it, so it outlives them.
  std::unique_ptr<Workspace> ws_;
  std::unique_ptr<Menus> menus_;
  std::unique_ptr<EntryChanges> changes_;
  std::unique_ptr<CopyActions> copying_;
  std::unique_ptr<FormGuard> form_guard_;
  std::unique_ptr<ListActions> list_actions_;

  QStackedWidget* pages_ = nullptr;
  EntryPage* page_ = nullptr;
  LockPage* lock_page_ = nullptr;
  std::vector<QAction*> vault_actions_;  // enabled only while unlocked
};

}  // namespace tarnu::gui
