// The Vault, Settings, Help and About menus, driven through their menu actions
// with scripted answers; afterwards the vault is read back through a fresh engine.
#include <QFile>
#include <QLabel>
#include <QListView>
#include <QMenuBar>
#include <QMouseEvent>
#include <QPushButton>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextDocument>

#include <cstdlib>
#include <ctime>

#include "brand/brand.h"
#include "gui_test_util.h"
#include "base/fileio.h"
#include "text_window.h"

using namespace tarnu;
using namespace tarnu::gui;
using namespace tarnu::gui::test;

namespace {

// Seconds in a day, the unit of the time arguments given to mark_password_changed.
constexpr int64_t kDay = 86400;
constexpr int64_t kSetAt = 1700000000;  // 14 Nov 2023 22:13:20 UTC

// A label as shown: the access-key marker "&" removed, "&&" shown as "&".
QString plain(QString text) {
  // The order of the three steps matters. Each "&&" is first parked as the byte 0x01, so removing
  // the remaining "&" characters strips only access-key markers, and the parked byte then becomes
  // one visible "&". A label "&Sync && Backup" turns into "Sync & Backup"; removing "&" first
  // would lose the literal one as well.
  return text.replace(QStringLiteral("&&"), QStringLiteral("\x01")).remove('&').replace('\x01', '&');
}
// How many access-key markers a label holds ("&&" is a literal "&").
int access_keys(const QString& text) { return text.count('&') - 2 * text.count(QStringLiteral("&&")); }

// Looks an item up by the text the user sees, so callers write labels without access-key markers
// but with the exact ellipsis character. The match is exact and case-sensitive, the first hit
// wins, and an unknown menu or item gives nullptr.
QAction* menu_item(TarnuGUI& w, const QString& menu, const QString& item) {
  for (QAction* m : w.menuBar()->actions())
    if (plain(m->text()) == menu)
      for (QAction* a : m->menu()->actions())
        if (plain(a->text()) == item) return a;
  return nullptr;
}

// Scripted answers must be in place before this call, because the tests check the outcome straight
// after it. QVERIFY2 returns from this helper only: when an item is not found the failure is
// recorded, yet the calling test runs on to its next line.
void trigger(TarnuGUI& w, const QString& menu, const QString& item) {
  QAction* a = menu_item(w, menu, item);
  QVERIFY2(a != nullptr, qPrintable(menu + " / " + item));
  a->trigger();
}


// Replaces any earlier content. The QFile destructor flushes and closes the file on return, so the
// menu action that reads it next sees all the data.
void write(const std::string& path, const QByteArray& data) {
  QFile f(QString::fromStdString(path));
  QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(data);
}

// Lists the text windows still alive under the main window, in the order they were created, which
// is why tests can take index 0 as the first one opened.
std::vector<TextWindow*> text_windows(TarnuGUI& w) {
  // An object released with deleteLater stays a child of its parent until its DeferredDelete event
  // is delivered. The tests do not return to an event loop in between, so the event is delivered
  // here; otherwise a window just closed could still be counted.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  std::vector<TextWindow*> out;
  for (TextWindow* t : w.findChildren<TextWindow*>()) out.push_back(t);
  return out;
}

}  // namespace

