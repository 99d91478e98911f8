// The main window driven as a user would: typed text, clicks, list selection;
// afterwards the vault is read back through a fresh engine.
#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QStatusBar>
#include <QTimer>
#include <QMenuBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QThread>

#include <ctime>

#include "brand/brand.h"
#include "clipboard_guard/clipboard_guard.h"
#include "clipboard_guard/system_clipboard.h"
#include "gui_test_util.h"
#include "star_style.h"
#include "base/fileio.h"

using namespace tarnu;
using namespace tarnu::gui;
using namespace tarnu::gui::test;

namespace {

// Runs the real window against a temporary vault with scripted dialogs, then checks three places:
// the widgets, the dialogs' record of prompts, boxes and questions, and the vault file or a second
// engine reading it. Answers are queued before the click that asks for them, and the record keeps
// growing through a test, so a count covers everything since the window was opened. Where timing
// matters, ManualTimers stands in for the clipboard timer and the test runs the expiry itself.
// Tests that expect a refusal compare the vault's bytes before and after.
constexpr int64_t kDay = 86400;


}  // namespace

// Qt Test runs the private slots as tests; a slot ending in _data supplies the rows for the test
// of the same name, which then runs once per row and fetches its values with QFETCH.
class MainWindowTest : public QObject {
  Q_OBJECT

 private slots:
  // A typo in the only copy of a new master password would lock the owner out
  // of everything saved later: a new vault asks for it twice.
  void firstStartAsksForTheNewPasswordTwice() {
    Scratch s;
    // The confirmation belongs to a vault that does not exist yet, so the missing file is a
    // precondition of this test.
    QVERIFY(!path_exists(s.vault()));
    // The second argument answers the first prompt and the last list answers those that follow, in
    // order.
    OpenWindow w = open_window(s, QString::fromStdString(kPassword), nullptr, {},
                               {QStringLiteral("correct horse batterz"),  // mistyped
                                QString::fromStdString(kPassword), QString::fromStdString(kPassword)});
    QVERIFY(w.started);
    // Two rounds of two prompts: password and mistyped confirmation, then password and matching
    // confirmation. A mismatch restarts from the first prompt instead of asking for the
    // confirmation alone.
    QCOMPARE(w.dialogs->prompts.size(), size_t(4));
    QCOMPARE(w.dialogs->prompts[0].title, QStringLiteral("Tarnu"));
    QCOMPARE(w.dialogs->prompts[0].prompt, QStringLiteral("Enter Master Password:"));
    QCOMPARE(w.dialogs->prompts[1].prompt,
             QStringLiteral("This creates a new vault. Type the master password again to confirm:"));
    QCOMPARE(w.dialogs->prompts[2].prompt, QStringLiteral("Enter Master Password:"));
    for (const Prompt& p : w.dialogs->prompts) QVERIFY(p.masked);
    // One box for two rounds: the mismatch warns, the matching round says nothing.
    QCOMPARE(w.dialogs->boxes.size(), size_t(1));
    QCOMPARE(w.dialogs->boxes[0].kind, BoxKind::Warning);
    QCOMPARE(w.dialogs->boxes[0].text,
             QStringLiteral("The two passwords differ, so no vault was created. Please choose the "
                            "master password again."));
    QVERIFY(path_exists(s.vault()));
    // The second engine opens the file with the password from the matching round, which proves
    // that this is the one the vault was created with.
    QCOMPARE(s.engine()->list_entries().size(), size_t(0));
    QCOMPARE(list(*w.window)->model()->rowCount(), 0);
    QCOMPARE(label(*w.window, "due_count")->text(), QString());
  }

  // An empty message means the wording is not checked, just that the box has some text.
  void unlockFailuresShowTheMessageAndAskAgain_data() {
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("vault_exists");
    QTest::addColumn<QString>("message");
    QTest::newRow("wrong password") << QStringLiteral("not the right one") << true << QString();
    QTest::newRow("too short for a new vault")
        << QStringLiteral("short") << false
        << QStringLiteral("master password must be at least 12 characters");
  }
  void unlockFailuresShowTheMessageAndAskAgain() {
    QFETCH(QString, password);
    QFETCH(bool, vault_exists);
    QFETCH(QString, message);
    Scratch s;
    // Stays empty when there is no vault, which is also what reading a missing file gives, so one
    // comparison further down covers "unchanged" and "not created".
    std::optional<std::string> before;
    if (vault_exists) {
      add(*s.engine(), "github", "me", "pw");
      before = read_file(s.vault());
    }
    // The failure is shown, the password asked again; cancelling then ends.
    OpenWindow w = open_window(s, password, nullptr, {}, {std::nullopt});
    QVERIFY(!w.started);
    // The failure is remembered although the last thing the user did was cancel; a cancel at the
    // first prompt leaves this false.
    QVERIFY(w.window->unlock_failed());
    QCOMPARE(w.dialogs->boxes.size(), size_t(1));
    QCOMPARE(w.dialogs->boxes[0].kind, BoxKind::Error);
    QCOMPARE(w.dialogs->boxes[0].title, QStringLiteral("Tarnu"));
    QVERIFY(!w.dialogs->boxes[0].text.isEmpty());
    if (!message.isEmpty()) QCOMPARE(w.dialogs->boxes[0].text, message);
    // The first prompt and the repeat after the error. For the short password the second prompt is
    // again the plain one, so the length is refused before a confirmation is asked for.
    QCOMPARE(w.dialogs->prompts.size(), size_t(2));
    QCOMPARE(w.dialogs->prompts[1].prompt, QStringLiteral("Enter Master Password:"));
    QVERIFY(!w.window->isVisible());
    QCOMPARE(read_file(s.vault()), before);  // nothing written, nothing created
    QVERIFY(w.dialogs->unexpected.empty());

    // The right password on the next try opens the vault.
    if (vault_exists) {
      // Starts with the wrong password once more and then gives the right one; a successful retry
      // must leave unlock_failed() false.
      OpenWindow again = open_window(s, password, nullptr, {}, {QString::fromStdString(kPassword)});
      QVERIFY(again.started);
      QVERIFY(!again.window->unlock_failed());
      QCOMPARE(rows(*again.window), QStringList{"github (me)"});
    }
  }

