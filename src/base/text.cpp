#include "base/text.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstdint>

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace tarnu {

namespace {

bool is_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

}  // namespace

std::string unicode_lower(std::string_view text) {
  // Pure ASCII needs no case tables: its full lowercase mapping is the ASCII
  // one. Searching a large vault lowercases every field, so this path matters.
  if (is_ascii(text)) {
    std::string out(text);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  // The root locale, never the user's: a Turkish locale would turn "I" into a
  // dotless "ı" and make the same query match differently on different machines.
  icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

bool contains_lowered(std::string_view haystack, std::string_view needle_lower) {
  if (needle_lower.empty()) return true;
  if (is_ascii(haystack)) {
    // An ASCII text lowercases to ASCII, so a needle with other characters
    // cannot occur in it; otherwise compare in place, without a lowered copy.
    if (!is_ascii(needle_lower)) return false;
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    return std::search(haystack.begin(), haystack.end(), needle_lower.begin(), needle_lower.end(),
                       [&](char h, char n) { return lower(h) == n; }) != haystack.end();
  }
  return unicode_lower(haystack).find(needle_lower) != std::string::npos;
}

std::size_t plain_json_run_bytewise(const char* p, const char* end) {
  const char* const begin = p;
  for (; p < end; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') break;
  }
  return static_cast<std::size_t>(p - begin);
}

std::size_t plain_json_run(const char* p, const char* end) {
#if defined(__SSE2__)
  const char* const begin = p;
  // Sixteen bytes at a time: a signed comparison below 0x20 also takes every
  // byte from 0x80 up (negative as signed), then DEL, '"' and '\\'.
  const __m128i space = _mm_set1_epi8(0x20), del = _mm_set1_epi8(0x7f),
                quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
  for (; end - p >= 16; p += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i odd = _mm_or_si128(_mm_or_si128(_mm_cmplt_epi8(x, space), _mm_cmpeq_epi8(x, del)),
                                     _mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)));
    const int mask = _mm_movemask_epi8(odd);
    if (mask != 0) return static_cast<std::size_t>(p - begin) + static_cast<std::size_t>(__builtin_ctz(mask));
  }
  // The tail, shorter than a step.
  return static_cast<std::size_t>(p - begin) + plain_json_run_bytewise(p, end);
#else
  return plain_json_run_bytewise(p, end);
#endif
}

bool plain_json_text(std::string_view text) {
  return plain_json_run(text.data(), text.data() + text.size()) == text.size();
}

}  // namespace tarnu
