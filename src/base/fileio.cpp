#include "base/fileio.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <filesystem>
#include <functional>
#include <system_error>
#include <thread>
#include <vector>

namespace tarnu {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTempPrefix = ".tarnu-";
constexpr std::string_view kTempSuffix = ".tmp";
constexpr std::size_t kTempRandomChars = 16;
// What temporaries' names begin with: this build's and every earlier one's.
// Earlier random parts had 6 (mkstemps) or 12 letters and digits, a migration
// backup's staging name 16 hex digits.
constexpr std::string_view kTempPrefixes[] = {
    ".vault-import-", ".vault-", ".tarnu-", ".audit-", ".anchor-", ".guard-", ".v2bak-", ".preferences-"};

[[noreturn]] void raise(const std::string& verb, const std::string& path, int err = errno) {
  throw FileError(err, "cannot " + verb + " " + path);
}

std::string parent_dir(const std::string& path) {
  fs::path abs = fs::absolute(fs::path(path));
  return abs.parent_path().string();
}

// Random letters and digits for a temporary name.
std::string random_name_part() {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char raw[kTempRandomChars];
  std::size_t got = 0;
  while (got < sizeof raw) {
    ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      raise("read random bytes for", "a temporary file name");
    }
    got += static_cast<std::size_t>(n);
  }
  std::string out;
  for (unsigned char c : raw) out.push_back(kAlphabet[c % (sizeof kAlphabet - 1)]);
  return out;
}

// An open temporary file that is removed unless it was renamed into place.
class TempFile {
 public:
  // Creates `dir/`temporary_name() exclusively, without following a link, as
  // an owner-only file: no other user can open it at any point, whatever the umask.
  explicit TempFile(const std::string& dir) {
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string candidate = dir + "/" + temporary_name();
      fd_ = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd_ >= 0) {
        path_ = std::move(candidate);
        break;
      }
      if (errno != EEXIST) raise("create a temporary file in", dir);
    }
    if (fd_ < 0) raise("create a temporary file in", dir, EEXIST);
    if (::fchmod(fd_, 0600) != 0) {
      const int e = errno;
      discard();
      raise("set permissions on", path_, e);
    }
  }
  ~TempFile() { discard(); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const std::string& path() const { return path_; }

  // Writes everything, forces it to disk and closes the descriptor.
  void write_and_sync(std::string_view data) { write_and_sync(TextProgress(data)); }
  // The same for a text still being made: each part is written once final.
  void write_and_sync(const TextProgress& text) {
    try {
      text.read(0, text.size(), [&](std::string_view piece) { write_all(fd_, piece, path_); }, path_);
    } catch (...) {
      text.stop_reading();
      throw;
    }
    if (::fsync(fd_) != 0) raise("sync", path_);
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) raise("write", path_);
  }

  // Renames the file over `target` (a link at `target` is replaced, not followed).
  void rename_to(const std::string& target) {
    if (::rename(path_.c_str(), target.c_str()) != 0) raise("replace", target);
    path_.clear();
  }

  void discard() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!path_.empty()) ::unlink(path_.c_str());
    path_.clear();
  }

 private:
  int fd_ = -1;
  std::string path_;
};

// Makes the renames in `dir` durable. File systems that cannot sync a
// directory (EINVAL) are accepted as they are.
void sync_dir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) raise("sync", dir);
  if (::fsync(fd) != 0 && errno != EINVAL && errno != EROFS) {
    const int e = errno;
    ::close(fd);
    raise("sync", dir, e);
  }
  ::close(fd);
}

void unlink_if_present(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) raise("delete", path);
}

void replace_atomically(const std::string& path, std::string_view data) {
  const std::string dir = parent_dir(path);
  TempFile tmp(dir);
  tmp.write_and_sync(data);
  tmp.rename_to(path);
  sync_dir(dir);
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

namespace {
FileIdentity identity_of(const struct stat& st) {
  FileIdentity id;
  id.dev = static_cast<uint64_t>(st.st_dev);
  id.ino = static_cast<uint64_t>(st.st_ino);
  id.size = static_cast<int64_t>(st.st_size);
  id.ctime_sec = st.st_ctim.tv_sec;
  id.ctime_nsec = st.st_ctim.tv_nsec;
  id.mtime_sec = st.st_mtim.tv_sec;
  id.mtime_nsec = st.st_mtim.tv_nsec;
  return id;
}
}  // namespace

std::optional<FileIdentity> file_identity(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    raise("read", path);
  }
  return identity_of(st);
}