  void aDamagedVaultEndsAfterTheErrorBox() {
    Scratch s;
    add(*s.engine(), "github", "me", "pw");
    // Valid JSON with a format and a version but nothing else, so the failure lies in the vault's
    // content and not in the password.
    write_private_file(s.vault(), "{\"format\": \"TNVLT\", \"version\": 3}");
    OpenWindow w = open_window(s, QString::fromStdString(kPassword));
    QVERIFY(!w.started);
    QVERIFY(w.window->unlock_failed());
    QCOMPARE(w.dialogs->boxes.size(), size_t(1));
    QCOMPARE(w.dialogs->boxes[0].kind, BoxKind::Error);
    QCOMPARE(w.dialogs->prompts.size(), size_t(1));  // another password cannot help
  }

  void cancelledOrEmptyPasswordEndsQuietly_data() {
    QTest::addColumn<bool>("cancel");
    QTest::newRow("cancel") << true;
    QTest::newRow("empty") << false;
  }
  // Both rows must end without a box and without a vault file, and must not count as a failed
  // unlock.
  void cancelledOrEmptyPasswordEndsQuietly() {
    QFETCH(bool, cancel);
    Scratch s;
    // nullopt is Cancel; an optional holding an empty string is OK pressed on an empty field.
    OpenWindow w = open_window(s, cancel ? std::nullopt : std::optional<QString>(QString()));
    QVERIFY(!w.started);
    QVERIFY(!w.window->unlock_failed());
    QVERIFY(w.dialogs->boxes.empty());
    QVERIFY(!path_exists(s.vault()));
  }

  // Runs in its own process with TARNU_PRODUCT_NAME set (see CMakeLists), and
  // with the defaults otherwise.
  void brandedTitles() {
    // Read from the brand at run time, so the same checks hold for the default name and for one
    // set through the environment.
    const std::string name = brand::brand().PRODUCT_NAME;
    if (qEnvironmentVariableIsSet("TARNU_PRODUCT_NAME"))
      QCOMPARE(QString::fromStdString(name), qEnvironmentVariable("TARNU_PRODUCT_NAME"));
    Scratch s;
    OpenWindow w = open_window(s, QString::fromStdString(kPassword));
    QVERIFY(w.started);
    const auto& b = brand::brand();
    // Just the end of the title is compared; what stands before the dash is left open.
    QVERIFY(w.window->windowTitle().endsWith(QString::fromStdString(" \u2014 " + name + " - " + b.PRODUCT_TAGLINE)));
    QCOMPARE(w.dialogs->prompts[0].title, QString::fromStdString(name));
    QCOMPARE(label(*w.window, "footer")->text(),
             QString::fromStdString("Secured by " + name + " | " + b.DOMAIN));
    QStringList items;
    // Walks one level of each menu. The ampersands that mark keyboard shortcuts are removed so
    // that the labels compare as plain text.
    for (QAction* menu : w.window->menuBar()->actions())
      for (QAction* a : menu->menu()->actions()) items << a->text().remove('&');
    QVERIFY(items.contains(QStringLiteral("How Tarnu works\u2026")));  // fixed label
    QVERIFY(items.contains(QString::fromStdString("About " + name)));
    click(*w.window, "save");  // nothing typed: a warning box with the brand title
    QCOMPARE(w.dialogs->boxes.size(), size_t(1));
    QCOMPARE(w.dialogs->boxes[0].title, QString::fromStdString(name));
  }

