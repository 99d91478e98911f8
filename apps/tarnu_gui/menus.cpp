// The Vault and Settings menus' dialogs, and the menu bar they sit in.
#include "menus.h"

#include <QMainWindow>
#include <QMenu>
#include <QFileInfo>
#include <QMenuBar>
#include <QRegularExpression>
#include <QTextBrowser>

#include <cstdint>
#include <iostream>

#include "dialogs.h"
#include "importers/importers.h"
#include "generator_dialog.h"
#include "preferences.h"
#include "qt_strings.h"
#include "recovery/recovery.h"
#include "result_text.h"
#include "tarnu/tarnu.h"
#include "text_window.h"
#include "vault_path.h"
#include "workspace.h"

namespace tarnu::gui {

namespace {

// "never", "off" and "0" turn the default off; otherwise a whole number of days
// (an optional sign and digits). nullopt for anything else.
std::optional<int64_t> parse_rotation_answer(const QString& answer) {
  // Blanks around the answer and letter case do not count, so " Never " turns the default off too.
  const QString a = answer.trimmed().toLower();
  if (a == QStringLiteral("never") || a == QStringLiteral("off") || a == QStringLiteral("0"))
    return 0;
  // The pattern lets a sign through, so "+90" gives 90 and "-5" gives -5; refusing negative
  // numbers is left to the caller. "1.5" and "90 days" do not match and give nullopt.
  static const QRegularExpression whole(QStringLiteral("^[+-]?[0-9]+$"));
  if (!whole.match(a).hasMatch()) return std::nullopt;
  bool ok = false;
  const qlonglong v = a.toLongLong(&ok);
  // A run of digits can match the pattern and still not fit in 64 bits, twenty nines for instance;
  // that is refused, not cut down.
  if (!ok) return std::nullopt;
  return static_cast<int64_t>(v);
}

}  // namespace

// The order of these calls is the order of the menus on the bar. Settings and Help are not handed
// the list, so none of their items is tied to an open vault.
void Menus::add_to(QMenuBar* bar, VaultActions& vault_actions) {
  vault.add_to(bar, vault_actions);
  sync_backup.add_to(bar, vault_actions);
  settings.add_to(bar);
  help.add_to(bar);
}

// ---------------------------------------------------------------- Vault

void VaultMenu::add_to(QMenuBar* bar, VaultActions& vault_actions) {
  QMenu* menu = bar->addMenu(QStringLiteral("&Vault"));
  // Adds an item that needs an open vault and puts it in the list. The outer lambda may capture by
  // reference because it is only used during this call; the inner one runs later, so it copies
  // `this` and the handler. This object must therefore live as long as the items can be triggered.
  auto item = [&](const QString& text, void (VaultMenu::*handler)()) {
    QAction* a = menu->addAction(text, &window_, [this, handler] { (this->*handler)(); });
    vault_actions.push_back(a);
    return a;
  };
  // Opening another vault works locked too: it is not a vault action.
  QAction* open = menu->addAction(QStringLiteral("&Open vault\u2026"), &window_, [this] { open_vault_dialog(); });
  open->setObjectName(QStringLiteral("open_vault"));
  open->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_O));
  QMenu* recent = menu->addMenu(QStringLiteral("Open recen&t"));
  recent->setObjectName(QStringLiteral("recent_vaults"));
  // Filled again at each opening, so the menu follows changes to the stored list; the call below
  // gives it its content before the first opening.
  QObject::connect(recent, &QMenu::aboutToShow, &window_, [this, recent] { fill_recent_menu(recent); });
  fill_recent_menu(recent);
  menu->addSeparator();
  item(QStringLiteral("&Import passwords\u2026"), &VaultMenu::import_dialog);
  item(QStringLiteral("&Export CSV\u2026"), &VaultMenu::export_csv_dialog);
  item(QStringLiteral("Set up &recovery phrase\u2026"), &VaultMenu::recovery_setup_dialog);
  // The handler belongs to the lock controller and not to this class, so item() cannot take it,
  // and the action is added to the list by hand.
  QAction* change = menu->addAction(QStringLiteral("Change &master password\u2026"), &window_,
                                    [this] { ws_.locker.change_master_dialog(); });
  change->setObjectName(QStringLiteral("change_master"));
  vault_actions.push_back(change);
  item(QStringLiteral("Password r&otation\u2026"), &VaultMenu::rotation_report_dialog);
  item(QStringLiteral("Set rotation &default\u2026"), &VaultMenu::rotation_default_dialog);
  menu->addSeparator();
  // Locks with the default reason, User, so typed changes are asked about first and the user can
  // still stop it.
  QAction* lock = menu->addAction(QStringLiteral("&Lock"), &window_, [this] { ws_.locker.lock(); });
  vault_actions.push_back(lock);
  lock->setObjectName(QStringLiteral("lock"));
  lock->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_L));
  // Closes the window instead of ending the program directly, so the window's close handling runs
  // first. Like Open, it is left out of the list and stays usable while locked.
  QAction* quit = menu->addAction(QStringLiteral("&Quit"), &window_, [this] { window_.close(); });
  quit->setObjectName(QStringLiteral("quit"));
  quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
}

