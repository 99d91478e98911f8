// The agent actions for automation end to end with real tarnu_cli runs:
// agent-add and its refusals, agent-get --raw, agent-run's environment, exit
// statuses and stream pass-through, the "--" that starts its command, and
// the human unlock's line per agent whose entries it accepted.

#include <sys/stat.h>

#include <fstream>

#include "recovery/recovery.h"
#include "support/test_util.h"
#include "tarnu/tarnu.h"
#include "tarnu/audit_log.h"

using namespace tarnu;
using namespace tarnu::test;

namespace {

// Runs the command-line program as real child processes in a temporary directory, sometimes as the
// human, who types the master password, and sometimes as an agent, whose token travels in
// TARNU_AGENT_KEY. A typical test enrolls an agent as the human, acts with the token that
// enrollment printed, and compares exit status, standard output and standard error, mostly as
// whole strings. Apart from that token, one run hands its results to the next through the vault
// file and the audit log beside it. Order therefore matters: what an agent submits joins the vault
// at a later human unlock.
const std::string kPrompt = "Enter Master Password: ";

class CliAgentAutomation : public ::testing::Test {
 protected:
  TempDir dir;
  // Must stay below dir, because members are initialized in declaration order and this one calls
  // dir.file(). The child runs are given only the directory; this path serves audit() and the test
  // that opens the vault in-process.
  std::string vault = dir.file("vault.tarnu");