namespace {
std::optional<std::string> read_opened(const std::string& path, std::size_t max_bytes,
                                       FileIdentity* identity, int extra_flags,
                                       std::size_t head_bytes = 0,
                                       const std::function<void(std::string_view)>* on_head = nullptr,
                                       const ReadFilter* keep = nullptr) {
  // Non-blocking open: opening a FIFO for reading would otherwise wait for a
  // writer for ever (holding the vault lock all the while).
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | extra_flags);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    if (errno == ELOOP && (extra_flags & O_NOFOLLOW) != 0)
      throw FileError(ELOOP, "cannot read " + path, "it is a symbolic link");
    raise("read", path);
  }
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  struct stat st {};
  if (fstat(fd, &st) != 0) raise("read", path);
  if (S_ISDIR(st.st_mode)) raise("read", path, EISDIR);
  if (!S_ISREG(st.st_mode)) throw FileError(EINVAL, "cannot read " + path, "not a regular file");
  if (identity != nullptr) *identity = identity_of(st);
  const std::string too_large =
      "larger than the " + std::to_string(max_bytes >> 20) + " MiB limit";
  if (static_cast<std::size_t>(st.st_size) > max_bytes)
    throw FileError(EFBIG, "cannot read " + path, too_large);
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) raise("read", path);
  if (on_head != nullptr && *on_head) {
    // The leading bytes at their offsets, leaving the file position at the
    // start for the whole read below.
    std::string head(std::min(head_bytes, static_cast<std::size_t>(st.st_size)), '\0');
    std::size_t got = 0;
    while (got < head.size()) {
      const ssize_t n = pread(fd, head.data() + got, head.size() - got, static_cast<off_t>(got));
      if (n < 0) {
        if (errno == EINTR) continue;
        raise("read", path);
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    head.resize(got);
    (*on_head)(head);
  }
  std::string out;
  // Spare capacity past the end lets a JSON parser that reads ahead in blocks use
  // the buffer in place instead of copying it; a little more lets a vault's
  // next save write its slightly larger text into this memory once it is
  // given back (pages never touched cost nothing). A filtered read gets the
  // same room at once too: grown as it went, the buffer was copied at every
  // doubling, and the last copy needed fresh pages beside the memory the key
  // derivation had just given back. When the filter dropped most of the file
  // (agents' bundles), the text moves to a buffer of its own size below, so
  // the rest of that room is there for later work.
  if (keep != nullptr && !*keep) keep = nullptr;
  const bool filtered = keep != nullptr;
  if (st.st_size > 0) {
    const std::size_t size = static_cast<std::size_t>(st.st_size);
    out.reserve(size + size / 8 + (1u << 20));
  }
  char buf[1 << 16];
  std::size_t total = 0;
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      raise("read", path);
    }
    if (n == 0) break;
    total += static_cast<std::size_t>(n);
    // A file that grows while it is read is held to the same cap.
    if (total > max_bytes) throw FileError(EFBIG, "cannot read " + path, too_large);
    const std::string_view bytes(buf, static_cast<std::size_t>(n));
    if (keep == nullptr) {
      out.append(bytes);
    } else if (!(*keep)(bytes, out)) {
      // The filter cannot follow this file: the whole of it, from the start.
      keep = nullptr;
      out.clear();
      total = 0;
      if (lseek(fd, 0, SEEK_SET) != 0) raise("read", path);
    }
  }
  if (filtered && keep != nullptr && out.size() < out.capacity() / 2) {
    std::string kept;
    kept.reserve(out.size() + out.size() / 8 + (1u << 20));
    kept.append(out);
    out.swap(kept);
  }
  return out;
}
}  // namespace

