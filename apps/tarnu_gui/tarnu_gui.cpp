/*
 * Drives the main window of a password vault: an entry list, a form for one entry and a lock page,
 * of which the stacked widget shows one page at a time. start() builds the widgets once and asks
 * for the master password; while engine_ is set the vault counts as unlocked, and lock() drops it
 * again. Slow vault work goes through run_busy(), whose busy_ flag turns away handlers and timers
 * that fire meanwhile. After a change the file stamp and the list are refreshed, so that a save by
 * another program can be told from the window's own. baseline_ holds the form as last loaded or
 * saved and decides whether it has unsaved edits.
 */
#include "tarnu_gui.h"

#include <sys/stat.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QEvent>
#include <QEventLoop>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenuBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <cerrno>
#include <ctime>
#include <exception>
#include <filesystem>
#include <iostream>
#include <thread>

#include "base/fileio.h"
#include "brand/brand.h"
#include "entry_model.h"
#include "fonts.h"
#include "totp/totp.h"
#include "tarnu/tarnu.h"
#include "text_window.h"

namespace tarnu::gui {

namespace {

// fromStdString reads the bytes as UTF-8, so text handed to this helper has to be in that
// encoding.
QString qs(const std::string& s) { return QString::fromStdString(s); }

// Keyed by form field name. build_content() looks up each name in FORM_FIELDS with at(), which
// throws on a missing key, so a new form field needs a caption here as well.
const std::map<std::string, const char*> kCaptions = {
    {"service", "SERVICE NAME"}, {"username", "USERNAME"}, {"password", "PASSWORD"},
    {"url", "URL"},              {"notes", "NOTES"},       {"totp_secret", "TOTP SECRET"}};

const QString kLockedText = QStringLiteral("\U0001F512 ");
// Captions of the stored fields a save may empty, for the question that asks first.
const std::map<std::string, const char*> kClearedNames = {
    {"url", "URL"}, {"notes", "notes"}, {"totp_secret", "TOTP secret"}};

// The button text names what a click will do, not the present state: "Show" stands there while the
// secrets are masked.
const QString kShowText = QStringLiteral("\U0001F441 Show");
const QString kHideText = QStringLiteral("\U0001F512 Hide");

// Handlers the design leaves uncaught (list refresh and selection, saving the
// clipboard delay) must still never take the program down: their failures are
// reported on standard error and the window stays usable.
template <typename F>
void report_uncaught(const char* what, F&& f) {
  // Catches std::exception and what derives from it; anything else thrown passes on to the caller.
  try {
    f();
  } catch (const std::exception& e) {
    std::cerr << "tarnu_gui: " << what << " failed: " << e.what() << "\n";
  }
}

}  // namespace

// Turns an exception into the text of an error box. A NotFoundError message goes through repr()
// first, other messages are shown unchanged.
QString error_text(const std::exception& e) {
  if (dynamic_cast<const NotFoundError*>(&e) != nullptr) return qs(repr(std::string(e.what())));
  return qs(e.what());
}


namespace {


// Forces a preference value into the allowed range of minutes. Anything that is not a JSON
// integer, such as "10" in quotes, 2.5 or null, yields the default instead of an error.
int clamp_minutes(const Json& v) {
  if (!v.is_number_integer()) return AUTO_LOCK_DEFAULT_MINUTES;
  // Compared as 64 bits before narrowing to int, so a huge number in the file, say 5000000000,
  // ends at the maximum instead of wrapping round to some other value.
  const int64_t m = v.get<int64_t>();
  if (m < AUTO_LOCK_MIN_MINUTES) return AUTO_LOCK_MIN_MINUTES;
  if (m > AUTO_LOCK_MAX_MINUTES) return AUTO_LOCK_MAX_MINUTES;
  return static_cast<int>(m);
}

// Joins names the way a sentence lists them: "URL", then "URL and notes", then "URL, notes and
// TOTP secret". An empty list gives an empty string.
QString join_names(const QStringList& names) {
  if (names.size() <= 1) return names.join(QString());
  return names.mid(0, names.size() - 1).join(QStringLiteral(", ")) + QStringLiteral(" and ") +
         names.back();
}

}  // namespace

// A missing preference gives the default; one that is present is clamped, so callers can use the
// result as minutes without checking it again.
int load_auto_lock_minutes(const std::optional<std::string>& path) {
  const Json prefs = load_preferences(path);
  auto it = prefs.find(AUTO_LOCK_PREFERENCE);
  return it == prefs.end() ? AUTO_LOCK_DEFAULT_MINUTES : clamp_minutes(*it);
}

// Stores the clamped value and returns it, which may differ from the argument. Without a path the
// default preferences file is used. Failures to write reach the caller as exceptions;
// auto_lock_dialog() reports them.
int save_auto_lock_minutes(int minutes, const std::optional<std::string>& path) {
  const std::string target = path.value_or(default_preferences_path());
  // The existing preferences are read first and written back whole, so that other settings kept in
  // the same file, such as the clipboard delay, survive this save.
  Json prefs = load_preferences(target);
  const int value = clamp_minutes(Json(minutes));
  prefs[AUTO_LOCK_PREFERENCE] = value;
  // The folder has to exist before the file can be written into it, which matters on the first
  // save.
  make_private_dirs(std::filesystem::path(target).parent_path().string());
  write_private_file(target, dumps(prefs));
  return value;
}

// Takes ownership of the dialogs object, which must not be null because it is used at once. No
// widgets of the form exist yet after this: start() creates them, and methods that touch the list,
// fields or timers need that to have happened.
TarnuGUI::TarnuGUI(std::unique_ptr<Dialogs> dialogs, GuiOptions options)
    : dialogs_(std::move(dialogs)), options_(std::move(options)) {
  dialogs_->set_parent(this);
  const auto& b = brand::brand();
  setWindowTitle(qs(b.PRODUCT_NAME + " - " + b.PRODUCT_TAGLINE));
  resize(520, 640);
}

TarnuGUI::~TarnuGUI() {
  // The filter sits on the application object, which outlives this window. Taking it off first
  // keeps events sent during teardown away from eventFilter(), which uses the timers and child
  // widgets. Without a start() there is nothing to remove.
  if (built_) qApp->removeEventFilter(this);
}

QString TarnuGUI::product() const { return qs(brand::brand().PRODUCT_NAME); }

QString TarnuGUI::app_folder() const {
  // An empty option means the folder is worked out by application_folder().
  return options_.app_folder.isEmpty() ? application_folder() : options_.app_folder;
}

void TarnuGUI::info(const QString& text) { dialogs_->message(BoxKind::Information, product(), text); }
void TarnuGUI::warn(const QString& text) { dialogs_->message(BoxKind::Warning, product(), text); }
void TarnuGUI::error(const QString& text) { dialogs_->message(BoxKind::Error, product(), text); }
void TarnuGUI::error(const std::exception& e) { error(error_text(e)); }

// The message disappears after 15 seconds (15000 ms); status_text() then returns an empty string.
void TarnuGUI::status(const QString& text) { statusBar()->showMessage(text, 15000); }
QString TarnuGUI::status_text() const { return statusBar()->currentMessage(); }

std::vector<Json> TarnuGUI::listed_entries() const { return model_->visible_entries(); }

// Shows the lock page, asks for the password and, once the vault is open, sets up the clipboard
// guard and the timers. Returns false, with the window closed, when the user gives up or the vault
// cannot be opened. Widgets are built on the first call, so a later call does not add a second set
// of menus.
bool TarnuGUI::start() {
  if (!built_) {
    build_menus();
    build_content();
    built_ = true;
    // Any key or pointer activity anywhere in the program postpones the auto-lock.
    qApp->installEventFilter(this);
  }
  // Page 1 is the lock page and page 0 the entries, in the order build_content() adds them. The
  // entry page stays out of sight until unlock_flow() has succeeded.
  pages_->setCurrentIndex(1);
  if (!unlock_flow()) {
    close();
    return false;
  }
  current_password_.clear();
  masked_ = true;
  // A copy is made because it is moved into the guard below, while copy_plain() still needs the
  // write function kept in options_.clipboard.
  ClipboardGuardOptions guard_options = options_.clipboard;
  guard_options.clear_seconds = load_clipboard_clear_seconds(options_.preferences_path);
  // Until this point guard_ is null, which is why lock(), closeEvent() and
  // clipboard_delay_dialog() test it before use.
  guard_ = std::make_unique<ClipboardGuard>(std::move(guard_options));
  auto_lock_minutes_ = load_auto_lock_minutes(options_.preferences_path);
  show_unlocked();
  return true;
}

// Asks for the master password until the vault opens, the user gives up or an error comes that
// another password cannot cure. engine_, master_ and stamp_ are set together and only on success,
// so a failed try leaves the window locked. It needs lock_status_, so the content must have been
// built.
bool TarnuGUI::unlock_flow() {
  for (;;) {
    // Checked again on each round, because a vault file may have appeared or gone while a dialog
    // was open. No file means this password would create a vault, and it is then asked for twice.
    const bool first_start = !path_exists(options_.vault_path);
    std::optional<QString> typed =
        dialogs_->text_input(product(), QStringLiteral("Enter Master Password:"), true);
    // Cancel and an empty answer both count as giving up, not as a wrong password.
    if (!typed || typed->isEmpty()) return false;
    SecretString password(typed->toStdString());
    // The characters held in the dialog's answer are overwritten once the password has been handed
    // to SecretString.
    typed->fill(QChar(0));
    // Held in a local until unlock() has succeeded: a non-null engine_ is what the rest of the
    // class reads as "unlocked".
    std::unique_ptr<Tarnu> engine;
    try {
      // The constructor checks the password's length before anything is written.
      engine = std::make_unique<Tarnu>(password, "argon2id", options_.vault_path);
    } catch (const std::exception& e) {
      unlock_failed_ = true;
      error(qs(e.what()));
      continue;
    }
    if (first_start) {
      // A typo here would lock the owner out of everything saved later.
      std::optional<QString> again = dialogs_->text_input(
          product(),
          QStringLiteral("This creates a new vault. Type the master password again to confirm:"),
          true);
      // Cancelling the confirmation ends the whole attempt, whereas a mismatch starts again from
      // the first question. In both cases unlock() has not been called yet.
      if (!again) return false;
      // The comparison has to come before the second answer is overwritten on the next line.
      const bool same = again->toStdString() == password.view();
      again->fill(QChar(0));
      if (!same) {
        warn(QStringLiteral("The two passwords differ, so no vault was created. Please choose "
                            "the master password again."));
        continue;
      }
    }
    try {
      lock_status_->setText(QStringLiteral("Unlocking\u2026"));
      run_busy(QStringLiteral("Unlocking\u2026"), [&] { engine->unlock(); });
    } catch (const std::exception& e) {
      unlock_failed_ = true;
      lock_status_->setText(QString());
      error(qs(e.what()));
      // Another try helps only when it was the password; a damaged or
      // unreadable vault stays so.
      if (dynamic_cast<const WrongPassword*>(&e) != nullptr ||
          dynamic_cast<const ValueError*>(&e) != nullptr)
        continue;
      return false;
    }
    unlock_failed_ = false;
    engine_ = std::move(engine);
    // The password is kept while unlocked so that reopen_vault() can open a changed file without
    // asking; lock() replaces it with an empty one.
    master_ = std::move(password);
    // Taken after unlocking, since unlocking on a first start creates the file. It is the state
    // check_vault_on_disk() compares against.
    stamp_ = vault_stamp();
    return true;
  }
}

// Switches to the entry page after a successful unlock, from start() and unlock_dialog() alike.
// engine_ must be set already, because refresh() returns at once without it and the list would
// stay empty.
void TarnuGUI::show_unlocked() {
  lock_status_->setText(QString());
  pages_->setCurrentIndex(0);
  for (QAction* a : vault_actions_) a->setEnabled(true);
  // Minutes to milliseconds: 5 minutes give 5 * 60 * 1000 = 300000. Set anew on each unlock
  // because lock() and the timer's own handler may have put a one-second retry interval in its
  // place.
  idle_timer_->setInterval(auto_lock_minutes_ * 60 * 1000);
  idle_timer_->start();
  disk_timer_->start();
  clear_form();
  refresh();
  search_->setFocus();
}

// Removes the vault's contents from the window and shows the lock page. Does nothing when already
// locked or while a worker thread may be using the engine; the idle timer then tries again a
// second later.
void TarnuGUI::lock() {
  if (!engine_ || busy_) return;
  // While one of this window's own dialogs is open, its handler still holds on
  // to the vault; lock as soon as the dialog is closed.
  if (QApplication::activeModalWidget() != nullptr) {
    idle_timer_->start(1000);
    return;
  }
  // A copied password that is still waiting for its timer is cleared now, so it does not outlast
  // the unlocked state.
  if (guard_) guard_->clear_now();
  idle_timer_->stop();
  disk_timer_->stop();
  totp_timer_->stop();
  // From here on handlers that test engine_ return early, including timer ticks or events already
  // queued.
  engine_.reset();
  master_ = SecretString();
  current_password_.clear();
  model_->clear();
  {
    // Emptying the search box would otherwise emit textChanged and run apply_search(). The model's
    // query is reset by hand instead, so the next unlock starts with an unfiltered list.
    const QSignalBlocker block(search_);
    search_->clear();
    model_->set_query(std::string());
  }
  clear_form();
  // A rotation report lists the vault's logins: it goes with the lock.
  for (TextWindow* w : findChildren<TextWindow*>(QStringLiteral("rotation_report"))) w->close();
  for (QAction* a : vault_actions_) a->setEnabled(false);
  pages_->setCurrentIndex(1);
  status(product() + QStringLiteral(" is locked"));
}

// Unlocks again from the lock page. Unlike start(), giving up leaves the window open and locked,
// and the clipboard guard and auto-lock delay from start() stay in use.
void TarnuGUI::unlock_dialog() {
  if (engine_ || busy_) return;
  if (!unlock_flow()) return;
  show_unlocked();
  status(QStringLiteral("Unlocked"));
}

// Runs work on a second thread while a local event loop keeps the window painting, and returns
// when it is finished. The caller's locals may therefore be captured by reference, but work must
// not touch widgets, which belong to the GUI thread. An exception from work is thrown again here,
// so callers use an ordinary try block.
void TarnuGUI::run_busy(const QString& what, const std::function<void()>& work) {
  // Set before the loop starts, since timers still fire inside it: the idle and disk timers,
  // lock() and refresh() look at this flag and leave the engine alone.
  busy_ = true;
  QApplication::setOverrideCursor(Qt::WaitCursor);
  const QString before = statusBar()->currentMessage();
  statusBar()->showMessage(what);
  if (centralWidget()) centralWidget()->setEnabled(false);
  menuBar()->setEnabled(false);
  std::exception_ptr failure;
  QEventLoop loop;
  std::thread worker([&] {
    try {
      work();
    } catch (...) {
      // An exception that left the thread function would terminate the program, so it is stored
      // and carried over to the GUI thread.
      failure = std::current_exception();
    }
    // Queued to the loop's own thread. If work ends before exec() has begun, the call waits in the
    // queue and still ends the loop; a direct quit() at that moment would be lost.
    QMetaObject::invokeMethod(&loop, [&loop] { loop.quit(); }, Qt::QueuedConnection);
  });
  // Paint and timers go on; keys and clicks wait until the work is done.
  loop.exec(QEventLoop::ExcludeUserInputEvents);
  // Joined before failure is read and before loop goes out of scope, as the worker refers to both.
  worker.join();
  if (centralWidget()) centralWidget()->setEnabled(true);
  menuBar()->setEnabled(true);
  statusBar()->showMessage(before);
  QApplication::restoreOverrideCursor();
  busy_ = false;
  // Thrown last, after the cursor, widgets and busy_ are restored, so that the caller's error
  // handler finds a working window and may call lock() or refresh().
  if (failure) std::rethrow_exception(failure);
}

// Describes the vault file well enough to notice a change. The inode shows a file replaced by
// another, size and modification time show one written in place. A file that cannot be examined
// gives the default stamp.
TarnuGUI::FileStamp TarnuGUI::vault_stamp() const {
  FileStamp st;
  struct stat sb {};
  if (::stat(options_.vault_path.c_str(), &sb) != 0) return st;
  st.exists = true;
  st.inode = static_cast<long long>(sb.st_ino);
  st.size = static_cast<long long>(sb.st_size);
  // Seconds and nanoseconds are joined in one number, so two saves within the same second can
  // still differ: 2 s and 5 ns become 2000000005.
  st.mtime_ns = static_cast<long long>(sb.st_mtim.tv_sec) * 1000000000LL + sb.st_mtim.tv_nsec;
  return st;
}

// Opens the file afresh with the password kept from the unlock and swaps the engine on success. On
// failure the old engine stays, unless the password was refused, in which case the window locks.
// The form's fields are not touched, which change_failed() relies on when it tells the user to
// save again.
bool TarnuGUI::reopen_vault() {
  if (!engine_ || busy_) return false;
  std::unique_ptr<Tarnu> fresh;
  try {
    fresh = std::make_unique<Tarnu>(master_, "argon2id", options_.vault_path);
    run_busy(QStringLiteral("Re-opening the vault\u2026"), [&] { fresh->unlock(); });
  } catch (const std::exception& e) {
    error(qs(e.what()));
    // The password no longer opens it (changed elsewhere): ask for it afresh.
    if (dynamic_cast<const WrongPassword*>(&e) != nullptr) lock();
    return false;
  }
  // Replaced only after unlock() succeeded, followed by a new stamp, or the next disk check would
  // see the same change again.
  engine_ = std::move(fresh);
  stamp_ = vault_stamp();
  refresh();
  return true;
}

// Called every two seconds while unlocked and when the window is activated. It stays out of the
// way while work is running or a dialog is open, because the handler behind that dialog may still
// be using the present engine.
void TarnuGUI::check_vault_on_disk() {
  if (!engine_ || busy_ || QApplication::activeModalWidget() != nullptr) return;
  const FileStamp now = vault_stamp();
  // A missing file is not treated as a change: the engine in memory stays in use.
  if (!now.exists || now == stamp_) return;
  if (form_dirty()) return;  // a save will offer to re-open instead
  if (reopen_vault()) status(QStringLiteral("Re-opened the vault \u2014 another program changed it"));
}

// Common end of a failed save, mark or delete. A VaultChanged error offers to re-open the file;
// any other error is just shown. The failed change is not repeated here, the user has to start it
// again.
void TarnuGUI::change_failed(const std::exception& e) {
  if (dynamic_cast<const VaultChanged*>(&e) == nullptr) {
    error(e);
    return;
  }
  if (!dialogs_->question(
          product(),
          QStringLiteral("The vault changed on disk since it was opened \u2014 another program "
                         "saved it.\n\nRe-open it now? The form keeps what it holds, so you can "
                         "save again afterwards.")))
    return;
  if (reopen_vault()) status(QStringLiteral("Re-opened the vault \u2014 the form is unchanged; save again"));
}

// Call this after a successful write, once run_busy() has returned. The new stamp keeps
// check_vault_on_disk() from taking the window's own save for a foreign one, and refresh() would
// do nothing while busy_ is set.
void TarnuGUI::after_change() {
  stamp_ = vault_stamp();
  refresh();
}

void TarnuGUI::closeEvent(QCloseEvent* event) {
  if (busy_) {  // the vault is being written; closing now would lose the change
    event->ignore();
    return;
  }
  // A password copied from here and still on the clipboard goes with the window.
  if (guard_) guard_->clear_now();
  event->accept();
}

bool TarnuGUI::event(QEvent* event) {
  if (event->type() == QEvent::WindowActivate && engine_)
    QTimer::singleShot(0, this, [this] { check_vault_on_disk(); });
  return QMainWindow::event(event);
}

// Serves two purposes, as it is installed on the application and on the search box: it restarts
// the idle countdown on user input, and it gives the search box its Escape, Down and Enter keys.
// Returning true stops the event there.
bool TarnuGUI::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::KeyPress:
    case QEvent::MouseButtonPress:
    case QEvent::MouseMove:
    case QEvent::Wheel:
      // start() without an argument begins the current interval again. A stopped timer is left
      // stopped, so input on the lock page does not set it going.
      if (idle_timer_ && idle_timer_->isActive() && engine_) idle_timer_->start();
      break;
    default:
      break;
  }
  if (watched == search_ && event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() == Qt::Key_Escape && key->modifiers() == Qt::NoModifier) {
      // Clearing the text emits textChanged, so apply_search() brings the full list back.
      search_->clear();
      return true;
    }
    if ((key->key() == Qt::Key_Down || key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) &&
        model_->rowCount() > 0) {
      list_->setFocus();
      // Making the first match current also selects it, and through select() its entry is loaded
      // into the form.
      list_->setCurrentIndex(model_->index(0));
      return true;
    }
  }
  return QMainWindow::eventFilter(watched, event);
}

