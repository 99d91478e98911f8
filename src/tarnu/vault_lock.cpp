#include "tarnu/vault_lock.h"
#include "tarnu/vault_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "base/errors.h"
#include "base/fileio.h"

namespace tarnu {
namespace {

struct Held {
  int depth = 0;
  dev_t dev = 0;
  ino_t ino = 0;
  struct timespec ctime {};
};

// Whether the file at `path` is still the one recorded in `h`. The inode number
// alone is not enough: a file created after ours was removed may reuse it.
bool same_file(const struct stat& st, const Held& h) {
  return st.st_dev == h.dev && st.st_ino == h.ino && st.st_ctim.tv_sec == h.ctime.tv_sec &&
         st.st_ctim.tv_nsec == h.ctime.tv_nsec;
}

std::mutex& held_mutex() {
  static std::mutex m;
  return m;
}
std::map<std::string, Held>& held_locks() {
  static std::map<std::string, Held> m;
  return m;
}

double wall_now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

VaultLock::VaultLock(const std::string& vault_path, double timeout, double stale)
    : lock_path_(vault_files::lock(vault_path)) {
  std::lock_guard<std::mutex> guard(held_mutex());
  auto& held = held_locks();
  if (auto it = held.find(lock_path_); it != held.end()) {
    ++it->second.depth;
    return;
  }
  const double deadline = wall_now() + timeout;
  for (;;) {
    int fd = open(lock_path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      struct stat st {};
      try {
        write_all(fd, std::to_string(getpid()), lock_path_);
      } catch (...) {
        close(fd);
        unlink(lock_path_.c_str());
        throw;
      }
      fstat(fd, &st);
      close(fd);
      held[lock_path_] = Held{1, st.st_dev, st.st_ino, st.st_ctim};
      return;
    }
    if (errno != EEXIST) throw FileError(errno, "cannot create lock file " + lock_path_);
    struct stat st {};
    if (stat(lock_path_.c_str(), &st) == 0) {
      double mtime = static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
      if (wall_now() - mtime > stale) {
        unlink(lock_path_.c_str());  // errors ignored: someone else may have removed it
        continue;
      }
    }
    if (wall_now() > deadline) throw AgentAuthError("vault is busy — another process holds it");
    std::this_thread::sleep_for(std::chrono::duration<double>(VAULT_LOCK_POLL));
  }
}

VaultLock::~VaultLock() {
  std::lock_guard<std::mutex> guard(held_mutex());
  auto& held = held_locks();
  auto it = held.find(lock_path_);
  if (it == held.end()) return;
  if (--it->second.depth > 0) return;
  // Remove the file only while it is still the one this process created: if a
  // waiter broke it as stale and took the lock itself, that lock is not ours.
  struct stat st {};
  if (stat(lock_path_.c_str(), &st) == 0 && same_file(st, it->second)) unlink(lock_path_.c_str());
  held.erase(it);
}

}  // namespace tarnu
