// The cross-process vault lock. Timing cases use short time-outs and stale
// limits passed to the lock itself; the rule is the same at 15 s and 60 s.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "tarnu/vault_lock.h"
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

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

class Lock : public ::testing::Test {
 protected:
  TempDir dir;
  std::string vault = dir.file("vault.tarnu");
  std::string lock = vault + ".lock";
};

TEST_F(Lock, HoldsThePidInAnOwnerOnlyFileAndRemovesItAfterwards) {
  {
    VaultLock held(vault);
    EXPECT_EQ(*slurp(lock), std::to_string(getpid()));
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
  EXPECT_EQ(*slurp(lock), std::to_string(getpid()));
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
