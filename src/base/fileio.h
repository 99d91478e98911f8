// File routines shared by every part of the system that writes files. Writers
// never leave a half-written target: the new content goes to a temporary file in
// the same directory, is forced to disk and then renamed over the target. Every
// temporary file is created exclusively (never through an existing name or a
// symbolic link), owner-only from the first byte, and removed on failure.
#pragma once

#include <signal.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace tarnu {

// Raised for operating-system failures; the message names the path and the reason,
// e.g. "cannot read vault.tarnu: Is a directory".
class FileError : public std::system_error {
 public:
  FileError(int err, const std::string& what) : std::system_error(err, std::generic_category(), what) {}
  // A refusal with a reason of our own instead of the system's text, e.g.
  // "cannot read V: not a regular file".
  FileError(int err, const std::string& what, const std::string& reason)
      : std::system_error(err, std::generic_category(), what), reason_(reason),
        message_(what + ": " + reason) {}
  // The reason alone ("Permission denied").
  std::string reason() const { return reason_.empty() ? code().message() : reason_; }
  const char* what() const noexcept override {
    return message_.empty() ? std::system_error::what() : message_.c_str();
  }

 private:
  std::string reason_;
  std::string message_;
};

// Largest vault file read (512 MiB): a vault of a hundred thousand entries is a
// few hundred megabytes at most, and the cap keeps a device such as /dev/zero at
// the vault path from filling memory. Import files have their own, smaller cap
// (MAX_IMPORT_BYTES, 64 MiB, in importers.h).
constexpr std::size_t MAX_VAULT_FILE_BYTES = std::size_t{512} << 20;

// The whole file, or nullopt when nothing exists at the path. Only regular files
// are read: a FIFO, a device or a socket is refused at once (FileError "cannot
// read P: not a regular file") instead of blocking, and a file longer than
// `max_bytes` is refused ("... is larger than the N MiB limit"). Symbolic links
// are followed. Other failures (a directory, no permission) raise FileError.
// Which file a path named at one moment, and its state then: every write of a
// vault file is a new file renamed into place, so a file with the same
// device, inode, size and change time has not been written since.
struct FileIdentity {
  uint64_t dev = 0, ino = 0;
  int64_t size = 0;
  int64_t ctime_sec = 0, ctime_nsec = 0, mtime_sec = 0, mtime_nsec = 0;
  bool operator==(const FileIdentity&) const = default;
};

std::optional<std::string> read_file(const std::string& path,
                                     std::size_t max_bytes = MAX_VAULT_FILE_BYTES,
                                     FileIdentity* identity = nullptr);
// read_file that first hands the file's leading bytes (at most `head_bytes`)
// to `on_head` (when it is set) and then reads the whole file, both from one
// open file. Work
// that needs only the start of a file and much memory of its own (a key
// derivation from a vault header's slots) runs before the file's buffer
// exists, so that buffer takes the memory the work gave back instead of
// lying beside it.
//
// `keep`, when set, sees the bytes as they are read and appends to the result
// only what it keeps of them, so parts of a large file that the caller has no
// use for never take memory. When it returns false the file is read again
// from its start and returned whole.
using ReadFilter = std::function<bool(std::string_view bytes, std::string& kept)>;
std::optional<std::string> read_file_after_head(const std::string& path, std::size_t max_bytes,
                                                FileIdentity* identity, std::size_t head_bytes,
                                                const std::function<void(std::string_view)>& on_head,
                                                const ReadFilter& keep = {});
// read_file for a file in a folder others write to: a symbolic link as the
// last component is refused (FileError "cannot read P: it is a symbolic link")
// instead of followed.
std::optional<std::string> read_file_nofollow(const std::string& path, std::size_t max_bytes);
// The identity of the file at `path` (links followed), nullopt when there is none.
std::optional<FileIdentity> file_identity(const std::string& path);
bool path_exists(const std::string& path);

// Where a write to `path` must land: the file a symbolic link at `path` points
// to (so a linked vault keeps receiving its saves), else `path` itself.
// FileError when `path` is a link that cannot be resolved.
std::string resolve_write_target(const std::string& path);
// The path the files beside a vault are named after: the vault a symbolic
// link at `vault_path` points to, so every spelling of one vault shares one
// lock, one audit log and one anchor; `vault_path` itself when it is no link
// or the link cannot be resolved.
std::string sidecar_base(const std::string& vault_path);

// What a vault save does with the rolling backup.
enum class BackupMode {
  Previous,   // the backup becomes the generation being replaced (every ordinary save)
  Drop,       // the backup is deleted before the replace (a vault-key re-key)
  SameAsNew,  // the backup becomes a copy of the new generation (a credential change,
              // so no copy that still opens with the old credential survives)
};

// The vault write, into `vault_path` as given (callers resolve links first with
// resolve_write_target). The new bytes go to an exclusive temporary
// (temporary_name) in the vault's directory and are synced. The backup at
// `backup_path` is never written in place: it is made the same way (its own
// temporary, synced, renamed over whatever was at `backup_path`, a link
// included). With Previous it receives `current` (the vault file as it stands
// under the lock; nothing when there was no vault) before the vault is
// replaced; with Drop it is deleted before; with SameAsNew it is deleted before
// and the new bytes are put there after, so at no moment does an older
// generation sit beside the new one. The directory is synced after each rename.
// Temporaries are removed on any failure.
// The vault file a write replaces: its size and, when the caller already read
// them, its bytes.
struct ReplacedFile {
  std::size_t size = 0;
  const std::string* bytes = nullptr;
};
void write_vault_atomically(const std::string& vault_path, const std::string& backup_path,
                            std::string_view data, const std::optional<ReplacedFile>& current,
                            BackupMode mode = BackupMode::Previous);

