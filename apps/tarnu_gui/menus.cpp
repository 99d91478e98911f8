// The Vault, Settings, Help and About menus' dialogs. Each catches the failures
// of its engine call and shows them in an error box, leaving the vault and the
// window as they were.
#include <QFile>
#include <QRegularExpression>
#include <QTextBrowser>
#include <QTextCharFormat>
#include <QTextCursor>

#include <cstdint>
#include <iostream>

#include "brand/brand.h"
#include "importers/importers.h"
#include "recovery/recovery.h"
#include "base/fileio.h"
#include "tarnu/tarnu.h"
#include "tarnu_gui.h"
#include "text_window.h"

namespace tarnu::gui {

namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }

// Reports up to this many lines fit a message box on any screen.
constexpr int kLongReportLines = 30;

// "never", "off" and "0" turn the default off; otherwise a whole number of days
// (an optional sign and digits). nullopt for anything else.
std::optional<int64_t> parse_rotation_answer(const QString& answer) {
  // Trimming and lowercasing come first, so " Never " counts as "never".
  const QString a = answer.trimmed().toLower();
  if (a == QStringLiteral("never") || a == QStringLiteral("off") || a == QStringLiteral("0"))
    return 0;
  // Turns away text such as "1.5" or "90 days" before the conversion. The pattern is static, so it
  // is built once and reused.
  static const QRegularExpression whole(QStringLiteral("^[+-]?[0-9]+$"));
  if (!whole.match(a).hasMatch()) return std::nullopt;
  bool ok = false;
  const qlonglong v = a.toLongLong(&ok);
  // The pattern sets no limit on length, so a number beyond 64 bits, such as twenty nines, gets
  // this far and ends as nullopt. "-5" does convert; the caller has to reject negative values.
  if (!ok) return std::nullopt;
  return static_cast<int64_t>(v);
}

}  // namespace

// Reads and parses the chosen file, previews it against the current entries, and writes only after
// a yes. A cancel at either dialog returns before the engine has changed anything, and an
// exception from any step in the try block ends in the error box without the final refresh().
void TarnuGUI::import_dialog() {
  if (!engine_ || busy_) return;
  std::optional<QString> path = dialogs_->open_file(
      QStringLiteral("Choose an exported passwords file"),
      {QStringLiteral("Password exports (*.csv *.json *.xml)"), QStringLiteral("All files (*.*)")});
  if (!path) return;
  try {
    const std::string text = read_import_file(path->toStdString());
    const ParsedImport parsed = parse_import(text);
    const std::string& format = parsed.format;
    const std::vector<Json>& records = parsed.records;
    // The preview is const, so [] cannot add a missing key: preview_import() has to supply "new",
    // "duplicates" and "conflicts" even when they are empty.
    const Json preview = preview_import(records, engine_->list_entries());
    const QString summary =
        qs("Format: " + format + "\nNew: " + std::to_string(preview["new"].size()) +
           "  Duplicates: " + std::to_string(preview["duplicates"].size()) +
           "  Conflicts: " + std::to_string(preview["conflicts"].size()) +
           "\n\nImport the new entries? (duplicates and conflicts are skipped)");
    if (!dialogs_->question(product(), summary)) return;
    Json stats;
    // All parsed records go in, not just the new ones from the preview; the "skip" argument is
    // what matches the promise made in the question. The lambda fills stats by reference, so
    // run_busy() must have finished the work before stats is shown.
    run_busy(QStringLiteral("Importing\u2026"), [&] { stats = engine_->import_entries(records, "skip"); });
    // Taken again only once the import has succeeded, and before the message boxes open; a failed
    // import leaves the old stamp.
    stamp_ = vault_stamp();
    info(qs("Imported: " + display_text(stats)));
    warn(QStringLiteral("Delete the plaintext export file now \u2014 it is unencrypted."));
  } catch (const std::exception& e) {
    error(e);
    return;
  }
  refresh();
}