  void layoutHasTheFormInOrder() {
    Scratch s;
    OpenWindow w = open_window(s, QString::fromStdString(kPassword));
    TarnuGUI& win = *w.window;
    QCOMPARE(win.size(), QSize(760, 700));
    QStringList captions;
    // Captions are the labels without an object name; named ones such as footer and rotation are
    // skipped. A new caption must stay unnamed to be seen here, and a new status label needs a
    // name to stay out.
    for (QLabel* l : win.centralWidget()->findChildren<QLabel*>())
      if (l->objectName().isEmpty()) captions << l->text();
    // findChildren follows the object tree, so this order is that of the widgets' creation and
    // parenting, not a measured position on screen.
    QCOMPARE(captions, (QStringList{"SEARCH", "SERVICE NAME", "USERNAME", "PASSWORD", "URL",
                                    "NOTES", "TOTP SECRET"}));
    QCOMPARE(field(win, "password")->echoMode(), QLineEdit::Password);
    QCOMPARE(field(win, "totp_secret")->echoMode(), QLineEdit::Password);  // a secret too
    for (const char* f : {"service", "username", "url", "notes"})
      QCOMPARE(field(win, f)->echoMode(), QLineEdit::Normal);
    QCOMPARE(list(win)->selectionMode(), QAbstractItemView::SingleSelection);
    QCOMPARE(button(win, "show_hide")->text(), QStringLiteral("\U0001F441 Show"));
    QCOMPARE(button(win, "copy")->text(), QStringLiteral("\U0001F4CB Copy"));
    QCOMPARE(button(win, "save")->text(), QStringLiteral("SAVE MY PASSWORD"));
    // Qt writes a visible ampersand as two of them; removing both leaves the two spaces between
    // the words.
    QCOMPARE(button(win, "generate")->text().remove('&'), QStringLiteral("GENERATE  SAVE"));
    QCOMPARE(button(win, "mark_changed")->text(), QStringLiteral("MARK AS CHANGED TODAY"));
    QCOMPARE(button(win, "delete")->text(), QStringLiteral("DELETE ENTRY"));
    StarPasswordStyle style;
    // The hint returns the mask character as a number, hence the cast of '*'.
    QCOMPARE(style.styleHint(QStyle::SH_LineEdit_PasswordCharacter), int('*'));
  }

  void saveTrimsTheFormAndUpdatesUsernameOrAny() {
    Scratch s;
    OpenWindow w = open_window(s, QString::fromStdString(kPassword));
    TarnuGUI& win = *w.window;
    win.show();

    type(win, "service", QStringLiteral("  github "));
    type(win, "username", QStringLiteral(" me"));
    type(win, "password", QStringLiteral("  pa ss  "));
    type(win, "url", QStringLiteral(" https://github.com "));
    type(win, "totp_secret", QStringLiteral("JBFHX9CSUMMI2IFV"));
    click(win, "save");
    QVERIFY(w.dialogs->boxes.empty());
    QCOMPARE(rows(win), QStringList{"github (me)"});
    Json e = s.engine()->get_entry("github", std::string("me"));
    // Blanks at the ends are cut and the one inside stays: "  pa ss  " is stored as "pa ss".
    QCOMPARE(QString::fromStdString(e["password"]), QStringLiteral("pa ss"));
    QCOMPARE(QString::fromStdString(e["url"]), QStringLiteral("https://github.com"));
    QCOMPARE(QString::fromStdString(e["totp_secret"]), QStringLiteral("JBFHX9CSUMMI2IFV"));
    QCOMPARE(field(win, "service")->text(), QStringLiteral("  github "));  // form kept as typed

    // An empty username means any: the existing github/me is updated, not duplicated.
    type(win, "service", QStringLiteral("github"));
    type(win, "username", QString());
    type(win, "password", QStringLiteral("second"));
    type(win, "notes", QStringLiteral("rotated"));
    // Needed because "second" differs from the stored "pa ss".
    w.dialogs->yes_no = {true};  // replacing the stored password is asked first
    click(win, "save");
    // The question names the login that was found, me, although the username field is empty.
    QCOMPARE(w.dialogs->questions.back().second, QStringLiteral("Replace the password of github (me)?"));
    auto entries = s.engine()->list_entries();
    // One entry means the save updated the existing one; an empty username taken literally would
    // have added a second.
    QCOMPARE(entries.size(), size_t(1));
    QCOMPARE(QString::fromStdString(entries[0]["username"]), QStringLiteral("me"));
    QCOMPARE(QString::fromStdString(entries[0]["password"]), QStringLiteral("second"));
    QCOMPARE(QString::fromStdString(entries[0]["notes"]), QStringLiteral("rotated"));

    // A different username adds a second entry.
    type(win, "username", QStringLiteral("work"));
    // No answer is queued: github (work) does not exist yet, so no stored password is replaced and
    // there is nothing to ask.
    click(win, "save");
    QCOMPARE(rows(win), (QStringList{"github (me)", "github (work)"}));
    QVERIFY(w.dialogs->boxes.empty());
  }