// Creates the menus and the keyboard shortcuts. What needs an open vault is collected in
// vault_actions_, which lock() disables and show_unlocked() enables. Quit, settings, help and
// about are left out of it and work while locked.
void TarnuGUI::build_menus() {
  QMenuBar* bar = menuBar();
  const QString name = product();
  auto needs_vault = [this](QAction* a) {
    vault_actions_.push_back(a);
    return a;
  };

  QMenu* vault = bar->addMenu(QStringLiteral("&Vault"));
  needs_vault(vault->addAction(QStringLiteral("&Import passwords\u2026"), this, [this] { import_dialog(); }));
  needs_vault(vault->addAction(QStringLiteral("&Export CSV\u2026"), this, [this] { export_csv_dialog(); }));
  needs_vault(vault->addAction(QStringLiteral("Set up &recovery phrase\u2026"), this,
                               [this] { recovery_setup_dialog(); }));
  needs_vault(vault->addAction(QStringLiteral("Password r&otation\u2026"), this,
                               [this] { rotation_report_dialog(); }));
  needs_vault(vault->addAction(QStringLiteral("Set rotation &default\u2026"), this,
                               [this] { rotation_default_dialog(); }));
  vault->addSeparator();
  QAction* lock_action = needs_vault(vault->addAction(QStringLiteral("&Lock"), this, [this] { lock(); }));
  lock_action->setObjectName(QStringLiteral("lock"));
  lock_action->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_L));
  QAction* quit = vault->addAction(QStringLiteral("&Quit"), this, [this] { close(); });
  quit->setObjectName(QStringLiteral("quit"));
  quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));

  build_sync_backup_menu(bar);

  QMenu* settings = bar->addMenu(QStringLiteral("&Settings"));
  settings->addAction(QStringLiteral("&Clipboard clear delay\u2026"), this,
                      [this] { clipboard_delay_dialog(); });
  settings->addAction(QStringLiteral("&Auto-lock after\u2026"), this, [this] { auto_lock_dialog(); });

  QMenu* help = bar->addMenu(QStringLiteral("&Help"));
  help->addAction(QStringLiteral("&How Tarnu works\u2026"), this, [this, name] {
    show_help(QStringLiteral("HELP.md"), QStringLiteral("How ") + name + QStringLiteral(" works"));
  });
  help->addAction(QStringLiteral("&Common questions\u2026"), this,
                  [this] { show_help(QStringLiteral("FAQ.md"), QStringLiteral("Common questions")); });

  QMenu* about = bar->addMenu(QStringLiteral("&About"));
  about->addAction(QStringLiteral("&About ") + name, this, [this] { show_about(); });

  // Keyboard actions of the entry form, active anywhere in the window (a text
  // field's own Ctrl+C still copies its selected text).
  struct Key {
    const char* name;
    QKeySequence keys;
    void (TarnuGUI::*handler)();
  };
  const Key keys[] = {
      {"find", QKeySequence(Qt::CTRL | Qt::Key_F), nullptr},
      {"copy_password", QKeySequence(Qt::CTRL | Qt::Key_C), &TarnuGUI::copy_password},
      {"copy_username", QKeySequence(Qt::CTRL | Qt::Key_B), &TarnuGUI::copy_username},
      {"copy_url", QKeySequence(Qt::CTRL | Qt::Key_U), &TarnuGUI::copy_url},
      {"new_entry", QKeySequence(Qt::CTRL | Qt::Key_N), &TarnuGUI::new_entry},
  };
  for (const Key& k : keys) {
    auto* a = new QAction(this);
    a->setObjectName(QString::fromLatin1(k.name) + QStringLiteral("_key"));
    a->setShortcut(k.keys);
    a->setShortcutContext(Qt::WindowShortcut);
    // Copied because k refers to the local array, which is gone by the time the shortcut fires.
    auto handler = k.handler;
    connect(a, &QAction::triggered, this, [this, handler] {
      if (!engine_ || busy_) return;
      // Ctrl+F has no method of its own; the null handler marks it and the search box is focused
      // here with its text selected, ready to be typed over.
      if (handler == nullptr) {
        search_->setFocus();
        search_->selectAll();
      } else {
        (this->*handler)();
      }
    });
    addAction(a);
    vault_actions_.push_back(a);
  }
}

