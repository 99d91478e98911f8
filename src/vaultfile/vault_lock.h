// The cross-process vault lock: a lock file beside the vault, created
// exclusively. Every operation that must not interleave with another process's
// writes to the same vault runs inside one VaultLock.
#pragma once

#include <sys/types.h>

#include <string>

namespace tarnu {

constexpr double VAULT_LOCK_TIMEOUT = 15.0;
constexpr double VAULT_LOCK_STALE = 60.0;
constexpr double VAULT_LOCK_POLL = 0.05;

// Scoped acquisition of the lock file beside the vault (vault_files::lock). Blocks until the lock file was
// created by this process or `timeout` seconds passed (then AgentAuthError
// "vault is busy — another process holds it").
//
// The file holds "<pid>\n<host name>\n<boot id> <start ticks>\n" of its
// creator (the last line when /proc shows it). A lock is taken to be left by a
// dead process, and removed at once, when its creator recorded this host and
// that pid is free, belongs to a process that has exited (a zombie) or to
// another process (its boot or start time differs: the pid was reused). A
// creator still running on this host is waited for however old the file is.
// Only a file that names another host, or none readable, is removed for its
// age, once older than `stale` seconds. The file is re-checked (inode and
// change time) just before it is removed, so two waiters that both judged the
// same lock stale cannot remove a fresh one.
//
// Nested acquisitions of the same lock (by absolute path) within one process do
// not wait on themselves: the inner scope joins the outer one, and only the
// outermost release removes the file. That lets an operation that already holds
// the lock call the engine's save, which takes it too.
class VaultLock {
 public:
  explicit VaultLock(const std::string& vault_path, double timeout = VAULT_LOCK_TIMEOUT,
                     double stale = VAULT_LOCK_STALE);
  ~VaultLock();
  VaultLock(const VaultLock&) = delete;
  VaultLock& operator=(const VaultLock&) = delete;

  const std::string& lock_path() const { return lock_path_; }

 private:
  std::string lock_path_;  // absolute
};

// Runs `op` as a locked operation: the whole of it, reads, derivations,
// appends and writes, inside one VaultLock on `vault_path`.
template <class Op>
auto _locked(const std::string& vault_path, Op&& op) {
  VaultLock lock(vault_path);
  return op();
}

// Removes what killed writes left beside the vault at `vault_path` (in the
// folder of the file it names, and in its V.snapshots/ folder unless that is
// a link): remove_stale_temporaries with VAULT_LOCK_STALE, the time after
// which no writer still holds a lock either. Call while holding the vault's
// lock, at every save under it.
void sweep_stale_temporaries(const std::string& vault_path);

// Removes every lock file this process holds, if it is still the one it
// created. Async-signal-safe: for a signal handler that ends the process
// without unwinding, so an interrupted run does not leave the vault busy.
void release_vault_locks_for_signal() noexcept;

}  // namespace tarnu