  // Blank values are tested beside empty ones because the form is trimmed before the check: "   "
  // counts as no service.
  void saveRequiresServiceAndPassword_data() {
    QTest::addColumn<QString>("service");
    QTest::addColumn<QString>("password");
    QTest::newRow("no service") << QString() << QStringLiteral("pw");
    QTest::newRow("blank service") << QStringLiteral("   ") << QStringLiteral("pw");
    QTest::newRow("no password") << QStringLiteral("github") << QString();
    QTest::newRow("blank password") << QStringLiteral("github") << QStringLiteral("  ");
  }
  void saveRequiresServiceAndPassword() {
    QFETCH(QString, service);
    QFETCH(QString, password);
    Scratch s;
    OpenWindow w = open_window(s, QString::fromStdString(kPassword));
    // Taken after the window has opened, because opening creates the vault file.
    const auto before = read_file(s.vault());
    type(*w.window, "service", service);
    type(*w.window, "password", password);
    click(*w.window, "save");
    QCOMPARE(w.dialogs->boxes.size(), size_t(1));
    QCOMPARE(w.dialogs->boxes[0].kind, BoxKind::Warning);
    QCOMPARE(w.dialogs->boxes[0].text, QStringLiteral("Service and password are both required."));
    QCOMPARE(read_file(s.vault()), before);
  }

  void saveRefusedByTheEngineShowsItsMessage() {
    Scratch s;
    OpenWindow w = open_window(s, QString::fromStdString(kPassword));
    // Another program replaces the vault file behind the window's back, so the
    // engine refuses to save over it; declining to re-open changes nothing.
    type(*w.window, "service", QStringLiteral("new"));
    type(*w.window, "password", QStringLiteral("pw"));
    // The order matters: the window already holds its view of the vault when this second engine
    // writes, so the file on disk is newer than what the window knows.
    add(*s.engine(), "other", "", "x");
    const auto theirs = read_file(s.vault());
    w.dialogs->yes_no = {false};
    click(*w.window, "save");
    // Compares just the start of the question, leaving the rest of its wording free.
    QVERIFY(w.dialogs->questions.back().second.startsWith(
        QStringLiteral("The vault changed on disk since it was opened")));
    // The bytes are still those with "other" in them, so the declined save neither overwrote nor
    // merged anything.
    QCOMPARE(read_file(s.vault()), theirs);
  }

  // Generates twice for the same login: the first click adds the entry without a question, the
  // second finds it and replaces its password after a yes.
  void generateAndSaveAddsWithTheTypedTotpSecret() {
    Scratch s;
    OpenWindow w = open_window(s, QString::fromStdString(kPassword));
    TarnuGUI& win = *w.window;
    type(win, "service", QStringLiteral("github"));
    type(win, "username", QStringLiteral("me"));
    type(win, "url", QStringLiteral("https://github.com"));
    type(win, "totp_secret", QStringLiteral("JBFHX9CSUMMI2IFV"));
    click(win, "generate");
    QVERIFY(w.dialogs->boxes.empty());
    Json e = s.engine()->get_entry("github", std::string("me"));
    // The password is random, so the form's text is taken as the reference and compared with the
    // vault and with the page's current password.
    const QString generated = field(win, "password")->text();
    QCOMPARE(generated.size(), 16);
    QCOMPARE(QString::fromStdString(e["password"]), generated);
    // The secret the form shows is the one stored.
    QCOMPARE(QString::fromStdString(e["totp_secret"]), QStringLiteral("JBFHX9CSUMMI2IFV"));
    QCOMPARE(field(win, "totp_secret")->text(), QStringLiteral("JBFHX9CSUMMI2IFV"));
    QCOMPARE(QString::fromStdString(e["url"]), QStringLiteral("https://github.com"));
    QCOMPARE(QString::fromStdString(win.page().current_password()), generated);
    QCOMPARE(rows(win), QStringList{"github (me)"});

    // Again on the same entry, after a yes: its password changes, nothing is
    // added, and the stored TOTP secret stays and is shown again.
    type(win, "totp_secret", QString());
    w.dialogs->yes_no = {true};
    click(win, "generate");
    QCOMPARE(w.dialogs->questions.back().second,
             QStringLiteral("Replace the password of github (me) with a new generated one?"));
    // An empty TOTP field here means "keep what is stored", not "remove it", and the form is
    // filled again from the entry.
    QCOMPARE(field(win, "totp_secret")->text(), QStringLiteral("JBFHX9CSUMMI2IFV"));
    auto entries = s.engine()->list_entries();
    QCOMPARE(entries.size(), size_t(1));
    // A repeat of the old password would mean that the second click generated nothing or did not
    // save.
    QVERIFY(QString::fromStdString(entries[0]["password"]) != generated);
    QCOMPARE(QString::fromStdString(entries[0]["password"]), field(win, "password")->text());

    type(win, "service", QString());
    click(win, "generate");
    // The first box of this test; both successful runs before it stayed silent.
    QCOMPARE(w.dialogs->boxes.size(), size_t(1));
    QCOMPARE(w.dialogs->boxes[0].kind, BoxKind::Warning);
    QCOMPARE(w.dialogs->boxes[0].text, QStringLiteral("Service is required."));
  }

  void generateKeepsAnExistingTotpSecret() {
    Scratch s;
    // The entry exists before the window opens and the form is filled by hand, so the TOTP field
    // is empty while the vault holds a secret. Writing the form over the entry as it stands would
    // lose it.
    add(*s.engine(), "github", "me", "old", Json{{"totp_secret", "JBFHX9CSUMMI2IFV"}});
    OpenWindow w = open_window(s, QString::fromStdString(kPassword));
    type(*w.window, "service", QStringLiteral("github"));
    type(*w.window, "username", QStringLiteral("me"));
    w.dialogs->yes_no = {true};
    click(*w.window, "generate");
    Json e = s.engine()->get_entry("github");
    QCOMPARE(QString::fromStdString(e["totp_secret"]), QStringLiteral("JBFHX9CSUMMI2IFV"));
    // Rules out a click that did nothing, which would also have kept the secret.
    QVERIFY(e["password"] != "old");
  }