// A text of fixed size made of parts whose bytes are handed over as they are
// made, while it is already being written: a save puts a large vault's
// records on the disk while its agents' bundles are still being encrypted,
// and each bundle is made in a buffer that is used again once the file has
// it, instead of the whole text being held at once.
//
// The maker gives each part's bytes with fill(); they must stay unchanged
// until the part is released, that is until every one of the `readers`
// declared has read past its end (wait_released). abandon() says the text
// will never be whole. Readers take the bytes in order with read(), which
// waits for each part; a reader that stops early calls stop_reading(), after
// which the maker's waits fail too.
class TextProgress {
 public:
  // One part, final: a text that is whole already.
  explicit TextProgress(std::string_view text);
  // Parts of these sizes, the ones with data final from the start.
  struct Part {
    const char* data = nullptr;  // nullptr: handed over later with fill()
    std::size_t size = 0;
  };
  TextProgress(const std::vector<Part>& parts, int readers);
  TextProgress(const TextProgress&) = delete;
  TextProgress& operator=(const TextProgress&) = delete;

  std::size_t size() const { return size_; }

  // The maker's side.
  void fill(std::size_t part, const char* data);
  void abandon();
  // Waits until every reader has read past `part`; FileError (ECANCELED) when
  // a reader stopped or the text was abandoned before that.
  void wait_released(std::size_t part, const std::string& path) const;

  // A reader's side: hands bytes [from, to) to `take` piece by piece as they
  // become final; FileError (ECANCELED) when the text was abandoned.
  void read(std::size_t from, std::size_t to, const std::function<void(std::string_view)>& take,
            const std::string& path) const;
  void stop_reading() const;

 private:
  struct State {
    const char* data = nullptr;
    std::size_t from = 0, size = 0;
    mutable int readers_left = 0;
  };
  std::size_t part_at(std::size_t offset) const;

  std::vector<State> parts_;
  std::size_t size_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool abandoned_ = false;
  mutable bool reader_stopped_ = false;
};

// Whether `error` is one part of a save giving up because another part of it
// had failed already (FileError ECANCELED): the other part's error says what
// went wrong.
bool gave_way(const std::exception_ptr& error);

// write_vault_atomically of a text still being made: the new file is written
// as its bytes become final, and nothing is renamed into place (the backup
// neither) before the whole text is final and on disk. When the text is
// abandoned the temporaries are removed and FileError (ECANCELED) raised.
// With SameAsNew the text is read twice (two readers), else once.
void write_vault_atomically(const std::string& vault_path, const std::string& backup_path,
                            const TextProgress& data, const std::optional<ReplacedFile>& current,
                            BackupMode mode = BackupMode::Previous);

// Holds off SIGINT, SIGTERM and SIGHUP for the calling thread, and for the
// threads it starts meanwhile, while a file is being replaced, so an
// interrupt cannot strand a temporary file or a half-made backup; a signal
// that arrived meanwhile is delivered when the hold ends.
class InterruptHold {
 public:
  InterruptHold();
  ~InterruptHold();
  InterruptHold(const InterruptHold&) = delete;
  InterruptHold& operator=(const InterruptHold&) = delete;

 private:
  sigset_t old_;
};

// The name of every temporary this program writes beside a vault or into a
// sync folder: ".tarnu-" + 16 random letters and digits + ".tmp".
std::string temporary_name();
// Whether `name` is one temporary_name() makes or one an earlier build gave a
// temporary: ".vault-", ".vault-import-", ".tarnu-", ".audit-", ".anchor-",
// ".guard-", ".v2bak-" or ".preferences-", 6 to 16 letters and digits, ".tmp";
// or a backup import's scratch copy, "….pre-import-{digits}.partial-" or
// "….suspect-{digits}.partial-" and 12 lowercase hex digits.
bool is_temporary_name(std::string_view name);
// Removes, from the folder `dir`, the temporaries (is_temporary_name) that
// killed writes left: regular files owned by this user and last modified more
// than `older_than_seconds` ago. A link is never followed, neither at `dir`
// itself (nothing is removed there) nor among its entries. They are whole
// copies of vaults and logs that would still open with credentials since
// changed. Call while holding the lock that keeps this program's other
// writers of those files out. Returns how many were removed; failures to
// remove are ignored.
int remove_stale_temporaries(const std::string& dir, double older_than_seconds);

// Owner-only atomic replace through a temporary (temporary_name) in the
// target's directory, mode 0600. No backup.
void atomic_replace(const std::string& path, std::string_view data);

// The sync/backup write: creates the parent directories, then replaces `path`
// like atomic_replace.
void _atomic_write(const std::string& path, std::string_view data);

// Writes bytes to an open descriptor completely (FileError on failure).
void write_all(int fd, std::string_view data, const std::string& path);

// A file a user asked for by name (plaintext exports): written to an exclusive
// temporary in the target's directory (mode 0600 before the first byte), synced
// and renamed into place, so nothing is ever written through an existing file or
// a link. An existing target is replaced only when it is this user's own regular
// file; a symbolic link, anything not a regular file, or a file owned by someone
// else is refused with FileError ("cannot write P: it is a symbolic link").
void write_private_file(const std::string& path, std::string_view data);

// Creates `dir` and any missing parents, owner-only (0700); folders that
// exist keep their mode. For per-user settings that nothing else of the
// user's should be able to replace.
void make_private_dirs(const std::string& dir);

// Moves `path` to `wanted`, or, when something already has that name, to
// `wanted` + ".1", ".2", … (never over an existing file: names made from the
// time can repeat within a second). Returns the name used, then sets it to mode
// 0600 and syncs the directory. FileError when the move fails.
std::string move_aside(const std::string& path, const std::string& wanted);

}  // namespace tarnu
