// What locking must leave behind, and what it must never lose: the lock page
// is reached and left by keyboard, it closes whatever box is open, hides the
// secrets again, copied secrets carry the clipboard managers' "do not keep"
// hint, and a form holding typed changes is never dropped without asking.
#include <QApplication>
#include <QClipboard>
#include <QGuiApplication>
#include <QMessageBox>
#include <QMimeData>
#include <QPointer>
#include <QStackedWidget>
#include <QTimer>

#include "clipboard_guard/clipboard_guard.h"
#include "gui_test_util.h"
#include "session_watch.h"

using namespace tarnu;
using namespace tarnu::gui;
using namespace tarnu::gui::test;

namespace {

QLineEdit* lock_field(TarnuGUI& w) { return w.findChild<QLineEdit*>(QStringLiteral("lock_password")); }

// Types the password into the lock page's field and presses Enter.
void unlock_on_page(TarnuGUI& w, const QString& password) {
  QTest::keyClicks(lock_field(w), password);
  QTest::keyClick(lock_field(w), Qt::Key_Return);
}

QString current_page(TarnuGUI& w) { return w.findChild<QStackedWidget*>()->currentWidget()->objectName(); }

// Two entries, github (me) and gitlab (you), both with a TOTP secret.
void two_entries(const Scratch& s) {
  auto t = s.engine();
  add(*t, "github", "me", "pw-one", Json{{"totp_secret", "JBSWY3DPEHPK3PXP"}, {"url", "github.com"}});
  add(*t, "gitlab", "you", "pw-two", Json{{"totp_secret", "JBSWY3DPEHPK3PXP"}});
}

}  // namespace

class LockSafetyTest : public QObject {
  Q_OBJECT

 private slots:
  // The lock page is a password field with the focus: typing and Enter
  // unlock, a wrong password is said on the page and can be typed again.
  void lockPageUnlocksFromTheKeyboard() {
    Scratch s;
    two_entries(s);
    OpenWindow w = open_active_window(s);
    TarnuGUI& win = *w.window;
    QTest::keyClick(&win, Qt::Key_L, Qt::ControlModifier);
    QVERIFY(win.is_locked());
    QLineEdit* f = lock_field(win);
    QVERIFY(f != nullptr);
    QCOMPARE(f->echoMode(), QLineEdit::Password);
    QTRY_VERIFY(f->hasFocus());

    QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("not the password"));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    QVERIFY(win.is_locked());
    QCOMPARE(f->text(), QString());
    QVERIFY(f->hasFocus());
    QCOMPARE(label(win, "lock_status")->text(), QStringLiteral("master password does not match this vault"));

