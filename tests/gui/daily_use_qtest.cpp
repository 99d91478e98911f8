// The main window as a daily user meets it: nothing stored is replaced or
// emptied without a question, the list stays quick and grows with the window,
// the vault can be locked and re-opened, and the keyboard reaches everything.
#include <QAbstractItemModel>
#include <QPointer>
#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QRegularExpression>
#include <QLineEdit>
#include <QTreeView>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTextBrowser>
#include <QTimer>

#include <ctime>
#include <set>

#include "base/fileio.h"
#include "gui_test_util.h"
#include "text_window.h"
#include "totp/totp.h"

using namespace tarnu;
using namespace tarnu::gui;
using namespace tarnu::gui::test;

namespace {

// Seconds in a day, for timestamps counted back from std::time().
constexpr int64_t kDay = 86400;


// A shown, exposed window over the scratch vault.
OpenWindow shown(const Scratch& s, ManualTimers* timers = nullptr) {
  // With timers left null the window gets no ManualTimers. Tests that copy something usually pass
  // one, so they can count the timers made and no clear runs during the test.
  OpenWindow w = open_window(s, QString::fromStdString(kPassword), timers);
  w.window->show();
  // Shortcut and focus checks need an active window, so it is activated as well as shown. The
  // result of the wait is deliberately not checked: a platform that does not report exposure does
  // not fail here.
  w.window->activateWindow();
  [[maybe_unused]] bool exposed = QTest::qWaitForWindowExposed(w.window.get());
  return w;
}

}  // namespace

// Each test has its own scratch vault and window. s.engine() opens the same file separately, which
// serves both to read back what was really saved and to play another program that writes to it.
// Answers are queued in the scripted dialogs before the click that needs them, and recorded
// questions add up over a test, so an unchanged count shows that nothing was asked.
class DailyUseTest : public QObject {
  Q_OBJECT

 private slots:
  // ---------------------------------------------------------------- nothing overwritten by surprise

  void saveAsksBeforeReplacingAPasswordOrClearingAField() {
    Scratch s;
    add(*s.engine(), "github", "me", "old-pw", Json{{"url", "https://github.com"}, {"notes", "n"}});
    OpenWindow w = shown(s);
    TarnuGUI& win = *w.window;

    // Username left empty means "any": github (me) would be hit, so the
    // question names it; No keeps the file byte for byte.
    type(win, "service", QStringLiteral("github"));
    type(win, "password", QStringLiteral("new-pw"));
    // The raw file is compared rather than the entry, so even a rewrite with equal contents would
    // count as a change.
    const auto before = read_file(s.vault());
    w.dialogs->yes_no = {false};
    click(win, "save");
    QCOMPARE(w.dialogs->questions.size(), size_t(1));
    QCOMPARE(w.dialogs->questions[0].first, QStringLiteral("Tarnu"));
    // The stored URL and notes are empty in the form, so saving would wipe them. The question has
    // to say so along with the password change.
    QCOMPARE(w.dialogs->questions[0].second,
             QStringLiteral("Replace the password of github (me)?\nThis also clears its URL and notes."));
    QCOMPARE(read_file(s.vault()), before);
    QCOMPARE(win.status_text(), QStringLiteral("Nothing saved"));

    // The same password with only a field emptied still asks.
    type(win, "password", QStringLiteral("old-pw"));
    type(win, "url", QStringLiteral("https://github.com"));
    w.dialogs->yes_no = {false};
    click(win, "save");
    QCOMPARE(w.dialogs->questions.back().second, QStringLiteral("Clear the notes of github (me)?"));
    QCOMPARE(read_file(s.vault()), before);

    // Nothing replaced or emptied: saved without a question.
    type(win, "notes", QStringLiteral("n2"));
    click(win, "save");
    QCOMPARE(w.dialogs->questions.size(), size_t(2));
    QCOMPARE(QString::fromStdString(s.engine()->get_entry("github")["notes"]), QStringLiteral("n2"));
    QCOMPARE(win.status_text(), QStringLiteral("Saved github (me)"));

    // Yes replaces.
    type(win, "password", QStringLiteral("new-pw"));
    w.dialogs->yes_no = {true};
    click(win, "save");
    QCOMPARE(QString::fromStdString(s.engine()->get_entry("github")["password"]), QStringLiteral("new-pw"));

    // A new entry needs no question.
    type(win, "service", QStringLiteral("bank"));
    click(win, "save");
    QCOMPARE(w.dialogs->questions.size(), size_t(3));
    QCOMPARE(rows(win), (QStringList{"github (me)", "bank"}));
    QVERIFY(w.dialogs->unexpected.empty());
  }

