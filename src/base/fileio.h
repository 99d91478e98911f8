// File routines shared by every part of the system that writes files. Writers
// never leave a half-written target: the new content goes to a temporary file in
// the same directory, is forced to disk and then renamed over the target.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace tarnu {

// Raised for operating-system failures; the message names the path and the reason,
// e.g. "cannot read vault.tarnu: Is a directory".
class FileError : public std::system_error {
 public:
  FileError(int err, const std::string& what) : std::system_error(err, std::generic_category(), what) {}
  // The reason alone ("Permission denied").
  std::string reason() const { return code().message(); }
};

// The whole file, or nullopt when nothing exists at the path. Other failures
// (a directory, no permission) raise FileError.
std::optional<std::string> read_file(const std::string& path);
bool path_exists(const std::string& path);

// The vault write: temporary ".vault-XXXXXX.tmp" in the vault's directory, write,
// fsync, mode 0600; copy the current vault (when one exists) over the rolling
// backup `backup_path` (mode 0600); rename over the vault; mode 0600. The
// temporary file is removed on any failure. `current` may carry the bytes of the
// vault file as just read, saving a second read for the backup copy.
// With `keep_backup` false the rolling backup is deleted instead, before the
// rename, so no moment exists at which the old generation survives beside the
// new one (used when a re-key must leave nothing the old keys open).
void write_vault_atomically(const std::string& vault_path, const std::string& backup_path,
                            std::string_view data,
                            const std::optional<std::string>& current = std::nullopt,
                            bool keep_backup = true);

// Owner-only atomic replace through a uniquely named temporary file in the
// target's directory (prefix `tmp_prefix`), mode 0600. No backup.
void atomic_replace(const std::string& path, std::string_view data,
                    const std::string& tmp_prefix = ".tarnu-");

// The sync/backup write: creates the parent directories, writes `path + ".tmp"`,
// fsync, mode 0600, rename over `path`, mode 0600.
void _atomic_write(const std::string& path, std::string_view data);

// Writes bytes to an open descriptor completely (FileError on failure).
void write_all(int fd, std::string_view data, const std::string& path);

// Creates or truncates `path` with mode 0600 and writes `data` (no rename); used
// for the rolling backup, plaintext exports and files a user asked for by name.
void write_private_file(const std::string& path, std::string_view data);

}  // namespace tarnu