// Builds the page shown while locked. It holds nothing from the vault, and it sets lock_status_,
// where unlock_flow() shows its progress.
QWidget* TarnuGUI::build_lock_page() {
  auto* page = new QWidget();
  page->setObjectName(QStringLiteral("lock_page"));
  auto* layout = new QVBoxLayout(page);
  layout->setContentsMargins(14, 14, 14, 14);
  layout->addStretch(1);
  auto* title = new QLabel(kLockedText + product() + QStringLiteral(" is locked"), page);
  title->setObjectName(QStringLiteral("lock_title"));
  title->setFont(arial(14, true));
  title->setAlignment(Qt::AlignCenter);
  layout->addWidget(title);
  layout->addSpacing(8);
  auto* hint = new QLabel(QStringLiteral("Your entries are hidden. Unlock with your master password."), page);
  hint->setObjectName(QStringLiteral("lock_hint"));
  hint->setFont(arial(10));
  hint->setAlignment(Qt::AlignCenter);
  hint->setWordWrap(true);
  layout->addWidget(hint);
  layout->addSpacing(14);
  auto* unlock = new QPushButton(QStringLiteral("&Unlock\u2026"), page);
  unlock->setObjectName(QStringLiteral("unlock"));
  unlock->setDefault(true);
  connect(unlock, &QPushButton::clicked, this, [this] { unlock_dialog(); });
  auto* row = new QHBoxLayout();
  row->addStretch(1);
  row->addWidget(unlock);
  row->addStretch(1);
  layout->addLayout(row);
  layout->addSpacing(8);
  lock_status_ = new QLabel(page);
  lock_status_->setObjectName(QStringLiteral("lock_status"));
  lock_status_->setAlignment(Qt::AlignCenter);
  layout->addWidget(lock_status_);
  layout->addStretch(2);
  return page;
}

