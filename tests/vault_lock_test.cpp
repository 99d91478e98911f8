// The cross-process vault lock. Timing cases use short time-outs and stale
// limits passed to the lock itself; the rule is the same at 15 s and 60 s.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <csignal>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "vaultfile/vault_lock.h"
#include "support/test_util.h"
#include "base/errors.h"

using namespace tarnu;
using namespace tarnu::test;
using Clock = std::chrono::steady_clock;

namespace {

void age_file(const std::string& path, double seconds) {
  auto t = std::filesystem::last_write_time(path);
  std::filesystem::last_write_time(
      path, t - std::chrono::duration_cast<std::filesystem::file_time_type::duration>(
                    std::chrono::duration<double>(seconds)));
}

// What identifies a running process beyond its pid, as a lock file records
// it: the boot id and the start time in ticks (field 22 of /proc/PID/stat).
// Empty for a process that is gone.
std::string identity_of(pid_t pid) {
  const std::optional<std::string> boot = slurp("/proc/sys/kernel/random/boot_id");
  const std::optional<std::string> stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  if (!boot || !stat) return "";
  std::istringstream fields(stat->substr(stat->rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 22; ++i) fields >> field;
  return boot->substr(0, boot->find('\n')) + " " + field;
}

// The state letter of a process (field 3 of /proc/PID/stat), or 0 when it is gone.
char state_of(pid_t pid) {
  const std::optional<std::string> stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  return stat ? (*stat)[stat->rfind(')') + 2] : '\0';
}

std::string this_host() {
  char buf[256] = {};
  gethostname(buf, sizeof buf - 1);
  return buf;
}

std::string pid_and_host(pid_t pid, const std::string& host = this_host()) {
  return std::to_string(pid) + "\n" + host + "\n";
}

// What a lock file holds: its creator's pid, host and, while the process runs,
// its identity.
std::string owner_text(pid_t pid, const std::string& host = this_host()) {
  const std::string identity = identity_of(pid);
  return pid_and_host(pid, host) + (identity.empty() ? "" : identity + "\n");
}

// The identity of `pid` with its start time, or its boot id, changed.
std::string other_start(pid_t pid) { return identity_of(pid) + "0"; }
std::string other_boot(pid_t pid) {
  std::string identity = identity_of(pid);
  identity[0] = identity[0] == 'a' ? 'b' : 'a';
  return identity;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

class Lock : public ::testing::Test {
 protected:
  TempDir dir;
  std::string vault = dir.file("vault.tarnu");
  std::string lock = vault + ".lock";
};

TEST_F(Lock, HoldsThePidHostAndIdentityInAnOwnerOnlyFileAndRemovesItAfterwards) {
  {
    VaultLock held(vault);
    ASSERT_FALSE(identity_of(getpid()).empty());
    EXPECT_EQ(*slurp(lock), owner_text(getpid()));
    EXPECT_EQ(file_mode(lock), 0600);
  }
  EXPECT_FALSE(std::filesystem::exists(lock));
}

TEST_F(Lock, IsReleasedWhenTheGuardedOperationThrows) {
  try {
    VaultLock held(vault);
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(std::filesystem::exists(lock));
}

TEST_F(Lock, StaleLockIsBrokenWithoutWaiting) {
  write_file(lock, "99999");
  age_file(lock, 61);
  auto start = Clock::now();
  VaultLock held(vault);
  EXPECT_LT(seconds_since(start), 1.0);
  EXPECT_EQ(*slurp(lock), owner_text(getpid()));
}

TEST_F(Lock, FreshLockMakesTheWaiterFailAtItsTimeout) {
  write_file(lock, "99999");
  auto start = Clock::now();
  try {
    VaultLock held(vault, 0.4, 60.0);
    FAIL();
  } catch (const AgentAuthError& e) {
    EXPECT_STREQ(e.what(), "vault is busy — another process holds it");
  }
  EXPECT_GE(seconds_since(start), 0.4);
  EXPECT_TRUE(std::filesystem::exists(lock));  // not ours to remove
}

TEST_F(Lock, ALockThatGoesStaleWhileWaitingIsBrokenBeforeTheTimeout) {
  // Scaled down: stale after 1 s, time-out 0.6 s. A lock aged 0.1 s at the start
  // stays fresh for the whole wait; one aged 0.7 s goes stale during it.
  write_file(lock, "1");
  age_file(lock, 0.1);
  EXPECT_THROW(VaultLock(vault, 0.6, 1.0), AgentAuthError);
  write_file(lock, "2");
  age_file(lock, 0.7);
  auto start = Clock::now();
  VaultLock held(vault, 0.6, 1.0);
  EXPECT_GE(seconds_since(start), 0.2);  // it did wait for the lock to go stale
  EXPECT_LT(seconds_since(start), 0.6);
}

TEST_F(Lock, AFreshLockIsBrokenAtOnceOnlyWhenItsCreatorIsKnownToBeGone) {
  // A fresh file (well inside the stale limit) whose recorded process is gone
  // from this host (its pid free, or now another process's) cannot be in use.
  // Anything less certain — a live process, another host, a file without a
  // host or still being written — is waited on.
  const struct {
    const char* what;
    std::string content;
    bool broken;
  } cases[] = {
      {"dead pid on this host", owner_text(dead_pid()), true},
      {"live pid on this host", owner_text(getppid()), false},
      {"live pid, no identity line", pid_and_host(getppid()), false},
      // The pid was handed out again: the process running under it started
      // at another time, or in another boot, than the lock's creator.
      {"live pid, another start time", pid_and_host(getppid()) + other_start(getppid()) + "\n", true},
      {"live pid, another boot", pid_and_host(getppid()) + other_boot(getppid()) + "\n", true},
      {"live pid, identity still being written", pid_and_host(getppid()) + other_start(getppid()), false},
      {"dead pid on another host", owner_text(dead_pid(), "elsewhere.example"), false},
      {"pid only", std::to_string(dead_pid()), false},
      {"empty (creator still writing)", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(lock, c.content);
    auto start = Clock::now();
    if (c.broken) {
      VaultLock held(vault, 0.3, 60.0);
      EXPECT_LT(seconds_since(start), 0.3);
      EXPECT_EQ(*slurp(lock), owner_text(getpid()));
    } else {
      EXPECT_THROW(VaultLock(vault, 0.3, 60.0), AgentAuthError);
      EXPECT_EQ(*slurp(lock), c.content);
    }
    std::filesystem::remove(lock);
  }
}

// A child process that takes the lock and holds it until told to go: it
// then reports whether the lock file was still its own (nobody broke it).
class Holder {
 public:
  explicit Holder(const std::string& vault) {
    if (pipe(ready_) != 0 || pipe(go_) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      close(ready_[0]);
      close(go_[1]);
      int code = 0;
      {
        VaultLock held(vault);
        const std::string lock = held.lock_path();
        const std::optional<std::string> mine = slurp(lock);
        char c = 'x';
        if (write(ready_[1], &c, 1) != 1) _exit(2);
        if (read(go_[0], &c, 1) < 0) _exit(2);
        if (slurp(lock) != mine) code = 3;
      }
      _exit(code);
    }
    close(ready_[1]);
    close(go_[0]);
    char c;
    if (read(ready_[0], &c, 1) != 1) throw std::runtime_error("the holder did not take the lock");
  }
  ~Holder() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  // Lets it release the lock; its exit status (0: the lock was its own to the end).
  int release() {
    close(go_[1]);
    return reap();
  }
  int reap() {
    int st = 0;
    waitpid(pid_, &st, 0);
    reaped_ = true;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }

 private:
  int ready_[2] = {-1, -1};
  int go_[2] = {-1, -1};
  pid_t pid_ = -1;
  bool reaped_ = false;
};

TEST_F(Lock, ALiveHolderIsWaitedForHoweverOldItsLockIs) {
  // A live holder's lock aged far past the stale time (a derivation at the
  // slot's ceiling, a listing blocked on a full pipe) is still its lock.
  Holder holder(vault);
  age_file(lock, 10 * VAULT_LOCK_STALE);
  const std::string held_text = *slurp(lock);
  auto start = Clock::now();
  EXPECT_EQ(message_of<AgentAuthError>([&] { VaultLock waiter(vault, 0.5); }),
            "vault is busy — another process holds it");
  EXPECT_GE(seconds_since(start), 0.5);
  EXPECT_EQ(slurp(lock), held_text);
  // A waiter with a stale time far below the lock's age waits until the
  // holder lets go, and takes the lock then.
  std::thread let_go([&] {
    usleep(300000);
    EXPECT_EQ(holder.release(), 0) << "the holder's lock was broken";
  });
  start = Clock::now();
  {
    VaultLock waiter(vault, 10.0, 0.1);
    EXPECT_GE(seconds_since(start), 0.25);
    EXPECT_EQ(*slurp(lock), owner_text(getpid()));
  }
  let_go.join();
}

TEST_F(Lock, ADeadHoldersLockIsTakenOverAtOnceEvenBeforeItIsReaped) {
  // Killed while holding the lock: nothing removed the file. Gone, or exited
  // but not yet collected by its parent (a zombie), it holds nothing.
  for (const bool reaped : {true, false}) {
    SCOPED_TRACE(reaped ? "reaped" : "zombie");
    Holder holder(vault);
    kill(holder.pid(), SIGKILL);
    if (reaped) {
      holder.reap();
    } else {
      for (int i = 0; i < 200 && state_of(holder.pid()) != 'Z'; ++i) usleep(10000);
      ASSERT_EQ(state_of(holder.pid()), 'Z');
    }
    const std::optional<std::string> left = slurp(lock);
    ASSERT_TRUE(left);
    ASSERT_EQ(left->rfind(pid_and_host(holder.pid()), 0), 0u) << *left;
    auto start = Clock::now();
    {
      VaultLock taken(vault, 2.0);
      EXPECT_LT(seconds_since(start), 1.0);
      EXPECT_EQ(*slurp(lock), owner_text(getpid()));
    }
  }
}

TEST_F(Lock, NestedAcquisitionByAnotherSpellingOfThePathJoinsTheOuterOne) {
  VaultLock outer(vault);
  const std::string cwd = std::filesystem::current_path().string();
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  auto start = Clock::now();
  {
    VaultLock inner("./vault.tarnu", 0.2);
  }
  ASSERT_EQ(chdir(cwd.c_str()), 0);
  EXPECT_LT(seconds_since(start), 0.2);
  EXPECT_TRUE(std::filesystem::exists(lock));
}

TEST_F(Lock, ASignalHandlerReleasesHeldLocksThatAreStillOurs) {
  // A child takes two locks, then another process takes over the second one
  // (it judged it stale); the release a signal handler performs removes only
  // the first.
  const std::string other = dir.file("other.tarnu");
  pid_t pid = fork();
  if (pid == 0) {
    auto* a = new VaultLock(vault);
    auto* b = new VaultLock(other);
    (void)a;
    (void)b;
    std::filesystem::remove(other + ".lock");
    write_file(other + ".lock", "4242\nelsewhere\n");
    release_vault_locks_for_signal();
    _exit(std::filesystem::exists(lock) ? 3 : 0);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  EXPECT_EQ(WEXITSTATUS(st), 0);
  EXPECT_FALSE(std::filesystem::exists(lock));
  EXPECT_EQ(*slurp(other + ".lock"), "4242\nelsewhere\n");
}

TEST_F(Lock, NestedAcquisitionInOneProcessJoinsTheOuterOne) {
  VaultLock outer(vault);
  auto start = Clock::now();
  {
    VaultLock inner(vault, 0.2);
  }
  EXPECT_LT(seconds_since(start), 0.2);
  EXPECT_TRUE(std::filesystem::exists(lock));  // still held by the outer scope
}

TEST_F(Lock, ReleaseLeavesALockThatAnotherProcessTookOver) {
  {
    VaultLock held(vault);
    // Someone judged our lock stale, removed it and took the lock.
    std::filesystem::remove(lock);
    usleep(20000);  // file times tick coarsely; a real take-over comes a minute later
    write_file(lock, "4242");
  }
  ASSERT_TRUE(slurp(lock));
  EXPECT_EQ(*slurp(lock), "4242");
}

TEST_F(Lock, SerialisesProcesses) {
  // A child holds the lock for a while; the parent's acquisition waits for it.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    {
      VaultLock held(vault);
      char c = 'x';
      if (write(ready[1], &c, 1) != 1) _exit(2);
      usleep(300000);
    }
    _exit(0);
  }
  close(ready[1]);
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  auto start = Clock::now();
  {
    VaultLock held(vault);
    EXPECT_GE(seconds_since(start), 0.15);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  EXPECT_EQ(WEXITSTATUS(st), 0);
}

}  // namespace
