// Agent submissions the human side will not accept, end to end with real
// processes: an agent process (tests/helpers/agent_driver.cpp) fills the
// inbox with an entry the vault already has, and human runs of tarnu_cli say
// at the unlock what was left and why, list it (agent-pending), accept one on
// the human's word (agent-pending-accept) and drop the rest
// (agent-pending-drop), every step audited, while the agent goes on
// submitting.

#include <ctime>
#include <map>
#include <regex>
#include <set>

#include "support/test_util.h"
#include "tarnu/audit_log.h"

using namespace tarnu;
using namespace tarnu::test;

namespace {

const std::string kPrompt = "Enter Master Password: ";

class CliAgentPending : public ::testing::Test {
 protected:
  TempDir dir;
  std::string vault = dir.file("vault.tarnu");
  std::string token;

  void SetUp() override {
    const CliResult r = run_cli({"add", "--service", "github", "--username", "alice"}, kPassword + "\nhunter2\n",
                                dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    const CliResult e = cli({"agent-enroll", "--agent-id", "bot", "--scopes", "write"});
    ASSERT_EQ(e.status, 0) << e.err;
    token = lines(e.out).back();
  }
  CliResult cli(const std::vector<std::string>& args) { return run_cli(args, kPassword + "\n", dir.path()); }
  // A separate agent process submitting `n` entries through one session.
  CliResult agent_adds(int n, const std::string& service, const std::string& username) {
    return run_program(TARNU_AGENT_DRIVER_PATH, {vault, "--add", std::to_string(n), service, username}, "",
                       dir.path(), {{"TARNU_AGENT_KEY", token}});
  }
  // The short ids agent-pending shows, in its order.
  std::vector<std::string> shown_ids() {
    std::vector<std::string> ids;
    for (const std::string& line : lines(cli({"agent-pending"}).out))
      if (line.rfind("- ", 0) == 0) ids.push_back(line.substr(2, 8));
    return ids;
  }
  std::vector<Json> human_records() {
    std::vector<Json> out;
    for (const Json& rec : read_audit_records(vault + ".audit.jsonl"))
      if (rec["agent"] == "human") out.push_back(rec);
    return out;
  }
};

std::string minute(std::time_t t) {
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", std::gmtime(&t));
  return buf;
}

TEST_F(CliAgentPending, AnInboxFullOfDuplicatesIsReportedListedAndCleared) {
  const std::time_t from = std::time(nullptr);
  CliResult r = agent_adds(64, "github", "alice");
  ASSERT_EQ(r.status, 0) << r.out;
  ASSERT_EQ(lines(r.out).size(), 64u);
  const std::time_t to = std::time(nullptr);

  // The unlock accepts none of them, and says so.
  const std::string notice =
      "ℹ️  64 agent submission(s) left pending: 64 duplicate service and username (see agent-pending).\n";
  r = cli({"list"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, kPrompt + notice);
  EXPECT_EQ(r.out, "- github  user=alice  url=-\n(1 entries)\n");

  // The agent is not locked out, and its next entry joins at the next unlock.
  r = agent_adds(1, "gitlab", "alice");
  EXPECT_EQ(r.status, 0) << r.out;
  r = cli({"list"});
  EXPECT_EQ(r.out, "- github  user=alice  url=-\n- gitlab  user=alice  url=-\n(2 entries)\n");
  EXPECT_EQ(r.err, kPrompt + "ℹ️  Accepted 1 entry from agent bot: gitlab (alice)\n" + notice);

  // What was left and why, one line each.
  r = cli({"agent-pending"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, kPrompt + notice);
  const std::vector<std::string> listed = lines(r.out);
  ASSERT_EQ(listed.size(), 64u) << r.out;
  std::set<std::string> minutes;
  for (std::time_t t = from; t <= to + 1; ++t) minutes.insert(minute(t));
  const std::regex shape("- [0-9a-f]{8}  author=bot  service=github  user=alice  submitted=(.{16})  "
                         "why=duplicate service and username");
  for (const std::string& line : listed) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
    EXPECT_EQ(minutes.count(m[1].str()), 1u) << line;
  }

  // One accepted on the human's word, as a second entry.
  const std::vector<std::string> ids = shown_ids();
  ASSERT_EQ(ids.size(), 64u);
  r = cli({"agent-pending-accept", "--id", ids[0]});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "✅ Agent submission accepted: github (alice).\n");
  r = cli({"list"});
  // The two github/alice entries show their short ids: only those tell them apart.
  EXPECT_TRUE(std::regex_match(r.out, std::regex("- github  user=alice  url=-  id=[0-9a-f]{12}…\n"
                                                 "- gitlab  user=alice  url=-\n"
                                                 "- github  user=alice  url=-  id=[0-9a-f]{12}…\n"
                                                 "\\(3 entries\\)\n")))
      << r.out;
  EXPECT_EQ(r.err, kPrompt + "ℹ️  63 agent submission(s) left pending: 63 duplicate service and username (see "
                             "agent-pending).\n");

  // One dropped by its id, then the rest.
  r = cli({"agent-pending-drop", "--id", ids[1]});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "🗑 1 agent submission(s) dropped.\n");
  EXPECT_EQ(shown_ids().size(), 62u);
  r = cli({"agent-pending-drop", "--all"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "🗑 62 agent submission(s) dropped.\n");
  r = cli({"agent-pending"});
  EXPECT_EQ(r.out, "No agent submissions are pending.\n");
  EXPECT_EQ(r.err, kPrompt);
  EXPECT_EQ(cli({"list"}).err, kPrompt);

  // Every step is in the audit log under the human's key, and the chain
  // verifies.
  std::vector<std::string> actions;
  for (const Json& rec : human_records()) {
    actions.push_back(rec["action"].get<std::string>());
    EXPECT_TRUE(rec.contains("mac")) << dumps(rec);
  }
  EXPECT_EQ(actions, (std::vector<std::string>{"pending-list", "pending-list", "pending-accept", "pending-drop",
                                               "pending-list", "pending-drop", "pending-list"}));
  const std::vector<Json> human = human_records();
  EXPECT_EQ(human[2]["reason"].get<std::string>().rfind("accepted " + ids[0], 0), 0u) << dumps(human[2]);
  EXPECT_EQ(human[5]["reason"], "dropped 62 (all)");
  r = cli({"agent-audit"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("human  pending-drop -  allow (dropped 62 (all))"), std::string::npos) << r.out;
}

TEST_F(CliAgentPending, RefusalsAndARecordForgedOnDisk) {
  ASSERT_EQ(agent_adds(20, "github", "alice").status, 0);
  // A submission whose MAC no longer holds (its record edited by hand
  // between two runs), with control characters in what it claims.
  ASSERT_EQ(agent_adds(1, "tab\tname", "\x1b[2J").status, 0);
  Json doc = read_doc(vault);
  Json& forged = doc["entries"].back();
  forged["pending"]["mac"] = std::string(64, '0');
  write_file(vault, dumps(doc));
  const std::string forged_id = forged["id"].get<std::string>();

  CliResult r = cli({"list"});
  EXPECT_EQ(r.err, kPrompt + "ℹ️  21 agent submission(s) left pending: 1 bad author MAC, 20 duplicate service and "
                             "username (see agent-pending).\n");
  r = cli({"agent-pending"});
  const std::vector<std::string> listed = lines(r.out);
  ASSERT_EQ(listed.size(), 21u);
  EXPECT_EQ(listed.back().rfind("- " + forged_id.substr(0, 8) +
                                    "  author=bot  service=tab\\tname  user=\\x1b[2J  submitted=",
                                0),
            0u)
      << listed.back();
  EXPECT_TRUE(listed.back().ends_with("  why=bad author MAC")) << listed.back();

  // Twenty-one ids over sixteen digits: some first digit starts two of them.
  std::map<char, int> first_digits;
  for (const std::string& id : shown_ids()) ++first_digits[id[0]];
  std::string shared;
  for (const auto& [digit, count] : first_digits)
    if (count > 1 && shared.empty()) shared = std::string(1, digit);
  ASSERT_FALSE(shared.empty());

  // Refused without a change to the vault (once an unlock has sealed the
  // audit records the listings added, unlocks have nothing to save).
  r = cli({"list"});
  const std::string notice_line = r.err.substr(kPrompt.size());
  const std::string before = *slurp(vault);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"agent-pending-drop"}, 2, "--id or --all required"},
      {{"agent-pending-drop", "--all", "--id", "ab"}, 2, "give --id or --all, not both"},
      {{"agent-pending-accept"}, 2, "--id required"},
      {{"agent-pending-drop", "--id", "zz"}, 1, "Not Found. 'no pending agent submission has an id starting with zz'"},
      {{"agent-pending-drop", "--id", ""}, 1, "an id prefix needs at least one character"},
      {{"agent-pending-drop", "--id", shared}, 1,
       "the id prefix " + shared + " names " + std::to_string(first_digits[shared[0]]) +
           " pending agent submissions — give more of the id"},
      {{"agent-pending-accept", "--id", forged_id}, 1, "this submission cannot be accepted: bad author MAC"},
  };
  for (const Case& c : cases) {
    r = cli(c.args);
    EXPECT_EQ(r.status, c.status) << c.message;
    EXPECT_EQ(r.err, kPrompt + notice_line + "❌ " + c.message + "\n");
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(*slurp(vault), before);

  // Two records with one id (the forged one repeated by hand) are named and
  // dropped together.
  doc = read_doc(vault);
  doc["entries"].push_back(doc["entries"].back());
  write_file(vault, dumps(doc));
  r = cli({"agent-pending-drop", "--id", forged_id});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "🗑 2 agent submission(s) dropped.\n");
  EXPECT_EQ(shown_ids().size(), 20u);
}

}  // namespace