// Failure has two routes here. An exception goes to standard error only, while a false in
// result.first still has its message shown in the window, just without the plaintext warning that
// follows a finished export.
void TarnuGUI::export_csv_dialog() {
  if (!engine_ || busy_) return;
  std::optional<QString> path =
      dialogs_->save_file(QStringLiteral("Export vault to CSV"), QStringLiteral(".csv"));
  if (!path) return;
  std::pair<bool, std::string> result;
  try {
    result = engine_->export_vault_to_csv(path->toStdString());
  } catch (const std::exception& e) {
    // The design leaves a failed write unreported in the window.
    std::cerr << "tarnu_gui: CSV export failed: " << e.what() << "\n";
    return;
  }
  info(qs(result.second));
  if (result.first)
    warn(QStringLiteral("The export is plaintext CSV. Guard it and delete it when done."));
}

// Runs in a fixed order: confirm a replacement, generate, show, compare, store. The engine is not
// asked to change anything until the comparison has passed, so each earlier return leaves the
// vault as it was. Without an existing phrase the first question is skipped, since the && stops at
// has_recovery().
void TarnuGUI::recovery_setup_dialog() {
  if (!engine_ || busy_) return;
  try {
    if (engine_->has_recovery() &&
        !dialogs_->question(product(),
                            QStringLiteral("A recovery phrase is already set up. Replace it with a "
                                           "new one?\n\nThe current phrase stops working once the "
                                           "new one has been typed back correctly.")))
      return;
  } catch (const std::exception& e) {
    error(e);
    return;
  }
  // The new phrase is only shown here; it replaces the old one only after it
  // has been typed back, so a cancel or a slip leaves the old set-up standing.
  std::string phrase;
  try {
    phrase = recovery::generate_mnemonic();
  } catch (const std::exception& e) {
    error(e);
    return;
  }
  // The words are split once and used twice: as the list the dialog displays and, joined by single
  // blanks, as the text the answer is compared with.
  const QStringList words = qs(phrase).split(' ', Qt::SkipEmptyParts);
  std::optional<QString> answer = dialogs_->recovery_phrase(
      product(), QStringLiteral("YOUR RECOVERY PHRASE \u2014 write it down, keep it in a safe:"),
      words, QStringLiteral("Now type it back to verify:"));
  if (!answer) {
    status(QStringLiteral("Recovery set-up cancelled \u2014 nothing changed"));
    return;
  }
  // Blanks between the words and letter case do not matter; order does.
  const QString typed = answer->simplified().toLower();
  // Only the answer is lowercased, so the generated phrase must itself be lower case to match. An
  // answer of "  Apple   TREE " is compared as "apple tree".
  if (typed != words.join(' ')) {
    warn(QStringLiteral("That did not match, so nothing was changed \u2014 your previous recovery "
                        "set-up still stands. Run the set-up again for a new phrase."));
    return;
  }
  try {
    // Stores the phrase as generated, not the typed text. A failure at this point goes to
    // change_failed(), while the steps before it, which write nothing, use error().
    run_busy(QStringLiteral("Setting up the recovery phrase\u2026"),
             [&] { engine_->set_recovery_phrase(phrase); });
  } catch (const std::exception& e) {
    change_failed(e);
    return;
  }
  stamp_ = vault_stamp();
  info(QStringLiteral("Recovery phrase verified."));
  status(QStringLiteral("Recovery phrase set up"));
}

