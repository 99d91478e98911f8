// Real tarnu_cli runs SIGKILLed between any two of their visible steps (a
// preloaded library kills the run just before its Nth rename, link or unlink)
// and at moments spread over the run: an interrupted agent-audit-reset or an
// interrupted save beside agents never leaves a vault that refuses to open,
// and a second reset names the log the first one had set aside.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "support/test_util.h"

using namespace tarnu;
using namespace tarnu::test;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kResetLine = "🧾 Audit log reset. Suspect log preserved at: ";

// The environment that makes a run kill itself just before its `step`th
// rename, link or unlink.
std::map<std::string, std::string> killed_at(int step) {
  const char* asan = std::getenv("ASAN_OPTIONS");
  // The library comes before a sanitizer's runtime, which would refuse to start.
  return {{"LD_PRELOAD", TARNU_KILL_AT_STEP_PATH},
          {"TARNU_KILL_AT", std::to_string(step)},
          {"ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0"}};
}

// Starts tarnu_cli with `args`, `input` on standard input and its output
// discarded, and SIGKILLs it `delay` after the start unless it has ended. The
// status as run_cli gives it (128 + the signal for a killed run), and how
// long the run took.
std::pair<int, Clock::duration> run_killed_after(const std::vector<std::string>& args, const std::string& input,
                                                 const std::string& cwd, Clock::duration delay) {
  // Everything the child needs is made before fork.
  std::string prog = TARNU_CLI_PATH;
  std::vector<std::string> arg_copy = args;
  std::vector<char*> argv{prog.data()};
  for (std::string& a : arg_copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> vars{"TZ=UTC"};
  for (char** e = environ; *e != nullptr; ++e)
    if (std::string_view(*e).rfind("TZ=", 0) != 0) vars.emplace_back(*e);
  std::vector<char*> envp;
  for (std::string& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  int in[2];
  if (pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const Clock::time_point start = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    if (null < 0 || dup2(in[0], 0) < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0) _exit(127);
    if (chdir(cwd.c_str()) != 0) _exit(127);
    execve(prog.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(in[0]);
  if (pid < 0) {
    close(in[1]);
    throw std::runtime_error("fork failed");
  }
  // A few bytes: the pipe takes them at once.
  if (write(in[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) ADD_FAILURE() << "input";
  close(in[1]);
  int st = 0;
  pid_t done = 0;
  while ((done = waitpid(pid, &st, WNOHANG)) == 0 && Clock::now() - start < delay)
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  if (done == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &st, 0);
  }
  const Clock::duration took = Clock::now() - start;
  return {WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st), took};
}

class AuditCrash : public ::testing::Test {
 protected:
  TempDir dir;
  TempDir saved;  // the starting state, copied back before every interrupted run
  std::string vault = dir.file("vault.tarnu");
  std::string log = vault + ".audit.jsonl";
  std::string token;
  std::string original_log;

  CliResult cli(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) {
    return run_cli(args, kPassword + "\n", dir.path(), env);
  }
  CliResult agent_get() {
    return run_cli({"agent-get", "--service", "github"}, "", dir.path(), {{"TARNU_AGENT_KEY", token}});
  }

  // A vault sealed at an agent's records with one more record since, so the
  // next human run saves the new seal (and anchors it) before its own action.
  void SetUp() override {
    ASSERT_EQ(run_cli({"add", "--service", "github"}, kPassword + "\nhunter2\n", dir.path()).status, 0);
    CliResult r = cli({"agent-enroll", "--agent-id", "bot", "--scopes", "get:*"});
    ASSERT_EQ(r.status, 0) << r.err;
    r.out.pop_back();
    token = r.out.substr(r.out.rfind('\n') + 1);
    ASSERT_EQ(agent_get().status, 0);
    ASSERT_EQ(cli({"list"}).status, 0);
    ASSERT_EQ(agent_get().status, 0);
    original_log = *slurp(log);
    copy_folder(dir.path(), saved.path());
  }
  void restore() { copy_folder(saved.path(), dir.path()); }
  static void copy_folder(const std::string& from, const std::string& to) {
    for (const auto& e : fs::directory_iterator(to)) fs::remove_all(e.path());
    for (const auto& e : fs::directory_iterator(from)) fs::copy_file(e.path(), fs::path(to) / e.path().filename());
  }
  // Names of the logs set aside, and the one of them that holds the log the
  // vault had at the start.
  std::vector<std::string> suspect_logs() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir.path()))
      if (e.path().filename().string().rfind("vault.tarnu.audit.jsonl.suspect-", 0) == 0)
        out.push_back(e.path().filename().string());
    return out;
  }

  // Runs `args` killed before its first step, its second, … until a run ends
  // on its own, checking the folder with `check` after every kill. Returns how
  // many runs were killed.
  int kill_at_every_step(const std::vector<std::string>& args, const std::string& input,
                         const std::function<void()>& check) {
    int killed = 0;
    for (int step = 1; step <= 100; ++step) {
      SCOPED_TRACE("killed just before step " + std::to_string(step));
      restore();
      const CliResult r = run_cli(args, input, dir.path(), killed_at(step));
      if (r.status == 0) return killed;
      EXPECT_EQ(r.status, 128 + SIGKILL) << r.err;
      if (r.status != 128 + SIGKILL) return killed;
      ++killed;
      check();
      if (::testing::Test::HasFailure()) return killed;
    }
    ADD_FAILURE() << "the run never came to its end";
    return killed;
  }

  // After a reset that was cut short: the vault opens, a second reset names a
  // log that is there (the first one's archive when the log had gone), and
  // the chain it starts verifies.
  void check_after_interrupted_reset() {
    CliResult r = cli({"list"});
    EXPECT_EQ(r.status, 0) << r.err;
    const bool log_gone = !fs::exists(log);
    r = cli({"agent-audit-reset"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.out.rfind(kResetLine, 0), 0u) << r.out;
    const std::string named = r.out.substr(kResetLine.size(), r.out.size() - kResetLine.size() - 1);
    const std::optional<std::string> archived = slurp(dir.file(named));
    ASSERT_TRUE(archived.has_value()) << "the second reset named " << named;
    if (log_gone) {
      EXPECT_EQ(*archived, original_log) << named;
    }
    bool kept = false;
    for (const std::string& name : suspect_logs()) kept = kept || *slurp(dir.file(name)) == original_log;
    EXPECT_TRUE(kept) << "the log the vault started with is kept nowhere";
    r = cli({"agent-audit"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, r.out.substr(0, r.out.find('\n') + 1) + "Chain: OK (1 records)\n");
  }
};

TEST_F(AuditCrash, AResetKilledBetweenAnyTwoStepsLeavesAVaultThatOpens) {
  const int killed = kill_at_every_step({"agent-audit-reset"}, kPassword + "\n",
                                        [&] { check_after_interrupted_reset(); });
  // The unlock's save, the reset's two saves with their anchors, the move of
  // the log and the new log: well over a handful of steps.
  RecordProperty("steps", killed);
  EXPECT_GE(killed, 8);
}

TEST_F(AuditCrash, AResetKilledAtSpreadMomentsLeavesAVaultThatOpens) {
  // How long an unlock takes, and a whole reset: the kills fall from the
  // end of the unlock to past the end of the reset.
  restore();
  const Clock::duration unlock = run_killed_after({"agent-audit"}, kPassword + "\n", dir.path(),
                                                  std::chrono::seconds(60)).second;
  Clock::duration whole{};
  for (int i = 0; i < 2; ++i) {
    restore();
    const auto [status, took] = run_killed_after({"agent-audit-reset"}, kPassword + "\n", dir.path(),
                                                 std::chrono::seconds(60));
    ASSERT_EQ(status, 0);
    whole = std::max(whole, took);
  }
  const int rounds = 25;
  const Clock::duration from = unlock * 8 / 10, to = whole * 11 / 10;
  int cut_short = 0;
  for (int i = 0; i < rounds; ++i) {
    const Clock::duration at = from + (to - from) * i / (rounds - 1);
    SCOPED_TRACE("killed after " + std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(at).count()) +
                 " µs");
    restore();
    if (run_killed_after({"agent-audit-reset"}, kPassword + "\n", dir.path(), at).first == 128 + SIGKILL)
      ++cut_short;
    check_after_interrupted_reset();
    if (HasFailure()) break;
  }
  RecordProperty("runs_killed", cut_short);
  EXPECT_GT(cut_short, 0) << "no run was killed";
}

TEST_F(AuditCrash, ASaveBesideAgentsKilledBetweenAnyTwoStepsIsNeverTakenForARollback) {
  // The unlock's save of the new seal with its anchor, then the entry's own
  // save: the vault opens after every kill, and the runs after it go on as
  // ever (the next save beside agents moves the anchor again).
  const int killed = kill_at_every_step({"add", "--service", "gitlab"}, kPassword + "\ngitlab-pw\n", [&] {
    CliResult r = cli({"list"});
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(agent_get().status, 0);
    r = run_cli({"add", "--service", "later"}, kPassword + "\nlater-pw\n", dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    r = cli({"agent-audit"});
    EXPECT_EQ(r.status, 0) << r.err;
  });
  RecordProperty("steps", killed);
  EXPECT_GE(killed, 4);
}

}  // namespace