// Builds both pages, the timers and their connections. Called once from start(), before the first
// password question. The timers are created stopped; show_unlocked() and update_totp() start them.
void TarnuGUI::build_content() {
  pages_ = new QStackedWidget(this);
  auto* content = new QWidget(pages_);
  content->setObjectName(QStringLiteral("main_page"));
  auto* layout = new QVBoxLayout(content);
  layout->setContentsMargins(14, 14, 14, 14);
  layout->setSpacing(0);

  auto caption = [&](const QString& text) {
    auto* label = new QLabel(text, content);
    label->setFont(arial(8, true));
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    layout->addWidget(label);
    return label;
  };
  auto side_button = [&](const QString& text, const char* name, const QString& tip) {
    auto* b = new QPushButton(text, content);
    b->setObjectName(QString::fromLatin1(name));
    b->setToolTip(tip);
    // Reachable with Tab, but a mouse click does not take the focus away from the field being
    // edited.
    b->setFocusPolicy(Qt::TabFocus);
    b->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    return b;
  };

  caption(QStringLiteral("SEARCH"));
  auto* search_row = new QHBoxLayout();
  search_row->setSpacing(4);
  search_ = new QLineEdit(content);
  search_->setObjectName("search");
  search_->setFont(arial(11));
  search_->setPlaceholderText(QStringLiteral("Ctrl+F"));
  search_->installEventFilter(this);
  // Only a change of the text filters; Shift, arrows or Ctrl+A change nothing.
  connect(search_, &QLineEdit::textChanged, this, [this] { apply_search(); });
  search_row->addWidget(search_, 1);
  auto* new_button = side_button(QStringLiteral("\u271A New entry"), "new_entry",
                                 QStringLiteral("Empty the form for a new entry (Ctrl+N)"));
  connect(new_button, &QPushButton::clicked, this, [this] { new_entry(); });
  search_row->addWidget(new_button);
  layout->addLayout(search_row);
  layout->addSpacing(6);

  model_ = new EntryListModel(this);
  list_ = new QListView(content);
  list_->setObjectName("entries");
  list_->setFont(arial(10));
  list_->setSelectionMode(QAbstractItemView::SingleSelection);
  list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  list_->setUniformItemSizes(true);
  list_->setTextElideMode(Qt::ElideRight);
  // The model gets the same row height as the minimum size below is based on. With a font 16
  // pixels high a row is 20, so eight rows need 160 plus the frame at top and bottom.
  const int row = QFontMetrics(list_->font()).height() + 4;
  model_->set_row_height(row);
  list_->setModel(model_);
  // At least eight whole rows; the list takes whatever height the window adds.
  list_->setMinimumHeight(row * 8 + 2 * list_->frameWidth());
  list_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  // Connected to the selection model that setModel() has just installed, so it must come after
  // that call. Code that changes the selection without wanting to reload the form blocks this
  // object's signals.
  connect(list_->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] { select(); });
  connect(list_, &QListView::doubleClicked, this, [this](const QModelIndex& index) {
    if (!engine_ || busy_ || !index.isValid()) return;
    list_->setCurrentIndex(index);
    // Takes the stored password of the clicked row, not the text in the form, which may hold
    // unsaved edits.
    const std::string pw = json_str(model_->entry(index.row()), "password");
    if (pw.empty()) return;
    current_password_ = pw;
    try {
      guard_->copy(pw);
      status(QStringLiteral("Copied the password of ") + entry_label(model_->entry(index.row())) +
             QStringLiteral(" \u2014 clears in %1 s").arg(guard_->clear_seconds()));
    } catch (const std::exception& e) {
      error(QStringLiteral("Copy failed: ") + qs(e.what()));
    }
  });
  layout->addWidget(list_, 1);
  layout->addSpacing(2);

  due_label_ = new QLabel(content);
  due_label_->setObjectName("due_count");
  due_label_->setFont(arial(9, true));
  layout->addWidget(due_label_);
  layout->addSpacing(10);

  for (const std::string& name : FORM_FIELDS) {
    caption(QString::fromLatin1(kCaptions.at(name)));
    auto* field = new QLineEdit(content);
    field->setObjectName(qs("field_" + name));
    field->setFont(arial(11));
    // These two start out hidden, in step with masked_, and toggle_show() switches the same pair.
    if (name == "password" || name == "totp_secret") field->setEchoMode(QLineEdit::Password);
    fields_[name] = field;
    if (name == "username" || name == "url") {
      auto* r = new QHBoxLayout();
      r->setSpacing(4);
      r->addWidget(field, 1);
      if (name == "username") {
        auto* b = side_button(QStringLiteral("\U0001F4CB"), "copy_username",
                              QStringLiteral("Copy the username (Ctrl+B)"));
        connect(b, &QPushButton::clicked, this, [this] { copy_username(); });
        b->setFixedWidth(b->sizeHint().height() + 14);
        r->addWidget(b);
      } else {
        auto* b = side_button(QStringLiteral("\u2197"), "open_url",
                              QStringLiteral("Open the address in the browser (copy it: Ctrl+U)"));
        connect(b, &QPushButton::clicked, this, [this] { open_url(); });
        b->setFixedWidth(b->sizeHint().height() + 14);
        r->addWidget(b);
      }
      layout->addLayout(r);
    } else {
      layout->addWidget(field);
    }
    layout->addSpacing(6);
  }

  auto* totp_row = new QHBoxLayout();
  totp_row->setSpacing(4);
  totp_label_ = new QLabel(content);
  totp_label_->setObjectName("totp_code");
  totp_label_->setFont(arial(10, true));
  totp_row->addWidget(totp_label_, 1);
  totp_copy_ = side_button(QStringLiteral("\U0001F4CB Code"), "copy_totp",
                           QStringLiteral("Copy the current one-time code"));
  connect(totp_copy_, &QPushButton::clicked, this, [this] { copy_totp_code(); });
  totp_row->addWidget(totp_copy_);
  layout->addLayout(totp_row);
  // The row keeps its height when there is no code, so the form does not jump
  // (or the window grow) as entries with and without TOTP are selected.
  QSizePolicy keep = totp_copy_->sizePolicy();
  keep.setRetainSizeWhenHidden(true);
  totp_copy_->setSizePolicy(keep);
  totp_copy_->setVisible(false);
  totp_timer_ = new QTimer(this);
  totp_timer_->setInterval(1000);
  connect(totp_timer_, &QTimer::timeout, this, [this] { update_totp(); });

  layout->addSpacing(2);
  rotation_label_ = new QLabel(content);
  rotation_label_->setObjectName("rotation");
  rotation_label_->setFont(arial(9));
  layout->addWidget(rotation_label_);

  layout->addSpacing(4);
  auto* pair = new QHBoxLayout();
  pair->setSpacing(2);
  show_button_ = new QPushButton(kShowText, content);
  show_button_->setObjectName("show_hide");
  auto* copy = new QPushButton(QStringLiteral("\U0001F4CB Copy"), content);
  copy->setObjectName("copy");
  copy->setToolTip(QStringLiteral("Copy the password (Ctrl+C)"));
  pair->addWidget(show_button_, 1);
  pair->addWidget(copy, 1);
  layout->addLayout(pair);
  layout->addSpacing(4);
  connect(show_button_, &QPushButton::clicked, this, [this] { toggle_show(); });
  connect(copy, &QPushButton::clicked, this, [this] { copy_password(); });

  layout->addSpacing(12);
  auto* line = new QFrame(content);
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Sunken);
  layout->addWidget(line);
  layout->addSpacing(12);

  struct Action {
    const char* text;
    const char* name;
    void (TarnuGUI::*handler)();
  };
  const Action actions[] = {{"SAVE MY PASSWORD", "save", &TarnuGUI::save_my_password},
                            {"GENERATE && SAVE", "generate", &TarnuGUI::generate_and_save},
                            {"MARK AS CHANGED TODAY", "mark_changed", &TarnuGUI::mark_changed_today},
                            {"DELETE ENTRY", "delete", &TarnuGUI::delete_entry}};
  for (const Action& a : actions) {
    auto* button = new QPushButton(QString::fromLatin1(a.text), content);
    button->setObjectName(QString::fromLatin1(a.name));
    // Copied for the lambda, since the actions array ends with this function.
    auto handler = a.handler;
    connect(button, &QPushButton::clicked, this, [this, handler] { (this->*handler)(); });
    layout->addSpacing(2);
    layout->addWidget(button);
    layout->addSpacing(2);
  }

  layout->addSpacing(8);
  const auto& b = brand::brand();
  auto* footer = new QLabel(qs("Secured by " + b.PRODUCT_NAME + " | " + b.DOMAIN), content);
  footer->setObjectName("footer");
  footer->setFont(arial(8));
  layout->addWidget(footer);
  layout->addSpacing(8);

  // The order fixes the page numbers used elsewhere: 0 for the entries, 1 for the lock page.
  pages_->addWidget(content);
  pages_->addWidget(build_lock_page());
  setCentralWidget(pages_);
  statusBar()->setObjectName(QStringLiteral("status"));

  idle_timer_ = new QTimer(this);
  // Single-shot: it runs out once after a period without input, and eventFilter() starts it over
  // on activity.
  idle_timer_->setSingleShot(true);
  connect(idle_timer_, &QTimer::timeout, this, [this] {
    // Locking during a write would be refused by lock(), and a single-shot timer would not come
    // back by itself, so it is set to try again in a second.
    if (busy_) {
      idle_timer_->start(1000);
      return;
    }
    lock();
  });
  disk_timer_ = new QTimer(this);
  disk_timer_->setInterval(2000);
  connect(disk_timer_, &QTimer::timeout, this, [this] { check_vault_on_disk(); });
}

