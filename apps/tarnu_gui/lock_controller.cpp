#include "lock_controller.h"

#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QTimer>

#include "busy_work.h"
#include "dialogs.h"
#include "feedback.h"
#include "preferences.h"
#include "qt_strings.h"
#include "restore_flow.h"
#include "session_watch.h"
#include "vault_path.h"
#include "tarnu/tarnu.h"

namespace tarnu::gui {

namespace {

// How often the vault file is looked at for another program's save.
constexpr int kDiskCheckMs = 2000;
// How soon a lock that had to wait (for slow work, or for a dialog of the
// window still using the vault) is tried again.
constexpr int kLockRetryMs = 1000;
// How soon a lock that closed the open dialogs looks again: once their
// handlers have returned (a handler may open a second box after the first).
constexpr int kLockAfterDialogsMs = 50;

}  // namespace

LockController::LockController(LockView& view, Feedback& feedback, BusyWork& work,
                               std::string vault_path)
    : view_(view), feedback_(feedback), work_(work), vault_path_(std::move(vault_path)),
      auto_lock_minutes_(AUTO_LOCK_DEFAULT_MINUTES) {
  idle_timer_ = new QTimer(this);
  idle_timer_->setSingleShot(true);
  connect(idle_timer_, &QTimer::timeout, this, [this] {
    if (work_.busy()) {
      idle_timer_->start(kLockRetryMs);
      return;
    }
    lock(Reason::Idle);
  });
  // The screen locker locks the vault too; nothing asks, as with the idle time.
  session_ = new SessionWatch(this);
  connect(session_, &SessionWatch::lock_requested, this, [this] { lock(Reason::Session); });
  disk_timer_ = new QTimer(this);
  disk_timer_->setInterval(kDiskCheckMs);
  connect(disk_timer_, &QTimer::timeout, this, [this] { check_vault_on_disk(); });
}

LockController::~LockController() {
  if (watching_) qApp->removeEventFilter(this);
}

// ---------------------------------------------------------------- unlock

bool LockController::unlock_flow() {
  bool chosen = false;  // how a first start goes is asked once
  for (;;) {
    const bool first_start = !path_exists(vault_path_);
    if (first_start && !chosen) {
      switch (first_start_choice()) {
        case FirstStart::Create: chosen = true; break;
        case FirstStart::Restored: chosen = true; continue;  // now a vault to unlock
        case FirstStart::AskAgain: continue;
        case FirstStart::Cancel: return false;
      }
    }
    std::optional<SecretString> password = ask_master_password();
    if (!password) return false;
    std::unique_ptr<Tarnu> engine;
    try {
      // The constructor checks the password's length before anything is written.
      engine = std::make_unique<Tarnu>(*password, "argon2id", vault_path_);
    } catch (const std::exception& e) {
      unlock_failed_ = true;
      feedback_.error(qs(e.what()));
      continue;
    }
    Next next = first_start ? confirm_new_password(*password) : Next::Proceed;
    if (next == Next::Proceed) next = unlock_engine(*engine);
    // Given up on the way (a prompt cancelled), the phrase leaves the
    // password prompt to try again.
    if (next == Next::UseRecovery && recovery_flow()) return true;
    if (next == Next::UseRecovery) continue;
    if (next == Next::AskAgain) continue;
    if (next == Next::GiveUp) return false;
    unlock_failed_ = false;
    engine_ = std::move(engine);
    master_ = std::move(*password);
    stamp_ = vault_identity();
    return true;
  }
}

LockController::FirstStart LockController::first_start_choice() {
  const int answer = feedback_.dialogs().choose(
      Feedback::product(),
      QStringLiteral("There is no vault at ") + display_vault_path(vault_path_) +
          QStringLiteral(" yet.\n\nCreate a new, empty vault, or restore one from a backup package "
                         "(after losing a device, say)?"),
      {QStringLiteral("Create a new vault"), QStringLiteral("Restore from a backup package"),
       QStringLiteral("Cancel")});
  if (answer == 0) return FirstStart::Create;
  if (answer != 1) return FirstStart::Cancel;
  return restore_from_package(feedback_, work_, vault_path_) ? FirstStart::Restored
                                                              : FirstStart::AskAgain;
}

std::optional<SecretString> LockController::ask_master_password() {
  std::optional<QString> typed = feedback_.dialogs().text_input(
      Feedback::product(), QStringLiteral("Enter Master Password:"), true);
  if (!typed || typed->isEmpty()) return std::nullopt;
  SecretString password(typed->toStdString());
  typed->fill(QChar(0));
  return password;
}

LockController::Next LockController::confirm_new_password(const SecretString& password) {
  std::optional<QString> again = feedback_.dialogs().text_input(
      Feedback::product(),
      QStringLiteral("This creates a new vault. Type the master password again to confirm:"), true);
  if (!again) return Next::GiveUp;
  const bool same = again->toStdString() == password.view();
  again->fill(QChar(0));
  if (same) return Next::Proceed;
  feedback_.warn(QStringLiteral("The two passwords differ, so no vault was created. Please choose "
                                "the master password again."));
  return Next::AskAgain;
}

LockController::Next LockController::unlock_engine(Tarnu& engine) {
  try {
    view_.show_unlock_progress(QStringLiteral("Unlocking\u2026"));
    work_.run(QStringLiteral("Unlocking\u2026"), [&] { engine.unlock(); });
    return Next::Proceed;
  } catch (const std::exception& e) {
    unlock_failed_ = true;
    view_.show_unlock_progress(QString());
    if (dynamic_cast<const WrongPassword*>(&e) != nullptr)
      if (const std::optional<Next> offered = offer_recovery(e)) return *offered;
    feedback_.error(qs(e.what()));
    // Another try helps only when it was the password; a damaged or
    // unreadable vault stays so.
    if (dynamic_cast<const WrongPassword*>(&e) != nullptr ||
        dynamic_cast<const ValueError*>(&e) != nullptr)
      return Next::AskAgain;
    return Next::GiveUp;
  }
}

void LockController::enter_unlocked() {
  idle_timer_->setInterval(auto_lock_minutes_ * 60 * 1000);
  if (auto_lock_minutes_ != AUTO_LOCK_OFF) idle_timer_->start();
  disk_timer_->start();
  view_.show_unlocked();
}

void LockController::unlock_dialog() {
  if (engine_ || work_.busy()) return;
  if (!unlock_flow()) return;
  enter_unlocked();
  feedback_.status(QStringLiteral("Unlocked"));
}

bool LockController::open_other(const std::string& path) {
  if (work_.busy()) return false;
  if (engine_) lock(Reason::User);
  if (engine_) return false;  // cancelled at the question about typed changes
  vault_path_ = path;
  stamp_.reset();
  unlock_failed_ = false;
  view_.show_vault_path(path);
  view_.show_unlock_progress(QString());
  if (unlock_flow()) {
    enter_unlocked();
    feedback_.status(QStringLiteral("Unlocked"));
  }
  return true;
}

bool LockController::unlock_typed(QString typed) {
  if (engine_ || work_.busy()) return engine_ != nullptr;
  SecretString password(typed.toStdString());
  typed.fill(QChar(0));
  // With the file gone the engine would make a new vault of whatever was
  // typed once; the box flow asks for a new password twice.
  if (password.view().empty() || !path_exists(vault_path_)) {
    unlock_dialog();
    return engine_ != nullptr;
  }
  std::unique_ptr<Tarnu> engine;
  try {
    engine = std::make_unique<Tarnu>(password, "argon2id", vault_path_);
    view_.show_unlock_progress(QStringLiteral("Unlocking\u2026"));
    work_.run(QStringLiteral("Unlocking\u2026"), [&] { engine->unlock(); });
  } catch (const std::exception& e) {
    unlock_failed_ = true;
    view_.show_unlock_progress(error_text(e));
    return false;
  }
  unlock_failed_ = false;
  engine_ = std::move(engine);
  master_ = std::move(password);
  stamp_ = vault_identity();
  enter_unlocked();
  feedback_.status(QStringLiteral("Unlocked"));
  return true;
}

void LockController::change_master_dialog() {
  if (!engine_ || work_.busy()) return;
  Dialogs& d = feedback_.dialogs();
  auto ask = [&](const QString& prompt) -> std::optional<SecretString> {
    std::optional<QString> typed = d.text_input(Feedback::product(), prompt, true);
    if (!typed || typed->isEmpty()) return std::nullopt;
    SecretString out(typed->toStdString());
    typed->fill(QChar(0));
    return out;
  };
  const std::optional<SecretString> current = ask(QStringLiteral("Current master password:"));
  if (!current) return;
  if (!(*current == master_)) {
    feedback_.error(QStringLiteral("That is not the current master password; nothing was changed."));
    return;
  }
  const std::optional<SecretString> fresh =
      ask(QStringLiteral("New master password (at least 12 characters):"));
  if (!fresh) return;
  const std::optional<SecretString> again = ask(QStringLiteral("Type the new master password again:"));
  if (!again) return;
  // A typo in the only copy would lock the owner out of the vault.
  if (!(*again == *fresh)) {
    feedback_.warn(QStringLiteral("The two passwords differ, so the master password was not changed."));
    return;
  }
  try {
    work_.run(QStringLiteral("Changing the master password\u2026"), [&] { engine_->change_master(*fresh); });
  } catch (const std::exception& e) {
    change_failed(e);
    return;
  }
  master_ = *fresh;
  note_own_save();
  feedback_.info(QStringLiteral("Master password changed. Use the new one from now on."));
}

// ---------------------------------------------------------------- lock

bool LockController::close_open_dialogs() {
  bool closed = false;
  for (QWidget* w : QApplication::topLevelWidgets()) {
    auto* dialog = qobject_cast<QDialog*>(w);
    if (dialog == nullptr || !dialog->isVisible()) continue;
    dialog->reject();
    closed = true;
  }
  return closed;
}

void LockController::lock(Reason reason) {
  // Slow work holds the vault; the idle timer tries again after it.
  if (!engine_ || work_.busy()) return;
  // A dialog's handler still holds on to the vault: close the dialogs (their
  // handlers see Cancel and return) and lock once they are gone.
  if (close_open_dialogs() || QApplication::activeModalWidget() != nullptr) {
    QTimer::singleShot(kLockAfterDialogsMs, this, [this, reason] { lock(reason); });
    return;
  }
  QString note;
  if (view_.holds_unsaved_changes()) {
    if (reason == Reason::User && !view_.settle_unsaved_changes()) return;
    // Nothing may hold off the idle or screen lock: what was typed goes with
    // the form, and the page says so.
    if (reason == Reason::Idle)
      note = QStringLiteral("Locked after %1 idle minutes \u2014 the changes typed into the form "
                            "were not saved.").arg(auto_lock_minutes_);
    if (reason == Reason::Session)
      note = QStringLiteral("Locked with the screen \u2014 the changes typed into the form were not "
                            "saved.");
  }
  if (!engine_) return;  // the save above re-opened and failed
  idle_timer_->stop();
  disk_timer_->stop();
  engine_.reset();
  master_ = SecretString();
  view_.show_locked();
  if (!note.isEmpty()) view_.show_unlock_progress(note);
}

void LockController::watch_activity() {
  if (watching_) return;
  qApp->installEventFilter(this);
  watching_ = true;
}

void LockController::set_auto_lock_minutes(int minutes) {
  auto_lock_minutes_ = clamp_auto_lock_minutes(Json(minutes));
  if (auto_lock_minutes_ == AUTO_LOCK_OFF) {
    idle_timer_->stop();
    return;
  }
  idle_timer_->setInterval(auto_lock_minutes_ * 60 * 1000);
  if (engine_) idle_timer_->start();
}

bool LockController::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::KeyPress:
    case QEvent::MouseButtonPress:
    case QEvent::MouseMove:
    case QEvent::Wheel:
      if (idle_timer_->isActive() && engine_) idle_timer_->start();
      break;
    default:
      break;
  }
  return QObject::eventFilter(watched, event);
}

