/*
 * Turns Json values into text and JSON text back into Json values. On the way out, every public
 * writer ends in write_value, which walks the value recursively and takes its spacing and key
 * order from a Layout; dumps_split uses the same walk to leave one text out and report its place.
 * On the way in, simdjson parses the text and Converter copies its DOM into Json, either leniently
 * or strictly about repeated keys. Parsed elements point into the parser's storage, so each loader
 * finishes the conversion before that parser is used again.
 */
#include "json/json.h"

#include "json/json_dom.h"

#include "base/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <simdjson.h>

#include <unordered_map>
#include <vector>

namespace tarnu {
namespace {

// Decodes one UTF-8 sequence starting at s[i]; returns the code point and
// advances i, or returns -1 for an invalid or overlong sequence or a surrogate.
long decode_utf8(std::string_view s, std::size_t& i) {
  // Bytes are read as unsigned because char may be signed, and a negative lead byte would miss
  // every range test below.
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    ++i;
    return c;
  }
  int len;
  long cp;
  // Lead bytes 0xc0 and 0xc1 could only start overlong forms of ASCII, so the two-byte range
  // begins at 0xc2. A stray continuation byte falls through to the final else.
  if (c >= 0xc2 && c <= 0xdf) {
    len = 2;
    cp = c & 0x1f;
  } else if (c >= 0xe0 && c <= 0xef) {
    len = 3;
    cp = c & 0x0f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    len = 4;
    cp = c & 0x07;
  } else {
    return -1;
  }
  if (i + len > s.size()) return -1;
  // Each continuation byte adds six bits. For e2 82 ac, cp goes from 0x02 to 0x82 to 0x20ac. A
  // failure returns before i is advanced, so i still marks the start of the bad sequence.
  for (int k = 1; k < len; ++k) {
    unsigned char d = b(i + k);
    if ((d & 0xc0) != 0x80) return -1;
    cp = (cp << 6) | (d & 0x3f);
  }
  // The lead byte alone cannot rule out these cases: e0 80 80 is an overlong zero, ed a0 80 is the
  // surrogate U+D800, and f4 90 80 80 is 0x110000, beyond Unicode's last code point.
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
      (cp >= 0xd800 && cp <= 0xdfff))
    return -1;
  i += len;
  return cp;
}

void put_u(std::string& out, unsigned v) {
  static constexpr char digits[] = "0123456789abcdef";
  out += "\\u";
  out += digits[(v >> 12) & 15];
  out += digits[(v >> 8) & 15];
  out += digits[(v >> 4) & 15];
  out += digits[v & 15];
}

void write_text_body(std::string& out, std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // A run of characters written as they are (most of every text, and all
    // of a base64 blob) is appended at once.
    const std::size_t run = i + plain_json_run(s.data() + i, s.data() + s.size());
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      if (i == s.size()) break;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Printable ASCII is handled here as well, so a run that stops early costs a little speed but
    // does not change the output.
    if (c >= 0x20 && c < 0x7f) {
      if (c == '"') out += "\\\"";
      else if (c == '\\') out += "\\\\";
      else out += static_cast<char>(c);
      ++i;
      continue;
    }
    switch (c) {
      case '\b': out += "\\b"; ++i; continue;
      case '\f': out += "\\f"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      default: break;
    }
    long cp = decode_utf8(s, i);
    if (cp < 0) throw ValueError("text is not valid UTF-8");
    if (cp >= 0x10000) {
      long v = cp - 0x10000;
      put_u(out, static_cast<unsigned>(0xd800 + (v >> 10)));
      put_u(out, static_cast<unsigned>(0xdc00 + (v & 0x3ff)));
    } else {
      put_u(out, static_cast<unsigned>(cp));
    }
  }
}

void write_string(std::string& out, std::string_view s) {
  out += '"';
  write_text_body(out, s);
  out += '"';
}

