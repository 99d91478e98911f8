// What the package files share and the tests reach.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <simdjson.h>

#include "backup/backup_pkg.h"

namespace tarnu::backup {

// The member as text, nullopt when absent or not a text.
std::optional<std::string> text_member(const Json& obj, const char* key);
// The canonical bytes a package's signature covers: the package without `signature`.
std::string signed_bytes(const Json& package);
// The vault id in the header of vault file bytes, refusing anything but a
// version 3 vault with an id (SyncCorrupt / SyncError with the header probe's
// messages). The whole text is parsed, as the probe's reader does, but only
// the header's members are looked at. With `padded`, `bytes` has
// simdjson::SIMDJSON_PADDING readable bytes past its end.
std::string probe_vault_id(simdjson::dom::parser& parser, std::string_view bytes, bool padded);
std::string probe_vault_id(const std::string& bytes);

// A package as read for inspection and import. The content's ciphertext is
// nearly all of a package, so it is held once where the file was read (and
// once more in the parser's storage) instead of being copied into the value:
// `value` has an empty text in its place. The one buffer then serves, in
// turn, as the signed message, the content's ciphertext and plaintext and
// the vault file's bytes, so a package of many megabytes costs little more
// memory than its own size twice.
struct LoadedPackage {
  // _parse_package's reading and refusals, in the same order.
  explicit LoadedPackage(std::string text);
  LoadedPackage(const LoadedPackage&) = delete;
  LoadedPackage& operator=(const LoadedPackage&) = delete;

  // The bytes `signature` covers (signed_bytes of the package as read),
  // built in `buffer`; valid until the buffer is used for something else.
  std::string_view signed_message();
  // The content's ciphertext text: in `buffer` once the signed message was
  // built there, otherwise in the parser's storage; nullopt when
  // content.ciphertext is not a text (then `value` holds it as read).
  std::optional<std::string_view> ciphertext() const;

  // Marks the buffer and the parser as taken over by the import's later
  // steps: the message and the ciphertext are gone.
  void consume() { stage = Stage::Consumed; }

  std::string buffer;  // always with SIMDJSON_PADDING bytes of room past what it holds
  simdjson::dom::parser parser;
  Json value;
  std::optional<std::string_view> lifted_ciphertext;  // in the parser's storage, until it parses again
  std::size_t ciphertext_at = std::string::npos;     // its place in `buffer`, when held there
  enum class Stage { Read, Message, Consumed } stage = Stage::Read;
  std::size_t message_length = 0;
};

LoadedPackage _read_package(const std::string& path);
// _verify_signature over a loaded package: the same refusals in the same order.
void _verify_signature(LoadedPackage& package);

// What an import writes once every check passed: the decoded members of the
// package and the target vault file as it stood.
struct ImportPlan {
  std::string_view vault;  // in the loaded package's buffer
  std::optional<std::string> audit, anchor;
  std::optional<std::string> existing;
  int64_t created_at = 0;
  std::string via, vault_id, source_fingerprint;
  int version = 0;
};
// Steps 2–15 of an import over a loaded package: every check, every member
// decoded, nothing written. The fuzz target runs exactly this. Uses the
// package's buffer and parser; the plan's vault lives in that buffer.
ImportPlan _check_import(LoadedPackage& package, const std::string& target_vault_path,
                         const ImportRequest& req);
// _load_package over text already read.
Json _parse_package(std::string_view text);

}  // namespace tarnu::backup