  void searchFiltersOnEveryKeyRelease() {
    Scratch s;
    {
      // The four entries match in different places: GitHub and gitlab by name, bank by its notes,
      // and mail by nothing but its password.
      auto t = s.engine();
      add(*t, "GitHub", "me", "a");
      add(*t, "gitlab", "", "b", Json{{"url", "https://gitlab.example"}});
      add(*t, "bank", "", "c", Json{{"notes", "the GIT of money"}});
      add(*t, "mail", "", "git");  // passwords are never searched
    }
    OpenWindow w = open_window(s, QString::fromStdString(kPassword));
    TarnuGUI& win = *w.window;
    win.show();
    QCOMPARE(rows(win).size(), 4);
    QLineEdit* search = win.findChild<QLineEdit*>(QStringLiteral("search"));
    // One letter is enough to filter, and deleting it brings the full list back without a further
    // action.
    QTest::keyClicks(search, QStringLiteral("k"));
    QCOMPARE(rows(win), QStringList{"bank"});
    QTest::keyClick(search, Qt::Key_Backspace);
    QCOMPARE(rows(win).size(), 4);
    QTest::keyClicks(search, QStringLiteral("GIT"));
    // Case is ignored on both sides: GIT finds GitHub, gitlab and the GIT in bank's notes. The
    // rows keep their stored order.
    QCOMPARE(rows(win), (QStringList{"GitHub (me)", "gitlab", "bank"}));
    QTest::keyClicks(search, QStringLiteral("h"));
    QCOMPARE(rows(win), QStringList{"GitHub (me)"});
    // Surrounding blanks of the query are ignored.
    search->selectAll();
    QTest::keyClicks(search, QStringLiteral("  mail  "));
    QCOMPARE(rows(win), QStringList{"mail"});
    // Eight is the length of the typed query: two blanks, four letters and two blanks.
    for (int i = 0; i < 8; ++i) QTest::keyClick(search, Qt::Key_Backspace);
    QCOMPARE(search->text(), QString());
    QCOMPARE(rows(win).size(), 4);
  }

  void rotationMarkersAndDueCountCoverTheWholeVault() {
    Scratch s;
    // Taken before the entries are made, so that a later "changed today" stamp can be checked as
    // not earlier than this.
    const int64_t now = std::time(nullptr);
    {
      auto t = s.engine();
      add(*t, "old", "a", "1");
      add(*t, "soon", "", "2");
      add(*t, "fresh", "", "3");
      add(*t, "never", "", "4");
      // Ages on both sides of the default limits: 200 days shows as overdue, 170 as due, and a
      // password just added shows nothing.
      t->mark_password_changed("old", std::nullopt, now - 200 * kDay);
      t->mark_password_changed("soon", std::nullopt, now - 170 * kDay);
      t->mark_password_changed("never", std::nullopt, now - 400 * kDay);
      // A rotation of 0 days switches the reminder off, so this entry has no marker even at 400
      // days, the oldest of the four.
      t->update_entry("never", std::nullopt, Json{{"rotate_days", 0}});
    }
    OpenWindow w = open_window(s, QString::fromStdString(kPassword));
    TarnuGUI& win = *w.window;
    QCOMPARE(rows(win), (QStringList{QStringLiteral("old (a)  \u26A0\uFE0F change overdue"),
                                     QStringLiteral("soon  \u23F0 change due"), "fresh", "never"}));
    const QString due =
        QStringLiteral("2 password(s) due for a change \u2014 see Vault \u2192 Password rotation");
    // Two is old and soon together: overdue and due are counted as one figure.
    QCOMPARE(label(win, "due_count")->text(), due);
    QTest::keyClicks(win.findChild<QLineEdit*>(QStringLiteral("search")), QStringLiteral("fresh"));
    QCOMPARE(rows(win), QStringList{"fresh"});
    QCOMPARE(label(win, "due_count")->text(), due);  // still the whole vault

    // Selecting shows the entry's rotation line; marking it changed resets it.
    click_row(win, 0);
    QCOMPARE(field(win, "service")->text(), QStringLiteral("fresh"));
    click_row(win, 0);
    // The form now names old while the selected row is fresh, so the button has to act on the
    // form's service and not on the selection. The empty username finds old (a), the sole entry of
    // that service.
    field(win, "service")->setText(QStringLiteral("old"));
    field(win, "username")->setText(QString());
    click(win, "mark_changed");
    QVERIFY(w.dialogs->boxes.empty());
    QVERIFY(label(win, "rotation")->text().startsWith(QStringLiteral("Password set ")));
    QVERIFY(label(win, "rotation")->text().contains(QStringLiteral(" \u00B7 change by ")));
    // The one left is soon; the count is refreshed by the button although the search is still
    // filtering.
    QCOMPARE(label(win, "due_count")->text(),
             QStringLiteral("1 password(s) due for a change \u2014 see Vault \u2192 Password rotation"));
    Json old = s.engine()->get_entry("old");
    QVERIFY(old["password_set_at"].get<int64_t>() >= now);
    QCOMPARE(QString::fromStdString(old["password"]), QStringLiteral("1"));  // not touched
  }

