#include "base/text.h"

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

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

#if defined(__x86_64__)
namespace {
// The bits of the plain bytes of 32. A byte is plain when it is above 0x1f
// as a signed byte (which leaves out 0x80 and up) and is none of DEL, '"'
// and '\\'.
__attribute__((target("avx2"))) inline uint32_t plain_bits_avx2(__m256i x) {
  const __m256i odd = _mm256_or_si256(
      _mm256_cmpeq_epi8(x, _mm256_set1_epi8(0x7f)),
      _mm256_or_si256(_mm256_cmpeq_epi8(x, _mm256_set1_epi8('"')), _mm256_cmpeq_epi8(x, _mm256_set1_epi8('\\'))));
  return static_cast<uint32_t>(
      _mm256_movemask_epi8(_mm256_andnot_si256(odd, _mm256_cmpgt_epi8(x, _mm256_set1_epi8(0x1f)))));
}

// Sixty-four bytes a step where the processor has AVX2: a large vault's
// bundles are tens of megabytes of such text, read at every unlock, and the
// scan then goes as fast as the memory delivers it.
__attribute__((target("avx2"))) std::size_t plain_run_avx2(const char* p, const char* end) {
  const char* const begin = p;
  for (; end - p >= 64; p += 64) {
    const uint32_t a = plain_bits_avx2(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
    const uint32_t b = plain_bits_avx2(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32)));
    if ((a & b) != 0xffffffffu) {
      if (a != 0xffffffffu) return static_cast<std::size_t>(p - begin) + static_cast<std::size_t>(__builtin_ctz(~a));
      return static_cast<std::size_t>(p - begin) + 32 + static_cast<std::size_t>(__builtin_ctz(~b));
    }
  }
  return static_cast<std::size_t>(p - begin);
}

bool have_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}
}  // namespace
#endif

std::size_t plain_json_run(const char* p, const char* end) {
  const char* const begin = p;
#if defined(__x86_64__)
  // Short texts (most of a record's) are not worth the wider registers.
  if (end - p >= 256 && have_avx2()) {
    const std::size_t run = plain_run_avx2(p, end);
    p += run;
    if (end - p >= 64) return run;  // stopped at a byte that is not plain
  }
#endif
#if defined(__SSE2__)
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
#else
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHighs = 0x8080808080808080ULL;
  // A byte is zero in x ^ (c * kOnes) exactly where x holds c; (v - kOnes) &
  // ~v sets the high bit of some byte exactly when v has a zero byte. The
  // same subtraction against 0x20 finds bytes below it, and x's own high bits
  // the bytes from 0x80 up. The byte itself is then found one at a time.
  const auto has = [](uint64_t v) { return (v - kOnes) & ~v; };
  for (; end - p >= 8; p += 8) {
    uint64_t x;
    std::memcpy(&x, p, 8);
    const uint64_t below = (x - 0x20 * kOnes) & ~x;
    if (((below | x | has(x ^ (0x7f * kOnes)) | has(x ^ (0x22 * kOnes)) | has(x ^ (0x5c * kOnes))) & kHighs) != 0)
      break;
  }
#endif
  for (; p < end; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') break;
  }
  return static_cast<std::size_t>(p - begin);
}

bool plain_json_text(std::string_view text) {
  return plain_json_run(text.data(), text.data() + text.size()) == text.size();
}

}  // namespace tarnu
