#include "base/text.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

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

bool plain_json_text(std::string_view text) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHighs = 0x8080808080808080ULL;
  // A byte is zero in x ^ (c * kOnes) exactly where x holds c; (v - kOnes) &
  // ~v sets the high bit of some byte exactly when v has a zero byte. The
  // same subtraction against 0x20 finds bytes below it, and x's own high bits
  // the bytes from 0x80 up.
  const auto has = [](uint64_t v) { return (v - kOnes) & ~v; };
  const char* p = text.data();
  const char* end = p + text.size();
  for (; end - p >= 8; p += 8) {
    uint64_t x;
    std::memcpy(&x, p, 8);
    const uint64_t below = (x - 0x20 * kOnes) & ~x;
    if (((below | x | has(x ^ (0x7f * kOnes)) | has(x ^ (0x22 * kOnes)) | has(x ^ (0x5c * kOnes))) & kHighs) != 0)
      return false;
  }
  for (; p < end; ++p)
    if (*p < 0x20 || *p > 0x7e || *p == '"' || *p == '\\') return false;
  return true;
}

}  // namespace tarnu