  void markChangedIgnoresAnEmptyServiceAndReportsAMissingOne() {
    Scratch s;
    OpenWindow w = open_window(s, QString::fromStdString(kPassword));
    const auto before = read_file(s.vault());
    click(*w.window, "mark_changed");
    // With no service there is nothing to name in a message, so the click is silent.
    QVERIFY(w.dialogs->boxes.empty());
    type(*w.window, "service", QStringLiteral("nothere"));
    click(*w.window, "mark_changed");
    QCOMPARE(w.dialogs->boxes.size(), size_t(1));
    QCOMPARE(w.dialogs->boxes[0].kind, BoxKind::Error);
    // The inner quotes are part of the engine's text, which the box shows unchanged.
    QCOMPARE(w.dialogs->boxes[0].text, QStringLiteral("'no entry for service: nothere'"));
    QCOMPARE(read_file(s.vault()), before);
  }

  void selectFillsTheFormAndShowHideFlipsTheMask() {
    Scratch s;
    {
      auto t = s.engine();
      add(*t, "github", "me", "pw-one", Json{{"url", "https://github.com"}, {"notes", "n"}});
      add(*t, "bank", "", "pw-two", Json{{"totp_secret", "JBFHX9CSUMMI2IFV"}});
    }
    OpenWindow w = open_window(s, QString::fromStdString(kPassword));
    TarnuGUI& win = *w.window;
    win.show();
    QVERIFY(QTest::qWaitForWindowExposed(&win));
    QCOMPARE(label(win, "rotation")->text(), QString());
    // bank comes first because it has the TOTP secret that github lacks; a field that is not
    // cleared on the way to github would then show.
    click_row(win, 1);
    QCOMPARE(field(win, "service")->text(), QStringLiteral("bank"));
    QCOMPARE(field(win, "username")->text(), QString());
    QCOMPARE(field(win, "password")->text(), QStringLiteral("pw-two"));
    QCOMPARE(field(win, "url")->text(), QString());
    QCOMPARE(field(win, "totp_secret")->text(), QStringLiteral("JBFHX9CSUMMI2IFV"));
    QVERIFY(label(win, "rotation")->text().startsWith(QStringLiteral("Password set ")));
    QCOMPARE(QString::fromStdString(win.page().current_password()), QStringLiteral("pw-two"));
    click_row(win, 0);
    QCOMPARE(field(win, "service")->text(), QStringLiteral("github"));
    QCOMPARE(field(win, "notes")->text(), QStringLiteral("n"));
    // The secret from bank must not stay in the form under github's name.
    QCOMPARE(field(win, "totp_secret")->text(), QString());

    QCOMPARE(field(win, "password")->echoMode(), QLineEdit::Password);
    click(win, "show_hide");
    QCOMPARE(field(win, "password")->echoMode(), QLineEdit::Normal);
    QCOMPARE(button(win, "show_hide")->text(), QStringLiteral("\U0001F512 Hide"));
    click_row(win, 1);  // selecting keeps the mask state
    QCOMPARE(field(win, "password")->echoMode(), QLineEdit::Normal);
    click(win, "show_hide");
    QCOMPARE(field(win, "password")->echoMode(), QLineEdit::Password);
    QCOMPARE(button(win, "show_hide")->text(), QStringLiteral("\U0001F441 Show"));

    // A refresh (a save) keeps the form and clears the selection.
    click(win, "save");
    QCOMPARE(list(win)->selectionModel()->selectedRows().size(), 0);
    QCOMPARE(field(win, "service")->text(), QStringLiteral("bank"));
  }

  void copyUsesTheGuardAndClosingClearsIt() {
    Scratch s;
    add(*s.engine(), "github", "me", "from-vault");
    ManualTimers timers;
    OpenWindow w = open_window(s, QString::fromStdString(kPassword), &timers);
    TarnuGUI& win = *w.window;
    win.show();
    QVERIFY(QTest::qWaitForWindowExposed(&win));

    // Copy takes the field's text exactly, blanks included.
    type(win, "password", QStringLiteral("  typed  "));
    click(win, "copy");
    QCOMPARE(clipboard_text(), QStringLiteral("  typed  "));
    // One timer per copy, in order, so made[0] belongs to this copy and made[1] to the next.
    QCOMPARE(timers.made.size(), size_t(1));
    QCOMPARE(timers.made[0]->seconds, 60);
    // Runs the expiry directly, in place of a wait of 60 seconds.
    timers.made[0]->action();
    QCOMPARE(clipboard_text(), QString());

    // With an empty field it copies the selected entry's password.
    w.dialogs->choices = {1};  // the typed password is discarded
    click_row(win, 0);
    // Empties the field while the row stays selected. The copy then falls back to the entry's
    // password, so an empty field does not mean that nothing can be copied.
    field(win, "password")->clear();
    click(win, "copy");
    QCOMPARE(clipboard_text(), QStringLiteral("from-vault"));
    // Something copied elsewhere survives the timer.
    QGuiApplication::clipboard()->setText(QStringLiteral("mine"));
    // The expiry belongs to the copy of "from-vault", but the clipboard now holds other text;
    // clearing without comparing would destroy it.
    timers.made[1]->action();
    QCOMPARE(clipboard_text(), QStringLiteral("mine"));

    // Closing within the delay clears a still-present copied password at once.
    click(win, "copy");
    QCOMPARE(clipboard_text(), QStringLiteral("from-vault"));
    w.dialogs->choices = {1};  // the emptied password field is not saved
    // True means that the window did close: Discard lets it go on, and the clipboard is emptied
    // without the third timer having run.
    QVERIFY(win.close());
    QCOMPARE(clipboard_text(), QString());
    QVERIFY(w.dialogs->boxes.empty());
  }