// Returns the vault's rotation default, or a null Json when none is set. Needs an unlocked vault,
// as engine_ is used without a check.
Json TarnuGUI::vault_default() {
  Json settings = engine_->vault_settings();
  auto it = settings.find("default_rotate_days");
  return it == settings.end() ? Json() : *it;
}

// Collects the fields by name with spaces at both ends removed, so " mail " and "mail" compare as
// equal and saves store the trimmed text. The result is a copy that a worker thread can read
// without touching the widgets.
std::map<std::string, std::string> TarnuGUI::read_form() const {
  std::map<std::string, std::string> form;
  for (const auto& [name, field] : fields_) form[name] = field->text().trimmed().toStdString();
  return form;
}

// An empty username means "not specified" and becomes nullopt, which leaves the choice of entry to
// the engine. Throws if the form lacks the username field.
std::optional<std::string> TarnuGUI::username_or_any(const std::map<std::string, std::string>& form) {
  const std::string& u = form.at("username");
  if (u.empty()) return std::nullopt;
  return u;
}

void TarnuGUI::set_field(const std::string& name, const std::string& value) {
  QLineEdit* f = fields_.at(name);
  f->setText(qs(value));
  f->setCursorPosition(0);  // a long value shows its beginning
}

// Makes the present contents the clean state. It belongs after the last change to the fields, or
// form_dirty() would report edits the user did not make.
void TarnuGUI::remember_form() { baseline_ = read_form(); }

