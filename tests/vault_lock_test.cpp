// The cross-process vault lock. Timing cases use short time-outs and stale
// limits passed to the lock itself; the rule is the same at 15 s and 60 s.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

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

// What a lock file holds: its creator's pid and host.
std::string owner_text(pid_t pid, std::string host = "") {
  if (host.empty()) {
    char buf[256] = {};
    gethostname(buf, sizeof buf - 1);
    host = buf;
  }
  return std::to_string(pid) + "\n" + host + "\n";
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

TEST_F(Lock, HoldsThePidAndHostInAnOwnerOnlyFileAndRemovesItAfterwards) {
  {
    VaultLock held(vault);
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
  // from this host cannot be in use. Anything less certain — a live process,
  // another host, a file without a host or still being written — is waited on.
  const struct {
    const char* what;
    std::string content;
    bool broken;
  } cases[] = {
      {"dead pid on this host", owner_text(dead_pid()), true},
      {"live pid on this host", owner_text(getppid()), false},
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