  void generateOnAStoredEntryAsksFirst() {
    Scratch s;
    add(*s.engine(), "github", "me", "old-pw");
    OpenWindow w = shown(s);
    TarnuGUI& win = *w.window;
    // Opening the row ties the form to the stored entry, which is what makes Generate a
    // replacement that must be confirmed.
    click_row(win, 0);
    const auto before = read_file(s.vault());
    w.dialogs->yes_no = {false};
    click(win, "generate");
    QCOMPARE(w.dialogs->questions.back().second,
             QStringLiteral("Replace the password of github (me) with a new generated one?"));
    // No must leave both sides alone: the file on disk and the old password in the form.
    QCOMPARE(read_file(s.vault()), before);
    QCOMPARE(field(win, "password")->text(), QStringLiteral("old-pw"));

    w.dialogs->yes_no = {true};
    click(win, "generate");
    const QString generated = field(win, "password")->text();
    QCOMPARE(generated.size(), 16);
    // Read back from disk without a click on Save: a confirmed Generate stores the new password
    // itself.
    QCOMPARE(QString::fromStdString(s.engine()->get_entry("github")["password"]), generated);
    QCOMPARE(win.status_text(), QStringLiteral("Generated and saved a new password for github (me)"));
  }

  // ---------------------------------------------------------------- another program saved

  void aFailedSaveOffersToReopenAndKeepsTheForm() {
    Scratch s;
    OpenWindow w = shown(s);
    TarnuGUI& win = *w.window;
    // Written through a second engine after the window opened, so the window's own copy of the
    // vault is now out of date.
    add(*s.engine(), "theirs", "", "x");  // another program saves meanwhile
    type(win, "service", QStringLiteral("mine"));
    type(win, "password", QStringLiteral("pw"));
    // Yes here agrees to re-open the vault, not to overwrite the other program's save.
    w.dialogs->yes_no = {true};
    click(win, "save");
    QCOMPARE(w.dialogs->questions.size(), size_t(1));
    QCOMPARE(w.dialogs->questions[0].second,
             QStringLiteral("The vault changed on disk since it was opened \u2014 another program "
                            "saved it.\n\nRe-open it now? The form keeps what it holds, so you can "
                            "save again afterwards."));
    QVERIFY(w.dialogs->boxes.empty());
    // Only their entry is listed. Re-opening does not repeat the failed save; what was typed stays
    // in the form until the user saves again.
    QCOMPARE(rows(win), QStringList{"theirs"});
    QCOMPARE(field(win, "service")->text(), QStringLiteral("mine"));
    QCOMPARE(field(win, "password")->text(), QStringLiteral("pw"));
    click(win, "save");  // now it goes through, and keeps their entry
    QVERIFY(w.dialogs->boxes.empty());
    QCOMPARE(rows(win), (QStringList{"theirs", "mine"}));
    // Counted from disk: the second save was built on the re-opened vault, so neither entry is
    // lost.
    QCOMPARE(s.engine()->list_entries().size(), size_t(2));
  }

  void reopensByItselfWhenNothingIsUnsaved() {
    Scratch s;
    add(*s.engine(), "first", "", "x");
    OpenWindow w = shown(s);
    TarnuGUI& win = *w.window;
    add(*s.engine(), "second", "", "y");
    // Something typed and not saved: the window leaves the vault as it is.
    type(win, "service", QStringLiteral("draft"));
    // Called directly, so the test does not have to wait for the window to notice the change
    // itself. The typed service name counts as unsaved work and holds the re-opening back.
    win.locker().check_vault_on_disk();
    QCOMPARE(rows(win), QStringList{"first"});
    // Nothing unsaved: it re-opens without asking.
    w.dialogs->choices = {1};  // the draft is discarded
    win.page().new_entry();
    win.locker().check_vault_on_disk();
    QCOMPARE(rows(win), (QStringList{"first", "second"}));
    QVERIFY(w.dialogs->boxes.empty());
    QVERIFY(w.dialogs->questions.empty());
    QCOMPARE(win.status_text(), QStringLiteral("Re-opened the vault \u2014 another program changed it"));
    // Its own saves do not count as another program's.
    type(win, "service", QStringLiteral("third"));
    type(win, "password", QStringLiteral("z"));
    click(win, "save");
    const auto after = read_file(s.vault());
    // The file did change since the last re-opening, but by this window's own save. Had it been
    // taken for another program's, the status text would now report a re-opening instead of "Saved
    // third".
    win.locker().check_vault_on_disk();
    QCOMPARE(win.status_text(), QStringLiteral("Saved third"));
    QCOMPARE(read_file(s.vault()), after);
  }

