// The human's agent actions end to end: agent-enroll with its one showing of
// the token (and the token in no file beside the vault), agents, agent-disable
// and agent-enable, agent-revoke, and every refusal with its status.

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <cctype>

#include "support/test_util.h"
#include "agents/agents.h"
#include "tarnu/internal.h"

using namespace tarnu;
using namespace tarnu::test;
namespace fs = std::filesystem;

namespace {

// Runs the program's agent commands against a vault in a temporary directory and compares exit
// status, stdout and stderr with fixed texts. SetUp creates the vault by adding one entry, and
// `cli` answers the password prompt of the human's commands. A derived fixture further down adds a
// second entry, enrolls an agent and hands its token over in the environment. The runs of one test
// share state only through the files in the directory, so later checks depend on the commands
// before them.
class CliAgents : public ::testing::Test {
 protected:
  TempDir dir;
  // Members are initialised in declaration order, so `dir` has to stay above `vault`.
  std::string vault = dir.file("vault.tarnu");

  // Stdin holds one line, the master password. These calls pass no --vault, yet the tests read
  // `vault` afterwards, so they rely on the program settling on vault.tarnu in this directory.
  CliResult cli(const std::vector<std::string>& args) { return run_cli(args, kPassword + "\n", dir.path()); }
  // The prompt ends without a newline and goes to stderr, so a refusal that follows it stands on
  // the same line. Expected texts have to include both.
  std::string prompt_then(const std::string& line) { return "Enter Master Password: " + line + "\n"; }