  void SetUp() override {
    // The username contains "): ", the very separator the plain output puts before the password,
    // and the password contains ": ". Splitting the plain line on either would cut in the wrong
    // place, which is what --raw has to avoid. Standard input carries the master password first,
    // then the entry's password.
    const CliResult r = run_cli({"add", "--service", "github", "--username", "ops): admin"}, kPassword + "\nhunter2: x\n",
                                dir.path());
    // A fatal failure in SetUp keeps the test body from running, so no test goes on without the
    // github entry.
    ASSERT_EQ(r.status, 0) << r.err;
  }
  CliResult human(const std::vector<std::string>& args) { return run_cli(args, kPassword + "\n", dir.path()); }
  // The token is the last line agent-enroll prints. The check is EXPECT because gtest's fatal
  // ASSERT macros work only in functions returning void.
  std::string enroll(const std::string& id, const std::string& scopes) {
    const CliResult r = human({"agent-enroll", "--agent-id", id, "--scopes", scopes});
    EXPECT_EQ(r.status, 0) << r.err;
    return lines(r.out).back();
  }
  // env is taken by value, so the token can be added to it without touching the caller's map; it
  // also replaces any TARNU_AGENT_KEY given there.
  CliResult agent(const std::string& token, const std::vector<std::string>& args, const std::string& input = "",
                  std::map<std::string, std::string> env = {}) {
    env["TARNU_AGENT_KEY"] = token;
    return run_cli(args, input, dir.path(), env);
  }
  std::vector<Json> audit() { return read_audit_records(vault + ".audit.jsonl"); }
  void write_script(const std::string& name, const std::string& body) {
    // The temporary stream is destroyed at the end of this statement, so the script is flushed and
    // closed before its mode changes and before anything runs it. The chmod is needed because a
    // stream creates files without the execute bit.
    std::ofstream(dir.file(name)) << "#!/bin/sh\n" << body;
    ::chmod(dir.file(name).c_str(), 0700);
  }
};

TEST_F(CliAgentAutomation, AgentGetRawPrintsThePasswordAloneWhateverTheUsernameHolds) {
  const std::string token = enroll("reader", "get:github");
  CliResult r = agent(token, {"agent-get", "--service", "github", "--raw"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "hunter2: x\n");
  EXPECT_EQ(r.err, "");
  // Without --raw the line is as before.
  r = agent(token, {"agent-get", "--service", "github"});
  EXPECT_EQ(r.out, "🔑 github (ops): admin): hunter2: x\n");
  // A refusal prints nothing on standard output, raw or not.
  r = agent(token, {"agent-get", "--service", "gitlab", "--raw"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "❌ Not available for this agent.\n");
}

TEST_F(CliAgentAutomation, AgentAddSubmitsForTheNextHumanUnlock) {
  // write is for agent-add, and get:* lets the same agent read back entries whose services did not
  // exist when it was enrolled.
  const std::string token = enroll("ci-bot", "write,get:*");
  CliResult r = agent(token, {"agent-add", "--service", "registry", "--username", "ci", "--url",
                              "https://registry.example/", "--notes", "pushed by CI"},
                      "s3cret value\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "💾 Submitted registry (ci) for review — it joins the vault at the next human unlock.\n");
  r = agent(token, {"agent-add", "--service", "artifacts", "--generate", "--len", "24"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> out = lines(r.out);
  // Stops here on a wrong count, since out[1] is indexed below.
  ASSERT_EQ(out.size(), 2u) << r.out;
  EXPECT_EQ(out[0], "💾 Submitted artifacts () for review — it joins the vault at the next human unlock.");
  const std::string prefix = "✨ Generated: ";
  // rfind with position 0 can match only at the start, so this is a prefix test. It is fatal
  // because the substr below relies on it.
  ASSERT_EQ(out[1].rfind(prefix, 0), 0u);
  const std::string generated = out[1].substr(prefix.size());
  EXPECT_EQ(generated.size(), 24u);

  // The human's unlock accepts both, says so, and has them as typed.
  r = human({"list"});
  // The prompt ends without a newline, so the notice continues on its line. An entry without a
  // username shows empty parentheses. This unlock is also what makes the agent-get calls below
  // succeed.
  EXPECT_EQ(r.err, kPrompt + "ℹ️  Accepted 2 entries from agent ci-bot: registry (ci), artifacts ()\n");
  EXPECT_EQ(human({"get", "--service", "registry"}).out.find("s3cret value") != std::string::npos, true);
  r = agent(token, {"agent-get", "--service", "artifacts", "--raw"});
  EXPECT_EQ(r.out, generated + "\n");
  r = agent(token, {"agent-get", "--service", "registry", "--raw"});
  EXPECT_EQ(r.out, "s3cret value\n");

  std::vector<std::string> adds;
  for (const Json& rec : audit())
    if (rec["action"] == "add") adds.push_back(rec["service"].get<std::string>() + " " + rec["result"].get<std::string>());
  // Exactly two records: neither the human's own add in SetUp nor the acceptance at the unlock is
  // logged under the action "add".
  EXPECT_EQ(adds, (std::vector<std::string>{"registry allow", "artifacts allow"}));
}

TEST_F(CliAgentAutomation, AgentAddRefusals) {
  // Each of the two agents lacks what the other has. The argument and password cases use the
  // writer, so a missing scope cannot be what refuses them.
  const std::string writer = enroll("writer", "write");
  const std::string reader = enroll("reader", "get:github");
  struct Case {
    const char* what;
    std::string token;
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string err;
  };
  // Status 2 marks a call that is incomplete or malformed, 1 a refusal by scope. Only the two
  // password cases expect the "Password for x: " prompt; a missing --service is refused before any
  // password is asked for, although one is waiting on standard input.
  const std::vector<Case> cases = {
      {"no token", "", {"agent-add", "--service", "x"}, "pw\n", 2,
       "❌ TARNU_AGENT_KEY is not set — an agent token is required (the human enrolls one with agent-enroll).\n"},
      {"no service", writer, {"agent-add"}, "pw\n", 2, "❌ --service required\n"},
      {"no password", writer, {"agent-add", "--service", "x"}, "", 2,
       "Password for x: ❌ no password on standard input — give it as one line, or use --generate\n"},
      {"empty password", writer, {"agent-add", "--service", "x"}, "\n", 2,
       "Password for x: ❌ no password on standard input — give it as one line, or use --generate\n"},
      {"short generated", writer, {"agent-add", "--service", "x", "--generate", "--len", "8"}, "", 2,
       "❌ --len must be at least 16\n"},
      {"no write scope", reader, {"agent-add", "--service", "x", "--generate"}, "", 1,
       "❌ agent has no write scope\n"},
  };
  for (const Case& c : cases) {
    const CliResult r = agent(c.token, c.args, c.input);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.err;
    EXPECT_EQ(r.err, c.err) << c.what;
    EXPECT_EQ(r.out, "") << c.what;
  }
  // Nothing reached the vault: the next unlock accepts nothing.
  EXPECT_EQ(human({"list"}).err, kPrompt);
}

TEST_F(CliAgentAutomation, AgentRunGivesTheCommandThePasswordInItsEnvironmentOnly) {
  const std::string token = enroll("runner", "get:github");
  // The child's environment as it sees it, and what it reads on standard input.
  write_script("child.sh",
               "printf 'secret=%s\\n' \"$TARNU_SECRET\"\n"
               "printf 'token=%s\\n' \"${TARNU_AGENT_KEY-unset}\"\n"
               "printf 'keep=%s\\n' \"$KEEP\"\n"
               "printf 'args='; printf '%s|' \"$@\"; echo\n"
               "read line; echo \"stdin=$line\"\n"
               "echo to-stderr >&2\n");
  // Everything after -- goes to the script, even a second --service, and "x y" arrives as one
  // argument. The stale TARNU_SECRET must be replaced. The script's ${TARNU_AGENT_KEY-unset}
  // prints "unset" only when the variable is absent, so an emptied token would fail too.
  CliResult r = agent(token, {"agent-run", "--service", "github", "--", "./child.sh", "--service", "x y"},
                      "typed line\n", {{"TARNU_SECRET", "stale"}, {"KEEP", "kept"}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "secret=hunter2: x\ntoken=unset\nkeep=kept\nargs=--service|x y|\nstdin=typed line\n");
  EXPECT_EQ(r.err, "to-stderr\n");

  // Another variable, and the old value of TARNU_SECRET stays as it was.
  r = agent(token, {"agent-run", "--service", "github", "--env", "DB_PASSWORD", "--", "sh", "-c",
                    "echo \"$DB_PASSWORD|$TARNU_SECRET\""},
            "", {{"TARNU_SECRET", "stale"}});
  EXPECT_EQ(r.out, "hunter2: x|stale\n");

  // No shell reads the words: a $ stays a $.
  r = agent(token, {"agent-run", "--service", "github", "--", "printf", "%s\\n", "$TARNU_SECRET"});
  // TARNU_SECRET is set for this child, so a shell in between would have printed the password. The
  // backslash and n reach printf as two characters, and printf itself turns them into the newline.
  EXPECT_EQ(r.out, "$TARNU_SECRET\n");

  // The use is audited as a read naming the command.
  std::vector<std::string> gets;
  for (const Json& rec : audit())
    if (rec["action"] == "get") gets.push_back(rec["result"].get<std::string>() + " " + rec["reason"].get<std::string>());
  // One record per run, in order. The reason holds only the command's first word: the script
  // passed to sh -c is not logged.
  EXPECT_EQ(gets, (std::vector<std::string>{"allow agent-run: ./child.sh", "allow agent-run: sh",
                                            "allow agent-run: printf"}));
}

TEST_F(CliAgentAutomation, AgentRunExitStatuses) {
  const std::string token = enroll("runner", "get:github");
  write_script("not-executable.sh", "exit 0\n");
  ::chmod(dir.file("not-executable.sh").c_str(), 0600);
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const std::vector<std::string> run = {"agent-run", "--service", "github"};
  // Appends to a copy of run, so the shared prefix stays the same for each case. The last two
  // cases are written out because they need no service or a different one.
  const auto with = [&](std::vector<std::string> tail) {
    std::vector<std::string> all = run;
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
  };
  // The command's own status passes through unchanged, and death by a signal becomes 128 plus its
  // number: SIGKILL is 9, giving 137. As in a shell, 127 means not found and 126 found but not
  // executable, which is why the script above loses its execute bit.
  const std::vector<Case> cases = {
      {"success", with({"--", "true"}), 0, ""},
      {"the command's status", with({"--", "sh", "-c", "exit 42"}), 42, ""},
      {"killed by a signal", with({"--", "sh", "-c", "kill -KILL $$"}), 128 + 9, ""},
      {"no such program", with({"--", "no-such-program-here"}), 127,
       "❌ cannot run 'no-such-program-here': No such file or directory\n"},
      {"not executable", with({"--", "./not-executable.sh"}), 126,
       "❌ cannot run './not-executable.sh': Permission denied\n"},
      {"no command", with({}), 2, "❌ a command is required after -- (agent-run --service S -- COMMAND [ARGS…])\n"},
      {"nothing after --", with({"--"}), 2,
       "❌ a command is required after -- (agent-run --service S -- COMMAND [ARGS…])\n"},
      {"bad variable name", with({"--env", "2X", "--", "true"}), 2,
       "❌ environment variable name must be letters, digits and _, not starting with a digit\n"},
      {"the token's variable", with({"--env", "TARNU_AGENT_KEY", "--", "true"}), 2,
       "❌ the secret cannot go into TARNU_AGENT_KEY\n"},
      {"no service", {"agent-run", "--", "true"}, 2, "❌ --service required\n"},
      {"out of scope", {"agent-run", "--service", "gitlab", "--", "true"}, 1, "❌ Not available for this agent.\n"},
  };
  for (const Case& c : cases) {
    const CliResult r = agent(token, c.args);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.err;
    EXPECT_EQ(r.err, c.err) << c.what;
  }
  // Without a token nothing starts.
  const CliResult r = run_cli(with({"--", "touch", "ran"}), "", dir.path());
  EXPECT_EQ(r.status, 2);
  // touch would have created this file, so its absence shows the command never ran, which the exit
  // status alone would not prove.
  EXPECT_FALSE(slurp(dir.file("ran")).has_value());
}

TEST_F(CliAgentAutomation, WordsAfterDashDashBelongOnlyToAgentRun) {
  const CliResult r = human({"list", "--", "extra"});
  EXPECT_EQ(r.status, 2);
  // Searches for the message instead of comparing the whole text, so other output around it does
  // not matter.
  EXPECT_NE(r.err.find("❌ unrecognized arguments: extra"), std::string::npos) << r.err;
}

TEST_F(CliAgentAutomation, TheUnlockNamesEachAgentWhoseEntriesItAccepted) {
  const std::string a = enroll("alpha", "write");
  const std::string b = enroll("beta", "write");
  ASSERT_EQ(agent(a, {"agent-add", "--service", "one", "--username", "u1"}, "pw1\n").status, 0);
  // The name carries a real escape byte starting a clear-screen sequence. The notice below must
  // show it as the visible text \x1b, so that an agent's entry cannot control the human's
  // terminal.
  ASSERT_EQ(agent(b, {"agent-add", "--service", "bad\x1b[2Jname"}, "pw2\n").status, 0);
  ASSERT_EQ(agent(a, {"agent-add", "--service", "two"}, "pw3\n").status, 0);
  // A duplicate of an entry the vault has stays pending, and is said so.
  ASSERT_EQ(agent(b, {"agent-add", "--service", "github", "--username", "ops): admin"}, "pw4\n").status, 0);
  CliResult r = human({"list"});
  // Entries are grouped by agent, not by time: alpha's two share a line although beta submitted
  // between them. Beta's count is 1 because its duplicate is not accepted.
  EXPECT_EQ(r.err, kPrompt +
                       "ℹ️  Accepted 2 entries from agent alpha: one (u1), two ()\n"
                       "ℹ️  Accepted 1 entry from agent beta: bad\\x1b[2Jname ()\n"
                       "ℹ️  1 agent submission(s) left pending: 1 duplicate service and username (see "
                       "agent-pending).\n");
  // Said once: the next unlock accepted nothing.
  r = human({"list"});
  // The pending line, unlike the accepted ones, comes back at the next unlock because the
  // duplicate is still waiting.
  EXPECT_EQ(r.err, kPrompt + "ℹ️  1 agent submission(s) left pending: 1 duplicate service and username (see "
                             "agent-pending).\n");
}

TEST_F(CliAgentAutomation, AnUnlockByTheRecoveryPhraseSaysWhatItAcceptedToo) {
  const std::string phrase = recovery::generate_mnemonic();
  {
    // The braces end this object's life before the child processes below open the same vault file.
    Tarnu t(kPassword, "argon2id", vault);
    t.set_recovery_phrase(phrase);
  }
  const std::string token = enroll("ci-bot", "write");
  ASSERT_EQ(agent(token, {"agent-add", "--service", "registry", "--username", "ci"}, "pw\n").status, 0);
  // Calls run_cli directly because human() would type the master password, and this unlock must
  // work from the phrase alone.
  const CliResult r = run_cli({"recovery-unlock"}, phrase + "\n", dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "Recovery phrase: ℹ️  Accepted 1 entry from agent ci-bot: registry (ci)\n");
}

}  // namespace
