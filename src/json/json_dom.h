// Conversion from simdjson's parsed tree to the ordered JSON value, for readers
// that parse with simdjson directly (the vault document).
#pragma once

#include <simdjson.h>

#include <optional>
#include <string_view>
#include <vector>

#include "crypto/secret.h"
#include "json/json.h"

namespace tarnu {

// Repeated keys: the last value wins, in the first one's place.
Json json_from_dom(simdjson::dom::element el);

// The parser's copy of every string it read (escapes undone), wiped when the
// scope ends: the parser keeps it in a buffer of its own and frees that
// unwiped. The copy can outgrow the capacity the parser reports (each string
// is copied with a 4-byte length and a NUL, so a text of many short ones
// takes up to 5/3 of its length), and the wide copies write up to the padding
// past a string's end: simdjson gives the buffer that much room, and all of
// it is wiped. A parser given a text without its padding makes a second copy
// of the text, which no one wipes: parse a text of secrets from a wiping
// buffer with the padding, and `realloc_if_needed` false.
inline void wipe_parser_strings(const simdjson::dom::parser& parser) noexcept {
  const simdjson::dom::document& doc = parser.doc;
  if (doc.string_buf)
    secure_wipe(doc.string_buf.get(), 5 * doc.capacity() / 3 + simdjson::SIMDJSON_PADDING);
}
// The same for a parser that read one text of `size` bytes holding `quotes`
// double quotes: its strings' copies then take at most the text's bytes and
// five more each (a string's quotes are two of them), and the wipe stops
// there instead of touching pages of the buffer no string reached.
inline void wipe_parser_strings(const simdjson::dom::parser& parser, std::size_t size,
                                std::size_t quotes) noexcept {
  const simdjson::dom::document& doc = parser.doc;
  if (!doc.string_buf) return;
  const std::size_t whole = 5 * doc.capacity() / 3 + simdjson::SIMDJSON_PADDING;
  const std::size_t reached = size + 3 * (quotes / 2 + 1) + simdjson::SIMDJSON_PADDING;
  secure_wipe(doc.string_buf.get(), reached < whole ? reached : whole);
}
inline auto wipe_on_exit(simdjson::dom::parser& parser) noexcept {
  return WipeOnExit([&parser]() noexcept { wipe_parser_strings(parser); });
}

// _strict_loads (the same refusals and messages, found in the same order)
// through the caller's parser, leaving its largest texts where the parser
// holds them instead of copying them into the value. Each entry of `lifted`
// names a member by its keys from the top joined by "/" ("content/ciphertext");
// when that member is a text, the value holds an empty text in its place and
// texts[i] views its bytes in the parser's storage (valid until the parser
// parses again); otherwise texts[i] is nullopt and the member is read as
// usual. With `padded`, `text` has simdjson::SIMDJSON_PADDING readable bytes
// past its end and is parsed where it is.
Json _strict_loads_lifting(simdjson::dom::parser& parser, std::string_view text, bool padded,
                           const std::string& what, const std::vector<std::string_view>& lifted,
                           std::vector<std::optional<std::string_view>>& texts);

}  // namespace tarnu