void VaultMenu::open_vault_dialog() {
  if (ws_.work.busy()) return;
  const std::optional<QString> path = ws_.feedback.dialogs().open_file(
      QStringLiteral("Open a vault"),
      {QStringLiteral("Tarnu vault (*.tarnu)"), QStringLiteral("All files (*)")});
  if (path) open_vault(*path);
}

void VaultMenu::open_vault(const QString& path) {
  // Checked here as well as in the dialog, because the recent list calls this method directly.
  if (ws_.work.busy()) return;
  const std::string target = absolute_vault_path(path);
  // Both paths go through the same function before they are compared, so a relative path and the
  // absolute path of the same file count as equal.
  if (target == absolute_vault_path(qs(ws_.locker.vault_path()))) {
    ws_.feedback.status(QStringLiteral("That vault is the one open"));
    return;
  }
  // A vault chosen to open must be there: a missing file would be taken for
  // a first start and become a new, empty vault.
  const QFileInfo info(qs(target));
  // isFile() is false for a folder as well as for a missing path. The entry is also dropped from
  // the recent list, so the menu does not offer it again.
  if (!info.isFile()) {
    ws_.feedback.warn(QStringLiteral("There is no vault file at ") + display_vault_path(target) + '.');
    report_uncaught("updating the recent list",
                    [&] { forget_recent_vault(target, ws_.options.preferences_path); });
    return;
  }
  // The result is not needed: the controller asks its own questions and updates the window through
  // its view, whether or not the switch goes ahead.
  ws_.locker.open_other(target);
}

void VaultMenu::fill_recent_menu(QMenu* menu) {
  // Removes the items of the last filling, which the menu owns; without this every opening would
  // add the list once more.
  menu->clear();
  std::vector<std::string> recent;
  report_uncaught("reading the recent list", [&] { recent = load_recent_vaults(ws_.options.preferences_path); });
  for (const std::string& path : recent) {
    // The path is shown as text; "&" would otherwise mark a shortcut.
    QString text = display_vault_path(path);
    // A file named "R&D.tarnu" is passed on as "R&&D.tarnu" and shown with a single "&". Only the
    // label is doubled; the handler below keeps the real path.
    text.replace('&', QStringLiteral("&&"));
    // The path is copied into the handler, because `recent` is gone by the time the item is
    // clicked.
    menu->addAction(text, &window_, [this, p = qs(path)] { open_vault(p); });
  }
  if (recent.empty()) menu->addAction(QStringLiteral("(none yet)"))->setEnabled(false);
}

