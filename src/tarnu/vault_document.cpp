#include "tarnu/vault_document.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "base/text.h"
#include "crypto/crypto.h"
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

using BundleSpans = std::vector<std::pair<std::string_view, std::string_view>>;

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
    // One pass: the first byte that is not plain must be the closing quote.
    const std::size_t run = plain_json_run(p, end);
    if (p + run == end || p[run] != '"') return false;
    out = std::string_view(p, run);
    p += run + 1;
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
  // `{"<id>": {"<member>": "<plain text>", …}, …}`; each agent's blob text
  // (where it starts and ends) into `spans` when given.
  bool bundles_value(BundleSpans* spans = nullptr) {
    std::string_view text;
    if (!take('{')) return false;
    if (take('}')) return true;
    do {
      std::string_view id;
      if (!plain_text(id) || !take(':')) return false;
      spaces();
      const char* from = p;
      if (!take('{')) return false;
      if (!take('}')) {
        do {
          if (!plain_text(text) || !take(':') || !plain_text(text)) return false;
        } while (take(','));
        if (!take('}')) return false;
      }
      if (spans != nullptr) spans->emplace_back(id, std::string_view(from, static_cast<std::size_t>(p - from)));
    } while (take(','));
    return take('}');
  }

  // ---- The entry records as this program writes them ----
  bool key(const char* name) {
    std::string_view k;
    return plain_text(k) && k == name && take(':');
  }
  bool null_literal() {
    spaces();
    if (end - p < 4 || std::memcmp(p, "null", 4) != 0) return false;
    p += 4;
    return true;
  }
  // `{"nonce": "<plain>", "ciphertext": "<plain>"}`.
  bool blob(BlobView& b) {
    std::string_view nonce, ciphertext;
    if (!take('{') || !key("nonce") || !plain_text(nonce) || !take(',') || !key("ciphertext") ||
        !plain_text(ciphertext) || !take('}'))
      return false;
    b.null = false;
    b.valid = true;
    b.nonce = nonce;
    b.ciphertext = ciphertext;
    return true;
  }
  // `{"id": "<plain>", "meta": <blob>, "secret": <blob>, "totp": <blob> or
  // null, "pending": null}`: a committed record exactly as written.
  bool committed_record(RecordView& v) {
    std::string_view id;
    if (!take('{') || !key("id") || !plain_text(id) || !take(',') || !key("meta") || !blob(v.meta) ||
        !take(',') || !key("secret") || !blob(v.secret) || !take(',') || !key("totp"))
      return false;
    if (!null_literal() && !blob(v.totp)) return false;
    if (!take(',') || !key("pending") || !null_literal() || !take('}')) return false;
    v.id = id;
    v.id_is_text = true;
    v.pending = false;
    return true;
  }
};

using Cuts = std::vector<std::pair<std::size_t, std::size_t>>;

// Where each top-level `bundles` value stands in the text, when it has the
// shape above; nullopt when the text is not of that shape (the full parse then
// reads it, or gives its reason). A value that is already `{}` is no cut.
std::optional<Cuts> bundle_cuts(std::string_view text, BundleSpans* spans = nullptr) {
  Scanner in{text.data(), text.data() + text.size()};
  Cuts cut;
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
        // A repeated member: the last one is the one read.
        if (spans != nullptr) spans->clear();
        if (!in.bundles_value(spans)) return std::nullopt;
        const std::size_t to = static_cast<std::size_t>(in.p - text.data());
        if (text.substr(from, to - from) != "{}") cut.emplace_back(from, to);
      } else if (!in.skip_value()) {
        return std::nullopt;
      }
    } while (in.take(','));
  }
  if (!in.take('}')) return std::nullopt;
  in.spaces();
  if (in.p != in.end) return std::nullopt;
  return cut;
}

// Calls `piece` with the successive parts of the text with every cut value
// replaced by `{}`.
template <class Piece>
void each_piece(std::string_view text, const Cuts& cuts, Piece&& piece) {
  std::size_t at = 0;
  for (const auto& [from, to] : cuts) {
    piece(text.substr(at, from - at));
    piece(std::string_view("{}"));
    at = to;
  }
  piece(text.substr(at));
}

