// The entry list as columns: sorted by a click on a heading, favourites and
// tags shown and changed from a row, and a tag filter beside the search.
#include <QComboBox>
#include <QHeaderView>

#include <ctime>

#include "entry_model.h"
#include "gui_test_util.h"

using namespace tarnu;
using namespace tarnu::gui;
using namespace tarnu::gui::test;

namespace {

// Drives the entry list through its visible controls and checks the result twice: in the rows on
// screen and in the vault as a second engine reads it. The first test clicks headings and compares
// the whole username column, so one list of names proves the order of complete rows. The second
// changes a favourite and tags by row number, then narrows the list by tag and by search together.
// Answers for a text box must be queued in the dialogs before the action that opens it.
constexpr int64_t kDay = 86400;

// Reads the model attached to the view, not the stored entries, so the result follows the current
// sort and filter.
QStringList column(TarnuGUI& w, int c) {
  QStringList out;
  QAbstractItemModel* m = list(w)->model();
  for (int i = 0; i < m->rowCount(); ++i) out << m->index(i, c).data().toString();
  return out;
}

void click_heading(TarnuGUI& w, int c) {
  QHeaderView* h = list(w)->header();
  // Aims 5 pixels inside the section's left edge at half height; the position comes from the
  // header, which needs a laid-out window, hence the wait after show().
  QTest::mouseClick(h->viewport(), Qt::LeftButton, {}, QPoint(h->sectionViewportPosition(c) + 5, h->height() / 2));
}

}  // namespace

class ListColumnsTest : public QObject {
  Q_OBJECT

 private slots:
  void headingsSortTheList() {
    Scratch s;
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    {
      auto t = s.engine();
      add(*t, "mail", "zed", "pw", Json{{"url", "b.example"}});
      add(*t, "Bank", "amy", "pw", Json{{"url", "c.example"}});
      add(*t, "chat", "bob", "pw", Json{{"url", "a.example"}});
      t->mark_password_changed("Bank", std::nullopt, now - 300 * kDay);
      t->mark_password_changed("chat", std::nullopt, now - 10 * kDay);
    }
    OpenWindow w = open_window(s, QString::fromStdString(kPassword));
    TarnuGUI& win = *w.window;
    win.show();
    QVERIFY(QTest::qWaitForWindowExposed(&win));
    QCOMPARE(list(win)->model()->columnCount(), 6);
    QStringList headings;
    for (int c = 0; c < 6; ++c) headings << list(win)->model()->headerData(c, Qt::Horizontal).toString();
    QCOMPARE(headings, (QStringList{"Service", "Username", "URL", "Tags", "Modified", "Password age"}));
    // The stored order until a heading is clicked.
    QCOMPARE(column(win, 1), (QStringList{"zed", "amy", "bob"}));
    struct Case {
      int column;
      QStringList usernames;  // after one click, then after a second
      QStringList reversed;
    };
    // Usernames stand for rows. By URL, a.example is bob, b.example zed and c.example amy; by
    // password age, zed has 0 days, bob 10 and amy 300. Service and username happen to give the
    // same order here.
    const Case cases[] = {
        {EntryListModel::kService, {"amy", "bob", "zed"}, {"zed", "bob", "amy"}},
        {EntryListModel::kUsername, {"amy", "bob", "zed"}, {"zed", "bob", "amy"}},
        {EntryListModel::kUrl, {"bob", "zed", "amy"}, {"amy", "zed", "bob"}},
        {EntryListModel::kPasswordAge, {"zed", "bob", "amy"}, {"amy", "bob", "zed"}},
    };
    for (const Case& c : cases) {
      click_heading(win, c.column);
      QVERIFY2(column(win, 1) == c.usernames, qPrintable(column(win, 1).join(' ') + " sorted by column " + QString::number(c.column)));
      click_heading(win, c.column);
      QCOMPARE(column(win, 1), c.reversed);
    }
    // The oldest passwords first, after the second click.
    QCOMPARE(column(win, EntryListModel::kPasswordAge)[0], QStringLiteral("300 days"));
    // The last case leaves the list sorted by age, oldest first, so mail comes last; its password
    // was set when this test added it.
    QCOMPARE(column(win, EntryListModel::kPasswordAge)[2], QStringLiteral("0 days"));
    // Selecting a sorted row shows that row's entry.
    click_row(win, 0);
    // Row 0 is amy here although Bank was stored second, so a click that used the stored position
    // would show zed.
    QCOMPARE(field_text(win, "username"), QStringLiteral("amy"));
    // The search keeps the sort.
    QTest::keyClicks(search(win), QStringLiteral("c"));
    // Bank has no c in its service or username and matches through its URL, c.example.
    QCOMPARE(column(win, 1), (QStringList{"amy", "bob"}));
  }

  void favouritesAndTagsAreShownChangedAndFiltered() {
    Scratch s;
    {
      auto t = s.engine();
      add(*t, "github", "me", "pw", Json{{"tags", Json::array({"work", "code"})}});
      add(*t, "mail", "", "pw", Json{{"tags", Json::array({"home"})}});
      add(*t, "bank", "", "pw");
    }
    OpenWindow w = open_window(s, QString::fromStdString(kPassword));
    TarnuGUI& win = *w.window;
    QCOMPARE(column(win, EntryListModel::kTags), (QStringList{"work, code", "home", ""}));

    win.list_actions().toggle_favourite(2);
    QCOMPARE(rows(win)[2], QStringLiteral("\u2605 bank"));
    QVERIFY(json_truthy(s.engine()->get_entry("bank")["favourite"]));
    QCOMPARE(win.status_text(), QStringLiteral("Added bank to the favourites"));

    // Blanks around a tag are trimmed and empty parts dropped, so this text yields exactly money
    // and home.
    w.dialogs->texts = {QStringLiteral(" money , home ,,")};
    win.list_actions().edit_tags(2);
    QCOMPARE(w.dialogs->prompts.back().prompt,
             QStringLiteral("Tags of bank, separated by commas (now: none; leave empty for none):"));
    QVERIFY(s.engine()->get_entry("bank")["tags"] == Json::array({"money", "home"}));
    w.dialogs->texts = {std::nullopt};  // Cancel changes nothing
    win.list_actions().edit_tags(2);
    QVERIFY(s.engine()->get_entry("bank")["tags"] == Json::array({"money", "home"}));

    auto* filter = win.findChild<QComboBox*>(QStringLiteral("tag_filter"));
    QStringList choices;
    for (int i = 0; i < filter->count(); ++i) choices << filter->itemText(i);
    // home sits on both mail and bank but is offered once; the tags follow "All tags" in
    // alphabetical order.
    QCOMPARE(choices, (QStringList{"All tags", "code", "home", "money", "work"}));
    filter->setCurrentIndex(filter->findText(QStringLiteral("home")));
    // Qt sends activated for a user's choice, not for setCurrentIndex, so the test emits it
    // itself.
    emit filter->activated(filter->currentIndex());
    QCOMPARE(rows(win), (QStringList{"mail", "\u2605 bank"}));
    QTest::keyClicks(search(win), QStringLiteral("ban"));
    // Both filters apply at once: the tag leaves mail and bank, and the search then drops mail.
    QCOMPARE(rows(win), QStringList{"\u2605 bank"});
    QVERIFY(w.dialogs->unexpected.empty());
  }
};

QTEST_MAIN(ListColumnsTest)
#include "list_columns_qtest.moc"
