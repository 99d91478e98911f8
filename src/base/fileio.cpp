#include "base/fileio.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <vector>

namespace tarnu {
namespace fs = std::filesystem;

namespace {

[[noreturn]] void raise(const std::string& verb, const std::string& path, int err = errno) {
  throw FileError(err, "cannot " + verb + " " + path);
}

// Holds off SIGINT, SIGTERM and SIGHUP while a file is being replaced, so an
// interrupt cannot strand a temporary file or a half-made backup; a signal that
// arrived meanwhile is delivered when the write is over.
class SignalBlock {
 public:
  SignalBlock() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~SignalBlock() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

 private:
  sigset_t old_;
};

std::string parent_dir(const std::string& path) {
  fs::path abs = fs::absolute(fs::path(path));
  return abs.parent_path().string();
}

// Writes `data` to a fresh temporary file made from `tmpl` (mkstemps template
// with a ".tmp" suffix), fsyncs it and sets 0600. Returns the temporary path.
std::string write_temp(std::string tmpl, std::string_view data) {
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  int fd = mkstemps(buf.data(), 4);
  if (fd < 0) raise("create a temporary file in", fs::path(tmpl).parent_path().string());
  std::string tmp(buf.data());
  try {
    write_all(fd, data, tmp);
    if (fsync(fd) != 0) raise("sync", tmp);
    if (fchmod(fd, 0600) != 0) raise("set permissions on", tmp);
    if (close(fd) != 0) {
      fd = -1;
      raise("write", tmp);
    }
  } catch (...) {
    if (fd >= 0) close(fd);
    unlink(tmp.c_str());
    throw;
  }
  return tmp;
}

}  // namespace

void write_all(int fd, std::string_view data, const std::string& path) {
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      raise("write", path);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

std::optional<std::string> read_file(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    raise("read", path);
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    int e = errno;
    close(fd);
    raise("read", path, e);
  }
  if (S_ISDIR(st.st_mode)) {
    close(fd);
    raise("read", path, EISDIR);
  }
  std::string out;
  // Spare capacity past the end lets a JSON parser that reads ahead in blocks use
  // the buffer in place instead of copying it.
  if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size) + 64);
  char buf[1 << 16];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      close(fd);
      raise("read", path, e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  return out;
}

bool path_exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

void write_private_file(const std::string& path, std::string_view data) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) raise("write", path);
  try {
    write_all(fd, data, path);
    if (fchmod(fd, 0600) != 0) raise("set permissions on", path);
  } catch (...) {
    close(fd);
    throw;
  }
  if (close(fd) != 0) raise("write", path);
}

void write_vault_atomically(const std::string& vault_path, const std::string& backup_path,
                            std::string_view data, const std::optional<std::string>& current,
                            bool keep_backup) {
  SignalBlock hold_signals;
  std::string tmp = write_temp(parent_dir(vault_path) + "/.vault-XXXXXX.tmp", data);
  try {
    if (keep_backup) {
      std::optional<std::string> previous = current ? current : read_file(vault_path);
      if (previous) write_private_file(backup_path, *previous);
    } else if (unlink(backup_path.c_str()) != 0 && errno != ENOENT) {
      raise("delete", backup_path);
    }
    if (rename(tmp.c_str(), vault_path.c_str()) != 0) raise("replace", vault_path);
  } catch (...) {
    unlink(tmp.c_str());
    throw;
  }
  if (chmod(vault_path.c_str(), 0600) != 0) raise("set permissions on", vault_path);
}

void atomic_replace(const std::string& path, std::string_view data, const std::string& tmp_prefix) {
  SignalBlock hold_signals;
  std::string tmp = write_temp(parent_dir(path) + "/" + tmp_prefix + "XXXXXX.tmp", data);
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    unlink(tmp.c_str());
    raise("replace", path, e);
  }
  if (chmod(path.c_str(), 0600) != 0) raise("set permissions on", path);
}

void _atomic_write(const std::string& path, std::string_view data) {
  SignalBlock hold_signals;
  fs::path abs = fs::absolute(fs::path(path));
  std::error_code ec;
  fs::create_directories(abs.parent_path(), ec);
  if (ec) throw FileError(ec.value(), "cannot create " + abs.parent_path().string());
  std::string tmp = abs.string() + ".tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) raise("write", tmp);
  try {
    write_all(fd, data, tmp);
    if (fsync(fd) != 0) raise("sync", tmp);
    if (fchmod(fd, 0600) != 0) raise("set permissions on", tmp);
  } catch (...) {
    close(fd);
    throw;
  }
  if (close(fd) != 0) raise("write", tmp);
  if (rename(tmp.c_str(), abs.c_str()) != 0) raise("replace", abs.string());
  if (chmod(abs.c_str(), 0600) != 0) raise("set permissions on", abs.string());
}

}  // namespace tarnu
