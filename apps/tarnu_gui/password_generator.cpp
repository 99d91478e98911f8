/*
 * Draws random passwords or passphrases and turns the generator's settings into JSON and back.
 * generate depends only on the options it is given, while load and save pass them through the
 * preferences file under a single key. Reading checks every member separately, so one bad value
 * does not cost the user the others. generate clamps its counts again, which keeps options that
 * never went through the reader within bounds.
 */
#include "password_generator.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "clipboard_guard/clipboard_guard.h"
#include "crypto/crypto.h"
#include "preferences.h"
#include "recovery/recovery.h"

namespace tarnu::gui {

namespace {

constexpr std::string_view kLower = "abcdefghijklmnopqrstuvwxyz";
constexpr std::string_view kUpper = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr std::string_view kDigits = "0123456789";
constexpr std::string_view kSymbols = "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~";

// A uniform index below n (n ≤ 65536) by rejection sampling of two random
// bytes: taking them modulo n would favour the low indexes.
std::size_t random_below(std::size_t n) {
  // The largest multiple of n up to 65536, so every remainder is equally likely below it. For n =
  // 26 the limit is 65520, and the values 65520 to 65535 are drawn again. n must not be zero.
  const uint32_t limit = static_cast<uint32_t>(65536 - 65536 % n);
  for (;;) {
    Bytes b = crypto::random_bytes(2);
    const uint32_t v = static_cast<uint32_t>(b[0]) << 8 | b[1];
    if (v < limit) return v % n;
  }
}

// Fractions such as 20.5 and texts such as "20" are not integers here and give the fallback.
int clamp_int(const Json& v, int fallback, int lo, int hi) {
  if (!v.is_number_integer()) return fallback;
  const int64_t x = v.get<int64_t>();
  // Clamped in 64 bits before narrowing: 4294967312 becomes hi, where a cast first would wrap it
  // to 16.
  return static_cast<int>(std::clamp<int64_t>(x, lo, hi));
}

bool flag(const Json& v, bool fallback) { return v.is_boolean() ? v.get<bool>() : fallback; }

}  // namespace

SecretString generate(const GeneratorOptions& o) {
  SecretString out;
  if (o.passphrase) {
    const std::vector<std::string>& list = recovery::wordlist();
    const int words = std::clamp(o.words, GENERATOR_MIN_WORDS, GENERATOR_MAX_WORDS);
    for (int i = 0; i < words; ++i) {
      // Between words only, so six words carry five separators.
      if (i > 0) out += o.separator;
      out += list[random_below(list.size())];
    }
    return out;
  }
  std::vector<std::string_view> classes;
  if (o.lower) classes.push_back(kLower);
  if (o.upper) classes.push_back(kUpper);
  if (o.digits) classes.push_back(kDigits);
  if (o.symbols) classes.push_back(kSymbols);
  // An empty alphabet would make random_below divide by zero.
  if (classes.empty()) classes = {kLower, kUpper, kDigits, kSymbols};
  std::string alphabet;
  for (std::string_view c : classes) alphabet.append(c);
  const int length = std::clamp(o.length, GENERATOR_MIN_LENGTH, GENERATOR_MAX_LENGTH);
  // Drawn again until every chosen class appears: at 16 characters or more
  // that takes one draw nearly always.
  for (;;) {
    // A draw that misses a class is thrown away whole. Patching in the missing character instead
    // would make some passwords likelier than others.
    out = SecretString();
    for (int i = 0; i < length; ++i) out.push_back(alphabet[random_below(alphabet.size())]);
    const std::string_view drawn = out.view();
    const bool all = std::all_of(classes.begin(), classes.end(), [&](std::string_view c) {
      return drawn.find_first_of(c) != std::string_view::npos;
    });
    if (all) return out;
  }
}

GeneratorOptions generator_options_from(const Json& stored) {
  GeneratorOptions o;
  if (!stored.is_object()) return o;
  // An untouched copy that supplies the fallbacks while o is being filled.
  const GeneratorOptions d;
  const Json& mode = json_member(stored, "mode");
  // Any other mode, or none, means a password of characters.
  o.passphrase = mode.is_string() && mode.get<std::string>() == "passphrase";
  o.length = clamp_int(json_member(stored, "length"), d.length, GENERATOR_MIN_LENGTH, GENERATOR_MAX_LENGTH);
  o.lower = flag(json_member(stored, "lower"), d.lower);
  o.upper = flag(json_member(stored, "upper"), d.upper);
  o.digits = flag(json_member(stored, "digits"), d.digits);
  o.symbols = flag(json_member(stored, "symbols"), d.symbols);
  o.words = clamp_int(json_member(stored, "words"), d.words, GENERATOR_MIN_WORDS, GENERATOR_MAX_WORDS);
  const Json& sep = json_member(stored, "separator");
  // Printable ASCII only: the separator ends up inside passwords.
  if (sep.is_string()) {
    const std::string& s = sep.get_ref<const std::string&>();
    // An unfit separator is refused whole, not shortened, and the default stays; an empty one is
    // accepted. Bytes of non-ASCII UTF-8 fail whether char is signed (negative, below 0x20) or
    // unsigned (0x80 and up).
    if (s.size() <= GENERATOR_MAX_SEPARATOR &&
        std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c < 0x7f; }))
      o.separator = s;
  }
  return o;
}

// The member names must match those generator_options_from reads, or a saved setting would come
// back as its default.
Json generator_options_json(const GeneratorOptions& o) {
  return Json{{"mode", o.passphrase ? "passphrase" : "characters"},
              {"length", o.length},
              {"lower", o.lower},
              {"upper", o.upper},
              {"digits", o.digits},
              {"symbols", o.symbols},
              {"words", o.words},
              {"separator", o.separator}};
}

GeneratorOptions load_generator_options(const std::optional<std::string>& path) {
  return generator_options_from(json_member(load_preferences(path), GENERATOR_PREFERENCE));
}

void save_generator_options(const GeneratorOptions& options, const std::optional<std::string>& path) {
  // Through the reader's checks, so only what a load accepts is stored.
  const GeneratorOptions checked = generator_options_from(generator_options_json(options));
  store_preference(GENERATOR_PREFERENCE, generator_options_json(checked), path);
}

}  // namespace tarnu::gui