// Compares trimmed text, so added outer spaces do not count as an edit. Before the fields are
// built the answer is false.
bool TarnuGUI::form_dirty() const { return !fields_.empty() && read_form() != baseline_; }

// Empties the form and forgets the shown entry without asking about unsaved text; callers that
// want to keep edits test form_dirty() first.
void TarnuGUI::clear_form() {
  {
    // With signals on, dropping the selection would call select() in the middle of the clearing.
    const QSignalBlocker block(list_->selectionModel());
    list_->clearSelection();
    list_->setCurrentIndex(QModelIndex());
  }
  for (const std::string& name : FORM_FIELDS) fields_.at(name)->clear();
  rotation_label_->clear();
  shown_entry_.reset();
  current_password_.clear();
  // Runs after shown_entry_ is reset, so it finds no secret, hides the code and stops its timer.
  update_totp();
  remember_form();
}

void TarnuGUI::new_entry() {
  if (!engine_ || busy_) return;
  clear_form();
  fields_.at("service")->setFocus();
}

// Reloads the list from the engine and updates the count of due passwords. The selection is
// dropped but the form is left as it is, so edits survive a re-opened vault. Failures go to
// standard error through report_uncaught().
void TarnuGUI::refresh() {
  if (!engine_ || busy_) return;
  report_uncaught("refreshing the list", [this] {
    const Json def = vault_default();
    {
      const QSignalBlocker block(list_->selectionModel());
      model_->set_query(search_->text().trimmed().toStdString());
      model_->set_entries(engine_->list_entries(), def);
      list_->clearSelection();
    }
    const int64_t due = model_->due_count();
    due_label_->setText(due > 0 ? QString::number(due) +
                                      QStringLiteral(" password(s) due for a change \u2014 see "
                                                     "Vault \u2192 Password rotation")
                                : QString());
  });
}

// Filters the entries already in the model and does not ask the engine again.
void TarnuGUI::apply_search() {
  if (!engine_ || busy_) return;
  {
    const QSignalBlocker block(list_->selectionModel());
    model_->set_query(search_->text().trimmed().toStdString());
    list_->clearSelection();
  }
  // A new search leaves no entry in the form that the list may no longer show;
  // something typed and not yet saved stays.
  if (!form_dirty()) clear_form();
}

// Returns a copy of the entry in the selected row, so it stays valid when the list is reloaded. No
// selection, or a row beyond the filtered list, gives nullopt.
std::optional<Json> TarnuGUI::selected_entry() const {
  const QModelIndexList rows = list_->selectionModel()->selectedRows();
  if (rows.isEmpty()) return std::nullopt;
  const int row = rows.first().row();
  if (row < 0 || row >= model_->rowCount()) return std::nullopt;
  return model_->entry(row);
}

// Loads an entry into the form. The fields are filled before remember_form() so the form starts
// out clean, and shown_entry_ is set before update_totp(), which takes the secret from there.
void TarnuGUI::show_entry(const Json& entry) {
  for (const std::string& name : FORM_FIELDS) set_field(name, json_str(entry, name.c_str()));
  current_password_ = json_str(entry, "password");
  rotation_label_->setText(qs(rotation_line(entry, vault_default())));
  shown_entry_ = entry;
  remember_form();
  update_totp();
}

void TarnuGUI::select() {
  if (!engine_ || busy_) return;
  report_uncaught("showing the entry", [this] {
    std::optional<Json> entry = selected_entry();
    // An emptied selection leaves the form as it is.
    if (!entry) return;
    show_entry(*entry);
  });
}

// Brings the one-time code line up to date and runs its one-second timer as long as an entry with
// a secret is shown. The secret comes from shown_entry_, not from the field, so one that is being
// typed has no effect yet.
void TarnuGUI::update_totp() {
  if (totp_label_ == nullptr) return;
  const std::string secret = shown_entry_ ? json_str(*shown_entry_, "totp_secret") : std::string();
  if (secret.empty() || !engine_) {
    totp_copy_->setVisible(false);
    totp_label_->clear();
    totp_timer_->stop();
    return;
  }
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  try {
    const std::string code = totp::totp_now(secret, static_cast<double>(now));
    // Seconds until the next code, with 30-second steps counted from the Unix epoch. At time 100,
    // 100 % 30 is 10 and 20 s are left; at 120 a new step begins and 30 s are shown.
    const int64_t left = 30 - now % 30;
    // Split after three digits for reading: "123456" is shown as "123 456".
    totp_label_->setText(QStringLiteral("One-time code  ") + qs(code.substr(0, 3)) + ' ' +
                         qs(code.substr(3)) + QStringLiteral("  \u00B7  %1 s left").arg(left));
    totp_copy_->setEnabled(true);
  } catch (const std::exception&) {
    totp_label_->setText(QStringLiteral("One-time code: the TOTP secret is not valid base32"));
    // Without a valid code there is nothing to copy, but the button stays visible and greyed out
    // beside the explanation.
    totp_copy_->setEnabled(false);
  }
  totp_copy_->setVisible(true);
  if (!totp_timer_->isActive()) totp_timer_->start();
}

