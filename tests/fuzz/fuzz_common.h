// Shared checks of the import fuzz targets: a parser may refuse its input with
// a ValueError, and otherwise must return well-formed import records. Any other
// exception, crash, hang, leak or sanitizer report is a finding.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string_view>
#include <vector>

#include "importers/importers.h"
#include "totp/totp.h"

namespace tarnu::fuzz {

inline std::string_view as_text(const uint8_t* data, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

[[noreturn]] inline void finding(const char* what) {
  std::fprintf(stderr, "fuzz finding: %s\n", what);
  std::abort();
}

// The eight members in order, each of its type, then at most the carried
// members of Tarnu's own export (non-negative whole numbers, in their order);
// texts valid UTF-8 when the input was (the front ends hand over nothing
// else). A TOTP secret either gives a code or is refused with a ValueError.
inline void check_records(const std::vector<Json>& records, bool utf8_input) {
  static const char* kMembers[] = {"service", "username", "password", "url",
                                   "notes",   "totp_secret", "tags", "favourite"};
  for (const Json& r : records) {
    if (!r.is_object() || r.size() < 8) finding("record is not an object of eight members");
    std::size_t i = 0, carried = 0;
    for (const auto& [k, v] : r.items()) {
      if (i >= 8) {
        while (carried < std::size(kCarriedMembers) && k != kCarriedMembers[carried]) ++carried;
        if (carried == std::size(kCarriedMembers)) finding("record has an unknown or misplaced member");
        if (!v.is_number_integer() || v.get<int64_t>() < 0) finding("carried member is not a whole number");
        ++carried;
        ++i;
        continue;
      }
      if (k != kMembers[i]) finding("record members out of order");
      if (i < 6 && !v.is_string()) finding("text member is not a string");
      if (utf8_input && v.is_string() && !is_valid_utf8(v.get_ref<const std::string&>()))
        finding("member is not valid UTF-8");
      ++i;
    }
    if (!r["tags"].is_array()) finding("tags is not a list");
    for (const Json& t : r["tags"]) {
      if (!t.is_string()) finding("tag is not a string");
      if (utf8_input && !is_valid_utf8(t.get_ref<const std::string&>())) finding("tag is not valid UTF-8");
    }
    if (!r["favourite"].is_boolean()) finding("favourite is not a boolean");
    const std::string& secret = r["totp_secret"].get_ref<const std::string&>();
    if (!secret.empty()) {
      try {
        const totp::TotpParams p = totp::totp_params(secret);
        if (totp::totp_now(secret, 59).size() != static_cast<std::size_t>(p.digits))
          finding("TOTP code has the wrong number of digits");
      } catch (const ValueError&) {
      }
    }
  }
}

// Runs `parse` and checks what it returns; a ValueError is a proper refusal.
template <class F>
void expect_records_or_refusal(std::string_view input, F&& parse) {
  const bool utf8_input = !_first_invalid_utf8(input).has_value();
  try {
    check_records(parse(), utf8_input);
  } catch (const ValueError&) {
  }
}

}  // namespace tarnu::fuzz
