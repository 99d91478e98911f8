/*
 * Assembles the main window around one Workspace and passes control between its parts. The
 * constructor makes only the workspace and the menus; start() builds the widgets once, runs the
 * unlock flow, then makes the clipboard guard and enters the unlocked state. From there page
 * signals and shortcut keys go to the handler objects, while the lock controller calls back
 * through the LockView overrides to switch pages and enable or disable the vault actions. The
 * page, the handlers and the guard stay null until start() makes them.
 */
#include "tarnu_gui.h"

#include <QAction>
#include <QCloseEvent>
#include <QEvent>
#include <QKeySequence>
#include <QMenuBar>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTimer>

#include <functional>

#include "lock_page.h"
#include "preferences.h"
#include "qt_strings.h"
#include "text_window.h"
#include "workspace.h"

namespace tarnu::gui {

namespace {

// The stacked pages, in the order they are added.
constexpr int kEntryPageIndex = 0;
constexpr int kLockPageIndex = 1;

}  // namespace

TarnuGUI::TarnuGUI(std::unique_ptr<Dialogs> dialogs, GuiOptions options)
    : dialogs_(std::move(dialogs)), options_(std::move(options)) {
  dialogs_->set_parent(this);
  // Workspace stores a reference to its options, so it gets the member; the parameter is already
  // moved from and dies with this call.
  ws_ = std::make_unique<Workspace>(options_, *dialogs_, *this, static_cast<LockView&>(*this));
  // page_ is still null here. The callback reads it when called, so it must not fire before
  // build().
  menus_ = std::make_unique<Menus>(*ws_, *this, [this] { page_->refresh(); });
  setWindowTitle(window_title(options_.vault_path));
  // Tall enough for eight rows of the list, short enough for a 768-pixel
  // laptop screen with a panel and the title bar.
  resize(760, 700);
}

// Defined here because the header only forward-declares Workspace, and unique_ptr needs the full
// type to delete it.
TarnuGUI::~TarnuGUI() = default;

bool TarnuGUI::unlock_failed() const { return ws_->locker.unlock_failed(); }
bool TarnuGUI::is_locked() const { return ws_->locker.is_locked(); }
Tarnu* TarnuGUI::engine() const { return ws_->engine(); }
bool TarnuGUI::busy() const { return ws_->work.busy(); }
ClipboardGuard* TarnuGUI::clipboard_guard() const { return ws_->guard.get(); }
QString TarnuGUI::status_text() const { return ws_->feedback.status_text(); }
LockController& TarnuGUI::locker() const { return ws_->locker; }

bool TarnuGUI::start() {
  // A second start() keeps the widgets of the first, so no action or signal is hooked up twice.
  if (page_ == nullptr) build();
  pages_->setCurrentIndex(kLockPageIndex);
  if (!ws_->locker.unlock_flow()) {
    close();
    return false;
  }
  // A copy, so the saved preference replaces clear_seconds for the guard while options_ keeps what
  // the caller passed.
  ClipboardGuardOptions guard_options = options_.clipboard;
  guard_options.clear_seconds = load_clipboard_clear_seconds(options_.preferences_path);
  ws_->guard = std::make_unique<ClipboardGuard>(std::move(guard_options));
  ws_->locker.set_auto_lock_minutes(load_auto_lock_minutes(options_.preferences_path));
  ws_->locker.enter_unlocked();
  return true;
}

// The order matters: each handler takes the page by reference, FormGuard also takes the changes
// handler, and connect_page() needs both pages as signal senders. The page index constants rely on
// the order of the two addWidget() calls.
void TarnuGUI::build() {
  menus_->add_to(menuBar(), vault_actions_);
  add_form_keys();
  pages_ = new QStackedWidget(this);
  page_ = new EntryPage(*ws_, pages_);
  lock_page_ = new LockPage(pages_);
  pages_->addWidget(page_);
  pages_->addWidget(lock_page_);
  setCentralWidget(pages_);
  statusBar()->setObjectName(QStringLiteral("status"));
  changes_ = std::make_unique<EntryChanges>(*ws_, *page_);
  copying_ = std::make_unique<CopyActions>(*ws_, *page_);
  form_guard_ = std::make_unique<FormGuard>(*ws_, *page_, *changes_);
  list_actions_ = std::make_unique<ListActions>(*ws_, *page_);
  page_->set_leave_check([this] { return form_guard_->settle(); });
  connect_page();
  ws_->locker.watch_activity();
}

// build() calls this before the page and the copy handler exist, which works because the lambdas
// read those members only when a key is pressed.
void TarnuGUI::add_form_keys() {
  // A text field's own Ctrl+C still copies its selected text.
  struct Key {
    const char* name;
    QKeySequence keys;
    std::function<void()> handler;
  };
  const Key keys[] = {
      {"find", QKeySequence(Qt::CTRL | Qt::Key_F), [this] { page_->find(); }},
      {"copy_password", QKeySequence(Qt::CTRL | Qt::Key_C), [this] { copying_->copy_password(); }},
      {"copy_username", QKeySequence(Qt::CTRL | Qt::Key_B), [this] { copying_->copy_username(); }},
      {"copy_url", QKeySequence(Qt::CTRL | Qt::Key_U), [this] { copying_->copy_url(); }},
      {"copy_totp", QKeySequence(Qt::CTRL | Qt::Key_T), [this] { copying_->copy_totp_code(); }},
      {"new_entry", QKeySequence(Qt::CTRL | Qt::Key_N), [this] { page_->new_entry(); }},
  };
  for (const Key& k : keys) {
    auto* a = new QAction(this);
    a->setObjectName(QString::fromLatin1(k.name) + QStringLiteral("_key"));
    a->setShortcut(k.keys);
    a->setShortcutContext(Qt::WindowShortcut);
    // The handler is copied into the connection, since the table is gone once this method returns.
    // A key pressed while the vault is locked or slow work runs does nothing.
    connect(a, &QAction::triggered, this, [this, handler = k.handler] {
      if (ws_->ready()) handler();
    });
    addAction(a);
    vault_actions_.push_back(a);
  }
}

void TarnuGUI::connect_page() {
  connect(page_, &EntryPage::save_clicked, this, [this] { changes_->save_my_password(); });
  connect(page_, &EntryPage::generate_clicked, this, [this] { changes_->generate_and_save(); });
  connect(page_, &EntryPage::mark_changed_clicked, this, [this] { changes_->mark_changed_today(); });
  connect(page_, &EntryPage::delete_clicked, this, [this] { changes_->delete_entry(); });
  connect(page_, &EntryPage::copy_password_clicked, this, [this] { copying_->copy_password(); });
  connect(page_, &EntryPage::copy_username_clicked, this, [this] { copying_->copy_username(); });
  connect(page_, &EntryPage::open_url_clicked, this, [this] { copying_->open_url(); });
  connect(page_, &EntryPage::copy_totp_clicked, this, [this] { copying_->copy_totp_code(); });
  connect(page_, &EntryPage::row_double_clicked, this,
          [this](int row) { copying_->copy_listed_password(row); });
  connect(page_, &EntryPage::favourite_toggle_requested, this,
          [this](int row) { list_actions_->toggle_favourite(row); });
  connect(page_, &EntryPage::tags_edit_requested, this, [this](int row) { list_actions_->edit_tags(row); });
  connect(lock_page_, &LockPage::unlock_clicked, this, [this] {
    // A failed attempt puts the cursor back in the password field only if the vault is still
    // locked.
    if (!ws_->locker.unlock_typed(lock_page_->take_password()) && ws_->locker.is_locked())
      lock_page_->focus_password();
  });
  connect(lock_page_, &LockPage::recovery_clicked, this, [this] { ws_->locker.recovery_dialog(); });
}

void TarnuGUI::set_vault_actions_enabled(bool enabled) {
  for (QAction* a : vault_actions_) a->setEnabled(enabled);
}

// ---------------------------------------------------------------- what the lock shows

void TarnuGUI::show_locked() {
  if (ws_->guard) ws_->guard->clear_now();
  page_->forget_vault();
  // A rotation report lists the vault's logins: it goes with the lock.
  for (TextWindow* w : findChildren<TextWindow*>(QStringLiteral("rotation_report"))) w->close();
  set_vault_actions_enabled(false);
  pages_->setCurrentIndex(kLockPageIndex);
  ws_->feedback.status(Feedback::product() + QStringLiteral(" is locked"));
}

void TarnuGUI::show_unlocked() {
  lock_page_->set_progress(QString());
  lock_page_->take_password();
  // A failure to note it is no reason to keep the vault shut.
  report_uncaught("remembering the vault in the recent list",
                  [this] {
    // Made absolute so the noted path does not depend on the folder this run was started from.
    remember_recent_vault(absolute_vault_path(qs(ws_->locker.vault_path())), options_.preferences_path);
  });
  pages_->setCurrentIndex(kEntryPageIndex);
  set_vault_actions_enabled(true);
  page_->clear_form();
  page_->refresh();
  page_->focus_search();
}

// Unlike show_unlocked(), this neither calls clear_form() nor switches the page.
void TarnuGUI::show_reopened() { page_->refresh(); }

void TarnuGUI::show_vault_path(const std::string& path) { setWindowTitle(window_title(path)); }

bool TarnuGUI::holds_unsaved_changes() const { return page_->form_dirty(); }

// Before build() there is no form, hence nothing to settle and the answer is yes.
bool TarnuGUI::settle_unsaved_changes() { return !form_guard_ || form_guard_->settle(); }

void TarnuGUI::show_unlock_progress(const QString& text) { lock_page_->set_progress(text); }

// ---------------------------------------------------------------- window events

void TarnuGUI::closeEvent(QCloseEvent* event) {
  if (ws_->work.busy()) {  // the vault is being written; closing now would lose the change
    event->ignore();
    return;
  }
  // Settled before the clipboard is cleared, so a refused close does not reach the guard.
  if (form_guard_ && !ws_->locker.is_locked() && !form_guard_->settle()) {
    event->ignore();
    return;
  }
  // A password copied from here and still on the clipboard goes with the window.
  if (ws_->guard) ws_->guard->clear_now();
  event->accept();
}

bool TarnuGUI::event(QEvent* event) {
  // The zero delay runs the disk check from the event loop, after this activation has been
  // handled. With the window as context, the call is dropped if the window is destroyed first.
  if (event->type() == QEvent::WindowActivate && !ws_->locker.is_locked())
    QTimer::singleShot(0, this, [this] { ws_->locker.check_vault_on_disk(); });
  return QMainWindow::event(event);
}

}  // namespace tarnu::gui
