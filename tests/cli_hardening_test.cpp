// tarnu_cli against what happens to a real process: signals at a prompt and
// while the vault lock is held, a killed run, output that cannot be written
// (a full disk, a closed pipe or stream), input that ends early, people typing
// while other runs want the vault, and stored text that tries to drive the
// terminal. Every case runs the built program.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/pty_cli.h"
#include "support/test_util.h"
#include "crypto/secret.h"
#include "tarnu/tarnu.h"

using namespace tarnu;
using namespace tarnu::test;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string host_name() {
  char buf[256] = {};
  gethostname(buf, sizeof buf - 1);
  return buf;
}

// Exit status as a shell reports it: 128 + the signal for a killed process.
int wait_status(pid_t pid) {
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// A tarnu_cli process with its standard streams wired as a shell would: SIGPIPE
// at its default and whatever descriptors the test chose (-1 closes the stream).
pid_t spawn(const std::vector<std::string>& args, const std::string& cwd, int in, int out,
            int err) {
  pid_t pid = fork();
  if (pid == 0) {
    signal(SIGPIPE, SIG_DFL);
    const int fds[3] = {in, out, err};
    int copies[3];
    for (int i = 0; i < 3; ++i) copies[i] = fds[i] < 0 ? -1 : dup(fds[i]);
    for (int i = 0; i < 3; ++i) {
      if (copies[i] < 0) {
        close(i);
      } else {
        dup2(copies[i], i);
        close(copies[i]);
      }
    }
    for (int fd = 3; fd < 1024; ++fd) close(fd);
    if (chdir(cwd.c_str()) != 0) _exit(127);
    setenv("TZ", "UTC", 1);
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    std::string prog = TARNU_CLI_PATH;
    argv.push_back(prog.data());
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(prog.c_str(), argv.data());
    _exit(127);
  }
  return pid;
}

struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    r = fds[0];
    w = fds[1];
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  void close_read() {
    if (r >= 0) close(r);
    r = -1;
  }
  void close_write() {
    if (w >= 0) close(w);
    w = -1;
  }
};