  void SetUp() override {
    // Two input lines: the master password, then the password stored for github, which the agent
    // tests read back as hunter2.
    auto r = run_cli({"add", "--service", "github"}, kPassword + "\nhunter2\n", dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
  }
};

TEST_F(CliAgents, EnrollShowsTheTokenOnceAndWritesItNowhere) {
  // Blanks and empty items in --scopes are dropped: "list, ,get:github,," comes back as the two
  // scopes list and get:github.
  auto r = cli({"agent-enroll", "--agent-id", "bot", "--scopes", "list, ,get:github,,", "--expires-days", "2"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Every line but the date and the token as written; those two by shape.
  const std::string head = "🤖 Agent 'bot' enrolled.\n   Scopes: list, get:github\n   Expires: ";
  const std::string middle = "\nToken (shown ONCE, store it in the agent's environment as TARNU_AGENT_KEY):\n";
  // rfind with position 0 can match only at the start, so this is a prefix test.
  ASSERT_EQ(r.out.rfind(head, 0), 0u) << r.out;
  // A date in the form YYYY-MM-DD takes 10 characters; the fixed middle text must begin right
  // after it.
  const std::string shown_date = r.out.substr(head.size(), 10);
  ASSERT_EQ(r.out.compare(head.size() + 10, middle.size(), middle), 0) << r.out;
  // Everything up to the end of the output counts as the token line, so a further line printed
  // after the token would fail the length and character checks below.
  const std::string token_line = r.out.substr(head.size() + 10 + middle.size());
  ASSERT_FALSE(token_line.empty());
  ASSERT_EQ(token_line.back(), '\n');
  const std::string token = token_line.substr(0, token_line.size() - 1);
  ASSERT_EQ(token.rfind("tnag1.bot.", 0), 0u) << token;
  // "tnag1.bot." is 5 + 1 + 3 + 1 = 10 characters. The 43 that remain are what 32 bytes take in
  // unpadded base64url, the alphabet the loop checks.
  const std::string secret_part = token.substr(10);
  ASSERT_EQ(secret_part.size(), 43u);
  for (char c : secret_part) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << token;
  EXPECT_EQ(parse_token(token).agent_id, "bot");

  // The listing, and the printed date is the recorded expiry's (TZ is UTC here).
  auto listed = cli({"agents"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  const std::string before = "- bot  [enabled]  scopes=list,get:github  expires=";
  const std::string after = "  last_used=never\n";
  ASSERT_EQ(listed.out.rfind(before, 0), 0u) << listed.out;
  // The output must be longer than both fixed parts together; otherwise the unsigned subtraction
  // below would wrap or leave no digits.
  ASSERT_GT(listed.out.size(), before.size() + after.size());
  ASSERT_EQ(listed.out.substr(listed.out.size() - after.size()), after) << listed.out;
  const std::string digits = listed.out.substr(before.size(), listed.out.size() - before.size() - after.size());
  ASSERT_FALSE(digits.empty());
  for (char c : digits) ASSERT_TRUE(std::isdigit(static_cast<unsigned char>(c))) << listed.out;
  const std::time_t at = std::stoll(digits);
  // Two days are 2 * 86400 = 172800 seconds. The 120 seconds of tolerance cover the time between
  // the enrolment and this line.
  EXPECT_NEAR(static_cast<double>(at), static_cast<double>(std::time(nullptr) + 2 * 86400), 120);
  char date[16];
  std::strftime(date, sizeof date, "%Y-%m-%d", std::gmtime(&at));
  EXPECT_EQ(shown_date, date);

  // Neither the token nor its secret part is in any file beside the vault.
  const std::string secret = token.substr(token.rfind('.') + 1);
  int files = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
    if (!e.is_regular_file()) continue;
    ++files;
    const std::string text = *slurp(e.path().string());
    EXPECT_EQ(text.find(secret), std::string::npos) << e.path();
  }
  // Guards the loop against passing because it found nothing to read.
  EXPECT_GE(files, 2);
  EXPECT_EQ(r.err.find(secret), std::string::npos);
  EXPECT_EQ(listed.out.find(secret), std::string::npos);
}

TEST_F(CliAgents, DisableEnableRevokeAndTheirTexts) {
  ASSERT_EQ(cli({"agent-enroll", "--agent-id", "bot"}).status, 0);  // no --scopes: "list"
  // A list of nothing but separators gives an agent without scopes, shown as "-". That differs
  // from leaving the flag out, which gives "list".
  auto r = cli({"agent-enroll", "--agent-id", "quiet", "--scopes", ", ,"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("   Scopes: -\n   Expires: never\n"), std::string::npos) << r.out;
  EXPECT_EQ(cli({"agents"}).out,
            "- bot  [enabled]  scopes=list  expires=never  last_used=never\n"
            "- quiet  [enabled]  scopes=-  expires=never  last_used=never\n");

  r = cli({"agent-disable", "--agent-id", "bot"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "⏸ Agent 'bot' disabled.\n");
  // The bytes after the first disable are the baseline; a second disable that saved a changed
  // vault would show up in the comparison.
  const std::string disabled = *slurp(vault);
  r = cli({"agent-disable", "--agent-id", "bot"});  // already disabled: same line, nothing written
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "⏸ Agent 'bot' disabled.\n");
  EXPECT_EQ(*slurp(vault), disabled);
  // 22 characters reach just past the state marker: 7 for "- bot  ", 10 for "[DISABLED]", 2 blanks
  // and "sco".
  EXPECT_EQ(cli({"agents"}).out.substr(0, 22), "- bot  [DISABLED]  sco");

  r = cli({"agent-enable", "--agent-id", "bot"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "▶️ Agent 'bot' enabled.\n");

  r = cli({"agent-revoke", "--agent-id", "bot"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "🗑 Agent 'bot' revoked — its token is dead.\n");
  // After a revocation the backup equals the new vault, so putting the .bak back does not bring
  // the agent back.
  EXPECT_EQ(slurp(vault), slurp(vault + ".bak"));
  EXPECT_EQ(cli({"agents"}).out, "- quiet  [enabled]  scopes=-  expires=never  last_used=never\n");
}

TEST_F(CliAgents, RefusalsAndStatuses) {
  // The password is asked before the options are checked, hence the prompt in front of the
  // message. A missing option gives status 2, a refused request status 1.
  for (const char* action : {"agent-enroll", "agent-revoke", "agent-disable", "agent-enable"}) {
    auto r = cli({action});
    EXPECT_EQ(r.status, 2) << action;
    EXPECT_EQ(r.err, prompt_then("❌ --agent-id required")) << action;
  }
  // agent-enroll is left out here because an unknown id is just what it expects.
  for (const char* action : {"agent-revoke", "agent-disable", "agent-enable"}) {
    auto r = cli({action, "--agent-id", "ghost"});
    EXPECT_EQ(r.status, 1) << action;
    EXPECT_EQ(r.err, prompt_then("❌ Not Found. 'no such agent: ghost'")) << action;
  }
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Zero and negative days share one message. The third value is the largest signed 64-bit
  // integer, which no longer fits in 64 bits once turned into seconds, and gets another. One
  // unknown scope refuses the whole enrolment even beside a valid one.
  const std::vector<Case> cases = {
      {{"--agent-id", "bot", "--expires-days", "0"}, "expiry must be at least 1 day — omit the flag for no expiry"},
      {{"--agent-id", "bot", "--expires-days", "-3"}, "expiry must be at least 1 day — omit the flag for no expiry"},
      {{"--agent-id", "bot", "--expires-days", "9223372036854775807"},
       "expiry must be a whole number of days or unset"},
      {{"--agent-id", "bot", "--scopes", "list,read"}, "invalid agent scope: 'read'"},
      {{"--agent-id", "Bot"}, "agent id must be 1–32 chars: [a-z0-9-], starting alphanumeric"},
      {{"--agent-id", "human"}, "agent id 'human' is reserved"},
  };
  const std::string before = *slurp(vault);
  for (const Case& c : cases) {
    std::vector<std::string> args = {"agent-enroll"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = cli(args);
    EXPECT_EQ(r.status, 1) << c.message;
    EXPECT_EQ(r.err, prompt_then("❌ " + c.message));
    EXPECT_EQ(r.out, "");
  }
  // Compared once after the loop, so a single case that changed the vault would fail it.
  EXPECT_EQ(*slurp(vault), before);
  EXPECT_EQ(cli({"agents"}).out, "");

  ASSERT_EQ(cli({"agent-enroll", "--agent-id", "bot"}).status, 0);
  // Enrolling an existing id is an error; it does not replace the agent or issue a second token.
  auto again = cli({"agent-enroll", "--agent-id", "bot"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, prompt_then("❌ agent already enrolled: bot"));
}

// ---------------------------------------------------------------- the agent's own actions

class CliAgentAccess : public CliAgents {
 protected:
  std::string token;
  void SetUp() override {
    // GoogleTest calls only the most derived SetUp, so the base one, which creates the vault, has
    // to be called by hand and first.
    CliAgents::SetUp();
    auto r = run_cli({"add", "--service", "bank", "--username", "me", "--url", "https://me:pw@Bank.example:443/x?y#z"},
                     kPassword + "\nsecret-bank\n", dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    // The agent may list entries but read only github, which makes bank the visible entry it
    // cannot fetch.
    token = enroll("bot", "list,get:github");
  }
  std::string enroll(const std::string& id, const std::string& scopes) {
    auto r = cli({"agent-enroll", "--agent-id", id, "--scopes", scopes});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string out = r.out;
    // The token is the last line. Dropping the final newline lets rfind find the one before the
    // token instead of the one after it.
    out.pop_back();
    return out.substr(out.rfind('\n') + 1);
  }
  CliResult agent(const std::vector<std::string>& args, const std::string& key) {
    // Stdin is empty, so an agent command cannot get a master password from here.
    return run_cli(args, "", dir.path(), {{"TARNU_AGENT_KEY", key}});
  }
  std::size_t log_records() {
    const std::optional<std::string> text = slurp(vault + ".audit.jsonl");
    // Counts one record per newline. A missing log counts as 0, so the helper also works before
    // the first record is written.
    return text ? static_cast<std::size_t>(std::count(text->begin(), text->end(), '\n')) : 0;
  }
};

TEST_F(CliAgentAccess, GetAndListWithTheTokenFromTheEnvironment) {
  // The request differs in case from both the entry and the scope and still matches. The empty
  // parentheses in the output are the entry's empty username.
  auto r = agent({"agent-get", "--service", "GitHub"}, token);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "🔑 github (): hunter2\n");
  EXPECT_EQ(r.err, "");  // no master password asked

  r = agent({"agent-list"}, token);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "- github  user=-  url=-\n- bank  user=me  url=https://bank.example:443/x\n");

  // Missing and out of scope: one line, one status.
  const auto missing = agent({"agent-get", "--service", "nothing"}, token);
  const auto outside = agent({"agent-get", "--service", "bank"}, token);
  for (const CliResult& x : {missing, outside}) {
    EXPECT_EQ(x.status, 1);
    EXPECT_EQ(x.err, "❌ Not available for this agent.\n");
    EXPECT_EQ(x.out, "");
  }
  // A username narrows the match exactly.
  EXPECT_EQ(agent({"agent-get", "--service", "github", "--username", "x"}, token).err,
            "❌ Not available for this agent.\n");
}

TEST_F(CliAgentAccess, RefusalsAndStatuses) {
  // No token: status 2 and nothing in the log.
  const std::size_t before = log_records();
  for (const char* action : {"agent-get", "agent-list"}) {
    // An empty variable is treated like a missing one; the run below leaves it out altogether.
    auto r = agent({action, "--service", "github"}, "");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err,
              "❌ TARNU_AGENT_KEY is not set — an agent token is required (the human enrolls one with "
              "agent-enroll).\n");
    r = run_cli({action}, "", dir.path());
    EXPECT_EQ(r.status, 2);
  }
  EXPECT_EQ(log_records(), before);

  // No --service: status 2, after the session was opened and audited.
  auto r = agent({"agent-get"}, token);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "❌ --service required\n");
  EXPECT_EQ(log_records(), before + 1);

  // Refused tokens carry the module's message; then the back-off.
  r = agent({"agent-list"}, "not a token");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "❌ invalid agent token\n");
  // The right agent name and a secret of the right length but wrong content: it passes the format
  // check and fails on the comparison, which is what starts the back-off. The malformed token
  // before it did not.
  const std::string wrong = token.substr(0, token.rfind('.') + 1) + std::string(43, 'A');
  r = agent({"agent-list"}, wrong);
  EXPECT_EQ(r.err, "❌ agent token does not match\n");
  // The correct token is refused as well while the back-off lasts. Only the start of the message
  // is compared because the waiting time varies.
  r = agent({"agent-get", "--service", "github"}, token);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("❌ agent bot is in progressive backoff — retry in ", 0), 0u) << r.err;
  // The human's next unlock clears it.
  ASSERT_EQ(cli({"list"}).status, 0);
  EXPECT_EQ(agent({"agent-get", "--service", "github"}, token).status, 0);

  // Disabled: the module's message.
  ASSERT_EQ(cli({"agent-disable", "--agent-id", "bot"}).status, 0);
  r = agent({"agent-list"}, token);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "❌ agent is disabled, expired or revoked\n");
  // The vault path is checked ahead of the agent's state: bot is still disabled, but the missing
  // file decides the message.
  r = run_cli({"agent-list", "--vault", dir.file("none.tarnu")}, "", dir.path(), {{"TARNU_AGENT_KEY", token}});
  EXPECT_EQ(r.err, "❌ vault unavailable\n");
}

}  // namespace