// A float as its shortest round-trip text: fixed notation for decimal exponents
// -4..15, otherwise d.ddde+XX; always with a fraction or an exponent, so it
// reads back as a float. Other installations parse these files, so the layout
// is fixed.
void write_float(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "NaN";
    return;
  }
  if (std::isinf(d)) {
    out += d > 0 ? "Infinity" : "-Infinity";
    return;
  }
  // The longest shortest-form double, such as -1.7976931348623157e+308, takes 24 characters, so
  // to_chars cannot run out of room and its error code need not be read.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  bool neg = sci[0] == '-';
  if (neg) sci.erase(0, 1);
  auto epos = sci.find('e');
  std::string mant = sci.substr(0, epos);
  int exp = std::stoi(sci.substr(epos + 1));
  // The digits without their point, to be placed again according to exp. 1234.5 arrives as
  // 1.2345e+03, giving digits 12345 and exp 3.
  std::string digits;
  for (char c : mant)
    if (c != '.') digits += c;
  if (neg) out += '-';
  if (exp >= -4 && exp < 16) {
    // The leading zeros make up for the negative exponent: 0.00025 has digits 25 and exp -4, so
    // three zeros follow "0.".
    if (exp < 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-exp - 1), '0');
      out += digits;
    } else if (static_cast<std::size_t>(exp) + 1 >= digits.size()) {
      out += digits;
      out.append(static_cast<std::size_t>(exp) + 1 - digits.size(), '0');
      out += ".0";
    } else {
      out += digits.substr(0, static_cast<std::size_t>(exp) + 1);
      out += '.';
      out += digits.substr(static_cast<std::size_t>(exp) + 1);
    }
  } else {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    int a = std::abs(exp);
    // The exponent has at least two digits, so 1.5e-7 is written 1.5e-07.
    if (a < 10) out += '0';
    out += std::to_string(a);
  }
}

// Formatting choices for one write_value walk. The hole is recognised by its address, so it must
// be the very node inside the value being written; an equal copy elsewhere does not match.
struct Layout {
  bool sorted;
  const char* item_sep;  // between members when not indented
  const char* key_sep;
  // Spaces per nesting level. Zero still puts each member on its own line.
  int indent;  // < 0: no indentation
  // A text node written as "" whose body's place is noted in *hole_at.
  const Json* hole = nullptr;
  std::size_t* hole_at = nullptr;
};

void write_value(std::string& out, const Json& v, const Layout& L, int depth);

void newline(std::string& out, const Layout& L, int depth) {
  out += '\n';
  out.append(static_cast<std::size_t>(L.indent * depth), ' ');
}

void write_value(std::string& out, const Json& v, const Layout& L, int depth) {
  switch (v.type()) {
    case Json::value_t::null: out += "null"; return;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
    case Json::value_t::number_integer: out += std::to_string(v.get<int64_t>()); return;
    case Json::value_t::number_unsigned: out += std::to_string(v.get<uint64_t>()); return;
    case Json::value_t::number_float: write_float(out, v.get<double>()); return;
    case Json::value_t::string:
      // The noted offset is that of the closing quote, which is where the body belongs. If the
      // output was {"a": (five characters), it is now seven long and the offset is 6.
      if (&v == L.hole) {
        out += "\"\"";
        *L.hole_at = out.size() - 1;
        return;
      }
      write_string(out, v.get_ref<const std::string&>());
      return;
    case Json::value_t::binary: throw ValueError("binary values have no JSON form");
    case Json::value_t::discarded: throw ValueError("discarded value has no JSON form");
    case Json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        // Indented output uses a bare comma, so no blank is left at the end of the line.
        if (!first) out += L.indent >= 0 ? "," : L.item_sep;
        first = false;
        if (L.indent >= 0) newline(out, L, depth + 1);
        write_value(out, item, L, depth + 1);
      }
      if (L.indent >= 0) newline(out, L, depth);
      out += ']';
      return;
    }
    case Json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      const auto& obj = v.get_ref<const Json::object_t&>();
      // Sorting works on pointers, so the value keeps its own member order and no member is
      // copied. Without sorting, members come out in stored order.
      std::vector<const Json::object_t::value_type*> members;
      members.reserve(obj.size());
      for (const auto& m : obj) members.push_back(&m);
      // Byte order of UTF-8 equals code point order.
      if (L.sorted)
        std::stable_sort(members.begin(), members.end(),
                         [](auto* a, auto* b) { return a->first < b->first; });
      out += '{';
      bool first = true;
      for (auto* m : members) {
        if (!first) out += L.indent >= 0 ? "," : L.item_sep;
        first = false;
        if (L.indent >= 0) newline(out, L, depth + 1);
        write_string(out, m->first);
        out += L.key_sep;
        write_value(out, m->second, L, depth + 1);
      }
      if (L.indent >= 0) newline(out, L, depth);
      out += '}';
      return;
    }
  }
}

