// What device and pairing code share: reading an owner-only key file, the
// checks on ids and public keys read from outside, and the registry's gate.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "crypto/crypto.h"
#include "json/json.h"
#include "tarnu/tarnu.h"

namespace tarnu::key_material {

// How a key file failed to open, before its content is looked at.
enum class KeyFileProblem { Missing, Link, NotRegular, OtherOwner, GroupOther, Unreadable };

struct KeyFileRead {
  std::optional<std::string> text;  // set when the file was read
  KeyFileProblem problem = KeyFileProblem::Missing;
  std::string detail;  // the mode as three octal digits, or the reason
};

// Opens `path` without following a link or blocking on a FIFO and reads at
// most MAX_KEY_FILE_BYTES from a regular file of this user that no group or
// other bit opens.
KeyFileRead read_key_file(const std::string& path);

// The message of an open problem for "device key file" / "pairing key file".
// Missing is the caller's own message.
std::string problem_message(const std::string& kind, const std::string& path,
                            const KeyFileRead& read);

// 32 lowercase hex digits: the only form an id may take, so that one device
// or target cannot get a second record under another spelling.
bool is_id(const std::string& text);

// A member read as an integer, `fallback` when it is not a whole number.
int64_t int_member(const Json& obj, const char* key, int64_t fallback = 0);

// Base64 text decoded, or nullopt (not text, not strict base64).
std::optional<Bytes> b64_member(const Json& obj, const char* key);

// True for an X25519 public key that yields no shared secret (a low-order
// point, all zeros included): sealing to it would fail or leak.
bool x25519_low_order(const Bytes& pub);

// The registry gate: unlocks when needed, then refuses any principal but the
// human ("agent sessions cannot {action}").
void require_human_vault(Tarnu& vault, const std::string& action);

// The keys of a registry object, sorted.
std::vector<std::string> sorted_ids(const Json& registry);

}  // namespace tarnu::key_material