void TarnuGUI::copy_totp_code() {
  if (!engine_ || busy_ || !shown_entry_) return;
  const std::string secret = json_str(*shown_entry_, "totp_secret");
  if (secret.empty()) return;
  try {
    // Computed at the click instead of taken from the label, so a code that has just expired is
    // not copied.
    const std::string code = totp::totp_now(secret);
    guard_->copy(code);
    status(QStringLiteral("One-time code copied \u2014 clears in %1 s").arg(guard_->clear_seconds()));
  } catch (const std::exception& e) {
    error(QStringLiteral("Copy failed: ") + qs(e.what()));
  }
}

void TarnuGUI::toggle_show() {
  masked_ = !masked_;
  // The TOTP secret is as much a secret as the password: one switch for both.
  for (const char* name : {"password", "totp_secret"})
    fields_.at(name)->setEchoMode(masked_ ? QLineEdit::Password : QLineEdit::Normal);
  show_button_->setText(masked_ ? kShowText : kHideText);
}

// Copies the password field or, if that is empty, the password last loaded, copied or generated.
// With neither, nothing happens and the clipboard stays as it was. The copy goes through the
// guard, which clears it after the set delay.
void TarnuGUI::copy_password() {
  if (!engine_ || busy_) return;
  std::string value = fields_.at("password")->text().toStdString();  // exactly as typed
  if (value.empty()) value = current_password_;
  if (value.empty()) return;
  current_password_ = value;
  try {
    guard_->copy(value);
  } catch (const std::exception& e) {
    error(QStringLiteral("Copy failed: ") + qs(e.what()));
    return;
  }
  status(QStringLiteral("Copied \u2014 clears in %1 s").arg(guard_->clear_seconds()));
}

// Usernames and addresses are not secrets: they go to the clipboard as they
// are, without the guard's timer (and leave a pending password's timer alone).
void TarnuGUI::copy_plain(const std::string& text, const QString& what) {
  if (text.empty()) return;
  try {
    // A write function given in the options takes the place of the system clipboard.
    if (options_.clipboard.write)
      options_.clipboard.write(text);
    else
      QGuiApplication::clipboard()->setText(qs(text));
  } catch (const std::exception& e) {
    error(QStringLiteral("Copy failed: ") + qs(e.what()));
    return;
  }
  status(what + QStringLiteral(" copied"));
}

void TarnuGUI::copy_username() {
  if (!engine_ || busy_) return;
  copy_plain(read_form().at("username"), QStringLiteral("Username"));
}

void TarnuGUI::copy_url() {
  if (!engine_ || busy_) return;
  copy_plain(read_form().at("url"), QStringLiteral("URL"));
}

// Opens the address in the form, saved or not, after checking that it is a web address.
void TarnuGUI::open_url() {
  if (!engine_ || busy_) return;
  QString text = qs(read_form().at("url"));
  if (text.isEmpty()) return;
  // "github.com" alone is meant as a web address, not a local file.
  if (!text.contains(QStringLiteral("://"))) text = QStringLiteral("https://") + text;
  const QUrl url(text, QUrl::StrictMode);
  const QString scheme = url.scheme().toLower();
  if (!url.isValid() || (scheme != QStringLiteral("https") && scheme != QStringLiteral("http"))) {
    warn(QStringLiteral("Only web addresses (http or https) are opened from here."));
    return;
  }
  dialogs_->open_url(url);
  status(QStringLiteral("Opened ") + url.toString());
}

// Saves the form, either as a new entry or over the one the engine finds for this service and
// username. The lookup comes first because it decides between update and add and supplies the
// stored values that the question is built from.
void TarnuGUI::save_my_password() {
  if (!engine_ || busy_) return;
  const auto form = read_form();
  const std::string& service = form.at("service");
  if (service.empty() || form.at("password").empty()) {
    warn(QStringLiteral("Service and password are both required."));
    return;
  }
  const auto username = username_or_any(form);
  std::optional<Json> existing;
  try {
    existing = engine_->get_entry(service, username);
  } catch (const NotFoundError&) {
  } catch (const std::exception& e) {
    error(e);
    return;
  }
  QString saved_label;
  if (existing) {
    // Replacing a stored password, or emptying a stored field, is asked first;
    // the question names the entry that would change, whatever was typed.
    const QString target = entry_label(*existing);
    const std::string old_password = json_str(*existing, "password");
    // An unchanged password, or one filled in where none was stored, replaces nothing and needs no
    // question.
    const bool replaces = !old_password.empty() && old_password != form.at("password");
    QStringList cleared;
    for (const char* name : {"url", "notes", "totp_secret"})
      if (!json_str(*existing, name).empty() && form.at(name).empty())
        cleared << QString::fromLatin1(kClearedNames.at(name));
    // Same password with the URL emptied asks "Clear the URL of ...?". A new password with URL and
    // notes emptied asks "Replace the password of ...?" and adds "This also clears its URL and
    // notes." Other edits are saved without a question.
    if (replaces || !cleared.isEmpty()) {
      QString question = replaces ? QStringLiteral("Replace the password of ") + target + '?'
                                  : QStringLiteral("Clear the ") + join_names(cleared) +
                                        QStringLiteral(" of ") + target + '?';
      if (replaces && !cleared.isEmpty())
        question += QStringLiteral("\nThis also clears its ") + join_names(cleared) + '.';
      if (!dialogs_->question(product(), question)) {
        status(QStringLiteral("Nothing saved"));
        return;
      }
    }
    saved_label = target;
  } else {
    Json e = Json::object();
    e["service"] = service;
    e["username"] = form.at("username");
    saved_label = entry_label(e);
  }
  try {
    run_busy(QStringLiteral("Saving\u2026"), [&] {
      if (existing) {
        // The four fields are passed even when empty, and an empty one clears the stored value;
        // that is the reason for the question above. Service and username identify the entry and
        // are not changed.
        engine_->update_entry(service, username,
                              Json{{"password", form.at("password")},
                                   {"url", form.at("url")},
                                   {"notes", form.at("notes")},
                                   {"totp_secret", form.at("totp_secret")}});
      } else {
        Json fields = Json::object();
        for (const std::string& name : FORM_FIELDS)
          if (name != "service") fields[name] = form.at(name);
        engine_->add_entry(make_entry(service, fields));
      }
    });
  } catch (const std::exception& e) {
    change_failed(e);
    return;
  }
  after_change();
  // What is in the form is now what is stored, so it no longer counts as edited. On failure this
  // is skipped and the edits remain.
  remember_form();
  status(QStringLiteral("Saved ") + saved_label);
}