// The document text with each top-level `bundles` value replaced by `{}`, or
// nullopt when there is nothing to leave out or the text is not of that shape.
std::optional<std::string> without_bundles(const std::string& text, BundleSpans& spans) {
  const std::optional<Cuts> cuts = bundle_cuts(text, &spans);
  if (!cuts || cuts->empty()) {
    spans.clear();
    return std::nullopt;
  }
  std::size_t kept = text.size() + simdjson::SIMDJSON_PADDING;
  for (const auto& [from, to] : *cuts) kept -= to - from;
  std::string out;
  out.reserve(kept + 2 * cuts->size());
  each_piece(text, *cuts, [&](std::string_view piece) { out.append(piece); });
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

Bytes generation_digest(std::string_view text) {
  const std::optional<Cuts> cuts = bundle_cuts(text);
  if (!cuts || cuts->empty()) return crypto::sha256(text);
  crypto::Sha256 hash;
  each_piece(text, *cuts, [&](std::string_view piece) { hash.update(piece); });
  return hash.finish();
}

std::optional<HeaderSpans> scan_vault_header(std::string_view text) {
  Scanner in{text.data(), text.data() + text.size()};
  HeaderSpans out;
  bool have_format = false, have_version = false, have_slots = false;
  std::vector<std::string_view> keys;
  if (!in.take('{')) return std::nullopt;
  if (in.peek('}')) return std::nullopt;
  do {
    std::string_view key;
    if (!in.plain_text(key) || !in.take(':')) return std::nullopt;
    for (std::string_view seen : keys)
      if (seen == key) return std::nullopt;  // a repeated key: the parser's rule decides
    keys.push_back(key);
    in.spaces();
    const char* from = in.p;
    if (!in.skip_value()) return std::nullopt;
    const std::string_view value(from, static_cast<std::size_t>(in.p - from));
    if (key == "format") {
      out.format = value;
      have_format = true;
    } else if (key == "version") {
      out.version = value;
      have_version = true;
    } else if (key == "slots") {
      out.slots = value;
      have_slots = true;
    }
    // The rest (the records, the bundles) is not looked at: a key repeated
    // further on is the full parse's to resolve, and the unlock compares the
    // slot it derived with against the one that parse gives.
    if (have_format && have_version && have_slots) return out;
  } while (in.take(','));
  return std::nullopt;
}

VaultDocument::VaultDocument(std::string bytes, Bundles bundles)
    : bytes_(std::move(bytes)), text_(bytes_), bundles_left_out_(bundles == Bundles::LeaveOut) {
  read();
}

VaultDocument::VaultDocument(std::string_view text, Bundles bundles, Borrow)
    : text_(text), bundles_left_out_(bundles == Bundles::LeaveOut) {
  read();
}

void VaultDocument::read() {
  if (read_written_shape()) return;
  // The whole-text parse keeps views into a text of its own.
  if (bytes_.data() != text_.data()) {
    bytes_.reserve(text_.size() + simdjson::SIMDJSON_PADDING);
    bytes_.assign(text_);
    text_ = bytes_;
  }
  // Anything else: the whole text through the parser, as before.
  records_.clear();
  record_elements_.clear();
  parsed_record_.clear();
  other_docs_.clear();
  bundle_spans_.clear();
  digest_cuts_.clear();
  if (bundles_left_out_) parsed_ = without_bundles(bytes_, bundle_spans_);
  bundles_cut_out_ = parsed_.has_value();
  const std::string& text = parsed_ ? *parsed_ : bytes_;
  const bool padded = text.capacity() >= text.size() + simdjson::SIMDJSON_PADDING;
  if (auto err = parser_.parse(text.data(), text.size(), !padded).get(root_))
    throw JsonParseError(simdjson::error_message(err));
  read_root(true);
}

// Builds the header from the parsed root and, when `records` is set, walks
// the entry list in place.
void VaultDocument::read_root(bool records) {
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
  if (!have_entries || !records) return;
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
    records_.push_back(view_of(el, record_elements_.size()));
    record_elements_.push_back(el);
  }
}

