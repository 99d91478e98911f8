// Two entries with the same service and username (an import's keep_both makes
// them): every button acts on the entry of the selected row, found by its id,
// never on the first entry that happens to share its name.
#include <QListView>
#include <QPushButton>

#include "gui_test_util.h"

using namespace tarnu;
using namespace tarnu::gui;
using namespace tarnu::gui::test;

namespace {

struct Twins {
  std::string first, second;
};

// github/alice twice, the second renamed onto the first's pair, and gitlab
// after them.
Twins make_twins(const Scratch& s) {
  auto t = s.engine();
  Twins ids;
  ids.first = t->add_entry({{"service", "github"}, {"username", "alice"}, {"password", "pw-one"},
                            {"notes", "first notes"}})["id"];
  ids.second = t->add_entry({{"service", "tmp"}, {"username", "alice"}, {"password", "pw-two"},
                             {"notes", "second notes"}})["id"];
  t->update_entry("tmp", "alice", {{"service", "github"}});
  add(*t, "gitlab", "bob", "pw-lab");
  return ids;
}

Json by_id(const Scratch& s, const std::string& id) {
  for (const Json& e : s.engine()->list_entries())
    if (e["id"] == id) return e;
  return nullptr;
}

}  // namespace

class EntryIdsTest : public QObject {
  Q_OBJECT

 private slots:
  void theSecondOfTwoSamePairRowsIsTheOneChanged() {
    Scratch s;
    const Twins ids = make_twins(s);
    const Json first_before = by_id(s, ids.first);
    OpenWindow w = open_window(s, QString::fromStdString(kPassword));
    QVERIFY(w.started);
    TarnuGUI& win = *w.window;
    // The twins' rows tell them apart by the start of their ids.
    QCOMPARE(rows(win),
             (QStringList{"github (alice)  \u00b7 id " + QString::fromStdString(ids.first.substr(0, 8)),
                          "github (alice)  \u00b7 id " + QString::fromStdString(ids.second.substr(0, 8)),
                          "gitlab (bob)"}));

    click_row(win, 1);
    QCOMPARE(field_text(win, "notes"), QStringLiteral("second notes"));
    type(win, "password", QStringLiteral("new-two"));
    type(win, "notes", QStringLiteral("changed second"));
    w.dialogs->yes_no = {true};  // replace the stored password
    click(win, "save");
    QVERIFY(by_id(s, ids.second)["password"] == "new-two");
    QVERIFY(by_id(s, ids.second)["notes"] == "changed second");
    QVERIFY(by_id(s, ids.first) == first_before);

    click_row(win, 1);
    click(win, "mark_changed");
    QVERIFY(by_id(s, ids.first) == first_before);

    click_row(win, 1);
    w.dialogs->yes_no = {true};  // replace with a generated one
    click(win, "generate");
    QCOMPARE(json_str(by_id(s, ids.second), "password").size(), size_t(16));
    QVERIFY(by_id(s, ids.first) == first_before);

    click_row(win, 1);
    w.dialogs->yes_no = {true};
    click(win, "delete");
    QVERIFY(by_id(s, ids.second).is_null());
    QVERIFY(by_id(s, ids.first) == first_before);
    QCOMPARE(rows(win), (QStringList{"github (alice)", "gitlab (bob)"}));
    QVERIFY(w.dialogs->boxes.empty());
  }

  // With nothing selected, a name that two entries share is not guessed at.
  void aTypedNameOfTwoEntriesIsRefused() {
    Scratch s;
    const Twins ids = make_twins(s);
    const auto before = read_file(s.vault());
    OpenWindow w = open_window(s, QString::fromStdString(kPassword));
    TarnuGUI& win = *w.window;
    type(win, "service", QStringLiteral("github"));
    type(win, "username", QStringLiteral("alice"));
    type(win, "password", QStringLiteral("typed"));
    w.dialogs->yes_no = {true, true, true};
    for (const char* b : {"save", "mark_changed", "delete"}) click(win, b);
    QCOMPARE(read_file(s.vault()), before);
    QCOMPARE(w.dialogs->boxes.size(), size_t(3));
    for (const auto& box : w.dialogs->boxes)
      QVERIFY2(box.text.startsWith(QStringLiteral("2 entries match github (alice)")),
               qPrintable(box.text));
    QVERIFY(!by_id(s, ids.second).is_null());
  }
};

QTEST_MAIN(EntryIdsTest)
#include "entry_ids_qtest.moc"