std::optional<std::string> read_file(const std::string& path, std::size_t max_bytes,
                                     FileIdentity* identity) {
  return read_opened(path, max_bytes, identity, 0);
}

std::optional<std::string> read_file_after_head(const std::string& path, std::size_t max_bytes,
                                                FileIdentity* identity, std::size_t head_bytes,
                                                const std::function<void(std::string_view)>& on_head,
                                                const ReadFilter& keep) {
  return read_opened(path, max_bytes, identity, 0, head_bytes, &on_head, &keep);
}

std::optional<std::string> read_file_nofollow(const std::string& path, std::size_t max_bytes) {
  return read_opened(path, max_bytes, nullptr, O_NOFOLLOW);
}

bool path_exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

std::string resolve_write_target(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) == nullptr) raise("resolve the link", path);
  return resolved;
}

std::string temporary_name() {
  return std::string(kTempPrefix) + random_name_part() + std::string(kTempSuffix);
}

namespace {

bool is_alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_lower_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }

// "….pre-import-{digits}.partial-{12 hex}" or "….suspect-{digits}.partial-{12 hex}":
// the scratch copy an earlier backup import wrote before moving it aside.
bool is_earlier_import_scratch(std::string_view name) {
  constexpr std::string_view kPartial = ".partial-";
  constexpr std::size_t kHex = 12;
  if (name.size() < kPartial.size() + kHex) return false;
  const std::string_view hex = name.substr(name.size() - kHex);
  if (!std::all_of(hex.begin(), hex.end(), is_lower_hex)) return false;
  std::string_view rest = name.substr(0, name.size() - kHex);
  if (!rest.ends_with(kPartial)) return false;
  rest.remove_suffix(kPartial.size());
  std::size_t digits = 0;
  while (digits < rest.size() && is_digit(rest[rest.size() - 1 - digits])) ++digits;
  if (digits == 0) return false;
  rest.remove_suffix(digits);
  for (std::string_view kind : {std::string_view(".pre-import-"), std::string_view(".suspect-")})
    if (rest.size() > kind.size() && rest.ends_with(kind)) return true;
  return false;
}

}  // namespace

bool is_temporary_name(std::string_view name) {
  if (is_earlier_import_scratch(name)) return true;
  if (!name.ends_with(kTempSuffix)) return false;
  const std::string_view stem = name.substr(0, name.size() - kTempSuffix.size());
  for (std::string_view prefix : kTempPrefixes) {
    if (!stem.starts_with(prefix)) continue;
    const std::string_view part = stem.substr(prefix.size());
    if (part.size() >= 6 && part.size() <= kTempRandomChars &&
        std::all_of(part.begin(), part.end(), is_alnum))
      return true;
  }
  return false;
}

int remove_stale_temporaries(const std::string& dir, double older_than_seconds) {
  // The folder itself is opened without following a link at its name, and
  // read through that descriptor: what a link put there later is not reached.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return 0;
  DIR* d = fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return 0;
  }
  const std::time_t now = std::time(nullptr);
  const uid_t me = geteuid();
  int removed = 0;
  while (dirent* ent = readdir(d)) {
    if (!is_temporary_name(ent->d_name)) continue;
    struct stat st {};
    if (fstatat(fd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != me) continue;
    if (static_cast<double>(now - st.st_mtime) <= older_than_seconds) continue;
    if (unlinkat(fd, ent->d_name, 0) == 0) ++removed;
  }
  closedir(d);
  return removed;
}

void write_private_file(const std::string& path, std::string_view data) {
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0) {
    const std::string what = "cannot write " + path;
    if (S_ISLNK(st.st_mode)) throw FileError(EEXIST, what, "it is a symbolic link");
    if (!S_ISREG(st.st_mode)) throw FileError(EEXIST, what, "it is not a regular file");
    if (st.st_uid != geteuid()) throw FileError(EPERM, what, "it belongs to another user");
  } else if (errno != ENOENT) {
    raise("write", path);
  }
  InterruptHold hold_signals;
  replace_atomically(path, data);
}