// Qt Test runs the private slots in declaration order and feeds a slot from its "_data" partner
// where there is one. Each window test builds its own Scratch and window, so none depends on the
// vault of another. The usual pattern is to script the answers, trigger a menu item, then inspect
// what the dialogs object recorded. Its boxes, questions and prompts pile up over a test, so the
// expected counts are running totals unless the test clears them.
class MenusTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    // The rotation report prints calendar dates, and kSetAt lies late in the UTC evening: at UTC+2
    // it would already be 15 November. Fixing the zone keeps the expected dates the same on every
    // machine, and tzset makes the C library pick up the changed variable.
    qputenv("TZ", "UTC");
    tzset();
  }

  // Walks the real menu bar and collects labels in display order, so a moved, renamed or added
  // item fails here. The other tests find their items by these same labels, so a rename has to be
  // carried through to them too.
  void menuBarHoldsTheFiveMenus() {
    Scratch s;
    OpenWindow w = open_window(s, QString::fromStdString(kPassword));
    QStringList menus;
    QMap<QString, QStringList> items;
    QMap<QString, QString> keys;
    for (QAction* m : w.window->menuBar()->actions()) {
      // Every menu and item has an access key.
      QVERIFY2(access_keys(m->text()) == 1, qPrintable(m->text()));
      menus << plain(m->text());
      QVERIFY(!m->menu()->isTearOffEnabled());
      for (QAction* a : m->menu()->actions()) {
        // A separator is an action without a label of its own. It would fail the access-key check
        // and put a blank name in the item list.
        if (a->isSeparator()) continue;
        QVERIFY2(access_keys(a->text()) == 1, qPrintable(a->text()));
        items[plain(m->text())] << plain(a->text());
        // Shortcuts are filed under the item label alone, without the menu name, which is enough
        // while the labels looked up below are unique across the menus.
        if (!a->shortcut().isEmpty()) keys[plain(a->text())] = a->shortcut().toString();
      }
    }
    QCOMPARE(menus, (QStringList{"Vault", "Sync & Backup", "Settings", "Help", "About"}));
    QCOMPARE(items["Vault"],
             (QStringList{"Open vault\u2026", "Open recent", "Import passwords\u2026", "Export CSV\u2026", "Set up recovery phrase\u2026", "Change master password\u2026",
                          "Password rotation\u2026", "Set rotation default\u2026", "Lock", "Quit"}));
    QCOMPARE(keys["Lock"], QStringLiteral("Ctrl+L"));
    QCOMPARE(keys["Open vault\u2026"], QStringLiteral("Ctrl+O"));
    QCOMPARE(keys["Quit"], QStringLiteral("Ctrl+Q"));
    QCOMPARE(items["Sync & Backup"],
             (QStringList{"Configure sync folder\u2026", "Refresh sync pins", "Sync status\u2026",
                          "Sync push", "Sync pull", "Merge with synced copy\u2026", "Snapshots\u2026",
                          "Restore snapshot\u2026", "Export backup package\u2026", "Import backup package\u2026"}));
    QCOMPARE(items["Settings"], (QStringList{"Clipboard clear delay\u2026", "Auto-lock after\u2026", "Password generator\u2026"}));
    QCOMPARE(items["Help"], (QStringList{"How Tarnu works\u2026", "Common questions\u2026"}));
    QCOMPARE(items["About"], QStringList{"About Tarnu"});
  }

  void importPreviewsThenAddsOnlyNewEntries() {
    Scratch s;
    {
      // The inner scope ends this engine before the window opens the same vault, so the window
      // starts from the two stored entries.
      auto t = s.engine();
      add(*t, "github", "me", "same");
      add(*t, "bank", "", "old");
    }
    const std::string csv = s.file("export.csv");
    // Each row aims at one outcome against the stored entries. "GitHub/ME" with the same password
    // is a duplicate of "github/me", "bank" matches by name and blank username but differs in
    // password and URL, and "mail" and "shop" are unknown. That gives 2 new, 1 duplicate and 1
    // conflict.
    write(csv,
          "name,url,username,password\n"
          "GitHub,,ME,same\n"                      // duplicate (letter case ignored)
          "bank,https://bank.example,,new-pass\n"  // conflict
          "mail,https://mail.example,me,m1\n"
          "shop,https://shop.example,,s1\n");
    OpenWindow w = open_window(s, QString::fromStdString(kPassword));
    TarnuGUI& win = *w.window;
    // Comparing the raw bytes of the vault file catches any write that alters it, even one that
    // leaves the visible entries as they were.
    const auto before = read_file(s.vault());

    // Cancelling the file dialog changes nothing and shows nothing.
    w.dialogs->files = {std::nullopt};
    trigger(win, "Vault", "Import passwords\u2026");
    QCOMPARE(w.dialogs->file_dialogs.back().first, QStringLiteral("Choose an exported passwords file"));
    QCOMPARE(w.dialogs->file_dialogs.back().second,
             QStringLiteral("Password exports (*.csv *.json *.xml);;All files (*.*)"));
    QVERIFY(w.dialogs->boxes.empty());
    QVERIFY(w.dialogs->questions.empty());

    // Answering no to the preview writes nothing.
    w.dialogs->files = {QString::fromStdString(csv)};
    w.dialogs->yes_no = {false};
    trigger(win, "Vault", "Import passwords\u2026");
    QCOMPARE(w.dialogs->questions.size(), size_t(1));
    QCOMPARE(w.dialogs->questions[0].first, QStringLiteral("Tarnu"));
    // A blank username is shown as "-". Duplicates are only counted, while new and conflicting
    // entries are also listed, and a conflict names the fields that differ but not their values.
    QCOMPARE(w.dialogs->questions[0].second,
             QStringLiteral("Format: chromium\nNew: 2  Duplicates: 1  Conflicts: 1\n"
                            "New:\n    mail  user=me\n    shop  user=-\n"
                            "Conflicts:\n    bank  user=- \u2014 differs in: password, URL\n\n"
                            "Import the new entries? (duplicates and conflicts are skipped)"));
    QVERIFY(w.dialogs->boxes.empty());
    QCOMPARE(read_file(s.vault()), before);

    w.dialogs->files = {QString::fromStdString(csv)};
    w.dialogs->yes_no = {true};
    trigger(win, "Vault", "Import passwords\u2026");
    // The two earlier runs added no box, so these are the first two: the summary, followed by the
    // reminder about the plaintext file.
    QCOMPARE(w.dialogs->boxes.size(), size_t(2));
    QCOMPARE(w.dialogs->boxes[0].kind, BoxKind::Information);
    QCOMPARE(w.dialogs->boxes[0].text,
             QStringLiteral("Imported 2 new, 1 duplicate already stored, 1 conflict skipped."));
    QCOMPARE(w.dialogs->boxes[1].kind, BoxKind::Warning);
    QCOMPARE(w.dialogs->boxes[1].text,
             QStringLiteral("Delete the plaintext export file now \u2014 it is unencrypted."));
    QCOMPARE(rows(win), (QStringList{"github (me)", "bank", "mail (me)", "shop"}));
    // A fresh engine reads the file back, which proves the import was saved and not just shown in
    // the list. Entries keep the order in which they were added, so index 1 is "bank".
    auto entries = s.engine()->list_entries();
    QCOMPARE(entries.size(), size_t(4));
    QCOMPARE(QString::fromStdString(entries[1]["password"]), QStringLiteral("old"));  // conflict skipped

    // Importing the same file again: everything is a duplicate now.
    const auto after = read_file(s.vault());
    w.dialogs->files = {QString::fromStdString(csv)};
    w.dialogs->yes_no = {true};
    trigger(win, "Vault", "Import passwords\u2026");
    // The three duplicates are GitHub, mail and shop. The bank row is still a conflict because the
    // first import left its password at "old". With nothing new, the "New:" section is dropped
    // from the text altogether.
    QCOMPARE(w.dialogs->questions.back().second,
             QStringLiteral("Format: chromium\nNew: 0  Duplicates: 3  Conflicts: 1\n"
                            "Conflicts:\n    bank  user=- \u2014 differs in: password, URL\n\n"
                            "Import the new entries? (duplicates and conflicts are skipped)"));
    QCOMPARE(w.dialogs->boxes[2].text, QStringLiteral("Imported 0 new, 3 duplicates already stored, 1 conflict skipped."));
    // Answering yes with nothing new to add must leave the file byte for byte the same.
    QCOMPARE(read_file(s.vault()), after);
    QVERIFY(w.dialogs->unexpected.empty());
  }

  // A message box cannot scroll: a long preview is cut short and says by how much.
  void importPreviewOfALongFileIsCutShort() {
    Scratch s;
    std::string text = "name,url,username,password\n";
    // The number in each name keeps the rows distinct, so all 30 count as new and none as a
    // duplicate.
    for (int i = 0; i < 30; ++i) text += "site" + std::to_string(i) + ",,u,p\n";
    const std::string csv = s.file("export.csv");
    write(csv, QByteArray::fromStdString(text));
    OpenWindow w = open_window(s, QString::fromStdString(kPassword));
    w.dialogs->files = {QString::fromStdString(csv)};
    w.dialogs->yes_no = {false};
    trigger(*w.window, "Vault", "Import passwords\u2026");
    const QString q = w.dialogs->questions.back().second;
    QVERIFY(q.startsWith(QStringLiteral("Format: chromium\nNew: 30  Duplicates: 0  Conflicts: 0\nNew:\n"
                                        "    site0  user=u\n")));
    // Rows site0 to site22 make 23 shown lines, and 30 - 23 leaves the 7 that are announced. The
    // closing question still has to follow the cut, so only the list is shortened.
    QVERIFY(q.contains(QStringLiteral("    site22  user=u\n    \u2026 and 7 more lines\n\n")));
    QVERIFY(!q.contains(QStringLiteral("site23")));

    // A KeePassXC export's Recycle Bin is left out, and the question says so.
    write(csv, "\"Group\",\"Title\",\"Username\",\"Password\"\n\"Root/Recycle Bin\",\"old\",\"u\",\"p\"\n"
               "\"Root/Web\",\"live\",\"u\",\"p\"\n");
    w.dialogs->files = {QString::fromStdString(csv)};
    w.dialogs->yes_no = {false};
    trigger(*w.window, "Vault", "Import passwords\u2026");
    // The row from the Recycle Bin group is missing from the "New" count and from the list; its
    // own line between the counts and the list is the only trace of it.
    QCOMPARE(w.dialogs->questions.back().second,
             QStringLiteral("Format: keepass-csv\nNew: 1  Duplicates: 0  Conflicts: 0\n"
                            "Left out 1 entry of the Recycle Bin (deleted in the source).\n"
                            "New:\n    live  user=u\n\n"
                            "Import the new entries? (duplicates and conflicts are skipped)"));
  }

  // An empty message means the wording is not fixed for that case: the test then only requires the
  // error box to have some text.
  void importFailuresShowAnErrorAndChangeNothing_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("message");
    QTest::newRow("unknown headers") << QByteArray("alpha,beta\n1,2\n")
                                     << QStringLiteral("unrecognised CSV headers: ['alpha', 'beta']");
    // The byte 0xFF cannot occur anywhere in valid UTF-8, so decoding has to fail although the
    // header row is a known one.
    QTest::newRow("not UTF-8") << QByteArray("name,url,username,password\nx\xff,,,p\n") << QString();
    QTest::newRow("empty") << QByteArray() << QStringLiteral("CSV has no header row");
    QTest::newRow("unknown JSON") << QByteArray("{\"logins\": []}")
                                  << QStringLiteral("unrecognised JSON export");
    QTest::newRow("missing file") << QByteArray() << QString();
    // The length is given explicitly because the data contains zero bytes. Built from the bare
    // literal, the array would end at the first of them, after nine bytes instead of twelve.
    QTest::newRow("KeePass database")
        << QByteArray("\x03\xd9\xa2\x9a\x67\xfb\x4b\xb5\x01\x00\x04\x00", 12) << QString();
  }
  void importFailuresShowAnErrorAndChangeNothing() {
    QFETCH(QByteArray, content);
    QFETCH(QString, message);
    Scratch s;
    add(*s.engine(), "github", "me", "pw");
    std::string path = s.file("export.csv");
    // The "missing file" and "empty" rows carry the same content, so the row's tag tells them
    // apart. For the missing file the path is changed to one that is never written.
    if (QString(QTest::currentDataTag()) == "missing file") path = s.file("nothing-here.csv");
    else write(path, content);
    OpenWindow w = open_window(s, QString::fromStdString(kPassword));
    const auto before = read_file(s.vault());
    w.dialogs->files = {QString::fromStdString(path)};
    trigger(*w.window, "Vault", "Import passwords\u2026");
    // No yes/no answer is scripted because a file that cannot be read must fail before the preview
    // question is reached.
    QVERIFY(w.dialogs->questions.empty());
    QCOMPARE(w.dialogs->boxes.size(), size_t(1));
    QCOMPARE(w.dialogs->boxes[0].kind, BoxKind::Error);
    QCOMPARE(w.dialogs->boxes[0].title, QStringLiteral("Tarnu"));
    QVERIFY(!w.dialogs->boxes[0].text.isEmpty());
    if (!message.isEmpty()) QCOMPARE(w.dialogs->boxes[0].text, message);
    QCOMPARE(read_file(s.vault()), before);
  }

  void csvExport() {
    Scratch s;
    OpenWindow w = open_window(s, QString::fromStdString(kPassword));
    TarnuGUI& win = *w.window;
    const std::string out = s.file("out.csv");

    w.dialogs->files = {std::nullopt};
    trigger(win, "Vault", "Export CSV\u2026");
    // The save dialog is recorded as its title and default suffix, unlike the open dialog in the
    // import test, which records a title and a filter string.
    QCOMPARE(w.dialogs->file_dialogs.back(),
             (std::pair<QString, QString>{"Export vault to CSV", ".csv"}));
    QVERIFY(w.dialogs->boxes.empty());

    // An empty vault: the engine's refusal message, no warning, no file.
    w.dialogs->files = {QString::fromStdString(out)};
    trigger(win, "Vault", "Export CSV\u2026");
    QCOMPARE(w.dialogs->boxes.size(), size_t(1));
    QCOMPARE(w.dialogs->boxes[0].kind, BoxKind::Information);
    QCOMPARE(w.dialogs->boxes[0].text, QStringLiteral("Auth Failed"));
    QVERIFY(!path_exists(out));

    // The values are picked to force CSV quoting. The comma makes "shop, inc" a quoted field, and
    // the quote in the password is doubled inside a quoted field, while the blank username, URL
    // and notes stay bare. Lines end in CR LF, the header line included.
    w.window->findChild<QLineEdit*>("field_service")->setText("shop, inc");
    w.window->findChild<QLineEdit*>("field_password")->setText("p\"w");
    w.window->changes().save_my_password();
    w.dialogs->files = {QString::fromStdString(out)};
    trigger(win, "Vault", "Export CSV\u2026");
    // One box remains from the refused export of the empty vault, and this run adds the
    // confirmation and then the plaintext warning, which makes three.
    QCOMPARE(w.dialogs->boxes.size(), size_t(3));
    QCOMPARE(w.dialogs->boxes[1].text, QStringLiteral("Exported!"));
    QCOMPARE(w.dialogs->boxes[2].kind, BoxKind::Warning);
    QCOMPARE(w.dialogs->boxes[2].text,
             QStringLiteral("The export is plaintext CSV. Guard it and delete it when done."));
    QCOMPARE(read_file(out),
             std::optional<std::string>("Service,Username,Password,URL,Notes\r\n\"shop, inc\",,\"p\"\"w\",,\r\n"));

    // A path that cannot be written: reported on standard error only, window usable.
    w.dialogs->files = {QString::fromStdString(s.file("no-such-dir/out.csv"))};
    trigger(win, "Vault", "Export CSV\u2026");
    // The total is still three, so the failed write raised neither an error box nor a false
    // "Exported!".
    QCOMPARE(w.dialogs->boxes.size(), size_t(3));
  }

  void recoverySetupShowsThePhraseOnceAndChecksIt() {
    Scratch s;
    add(*s.engine(), "github", "me", "pw");
    OpenWindow w = open_window(s, QString::fromStdString(kPassword));
    TarnuGUI& win = *w.window;
    const QString head =
        QStringLiteral("YOUR RECOVERY PHRASE \u2014 write it down, keep it in a safe:\n\n");
    const QString tail = QStringLiteral("\n\nNow type it back to verify:");
    // Cuts the phrase out of the prompt by dropping the known head and tail. It relies on both
    // matching the prompt exactly, which the startsWith and endsWith checks below confirm for the
    // first prompt.
    auto shown_phrase = [&](const QString& prompt) {
      return prompt.mid(head.size(), prompt.size() - head.size() - tail.size());
    };

    // Typed back with blanks around it and in upper case: verified and set up.
    w.dialogs->text_responder = [&](const QString& prompt) -> std::optional<QString> {
      // The phrase only comes into being while the action runs, so the answer has to be computed
      // from the prompt. Upper case, tripled blanks between words and blanks at both ends must all
      // be forgiven when it is compared.
      return QStringLiteral("  ") + shown_phrase(prompt).toUpper().replace(' ', "   ") +
             QStringLiteral(" ");
    };
    trigger(win, "Vault", "Set up recovery phrase\u2026");
    QVERIFY(w.dialogs->questions.empty());  // nothing to replace yet
    const Prompt first = w.dialogs->prompts.back();
    QCOMPARE(first.title, QStringLiteral("Tarnu"));
    QVERIFY(!first.masked);
    QVERIFY(first.prompt.startsWith(head));
    QVERIFY(first.prompt.endsWith(tail));
    const QString phrase1 = shown_phrase(first.prompt);
    QCOMPARE(phrase1.split(' ').size(), 12);
    QCOMPARE(w.dialogs->phrase_words.back().size(), 12);  // shown word by word, numbered
    QCOMPARE(w.dialogs->boxes.size(), size_t(1));
    QCOMPARE(w.dialogs->boxes[0].kind, BoxKind::Information);
    QCOMPARE(w.dialogs->boxes[0].text, QStringLiteral("Recovery phrase verified."));
    QCOMPARE(win.status_text(), QStringLiteral("Recovery phrase set up"));
    {
      // A separate engine on the same file shows that the phrase was really stored. The size of 1
      // is the single "github" entry coming back through the recovery path.
      Tarnu t(kPassword, "argon2id", s.vault());
      QCOMPARE(t.unlock_via_recovery(phrase1.toStdString()).size(), size_t(1));
    }

    // Replacing an existing phrase is asked first; No changes nothing.
    w.dialogs->text_responder = nullptr;
    w.dialogs->yes_no = {false};
    const auto before = read_file(s.vault());
    trigger(win, "Vault", "Set up recovery phrase\u2026");
    QVERIFY(w.dialogs->questions.back().second.startsWith(
        QStringLiteral("A recovery phrase is already set up. Replace it with a new one?")));
    QCOMPARE(w.dialogs->prompts.size(), size_t(2));  // no phrase was shown
    QCOMPARE(read_file(s.vault()), before);

    // A wrong or cancelled answer leaves the previous phrase as the one that works.
    const QString warning = QStringLiteral(
        "That did not match, so nothing was changed \u2014 your previous recovery set-up still "
        "stands. Run the set-up again for a new phrase.");
    // The first answer is the old phrase, which is valid for the vault but wrong for the newly
    // shown one; the second, an empty optional, stands for cancelling the prompt. Both must leave
    // the file untouched, but only the mismatch is worth a warning.
    for (std::optional<QString> answer : {std::optional<QString>(phrase1), std::optional<QString>()}) {
      w.dialogs->yes_no = {true};
      w.dialogs->texts = {answer};
      // Taken anew in each round, since the round before may have added a warning box.
      const std::size_t boxes = w.dialogs->boxes.size();
      trigger(win, "Vault", "Set up recovery phrase\u2026");
      if (answer) {
        QCOMPARE(w.dialogs->boxes.back().kind, BoxKind::Warning);
        QCOMPARE(w.dialogs->boxes.back().text, warning);
      } else {
        QCOMPARE(w.dialogs->boxes.size(), boxes);  // a cancel is quiet
      }
      // The comparison with the bytes read before the loop shows that a new phrase is not stored
      // until it has been typed back correctly.
      QCOMPARE(read_file(s.vault()), before);
    }
    // The prompt of the cancelled run showed a phrase of its own, so each set-up offers a new
    // phrase and not the one already in force.
    const QString unused = shown_phrase(w.dialogs->prompts.back().prompt);
    QVERIFY(unused != phrase1);
    {
      Tarnu t(kPassword, "argon2id", s.vault());
      QCOMPARE(t.unlock_via_recovery(phrase1.toStdString()).size(), size_t(1));
    }

    // Yes and the new phrase typed back: only the new one works from then on.
    w.dialogs->yes_no = {true};
    w.dialogs->text_responder = [&](const QString& prompt) -> std::optional<QString> {
      return shown_phrase(prompt);
    };
    trigger(win, "Vault", "Set up recovery phrase\u2026");
    const QString phrase2 = shown_phrase(w.dialogs->prompts.back().prompt);
    QCOMPARE(w.dialogs->boxes.back().text, QStringLiteral("Recovery phrase verified."));
    Tarnu t(kPassword, "argon2id", s.vault());
    // Both phrases are tried on one engine, the replaced one first, so this also shows that a
    // refused phrase does not stop the right one from working afterwards.
    QVERIFY_THROWS_EXCEPTION(WrongPassword, t.unlock_via_recovery(phrase1.toStdString()));
    QCOMPARE(t.unlock_via_recovery(phrase2.toStdString()).size(), size_t(1));
    QVERIFY(w.dialogs->unexpected.empty());
  }

  void rotationReportListsWhatNeedsAttention() {
    Scratch s;
    // The "soon" entry has to be measured from the real clock, because whether a password is due
    // depends on today's date.
    const int64_t now = std::time(nullptr);
    {
      auto t = s.engine();
      // The names cover every outcome under the default of 180 days: two long overdue, one near
      // its date, "fresh" with its date just set and so left out, and "off" with its own rotation
      // switched off.
      for (const char* name : {"Zeta", "alpha", "soon", "fresh", "off"}) add(*t, name, "u", "p");
      t->mark_password_changed("Zeta", std::nullopt, kSetAt);
      t->mark_password_changed("alpha", std::nullopt, kSetAt + kDay);
      // Set 170 days ago with 180 allowed, so 10 days remain and the entry counts as due soon
      // without being overdue.
      t->mark_password_changed("soon", std::nullopt, now - 170 * kDay);
      t->update_entry("off", std::nullopt, Json{{"rotate_days", 0}});
    }
    OpenWindow w = open_window(s, QString::fromStdString(kPassword));
    TarnuGUI& win = *w.window;
    // An imported entry has no password date until the next start.
    write(s.file("in.csv"), "name,url,username,password\nimported,,,x\n");
    w.dialogs->files = {QString::fromStdString(s.file("in.csv"))};
    w.dialogs->yes_no = {true};
    trigger(win, "Vault", "Import passwords\u2026");
    // Drops the boxes of the import, so that the emptiness check after the next action speaks for
    // the report alone.
    w.dialogs->boxes.clear();

    trigger(win, "Vault", "Password rotation\u2026");
    QVERIFY(w.dialogs->boxes.empty());
    auto* report = win.findChild<TextWindow*>(QStringLiteral("rotation_report"));
    QVERIFY(report != nullptr);
    const QStringList lines = report->text_area()->toPlainText().split('\n');
    QCOMPARE(lines.mid(0, 4), (QStringList{"Password rotation", "", "Default: change every 180 days", ""}));
    // Four heading lines and four entries: alpha, Zeta, soon and imported. "fresh" and "off" need
    // no attention and must not appear.
    QCOMPARE(lines.size(), 8);
    // Each login named by service and username.
    QCOMPARE(lines[4], QStringLiteral("alpha (u): Password set 15 Nov 2023 \u00B7 change by 13 May 2024 \u2014 overdue"));
    // 180 days from 14 November 2023 is 12 May 2024, counting the leap day in February. "alpha"
    // comes first although Zeta's date is a day earlier, so overdue entries follow the name
    // without regard to letter case; plain byte order would put "Z" before "a".
    QCOMPARE(lines[5], QStringLiteral("Zeta (u): Password set 14 Nov 2023 \u00B7 change by 12 May 2024 \u2014 overdue"));
    // Only the two ends of the line are checked, because the dates in between move with the day of
    // the run.
    QVERIFY(lines[6].startsWith(QStringLiteral("soon (u): Password set ")));
    QVERIFY(lines[6].endsWith(QStringLiteral(" \u2014 due soon")));
    QCOMPARE(lines[7], QStringLiteral("imported: Password date not recorded"));

    // A click on a row opens that entry, even when the search hides it.
    QTest::keyClicks(search(win), QStringLiteral("fresh"));
    const QString href = report->text_area()->document()->toHtml();
    const qsizetype at = href.indexOf(QStringLiteral("href=\"entry:"));
    QVERIFY(at > 0);
    // The searched text, href="entry: with its opening quote, is 12 characters long, so the id
    // starts at offset 12 and takes the next 32 characters. The first link in the document belongs
    // to the first listed entry, alpha.
    const QString id = href.mid(at + 12, 32);
    // The signal is emitted directly, which tests the handler without depending on where the link
    // is drawn.
    emit report->text_area()->anchorClicked(QUrl(QStringLiteral("entry:") + id));
    QCOMPARE(field(win, "service")->text(), QStringLiteral("alpha"));
    // The search text "fresh" would keep alpha out of the list, so opening the entry has to clear
    // the search.
    QCOMPARE(search(win)->text(), QString());
    delete report;

    // With reminders off nothing is due; the report says so.
    w.dialogs->texts = {QStringLiteral("never")};
    trigger(win, "Vault", "Set rotation default\u2026");
    trigger(win, "Vault", "Password rotation\u2026");
    // With nothing to list, the same heading comes in a message box instead of a report window.
    // Even the imported entry without a date is left out once the default is off.
    QCOMPARE(w.dialogs->boxes.back().text,
             QStringLiteral("Password rotation\n\nDefault: no rotation by default\n\n"
                            "Nothing needs changing right now."));
  }

  void rotationDefaultReadsNeverOffOrDays() {
    Scratch s;
    {
      auto t = s.engine();
      add(*t, "old", "", "p");
      t->mark_password_changed("old", std::nullopt, kSetAt);
    }
    OpenWindow w = open_window(s, QString::fromStdString(kPassword));
    TarnuGUI& win = *w.window;
    // The entry was last changed in 2023, so under the starting default it carries the overdue
    // mark. This is the state that the last check of the test expects to be gone.
    QCOMPARE(rows(win), QStringList{QStringLiteral("old  \u26A0\uFE0F change overdue")});

    w.dialogs->texts = {std::nullopt};
    trigger(win, "Vault", "Set rotation default\u2026");
    QCOMPARE(w.dialogs->prompts.back().prompt,
             QStringLiteral("Change every password after how many days?\n"
                            "Type a number (the standard is 180), or 'never'."));
    QVERIFY(!w.dialogs->prompts.back().masked);
    QVERIFY(w.dialogs->boxes.empty());

    // The cases run in order on one window, and each starts from the default the previous one
    // left. Letter case and surrounding blanks are ignored and a plus sign is allowed; negative,
    // fractional, empty and overflowing numbers are refused.
    const struct {
      const char* answer;
      Json stored;  // null: refused with the warning, the default stays as it was
    } cases[] = {
        {"NEVER", 0}, {"365", 365}, {" Off ", 0}, {" 30 ", 30}, {"0", 0}, {"+45", 45},
        {"-5", nullptr}, {"abc", nullptr}, {"1.5", nullptr}, {"", nullptr},
        {"99999999999999999999999", nullptr}, {"never", 0},
    };
    // The expected default, carried from case to case. It starts at the standard 180 and moves
    // only when an answer is accepted: after "+45" it stays 45 through the five refused answers,
    // until the closing "never" sets 0.
    Json current = 180;
    for (const auto& c : cases) {
      const size_t boxes = w.dialogs->boxes.size();
      w.dialogs->texts = {QString::fromUtf8(c.answer)};
      trigger(win, "Vault", "Set rotation default\u2026");
      if (c.stored.is_null()) {
        QCOMPARE(w.dialogs->boxes.size(), boxes + 1);
        QCOMPARE(w.dialogs->boxes.back().kind, BoxKind::Warning);
        QCOMPARE(w.dialogs->boxes.back().text,
                 QStringLiteral("Please type a whole number of days, or 'never'."));
      } else {
        QCOMPARE(w.dialogs->boxes.size(), boxes);  // no confirmation box
        current = c.stored;
      }
      // Both sides are compared as JSON text so that a failing check prints the two values.
      QCOMPARE(QString::fromStdString(win.engine()->vault_settings()["default_rotate_days"].dump()),
               QString::fromStdString(current.dump()));
    }
    // A fresh engine confirms that the last accepted default reached the file and not just the
    // open window.
    QVERIFY(s.engine()->vault_settings()["default_rotate_days"] == Json(0));
    // The list follows the new default at once.
    QCOMPARE(rows(win), QStringList{"old"});
  }

  void markdownToText_data() {
    QTest::addColumn<QString>("markdown");
    QTest::addColumn<QString>("text");
    // Covers the rules together. A comment over several lines vanishes, headings lose their marks
    // and gain a blank line on each side, and "- " becomes a bullet. Double asterisks go, but
    // single ones, numbered items and links stay as written. Before "Sub" there are two blank
    // lines: one from the source and one added by the heading.
    QTest::newRow("document")
        << QStringLiteral("<!-- note\nfor editors -->\n# Title\nIntro with **bold** word.\n"
                          "## Section\n  - first *one*\n- second\n\n### Sub\n1. numbered [link](x)\n")
        << QStringLiteral("Title\n\nIntro with bold word.\n\nSection\n\n\u2022 first *one*\n"
                          "\u2022 second\n\n\nSub\n\n1. numbered [link](x)\n");
    // Only the comment itself is cut, even across a line break. The blanks on both sides of the
    // first one remain, hence the two blanks between "keep" and "this".
    QTest::newRow("comment inside a line")
        << QStringLiteral("keep <!-- a --> this <!-- b\n-->too") << QStringLiteral("keep  this too\n");
    QTest::newRow("unclosed comment stays") << QStringLiteral("a <!-- b") << QStringLiteral("a <!-- b\n");
    // "#hash" and "-dash" lack the blank after the marker, so they are ordinary text. Four hashes
    // are left alone even with blanks following, as only the shorter heading marks are converted.
    QTest::newRow("markers need a blank")
        << QStringLiteral("#hash\n-dash\n####  deep") << QStringLiteral("#hash\n-dash\n####  deep\n");
    QTest::newRow("trims the ends") << QStringLiteral("\n\n  ## Only  \n\n") << QStringLiteral("Only\n");
    QTest::newRow("crlf") << QStringLiteral("# T\r\n- x\r\n") << QStringLiteral("T\n\n\u2022 x\n");
    // The result ends in one line break even when there is no input.
    QTest::newRow("empty") << QString() << QStringLiteral("\n");
  }
  void markdownToText() {
    QFETCH(QString, markdown);
    QFETCH(QString, text);
    QCOMPARE(markdown_to_text(markdown), text);
  }

  void helpDocumentsOpenAsTextWindows() {
    Scratch s;
    QTemporaryDir app;
    QFile help(app.path() + "/HELP.md");
    QVERIFY(help.open(QIODevice::WriteOnly));
    help.write("<!-- hidden -->\n## Getting started\n- a **bold** step\n");
    help.close();
    // The temporary folder is passed as the application folder, so the menu finds the short
    // HELP.md written above in place of the shipped one.
    OpenWindow w = open_window(s, QString::fromStdString(kPassword), nullptr, app.path());
    TarnuGUI& win = *w.window;
    // The main window must be shown for the final isVisible check to prove that closing a help
    // window leaves it open.
    win.show();

    trigger(win, "Help", "How Tarnu works\u2026");
    auto windows = text_windows(win);
    QCOMPARE(windows.size(), size_t(1));
    TextWindow* t = windows[0];
    QCOMPARE(t->windowTitle(), QStringLiteral("How Tarnu works"));
    QCOMPARE(t->size(), QSize(580, 660));
    QVERIFY(t->isWindow());
    QVERIFY(t->isVisible());
    QCOMPARE(t->text_area()->toPlainText(), QStringLiteral("Getting started\n\n\u2022 a bold step\n"));
    QVERIFY(t->text_area()->isReadOnly());
    QCOMPARE(t->text_area()->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    QCOMPARE(t->text_area()->lineWrapMode(), QTextEdit::WidgetWidth);

    // FAQ.md is missing from this folder.
    trigger(win, "Help", "Common questions\u2026");
    QCOMPARE(w.dialogs->boxes.size(), size_t(1));
    QCOMPARE(w.dialogs->boxes[0].kind, BoxKind::Error);
    QCOMPARE(w.dialogs->boxes[0].text,
             QStringLiteral("The help file FAQ.md is missing from this install. It ships with the "
                            "app \u2014 reinstalling restores it."));
    // The missing document leads to the error box alone: the window count stays at one, with no
    // blank window opened.
    QCOMPARE(text_windows(win).size(), size_t(1));

    // A second window opens beside the first; Close closes only its own window.
    trigger(win, "Help", "How Tarnu works\u2026");
    windows = text_windows(win);
    QCOMPARE(windows.size(), size_t(2));
    // After this click the next text_windows call deletes the closed window, so the pointer in
    // windows[0] must not be used again.
    QTest::mouseClick(windows[0]->close_button(), Qt::LeftButton);
    QCOMPARE(text_windows(win).size(), size_t(1));
    QVERIFY(win.isVisible());
  }

  void shippedHelpDocumentsAreFoundInTheApplicationFolder() {
    // The test program's own folder holds copies of the data files, as the
    // program's folder does in the build tree.
    Scratch s;
    OpenWindow w = open_window(s, QString::fromStdString(kPassword));
    TarnuGUI& win = *w.window;
    QCOMPARE(win.menus().help.app_folder(), QCoreApplication::applicationDirPath());
    trigger(win, "Help", "How Tarnu works\u2026");
    trigger(win, "Help", "Common questions\u2026");
    QVERIFY(w.dialogs->boxes.empty());
    auto windows = text_windows(win);
    QCOMPARE(windows.size(), size_t(2));
    for (TextWindow* t : windows) {
      const QString text = t->text_area()->toPlainText();
      // The length tells a real document from a stub, and the checks below look for Markdown marks
      // that the conversion should have removed.
      QVERIFY(text.size() > 500);
      QVERIFY(!text.contains(QStringLiteral("**")));
      QVERIFY(!text.contains(QStringLiteral("<!--")));
      QVERIFY(!text.contains(QStringLiteral("\n#")));
    }
    QCOMPARE(windows[1]->windowTitle(), QStringLiteral("Common questions"));
  }

  void aboutShowsBrandVersionAndClickableCredits() {
    Scratch s;
    OpenWindow w = open_window(s, QString::fromStdString(kPassword));
    TarnuGUI& win = *w.window;
    win.show();
    trigger(win, "About", "About Tarnu");
    auto windows = text_windows(win);
    QCOMPARE(windows.size(), size_t(1));
    TextWindow* about = windows[0];
    QCOMPARE(about->windowTitle(), QStringLiteral("About Tarnu"));
    QCOMPARE(about->size(), QSize(520, 560));
    QVERIFY(about->text_area()->isReadOnly());
    // The expected lines are built from the brand values, so a change of product name or contact
    // details does not need an edit here.
    const auto& b = brand::brand();
    const QStringList lines = about->text_area()->toPlainText().split('\n');
    QCOMPARE(lines[0], QString::fromStdString(b.PRODUCT_NAME + " \u2014 " + b.PRODUCT_TAGLINE));
    QCOMPARE(lines[1], QStringLiteral("Version " TARNU_VERSION));
    QCOMPARE(lines[2], QString());
    QCOMPARE(lines[3], QString::fromStdString("Sold by " + b.VENDOR_NAME + " \u00B7 " + b.DOMAIN));
    QCOMPARE(lines[4], QString::fromStdString("Support: " + b.SUPPORT_EMAIL));
    QCOMPARE(lines[5], QString());
    QCOMPARE(lines.last(), QStringLiteral("What is in this version: see CHANGELOG.md in the app folder."));

    // A linked word is styled as a link and opens in the browser when clicked.
    QVERIFY(QTest::qWaitForWindowExposed(about));
    QTextBrowser* area = about->text_area();
    QTextCursor found = area->document()->find(QStringLiteral("OpenSSL"));
    QVERIFY(!found.isNull());
    QTextCursor inside(area->document());
    // charFormat describes the character before the cursor. At the very start of the word that
    // would be the text ahead of the link, so the cursor goes two characters in, which also puts
    // the click point inside the word.
    inside.setPosition(found.selectionStart() + 2);
    const QTextCharFormat f = inside.charFormat();
    QVERIFY(f.isAnchor());
    QCOMPARE(f.foreground().color(), QColor(QStringLiteral("#0b5cad")));
    QVERIFY(f.fontUnderline());
    const QPoint at = area->cursorRect(inside).center();
    // The move is built by hand and sent to the viewport, the widget that receives the mouse in a
    // scroll area. It carries no button, so it tests only the change to a pointing hand.
    QMouseEvent hover(QEvent::MouseMove, at, area->viewport()->mapToGlobal(at), Qt::NoButton,
                      Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(area->viewport(), &hover);
    QCOMPARE(area->viewport()->cursor().shape(), Qt::PointingHandCursor);
    QTest::mouseClick(area->viewport(), Qt::LeftButton, {}, at);
    // The opened address is captured in the dialogs object, which lets the test check the exact
    // link.
    QCOMPARE(w.dialogs->urls.size(), size_t(1));
    QCOMPARE(w.dialogs->urls[0], QUrl(QStringLiteral("https://www.openssl.org/")));
  }

  void versionLookupFallsBack() {
    QTemporaryDir app;
    // A version passed in wins outright. Without one, and with no metadata file in the folder yet,
    // the answer is "unknown".
    QCOMPARE(find_version(std::string("2.0.1"), app.path()), QStringLiteral("2.0.1"));
    QCOMPARE(find_version(std::nullopt, app.path()), QStringLiteral("unknown"));
    QFile meta(app.path() + "/" + PROJECT_METADATA_FILE);
    QVERIFY(meta.open(QIODevice::WriteOnly));
    // Only the third line should match: the indented one is skipped, spaces around the equals sign
    // and at the line end are accepted, and the later "x" loses because the first match counts.
    meta.write("[project]\nname = \"tarnu\"\n  version = \"9\"\nversion =  \"1.4.2\" \nversion = \"x\"\n");
    meta.close();
    QCOMPARE(find_version(std::nullopt, app.path()), QStringLiteral("1.4.2"));
    // An empty version is treated like an absent one and falls back to the file.
    QCOMPARE(find_version(std::string(), app.path()), QStringLiteral("1.4.2"));
    QVERIFY(meta.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // The colon form is not an assignment with a quoted value, so an existing file without a
    // usable line gives "unknown" just as a missing one does.
    meta.write("version: 3\n");
    meta.close();
    QCOMPARE(find_version(std::nullopt, app.path()), QStringLiteral("unknown"));
    // The build's own project.toml carries the build's version.
    QCOMPARE(find_version(std::nullopt, QCoreApplication::applicationDirPath() + "/../.."),
             QStringLiteral(TARNU_VERSION));
  }
};

// Supplies main() with the application object that widgets need. The .moc include after it is
// required because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(MenusTest)
#include "menus_qtest.moc"
