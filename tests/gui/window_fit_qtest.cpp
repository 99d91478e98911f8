// The window on a small laptop screen: at 1366x768 with a desktop panel and a
// title bar, the whole window, status bar included, stays on screen.
#include <QStatusBar>

#include "gui_test_util.h"

using namespace tarnu;
using namespace tarnu::gui;
using namespace tarnu::gui::test;

namespace {

// 768 pixels less a 32-pixel panel and a 36-pixel title bar.
constexpr int kUsableHeight = 700;

}  // namespace

class WindowFitTest : public QObject {
  Q_OBJECT

 private slots:
  void fitsASevenHundredSixtyEightPixelScreen() {
    Scratch s;
    {
      auto t = s.engine();
      for (int i = 0; i < 30; ++i)
        add(*t, "site" + std::to_string(i), "me", "pw", Json{{"totp_secret", "JBSWY3DPEHPK3PXP"}});
    }
    OpenWindow w = open_window(s, QString::fromStdString(kPassword));
    TarnuGUI& win = *w.window;
    win.show();
    QVERIFY(QTest::qWaitForWindowExposed(&win));
    click_row(win, 0);  // an entry with a one-time code: the tallest form
    qInfo() << "minimum height" << win.minimumSizeHint().height() << "minimum width"
            << win.minimumSizeHint().width();
    QVERIFY(win.minimumSizeHint().height() <= kUsableHeight);
    QVERIFY(win.minimumSizeHint().width() <= 1366);
    win.resize(520, kUsableHeight);
    QTest::qWait(50);
    QVERIFY(win.height() <= kUsableHeight);
    QStatusBar* bar = win.statusBar();
    QVERIFY(bar->isVisible());
    QVERIFY(bar->geometry().bottom() < win.height());
    // The buttons at the bottom of the form are still reachable.
    for (const char* name : {"save", "delete"}) {
      QPushButton* b = button(win, name);
      QVERIFY2(b->isVisible(), name);
    }
  }
};

QTEST_MAIN(WindowFitTest)
#include "window_fit_qtest.moc"
