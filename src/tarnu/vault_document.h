// Reading a vault file without building a JSON tree for every entry record.
//
// An unlock must hash and decrypt every record; building an ordered JSON value
// for each record first would cost more than the decryption itself on a large
// vault. The document is parsed once; the header members become JSON values and
// the entry records are visited as views into the parsed text.
#pragma once

#include <simdjson.h>

#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/crypto.h"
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

// The digest that names one generation of a vault file: SHA-256 of its text
// with the agents' bundles read as `{}` when they have the shape this program
// writes. Every save issues them afresh from the rest of the file (and nothing
// else changes them), so the rest tells generations apart, and a vault with
// agents, where they are most of the file, is not hashed whole at every
// unlock and save.
Bytes generation_digest(std::string_view text);

// The top-level `format`, `version` and `slots` values of a vault text, found
// by reading only as far as the last of them, so the key derivation can run
// (and give its 64 MiB back) before the whole document is parsed. Each is the
// raw text of the value, unchecked. nullopt when the text does not start as
// an object with plain keys holding all three before any key repeats: the
// full parse then decides alone.
struct HeaderSpans {
  std::string_view format, version, slots;
};
std::optional<HeaderSpans> scan_vault_header(std::string_view text);
// How much of a vault file's start the scan is given before the file is read
// whole: the slots lead the file and fit in it many times over (a text cut
// short inside them only means the scan finds nothing).
constexpr std::size_t VAULT_HEAD_SCAN_BYTES = std::size_t{256} << 10;

// Keeps the text of a vault file as it is read, each top-level `bundles`
// value of the shape this program writes replaced by `{}`: the text that
// VaultDocument(…, Bundles::LeaveOut) reads of the whole file, without the
// megabytes of bundles ever being held in memory. feed() appends what it
// keeps of the next bytes to `kept`, and returns false (keeping nothing more)
// once a `bundles` value has another shape, when only the whole file will do.
// A text that is no JSON at all is passed on for the parser to refuse.
class BundleDropper {
 public:
  bool feed(std::string_view bytes, std::string& kept);
  // Whether what was kept lacks a bundles value (false once feed() gave up:
  // the whole file is read then).
  bool dropped() const { return dropped_; }

 private:
  enum class Mode : uint8_t { Structure, Text, Bundles };
  bool follow(std::string_view bytes, std::string& kept);
  bool structure(std::string_view bytes, std::size_t& i, std::string& kept, std::size_t& keep_from);
  void text(std::string_view bytes, std::size_t& i);
  bool bundles(std::string_view bytes, std::size_t& i);

  Mode mode_ = Mode::Structure;
  std::size_t depth_ = 0;
  std::size_t backslashes_ = 0;  // at the end of the text read so far
  bool expect_key_ = false;      // the next text at the top level is a member name
  bool in_key_ = false;          // the text being read is one
  std::string key_;              // its start (enough to tell "bundles")
  bool bundles_key_ = false;     // the last member name read was "bundles"
  bool await_value_ = false;     // after `"bundles":`, before its value
  uint8_t state_ = 0;            // where in a bundles value
  bool in_text_ = false;         // inside a text of a bundles value
  bool dropped_ = false;
};

class VaultDocument {
 public:
  // Whether the agents' bundles are read: an unlock has no use for them
  // (each save issues them afresh), and with agents they are most of the file.
  enum class Bundles { Read, LeaveOut };
  // Parses the file text (JsonParseError with the parser's reason). Leaving
  // the bundles out changes nothing but `header()["bundles"]` (then `{}`),
  // and only when they have the shape this program writes; `bundle()` still
  // gives each one, and `full()` and `bytes()` are always the whole text.
  explicit VaultDocument(std::string bytes, Bundles bundles = Bundles::Read);
  // Reads `text` where it lies, without a copy of its own when it has the
  // written shape: the caller keeps it alive and unchanged as long as the
  // document (records and bundle views point into it).
  struct Borrow {};
  VaultDocument(std::string_view text, Bundles bundles, Borrow);
  VaultDocument(const VaultDocument&) = delete;
  VaultDocument& operator=(const VaultDocument&) = delete;

  // Every top-level member except `entries`, in file order. When the top level
  // is not an object, the whole value.
  const Json& header() const { return header_; }
  const std::vector<RecordView>& records() const { return records_; }
  // The record at `index` as a JSON value, exactly as read.
  Json record_json(std::size_t index) const;
  // The blob of `bundles` under an agent id (null when there is none), also
  // when the bundles were left out of the header.
  Json bundle(const std::string& agent_id) const;
  // The same as texts where they stand in the file, when the bundles were
  // left out and that blob is exactly {"nonce", "ciphertext"}; nullopt
  // otherwise (bundle() then tells).
  std::optional<BlobView> bundle_view(const std::string& agent_id) const;
  // The whole document as a JSON value.
  Json full() const;
  std::string_view bytes() const { return text_; }
  // generation_digest(bytes()), from what was already found while reading.
  Bytes generation_digest() const;

 private:
  using Spans = std::vector<std::pair<std::size_t, std::size_t>>;
  void read();
  bool read_written_shape();
  void read_root(bool records);
  static RecordView view_of(simdjson::dom::element el, std::size_t index);

  std::string bytes_;       // the text, when this document holds its own
  std::string_view text_;   // the text read: bytes_ or a borrowed one
  bool bundles_left_out_ = false;
  bool fast_ = false;             // read by read_written_shape
  bool bundles_cut_out_ = false;  // `bundles` is not in the header but in bundle_spans_
  std::optional<std::string> parsed_;  // the text without bundles, when they were left out
  simdjson::dom::parser parser_;
  simdjson::dom::element root_;
  Json header_;
  std::vector<simdjson::dom::element> record_elements_;
  std::vector<char> parsed_record_;  // record_elements_[i] holds record i (read_written_shape)
  std::deque<simdjson::dom::document> other_docs_;
  std::vector<RecordView> records_;
  std::vector<std::pair<std::string_view, std::string_view>> bundle_spans_;  // agent id, blob text
  Spans digest_cuts_;  // the bundles values the generation digest reads as `{}`
};

}  // namespace tarnu
