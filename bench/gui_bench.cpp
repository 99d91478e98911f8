// Responsiveness of the desktop window over a large vault:
//   gui_bench [N]        (default 10000 entries)
// Builds a vault of N realistic entries in a scratch directory, opens the real
// main window on it (offscreen unless QT_QPA_PLATFORM says otherwise) and
// times, from the event to the painted result:
//   - each key press in the search box until the filtered list is shown,
//   - Mark as changed today (engine save included),
//   - setting the rotation default (engine save and new rotation marks included),
//   - the rotation report until its window is shown.
// Prints one line per measure: median, 90th percentile and worst, in ms.
// The engine's internals first: Qt's keyword macros (slots, signals) would
// otherwise rewrite its member names.
#include "tarnu/internal.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QTreeView>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "dialogs.h"
#include "tarnu_gui.h"
#include "text_window.h"

using namespace tarnu;
using namespace tarnu::gui;

namespace {

const char* kPassword = "correct horse battery";

// Answers the one password prompt; anything else is a failure of the bench.
class BenchDialogs final : public Dialogs {
 public:
  void set_parent(QWidget*) override {}
  void message(BoxKind, const QString&, const QString& text) override {
    std::cerr << "gui_bench: unexpected box: " << text.toStdString() << "\n";
  }
  bool question(const QString&, const QString&) override { return true; }
  // Typed changes left at the end are discarded.
  int choose(const QString&, const QString&, const QStringList&) override { return 1; }
  std::optional<QString> text_input(const QString&, const QString&, bool) override {
    return answer;
  }
  QString answer = QString::fromLatin1(kPassword);
  std::optional<QString> recovery_phrase(const QString&, const QString&, const QStringList&,
                                         const QString&) override {
    return std::nullopt;
  }
  std::optional<int> int_input(const QString&, const QString&, int, int, int) override {
    return std::nullopt;
  }
  std::optional<QString> open_file(const QString&, const QStringList&) override { return std::nullopt; }
  std::optional<QString> save_file(const QString&, const QString&) override { return std::nullopt; }
  void open_url(const QUrl&) override {}
};

// One save for all entries, as make_vault does; password dates spread over
// the last 400 days so the rotation report has plenty to list.
void make_vault(const std::string& path, long n) {
  Tarnu vault(kPassword, "argon2id", path);
  EngineState& state = state_of(vault);
  EntryList& entries = _require_unlocked(state).entries;
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  for (long i = 0; i < n; ++i) {
    std::string s = "service-" + std::to_string(i) + ".example.com";
    Json fields = {{"username", "user" + std::to_string(i) + "@example.com"},
                   {"password", crypto::b64encode(crypto::random_bytes(15))},
                   {"url", "https://" + s + "/login"},
                   {"notes", "Account number " + std::to_string(i * 7919) + "."},
                   {"tags", Json::array({"work", "bench"})}};
    Json e = make_entry(s, fields);
    e["password_set_at"] = now - (i % 400) * 86400;
    _register_new_entry(state, e);
    entries.push_back(std::move(e));
  }
  _persist(state);
}

struct Stats {
  double median = 0, p90 = 0, worst = 0;
};
Stats stats(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  Stats s;
  if (ms.empty()) return s;
  s.median = ms[ms.size() / 2];
  s.p90 = ms[std::min(ms.size() - 1, ms.size() * 9 / 10)];
  s.worst = ms.back();
  return s;
}
void report(const char* what, const std::vector<double>& ms, double target) {
  Stats s = stats(ms);
  std::printf("%-34s n=%-3zu median %8.1f  p90 %8.1f  worst %8.1f ms  (target <= %.0f ms: %s)\n",
              what, ms.size(), s.median, s.p90, s.worst, target, s.worst <= target ? "met" : "MISSED");
}

// Until everything posted (layout, paint) has been handled.
void settle() {
  QCoreApplication::processEvents();
  QCoreApplication::processEvents();
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  const long n = argc > 1 ? std::atol(argv[1]) : 10000;
  QTemporaryDir dir;
  const std::string vault = (dir.path() + "/vault.tarnu").toStdString();
  std::fprintf(stderr, "gui_bench: writing a vault of %ld entries\n", n);
  make_vault(vault, n);

  GuiOptions options;
  options.vault_path = vault;
  options.preferences_path = (dir.path() + "/preferences.json").toStdString();
  // Copies go nowhere: the bench measures the window, not the clipboard.
  options.clipboard.write = [](const std::string&) {};
  options.clipboard.read = [] { return std::string(); };
  auto bench_dialogs = std::make_unique<BenchDialogs>();
  BenchDialogs* dialogs = bench_dialogs.get();
  TarnuGUI window(std::move(bench_dialogs), options);
  window.show();
  QElapsedTimer clock;
  clock.start();
  if (!window.start()) return 1;
  settle();
  std::printf("gui_bench: %ld entries; unlock and first list %.0f ms\n", n,
              static_cast<double>(clock.nsecsElapsed()) / 1e6);

  auto* search = window.findChild<QLineEdit*>(QStringLiteral("search"));
  auto* list = window.findChild<QTreeView*>(QStringLiteral("entries"));
  auto* service = window.findChild<QLineEdit*>(QStringLiteral("field_service"));
  auto* username = window.findChild<QLineEdit*>(QStringLiteral("field_username"));
  auto* mark = window.findChild<QPushButton*>(QStringLiteral("mark_changed"));
  // Sorted by service, as a user who clicked the heading has it: the order is
  // worked out once, each keystroke still only filters.
  list->sortByColumn(0, Qt::AscendingOrder);
  settle();
  search->setFocus();

  // Typing, deleting, and keys that change nothing (which must cost nothing).
  std::vector<double> keys, idle_keys;
  const QString typed[] = {QStringLiteral("service-99"), QStringLiteral("user12"),
                           QStringLiteral("example"), QStringLiteral("work")};
  for (const QString& word : typed) {
    for (QChar c : word) {
      clock.restart();
      QTest::keyClick(search, c.toLatin1());
      settle();
      keys.push_back(static_cast<double>(clock.nsecsElapsed()) / 1e6);
    }
    for (Qt::Key k : {Qt::Key_Shift, Qt::Key_Left, Qt::Key_Right}) {
      clock.restart();
      QTest::keyClick(search, k);
      settle();
      idle_keys.push_back(static_cast<double>(clock.nsecsElapsed()) / 1e6);
    }
    for (int i = 0; i < word.size(); ++i) {
      clock.restart();
      QTest::keyClick(search, Qt::Key_Backspace);
      settle();
      keys.push_back(static_cast<double>(clock.nsecsElapsed()) / 1e6);
    }
  }
  if (list->model()->rowCount() != n) {
    std::cerr << "gui_bench: the cleared search shows " << list->model()->rowCount() << " rows\n";
    return 1;
  }
  report("key press -> filtered list", keys, 50);
  report("key press that changes nothing", idle_keys, 50);

  std::vector<double> marks;
  for (int i = 0; i < 5; ++i) {
    const std::string k = std::to_string(i * 997);
    service->setText(QString::fromStdString("service-" + k + ".example.com"));
    username->setText(QString::fromStdString("user" + k + "@example.com"));
    clock.restart();
    QTest::mouseClick(mark, Qt::LeftButton);
    settle();
    marks.push_back(static_cast<double>(clock.nsecsElapsed()) / 1e6);
  }
  report("Mark as changed today", marks, 1000);

  std::vector<double> defaults;
  for (const char* days : {"365", "90", "180"}) {
    dialogs->answer = QString::fromLatin1(days);
    clock.restart();
    window.menus().vault.rotation_default_dialog();
    settle();
    defaults.push_back(static_cast<double>(clock.nsecsElapsed()) / 1e6);
  }
  report("Set rotation default", defaults, 1000);

  std::vector<double> reports;
  for (int i = 0; i < 5; ++i) {
    clock.restart();
    window.menus().vault.rotation_report_dialog();
    auto* w = window.findChild<TextWindow*>(QStringLiteral("rotation_report"));
    settle();
    reports.push_back(static_cast<double>(clock.nsecsElapsed()) / 1e6);
    if (w == nullptr) {
      std::cerr << "gui_bench: no rotation report window\n";
      return 1;
    }
    delete w;
  }
  report("rotation report window", reports, 1000);
  window.close();
  return 0;
}
