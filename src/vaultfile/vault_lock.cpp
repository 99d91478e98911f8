#include "vaultfile/vault_lock.h"
#include "vaultfile/vault_files.h"
#include "base/fileio.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "base/errors.h"
#include "base/fileio.h"

namespace tarnu {
namespace {

struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  struct timespec ctime {};
};

FileId id_of(const struct stat& st) { return FileId{st.st_dev, st.st_ino, st.st_ctim}; }

// Whether the file described by `st` is still the one recorded in `id`. The
// inode number alone is not enough: a file created after ours was removed may
// reuse it.
bool same_file(const struct stat& st, const FileId& id) {
  return st.st_dev == id.dev && st.st_ino == id.ino && st.st_ctim.tv_sec == id.ctime.tv_sec &&
         st.st_ctim.tv_nsec == id.ctime.tv_nsec;
}

struct Held {
  int depth = 0;
  FileId file;
  int signal_slot = -1;
};

std::mutex& held_mutex() {
  static std::mutex m;
  return m;
}
std::map<std::string, Held>& held_locks() {
  static std::map<std::string, Held> m;
  return m;
}

// The held lock files again, in plain memory a signal handler may read: the
// path and the identity of each, published only once complete.
struct SignalSlot {
  volatile sig_atomic_t ready = 0;
  char path[PATH_MAX] = {};
  FileId file;
};
constexpr int kSignalSlots = 16;
SignalSlot g_signal_slots[kSignalSlots];

int publish_for_signals(const std::string& path, const FileId& file) {
  if (path.size() >= PATH_MAX) return -1;
  for (int i = 0; i < kSignalSlots; ++i) {
    SignalSlot& slot = g_signal_slots[i];
    if (slot.ready) continue;
    std::memcpy(slot.path, path.c_str(), path.size() + 1);
    slot.file = file;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    slot.ready = 1;
    return i;
  }
  return -1;
}

void withdraw_from_signals(int index) {
  if (index < 0) return;
  g_signal_slots[index].ready = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

// Holds off the signals whose handlers end the run while a lock file exists
// but is not yet published for them.
class SignalsHeldOff {
 public:
  SignalsHeldOff() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old_);
  }
  ~SignalsHeldOff() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  SignalsHeldOff(const SignalsHeldOff&) = delete;
  SignalsHeldOff& operator=(const SignalsHeldOff&) = delete;

 private:
  sigset_t old_;
};

double wall_now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::string host_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

std::string absolute_path(const std::string& path) {
  return std::filesystem::absolute(path).lexically_normal().string();
}

// Whether the process that wrote `text` ("<pid>\n<host>\n") is known to be
// gone: it recorded this host and no process has its pid any more. A file still
// being written, or written on another host, proves nothing.
bool creator_is_gone(const std::string& text) {
  const std::size_t nl = text.find('\n');
  if (nl == std::string::npos || nl == 0 || nl > 9) return false;
  pid_t pid = 0;
  for (std::size_t i = 0; i < nl; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    pid = pid * 10 + (text[i] - '0');
  }
  if (pid <= 0) return false;
  const std::size_t end = text.find('\n', nl + 1);
  if (end == std::string::npos) return false;
  const std::string host = text.substr(nl + 1, end - nl - 1);
  if (host.empty() || host != host_name()) return false;
  return kill(pid, 0) == -1 && errno == ESRCH;
}

// Whether the lock file at `path` was left by a dead process; `seen` receives
// the identity of the file that was judged.
bool judged_stale(const std::string& path, double stale, struct stat& seen) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  char buf[512];
  ssize_t n = -1;
  if (fstat(fd, &seen) == 0) n = read(fd, buf, sizeof buf);
  close(fd);
  if (n < 0) return false;
  const double mtime = static_cast<double>(seen.st_mtim.tv_sec) + seen.st_mtim.tv_nsec / 1e9;
  if (wall_now() - mtime > stale) return true;
  return creator_is_gone(std::string(buf, static_cast<std::size_t>(n)));
}

}  // namespace

VaultLock::VaultLock(const std::string& vault_path, double timeout, double stale)
    : lock_path_(absolute_path(vault_files::lock(sidecar_base(vault_path)))) {
  std::lock_guard<std::mutex> guard(held_mutex());
  auto& held = held_locks();
  if (auto it = held.find(lock_path_); it != held.end()) {
    ++it->second.depth;
    return;
  }
  const std::string content = std::to_string(getpid()) + "\n" + host_name() + "\n";
  const double deadline = wall_now() + timeout;
  for (;;) {
    {
      SignalsHeldOff quiet;
      int fd = open(lock_path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd >= 0) {
        struct stat st {};
        try {
          write_all(fd, content, lock_path_);
        } catch (...) {
          close(fd);
          unlink(lock_path_.c_str());
          throw;
        }
        fstat(fd, &st);
        close(fd);
        const FileId file = id_of(st);
        held[lock_path_] = Held{1, file, publish_for_signals(lock_path_, file)};
        return;
      }
    }
    if (errno != EEXIST) throw FileError(errno, "cannot create lock file " + lock_path_);
    struct stat seen {};
    if (judged_stale(lock_path_, stale, seen)) {
      // Only the file that was judged: another waiter may have broken it
      // already and taken the lock with a new file in the meantime.
      struct stat now {};
      if (stat(lock_path_.c_str(), &now) == 0 && same_file(now, id_of(seen)))
        unlink(lock_path_.c_str());
      continue;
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
  // Withdrawn from the signal handler only afterwards, so an interrupt in
  // between still finds it.
  struct stat st {};
  if (stat(lock_path_.c_str(), &st) == 0 && same_file(st, it->second.file))
    unlink(lock_path_.c_str());
  withdraw_from_signals(it->second.signal_slot);
  held.erase(it);
}

void release_vault_locks_for_signal() noexcept {
  for (SignalSlot& slot : g_signal_slots) {
    if (!slot.ready) continue;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    struct stat st {};
    if (stat(slot.path, &st) == 0 && same_file(st, slot.file)) unlink(slot.path);
    slot.ready = 0;
  }
}

void sweep_stale_temporaries(const std::string& vault_path) {
  // Where every write beside this vault puts its temporaries: the folder of
  // the real vault file (its links resolved, so a vault folder reached through
  // a link is swept where it lies) and the snapshot folder within it, which
  // is opened without following a link.
  const std::string base = sidecar_base(vault_path);
  std::error_code ec;
  const std::filesystem::path folder = std::filesystem::absolute(base, ec).parent_path();
  if (ec) return;
  const std::filesystem::path real = std::filesystem::canonical(folder, ec);
  if (ec) return;
  remove_stale_temporaries(real.string(), VAULT_LOCK_STALE);
  const std::string snapshots =
      (real / std::filesystem::path(vault_files::snapshots_dir(base)).filename()).string();
  remove_stale_temporaries(snapshots, VAULT_LOCK_STALE);
}

}  // namespace tarnu