  // The default guard timer waits on its own thread but runs the clear on the
  // GUI thread, the only thread allowed to touch the Qt clipboard.
  void defaultTimerHandsTheExpiryToTheGuiThread() {
    QThread* ran_on = nullptr;
    // Delay 0 makes the expiry due at once, so the test is about the thread it runs on and not
    // about the wait.
    auto timer = gui_thread_timer_factory()(0, [&] { ran_on = QThread::currentThread(); });
    timer->start();
    // The waiting macro keeps the event loop running, which the GUI thread needs to receive work
    // handed over from another thread; a plain blocking wait would hold it up.
    QTRY_VERIFY_WITH_TIMEOUT(ran_on != nullptr, 10000);
    QCOMPARE(ran_on, qApp->thread());

    bool cancelled_ran = false;
    auto cancelled = gui_thread_timer_factory()(1, [&] { cancelled_ran = true; });
    cancelled->start();
    cancelled->cancel();
    bool later_ran = false;
    // Serves as a clock: its delay of 2 is longer than the cancelled timer's 1, so once it has
    // run, the other would have had its turn.
    auto later = gui_thread_timer_factory()(2, [&] { later_ran = true; });
    later->start();
    QTRY_VERIFY_WITH_TIMEOUT(later_ran, 10000);  // the cancelled one was due first
    QVERIFY(!cancelled_ran);
  }

  void copyWithNothingToCopyDoesNothing() {
    Scratch s;
    ManualTimers timers;
    OpenWindow w = open_window(s, QString::fromStdString(kPassword), &timers);
    QGuiApplication::clipboard()->setText(QStringLiteral("keep"));
    click(*w.window, "copy");
    QCOMPARE(clipboard_text(), QStringLiteral("keep"));
    // The unchanged text alone would not show this: an armed timer might still act later.
    QVERIFY(timers.made.empty());
  }

  void copyFailureShowsAnErrorBox() {
    Scratch s;
    auto dialogs = std::make_unique<ScriptedDialogs>();
    // Kept before the move: the window owns the dialogs from then on, and this pointer is the way
    // to read them while the window lives.
    ScriptedDialogs* d = dialogs.get();
    d->choices = {0};  // a new vault
    d->texts = {QString::fromStdString(kPassword), QString::fromStdString(kPassword)};  // new vault: twice
    GuiOptions o;
    o.vault_path = s.vault();
    o.preferences_path = s.prefs();
    // A clipboard whose write fails on demand. The options carry it, so this test builds the
    // window itself instead of calling open_window.
    o.clipboard.write = [](const std::string&) { throw TarnuError("clipboard is busy"); };
    o.clipboard.read = [] { return std::string(); };
    TarnuGUI win(std::move(dialogs), std::move(o));
    QVERIFY(win.start());
    type(win, "password", QStringLiteral("x"));
    click(win, "copy");
    QCOMPARE(d->boxes.size(), size_t(1));
    QCOMPARE(d->boxes[0].kind, BoxKind::Error);
    // The exception stops at the button: its text appears after a fixed prefix and the window
    // carries on.
    QCOMPARE(d->boxes[0].text, QStringLiteral("Copy failed: clipboard is busy"));
  }