// Writes a value for messages in Python's notation. `quote_strings` affects a text at the top
// only, since nested texts are always quoted. Texts are copied without escaping, so the result is
// for reading, not for parsing back.
void append_display(std::string& out, const Json& v, bool quote_strings) {
  switch (v.type()) {
    case Json::value_t::null: out += "None"; return;
    case Json::value_t::boolean: out += v.get<bool>() ? "True" : "False"; return;
    case Json::value_t::string:
      if (quote_strings) out += '\'';
      out += v.get_ref<const std::string&>();
      if (quote_strings) out += '\'';
      return;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ", ";
        first = false;
        append_display(out, item, true);
      }
      out += ']';
      return;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [k, item] : v.items()) {
        if (!first) out += ", ";
        first = false;
        out += '\'';
        out += k;
        out += "': ";
        append_display(out, item, true);
      }
      out += '}';
      return;
    }
    // Numbers look the same in both notations, so they go through the JSON writer.
    default: out += dumps(v); return;
  }
}

// Maps a form to its layout. With members b=1 then a=[2,3], Default gives {"b": 1, "a": [2, 3]},
// Canonical gives {"a":[2,3],"b":1}, and AuditLine sorts like Canonical but keeps the blanks.
const Layout& layout_of(JsonForm form) {
  static const Layout kDefault{false, ", ", ": ", -1};
  static const Layout kCanonical{true, ",", ":", -1};
  static const Layout kIndented{false, ",", ": ", 1};
  static const Layout kAudit{true, ", ", ": ", -1};
  switch (form) {
    case JsonForm::Default: return kDefault;
    case JsonForm::Canonical: return kCanonical;
    case JsonForm::Indented: return kIndented;
    case JsonForm::AuditLine: return kAudit;
  }
  return kDefault;
}

}  // namespace

std::string dumps(const Json& v, JsonForm form) {
  std::string out;
  dumps_into(out, v, form);
  return out;
}

// Appends after whatever `out` already holds. If a value has no JSON form, the exception leaves
// the partial text there.
void dumps_into(std::string& out, const Json& v, JsonForm form) { write_value(out, v, layout_of(form), 0); }

std::string _canonical(const Json& v) { return dumps(v, JsonForm::Canonical); }

// Serialises `v` with the body of one text missing. Inserting that body at `at`, escaped by
// append_json_text_body, gives the same bytes as dumps would.
JsonSplit dumps_split(const Json& v, const Json& hole, JsonForm form) {
  JsonSplit out;
  // npos means not found yet. It stays so when `hole` is a copy, lies outside `v` or is not a
  // text, and the check after the walk then throws.
  out.at = std::string::npos;
  // A copy, because layout_of returns a shared static that must not keep a pointer to this call's
  // hole.
  Layout layout = layout_of(form);
  layout.hole = &hole;
  layout.hole_at = &out.at;
  write_value(out.text, v, layout, 0);
  if (out.at == std::string::npos) throw ValueError("the text to leave out is not inside the value");
  return out;
}

JsonSplit _canonical_split(const Json& v, const Json& hole) {
  return dumps_split(v, hole, JsonForm::Canonical);
}

void append_json_text_body(std::string& out, std::string_view text) { write_text_body(out, text); }

namespace {

// Builds the ordered value from simdjson's DOM. simdjson keeps repeated keys;
// the lenient reader lets the last one win (in the first one's place), the
// strict reader refuses the document.
// Members a strict read leaves in the parser's storage, by their path of
// keys from the top. `open` lists the paths still matching at this depth.
struct Lifting {
  // Each path is split into keys, and path i reports into slot i of *texts.
  std::vector<std::vector<std::string_view>> paths;
  std::vector<std::optional<std::string_view>>* texts;
};

struct Converter {
  bool strict;
  // Prefix for error messages; read in strict mode only, so lenient callers pass null.
  const std::string* what;
  Lifting* lifting = nullptr;

  Json convert(simdjson::dom::element el) const { return convert(el, {}, 0); }

