// Sync bundles and the folder provider.
//
// A sync folder is any directory a file-sync service or a shared drive carries
// between machines. Everything placed in it is ciphertext or public data, and
// everything read from it is hostile until checked: the provider keeps every
// name inside the folder (no "..", no absolute names, no symbolic link on the
// way), reads only regular files under a size cap, and writes only through an
// exclusive unique temporary renamed into place.
//
// A bundle is one content-addressed JSON object carrying the vault file's
// bytes and its two sidecars (audit log, anchor), each bound by its own
// SHA-256, with the absence of a sidecar stated as null. Its bundle hash names
// the exact bytes of all three files.
//
// Errors: SyncError (nothing was overwritten), SyncCorrupt (folder data failed
// a check; local files untouched), SyncConflict; FileError for file-system
// failures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/json.h"

namespace tarnu {

constexpr const char* BUNDLE_FORMAT = "TNBND";
// Largest bundle file read from the folder: a whole vault (MAX_VAULT_FILE_BYTES)
// in base64 plus its sidecars would exceed it only for vaults no one has.
constexpr std::size_t MAX_BUNDLE_FILE_BYTES = std::size_t{512} << 20;
// Largest manifest read: a commit is about 400 bytes, so this holds a
// quarter of a million pushes.
constexpr std::size_t MAX_MANIFEST_BYTES = std::size_t{128} << 20;
// Largest sync state read (a local file, but a sync state of this size
// would be a planted one).
constexpr std::size_t MAX_STATE_BYTES = std::size_t{16} << 20;
// The three components of a bundle, in their fixed order.
inline const std::vector<std::string>& bundle_component_names() {
  static const std::vector<std::string> names{"vault", "audit", "anchor"};
  return names;
}

// SHA-256 as 64 lowercase hex digits.
std::string _sha(std::string_view bytes);
// 64 lowercase hex digits: the only form a bundle hash may take before it is
// used in a file name or compared.
bool is_bundle_hash(const Json& v);

// The only way sync touches the folder. Names are relative paths with "/".
class FolderProvider {
 public:
  // The root made absolute, its symbolic links resolved when it exists;
  // nothing is created.
  explicit FolderProvider(const std::string& root);
  const std::string& root() const { return root_; }

  // The file's bytes (at most `max_bytes`), or nullopt when there is none.
  // SyncCorrupt when the file or a folder on its way is a symbolic link or not
  // a regular file, or when it is larger than the cap.
  std::optional<std::string> read(const std::string& name,
                                  std::size_t max_bytes = MAX_BUNDLE_FILE_BYTES) const;
  // Creates missing folders (mode 0700, the root too when it is missing),
  // then replaces the file through an exclusive unique temporary (mode 0600),
  // fsync and rename. Called under the vault lock: the stale temporaries of
  // killed writes in the file's folder are removed first
  // (remove_stale_temporaries).
  void write_atomic(const std::string& name, std::string_view data) const;
  // Removes the file; a missing file or a failure is ignored. Never follows a
  // link on the way.
  void remove(const std::string& name) const;
  bool exists(const std::string& name) const;
  // A name not yet taken for `stem`-{seconds}.json (then -2, -3, …), for a
  // file set aside: a name made from the time is never written over.
  std::string free_name(const std::string& stem, int64_t seconds) const;
  // The entries of the folder `prefix` (the root when empty), sorted, as
  // "prefix/entry"; empty when it is no folder.
  std::vector<std::string> list_names(const std::string& prefix = "") const;

  // The absolute path of a name, which must stay inside the root:
  // SyncError "provider path escapes its root: {name!r}".
  std::string _path(const std::string& name) const;

 private:
  // SyncCorrupt when a component between the root and `name` (the last one
  // included when `include_last`) is a symbolic link.
  void refuse_links(const std::string& name, bool include_last) const;

  std::string root_;
};

// The vault file's plaintext header {format, version, vault_id}: SyncCorrupt
// for unreadable JSON, a bad format token or no vault id; SyncError for a
// version other than 3 (a human unlock migrates it).
Json vault_header(std::string_view vault_bytes);
// The vault id of a parsed vault header, with the probe's refusals (not a
// vault, not format 3, no id).
std::string header_vault_id(const Json& header);

// SHA-256 over "tnbnd:v1" and, per component, 0x00 name 0x00 and its sha256 or "-".
std::string bundle_hash_of(const Json& components);
// The bundle of the vault at `vault_path` and its sidecars (read with the
// vault's size cap). SyncError "no vault file at {path}" and the header refusals.
Json build_bundle(const std::string& vault_path);
// The same bundle without the `data` members: what a hash comparison needs,
// without encoding megabytes of vault.
Json build_bundle_summary(const std::string& vault_path);
// The three files a bundle carries, as read from beside a vault.
struct LocalFiles {
  std::string vault;
  std::optional<std::string> audit, anchor;
};
// The vault file and its sidecars, nullopt without a vault file.
std::optional<LocalFiles> read_local_files(const std::string& vault_path);
// build_bundle_summary of files already read (the header probe's refusals).
Json bundle_summary_of(const LocalFiles& files);
// bundle_file_text of the full bundle of `files`, whose summary is `summary`.
std::string bundle_file_text_of(const LocalFiles& files, const Json& summary);
// Checks any JSON value as a bundle and returns its recomputed bundle hash.
// SyncCorrupt for every refusal (and the header probe's refusals).
std::string verify_bundle(const Json& bundle);
// The same, also handing out the decoded bytes of each component (vault,
// audit, anchor; nullopt for a null one), so a caller that installs the
// bundle does not decode it twice.
std::string verify_bundle(const Json& bundle, std::vector<std::optional<std::vector<uint8_t>>>* decoded);
// The raw bytes of a component of a verified bundle, nullopt when it is null.
std::optional<std::string> bundle_component(const Json& bundle, const std::string& name);
// The text a bundle is stored as (default JSON form).
std::string bundle_file_text(const Json& bundle);
// The provider name of a bundle: "bundles/{hash}.json".
std::string bundle_name(const std::string& bundle_hash);

// How two hash-chained logs relate: "equal", "local-extends", "remote-extends"
// or "forked" (a line-by-line comparison; the MACs are checked at unlock).
std::string audit_relation(std::string_view local, std::string_view remote);

}  // namespace tarnu