// Reads and parses the file, compares it with the present entries, and changes the vault only
// after the user has agreed to the summary. One try block covers all of it, so a failure at any
// step ends in the error box and skips the refresh at the end.
void VaultMenu::import_dialog() {
  if (!ws_.ready()) return;
  std::optional<QString> path = ws_.feedback.dialogs().open_file(
      QStringLiteral("Choose an exported passwords file"),
      {QStringLiteral("Password exports (*.csv *.json *.xml)"), QStringLiteral("All files (*.*)")});
  if (!path) return;
  try {
    const std::string text = read_import_file(path->toStdString());
    const ParsedImport parsed = parse_import(text);
    const std::vector<Json>& records = parsed.records;
    const Json preview = preview_import(records, ws_.engine()->list_entries());
    std::string text_lines = "Format: " + parsed.format + "\nNew: " +
                             std::to_string(preview["new"].size()) +
                             "  Duplicates: " + std::to_string(preview["duplicates"].size()) +
                             "  Conflicts: " + std::to_string(preview["conflicts"].size()) + "\n";
    if (parsed.deleted != 0)
      text_lines += "Left out " + std::to_string(parsed.deleted) +
                    (parsed.deleted == 1 ? " entry" : " entries") +
                    " of the Recycle Bin (deleted in the source).\n";
    // The names let the user see what would land and what would be skipped;
    // a message box cannot scroll, so a long list is cut short.
    const std::vector<std::string> lines = preview_lines(preview);
    // With 30 lines, 24 are shown and the tail says 6 more; with exactly 24 there is no tail.
    constexpr std::size_t kShownLines = 24;
    for (std::size_t i = 0; i < lines.size() && i < kShownLines; ++i) text_lines += lines[i] + "\n";
    if (lines.size() > kShownLines)
      text_lines += "    \u2026 and " + std::to_string(lines.size() - kShownLines) + " more lines\n";
    const QString summary =
        qs(text_lines + "\nImport the new entries? (duplicates and conflicts are skipped)");
    if (!ws_.feedback.ask(summary)) return;
    Json stats;
    // "skip" keeps the promise made in the question: duplicates and conflicts stay out. The result
    // is written through a reference and read right after run(), so the work has to be finished
    // when run() returns.
    ws_.work.run(QStringLiteral("Importing\u2026"),
                 [&] { stats = ws_.engine()->import_entries(records, "skip"); });
    // Must follow the import at once: the watch on the file would otherwise take this save for
    // another program's and re-open the vault.
    ws_.locker.note_own_save();
    ws_.feedback.info(import_result_sentence(stats));
    ws_.feedback.warn(QStringLiteral("Delete the plaintext export file now \u2014 it is unencrypted."));
  } catch (const std::exception& e) {
    ws_.feedback.error(e);
    return;
  }
  refresh_list_();
}

void VaultMenu::export_csv_dialog() {
  if (!ws_.ready()) return;
  std::optional<QString> path =
      ws_.feedback.dialogs().save_file(QStringLiteral("Export vault to CSV"), QStringLiteral(".csv"));
  if (!path) return;
  std::pair<bool, std::string> result;
  try {
    result = ws_.engine()->export_vault_to_csv(path->toStdString());
  } catch (const std::exception& e) {
    // The design leaves a failed write unreported in the window.
    std::cerr << "tarnu_gui: CSV export failed: " << e.what() << "\n";
    return;
  }
  // The engine's message is shown whether or not the export succeeded; the plaintext warning
  // follows only when the flag says that it did.
  ws_.feedback.info(qs(result.second));
  if (result.first)
    ws_.feedback.warn(QStringLiteral("The export is plaintext CSV. Guard it and delete it when done."));
}

// The engine is touched last, after the user has agreed to a replacement and typed the new phrase
// back. Leaving at either step keeps the present set-up.
void VaultMenu::recovery_setup_dialog() {
  if (!ws_.ready() || !may_replace_recovery()) return;
  const std::optional<std::string> phrase = typed_back_new_phrase();
  if (!phrase) return;
  try {
    ws_.work.run(QStringLiteral("Setting up the recovery phrase\u2026"),
                 [&] { ws_.engine()->set_recovery_phrase(*phrase); });
  } catch (const std::exception& e) {
    // Goes through the controller and not straight to an error box, because a vault changed by
    // another program needs the offer to re-open it.
    ws_.locker.change_failed(e);
    return;
  }
  ws_.locker.note_own_save();
  ws_.feedback.info(QStringLiteral("Recovery phrase verified."));
  ws_.feedback.status(QStringLiteral("Recovery phrase set up"));
}