  // ---------------------------------------------------------------- the list

  void searchReactsToTextChangesOnlyAndMatchesTheEngine() {
    Scratch s;
    {
      // The entries put text in different places: service, username, tags, URL and notes, in mixed
      // case and with a non-ASCII capital, so the queries below exercise case folding beyond
      // ASCII.
      auto t = s.engine();
      add(*t, "GitHub", "me", "a", Json{{"tags", Json::array({"Work"})}});
      add(*t, "\u00C9cole", "", "b", Json{{"notes", "STRASSE"}});
      add(*t, "bank", "anna", "c", Json{{"url", "https://bank.example"}});
      add(*t, "mail", "", "work");  // passwords are never searched
    }
    OpenWindow w = shown(s);
    TarnuGUI& win = *w.window;
    // Counts rebuilds of the list. Shift, an arrow key and Ctrl+A reach the box without changing
    // its text, so they must not cause one; a typed letter must cause exactly one.
    QSignalSpy resets(list(win)->model(), &QAbstractItemModel::modelReset);
    QLineEdit* box = search(win);
    box->setFocus();
    QTest::keyClick(box, Qt::Key_Shift);
    QTest::keyClick(box, Qt::Key_Left);
    QTest::keyClick(box, Qt::Key_A, Qt::ControlModifier);
    QCOMPARE(resets.count(), 0);
    QTest::keyClicks(box, QStringLiteral("w"));
    QCOMPARE(resets.count(), 1);

    auto engine = s.engine();
    // For each query the window's entry ids are compared with the engine's, in order. The test
    // demands agreement between the two rather than spelling out the matches. The last query is
    // empty and covers the unfiltered list.
    for (const QString& q : {QStringLiteral("w"), QStringLiteral("WORK"), QStringLiteral("\u00E9c"),
                             QStringLiteral("strasse"), QStringLiteral("ANN"), QStringLiteral("example"),
                             QStringLiteral("zzz"), QString()}) {
      box->setText(q);
      std::vector<std::string> expected, got;
      for (const Json& e : engine->search_entries(q.toStdString())) expected.push_back(e["id"]);
      for (const Json& e : win.page().listed_entries()) got.push_back(e["id"]);
      QCOMPARE(got, expected);
    }
  }

  void aNewSearchAndADeleteClearTheForm() {
    Scratch s;
    {
      auto t = s.engine();
      // Four logins share one service, so the service name alone cannot tell which is meant; row
      // and question must go by username.
      for (const char* u : {"a", "b", "c", "d"}) add(*t, "github", u, std::string("pw-") + u);
    }
    OpenWindow w = shown(s);
    TarnuGUI& win = *w.window;
    click_row(win, 0);
    QCOMPARE(field(win, "username")->text(), QStringLiteral("a"));
    // Typing in the search box empties the form, so it no longer shows an entry that may have
    // dropped out of the list.
    QTest::keyClicks(search(win), QStringLiteral("git"));
    QCOMPARE(field(win, "service")->text(), QString());

    // Delete takes the selected row and names its login.
    click_row(win, 2);
    w.dialogs->yes_no = {true};
    click(win, "delete");
    QCOMPARE(w.dialogs->questions.back().second, QStringLiteral("Delete github (c)?"));
    QCOMPARE(rows(win), (QStringList{"github (a)", "github (b)", "github (d)"}));
    QCOMPARE(field(win, "username")->text(), QString());
    QCOMPARE(win.status_text(), QStringLiteral("Deleted github (c)"));
  }

