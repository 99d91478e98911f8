// The form by keyboard: Enter in any field saves, and Tab goes from field to
// field past the small copy and open buttons (which keep their shortcuts).
#include "gui_test_util.h"

using namespace tarnu;
using namespace tarnu::gui;
using namespace tarnu::gui::test;

class FormKeysTest : public QObject {
  Q_OBJECT

 private slots:
  void enterInTheFormSaves() {
    Scratch s;
    OpenWindow w = open_active_window(s);
    TarnuGUI& win = *w.window;
    QVERIFY(win.isActiveWindow());
    type(win, "service", QStringLiteral("github"));
    type(win, "username", QStringLiteral("me"));
    type(win, "password", QStringLiteral("pw"));
    QTest::keyClick(field(win, "notes"), Qt::Key_Return);
    QCOMPARE(rows(win), QStringList{"github (me)"});
    QCOMPARE(win.status_text(), QStringLiteral("Saved github (me)"));
    QVERIFY(w.dialogs->boxes.empty());
  }

  void tabSkipsTheSideButtons() {
    Scratch s;
    add(*s.engine(), "github", "me", "pw", Json{{"totp_secret", "JBSWY3DPEHPK3PXP"}, {"url", "github.com"}});
    OpenWindow w = open_active_window(s);
    TarnuGUI& win = *w.window;
    QVERIFY(win.isActiveWindow());
    click_row(win, 0);
    const char* order[] = {"service", "username", "password", "url", "notes", "totp_secret"};
    field(win, "service")->setFocus();
    for (std::size_t i = 1; i < std::size(order); ++i) {
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
      QCOMPARE(QApplication::focusWidget()->objectName(), QStringLiteral("field_") + order[i]);
    }
    // The one-time code keeps a key of its own, as the username (Ctrl+B) and
    // the address (Ctrl+U) do.
    QGuiApplication::clipboard()->clear();
    QTest::keyClick(&win, Qt::Key_T, Qt::ControlModifier);
    QCOMPARE(clipboard_text().size(), 6);
  }
};

QTEST_MAIN(FormKeysTest)
#include "form_keys_qtest.moc"