  // `open`: indexes of the lifted paths whose first `depth` keys lead here.
  Json convert(simdjson::dom::element el, const std::vector<std::size_t>& open,
               std::size_t depth) const {
    using T = simdjson::dom::element_type;
    // value_unsafe skips simdjson's error check, which is sound because each case has already
    // matched the type. Integers that fit int64 arrive as INT64; UINT64 is for larger ones, such
    // as 9223372036854775808.
    switch (el.type()) {
      case T::NULL_VALUE: return nullptr;
      case T::BOOL: return bool(el.get_bool().value_unsafe());
      case T::INT64: return el.get_int64().value_unsafe();
      case T::UINT64: return el.get_uint64().value_unsafe();
      case T::DOUBLE: return el.get_double().value_unsafe();
      case T::STRING: return std::string(el.get_string().value_unsafe());
      case T::ARRAY: {
        Json out = Json::array();
        auto& arr = out.get_ref<Json::array_t&>();
        simdjson::dom::array src = el.get_array().value_unsafe();
        arr.reserve(src.size());
        // Lifted paths are not followed into arrays, so texts inside array items are converted as
        // usual.
        for (simdjson::dom::element item : src) arr.push_back(convert(item, {}, 0));
        return out;
      }
      case T::OBJECT: {
        Json out = Json::object();
        auto& obj = out.get_ref<Json::object_t&>();
        simdjson::dom::object src = el.get_object().value_unsafe();
        obj.reserve(src.size());
        // Keys are viewed in the parser's own storage, which outlives this call.
        // Small objects are checked for repeats by a scan; large ones (a core's
        // per-entry maps) through a hash index, so reading stays linear.
        std::unordered_map<std::string_view, std::size_t> index;
        const bool indexed = src.size() > 16;
        for (simdjson::dom::key_value_pair kv : src) {
          std::size_t found = obj.size();
          if (indexed) {
            auto it = index.find(kv.key);
            if (it != index.end()) found = it->second;
          } else {
            for (std::size_t i = 0; i < obj.size(); ++i)
              if ((obj.begin() + static_cast<long>(i))->first == kv.key) {
                found = i;
                break;
              }
          }
          // In a lenient read, {"a":1,"b":2,"a":3} becomes {"a":3,"b":2}. Lifted members are
          // stored too, as empty texts, so a strict read also catches their repeats.
          if (found != obj.size()) {
            if (strict) throw SyncCorrupt(*what + ": duplicate key " + repr(std::string(kv.key)));
            (obj.begin() + static_cast<long>(found))->second = convert(kv.value);
            continue;
          }
          if (!open.empty()) {
            std::vector<std::size_t> next;
            bool lifted = false;
            for (std::size_t i : open) {
              const std::vector<std::string_view>& path = lifting->paths[i];
              // path[depth] is in range because a path stays open only while it has more than
              // `depth` keys.
              if (path[depth] != kv.key) continue;
              if (path.size() == depth + 1) {
                // Only a text can be lifted. Any other value at the path is converted normally and
                // its slot stays nullopt, so the caller can tell the two apart.
                if (kv.value.type() == T::STRING) {
                  (*lifting->texts)[i] = kv.value.get_string().value_unsafe();
                  lifted = true;
                }
              } else {
                next.push_back(i);
              }
            }
            obj.emplace_back(std::string(kv.key),
                             lifted ? Json(std::string()) : convert(kv.value, next, depth + 1));
            if (indexed) index.emplace(kv.key, obj.size() - 1);
            continue;
          }
          obj.emplace_back(std::string(kv.key), convert(kv.value));
          if (indexed) index.emplace(kv.key, obj.size() - 1);
        }
        return out;
      }
    }
    return nullptr;
  }
};

// Reusing one parser per thread saves reallocating its buffers, but each parse invalidates the
// elements of the one before.
simdjson::dom::parser& thread_parser() {
  thread_local simdjson::dom::parser parser;
  return parser;
}

}  // namespace

Json json_from_dom(simdjson::dom::element el) { return Converter{false, nullptr}.convert(el); }

Json json_loads(std::string_view text) {
  simdjson::dom::element root;
  // An empty view may carry a null pointer, which the parser must not copy from.
  auto err = thread_parser().parse(text.empty() ? "" : text.data(), text.size()).get(root);
  if (err) throw JsonParseError(simdjson::error_message(err));
  return Converter{false, nullptr}.convert(root);
}

