// Unicode text helpers shared by search, import and the desktop program.
#pragma once

#include <string>
#include <string_view>

namespace tarnu {

// Full Unicode lowercasing of UTF-8 text, independent of the user's locale:
// "ΣΊΣΥΦΟΣ" becomes "σίσυφος" (final sigma) and "İstanbul" becomes "i̇stanbul"
// (i followed by U+0307), as the Unicode case mappings say. Invalid UTF-8
// sequences become U+FFFD.
std::string unicode_lower(std::string_view text);

// True when `needle`, lowercased, occurs in `haystack`, lowercased.
// `needle_lower` must already be lowercased with unicode_lower.
bool contains_lowered(std::string_view haystack, std::string_view needle_lower);

// True when every byte of `text` is printable ASCII (0x20..0x7e) other than
// '"' and '\\': text a JSON writer copies as it is. Checked sixteen bytes at a
// time, since it runs over megabytes of base64 and hundreds of thousands of
// audit records.
bool plain_json_text(std::string_view text);
// How many bytes from `p` on are such text: the offset of the first that is
// not (a '"' closing a string, say), or end - p.
std::size_t plain_json_run(const char* p, const char* end);
// The same one byte at a time, as plain_json_run does where the processor
// has no SSE2 and for the tail after the last sixteen-byte step: tests hold
// the two against each other on the same inputs.
std::size_t plain_json_run_bytewise(const char* p, const char* end);

}  // namespace tarnu