  void theListTakesTheExtraHeightAndLongValuesShowTheirStart() {
    Scratch s;
    // 233 characters, far wider than the field, with a distinct start and end so it matters which
    // part is in view.
    const std::string long_url = "https://accounts.example.com/" + std::string(200, 'x') + "/end";
    add(*s.engine(), "long", "", "pw", Json{{"url", long_url}});
    OpenWindow w = shown(s);
    TarnuGUI& win = *w.window;
    QTreeView* l = list(win);
    const int row = l->sizeHintForRow(0);
    // Qt gives a negative hint when there is no such row, and the height check below would then
    // pass whatever the size of the list.
    QVERIFY(row > 0);
    QVERIFY2(l->viewport()->height() >= 8 * row, "eight whole rows");
    const int list_before = l->height();
    const int save_before = button(win, "save")->height();
    // Makes the window taller and expects at least 300 pixels of the gain to go to the list, while
    // the Save button keeps its height. The check is retried because the layout settles through
    // the event loop.
    win.resize(520, 1100);
    QTRY_VERIFY(l->height() >= list_before + 300);
    QCOMPARE(button(win, "save")->height(), save_before);

    click_row(win, 0);
    QCOMPARE(field(win, "url")->text(), QString::fromStdString(long_url));
    // Setting a line edit's text normally leaves the cursor at the end, which scrolls a long value
    // to its tail. Position 0 keeps the host name in view.
    QCOMPARE(field(win, "url")->cursorPosition(), 0);
  }

