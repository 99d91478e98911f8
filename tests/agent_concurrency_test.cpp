// Agents and the human at once, as separate processes: eight agent processes
// submit, read and list through their sessions while human runs of tarnu_cli
// unlock (accepting what the agents submitted) and save, and agent runs are
// killed with SIGKILL in the middle of their work. Afterwards nothing
// submitted or saved is missing, the audit chain verifies under every
// author's key, and no call waited as long as the lock time-out.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "support/test_util.h"
#include "agents/agents.h"
#include "tarnu/audit_log.h"
#include "tarnu/tarnu.h"

// Child processes are started with posix_spawn and write to files of their own, which are parsed
// once the processes have ended. The single test first enrols the agents and keeps their tokens,
// then runs the drivers, a killer thread and a loop of command line runs side by side from one
// common start time. After the last process is reaped, it unlocks repeatedly to settle pending
// records, and compares the services the children reported with those the vault lists.
extern char** environ;

using namespace tarnu;
using namespace tarnu::test;

namespace {

// Starts `argv` with standard input from `in` (or /dev/null), standard output
// and error into `out`, and TARNU_AGENT_KEY set to `token` when given.
pid_t spawn(const std::vector<std::string>& argv, const std::string& out, const std::string& in = "/dev/null",
            const std::string& token = "") {
  // A token already in the test's own environment is left out, so a child started without one,
  // such as a human run, has no TARNU_AGENT_KEY at all.
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e)
    if (std::string(*e).rfind("TARNU_AGENT_KEY=", 0) != 0) env_text.emplace_back(*e);
  if (!token.empty()) env_text.push_back("TARNU_AGENT_KEY=" + token);
  // Pointers are taken only once env_text is complete: a later push_back could move the strings
  // and leave the earlier pointers dangling. Both arrays must end in a null pointer.
  std::vector<char*> envp, args;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (std::string& a : argv_copy) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Comes after descriptor 1 is opened, so that standard error shares that file and its write
  // position, and neither stream overwrites the other.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  EXPECT_EQ(rc, 0) << argv[0];
  return pid;
}

int wait_status(pid_t pid) {
  int st = 0;
  waitpid(pid, &st, 0);
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  // Death by a signal maps above the usual exit codes as shells do it: SIGKILL, signal 9, gives
  // 137, so it can't pass for success.
  return 128 + WTERMSIG(st);
}

struct DriverOutput {
  std::vector<std::string> submitted;
  std::vector<int64_t> op_micros;
  std::vector<std::string> errors;
};

// Sorts a driver's lines by prefix: "op 1500" adds 1500 to op_micros, and a line with no known
// prefix is ignored. A missing file counts as empty output.
DriverOutput parse_driver(const std::string& path) {
  DriverOutput out;
  std::istringstream in(slurp(path).value_or(""));
  std::string line;
  while (std::getline(in, line)) {
    // A killed process may have left half a line: only whole ones count.
    if (line.rfind("submitted ", 0) == 0) out.submitted.push_back(line.substr(10));
    else if (line.rfind("op ", 0) == 0) out.op_micros.push_back(std::stoll(line.substr(3)));
    else if (line.rfind("error ", 0) == 0) out.errors.push_back(line.substr(6));
  }
  return out;
}

