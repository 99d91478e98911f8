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
#include <optional>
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

// Up to 4 KiB of a small file under /proc (whose size reads as 0, so it is
// read until its end), or nullopt.
std::optional<std::string> read_proc(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[1024];
  ssize_t n = 0;
  while (text.size() < 4096 && (n = read(fd, buf, sizeof buf)) > 0)
    text.append(buf, static_cast<std::size_t>(n));
  close(fd);
  if (n < 0) return std::nullopt;
  return text;
}

// A process as /proc shows it. Its identity goes beyond the pid, which the
// kernel hands out again once a process is reaped: the boot it runs in and
// its start time in clock ticks since that boot (/proc/PID/stat, field 22).
struct ProcessSeen {
  enum State { Unreadable, Exited, Running } state = Unreadable;
  std::string identity;  // when Running
};

ProcessSeen look_at_process(pid_t pid) {
  static const std::string boot_id = [] {
    const std::optional<std::string> text = read_proc("/proc/sys/kernel/random/boot_id");
    return text ? text->substr(0, text->find('\n')) : std::string();
  }();
  const std::optional<std::string> stat = read_proc("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return {};
  // The command name in parentheses may hold blanks and parentheses: the
  // fields are counted from the last ')'.
  const std::size_t close_paren = stat->rfind(')');
  if (close_paren == std::string::npos) return {};
  std::size_t at = close_paren + 1;
  for (int field = 3; field <= 22; ++field) {
    while (at < stat->size() && (*stat)[at] == ' ') ++at;
    const std::size_t end = stat->find(' ', at);
    if (end == std::string::npos || end == at) return {};
    // A zombie has exited; only its parent has not collected it yet.
    if (field == 3 && ((*stat)[at] == 'Z' || (*stat)[at] == 'X')) return {ProcessSeen::Exited, ""};
    if (field == 22) {
      if (boot_id.empty()) return {};
      return {ProcessSeen::Running, boot_id + " " + stat->substr(at, end - at)};
    }
    at = end;
  }
  return {};
}

enum class Creator { Gone, Alive, Unknown };

// What is known of the process that wrote `text` ("<pid>\n<host>\n<identity>\n").
// Gone: it recorded this host and its pid is free, or held by a process that
// has exited or is another one (the identity differs: a reused pid, another
// boot). Alive: it is still running here. Unknown: another host, or a file
// still being written or written by hand; then only its age can tell.
Creator creator_of(const std::string& text) {
  const std::size_t nl = text.find('\n');
  if (nl == std::string::npos || nl == 0 || nl > 9) return Creator::Unknown;
  pid_t pid = 0;
  for (std::size_t i = 0; i < nl; ++i) {
    if (text[i] < '0' || text[i] > '9') return Creator::Unknown;
    pid = pid * 10 + (text[i] - '0');
  }
  if (pid <= 0) return Creator::Unknown;
  const std::size_t end = text.find('\n', nl + 1);
  if (end == std::string::npos) return Creator::Unknown;
  const std::string host = text.substr(nl + 1, end - nl - 1);
  if (host.empty() || host != host_name()) return Creator::Unknown;
  if (kill(pid, 0) == -1 && errno == ESRCH) return Creator::Gone;
  const ProcessSeen seen = look_at_process(pid);
  if (seen.state == ProcessSeen::Exited) return Creator::Gone;
  // A pid that exists but cannot be looked at counts as the creator: a live
  // lock is never broken on a guess.
  if (seen.state == ProcessSeen::Unreadable) return Creator::Alive;
  // The identity line is compared only once complete; a file written without
  // one has its live pid taken to be the creator.
  const std::size_t line_end = text.find('\n', end + 1);
  if (line_end != std::string::npos && line_end > end + 1 &&
      text.compare(end + 1, line_end - end - 1, seen.identity) != 0)
    return Creator::Gone;
  return Creator::Alive;
}

// Whether the lock file at `path` was left by a dead process; `seen` receives
// the identity of the file that was judged. A creator still running on this
// host is waited for however old its file is: a long derivation or a blocked
// output holds the lock legitimately, and breaking it would let two processes
// write the vault at once.
bool judged_stale(const std::string& path, double stale, struct stat& seen) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  char buf[512];
  ssize_t n = -1;
  if (fstat(fd, &seen) == 0) n = read(fd, buf, sizeof buf);
  close(fd);
  if (n < 0) return false;
  switch (creator_of(std::string(buf, static_cast<std::size_t>(n)))) {
    case Creator::Gone:
      return true;
    case Creator::Alive:
      return false;
    case Creator::Unknown:
      break;
  }
  const double mtime = static_cast<double>(seen.st_mtim.tv_sec) + seen.st_mtim.tv_nsec / 1e9;
  return wall_now() - mtime > stale;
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
  std::string content = std::to_string(getpid()) + "\n" + host_name() + "\n";
  if (const ProcessSeen me = look_at_process(getpid()); me.state == ProcessSeen::Running)
    content += me.identity + "\n";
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