void write_text(int fd, const std::string& text) {
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

class Hardening : public ::testing::Test {
 protected:
  TempDir dir;
  std::string vault = dir.file("vault.tarnu");
  std::string lock = vault + ".lock";

  CliResult cli(const std::vector<std::string>& args, const std::string& input = "") {
    return run_cli(args, input, dir.path());
  }

  // A vault whose `list` prints far more than a pipe holds, so a run writing
  // into a pipe nobody reads blocks while it holds the vault lock.
  void make_long_listing_vault() {
    Tarnu v(kPassword, "argon2id", vault);
    v.unlock();
    for (int i = 0; i < 120; ++i)
      v.add_entry(make_entry("service-" + std::to_string(i),
                             {{"password", "pw"}, {"url", "https://" + std::string(900, 'u')}}));
  }

  // Starts `list` writing into a pipe that is not read, and waits until it
  // holds the lock and is stuck writing. Returns its pid; `out` is its stdout.
  pid_t stuck_list(Pipe& out) {
    Pipe in;
    write_text(in.w, kPassword + "\n");
    in.close_write();
    pid_t pid = spawn({"list"}, dir.path(), in.r, out.w, -1);
    out.close_write();
    const auto start = Clock::now();
    // The lock appears before the listing; the pipe fills soon after.
    while (!std::filesystem::exists(lock) && seconds_since(start) < 30) usleep(10000);
    usleep(300000);
    return pid;
  }
};

// ---- the vault lock and interrupted runs

TEST_F(Hardening, ASignalledRunReleasesTheVaultLock) {
  make_long_listing_vault();
  const struct {
    int sig;
    int status;
  } cases[] = {{SIGINT, 1}, {SIGTERM, 128 + SIGTERM}, {SIGHUP, 128 + SIGHUP}};
  for (const auto& c : cases) {
    SCOPED_TRACE(strsignal(c.sig));
    Pipe out;
    pid_t pid = stuck_list(out);
    ASSERT_TRUE(std::filesystem::exists(lock));
    kill(pid, c.sig);
    EXPECT_EQ(wait_status(pid), c.status);
    EXPECT_FALSE(std::filesystem::exists(lock));
    // The next run does not wait for anything.
    const auto start = Clock::now();
    auto r = cli({"get", "--service", "service-7"}, kPassword + "\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_LT(seconds_since(start), 5.0);
  }
}

TEST_F(Hardening, ALockLeftByAKilledRunOnThisHostIsTakenOverAtOnce) {
  make_long_listing_vault();
  Pipe out;
  pid_t pid = stuck_list(out);
  kill(pid, SIGKILL);
  EXPECT_EQ(wait_status(pid), 128 + SIGKILL);
  ASSERT_TRUE(std::filesystem::exists(lock));  // nothing could remove it
  // It names the killed run: its pid and host, then the identity of that run.
  const std::string left = *slurp(lock);
  EXPECT_EQ(left.rfind(std::to_string(pid) + "\n" + host_name() + "\n", 0), 0u) << left;
  EXPECT_EQ(std::count(left.begin(), left.end(), '\n'), 3) << left;
  auto start = Clock::now();
  auto r = cli({"get", "--service", "service-3"}, kPassword + "\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_LT(seconds_since(start), 5.0);
  EXPECT_FALSE(std::filesystem::exists(lock));

  // One written by a process that is gone, recorded by hand, too. (A live
  // process's lock is waited on: vault_lock_test.)
  write_file(lock, std::to_string(dead_pid()) + "\n" + host_name() + "\n");
  r = cli({"get", "--service", "service-3"}, kPassword + "\n");
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(Hardening, NoLockIsHeldWhileAPersonTypes) {
  ASSERT_EQ(cli({"add", "--service", "github"}, kPassword + "\nhunter2\n").status, 0);
  const struct {
    std::vector<std::string> args;
    std::string prompt;  // on standard error, or standard output for the phrase
    bool prompt_on_stdout;
    std::string answer;
  } cases[] = {
      {{"add", "--service", "mail"}, "Password for mail (your existing one): ", false, "m41l\n"},
      {{"edit", "--service", "github", "--password", "-"}, "New Password: ", false, "n3w\n"},
      {{"change-master"}, "New Master Password: ", false, kPassword + "\n"},
      {{"recovery-setup"}, "Re-type the phrase to verify: ", true, "wrong\n"},
      {{"recovery-rotate"}, "Re-type the phrase to verify: ", true, "wrong\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    Pipe in, out, err;
    write_text(in.w, kPassword + "\n");
    pid_t pid = spawn(c.args, dir.path(), in.r, out.w, err.w);
    in.close_read();
    out.close_write();
    err.close_write();
    std::string seen;
    ASSERT_TRUE(read_until(c.prompt_on_stdout ? out.r : err.r, seen, c.prompt)) << seen;
    // Someone else's run goes through at once while this one waits for typing.
    EXPECT_FALSE(std::filesystem::exists(lock));
    const auto start = Clock::now();
    auto other = cli({"get", "--service", "github"}, kPassword + "\n");
    EXPECT_EQ(other.status, 0) << other.err;
    EXPECT_LT(seconds_since(start), 5.0);
    write_text(in.w, c.answer);
    in.close_write();
    const std::string rest_out = drain(out.r);
    out.r = -1;
    const std::string rest_err = drain(err.r);
    err.r = -1;
    const int status = wait_status(pid);
    if (c.prompt_on_stdout)
      EXPECT_EQ(status, 1) << rest_err;  // the wrong answer is refused
    else
      EXPECT_EQ(status, 0) << rest_err;
    EXPECT_FALSE(std::filesystem::exists(lock));
  }
  EXPECT_EQ(cli({"get", "--service", "mail"}, kPassword + "\n").out, "🔑 mail (): m41l\n");
  EXPECT_EQ(cli({"get", "--service", "github"}, kPassword + "\n").out, "🔑 github (): n3w\n");
}

// ---- output that cannot be written

TEST_F(Hardening, OutputThatCannotBeWrittenFailsTheRun) {
  ASSERT_EQ(cli({"add", "--service", "github"}, kPassword + "\nhunter2\n").status, 0);
  enum class Out { DevFull, Closed, ClosedPipe };
  const struct {
    std::vector<std::string> args;
    Out out;
    std::string reason;
  } cases[] = {
      {{"get", "--service", "github"}, Out::DevFull, "No space left on device"},
      {{"gen"}, Out::DevFull, "No space left on device"},
      {{"list"}, Out::DevFull, "No space left on device"},
      {{"list"}, Out::Closed, "Bad file descriptor"},
      {{"get", "--service", "github"}, Out::Closed, "Bad file descriptor"},
      {{"list"}, Out::ClosedPipe, "Broken pipe"},
      {{"search", "--query", "git"}, Out::ClosedPipe, "Broken pipe"},
      {{"--help"}, Out::DevFull, "No space left on device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + std::to_string(static_cast<int>(c.out)));
    Pipe in, err, reader;
    write_text(in.w, kPassword + "\n");
    in.close_write();
    int out_fd = -1;
    int full = -1;
    if (c.out == Out::DevFull) out_fd = full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    if (c.out == Out::ClosedPipe) {
      reader.close_read();  // like `| head -0`: nobody will read
      out_fd = reader.w;
    }
    pid_t pid = spawn(c.args, dir.path(), in.r, out_fd, err.w);
    if (full >= 0) close(full);
    reader.close_write();
    err.close_write();
    const std::string errors = drain(err.r);
    err.r = -1;
    EXPECT_EQ(wait_status(pid), 1) << errors;
    const std::string line = "❌ cannot write output: " + c.reason + "\n";
    EXPECT_TRUE(errors.size() >= line.size() &&
                errors.compare(errors.size() - line.size(), line.size(), line) == 0)
        << errors;
    EXPECT_EQ(errors.find("❌"), errors.rfind("❌")) << errors;  // reported once
    EXPECT_FALSE(std::filesystem::exists(lock));
  }
}

TEST_F(Hardening, ARecoveryPhraseThatCouldNotBeShownNeverBecomesActive) {
  ASSERT_EQ(cli({"add", "--service", "github"}, kPassword + "\nhunter2\n").status, 0);
  for (const char* action : {"recovery-setup", "recovery-rotate"}) {
    for (bool closed_pipe : {false, true}) {
      SCOPED_TRACE(std::string(action) + (closed_pipe ? " into a closed pipe" : " into /dev/full"));
      const auto before = slurp(vault);
      Pipe in, err, reader;
      // Even an answer waiting on input must not activate a phrase nobody saw.
      write_text(in.w, kPassword + "\nabandon abandon abandon\n");
      in.close_write();
      int out_fd = reader.w;
      if (closed_pipe)
        reader.close_read();
      else
        out_fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
      pid_t pid = spawn({action}, dir.path(), in.r, out_fd, err.w);
      if (!closed_pipe) close(out_fd);
      reader.close_write();
      err.close_write();
      const std::string errors = drain(err.r);
      err.r = -1;
      EXPECT_EQ(wait_status(pid), 1) << errors;
      // One line, saying what it means for the phrase.
      EXPECT_EQ(errors, "Enter Master Password: ❌ cannot write output: " +
                            std::string(closed_pipe ? "Broken pipe" : "No space left on device") +
                            "; the recovery phrase was not changed\n");
      EXPECT_EQ(slurp(vault), before);
      EXPECT_FALSE(std::filesystem::exists(lock));
    }
  }
}

// ---- input

TEST_F(Hardening, InputEndingBeforeASecretIsRefusedUnlikeAnEmptyLine) {
  const struct {
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string err;
  } cases[] = {
      {{"add", "--service", "a"}, kPassword + "\n", 1,
       "Enter Master Password: Password for a (your existing one): ❌ no password given for a: "
       "input ended before it; nothing was saved\n"},
      {{"add", "--service", "b"}, kPassword + "\n\n", 0,
       "Enter Master Password: Password for b (your existing one): ℹ️  Created a new vault at "
       "vault.tarnu\n"},
      {{"edit", "--service", "b", "--password", "-"}, kPassword + "\n", 1,
       "Enter Master Password: New Password: ❌ no new password given: input ended before it; "
       "nothing was changed\n"},
      {{"change-master"}, kPassword + "\n", 1,
       "Enter Master Password: New Master Password: ❌ no new master password given: input ended "
       "before it; nothing was changed\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    const auto before = slurp(vault);
    auto r = cli(c.args, c.input);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    if (c.status != 0) {
      EXPECT_EQ(slurp(vault), before);
    }
  }
  EXPECT_EQ(cli({"get", "--service", "b"}, kPassword + "\n").out, "🔑 b (): \n");
  auto r = cli({"get", "--service", "a"}, kPassword + "\n");
  EXPECT_EQ(r.status, 1);
}

TEST_F(Hardening, EditTakesTheNewPasswordFromAPromptOrWarnsAboutTheCommandLine) {
  ASSERT_EQ(cli({"add", "--service", "github"}, kPassword + "\nold\n").status, 0);
  const std::string warning =
      "⚠️  --password on the command line is visible to other users of this machine; use "
      "--password - to be prompted\n";
  const struct {
    std::vector<std::string> extra;
    std::string input;
    std::string err;
    std::string stored;
  } cases[] = {
      {{"--password", "-"}, kPassword + "\nfrom prompt\r\n", "Enter Master Password: New Password: ",
       "from prompt"},
      {{"--password", "literal"}, kPassword + "\n", "Enter Master Password: " + warning, "literal"},
      {{"--password=-"}, kPassword + "\n-\n", "Enter Master Password: New Password: ", "-"},
      {{"--password", ""}, kPassword + "\n", "Enter Master Password: ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    std::vector<std::string> args = {"edit", "--service", "github"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto r = cli(args, c.input);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "✅ Updated github.\n");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(cli({"get", "--service", "github"}, kPassword + "\n").out,
              "🔑 github (): " + c.stored + "\n");
  }
  const std::string help = cli({"--help"}).out;
  EXPECT_NE(help.find("- prompts for it. A value typed here is visible to other users of this "
                      "machine"),
            std::string::npos)
      << help;
}

// ---- stored text shown on a terminal

TEST_F(Hardening, StoredControlCharactersAreShownEscapedButNotChanged) {
  const std::string service = "evil\x1b]0;pwned\x07";
  const std::string password = "p\x1b[2Jw";  // get prints the password as stored
  {
    Tarnu v(kPassword, "argon2id", vault);
    v.add_entry(make_entry(service, {{"password", password},
                                     {"username", "me\nfake line"},
                                     {"url", "https://x/\xc2\x9b" "31m"},
                                     {"notes", "n\x1b[H"},
                                     {"rotate_days", 1}}));
  }
  const std::string shown_service = "evil\\x1b]0;pwned\\x07";
  const std::string line = "- " + shown_service + "  user=me\\nfake line  url=https://x/\\u009b31m";
  const struct {
    std::vector<std::string> args;
    std::string out_start;
  } cases[] = {
      {{"list"}, line},
      {{"search", "--query", "evil"}, line},
      {{"get", "--service", service}, "🔑 " + shown_service + " (me\\nfake line): " + password + "\n"},
      {{"rotation", "--all"}, "Default: "},
      {{"mark-changed", "--service", service}, "✅ " + shown_service + ": marked as changed today.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto r = cli(c.args, kPassword + "\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(c.out_start), std::string::npos) << r.out;
    std::string without_password = r.out;
    if (auto at = without_password.find(password); at != std::string::npos)
      without_password.erase(at, password.size());
    for (char bad : {'\x1b', '\x07'}) EXPECT_EQ(without_password.find(bad), std::string::npos);
    EXPECT_EQ(without_password.find("\xc2\x9b"), std::string::npos);
  }
  auto r = cli({"rotation", "--all"}, kPassword + "\n");
  EXPECT_NE(r.out.find("- " + shown_service + "  user=me\\nfake line  "), std::string::npos) << r.out;
  Tarnu v(kPassword, "argon2id", vault);
  const Json e = v.get_entry(service);
  EXPECT_EQ(e["username"], "me\nfake line");
  EXPECT_EQ(e["notes"], "n\x1b[H");
  EXPECT_EQ(e["password"], password);
}

// ---- the terminal at the master password prompt

struct PtyRun {
  pid_t pid = -1;
  int master = -1;
};

PtyRun start_at_prompt(const std::string& cwd) {
  PtyRun run;
  run.pid = forkpty(&run.master, nullptr, nullptr, nullptr);
  if (run.pid == 0) {
    signal(SIGPIPE, SIG_DFL);
    if (chdir(cwd.c_str()) != 0) _exit(127);
    execl(TARNU_CLI_PATH, TARNU_CLI_PATH, "get", "--service", "x", static_cast<char*>(nullptr));
    _exit(127);
  }
  return run;
}

bool echo_on(int master) {
  struct termios t {};
  if (tcgetattr(master, &t) != 0) return false;
  return (t.c_lflag & ECHO) != 0;
}

// Waits until echo is `on` (the program changes it after printing the prompt).
bool wait_for_echo(int master, bool on) {
  const auto start = Clock::now();
  while (echo_on(master) != on) {
    if (seconds_since(start) > 10) return false;
    usleep(10000);
  }
  return true;
}

TEST_F(Hardening, EndingOrStoppingARunAtTheHiddenPromptGivesTheTerminalItsEchoBack) {
  // get asks for the master password only where there is a vault to open.
  ASSERT_EQ(cli({"add", "--service", "y"}, kPassword + "\npw\n").status, 0);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(strsignal(sig));
    PtyRun run = start_at_prompt(dir.path());
    std::string seen;
    ASSERT_TRUE(read_until(run.master, seen, "Enter Master Password: ")) << seen;
    ASSERT_TRUE(wait_for_echo(run.master, false));
    kill(run.pid, sig);
    const int status = wait_status(run.pid);
    EXPECT_EQ(status, sig == SIGINT ? 1 : 128 + sig);
    EXPECT_TRUE(echo_on(run.master));
    close(run.master);
  }

  // Stopped (Ctrl-Z): echo is back while it is stopped and off again when it
  // continues at the prompt, which then still reads the password.
  PtyRun run = start_at_prompt(dir.path());
  std::string seen;
  ASSERT_TRUE(read_until(run.master, seen, "Enter Master Password: ")) << seen;
  ASSERT_TRUE(wait_for_echo(run.master, false));
  kill(run.pid, SIGTSTP);
  int st = 0;
  const auto start = Clock::now();
  pid_t waited = 0;
  while ((waited = waitpid(run.pid, &st, WUNTRACED | WNOHANG)) == 0 && seconds_since(start) < 10)
    usleep(10000);
  if (waited != run.pid) {  // never stopped: do not leave it behind
    kill(run.pid, SIGKILL);
    waitpid(run.pid, &st, 0);
    close(run.master);
    FAIL() << "the run did not stop on SIGTSTP";
  }
  EXPECT_TRUE(WIFSTOPPED(st));
  EXPECT_TRUE(echo_on(run.master));
  kill(run.pid, SIGCONT);
  EXPECT_TRUE(wait_for_echo(run.master, false));
  write_text(run.master, kPassword + "\n");
  seen.clear();
  EXPECT_TRUE(read_until(run.master, seen, "no entry for service: x")) << seen;
  EXPECT_EQ(seen.find(kPassword), std::string::npos);  // never echoed
  EXPECT_EQ(wait_status(run.pid), 1);
  EXPECT_TRUE(echo_on(run.master));
  close(run.master);
}

// ---- core dumps

TEST_F(Hardening, TheProgramRunsWithoutCoreDumps) {
  ASSERT_EQ(cli({"add", "--service", "y"}, kPassword + "\npw\n").status, 0);
  Pipe in, err;
  pid_t pid = spawn({"get", "--service", "x"}, dir.path(), in.r, -1, err.w);
  in.close_read();
  err.close_write();
  std::string seen;
  ASSERT_TRUE(read_until(err.r, seen, "Enter Master Password: "));
  const std::string limits = slurp("/proc/" + std::to_string(pid) + "/limits").value_or("");
  in.close_write();
  wait_status(pid);
  std::string core_line;
  std::istringstream lines(limits);
  for (std::string l; std::getline(lines, l);)
    if (l.rfind("Max core file size", 0) == 0) core_line = l;
  ASSERT_FALSE(core_line.empty()) << limits;
  std::istringstream fields(core_line.substr(std::string("Max core file size").size()));
  std::string soft, hard;
  fields >> soft >> hard;
  EXPECT_EQ(soft, "0");
  EXPECT_EQ(hard, "0");
}

// The VmFlags of the mapping of this process that holds `address`.
std::string vm_flags_at(const void* address) {
  const auto at = reinterpret_cast<uintptr_t>(address);
  std::ifstream maps("/proc/self/smaps");
  bool inside = false;
  for (std::string line; std::getline(maps, line);) {
    uintptr_t lo = 0, hi = 0;
    // A mapping's first line starts "lo-hi "; its other lines start with a name.
    if (std::sscanf(line.c_str(), "%lx-%lx ", &lo, &hi) == 2) inside = at >= lo && at < hi;
    if (inside && line.rfind("VmFlags:", 0) == 0) return line;
  }
  return "";
}

TEST(SecretMemory, PageSizedSecretsAreKeptOutOfCoreDumpsAndSmallOnesStayOnTheHeap) {
  {
    SecretBytes big(64 * 1024, 0x5a);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(big.data()) % kSecretPageBytes, 0u);
    EXPECT_NE(vm_flags_at(big.data()).find(" dd"), std::string::npos) << vm_flags_at(big.data());
    SecretString long_secret(std::string(5000, 'x'));
    EXPECT_NE(vm_flags_at(long_secret.data()).find(" dd"), std::string::npos);
  }
  // Short secrets, of which a large vault has many, cost no system call.
  SecretBytes small(32, 1);
  EXPECT_EQ(vm_flags_at(small.data()).find(" dd"), std::string::npos) << vm_flags_at(small.data());
}

}  // namespace
