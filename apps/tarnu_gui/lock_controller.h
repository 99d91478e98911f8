// Locking and unlocking the window's vault, and keeping the open vault the one
// on disk. The controller holds the open engine and the master password it
// was opened with: locking drops both (by hand, or after an idle time that any
// key or pointer activity in the program postpones), unlocking asks for the
// password again. While the vault is open it watches the file, and re-opens
// the vault with the same password when another program saved it.
//
// What the window shows at each of these moments is the window's business; the
// controller tells it through LockView.
#pragma once

#include <QObject>
#include <QString>

#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "base/fileio.h"
#include "crypto/secret.h"

class QTimer;

namespace tarnu {
class Tarnu;
}

namespace tarnu::gui {

class BusyWork;
class Feedback;
class SessionWatch;

// What the lock controller asks of the window it locks.
class LockView {
 public:
  virtual ~LockView() = default;
  // The vault is closed: forget everything it showed and show the locked page.
  virtual void show_locked() = 0;
  // The vault is open: show its entries over an empty form.
  virtual void show_unlocked() = 0;
  // The vault was opened afresh from disk: show its entries, keep the form.
  virtual void show_reopened() = 0;
  // True when the form holds something typed and not saved.
  virtual bool holds_unsaved_changes() const = 0;
  // Asks what to do with typed changes (save, discard or cancel) before the
  // form goes; true when it may go.
  virtual bool settle_unsaved_changes() = 0;
  // A line on the locked page while the vault is being opened (empty: none).
  virtual void show_unlock_progress(const QString& text) = 0;
  // The window now stands for the vault file at `path` (its title names it).
  virtual void show_vault_path(const std::string& path) = 0;
};

class LockController : public QObject {
  Q_OBJECT
 public:
  LockController(LockView& view, Feedback& feedback, BusyWork& work, std::string vault_path);
  ~LockController() override;

  // The open vault's engine; nullptr while locked.
  Tarnu* engine() const { return engine_.get(); }
  bool is_locked() const { return !engine_; }
  // True when the last unlock attempt failed (as opposed to a cancelled prompt).
  bool unlock_failed() const { return unlock_failed_; }

  // Asks for the master password and unlocks (creating the vault when there
  // is none, after the password was typed twice). A wrong password is
  // answered with an error box and asked again; on a vault with a recovery
  // phrase the box offers the phrase instead (recovery_flow). False when the prompt was
  // cancelled or left empty, or the vault could not be opened at all.
  bool unlock_flow();
  // After an unlock: the idle countdown and the watch on the file start, and
  // the window shows the entries.
  void enter_unlocked();
  // Why the vault is being locked: the user asked (typed changes are asked
  // about first), or the idle time ran out or the screen locked (nothing may
  // stop those).
  enum class Reason { User, Idle, Session };
  // Drops the engine and the master password and has the window show the
  // locked page. Waits while slow work runs; boxes and dialogs still open are
  // closed first, answered as Cancel, so none keeps the vault on screen.
  void lock(Reason reason = Reason::User);
  // From the locked page: asks for the master password again (and again after
  // a wrong one) until it opens the vault or the prompt is cancelled.
  void unlock_dialog();
  // For a forgotten master password: asks for the recovery phrase, then for a
  // new master password twice, and opens the vault with the phrase while
  // replacing the master password (recovery_unlock.cpp). Afterwards the old
  // password opens neither the vault nor its rolling backup. False when a
  // prompt was cancelled or the vault could not be opened.
  bool recovery_flow();
  // The same from the locked page's "Forgot the master password?" button.
  void recovery_dialog();

  // From the locked page's field: unlocks with the typed password, or says
  // on the page why not. False while still locked.
  bool unlock_typed(QString typed);

  // The vault file the window stands for.
  const std::string& vault_path() const { return vault_path_; }
  // Switches to another vault file: locks this one (asking about typed
  // changes first), then asks for the other's master password. False when
  // the switch was cancelled; true once the window stands for `path`, even
  // when its password prompt was then cancelled (it shows it locked).
  bool open_other(const std::string& path);

  // Vault > Change master password: the current one, then the new one
  // twice; the vault is saved under the new one at once.
  void change_master_dialog();

  // Any key or pointer activity anywhere in the program postpones the auto-lock.
  void watch_activity();
  int auto_lock_minutes() const { return auto_lock_minutes_; }
  // Takes a new idle time (clamped) for the running countdown and the next ones.
  void set_auto_lock_minutes(int minutes);
  QTimer* idle_timer() const { return idle_timer_; }
  SessionWatch* session_watch() const { return session_; }

  // Re-opens the vault when another program replaced the file and the form
  // holds nothing unsaved (called on a timer and when the window is activated).
  void check_vault_on_disk();
  // Opens the vault file afresh with the same master password; the form keeps
  // what it holds. False (after an error box) when it could not be opened.
  bool reopen_vault();
  // The vault file now holds this window's own save, which the watch must not
  // take for another program's.
  void note_own_save() { stamp_ = vault_identity(); }
  // The failure of a change: the vault-changed refusal offers to re-open the
  // vault; anything else gets an error box.
  void change_failed(const std::exception& e);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  enum class Next { Proceed, AskAgain, GiveUp, UseRecovery };
  // No vault yet: make a new one, or restore one from a backup package.
  enum class FirstStart { Create, Restored, AskAgain, Cancel };
  FirstStart first_start_choice();
  // The typed master password; nullopt when the prompt was cancelled or left empty.
  std::optional<SecretString> ask_master_password();
  // A new vault's password typed a second time: a typo would lock the owner
  // out of everything saved later.
  Next confirm_new_password(const SecretString& password);
  Next unlock_engine(Tarnu& engine);
  // After a wrong master password on a vault with a recovery phrase: the
  // error, and the offer to use the phrase instead (UseRecovery when taken,
  // AskAgain when not). nullopt when the vault has no phrase to offer.
  std::optional<Next> offer_recovery(const std::exception& wrong_password);
  // The recovery phrase as typed (white space made single blanks, as the
  // phrase was shown); nullopt when cancelled or left empty.
  std::optional<SecretString> ask_recovery_phrase();
  // A new master password typed twice; nullopt when cancelled.
  std::optional<SecretString> ask_new_master_password();
  // The vault file's identity now; nullopt when it cannot be seen.
  std::optional<FileIdentity> vault_identity() const;
  // Rejects every dialog still open; true when there was one.
  static bool close_open_dialogs();

  LockView& view_;
  Feedback& feedback_;
  BusyWork& work_;
  std::string vault_path_;
  std::unique_ptr<Tarnu> engine_;
  // Kept while unlocked so the vault can be re-opened after another program
  // saved it; wiped at lock.
  SecretString master_;
  // The vault file as this window last read or wrote it.
  std::optional<FileIdentity> stamp_;
  bool unlock_failed_ = false;
  bool watching_ = false;
  int auto_lock_minutes_;
  QTimer* idle_timer_ = nullptr;
  QTimer* disk_timer_ = nullptr;
  SessionWatch* session_ = nullptr;
};

}  // namespace tarnu::gui
