// The file-safety tests' shared pieces: a vault opened by path, the
// temporaries in a folder, inodes, owners and ages of files, and a body run in
// a child process that is killed when it overruns.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <thread>

#include "base/fileio.h"
#include "importers/importers.h"
#include "recovery/recovery.h"
#include "support/test_util.h"
#include "tarnu/internal.h"
#include "tarnu/tarnu.h"
#include "vaultfile/vault_lock.h"

namespace tarnu::test::file_safety {

namespace fs = std::filesystem;


inline constexpr uid_t kOtherUser = 65534;  // "nobody"

inline std::unique_ptr<Tarnu> open_vault(const std::string& path, const std::string& pw = kPassword) {
  auto v = std::make_unique<Tarnu>(pw, "argon2id", path);
  v->unlock();
  return v;
}

inline std::vector<std::string> temporaries_in(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.size() > 4 && name.substr(name.size() - 4) == ".tmp") out.push_back(name);
  }
  return out;
}

inline ino_t inode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

inline uid_t owner_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_uid;
}

inline void make_old(const std::string& path, int seconds_ago) {
  struct timeval tv[2];
  tv[0].tv_sec = tv[1].tv_sec = time(nullptr) - seconds_ago;
  tv[0].tv_usec = tv[1].tv_usec = 0;
  ASSERT_EQ(lutimes(path.c_str(), tv), 0) << path;
}

// Runs `body` in a child process and reports what it printed as its result,
// or "timed out" when it did not finish within `seconds` (a read that blocks
// for ever must fail this test, not hang it).
inline std::string in_child_within(double seconds, const std::function<std::string()>& body) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::string out;
    try {
      out = body();
    } catch (const std::exception& e) {
      out = std::string("threw: ") + e.what();
    }
    (void)!write(fds[1], out.data(), out.size());
    _exit(0);
  }
  close(fds[1]);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      close(fds[0]);
      return "timed out";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  return out;
}

class FileSafety : public ::testing::Test {
 protected:
  TempDir dir;
  std::string vault = dir.file("vault.tarnu");
  std::string bak = dir.file("vault.tarnu.bak");
};

}  // namespace tarnu::test::file_safety