// Lists the entries whose state is overdue, due soon or unknown, below a line giving the vault's
// default. The whole text is put together inside the try block, so a failure shows the error box
// and never half a report.
void TarnuGUI::rotation_report_dialog() {
  if (!engine_ || busy_) return;
  QString text;
  try {
    const Json def = vault_default();
    QString default_line;
    // A default that is null, not an integer or 0 is reported as no rotation; the type test has to
    // come first because get() would throw on null.
    if (def.is_number_integer() && def.get<int64_t>() != 0)
      default_line = QStringLiteral("Default: change every ") + QString::number(def.get<int64_t>()) +
                     QStringLiteral(" days");
    else
      default_line = QStringLiteral("Default: no rotation by default");
    QStringList body;
    for (const Json& row : engine_->rotation_report()) {
      const std::string state = json_str(row, "state");
      if (state != "overdue" && state != "due_soon" && state != "unknown") continue;
      // rotation_line() gets a small record with just the two rotation fields, null where the row
      // lacks one, and a null vault default, so the wording depends on the row alone.
      Json record = Json::object();
      record["password_set_at"] = row.value("password_set_at", Json());
      record["rotate_days"] = row.value("rotate_days", Json());
      std::string line = json_str(row, "service") + ": " + rotation_line(record, Json());
      if (state == "overdue") line += " \u2014 overdue";
      else if (state == "due_soon") line += " \u2014 due soon";
      body << qs(line);
    }
    if (body.isEmpty()) body << QStringLiteral("Nothing needs changing right now.");
    // The heading takes four lines: title, blank, default, blank. With one line per entry, 26
    // entries make exactly 30 lines and stay in the message box, while 27 make 31 and open the
    // window.
    text = QStringLiteral("Password rotation\n\n") + default_line + QStringLiteral("\n\n") +
           body.join('\n');
  } catch (const std::exception& e) {
    error(e);
    return;
  }
  // A long report would make a message box taller than the screen, its OK
  // button out of reach: it goes to a scrollable window instead.
  if (text.count('\n') + 1 <= kLongReportLines) {
    info(text);
    return;
  }
  // Created with new because show() returns at once and the window has to outlive this method.
  auto* window = new TextWindow(this, QStringLiteral("Password rotation"));
  window->setObjectName(QStringLiteral("rotation_report"));
  window->text_area()->setPlainText(text);
  window->text_area()->setReadOnly(true);
  window->show();
}

// Asks for the default period and saves it. A cancel changes nothing and says nothing, whereas an
// answer that cannot be used gets a warning and has to be entered again from the menu.
void TarnuGUI::rotation_default_dialog() {
  if (!engine_ || busy_) return;
  std::optional<QString> answer = dialogs_->text_input(
      product(),
      QStringLiteral("Change every password after how many days?\n"
                     "Type a number (the standard is 180), or 'never'."),
      false);
  if (!answer) return;
  std::optional<int64_t> days = parse_rotation_answer(*answer);
  // The null test must come first, since the second half dereferences days. Zero passes on
  // purpose: it is what "never" and "off" turn into, and it is saved as the default.
  if (!days || *days < 0) {
    warn(QStringLiteral("Please type a whole number of days, or 'never'."));
    return;
  }
  try {
    run_busy(QStringLiteral("Saving\u2026"), [&] { engine_->set_default_rotate_days(*days); });
  } catch (const std::exception& e) {
    change_failed(e);
    return;
  }
  stamp_ = vault_stamp();
  refresh();
}

// Shows a text file from the app folder in its own window. Opening, reading and decoding are
// checked in turn before the window is created, so a failure leaves no empty window behind.
void TarnuGUI::show_help(const QString& file_name, const QString& title) {
  QFile file(app_folder() + '/' + file_name);
  if (!file.open(QIODevice::ReadOnly)) {
    error(QStringLiteral("The help file ") + file_name +
          QStringLiteral(" is missing from this install. It ships with the app \u2014 "
                         "reinstalling restores it."));
    return;
  }
  const QByteArray bytes = file.readAll();
  // readAll() returns whatever it got when a read breaks off, with no sign of it in the result, so
  // the file's error state is tested before the bytes are used.
  if (file.error() != QFileDevice::NoError) {
    error(QStringLiteral("The help file ") + file_name +
          QStringLiteral(" is missing from this install. It ships with the app \u2014 "
                         "reinstalling restores it."));
    return;
  }
  // Checked on the raw bytes, because QString::fromUtf8() does not fail on bad input but puts
  // replacement characters in its place.
  if (!is_valid_utf8(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())))) {
    std::cerr << "tarnu_gui: " << file_name.toStdString() << " is not valid UTF-8 text\n";
    return;
  }
  auto* window = new TextWindow(this, title);
  window->setObjectName(QStringLiteral("help:") + file_name);
  // The Markdown is turned into text first, since setPlainText() would show its marks as they
  // stand.
  window->text_area()->setPlainText(markdown_to_text(QString::fromUtf8(bytes)));
  window->text_area()->setReadOnly(true);
  window->show();
}

