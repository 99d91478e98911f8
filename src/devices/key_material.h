// What device and pairing code share: reading an owner-only key file, the
// checks on ids and public keys read from outside, and the registry's gate.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "crypto/crypto.h"
#include "crypto/secret.h"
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

// The key file at `path` as a JSON document of `format`, version 1. The file's
// text is wiped once parsed. Failures raise Error: `missing` when there is no
// file, the open problem, "{kind} is unreadable: …", "{kind} has an
// unsupported format".
template <class Error>
Json load_key_document(const std::string& path, const std::string& kind, const char* format,
                       const std::string& missing) {
  KeyFileRead read = read_key_file(path);
  if (!read.text) {
    if (read.problem == KeyFileProblem::Missing) throw Error(missing);
    throw Error(problem_message(kind, path, read));
  }
  std::string& text = *read.text;
  const auto wipe_text = wipe_on_exit(text);
  Json doc;
  try {
    if (!is_valid_utf8(text)) throw ValueError("not valid UTF-8");
    doc = json_loads(text);
  } catch (const std::exception& e) {
    throw Error(kind + " is unreadable: " + e.what());
  }
  if (!doc.is_object() || json_member(doc, "format") != format ||
      !(json_member(doc, "version").is_number_integer() && doc["version"].get<int64_t>() == 1))
    throw Error(kind + " has an unsupported format");
  return doc;
}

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

// The refusal of a label longer than MAX_LABEL_CHARS ("{what} label is
// longer than 64 characters"), or nullopt. A label is never shortened, so what
// is stored is what its owner chose.
std::optional<std::string> label_refusal(const std::string& what, const std::string& label);

// The keys of a registry object, sorted.
std::vector<std::string> sorted_ids(const Json& registry);

}  // namespace tarnu::key_material
