// The one JSON value type of the system and the one writer for its four written
// forms. Files are read by other installations and later versions, so the
// output of dumps() is fixed to the byte.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "base/errors.h"

namespace tarnu {

// Ordered JSON value: objects keep their members in insertion order.
using Json = nlohmann::ordered_json;

enum class JsonForm {
  // Insertion order, ", " and ": ", no indentation, no trailing newline.
  Default,
  // Keys sorted by code point at every depth, no white space.
  Canonical,
  // One member per line, one blank of indentation per level, insertion order,
  // no trailing newline (callers add one where a file wants it).
  Indented,
  // Keys sorted at every depth, ", " and ": ".
  AuditLine,
};

// Serialises `v` in the given form. Every character outside printable ASCII is
// written as a lowercase \uXXXX escape (surrogate pairs above U+FFFF), so the
// output is pure ASCII. Throws ValueError when a string is not valid UTF-8.
std::string dumps(const Json& v, JsonForm form = JsonForm::Default);

// dumps() appended to `out`, for writers that build one large text from parts.
void dumps_into(std::string& out, const Json& v, JsonForm form = JsonForm::Default);

// The canonical form, the input of every hash, MAC and signature over JSON.
std::string _canonical(const Json& v);

// dumps(v, form) with one text of `v` left out: `text` is the form with that
// text written as "", and `at` the place between its quotes where its body
// (append_json_text_body) belongs. `hole` must be a text node inside `v`
// (ValueError otherwise). Lets a multi-megabyte text be placed once, into the
// final buffer, instead of copied with the value and again into the form.
struct JsonSplit {
  std::string text;
  std::size_t at = 0;
};
JsonSplit dumps_split(const Json& v, const Json& hole, JsonForm form);
JsonSplit _canonical_split(const Json& v, const Json& hole);
// A text's body as every form writes it between its quotes (the escaping of
// dumps); for a text where plain_json_text holds, the text itself.
void append_json_text_body(std::string& out, std::string_view text);

// Error from json_loads; its message is the parser's reason.
class JsonParseError : public ValueError {
 public:
  using ValueError::ValueError;
};

// Parses one JSON document (UTF-8). Repeated keys: the last value wins.
Json json_loads(std::string_view text);

// Parses one JSON document and refuses any object with a repeated key:
// SyncCorrupt "{what}: duplicate key {key!r}" or "{what}: not valid JSON: {reason}".
Json _strict_loads(std::string_view text, const std::string& what);

// The display text of a value: texts as themselves at top level, numbers in
// decimal, True/False/None, lists and maps with their texts in single quotes.
std::string display_text(const Json& v);
// The same, but a top-level text is quoted too ({name!r} in messages).
std::string repr(const Json& v);
inline std::string repr(const std::string& s) { return repr(Json(s)); }
inline std::string repr(const char* s) { return repr(Json(std::string(s))); }

bool is_valid_utf8(std::string_view s);
// Number of Unicode code points in valid UTF-8 text.
std::size_t utf8_length(std::string_view s);

// Appends a member without the duplicate-key search of operator[] (linear in an
// ordered object). The caller guarantees the key is new.
inline void json_append(Json& obj, std::string key, Json value) {
  obj.get_ref<Json::object_t&>().emplace_back(std::move(key), std::move(value));
}

// An empty object with room for `members` members, for a writer that appends
// them one by one: it then never grows by re-allocating and moving the
// members so far (ten thousand entries of thirteen members each at an unlock).
inline Json json_object_with_room(std::size_t members) {
  Json obj = Json::object();
  obj.get_ref<Json::object_t&>().reserve(members);
  return obj;
}

// A value read as text the way records are read: a text stays, null is empty,
// numbers and booleans become their JSON text.
std::string json_text(const Json& v);
// Truth of a value: false, null, zero and empty texts, lists and maps are false.
bool json_truthy(const Json& v);

// The member `key` of an object, or null when `obj` is not an object or lacks it.
const Json& json_member(const Json& obj, const char* key);

// Member access helpers for records read from files: absent or null gives the fallback.
std::string json_str(const Json& obj, const char* key, const std::string& fallback = {});

}  // namespace tarnu