namespace {

// Makes `backup_path` a second name of the vault file's current inode: the
// generation being replaced, without copying it. Vault files are only ever
// replaced by rename, never written in place, so that inode keeps its bytes
// once the new generation takes the name. False (nothing changed) when the
// file system has no hard links or the file is not the `expected_size` bytes
// just read; the caller then copies.
bool link_as_backup(const std::string& vault_path, const std::string& backup_path,
                    const std::string& backup_dir, std::size_t expected_size) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = backup_dir + "/" + temporary_name();
    if (::link(vault_path.c_str(), name.c_str()) != 0) {
      if (errno == EEXIST) continue;
      return false;
    }
    struct stat st {};
    if (::lstat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::size_t>(st.st_size) != expected_size) {
      ::unlink(name.c_str());
      return false;
    }
    if (::rename(name.c_str(), backup_path.c_str()) != 0) {
      const int e = errno;
      ::unlink(name.c_str());
      raise("replace", backup_path, e);
    }
    return true;
  }
  return false;
}

}  // namespace

InterruptHold::InterruptHold() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, &old_);
}

InterruptHold::~InterruptHold() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

bool gave_way(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const FileError& e) {
    return e.code().value() == ECANCELED;
  } catch (...) {
    return false;
  }
}

TextProgress::TextProgress(std::string_view text) : TextProgress({Part{text.data(), text.size()}}, 1) {}

TextProgress::TextProgress(const std::vector<Part>& parts, int readers) {
  parts_.reserve(parts.size());
  for (const Part& p : parts) {
    // A part without bytes has nothing to wait for.
    parts_.push_back(State{p.data, size_, p.size, p.size == 0 ? 0 : readers});
    size_ += p.size;
  }
}

std::size_t TextProgress::part_at(std::size_t offset) const {
  const auto it = std::upper_bound(parts_.begin(), parts_.end(), offset,
                                   [](std::size_t at, const State& p) { return at < p.from; });
  return static_cast<std::size_t>(it - parts_.begin()) - 1;
}

void TextProgress::fill(std::size_t part, const char* data) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    parts_.at(part).data = data;
  }
  changed_.notify_all();
}

void TextProgress::abandon() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    abandoned_ = true;
  }
  changed_.notify_all();
}

void TextProgress::stop_reading() const {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    reader_stopped_ = true;
  }
  changed_.notify_all();
}

void TextProgress::wait_released(std::size_t part, const std::string& path) const {
  std::unique_lock<std::mutex> lock(mutex_);
  const State& p = parts_.at(part);
  changed_.wait(lock, [&] { return p.readers_left <= 0 || reader_stopped_ || abandoned_; });
  if (p.readers_left > 0) throw FileError(ECANCELED, "cannot write " + path, "the save was abandoned");
}

void TextProgress::read(std::size_t from, std::size_t to, const std::function<void(std::string_view)>& take,
                        const std::string& path) const {
  to = std::min(to, size_);
  while (from < to) {
    const std::size_t i = part_at(from);
    const char* data = nullptr;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [&] { return abandoned_ || parts_[i].data != nullptr; });
      if (parts_[i].data == nullptr || abandoned_)
        throw FileError(ECANCELED, "cannot write " + path, "the save was abandoned");
      data = parts_[i].data;
    }
    // Once filled, a part's bytes stay as they are until every reader is past
    // it, so they are read without the lock.
    const State& p = parts_[i];
    const std::size_t end = std::min(to, p.from + p.size);
    take(std::string_view(data + (from - p.from), end - from));
    from = end;
    if (end == p.from + p.size) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        --parts_[i].readers_left;
      }
      changed_.notify_all();
    }
  }
}

void write_vault_atomically(const std::string& vault_path, const std::string& backup_path,
                            std::string_view data, const std::optional<ReplacedFile>& current,
                            BackupMode mode) {
  write_vault_atomically(vault_path, backup_path, TextProgress(data), current, mode);
}