RecordView VaultDocument::view_of(simdjson::dom::element el, std::size_t index) {
  RecordView v;
  v.index = index;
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
  return v;
}

// ---- Reading a file of the shape this program writes ----
//
// Committed records are read where they stand in the text, without a parse
// tree: their every text is plain ASCII and their layout fixed, checked byte
// for byte. Any other record (a pending one, one written by hand) is parsed
// on its own; the header is parsed with the records (and, left out, the
// bundles) cut out of the text. Anything unexpected gives false, and the
// whole text is then parsed as before, so both ways read the same document.
bool VaultDocument::read_written_shape() {
  const char* base = text_.data();
  Scanner in{base, base + text_.size()};
  const auto at = [&](const char* q) { return static_cast<std::size_t>(q - base); };
  std::optional<std::pair<std::size_t, std::size_t>> entries_cut, core_cut;
  BlobView core;
  Cuts bundles_cut;
  bool bundles_shaped = true;
  std::vector<std::pair<std::size_t, std::string_view>> others;  // record index, its text
  if (!in.take('{') || in.peek('}')) return false;
  do {
    std::string_view key;
    if (!in.plain_text(key) || !in.take(':')) return false;
    in.spaces();
    const std::size_t from = at(in.p);
    if (key == "entries") {
      if (entries_cut || !in.take('[')) return false;
      if (!in.take(']')) {
        do {
          RecordView v;
          v.index = records_.size();
          Scanner record = in;
          if (record.committed_record(v)) {
            in = record;
          } else {
            in.spaces();
            const char* start = in.p;
            if (!in.skip_value()) return false;
            others.emplace_back(v.index, std::string_view(start, static_cast<std::size_t>(in.p - start)));
          }
          records_.push_back(v);
        } while (in.take(','));
        if (!in.take(']')) return false;
      }
      entries_cut.emplace(from, at(in.p));
    } else if (key == "core") {
      // The core blob (megabytes on a large vault) goes into the header as
      // its two texts, not through the parser.
      if (core_cut) return false;
      Scanner blob = in;
      if (blob.blob(core)) {
        in = blob;
        core_cut.emplace(from, at(in.p));
      } else if (!in.skip_value()) {
        return false;
      }
    } else if (key == "bundles" && bundles_left_out_) {
      Scanner bundles = in;
      BundleSpans spans;
      if (bundles.bundles_value(&spans)) {
        in = bundles;
        bundles_cut.emplace_back(from, at(in.p));
        bundle_spans_ = std::move(spans);  // a repeated member: the last one is read
      } else {
        if (!in.skip_value()) return false;
        bundles_shaped = false;
      }
    } else if (!in.skip_value()) {
      return false;
    }
  } while (in.take(','));
  if (!in.take('}')) return false;
  in.spaces();
  if (in.p != in.end || !entries_cut) return false;
  // Bundles are left out only when every one has the written shape, as the
  // whole-text reading does.
  if (!bundles_shaped) {
    bundles_cut.clear();
    bundle_spans_.clear();
  }
  for (const auto& [from, to] : bundles_cut)
    if (text_.substr(from, to - from) != "{}") digest_cuts_.emplace_back(from, to);

  // The other records, each parsed on its own (two levels shallower than the
  // whole document allows, as they stand two levels deep in it).
  record_elements_.resize(records_.size());
  parsed_record_.assign(records_.size(), 0);
  if (!others.empty()) {
    simdjson::dom::parser parser;
    if (parser.allocate(4096, simdjson::DEFAULT_MAX_DEPTH - 2)) return false;
    for (const auto& [index, text] : others) {
      simdjson::dom::document& doc = other_docs_.emplace_back();
      if (parser.parse_into_document(doc, reinterpret_cast<const uint8_t*>(text.data()), text.size())
              .error())
        return false;
      const simdjson::dom::element el = doc.root();
      records_[index] = view_of(el, index);
      record_elements_[index] = el;
      parsed_record_[index] = 1;
    }
  }

  // The header: the text with the records as `[]` and the bundles as `{}`.
  Cuts cuts = bundles_cut;
  cuts.push_back(*entries_cut);
  if (core_cut) cuts.push_back(*core_cut);
  std::sort(cuts.begin(), cuts.end());
  std::string header;
  header.reserve(16384 + simdjson::SIMDJSON_PADDING);
  std::size_t done = 0;
  for (const auto& [from, to] : cuts) {
    header.append(text_, done, from - done);
    header += from == entries_cut->first ? "[]" : "{}";
    done = to;
  }
  header.append(text_, done, std::string::npos);
  if (header.capacity() < header.size() + simdjson::SIMDJSON_PADDING)
    header.reserve(header.size() + simdjson::SIMDJSON_PADDING);
  if (parser_.parse(header.data(), header.size(), false).get(root_)) return false;
  read_root(false);
  if (core_cut) {
    Json blob = Json::object();
    json_append(blob, "nonce", std::string(core.nonce));
    json_append(blob, "ciphertext", std::string(core.ciphertext));
    header_["core"] = std::move(blob);
  }
  bundles_cut_out_ = !bundles_cut.empty();
  fast_ = true;
  return true;
}