// The question is asked only when a phrase exists. If the engine cannot tell, the error is shown
// and the answer is no, so nothing is replaced on a guess.
bool VaultMenu::may_replace_recovery() {
  try {
    return !ws_.engine()->has_recovery() ||
           ws_.feedback.ask(QStringLiteral("A recovery phrase is already set up. Replace it with a "
                                           "new one?\n\nThe current phrase stops working once the "
                                           "new one has been typed back correctly."));
  } catch (const std::exception& e) {
    ws_.feedback.error(e);
    return false;
  }
}

std::optional<std::string> VaultMenu::typed_back_new_phrase() {
  // The new phrase is only shown here; it replaces the old one only after it
  // has been typed back, so a cancel or a slip leaves the old set-up standing.
  std::string phrase;
  try {
    phrase = recovery::generate_mnemonic();
  } catch (const std::exception& e) {
    ws_.feedback.error(e);
    return std::nullopt;
  }
  // The split words serve twice: the dialog receives them as a list, and joined by single blanks
  // they are what the typed text is compared with.
  const QStringList words = qs(phrase).split(' ', Qt::SkipEmptyParts);
  std::optional<QString> answer = ws_.feedback.dialogs().recovery_phrase(
      Feedback::product(),
      QStringLiteral("YOUR RECOVERY PHRASE \u2014 write it down, keep it in a safe:"), words,
      QStringLiteral("Now type it back to verify:"));
  if (!answer) {
    ws_.feedback.status(QStringLiteral("Recovery set-up cancelled \u2014 nothing changed"));
    return std::nullopt;
  }
  // Blanks between the words and letter case do not matter; order does.
  const QString typed = answer->simplified().toLower();
  // Typing "  Apple  River " is reduced to "apple river", which matches those two words, while
  // "river apple" does not. Only the typed side is lowered, so the comparison relies on generated
  // phrases being in lower case.
  if (typed != words.join(' ')) {
    ws_.feedback.warn(QStringLiteral("That did not match, so nothing was changed \u2014 your "
                                     "previous recovery set-up still stands. Run the set-up again "
                                     "for a new phrase."));
    return std::nullopt;
  }
  return phrase;
}

void VaultMenu::rotation_default_dialog() {
  if (!ws_.ready()) return;
  std::optional<QString> answer = ws_.feedback.dialogs().text_input(
      Feedback::product(),
      QStringLiteral("Change every password after how many days?\n"
                     "Type a number (the standard is 180), or 'never'."),
      false);
  if (!answer) return;
  std::optional<int64_t> days = parse_rotation_answer(*answer);
  // Two kinds of answer end here: text that is no whole number, and a negative number such as -5,
  // which the parser lets through. "never" arrives as 0 and passes.
  if (!days || *days < 0) {
    ws_.feedback.warn(QStringLiteral("Please type a whole number of days, or 'never'."));
    return;
  }
  try {
    ws_.work.run(QStringLiteral("Saving\u2026"), [&] { ws_.engine()->set_default_rotate_days(*days); });
  } catch (const std::exception& e) {
    ws_.locker.change_failed(e);
    return;
  }
  ws_.locker.note_own_save();
  refresh_list_();
}

// ---------------------------------------------------------------- Settings