    QTest::keyClicks(QApplication::focusWidget(), QString::fromStdString(kPassword));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    QVERIFY(!win.is_locked());
    QCOMPARE(current_page(win), QStringLiteral("main_page"));
    QCOMPARE(rows(win).size(), 2);
    QCOMPARE(f->text(), QString());
    QVERIFY(w.dialogs->boxes.empty());
    QVERIFY(w.dialogs->unexpected.empty());
  }

  // A box left open must not keep the vault on screen past the idle time: the
  // lock closes it (as Cancel would) and then locks.
  void autoLockClosesAnOpenBox() {
    Scratch s;
    two_entries(s);
    OpenWindow w = open_active_window(s);
    TarnuGUI& win = *w.window;
    click_row(win, 0);
    bool closed_by_lock = false;
    w.dialogs->message_hook = [&](const QString&) {
      QMessageBox box(QMessageBox::Information, QStringLiteral("Tarnu"), QStringLiteral("open"),
                      QMessageBox::Ok, &win);
      // Only a safety net: without the lock closing it, the test fails here
      // rather than hanging.
      QTimer::singleShot(5000, &box, [&box] { box.done(QMessageBox::Ok); });
      win.locker().idle_timer()->start(50);
      closed_by_lock = box.exec() != QMessageBox::Ok;
    };
    win.menus().sync_backup.sync_status_dialog();
    QVERIFY(closed_by_lock);
    QTRY_VERIFY(win.is_locked());
    QCOMPARE(current_page(win), QStringLiteral("lock_page"));
    QCOMPARE(field_text(win, "password"), QString());
    QVERIFY(QApplication::activeModalWidget() == nullptr);
  }

  // Show is for the entry in front of the user now, not for whatever is
  // selected after the next unlock.
  void lockMasksTheSecretsAgain() {
    Scratch s;
    two_entries(s);
    OpenWindow w = open_active_window(s);
    TarnuGUI& win = *w.window;
    click_row(win, 0);
    click(win, "show_hide");
    QCOMPARE(field(win, "password")->echoMode(), QLineEdit::Normal);
    win.locker().lock();
    unlock_on_page(win, QString::fromStdString(kPassword));
    QVERIFY(!win.is_locked());
    click_row(win, 1);
    QCOMPARE(field_text(win, "password"), QStringLiteral("pw-two"));
    QCOMPARE(field(win, "password")->echoMode(), QLineEdit::Password);
    QCOMPARE(field(win, "totp_secret")->echoMode(), QLineEdit::Password);
    QCOMPARE(button(win, "show_hide")->text(), QStringLiteral("\U0001F441 Show"));
  }

  // Clipboard histories (Klipper, GNOME's and others) skip what carries the
  // password-manager hint; a secret without it outlives the guard's clear.
  void copiedSecretsCarryThePasswordManagerHint() {
    Scratch s;
    two_entries(s);
    OpenWindow w = open_active_window(s);
    TarnuGUI& win = *w.window;
    click_row(win, 0);
    struct Case {
      const char* what;
      std::function<void()> copy;
      bool secret;
    };
    const Case cases[] = {
        {"password", [&] { click(win, "copy"); }, true},
        {"TOTP code", [&] { click(win, "copy_totp"); }, true},
        {"username", [&] { click(win, "copy_username"); }, false},
    };
    for (const Case& c : cases) {
      QGuiApplication::clipboard()->clear();
      c.copy();
      const QMimeData* data = QGuiApplication::clipboard()->mimeData();
      QVERIFY2(data != nullptr && data->hasText(), c.what);
      QCOMPARE(data->hasFormat(QStringLiteral("x-kde-passwordManagerHint")), c.secret);
      if (c.secret) {
        QCOMPARE(data->data(QStringLiteral("x-kde-passwordManagerHint")), QByteArray("secret"));
        QVERIFY2(data->hasFormat(QStringLiteral("application/x-nspasteboard-concealed-type")), c.what);
      }
    }
    // The guard's clear still recognises its own copy.
    click(win, "copy");
    win.clipboard_guard()->clear_now();
    QCOMPARE(clipboard_text(), QString());
  }

  // Typed changes are asked about before another row, a new entry or the
  // lock would replace them: Save, Discard or Cancel.
  void typedChangesAreAskedAboutBeforeTheyGo_data() {
    QTest::addColumn<int>("answer");  // 0 Save, 1 Discard, 2 Cancel, -1 Escape
    QTest::addColumn<QString>("stored_url");
    QTest::addColumn<QString>("shown_service");
    QTest::newRow("save") << 0 << "changed.example" << "gitlab";
    QTest::newRow("discard") << 1 << "github.com" << "gitlab";
    QTest::newRow("cancel") << 2 << "github.com" << "github";
    QTest::newRow("escape") << -1 << "github.com" << "github";
  }
  void typedChangesAreAskedAboutBeforeTheyGo() {
    QFETCH(int, answer);
    QFETCH(QString, stored_url);
    QFETCH(QString, shown_service);
    Scratch s;
    two_entries(s);
    OpenWindow w = open_active_window(s);
    TarnuGUI& win = *w.window;
    click_row(win, 0);
    type(win, "url", QStringLiteral("changed.example"));
    w.dialogs->choices = {answer};
    click_row(win, 1);
    QCOMPARE(w.dialogs->choice_questions.size(), std::size_t{1});
    QCOMPARE(w.dialogs->choice_questions[0].second,
             QStringLiteral("Save changes to github (me)? [Save/Discard/Cancel]"));
    QCOMPARE(field_text(win, "service"), shown_service);
    if (shown_service == QStringLiteral("github"))
      QCOMPARE(field_text(win, "url"), QStringLiteral("changed.example"));
    QCOMPARE(QString::fromStdString(json_str(s.engine()->get_entry("github", "me"), "url")),
             stored_url);
    const QModelIndexList sel = list(win)->selectionModel()->selectedRows();
    QCOMPARE(sel.size(), 1);
    QVERIFY(rows(win)[sel[0].row()].startsWith(shown_service));
    QVERIFY(w.dialogs->unexpected.empty());
  }

  // Auto-lock can be off; the screen locker (and logind's lock and sleep)
  // still lock, asking nothing.
  void autoLockOffAndTheScreenLockerLocks() {
    Scratch s;
    two_entries(s);
    OpenWindow w = open_active_window(s);
    TarnuGUI& win = *w.window;
    w.dialogs->ints = {0};
    win.menus().settings.auto_lock_dialog();
    QVERIFY(!win.locker().idle_timer()->isActive());
    QVERIFY(load_preferences(s.prefs())["auto_lock_minutes"] == Json(0));
    QCOMPARE(win.status_text(), QStringLiteral("No auto-lock: the vault locks with the screen or Ctrl+L"));
    QTest::keyClick(search(win), Qt::Key_X);  // activity starts no countdown
    QVERIFY(!win.locker().idle_timer()->isActive());

    SessionWatch* session = win.locker().session_watch();
    QVERIFY(session != nullptr);
    session->screen_saver_active_changed(false);  // the screen came back on
    QVERIFY(!win.is_locked());
    search(win)->clear();
    click_row(win, 0);
    type(win, "notes", QStringLiteral("typed"));
    session->screen_saver_active_changed(true);
    QVERIFY(win.is_locked());
    QVERIFY(w.dialogs->choice_questions.empty());
    QCOMPARE(label(win, "lock_status")->text(),
             QStringLiteral("Locked with the screen \u2014 the changes typed into the form were not saved."));
    unlock_on_page(win, QString::fromStdString(kPassword));
    QVERIFY(!win.locker().idle_timer()->isActive());  // still off after an unlock
    session->prepare_for_sleep(true);
    QVERIFY(win.is_locked());
    QVERIFY(w.dialogs->unexpected.empty());
  }

  // The master password is changed in the window, the new one typed twice;
  // a wrong current one or two different new ones change nothing.
  void changeMasterPasswordAsksTwice() {
    Scratch s;
    two_entries(s);
    OpenWindow w = open_active_window(s);
    TarnuGUI& win = *w.window;
    const QString old_pw = QString::fromStdString(kPassword);
    const QString new_pw = QStringLiteral("a much newer master password");
    struct Case {
      std::vector<std::optional<QString>> typed;
      QString box;  // empty: none
    };
    const Case refused[] = {
        {{QStringLiteral("not it at all")}, QStringLiteral("That is not the current master password; nothing was changed.")},
        {{old_pw, new_pw, new_pw + 'x'}, QStringLiteral("The two passwords differ, so the master password was not changed.")},
        {{old_pw, std::nullopt}, QString()},
    };
    const auto before = read_file(s.vault());
    for (const Case& c : refused) {
      w.dialogs->boxes.clear();
      w.dialogs->texts.assign(c.typed.begin(), c.typed.end());
      win.locker().change_master_dialog();
      QCOMPARE(w.dialogs->boxes.empty(), c.box.isEmpty());
      if (!c.box.isEmpty()) QCOMPARE(w.dialogs->boxes[0].text, c.box);
      QVERIFY(read_file(s.vault()) == before);
    }
    w.dialogs->boxes.clear();
    w.dialogs->texts = {old_pw, new_pw, new_pw};
    win.locker().change_master_dialog();
    QCOMPARE(w.dialogs->prompts.back().prompt, QStringLiteral("Type the new master password again:"));
    QVERIFY(w.dialogs->prompts.back().masked);
    QCOMPARE(w.dialogs->boxes.back().text, QStringLiteral("Master password changed. Use the new one from now on."));
    Tarnu reopened(new_pw.toStdString(), "argon2id", s.vault());
    QCOMPARE(reopened.list_entries().size(), std::size_t{2});
    // The lock page now takes the new one.
    win.locker().lock();
    unlock_on_page(win, new_pw);
    QVERIFY(!win.is_locked());
    QVERIFY(w.dialogs->unexpected.empty());
  }

  void lockAsksAboutTypedChangesFirst() {
    Scratch s;
    two_entries(s);
    OpenWindow w = open_active_window(s);
    TarnuGUI& win = *w.window;
    click_row(win, 0);
    type(win, "notes", QStringLiteral("new note"));
    w.dialogs->choices = {2};  // Cancel: nothing locks, nothing is lost
    QTest::keyClick(&win, Qt::Key_L, Qt::ControlModifier);
    QVERIFY(!win.is_locked());
    QCOMPARE(field_text(win, "notes"), QStringLiteral("new note"));
    w.dialogs->choices = {0};  // Save, then lock
    QTest::keyClick(&win, Qt::Key_L, Qt::ControlModifier);
    QVERIFY(win.is_locked());
    QCOMPARE(QString::fromStdString(json_str(s.engine()->get_entry("github", "me"), "notes")),
             QStringLiteral("new note"));
    QCOMPARE(w.dialogs->choice_questions.size(), std::size_t{2});
    // Ctrl+N over typed changes asks the same.
    unlock_on_page(win, QString::fromStdString(kPassword));
    click_row(win, 1);
    type(win, "notes", QStringLiteral("other"));
    w.dialogs->choices = {2};
    QTest::keyClick(&win, Qt::Key_N, Qt::ControlModifier);
    QCOMPARE(field_text(win, "service"), QStringLiteral("gitlab"));
    QCOMPARE(w.dialogs->choice_questions.back().second,
             QStringLiteral("Save changes to gitlab (you)? [Save/Discard/Cancel]"));
    QVERIFY(w.dialogs->unexpected.empty());
  }
};

QTEST_MAIN(LockSafetyTest)
#include "lock_safety_qtest.moc"