// Creates a password and saves it with the form's other fields. A password typed in the form is
// not used. The form shows the new one only after the save has succeeded.
void TarnuGUI::generate_and_save() {
  if (!engine_ || busy_) return;
  const auto form = read_form();
  const std::string& service = form.at("service");
  if (service.empty()) {
    warn(QStringLiteral("Service is required."));
    return;
  }
  // The engine updates the entry with exactly this service and username.
  std::optional<Json> existing;
  try {
    existing = engine_->get_entry(service, form.at("username"));
  } catch (const NotFoundError&) {
  } catch (const std::exception& e) {
    error(e);
    return;
  }
  QString target;
  if (existing) {
    target = entry_label(*existing);
    QStringList cleared;
    // The TOTP secret is left out here, in contrast to save_my_password(), because this save keeps
    // the stored one.
    for (const char* name : {"url", "notes"})
      if (!json_str(*existing, name).empty() && form.at(name).empty())
        cleared << QString::fromLatin1(kClearedNames.at(name));
    QString question = QStringLiteral("Replace the password of ") + target +
                       QStringLiteral(" with a new generated one?");
    if (!cleared.isEmpty())
      question += QStringLiteral("\nThis also clears its ") + join_names(cleared) + '.';
    // An entry without a password and with nothing to clear loses nothing, so it is updated
    // without asking.
    if (!json_str(*existing, "password").empty() || !cleared.isEmpty()) {
      if (!dialogs_->question(product(), question)) {
        status(QStringLiteral("Nothing saved"));
        return;
      }
    }
  } else {
    Json e = Json::object();
    e["service"] = service;
    e["username"] = form.at("username");
    target = entry_label(e);
  }
  SecretString password;
  try {
    password = Tarnu::generate_password();
    Json fields = Json{{"username", form.at("username")}, {"url", form.at("url")}, {"notes", form.at("notes")}};
    // A new entry takes the TOTP secret typed in the form; an existing one
    // keeps its stored secret, which the form then shows.
    if (!existing) fields["totp_secret"] = form.at("totp_secret");
    run_busy(QStringLiteral("Saving\u2026"), [&] { engine_->save_password(service, password.str(), fields); });
  } catch (const std::exception& e) {
    change_failed(e);
    return;
  }
  // The form is brought in line with what was stored before remember_form() below, so the
  // generated password does not appear as an unsaved edit.
  set_field("password", password.str());
  if (existing) set_field("totp_secret", json_str(*existing, "totp_secret"));
  current_password_ = password.str();
  after_change();
  remember_form();
  status(QStringLiteral("Generated and saved a new password for ") + target);
}

// Records a password change made elsewhere, without saving the form. Since other edits may still
// be unsaved, remember_form() is not called and they go on counting as such.
void TarnuGUI::mark_changed_today() {
  if (!engine_ || busy_) return;
  const auto form = read_form();
  const std::string& service = form.at("service");
  if (service.empty()) return;
  Json entry;
  try {
    run_busy(QStringLiteral("Saving\u2026"),
             [&] { entry = engine_->mark_password_changed(service, username_or_any(form)); });
    rotation_label_->setText(qs(rotation_line(entry, vault_default())));
  } catch (const std::exception& e) {
    change_failed(e);
    return;
  }
  after_change();
  status(QStringLiteral("Marked ") + entry_label(entry) + QStringLiteral(" as changed today"));
}

void TarnuGUI::delete_entry() {
  if (!engine_ || busy_) return;
  // The selected row names the entry; without one, the form's service and
  // username (or any) do, as the engine resolves them.
  std::optional<Json> target = selected_entry();
  if (!target) {
    const auto form = read_form();
    if (form.at("service").empty()) return;
    try {
      target = engine_->get_entry(form.at("service"), username_or_any(form));
    } catch (const std::exception& e) {
      error(e);
      return;
    }
  }
  // The label is made before the deletion, for use both in the question and in the final message.
  const QString label = entry_label(*target);
  if (!dialogs_->question(product(), QStringLiteral("Delete ") + label + '?')) return;
  try {
    run_busy(QStringLiteral("Deleting\u2026"), [&] {
      // Uses the names stored in the entry, so what is deleted is what the question named, even if
      // the form says something else.
      engine_->delete_entry(json_str(*target, "service"), json_str(*target, "username"));
    });
  } catch (const std::exception& e) {
    change_failed(e);
    return;
  }
  // The form goes too, unsaved edits included, so that the deleted entry's password does not stay
  // on display.
  clear_form();
  after_change();
  status(QStringLiteral("Deleted ") + label);
}

// Changes the idle delay at once and then tries to store it. It can be used while locked; the new
// interval then waits for the next unlock.
void TarnuGUI::auto_lock_dialog() {
  std::optional<int> answer = dialogs_->int_input(
      QStringLiteral("Auto-lock"),
      QStringLiteral("Lock the vault after how many minutes without use?\n"
                     "(Shortest %1, longest %2. Default is %3.)")
          .arg(AUTO_LOCK_MIN_MINUTES)
          .arg(AUTO_LOCK_MAX_MINUTES)
          .arg(AUTO_LOCK_DEFAULT_MINUTES),
      auto_lock_minutes_, AUTO_LOCK_MIN_MINUTES, AUTO_LOCK_MAX_MINUTES);
  if (!answer) return;
  auto_lock_minutes_ = clamp_minutes(Json(*answer));
  idle_timer_->setInterval(auto_lock_minutes_ * 60 * 1000);
  // Restarted only while unlocked, since a locked window has nothing to lock.
  if (engine_) idle_timer_->start();
  try {
    save_auto_lock_minutes(auto_lock_minutes_, options_.preferences_path);
  } catch (const std::exception& e) {
    error(QStringLiteral("The setting applies now but could not be saved: ") + qs(e.what()));
    return;
  }
  status(QStringLiteral("Locks after %1 minute(s) without use").arg(auto_lock_minutes_));
}

// Available after the first unlock, when guard_ exists. The new delay is given to the guard first;
// a failure to store it is written to standard error and the guard keeps the delay.
void TarnuGUI::clipboard_delay_dialog() {
  if (!guard_) return;
  // The numbers in the text are written out, while the limits come from constants: whoever changes
  // one has to change the other.
  std::optional<int> answer = dialogs_->int_input(
      QStringLiteral("Clipboard clear delay"),
      QStringLiteral("Clear copied passwords after how many seconds?\n"
                     "(Shortest 60, longest 300. Default is 60.)"),
      guard_->clear_seconds(), CLIPBOARD_CLEAR_MIN_SECONDS, CLIPBOARD_CLEAR_MAX_SECONDS);
  if (!answer) return;
  guard_->set_clear_seconds(*answer);
  report_uncaught("saving the clipboard delay", [this] {
    // Stores the value read back from the guard, so the file agrees with the delay actually in
    // use.
    save_clipboard_clear_seconds(guard_->clear_seconds(), options_.preferences_path);
  });
}

}  // namespace tarnu::gui
