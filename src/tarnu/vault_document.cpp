#include "tarnu/vault_document.h"

#include <cstdint>
#include <cstring>

#include "base/text.h"
#include "json/json_dom.h"

namespace tarnu {
namespace {

// ---- Leaving `bundles` out of the parse ----
//
// The agents' bundles are most of a vault file with agents (every bundle
// carries a key and the metadata of each entry it covers), and an unlock has
// no use for them: every save issues them afresh. So the document is parsed
// without them when they have the one shape this program writes (an object of
// blobs whose texts are plain printable ASCII), checked here byte for byte;
// anything else is parsed in full as before.

bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

struct Scanner {
  const char* p;
  const char* end;

  void spaces() {
    while (p < end && is_space(*p)) ++p;
  }
  bool take(char c) {
    spaces();
    if (p == end || *p != c) return false;
    ++p;
    return true;
  }
  bool peek(char c) {
    spaces();
    return p < end && *p == c;
  }
  // A text of printable ASCII without escapes; its content in `out`.
  bool plain_text(std::string_view& out) {
    if (!take('"')) return false;
    const char* q = static_cast<const char*>(std::memchr(p, '"', static_cast<std::size_t>(end - p)));
    if (q == nullptr) return false;
    if (!plain_json_text(std::string_view(p, static_cast<std::size_t>(q - p)))) return false;
    out = std::string_view(p, static_cast<std::size_t>(q - p));
    p = q + 1;
    return true;
  }
  // Past any text, escapes and all (the full parse checks it later).
  bool skip_text() {
    ++p;  // the opening quote
    for (;;) {
      const char* q = static_cast<const char*>(std::memchr(p, '"', static_cast<std::size_t>(end - p)));
      if (q == nullptr) return false;
      std::size_t backslashes = 0;
      while (q - backslashes > p && q[-1 - static_cast<std::ptrdiff_t>(backslashes)] == '\\') ++backslashes;
      p = q + 1;
      if (backslashes % 2 == 0) return true;
    }
  }
  // Past any value: texts skipped whole, brackets counted.
  bool skip_value() {
    spaces();
    if (p == end) return false;
    if (*p == '"') return skip_text();
    if (*p != '{' && *p != '[') {
      while (p < end && *p != ',' && *p != '}' && *p != ']' && !is_space(*p)) ++p;
      return true;
    }
    std::size_t depth = 0;
    while (p < end) {
      const char c = *p;
      if (c == '"') {
        if (!skip_text()) return false;
        continue;
      }
      ++p;
      if (c == '{' || c == '[') ++depth;
      else if ((c == '}' || c == ']') && --depth == 0) return true;
    }
    return false;
  }
  // `{"<id>": {"<member>": "<plain text>", …}, …}`.
  bool bundles_value() {
    std::string_view text;
    if (!take('{')) return false;
    if (take('}')) return true;
    do {
      if (!plain_text(text) || !take(':') || !take('{')) return false;
      if (!take('}')) {
        do {
          if (!plain_text(text) || !take(':') || !plain_text(text)) return false;
        } while (take(','));
        if (!take('}')) return false;
      }
    } while (take(','));
    return take('}');
  }
};

// The document text with each top-level `bundles` value replaced by `{}`, or
// nullopt when there is nothing to leave out or the text is not of the shape
// above (the full parse then reads it, or gives its reason).
std::optional<std::string> without_bundles(const std::string& text) {
  Scanner in{text.data(), text.data() + text.size()};
  std::vector<std::pair<std::size_t, std::size_t>> cut;
  if (!in.take('{')) return std::nullopt;
  if (!in.peek('}')) {
    do {
      std::string_view key;
      in.spaces();
      if (in.p == in.end || *in.p != '"') return std::nullopt;
      const char* key_start = in.p;
      if (!in.skip_text()) return std::nullopt;
      key = std::string_view(key_start + 1, static_cast<std::size_t>(in.p - key_start - 2));
      if (!in.take(':')) return std::nullopt;
      in.spaces();
      const std::size_t from = static_cast<std::size_t>(in.p - text.data());
      if (key == "bundles") {
        if (!in.bundles_value()) return std::nullopt;
        cut.emplace_back(from, static_cast<std::size_t>(in.p - text.data()));
      } else if (!in.skip_value()) {
        return std::nullopt;
      }
    } while (in.take(','));
  }
  if (!in.take('}')) return std::nullopt;
  in.spaces();
  if (in.p != in.end || cut.empty()) return std::nullopt;
  std::string out;
  std::size_t kept = text.size() + simdjson::SIMDJSON_PADDING;
  for (const auto& [from, to] : cut) kept -= to - from;
  out.reserve(kept + 2 * cut.size());
  std::size_t at = 0;
  for (const auto& [from, to] : cut) {
    out.append(text, at, from - at);
    out += "{}";
    at = to;
  }
  out.append(text, at, std::string::npos);
  return out;
}

std::string_view text_of(simdjson::dom::element el) {
  std::string_view v;
  if (el.get_string().get(v)) return {};
  return v;
}

BlobView blob_of(simdjson::dom::object rec, const char* key) {
  BlobView b;
  simdjson::dom::element el;
  if (rec.at_key(key).get(el) || el.is_null()) return b;
  b.null = false;
  simdjson::dom::object obj;
  if (el.get_object().get(obj)) {
    b.valid = false;
    return b;
  }
  simdjson::dom::element n, c;
  if (obj.at_key("nonce").get(n) || obj.at_key("ciphertext").get(c) || !n.is_string() ||
      !c.is_string()) {
    b.valid = false;
    return b;
  }
  b.nonce = text_of(n);
  b.ciphertext = text_of(c);
  return b;
}

}  // namespace

VaultDocument::VaultDocument(std::string bytes, Bundles bundles) : bytes_(std::move(bytes)) {
  if (bundles == Bundles::LeaveOut) parsed_ = without_bundles(bytes_);
  const std::string& text = parsed_ ? *parsed_ : bytes_;
  const bool padded = text.capacity() >= text.size() + simdjson::SIMDJSON_PADDING;
  if (auto err = parser_.parse(text.data(), text.size(), !padded).get(root_))
    throw JsonParseError(simdjson::error_message(err));
  simdjson::dom::object top;
  if (root_.get_object().get(top)) {
    header_ = json_from_dom(root_);
    return;
  }
  // Header members through the common converter (one object without `entries`
  // keeps the repeated-key rule); the entry list is walked in place.
  header_ = Json::object();
  simdjson::dom::element entries;
  bool have_entries = false;
  for (simdjson::dom::key_value_pair kv : top) {
    if (kv.key == "entries") {
      entries = kv.value;  // a repeated member: the last one wins
      have_entries = true;
      continue;
    }
    Json value = json_from_dom(kv.value);
    auto it = header_.find(std::string(kv.key));
    if (it != header_.end()) *it = std::move(value);
    else json_append(header_, std::string(kv.key), std::move(value));
  }
  if (!have_entries) return;
  simdjson::dom::array list;
  if (entries.get_array().get(list)) {
    // Anything but a list (or null, read as an empty list) is kept for the
    // caller to refuse.
    if (!entries.is_null()) header_["entries"] = json_from_dom(entries);
    return;
  }
  record_elements_.reserve(list.size());
  records_.reserve(list.size());
  for (simdjson::dom::element el : list) {
    RecordView v;
    v.index = record_elements_.size();
    record_elements_.push_back(el);
    simdjson::dom::object rec;
    if (!el.get_object().get(rec)) {
      simdjson::dom::element id, pending;
      if (!rec.at_key("id").get(id) && id.is_string()) {
        v.id = text_of(id);
        v.id_is_text = true;
      }
      v.pending = !rec.at_key("pending").get(pending) && !pending.is_null();
      v.meta = blob_of(rec, "meta");
      v.secret = blob_of(rec, "secret");
      v.totp = blob_of(rec, "totp");
    } else {
      v.meta.null = false;
      v.meta.valid = false;
    }
    records_.push_back(v);
  }
}

Json VaultDocument::record_json(std::size_t index) const {
  return json_from_dom(record_elements_.at(index));
}

Json VaultDocument::full() const {
  if (!parsed_) return json_from_dom(root_);
  // What was left out is wanted after all (an older format): the whole text.
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (auto err = parser.parse(bytes_).get(root)) throw JsonParseError(simdjson::error_message(err));
  return json_from_dom(root);
}

}  // namespace tarnu