Bytes VaultDocument::generation_digest() const {
  if (!bundles_left_out_) return tarnu::generation_digest(text_);
  if (fast_) {
    crypto::Sha256 hash;
    each_piece(text_, digest_cuts_, [&](std::string_view piece) { hash.update(piece); });
    return hash.finish();
  }
  // Left out, `parsed_` is the text with bundles as `{}`, or absent when the
  // text had nothing to leave out or another shape: the whole text counts.
  return crypto::sha256(parsed_ ? std::string_view(*parsed_) : text_);
}

Json VaultDocument::bundle(const std::string& agent_id) const {
  if (!bundles_cut_out_) return json_member(json_member(header_, "bundles"), agent_id.c_str());
  // Left out of the header: the last blob under that id, read from its text.
  for (auto it = bundle_spans_.rbegin(); it != bundle_spans_.rend(); ++it)
    if (it->first == agent_id) return json_loads(it->second);
  return Json();
}

std::optional<BlobView> VaultDocument::bundle_view(const std::string& agent_id) const {
  if (!bundles_cut_out_) return std::nullopt;
  for (auto it = bundle_spans_.rbegin(); it != bundle_spans_.rend(); ++it) {
    if (it->first != agent_id) continue;
    const std::string_view text = it->second;
    Scanner in{text.data(), text.data() + text.size()};
    BlobView b;
    if (!in.blob(b)) return std::nullopt;
    in.spaces();
    if (in.p != in.end) return std::nullopt;
    return b;
  }
  return std::nullopt;
}

Json VaultDocument::record_json(std::size_t index) const {
  const RecordView& v = records_.at(index);
  if (!fast_ || parsed_record_[index]) return json_from_dom(record_elements_[index]);
  // A committed record read in place: the same value, built from its texts.
  const auto blob = [](const BlobView& b) -> Json {
    if (b.null) return Json();
    Json out = Json::object();
    json_append(out, "nonce", std::string(b.nonce));
    json_append(out, "ciphertext", std::string(b.ciphertext));
    return out;
  };
  Json rec = Json::object();
  json_append(rec, "id", std::string(v.id));
  json_append(rec, "meta", blob(v.meta));
  json_append(rec, "secret", blob(v.secret));
  json_append(rec, "totp", blob(v.totp));
  json_append(rec, "pending", nullptr);
  return rec;
}

Json VaultDocument::full() const {
  if (!parsed_ && !fast_) return json_from_dom(root_);
  // What was left out is wanted after all (an older format, a writer that
  // needs the whole document): the whole text.
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (auto err = parser.parse(text_.data(), text_.size()).get(root))
    throw JsonParseError(simdjson::error_message(err));
  return json_from_dom(root);
}

}  // namespace tarnu