void write_vault_atomically(const std::string& vault_path, const std::string& backup_path,
                            const TextProgress& data, const std::optional<ReplacedFile>& current,
                            BackupMode mode) {
  InterruptHold hold_signals;
  const std::string dir = parent_dir(vault_path);
  const std::string backup_dir = parent_dir(backup_path);
  TempFile tmp(dir);
  if (mode == BackupMode::SameAsNew) {
    // The backup's copy is written beside the vault's, on a second thread:
    // two syncs of one text need not wait for each other. Each file is
    // renamed into place only once both are whole, so a failure leaves the
    // old generation untouched; the old backup goes once the new vault text
    // is safely on disk, as when the copies are written one after the other.
    TempFile bak(backup_dir);
    std::exception_ptr bak_error;
    const auto write_bak = [&] {
      try {
        bak.write_and_sync(data);
      } catch (...) {
        bak_error = std::current_exception();
      }
    };
    std::thread second;
    try {
      second = std::thread(write_bak);
    } catch (const std::system_error&) {
      write_bak();  // no thread to be had: one after the other
    }
    try {
      tmp.write_and_sync(data);
    } catch (...) {
      const std::exception_ptr own = std::current_exception();
      if (second.joinable()) second.join();
      // Of two failures, the one that is not the other's consequence (a copy
      // that gave up because the text was abandoned) says what went wrong.
      if (bak_error && gave_way(own)) std::rethrow_exception(bak_error);
      std::rethrow_exception(own);
    }
    unlink_if_present(backup_path);
    if (second.joinable()) second.join();
    if (bak_error) std::rethrow_exception(bak_error);
    tmp.rename_to(vault_path);
    sync_dir(dir);
    bak.rename_to(backup_path);
    sync_dir(backup_dir);
    return;
  }
  tmp.write_and_sync(data);
  if (mode == BackupMode::Drop) {
    unlink_if_present(backup_path);
  } else if (current && !link_as_backup(vault_path, backup_path, backup_dir, current->size)) {
    std::optional<std::string> read;
    if (current->bytes == nullptr) {
      read = read_file(vault_path);
      if (!read || read->size() != current->size)
        throw FileError(EAGAIN, "cannot back up " + vault_path, "it changed while being saved");
    }
    TempFile bak(backup_dir);
    bak.write_and_sync(current->bytes != nullptr ? *current->bytes : *read);
    bak.rename_to(backup_path);
  }
  tmp.rename_to(vault_path);
  sync_dir(dir);
}

void atomic_replace(const std::string& path, std::string_view data) {
  InterruptHold hold_signals;
  replace_atomically(path, data);
}

void _atomic_write(const std::string& path, std::string_view data) {
  InterruptHold hold_signals;
  fs::path abs = fs::absolute(fs::path(path));
  std::error_code ec;
  fs::create_directories(abs.parent_path(), ec);
  if (ec) throw FileError(ec.value(), "cannot create " + abs.parent_path().string());
  replace_atomically(abs.string(), data);
}

void make_private_dirs(const std::string& dir) {
  if (dir.empty()) return;
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return;
  make_private_dirs(fs::path(dir).parent_path().string());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) raise("create", dir);
}

std::string sidecar_base(const std::string& vault_path) {
  try {
    return resolve_write_target(vault_path);
  } catch (const FileError&) {
    return vault_path;
  }
}

std::string move_aside(const std::string& path, const std::string& wanted) {
  for (int n = 0; n < 1000; ++n) {
    const std::string name = n == 0 ? wanted : wanted + "." + std::to_string(n);
    // Without replacing: a plain rename would silently destroy an earlier
    // file set aside under the same name.
    if (renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) == 0) {
      ::chmod(name.c_str(), 0600);
      sync_dir(parent_dir(name));
      return name;
    }
    if (errno == EEXIST) continue;
    if (errno == EINVAL || errno == ENOSYS) {
      // A file system without the no-replace rename: a hard link fails the
      // same way on an existing name.
      if (::link(path.c_str(), name.c_str()) == 0) {
        unlink_if_present(path);
        ::chmod(name.c_str(), 0600);
        sync_dir(parent_dir(name));
        return name;
      }
      if (errno == EEXIST) continue;
    }
    raise("move", path);
  }
  throw FileError(EEXIST, "cannot move " + path, "no free name beside " + wanted);
}

}  // namespace tarnu