void SettingsMenu::add_to(QMenuBar* bar) {
  // None of these handlers uses the engine; they work on preferences and on delays held by the
  // controller and the clipboard guard, so they can run while the vault is locked.
  QMenu* menu = bar->addMenu(QStringLiteral("&Settings"));
  menu->addAction(QStringLiteral("&Clipboard clear delay\u2026"), &window_,
                  [this] { clipboard_delay_dialog(); });
  menu->addAction(QStringLiteral("&Auto-lock after\u2026"), &window_, [this] { auto_lock_dialog(); });
  menu->addAction(QStringLiteral("Password &generator\u2026"), &window_, [this] { generator_dialog(); });
}

void SettingsMenu::generator_dialog() {
  // Opened, not run: the lock closes it like any other box.
  auto* dialog = new GeneratorDialog(load_generator_options(ws_.options.preferences_path), &window_);
  // The dialog outlives this method and nobody keeps its pointer, so it deletes itself. Qt puts
  // that deletion off to the event loop, which is why the accepted handler can still read its
  // options.
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  QObject::connect(dialog, &QDialog::accepted, &window_, [this, dialog] {
    // Caught inside the handler, because an exception must not pass through Qt's signal delivery.
    // The status line appears only once the options are stored.
    try {
      save_generator_options(dialog->options(), ws_.options.preferences_path);
    } catch (const std::exception& e) {
      ws_.feedback.error(e);
      return;
    }
    ws_.feedback.status(QStringLiteral("Generate & Save now makes passwords this way"));
  });
  dialog->open();
}

void SettingsMenu::auto_lock_dialog() {
  LockController& locker = ws_.locker;
  // The lower bound is the "off" value and not the shortest time, so that off can be chosen. An
  // answer between the two passes the dialog and is left to the controller's clamping.
  std::optional<int> answer = ws_.feedback.dialogs().int_input(
      QStringLiteral("Auto-lock"),
      QStringLiteral("Lock the vault after how many minutes without use?\n"
                     "(0 turns it off; shortest %1, longest %2. Default is %3.)")
          .arg(AUTO_LOCK_MIN_MINUTES)
          .arg(AUTO_LOCK_MAX_MINUTES)
          .arg(AUTO_LOCK_DEFAULT_MINUTES),
      locker.auto_lock_minutes(), AUTO_LOCK_OFF, AUTO_LOCK_MAX_MINUTES);
  if (!answer) return;
  locker.set_auto_lock_minutes(*answer);
  try {
    // Stores what the controller now holds, not the raw answer, so the file gets the clamped
    // value. The status line below reads it back in the same way.
    save_auto_lock_minutes(locker.auto_lock_minutes(), ws_.options.preferences_path);
  } catch (const std::exception& e) {
    ws_.feedback.error(QStringLiteral("The setting applies now but could not be saved: ") +
                       qs(e.what()));
    return;
  }
  ws_.feedback.status(locker.auto_lock_minutes() == AUTO_LOCK_OFF
                          ? QStringLiteral("No auto-lock: the vault locks with the screen or Ctrl+L")
                          : QStringLiteral("Locks after %1 minute(s) without use").arg(locker.auto_lock_minutes()));
}

void SettingsMenu::clipboard_delay_dialog() {
  ClipboardGuard* guard = ws_.guard.get();
  // Without a clipboard guard there is no delay to show or change, so the item does nothing.
  if (guard == nullptr) return;
  std::optional<int> answer = ws_.feedback.dialogs().int_input(
      QStringLiteral("Clipboard clear delay"),
      QStringLiteral("Clear copied passwords after how many seconds?\n"
                     "(Shortest 60, longest 300. Default is 60.)"),
      guard->clear_seconds(), CLIPBOARD_CLEAR_MIN_SECONDS, CLIPBOARD_CLEAR_MAX_SECONDS);
  if (!answer) return;
  guard->set_clear_seconds(*answer);
  // The new delay is already in force here, so a failure to store it does not undo it for this
  // run. The value is read back from the guard, so what is stored is what the guard uses.
  report_uncaught("saving the clipboard delay", [&] {
    save_clipboard_clear_seconds(guard->clear_seconds(), ws_.options.preferences_path);
  });
}

}  // namespace tarnu::gui