TEST(AgentConcurrency, AgentsAndHumanRunsTogetherLoseNothing) {
  TempDir dir;
  const std::string vault = dir.file("vault.tarnu");
  const std::string cli = TARNU_CLI_PATH;
  const std::string driver = TARNU_AGENT_DRIVER_PATH;
  constexpr int kAgents = 8;
  const double seconds = 12.0;
  std::vector<std::string> tokens;
  std::string victim;
  {
    Tarnu t(kPassword, "pbkdf2", vault);
    t.add_entry(make_entry("github", {{"password", "gh"}}));
    for (int i = 0; i < kAgents; ++i)
      tokens.emplace_back(enroll_agent(t, "a" + std::to_string(i), Json{"list", "get:*", "write"}).view());
    // The killed runs get an identity of their own, so the eight drivers' tokens are never used by
    // a process that is killed.
    victim = std::string(enroll_agent(t, "victim", Json{"list", "get:*", "write"}).view());
  }
  write_file(dir.file("pw"), kPassword + "\n");

  const auto start = std::chrono::steady_clock::now();
  std::vector<pid_t> drivers;
  for (int i = 0; i < kAgents; ++i)
    drivers.push_back(spawn({driver, vault, "a" + std::to_string(i), std::to_string(seconds)},
                            dir.file("driver" + std::to_string(i)), "/dev/null", tokens[i]));

  // Agent runs killed mid-work, on a thread of their own.
  std::vector<std::string> killed_outputs;
  std::thread killer([&] {
    // The fixed seed repeats the same series of pauses on each run, though where a kill lands
    // still depends on scheduling.
    std::mt19937 rng(12345);
    std::uniform_int_distribution<int> pause_ms(300, 1500);
    int k = 0;
    while (std::chrono::steady_clock::now() - start < std::chrono::duration<double>(seconds)) {
      const std::string out = dir.file("killed" + std::to_string(k));
      // The 60 far exceeds the longest pause of 1.5 seconds, so the run should still be working
      // when the signal comes.
      const pid_t pid = spawn({driver, vault, "k" + std::to_string(k), "60"}, out, "/dev/null", victim);
      std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(rng)));
      ::kill(pid, SIGKILL);
      // Reaps the child before its file is listed, so nothing is still writing when the file is
      // parsed. The main thread reads killed_outputs only after the join, which is why it has no
      // lock.
      wait_status(pid);
      killed_outputs.push_back(out);
      ++k;
    }
  });

  // The human: unlocks (accepting pending entries) and saves, alternately,
  // and an agent run of the command line in between.
  std::vector<std::string> human_added;
  std::vector<std::string> human_failures;
  int human_runs = 0;
  // The time is checked only between rounds, so a round begun just before the end still runs all
  // three commands.
  for (int i = 0; std::chrono::steady_clock::now() - start < std::chrono::duration<double>(seconds); ++i) {
    const std::string service = "human-" + std::to_string(i);
    write_file(dir.file("pw_add"), kPassword + "\nhp-" + std::to_string(i) + "\n");
    // Each run truncates this one file, so a failure's text must be copied out before the next run
    // starts.
    const std::string out = dir.file("human");
    int status = wait_status(spawn({cli, "add", "--vault", vault, "--service", service}, out, dir.file("pw_add")));
    ++human_runs;
    if (status == 0) human_added.push_back(service);
    else human_failures.push_back(service + ": " + slurp(out).value_or(""));
    status = wait_status(spawn({cli, "list", "--vault", vault}, out, dir.file("pw")));
    ++human_runs;
    if (status != 0) human_failures.push_back("list: " + slurp(out).value_or(""));
    status = wait_status(spawn({cli, "agent-get", "--vault", vault, "--service", "github"}, out, "/dev/null", tokens[0]));
    if (status != 0) human_failures.push_back("agent-get: " + slurp(out).value_or(""));
  }

  std::vector<DriverOutput> outputs;
  for (int i = 0; i < kAgents; ++i) {
    EXPECT_EQ(wait_status(drivers[i]), 0) << slurp(dir.file("driver" + std::to_string(i))).value_or("");
    outputs.push_back(parse_driver(dir.file("driver" + std::to_string(i))));
  }
  killer.join();
  // Killed runs go after the eight drivers, so indexes 0 to 7 remain the drivers. What a killed
  // run reported as submitted must survive too, but only the drivers' errors are checked below.
  for (const std::string& out : killed_outputs) outputs.push_back(parse_driver(out));
  EXPECT_TRUE(human_failures.empty()) << ::testing::PrintToString(human_failures);

  // Unlock until every pending record has been accepted (64 per unlock).
  std::set<std::string> in_vault;
  for (int round = 0; round < 20; ++round) {
    Tarnu t(kPassword, "pbkdf2", vault);
    // Starts afresh each round, so the set ends up as the last listing and not a union that could
    // hide an entry that vanished.
    in_vault.clear();
    for (const Json& e : t.list_entries()) in_vault.insert(e["service"].get<std::string>());
    const Json doc = json_loads(*slurp(vault));
    bool pending = false;
    for (const Json& rec : doc["entries"]) pending = pending || !rec["pending"].is_null();
    if (!pending) break;
  }

  std::size_t submissions = 0, lost = 0;
  std::vector<int64_t> ops;
  for (const DriverOutput& o : outputs) {
    for (const std::string& s : o.submitted) {
      ++submissions;
      if (in_vault.count(s) == 0) {
        ++lost;
        ADD_FAILURE() << "lost submission " << s;
      }
    }
    ops.insert(ops.end(), o.op_micros.begin(), o.op_micros.end());
  }
  for (int i = 0; i < kAgents; ++i) EXPECT_TRUE(outputs[i].errors.empty()) << ::testing::PrintToString(outputs[i].errors);
  for (const std::string& s : human_added) EXPECT_EQ(in_vault.count(s), 1u) << "human save undone: " << s;

  Tarnu t(kPassword, "pbkdf2", vault);
  const AuditVerification v = verify_vault_audit(t);
  EXPECT_TRUE(v.ok) << v.error;
  // Runs killed in mid-work must not leave a lock file behind once the vault has been opened
  // again.
  EXPECT_FALSE(slurp(vault + ".lock").has_value());

  // Stops the test here when no call was timed, since the index and back() below need at least one
  // element.
  ASSERT_FALSE(ops.empty());
  std::sort(ops.begin(), ops.end());
  // Integer arithmetic keeps the index in range: 200 calls give index 190, and a single call gives
  // 0. The p95 is only printed, while the worst call is held to a limit.
  const double p95 = static_cast<double>(ops[ops.size() * 95 / 100]) / 1e6;
  const double worst = static_cast<double>(ops.back()) / 1e6;
  EXPECT_LT(worst, 15.0);
  std::cout << "agent concurrency: " << submissions << " submissions, " << lost << " lost, "
            << killed_outputs.size() << " agent runs killed, " << human_runs << " human runs, "
            << ops.size() << " session calls, p95 " << p95 << " s, worst " << worst << " s, "
            << v.count << " audit records\n";
  RecordProperty("submissions", static_cast<int>(submissions));
  RecordProperty("lost", static_cast<int>(lost));
}

}  // namespace
