// One pass over the agent audit log: every record parsed, its chain hash
// recomputed and, when keys are given, its MAC checked, on two threads for a
// long log. A human unlock reads the whole log, so this is on the path of
// every `get`; the common record shape (texts and integers, as this program
// writes them) is read without building a JSON value.

#include <simdjson.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>

#include "base/fileio.h"
#include "base/text.h"
#include "tarnu/internal.h"
#include "tarnu/parallel.h"

namespace tarnu {

namespace {

constexpr std::size_t kQuickMembers = 16;

// Value of a lowercase hex digit, or -1.
constexpr std::array<int8_t, 256> kHexValue = [] {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int c = '0'; c <= '9'; ++c) t[static_cast<std::size_t>(c)] = static_cast<int8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) t[static_cast<std::size_t>(c)] = static_cast<int8_t>(c - 'a' + 10);
  return t;
}();

// 64 lowercase hex digits into 32 bytes; false for anything else.
bool parse_digest(std::string_view hex, AuditDigest& out) {
  if (hex.size() != 64) return false;
  for (std::size_t i = 0; i < 32; ++i) {
    const int hi = kHexValue[static_cast<uint8_t>(hex[2 * i])];
    const int lo = kHexValue[static_cast<uint8_t>(hex[2 * i + 1])];
    if ((hi | lo) < 0) return false;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

// True when `hex` is exactly the lowercase hex text of `d`.
bool hex_equals(std::string_view hex, const AuditDigest& d) {
  static constexpr char kDigits[] = "0123456789abcdef";
  if (hex.size() != 64) return false;
  char text[64];
  for (std::size_t i = 0; i < 32; ++i) {
    text[2 * i] = kDigits[d[i] >> 4];
    text[2 * i + 1] = kDigits[d[i] & 15];
  }
  return std::memcmp(text, hex.data(), 64) == 0;
}

// A text as the JSON writer writes it (quotes and escapes included). Plain
// printable ASCII, what nearly every record holds, is copied as it is.
void append_json_text(std::string& out, std::string_view text) {
  if (!plain_json_text(text)) {
    out += dumps(Json(std::string(text)));
    return;
  }
  out += '"';
  out += text;
  out += '"';
}

// A record as the reader sees it: members sorted by key, values as texts (a
// number as its decimal digits). Views are valid during one visit only.
struct RecordView {
  struct Member {
    std::string_view key;
    std::string_view value;
    bool text;
  };
  Member members[kQuickMembers];
  char numbers[kQuickMembers][24];
  std::size_t n = 0;
  const Json* general = nullptr;

  std::optional<std::string_view> text(std::string_view key) const {
    if (general != nullptr) {
      const Json& v = json_member(*general, std::string(key).c_str());
      if (!v.is_string()) return std::nullopt;
      return std::string_view(v.get_ref<const std::string&>());
    }
    for (std::size_t i = 0; i < n; ++i)
      if (members[i].key == key) return members[i].text ? std::optional(members[i].value) : std::nullopt;
    return std::nullopt;
  }
  std::string display(std::string_view key) const {
    if (general != nullptr) return json_text(json_member(*general, std::string(key).c_str()));
    for (std::size_t i = 0; i < n; ++i)
      if (members[i].key == key) return std::string(members[i].value);
    return "";
  }
  Json author() const {
    if (general != nullptr) return json_member(*general, "agent");
    for (std::size_t i = 0; i < n; ++i)
      if (members[i].key == "agent")
        return members[i].text ? Json(std::string(members[i].value)) : json_loads(members[i].value);
    return Json();
  }
};

// Fills `view` from a line of the common shape: an object of at most 16
// members, each a text or an integer, no key twice. False for anything else
// (the caller then reads the line the general way). The line must be followed
// by simdjson's padding inside its buffer.
bool quick_view(simdjson::dom::parser& parser, const char* line, std::size_t len, RecordView& view) {
  using namespace simdjson;
  dom::element root;
  if (parser.parse(line, len, false).get(root) != SUCCESS) return false;
  dom::object obj;
  if (root.get_object().get(obj) != SUCCESS || obj.size() > kQuickMembers) return false;
  view.n = 0;
  view.general = nullptr;
  for (dom::key_value_pair member : obj) {
    RecordView::Member& m = view.members[view.n];
    m.key = member.key;
    switch (member.value.type()) {
      case dom::element_type::STRING:
        m.value = member.value.get_string().value_unsafe();
        m.text = true;
        break;
      case dom::element_type::INT64: {
        char* buf = view.numbers[view.n];
        const std::string digits = std::to_string(member.value.get_int64().value_unsafe());
        std::memcpy(buf, digits.data(), digits.size());
        m.value = std::string_view(buf, digits.size());
        m.text = false;
        break;
      }
      default:
        return false;
    }
    ++view.n;
  }
  std::sort(view.members, view.members + view.n,
            [](const RecordView::Member& a, const RecordView::Member& b) { return a.key < b.key; });
  for (std::size_t i = 1; i < view.n; ++i)
    if (view.members[i].key == view.members[i - 1].key) return false;
  return true;
}

// The chain hash of the record over its own `prev`, as raw bytes; false when
// `prev` is no text (such a record cannot be part of a chain).
bool chain_digest(const RecordView& view, std::string& body, AuditDigest& out) {
  const std::optional<std::string_view> prev = view.text("prev");
  if (!prev) return false;
  if (view.general != nullptr) {
    return parse_digest(audit_chain_hash(std::string(*prev), *view.general), out);
  }
  body.assign(prev->data(), prev->size());
  body += '{';
  bool first = true;
  for (std::size_t i = 0; i < view.n; ++i) {
    const RecordView::Member& m = view.members[i];
    if (m.key == "hash" || m.key == "mac") continue;
    if (!first) body += ',';
    first = false;
    append_json_text(body, m.key);
    body += ':';
    if (m.text)
      append_json_text(body, m.value);
    else
      body += m.value;
  }
  body += '}';
  crypto::sha256_into(reinterpret_cast<const uint8_t*>(body.data()), body.size(), out.data());
  return true;
}

using PreparedKeys = std::map<std::string, std::vector<std::unique_ptr<crypto::HmacSha256>>>;

PreparedKeys prepare(const AuditMacKeys& keys) {
  PreparedKeys out;
  for (const auto& [author, list] : keys)
    for (const SecretBytes& k : list) out[author].push_back(std::make_unique<crypto::HmacSha256>(k));
  return out;
}

void check_record(const RecordView& view, std::string& body, const PreparedKeys* keys, bool mac_due,
                  AuditRecordCheck& check) {
  const std::optional<std::string_view> hash = view.text("hash");
  check.hash_ok = hash && chain_digest(view, body, check.hash) && hex_equals(*hash, check.hash);
  const std::optional<std::string_view> prev = view.text("prev");
  check.prev_empty = prev && prev->empty();
  check.prev_ok = prev && parse_digest(*prev, check.prev);
  if (keys == nullptr || !mac_due) return;
  if (_mac_exempt_fields(view.text("agent"), view.text("action"), view.text("result"))) {
    check.mac = AuditRecordCheck::Mac::Exempt;
    return;
  }
  const Json author = view.author();
  auto found = author.is_string() ? keys->find(author.get<std::string>()) : keys->end();
  if (found == keys->end()) {
    check.mac = AuditRecordCheck::Mac::UnknownAuthor;
    check.author_repr = repr(author.is_null() ? Json("") : author);
    return;
  }
  const std::optional<std::string_view> mac = view.text("mac");
  bool any = false;
  if (mac && hash)
    for (const auto& m : found->second) any |= crypto::ct_equal(*mac, m->hex_mac(*hash));
  check.mac = any ? AuditRecordCheck::Mac::Ok : AuditRecordCheck::Mac::Bad;
}

}  // namespace

std::string _digest_hex(const AuditDigest& d) { return crypto::hex(d.data(), d.size()); }

std::optional<AuditDigest> _digest_of(const std::string& hex) {
  AuditDigest d{};
  if (!parse_digest(hex, d)) return std::nullopt;
  return d;
}

AuditLogPass _read_audit_log(const std::string& log_path, const AuditMacKeys* keys, int64_t mac_since,
                             const AuditRecordFormat* format, FileIdentity* identity) {
  AuditLogPass pass;
  std::optional<std::string> text = read_file(log_path, MAX_VAULT_FILE_BYTES, identity);
  if (!text) return pass;
  pass.exists = true;
  const std::size_t size = text->size();
  // The parser reads a little past each line; the padding keeps that inside
  // the buffer.
  text->append(simdjson::SIMDJSON_PADDING, ' ');
  struct Line {
    std::size_t start, len, no;
  };
  std::vector<Line> lines;
  std::size_t start = 0, no = 0;
  while (start < size) {
    const void* nl = std::memchr(text->data() + start, '\n', size - start);
    const std::size_t end = nl == nullptr ? size : static_cast<std::size_t>(static_cast<const char*>(nl) - text->data());
    ++no;
    if (!_blank_audit_line(std::string_view(text->data() + start, end - start))) lines.push_back({start, end - start, no});
    start = end + 1;
  }
  pass.checks.resize(lines.size());
  std::optional<std::string> errors[2];
  // Each half formats into its own text; the two are joined in order.
  std::string texts[2];
  split_in_two(lines.size(), [&](std::size_t from, std::size_t to) {
    // Each thread its own parser and prepared keys.
    simdjson::dom::parser parser;
    std::optional<PreparedKeys> prepared;
    if (keys != nullptr) prepared = prepare(*keys);
    std::string body;
    RecordView view;
    Json general;
    AuditRecordText record;
    for (std::size_t i = from; i < to; ++i) {
      const Line& l = lines[i];
      const char* p = text->data() + l.start;
      if (!quick_view(parser, p, l.len, view)) {
        // Any other shape, or no JSON object at all: the general reader gives
        // the parser's own reason.
        try {
          general = json_loads(std::string_view(p, l.len));
        } catch (const std::exception& e) {
          errors[from == 0 ? 0 : 1] = e.what();
          return;
        }
        if (!general.is_object()) {
          errors[from == 0 ? 0 : 1] = "line " + std::to_string(l.no) + " is not a JSON object";
          return;
        }
        view.n = 0;
        view.general = &general;
      }
      check_record(view, body, prepared ? &*prepared : nullptr, static_cast<int64_t>(i) >= mac_since,
                   pass.checks[i]);
      if (format != nullptr) {
        record.ts = view.display("ts");
        record.agent = view.display("agent");
        record.action = view.display("action");
        record.service = view.display("service");
        record.result = view.display("result");
        record.reason = view.display("reason");
        (*format)(texts[from == 0 ? 0 : 1], record);
      }
    }
  });
  for (const auto& e : errors)
    if (e) throw JsonParseError(*e);
  pass.text = std::move(texts[0]);
  pass.text += texts[1];
  return pass;
}

}  // namespace tarnu
