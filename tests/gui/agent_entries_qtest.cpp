// Entries that agents submitted, as the desktop program shows them: marked in
// the list with the agent's name until the human opens them once, then never
// again, in this window or the next; the human's own entries never.
#include <QAbstractItemModel>

#include "agents/agents.h"
#include "gui_test_util.h"

using namespace tarnu;
using namespace tarnu::gui;
using namespace tarnu::gui::test;

namespace {

OpenWindow shown(const Scratch& s) {
  OpenWindow w = open_window(s, QString::fromStdString(kPassword));
  w.window->show();
  [[maybe_unused]] bool exposed = QTest::qWaitForWindowExposed(w.window.get());
  return w;
}

// An agent of the vault submits `service` (user `username`).
void agent_submits(const Scratch& s, const std::string& agent, const std::string& service,
                   const std::string& username) {
  std::string token;
  {
    auto t = s.engine();
    token = std::string(enroll_agent(*t, agent, Json::array({"write"})).view());
  }
  AgentSession session = open_agent_session(s.vault(), token);
  session.add_entry(Json{{"service", service}, {"username", username}, {"password", "from-" + agent}});
}

int row_of(TarnuGUI& w, const QString& start) {
  const QStringList r = rows(w);
  for (int i = 0; i < r.size(); ++i)
    if (r[i].startsWith(start)) return i;
  return -1;
}

}  // namespace

class AgentEntriesTest : public QObject {
  Q_OBJECT

 private slots:
  void marksAnAgentsEntryUntilItIsOpenedOnce() {
    Scratch s;
    add(*s.engine(), "github", "me", "pw");
    agent_submits(s, "ci-bot", "registry", "ci");
    agent_submits(s, "helper", "mail", "");

    {
      OpenWindow w = shown(s);
      QVERIFY(w.started);
      TarnuGUI& win = *w.window;
      QCOMPARE(rows(win), (QStringList{QStringLiteral("github (me)"),
                                       QStringLiteral("registry (ci)  \U0001F916 new from agent ci-bot"),
                                       QStringLiteral("mail  \U0001F916 new from agent helper")}));
      // Opening it takes the mark off; the other stays marked.
      click_row(win, row_of(win, QStringLiteral("registry")));
      QCOMPARE(field_text(win, "service"), QStringLiteral("registry"));
      QCOMPARE(rows(win), (QStringList{QStringLiteral("github (me)"), QStringLiteral("registry (ci)"),
                                       QStringLiteral("mail  \U0001F916 new from agent helper")}));
      // A refresh (a save, a search) does not bring it back.
      search(win)->setText(QStringLiteral("r"));
      search(win)->setText(QString());
      QCOMPARE(rows(win)[1], QStringLiteral("registry (ci)"));
      QVERIFY(w.dialogs->unexpected.empty());
    }

    // What was opened is remembered in the preferences file, by entry id.
    const Json prefs = json_loads(read_file(s.prefs()).value_or("{}"));
    QCOMPARE(prefs["agent_entries_opened"].size(), std::size_t{1});
    std::string registry_id;
    for (const Json& e : s.engine()->list_entries())
      if (e["service"] == "registry") registry_id = e["id"].get<std::string>();
    QCOMPARE(prefs["agent_entries_opened"][0].get<std::string>(), registry_id);

    // The next window marks only what is still unopened.
    OpenWindow again = shown(s);
    QCOMPARE(rows(*again.window), (QStringList{QStringLiteral("github (me)"), QStringLiteral("registry (ci)"),
                                               QStringLiteral("mail  \U0001F916 new from agent helper")}));
  }
};

QTEST_MAIN(AgentEntriesTest)
#include "agent_entries_qtest.moc"
