/*
 * Locates, reads, copies and alters frozen fixture files, and supplies the entries expected from
 * the source vault. Names are resolved under TARNU_FIXTURES_DIR by path(), text() reads through
 * it, and private_copy() writes out what text() returned, so a missing fixture throws from the
 * same place on either route. Changes made by one_char_changed() stay in memory and never reach
 * the fixture.
 */
#include "support/format_fixtures.h"

#include <filesystem>
#include <stdexcept>

namespace tarnu::test::fixtures {

std::string path(const std::string& relative) { return std::string(TARNU_FIXTURES_DIR) + "/" + relative; }

std::string text(const std::string& relative) {
  std::optional<std::string> bytes = slurp(path(relative));
  if (!bytes) throw std::runtime_error("missing fixture " + path(relative));
  return std::move(*bytes);
}

std::string private_copy(const std::string& relative, const TempDir& dir) {
  // Only the last part of the name is kept, so two fixtures with the same file name would
  // overwrite each other in one `dir`.
  const std::string copy = dir.file(std::filesystem::path(relative).filename().string());
  write_file(copy, text(relative));
  std::filesystem::permissions(copy, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  return copy;
}

std::string one_char_changed(std::string text, std::string_view anchor, std::size_t offset) {
  const std::size_t at = text.find(anchor);
  // With an anchor of 5 characters found at 10 and offset 2, the target is index 17, so the text
  // needs at least 18 characters.
  if (at == std::string::npos || at + anchor.size() + offset >= text.size())
    throw std::runtime_error("one_char_changed: no place after " + std::string(anchor));
  char& c = text[at + anchor.size() + offset];
  if (c >= '0' && c <= '9') {
    // Adds one and wraps, so 9 becomes 0 and the result always differs.
    c = static_cast<char>('0' + (c - '0' + 1) % 10);
  } else if (c >= 'a' && c <= 'f') {
    c = c == 'f' ? 'a' : static_cast<char>(c + 1);
  } else if ((c >= 'A' && c <= 'Z') || (c >= 'g' && c <= 'z')) {
    c = c == 'A' ? 'B' : 'A';
  } else if (c == '+' || c == '/') {
    c = c == '+' ? '/' : '+';
  } else {
    throw std::runtime_error("one_char_changed: not a digit, letter or base64 sign after " + std::string(anchor));
  }
  return text;
}

std::vector<Json> source_entries(std::size_t count) {
  const Json all = json_loads(R"j([
    {"id": "7d3306fc03ff7d981dc8340d7fe1b69e", "service": "git.example", "username": "zoe",
     "password": "src-Pa55!", "url": "https://git.example/login", "notes": "multi\nline ✓",
     "totp_secret": "JBFHX9CSUMMI2IFV", "tags": ["work"], "favourite": true, "created": 1767225600,
     "updated": 1767225700, "password_set_at": 1767225650, "rotate_days": 90},
    {"id": "5645f9e4ce4739b2b33a524dca87cda5", "service": "Bäckerei", "username": "",
     "password": "brötchen 🥐", "url": "", "notes": "", "totp_secret": "", "tags": [],
     "favourite": false, "created": 1767229200, "updated": 1767229200,
     "password_set_at": 1767229200, "rotate_days": null},
    {"id": "6240d6ec6979322338645573f5395ca5", "service": "late.example", "username": "zoe",
     "password": "second push", "url": "", "notes": "", "totp_secret": "", "tags": [],
     "favourite": false, "created": 1767312000, "updated": 1767312000,
     "password_set_at": 1767312000, "rotate_days": null}])j");
  // `count` may be at most 3, the number of entries above; the first ones are taken in order.
  return std::vector<Json>(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(count));
}

}  // namespace tarnu::test::fixtures