  void deleteAsksFirst() {
    Scratch s;
    {
      auto t = s.engine();
      add(*t, "github", "me", "1");
      // Two logins under one service, so a delete that looked at the service alone could remove
      // the wrong one.
      add(*t, "github", "work", "2");
    }
    OpenWindow w = open_window(s, QString::fromStdString(kPassword));
    TarnuGUI& win = *w.window;
    click(win, "delete");  // no service: silently nothing
    QVERIFY(w.dialogs->questions.empty());

    type(win, "service", QStringLiteral("github"));
    type(win, "username", QStringLiteral("work"));
    w.dialogs->yes_no = {false};
    const auto before = read_file(s.vault());
    click(win, "delete");
    QCOMPARE(w.dialogs->questions.size(), size_t(1));
    QCOMPARE(w.dialogs->questions[0].first, QStringLiteral("Tarnu"));
    // The question names the login, not only the service.
    QCOMPARE(w.dialogs->questions[0].second, QStringLiteral("Delete github (work)?"));
    // A No leaves the file byte for byte as it was.
    QCOMPARE(read_file(s.vault()), before);

    w.dialogs->yes_no = {true};
    click(win, "delete");
    QCOMPARE(rows(win), QStringList{"github (me)"});
    // Had the form kept the deleted login, the next save could have brought it back.
    QCOMPARE(field(win, "service")->text(), QString());  // no removed entry left in the form
    QCOMPARE(s.engine()->list_entries().size(), size_t(1));
    QCOMPARE(win.status_text(), QStringLiteral("Deleted github (work)"));

    type(win, "service", QStringLiteral("github"));
    type(win, "username", QStringLiteral("work"));
    click(win, "delete");  // github/work is gone now: nothing to ask about
    // Still the two questions from before: the entry is looked up first, and a missing one gives
    // an error box instead of a question.
    QCOMPARE(w.dialogs->questions.size(), size_t(2));
    QCOMPARE(w.dialogs->boxes.size(), size_t(1));
    QCOMPARE(w.dialogs->boxes[0].text, QStringLiteral("'no entry for service: github'"));
    QCOMPARE(s.engine()->list_entries().size(), size_t(1));
  }

  void clipboardDelayIsAskedClampedAndSaved() {
    Scratch s;
    ManualTimers timers;
    OpenWindow w = open_window(s, QString::fromStdString(kPassword), &timers);
    TarnuGUI& win = *w.window;
    QCOMPARE(win.clipboard_guard()->clear_seconds(), 60);

    w.dialogs->ints = {std::nullopt};
    win.menus().settings.clipboard_delay_dialog();
    // Cancel writes nothing, not even a preferences file holding the default.
    QVERIFY(!path_exists(s.prefs()));
    // A reference into the record, so it is read before the next dialog adds another prompt.
    const Prompt& p = w.dialogs->prompts.back();
    QCOMPARE(p.title, QStringLiteral("Clipboard clear delay"));
    QCOMPARE(p.prompt, QStringLiteral("Clear copied passwords after how many seconds?\n"
                                      "(Shortest 60, longest 300. Default is 60.)"));
    QCOMPARE(p.value, 60);
    // The limits are handed to the number box itself, with the current delay as the value it
    // starts from.
    QCOMPARE(p.min, 60);
    QCOMPARE(p.max, 300);

    type(win, "password", QStringLiteral("x"));
    // Arms a timer under the old delay before the setting changes, to compare with the copy made
    // afterwards.
    click(win, "copy");
    w.dialogs->ints = {120};
    win.menus().settings.clipboard_delay_dialog();
    QCOMPARE(win.clipboard_guard()->clear_seconds(), 120);
    // Compares the whole file, so writing another preference along with this one would fail here.
    QCOMPARE(read_file(s.prefs()), std::optional<std::string>(R"({"clipboard_clear_seconds": 120})"));
    QCOMPARE(timers.made[0]->seconds, 60);  // the armed timer keeps its delay
    click(win, "copy");
    QCOMPARE(timers.made[1]->seconds, 120);

    // The next start reads it back.
    win.close();
    // The same Scratch means the same preferences file, and this is a new window, so the 120 can
    // come from nowhere but the disk.
    OpenWindow again = open_window(s, QString::fromStdString(kPassword), &timers);
    QCOMPARE(again.window->clipboard_guard()->clear_seconds(), 120);
    again.dialogs->ints = {120};
    again.window->menus().settings.clipboard_delay_dialog();
    // The box starts from the delay in force, not from the default of 60.
    QCOMPARE(again.dialogs->prompts.back().value, 120);
  }

  void clipboardDelaySaveFailureKeepsTheWindowUsable() {
    Scratch s;
    auto dialogs = std::make_unique<ScriptedDialogs>();
    ScriptedDialogs* d = dialogs.get();
    d->choices = {0};  // a new vault
    d->texts = {QString::fromStdString(kPassword), QString::fromStdString(kPassword)};  // new vault: twice
    GuiOptions o;
    o.vault_path = s.vault();
    // An ordinary file where the preferences path needs a directory, so writing the preferences
    // fails however the test is run.
    write_private_file(s.file("blocker"), "x");
    o.preferences_path = s.file("blocker") + "/preferences.json";
    TarnuGUI win(std::move(dialogs), std::move(o));
    QVERIFY(win.start());
    d->ints = {200};
    win.menus().settings.clipboard_delay_dialog();
    // The new delay applies to this window although it could not be stored.
    QCOMPARE(win.clipboard_guard()->clear_seconds(), 200);
    // The failed write is not reported in a box; an added one would change what this test expects.
    QVERIFY(d->boxes.empty());
    type(win, "service", QStringLiteral("still"));
    type(win, "password", QStringLiteral("works"));
    click(win, "save");
    // The vault has its own path, so a failed preferences write does not stop entries from being
    // saved.
    QCOMPARE(rows(win), QStringList{"still"});
  }
};

QTEST_MAIN(MainWindowTest)
#include "main_window_qtest.moc"