void TarnuGUI::show_about() {
  const auto& b = brand::brand();
  auto* window = new TextWindow(this, QStringLiteral("About ") + qs(b.PRODUCT_NAME), 520, 560);
  window->setObjectName(QStringLiteral("about"));
  QTextBrowser* area = window->text_area();
  // Clicked links go through dialogs_, the same interface that the file and question dialogs use.
  connect(area, &QTextBrowser::anchorClicked, this, [this](const QUrl& url) { dialogs_->open_url(url); });

  // One cursor writes the whole page from top to bottom, so the order of the calls below is the
  // order on screen.
  QTextCursor cursor(area->document());
  const QTextCharFormat plain;
  // The plain format is passed each time. Without it, text inserted after a link would take over
  // the link's format and become part of the anchor.
  auto text = [&](const QString& s) { cursor.insertText(s, plain); };
  // An anchor format makes the word clickable but gives it no look of its own, so colour and
  // underline are set here as well.
  auto link = [&](const QString& word, const QString& href) {
    QTextCharFormat f;
    f.setAnchor(true);
    f.setAnchorHref(href);
    f.setForeground(QColor(QStringLiteral("#0b5cad")));
    f.setFontUnderline(true);
    cursor.insertText(word, f);
  };

  text(qs(b.PRODUCT_NAME + " \u2014 " + b.PRODUCT_TAGLINE + "\n"));
  text(QStringLiteral("Version ") + find_version(installed_version(), app_folder()) + '\n');
  text(QStringLiteral("\n"));
  text(qs("Sold by " + b.VENDOR_NAME + " \u00B7 " + b.DOMAIN + "\n"));
  text(qs("Support: " + b.SUPPORT_EMAIL + "\n"));
  text(QStringLiteral("\n"));
  text(QStringLiteral("Credits and licence\n"));
  text(qs(b.PRODUCT_NAME + " stands on the work of open-source projects: "));
  link(QStringLiteral("Qt"), QStringLiteral("https://www.qt.io/"));
  text(QStringLiteral(" (LGPL 3) for the windows, "));
  link(QStringLiteral("OpenSSL"), QStringLiteral("https://www.openssl.org/"));
  text(QStringLiteral(" (Apache 2.0) for the encryption, the "));
  link(QStringLiteral("Argon2"), QStringLiteral("https://github.com/P-H-C/phc-winner-argon2"));
  text(QStringLiteral(" reference library (CC0) for key derivation, "));
  link(QStringLiteral("nlohmann/json"), QStringLiteral("https://github.com/nlohmann/json"));
  text(QStringLiteral(" and "));
  link(QStringLiteral("pugixml"), QStringLiteral("https://pugixml.org/"));
  text(QStringLiteral(" (MIT) for reading files, and "));
  link(QStringLiteral("ICU"), QStringLiteral("https://icu.unicode.org/"));
  text(QStringLiteral(" (Unicode licence) for text handling. Each keeps its own licence; "
                      "thank you to their authors.\n"));
  text(qs("Your copy of " + b.PRODUCT_NAME + " is licensed to you by " + b.VENDOR_NAME +
          " for use on your own devices.\n"));
  text(QStringLiteral("\n"));
  text(QStringLiteral("What is in this version: see CHANGELOG.md in the app folder."));
  area->setReadOnly(true);
  window->show();
}

}  // namespace tarnu::gui