  void longRotationReportsOpenInAScrollableWindow() {
    Scratch s;
    {
      auto t = s.engine();
      // Last changed 400 days ago against a default of 180, so all sixty entries are overdue and
      // get a line in the report.
      for (int i = 0; i < 60; ++i) {
        add(*t, "site" + std::to_string(i), "", "pw");
        t->mark_password_changed("site" + std::to_string(i), std::nullopt,
                                 std::time(nullptr) - 400 * kDay);
      }
    }
    OpenWindow w = shown(s);
    TarnuGUI& win = *w.window;
    win.menus().vault.rotation_report_dialog();
    QVERIFY(w.dialogs->boxes.empty());
    auto* report = win.findChild<TextWindow*>(QStringLiteral("rotation_report"));
    QVERIFY(report != nullptr);
    QCOMPARE(report->windowTitle(), QStringLiteral("Password rotation"));
    const QStringList lines = report->text_area()->toPlainText().split('\n');
    // Four heading lines, two of them blank, plus sixty entries.
    QCOMPARE(lines.size(), 64);
    QCOMPARE(lines.mid(0, 4), (QStringList{"Password rotation", "", "Default: change every 180 days", ""}));
    QVERIFY(lines[4].endsWith(QStringLiteral(" \u2014 overdue")));
    QCOMPARE(report->text_area()->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    QVERIFY(report->height() <= 700);  // its Close button stays on screen
    QVERIFY(report->close_button() != nullptr);

    // It lists the vault's logins, so locking closes it.
    QPointer<TextWindow> open_report(report);
    win.locker().lock();
    // Delivers pending deleteLater() calls now, which would otherwise wait for the event loop. The
    // check then accepts a window that is either gone or merely hidden.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(open_report.isNull() || !open_report->isVisible());
  }

  // ---------------------------------------------------------------- feedback

  void statusBarConfirmsWhatWasDone() {
    Scratch s;
    // Stands in for the real clear timer, so the copied password does not expire while the test
    // runs.
    ManualTimers timers;
    OpenWindow w = shown(s, &timers);
    TarnuGUI& win = *w.window;
    type(win, "service", QStringLiteral("github"));
    type(win, "username", QStringLiteral("me"));
    type(win, "password", QStringLiteral("pw"));
    click(win, "save");
    QCOMPARE(win.status_text(), QStringLiteral("Saved github (me)"));
    click(win, "copy");
    QCOMPARE(win.status_text(), QStringLiteral("Copied \u2014 clears in 60 s"));
    click(win, "mark_changed");
    QCOMPARE(win.status_text(), QStringLiteral("Marked github (me) as changed today"));
  }

  // Slow engine work runs while the window keeps handling paint and timer
  // events, under a busy cursor, with its input held back.
  void unlockKeepsTheWindowResponsive() {
    Scratch s;
    add(*s.engine(), "github", "me", "pw");
    // The window is built by hand here, not through shown(), because the probe timer must be
    // running before start() opens the vault.
    auto dialogs = std::make_unique<ScriptedDialogs>();
    // Ownership moves into the window below; this plain pointer is kept for reading the record and
    // is good as long as the window lives.
    ScriptedDialogs* d = dialogs.get();
    d->texts = {QString::fromStdString(kPassword)};
    GuiOptions o;
    o.vault_path = s.vault();
    o.preferences_path = s.prefs();
    TarnuGUI win(std::move(dialogs), std::move(o));
    win.show();
    bool saw_busy = false;
    Qt::CursorShape cursor = Qt::ArrowCursor;
    QTimer probe;
    // The probe can fire only if events are handled while start() is still working. If the unlock
    // blocked the thread, no tick would see busy() and saw_busy would stay false.
    probe.setInterval(5);
    connect(&probe, &QTimer::timeout, this, [&] {
      // Only the first busy tick records the cursor. It is read there because the override is gone
      // again once start() returns.
      if (win.busy() && !saw_busy) {
        saw_busy = true;
        if (QGuiApplication::overrideCursor()) cursor = QGuiApplication::overrideCursor()->shape();
      }
    });
    probe.start();
    QVERIFY(win.start());
    QVERIFY(saw_busy);
    QCOMPARE(cursor, Qt::WaitCursor);
    // The override must be taken off again, or the whole program would keep the wait cursor.
    QVERIFY(QGuiApplication::overrideCursor() == nullptr);
    QVERIFY(!win.busy());
    QVERIFY(d->boxes.empty());
  }

  // ---------------------------------------------------------------- lock

  void lockHidesEverythingAndUnlockBringsItBack() {
    Scratch s;
    add(*s.engine(), "github", "me", "secret-pw");
    ManualTimers timers;
    OpenWindow w = shown(s, &timers);
    TarnuGUI& win = *w.window;
    click_row(win, 0);
    click(win, "copy");
    QCOMPARE(clipboard_text(), QStringLiteral("secret-pw"));

    QTest::keyClick(&win, Qt::Key_L, Qt::ControlModifier);
    QVERIFY(win.is_locked());
    // The engine is released, not just hidden behind another page, so a handler that runs while
    // locked has no vault to work on.
    QVERIFY(win.engine() == nullptr);
    QCOMPARE(clipboard_text(), QString());  // the guard's secret went with it
    // The list, the form and the clipboard are checked separately because each holds its own copy
    // of vault data.
    QCOMPARE(list(win)->model()->rowCount(), 0);
    for (const std::string& f : FORM_FIELDS) QCOMPARE(field(win, f.c_str())->text(), QString());
    auto* pages = win.findChild<QStackedWidget*>();
    QCOMPARE(pages->currentWidget()->objectName(), QStringLiteral("lock_page"));
    QCOMPARE(label(win, "lock_title")->text(), QStringLiteral("\U0001F512 Tarnu is locked"));
    QCOMPARE(win.status_text(), QStringLiteral("Tarnu is locked"));
    // Handlers do nothing while locked.
    win.changes().save_my_password();
    win.menus().vault.rotation_report_dialog();
    QVERIFY(w.dialogs->boxes.empty());

    // A wrong password is answered and asked again; the right one unlocks.
    w.dialogs->texts = {QStringLiteral("wrong password!"), QString::fromStdString(kPassword)};
    click(win, "unlock");
    QVERIFY(!win.is_locked());
    QCOMPARE(w.dialogs->boxes.size(), size_t(1));
    QCOMPARE(w.dialogs->boxes[0].kind, BoxKind::Error);
    QCOMPARE(pages->currentWidget()->objectName(), QStringLiteral("main_page"));
    QCOMPARE(rows(win), QStringList{"github (me)"});

    // Cancel at the prompt leaves it locked.
    win.locker().lock();
    // An empty optional is a cancelled prompt, unlike an empty password. The window must stay
    // locked and show nothing further.
    w.dialogs->texts = {std::nullopt};
    click(win, "unlock");
    QVERIFY(win.is_locked());
    QVERIFY(w.dialogs->unexpected.empty());
  }

  void autoLockAfterTheIdleTimeChosenInSettings() {
    Scratch s;
    OpenWindow w = shown(s);
    TarnuGUI& win = *w.window;
    QCOMPARE(win.locker().auto_lock_minutes(), 5);
    QCOMPARE(win.locker().idle_timer()->interval(), 5 * 60 * 1000);
    QVERIFY(win.locker().idle_timer()->isActive());

    // Activity restarts the countdown.
    win.locker().idle_timer()->start(60000);
    QTest::qWait(1200);
    const int left = win.locker().idle_timer()->remainingTime();
    QVERIFY(left < 59500);
    QTest::keyClick(search(win), Qt::Key_X);
    QVERIFY(win.locker().idle_timer()->remainingTime() > left + 500);

    w.dialogs->ints = {15};
    win.menus().settings.auto_lock_dialog();
    const Prompt& p = w.dialogs->prompts.back();
    QCOMPARE(p.title, QStringLiteral("Auto-lock"));
    // The dialog opens with the value in force, and the allowed range runs up to 240 minutes, that
    // is four hours.
    QCOMPARE(p.value, 5);
    QCOMPARE(p.min, 0);  // 0: off
    QCOMPARE(p.max, 240);
    // Takes effect on the running timer at once: 15 minutes are 900000 ms.
    QCOMPARE(win.locker().idle_timer()->interval(), 15 * 60 * 1000);
    QVERIFY(load_preferences(s.prefs())["auto_lock_minutes"] == Json(15));
    // Other members of the preferences file are kept.
    w.dialogs->ints = {120};
    // Saves a different setting into the same file, so a dialog that wrote out only its own member
    // would lose the auto-lock time here.
    win.menus().settings.clipboard_delay_dialog();
    QVERIFY(load_preferences(s.prefs())["auto_lock_minutes"] == Json(15));

    // The time runs out: locked without a restart.
    win.locker().idle_timer()->start(20);
    QTRY_VERIFY(win.is_locked());

    win.close();
    // A second window over the same preferences file shows that the choice outlives the first one.
    OpenWindow again = open_window(s, QString::fromStdString(kPassword));
    QCOMPARE(again.window->locker().auto_lock_minutes(), 15);
  }

  // ---------------------------------------------------------------- keyboard and buttons

  void keyboardReachesSearchListAndCopies() {
    Scratch s;
    add(*s.engine(), "github", "me", "pw-1", Json{{"url", "https://github.com"}});
    add(*s.engine(), "bank", "anna", "pw-2");
    ManualTimers timers;
    OpenWindow w = shown(s, &timers);
    TarnuGUI& win = *w.window;
    // Focus starts in another text field, so Ctrl+F has to work from inside the form and not just
    // from the list.
    field(win, "notes")->setFocus();
    QTest::keyClick(&win, Qt::Key_F, Qt::ControlModifier);
    QVERIFY(search(win)->hasFocus());
    QTest::keyClicks(search(win), QStringLiteral("git"));
    QCOMPARE(rows(win), QStringList{"github (me)"});
    // The first Escape in the search box empties it and brings the full list back.
    QTest::keyClick(search(win), Qt::Key_Escape);
    QCOMPARE(search(win)->text(), QString());
    QCOMPARE(rows(win).size(), 2);
    QTest::keyClicks(search(win), QStringLiteral("bank"));
    // Down moves the focus into the results and also opens the first one, so the form is filled
    // without a mouse click.
    QTest::keyClick(search(win), Qt::Key_Down);
    QVERIFY(list(win)->hasFocus());
    QCOMPARE(field(win, "service")->text(), QStringLiteral("bank"));

    // On the list, Ctrl+C copies the password of the selected entry, Ctrl+B its username and,
    // further down, Ctrl+U its URL.
    QTest::keyClick(list(win), Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(clipboard_text(), QStringLiteral("pw-2"));
    QTest::keyClick(list(win), Qt::Key_B, Qt::ControlModifier);
    QCOMPARE(clipboard_text(), QStringLiteral("anna"));
    QCOMPARE(win.status_text(), QStringLiteral("Username copied"));

    // Sent straight to the search box although the list has the focus. It clears "bank", so Enter
    // next lands on the first row of the full list, github.
    QTest::keyClick(search(win), Qt::Key_Escape);
    QTest::keyClick(search(win), Qt::Key_Return);  // Enter moves into the results too
    QVERIFY(list(win)->hasFocus());
    QCOMPARE(field(win, "service")->text(), QStringLiteral("github"));
    QTest::keyClick(list(win), Qt::Key_U, Qt::ControlModifier);
    QCOMPARE(clipboard_text(), QStringLiteral("https://github.com"));

    QTest::keyClick(&win, Qt::Key_Q, Qt::ControlModifier);
    QVERIFY(!win.isVisible());
  }

  void escClosesReadingWindows() {
    Scratch s;
    OpenWindow w = shown(s);
    w.window->menus().help.show_about();
    auto* about = w.window->findChild<TextWindow*>(QStringLiteral("about"));
    QVERIFY(about != nullptr);
    about->show();
    about->activateWindow();
    QVERIFY(QTest::qWaitForWindowExposed(about));
    QTest::keyClick(about->text_area(), Qt::Key_Escape);
    // Retried for a while, since the closing may take a turn of the event loop.
    QTRY_VERIFY(!about->isVisible());
  }

  void buttonsBesideTheFieldsAndDoubleClick() {
    Scratch s;
    add(*s.engine(), "github", "me", "pw-1", Json{{"url", "github.com/login"}});
    ManualTimers timers;
    OpenWindow w = shown(s, &timers);
    TarnuGUI& win = *w.window;
    click_row(win, 0);
    click(win, "copy_username");
    QCOMPARE(clipboard_text(), QStringLiteral("me"));
    QVERIFY(timers.made.empty());  // a username is not a secret: no clear timer
    click(win, "open_url");
    QCOMPARE(w.dialogs->urls.size(), size_t(1));
    QCOMPARE(w.dialogs->urls[0], QUrl(QStringLiteral("https://github.com/login")));
    // Only web addresses are opened.
    field(win, "url")->setText(QStringLiteral("file:///etc/passwd"));
    click(win, "open_url");
    // Still one: the file address was turned down with a message and did not reach the dialogs'
    // list of opened URLs.
    QCOMPARE(w.dialogs->urls.size(), size_t(1));
    QCOMPARE(w.dialogs->boxes.back().text,
             QStringLiteral("Only web addresses (http or https) are opened from here."));

    QTreeView* l = list(win);
    // visualRect() gives viewport coordinates, so the double click is sent to the viewport and not
    // to the view itself.
    const QPoint at = l->visualRect(l->model()->index(0, 0)).center();
    // The file address typed above is an unsaved change, and opening a row would drop it, so the
    // window asks first.
    w.dialogs->choices = {1};  // the typed address is discarded
    QTest::mouseDClick(l->viewport(), Qt::LeftButton, {}, at);
    QCOMPARE(clipboard_text(), QStringLiteral("pw-1"));
    QCOMPARE(timers.made.size(), size_t(1));  // the guard clears it later

    click(win, "new_entry");
    for (const std::string& f : FORM_FIELDS) QCOMPARE(field(win, f.c_str())->text(), QString());
    QVERIFY(l->selectionModel()->selectedRows().isEmpty());
    QVERIFY(field(win, "service")->hasFocus());
  }

  void totpCodeOfTheSelectedEntry() {
    Scratch s;
    add(*s.engine(), "github", "me", "pw", Json{{"totp_secret", "JBFHX9CSUMMI2IFV"}});
    add(*s.engine(), "plain", "", "pw");
    ManualTimers timers;
    OpenWindow w = shown(s, &timers);
    TarnuGUI& win = *w.window;
    QLabel* code = label(win, "totp_code");
    QPushButton* copy_code = button(win, "copy_totp");
    QCOMPARE(code->text(), QString());
    QVERIFY(!copy_code->isVisible());
    // Measured while the code and its button are hidden and compared after they appear, so showing
    // them must not resize the window.
    const int form_height = win.height();
    click_row(win, 0);
    QVERIFY(copy_code->isVisible());
    QCOMPARE(win.height(), form_height);  // the form does not jump
    QCOMPARE(field(win, "totp_secret")->echoMode(), QLineEdit::Password);
    // The shown code is the RFC 6238 code for now (checked at both ends of the
    // read, in case a 30-second step ends in between).
    const int64_t t0 = std::time(nullptr);
    const QString text = code->text();
    const int64_t t1 = std::time(nullptr);
    // Usually both times fall in one step and the set holds a single code; across a step boundary
    // it holds two, and either is accepted.
    std::set<QString> codes;
    for (int64_t t : {t0, t1}) {
      std::string c = totp::totp_now("JBFHX9CSUMMI2IFV", static_cast<double>(t));
      // The label groups the digits for reading, so 123456 is looked for as "123 456".
      codes.insert(QString::fromStdString(c.substr(0, 3) + " " + c.substr(3)));
    }
    bool found = false;
    for (const QString& c : codes) found = found || text.contains(c);
    QVERIFY2(found, qPrintable(text));
    QVERIFY(text.contains(QStringLiteral(" s left")));
    click(win, "copy_totp");
    // Six characters: the copied code leaves out the space the label shows. Unlike the username,
    // it gets a clear timer.
    QCOMPARE(clipboard_text().size(), 6);
    QCOMPARE(timers.made.size(), size_t(1));

    // This entry has no TOTP secret, so both the code left by the previous row and its copy button
    // must go.
    click_row(win, 1);
    QCOMPARE(code->text(), QString());
    QVERIFY(!copy_code->isVisible());
  }

  // A token that asks for 8 digits every 60 seconds shows and copies such codes.
  void totpCodeFollowsTheUrisParameters() {
    Scratch s;
    // Differs from the usual six digits and 30 seconds in both values, so a window that ignored
    // the URI's parameters would show another code.
    const std::string uri = "otpauth://totp/Jira:bob?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ&period=60&digits=8";
    add(*s.engine(), "jira", "bob", "pw", Json{{"totp_secret", uri}});
    ManualTimers timers;
    OpenWindow w = shown(s, &timers);
    TarnuGUI& win = *w.window;
    click_row(win, 0);
    const int64_t t0 = std::time(nullptr);
    const QString text = label(win, "totp_code")->text();
    const int64_t t1 = std::time(nullptr);
    bool found = false;
    for (int64_t t : {t0, t1}) {
      const std::string c = totp::totp_now(uri, static_cast<double>(t));
      QCOMPARE(c.size(), size_t(8));
      // Eight digits are split in the middle, as in "1234 5678", unlike the groups of three used
      // for six digits.
      found = found || text.contains(QString::fromStdString(c.substr(0, 4) + " " + c.substr(4)));
    }
    QVERIFY2(found, qPrintable(text));
    const QRegularExpressionMatch left = QRegularExpression(QStringLiteral("(\\d+) s left")).match(text);
    QVERIFY2(left.hasMatch(), qPrintable(text));
    // The countdown runs from the full period down to 1, so 0 is not shown.
    QVERIFY(left.captured(1).toInt() >= 1 && left.captured(1).toInt() <= 60);
    click(win, "copy_totp");
    QCOMPARE(clipboard_text().size(), 8);
  }

  // The export Tarnu writes can be imported back by Tarnu.
  void csvExportImportsBack() {
    Scratch s;
    // The comma in the password and the line break in the notes both need quoting in CSV, so the
    // round trip depends on the writer and the reader agreeing about it.
    add(*s.engine(), "github", "me", "p,w", Json{{"notes", "two\nlines"}});
    OpenWindow w = shown(s);
    TarnuGUI& win = *w.window;
    const QString csv = QString::fromStdString(s.file("tarnu_export.csv"));
    // One path for each dialog: the export takes the first, the import reads the same file back
    // through the second.
    w.dialogs->files = {csv, csv};
    win.menus().vault.export_csv_dialog();
    // No stops after the summary, which is all this test needs. The row is counted as a duplicate,
    // not as new or in conflict, so its values came back as they are stored.
    w.dialogs->yes_no = {false};
    win.menus().vault.import_dialog();
    QCOMPARE(w.dialogs->questions.back().second,
             QStringLiteral("Format: tarnu-csv\nNew: 0  Duplicates: 1  Conflicts: 0\n\n"
                            "Import the new entries? (duplicates and conflicts are skipped)"));
  }
};

// Supplies main() for this test program and runs the private slots above.
QTEST_MAIN(DailyUseTest)
#include "daily_use_qtest.moc"
