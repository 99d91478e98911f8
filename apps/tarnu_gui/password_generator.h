// The passwords Generate & Save makes: of chosen length and character
// classes, or a passphrase of words from the BIP-39 list, as the user set
// them in Settings > Password generator (kept in the preferences file).
#pragma once

#include <optional>
#include <string>

#include "crypto/secret.h"
#include "json/json.h"

namespace tarnu::gui {

struct GeneratorOptions {
  bool passphrase = false;
  int length = 16;  // characters
  bool lower = true, upper = true, digits = true, symbols = true;
  int words = 6;  // passphrase words
  std::string separator = "-";
};

constexpr int GENERATOR_MIN_LENGTH = 16;
constexpr int GENERATOR_MAX_LENGTH = 128;
constexpr int GENERATOR_MIN_WORDS = 4;
constexpr int GENERATOR_MAX_WORDS = 12;
constexpr std::size_t GENERATOR_MAX_SEPARATOR = 3;  // characters
inline constexpr const char* GENERATOR_PREFERENCE = "generator";

// A new password under `options` (all four classes when none is chosen; at
// least one character of every chosen class).
SecretString generate(const GeneratorOptions& options);

// Options from their stored form: anything missing, of the wrong type or out
// of bounds takes its default (or the nearest bound).
GeneratorOptions generator_options_from(const Json& stored);
Json generator_options_json(const GeneratorOptions& options);
// Read from and written to the preferences file (`path` nullopt: the default
// one); a save keeps the file's other members and propagates write failures.
GeneratorOptions load_generator_options(const std::optional<std::string>& path);
void save_generator_options(const GeneratorOptions& options, const std::optional<std::string>& path);

}  // namespace tarnu::gui
