// The way back in for a forgotten master password: the recovery phrase opens
// the vault and a new master password replaces the old one in the same step.

#include <QString>

#include "busy_work.h"
#include "dialogs.h"
#include "feedback.h"
#include "lock_controller.h"
#include "qt_strings.h"
#include "tarnu/tarnu.h"

namespace tarnu::gui {

namespace {

SecretString take_secret(QString& typed) {
  SecretString out(typed.toStdString());
  typed.fill(QChar(0));
  return out;
}

}  // namespace

std::optional<LockController::Next> LockController::offer_recovery(const std::exception& e) {
  std::optional<Json> slot;
  try {
    Tarnu probe(Tarnu::Unchecked{}, SecretString(), "argon2id", vault_path_);
    slot = probe.get_slot("recovery");
  } catch (const std::exception&) {
    return std::nullopt;  // the plain error box says what is wrong
  }
  if (!slot) return std::nullopt;
  const bool take = feedback_.ask(
      qs(e.what()) +
      QStringLiteral("\n\nForgot the master password? Use the recovery phrase to open the vault "
                     "and choose a new master password."));
  return take ? Next::UseRecovery : Next::AskAgain;
}

std::optional<SecretString> LockController::ask_recovery_phrase() {
  std::optional<QString> typed = feedback_.dialogs().text_input(
      Feedback::product(),
      QStringLiteral("Recovery phrase (the words you wrote down, in order, separated by spaces):"),
      false);
  if (!typed) return std::nullopt;
  // The phrase was shown as single words; blanks as typed or pasted (two
  // spaces, a line break, a trailing space) would make it a different key.
  QString words = typed->simplified();
  typed->fill(QChar(0));
  if (words.isEmpty()) return std::nullopt;
  return take_secret(words);
}

std::optional<SecretString> LockController::ask_new_master_password() {
  for (;;) {
    std::optional<QString> first = feedback_.dialogs().text_input(
        Feedback::product(),
        QStringLiteral("The recovery phrase opens this vault. Choose a new master password (at "
                       "least 12 characters):"),
        true);
    if (!first) return std::nullopt;
    SecretString password = take_secret(*first);
    try {
      Tarnu(password, "argon2id", vault_path_);  // the length rule, before it is typed again
    } catch (const std::exception& e) {
      feedback_.error(qs(e.what()));
      continue;
    }
    std::optional<QString> again = feedback_.dialogs().text_input(
        Feedback::product(), QStringLiteral("Type the new master password again to confirm:"),
        true);
    if (!again) return std::nullopt;
    const SecretString repeated = take_secret(*again);
    if (repeated.view() == password.view()) return password;
    feedback_.warn(QStringLiteral("The two passwords differ, so nothing was changed. Please "
                                  "choose the new master password again."));
  }
}

bool LockController::recovery_flow() {
  // Said before anyone types twelve words: the file itself tells.
  try {
    Tarnu probe(Tarnu::Unchecked{}, SecretString(), "argon2id", vault_path_);
    if (!probe.get_slot("recovery")) throw WrongPassword("this vault has no recovery phrase set up");
  } catch (const std::exception& e) {
    unlock_failed_ = true;
    feedback_.error(qs(e.what()));
    return false;
  }
  for (;;) {
    const std::optional<SecretString> phrase = ask_recovery_phrase();
    if (!phrase) return false;
    // Proven first, so nobody chooses a new password for a phrase that fails.
    try {
      Tarnu probe(Tarnu::Unchecked{}, SecretString(), "argon2id", vault_path_);
      work_.run(QStringLiteral("Checking the recovery phrase\u2026"),
                [&] { probe.check_recovery_phrase(phrase->str()); });
    } catch (const std::exception& e) {
      unlock_failed_ = true;
      feedback_.error(qs(e.what()));
      // A mistyped phrase can be typed again; a damaged vault stays so.
      if (dynamic_cast<const WrongPassword*>(&e) != nullptr) continue;
      return false;
    }
    std::optional<SecretString> fresh = ask_new_master_password();
    if (!fresh) return false;
    std::unique_ptr<Tarnu> opened;
    try {
      view_.show_unlock_progress(QStringLiteral("Setting the new master password\u2026"));
      work_.run(QStringLiteral("Setting the new master password\u2026"),
                [&] { opened = Tarnu::recover(vault_path_, phrase->str(), *fresh); });
    } catch (const std::exception& e) {
      unlock_failed_ = true;
      view_.show_unlock_progress(QString());
      feedback_.error(qs(e.what()));
      return false;
    }
    unlock_failed_ = false;
    engine_ = std::move(opened);
    master_ = std::move(*fresh);
    stamp_ = vault_identity();
    feedback_.info(QStringLiteral("The master password was changed. Unlock with the new one from "
                                  "now on: the old one no longer opens this vault or its backup "
                                  "copy. Your recovery phrase still works."));
    return true;
  }
}

void LockController::recovery_dialog() {
  if (engine_ || work_.busy()) return;
  if (!recovery_flow()) return;
  enter_unlocked();
  feedback_.status(QStringLiteral("Unlocked with the recovery phrase"));
}

}  // namespace tarnu::gui