// Unlike json_loads, refuses repeated keys at any depth, and reports both kinds of failure as
// SyncCorrupt prefixed with `what`.
Json _strict_loads(std::string_view text, const std::string& what) {
  simdjson::dom::element root;
  // An empty view may carry a null pointer, which the parser must not copy from.
  auto err = thread_parser().parse(text.empty() ? "" : text.data(), text.size()).get(root);
  if (err) throw SyncCorrupt(what + ": not valid JSON: " + simdjson::error_message(err));
  return Converter{true, &what}.convert(root);
}

// Strict read that hands large texts back as views instead of copies. The views point into
// `parser`, so they last until its next parse or its destruction; that is why the caller supplies
// the parser.
Json _strict_loads_lifting(simdjson::dom::parser& parser, std::string_view text, bool padded,
                           const std::string& what, const std::vector<std::string_view>& lifted,
                           std::vector<std::optional<std::string_view>>& texts) {
  simdjson::dom::element root;
  // The last argument asks simdjson to copy the text when it lacks the readable bytes the parser
  // needs past the end. The "" used for an empty view has no such padding, so it is copied
  // whatever `padded` says.
  auto err = parser.parse(text.empty() ? "" : text.data(), text.size(), !padded || text.empty())
                 .get(root);
  if (err) throw SyncCorrupt(what + ": not valid JSON: " + simdjson::error_message(err));
  Lifting lifting;
  // Drops old contents and gives each path an empty slot. A parse error throws earlier and leaves
  // `texts` as it was.
  texts.assign(lifted.size(), std::nullopt);
  lifting.texts = &texts;
  std::vector<std::size_t> open;
  // Splits at slashes: "a/b" becomes the keys a and b. A key that itself contains a slash
  // therefore cannot be named.
  for (std::string_view path : lifted) {
    std::vector<std::string_view> keys;
    std::size_t from = 0;
    for (;;) {
      const std::size_t slash = path.find('/', from);
      keys.push_back(path.substr(from, slash == std::string_view::npos ? slash : slash - from));
      if (slash == std::string_view::npos) break;
      from = slash + 1;
    }
    open.push_back(lifting.paths.size());
    lifting.paths.push_back(std::move(keys));
  }
  return Converter{true, &what, &lifting}.convert(root, open, 0);
}

// A text at the top appears bare here and in quotes in repr; both show a list as ['a', None,
// True].
std::string display_text(const Json& v) {
  std::string out;
  append_display(out, v, false);
  return out;
}

std::string repr(const Json& v) {
  std::string out;
  append_display(out, v, true);
  return out;
}

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size())
    if (decode_utf8(s, i) < 0) return false;
  return true;
}

// Counts code points by skipping continuation bytes, so a two-byte é counts once. It does not
// validate its input.
std::size_t utf8_length(std::string_view s) {
  std::size_t n = 0;
  for (char c : s)
    if ((static_cast<unsigned char>(c) & 0xc0) != 0x80) ++n;
  return n;
}

std::string json_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return dumps(v);
}

// Python's notion of truth: zero, null and empty texts, lists or objects are false. The text "0"
// is true because it is not empty.
bool json_truthy(const Json& v) {
  switch (v.type()) {
    case Json::value_t::boolean: return v.get<bool>();
    case Json::value_t::number_integer: return v.get<int64_t>() != 0;
    case Json::value_t::number_unsigned: return v.get<uint64_t>() != 0;
    case Json::value_t::number_float: return v.get<double>() != 0.0;
    case Json::value_t::string:
    case Json::value_t::array:
    case Json::value_t::object: return !v.empty();
    default: return false;
  }
}

// Never throws for a missing member or a non-object: both give a shared null, which looks the same
// as a member stored as null. A found member is returned by reference into `obj`, so `obj` must
// outlive its use.
const Json& json_member(const Json& obj, const char* key) {
  static const Json null_value;
  if (!obj.is_object()) return null_value;
  auto it = obj.find(key);
  return it == obj.end() ? null_value : *it;
}

// No conversion takes place: a number or null gives the fallback, while an empty text that is
// present is returned as it is.
std::string json_str(const Json& obj, const char* key, const std::string& fallback) {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return fallback;
  return it->get<std::string>();
}

}  // namespace tarnu
