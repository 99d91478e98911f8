// Reading a vault file without building a JSON tree for every entry record.
//
// An unlock must hash and decrypt every record; building an ordered JSON value
// for each record first would cost more than the decryption itself on a large
// vault. The document is parsed once; the header members become JSON values and
// the entry records are visited as views into the parsed text.
#pragma once

#include <simdjson.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"

namespace tarnu {

// One encrypted blob as it stands in the file (base64 texts).
struct BlobView {
  bool null = true;   // member absent or null
  bool valid = true;  // present but not an object with two texts
  std::string_view nonce;
  std::string_view ciphertext;
};

// One record of the file's `entries` list.
struct RecordView {
  std::string_view id;  // empty when absent or not a text
  bool id_is_text = false;
  bool pending = false;  // `pending` present and not null
  BlobView meta, secret, totp;
  std::size_t index = 0;  // position in `entries`
};

class VaultDocument {
 public:
  // Whether the agents' bundles are read: an unlock has no use for them
  // (each save issues them afresh), and with agents they are most of the file.
  enum class Bundles { Read, LeaveOut };
  // Parses the file text (JsonParseError with the parser's reason). Leaving
  // the bundles out changes nothing but `header()["bundles"]` (then `{}`),
  // and only when they have the shape this program writes; `full()` and
  // `bytes()` are always the whole text.
  explicit VaultDocument(std::string bytes, Bundles bundles = Bundles::Read);
  VaultDocument(const VaultDocument&) = delete;
  VaultDocument& operator=(const VaultDocument&) = delete;

  // Every top-level member except `entries`, in file order. When the top level
  // is not an object, the whole value.
  const Json& header() const { return header_; }
  const std::vector<RecordView>& records() const { return records_; }
  // The record at `index` as a JSON value, exactly as read.
  Json record_json(std::size_t index) const;
  // The whole document as a JSON value.
  Json full() const;
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
  std::optional<std::string> parsed_;  // the text without bundles, when they were left out
  simdjson::dom::parser parser_;
  simdjson::dom::element root_;
  Json header_;
  std::vector<simdjson::dom::element> record_elements_;
  std::vector<RecordView> records_;
};

}  // namespace tarnu