// ---------------------------------------------------------------- the file on disk

std::optional<FileIdentity> LockController::vault_identity() const {
  try {
    return file_identity(vault_path_);
  } catch (const FileError&) {
    // A file that cannot be looked at (its folder unreadable) is one there is
    // nothing to re-open from, as when it is gone.
    return std::nullopt;
  }
}

bool LockController::reopen_vault() {
  if (!engine_ || work_.busy()) return false;
  std::unique_ptr<Tarnu> fresh;
  try {
    fresh = std::make_unique<Tarnu>(master_, "argon2id", vault_path_);
    work_.run(QStringLiteral("Re-opening the vault\u2026"), [&] { fresh->unlock(); });
  } catch (const std::exception& e) {
    feedback_.error(qs(e.what()));
    // The password no longer opens it (changed elsewhere): ask for it afresh.
    if (dynamic_cast<const WrongPassword*>(&e) != nullptr) lock();
    return false;
  }
  engine_ = std::move(fresh);
  stamp_ = vault_identity();
  view_.show_reopened();
  return true;
}

void LockController::check_vault_on_disk() {
  if (!engine_ || work_.busy() || QApplication::activeModalWidget() != nullptr) return;
  const std::optional<FileIdentity> now = vault_identity();
  if (!now || now == stamp_) return;
  if (view_.holds_unsaved_changes()) return;  // a save will offer to re-open instead
  if (reopen_vault())
    feedback_.status(QStringLiteral("Re-opened the vault \u2014 another program changed it"));
}

void LockController::change_failed(const std::exception& e) {
  if (dynamic_cast<const VaultChanged*>(&e) == nullptr) {
    feedback_.error(e);
    return;
  }
  if (!feedback_.ask(QStringLiteral("The vault changed on disk since it was opened \u2014 another "
                                    "program saved it.\n\nRe-open it now? The form keeps what it "
                                    "holds, so you can save again afterwards.")))
    return;
  if (reopen_vault())
    feedback_.status(QStringLiteral("Re-opened the vault \u2014 the form is unchanged; save again"));
}

}  // namespace tarnu::gui
