// Fuzzes the CSV reader and every CSV column mapping, plus format detection.
//
// Besides "no crash", the reader must round-trip: writing a parsed table back
// with every field quoted and reading it again gives the same table.
#include <string>

#include "fuzz_common.h"

using namespace tarnu;
using namespace tarnu::fuzz;

namespace {

std::string quote_field(std::string_view v) {
  std::string out = "\"";
  for (char c : v) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string write_table(const CsvTable& t) {
  std::string out;
  for (std::size_t i = 0; i < t.headers.size(); ++i) out += (i ? "," : "") + quote_field(t.headers[i]);
  out += "\n";
  for (std::size_t r = 0; r < t.size(); ++r) {
    // A row without stored cells (no header names) still needs one field, or
    // it would read back as a blank line and vanish.
    if (t.width(r) == 0) out += "\"\"";
    for (std::size_t c = 0; c < t.width(r); ++c) out += (c ? "," : "") + quote_field(t.cell(r, c));
    out += "\n";
  }
  return out;
}

void check_round_trip(std::string_view text) {
  CsvTable t;
  try {
    t = _rows_from_csv(text);
  } catch (const ValueError&) {
    return;
  }
  CsvTable u = _rows_from_csv(write_table(t));
  if (u.headers != t.headers) finding("headers differ after a round trip");
  if (u.size() != t.size()) finding("row count differs after a round trip");
  for (std::size_t r = 0; r < t.size(); ++r) {
    if (u.width(r) != t.width(r)) finding("row width differs after a round trip");
    for (std::size_t c = 0; c < t.width(r); ++c)
      if (u.cell(r, c) != t.cell(r, c)) finding("cell differs after a round trip");
  }
  for (std::size_t r = 0; r < t.size(); ++r)
    for (const auto& h : t.headers) (void)t.get(r, h);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = as_text(data, size);
  check_round_trip(text);
  static const char* kCsvFormats[] = {"chromium",    "firefox",     "safari", "bitwarden-csv",
                                      "onepassword-csv", "lastpass", "dashlane", "keepass-csv",
                                      "nordpass",    "proton"};
  for (const char* format : kCsvFormats)
    expect_records_or_refusal(text, [&] { return parse_import(text, format).records; });
  static const Json mapping = {{"service", "name"}, {"username", "username"}, {"password", "password"},
                               {"url", "url"},      {"notes", "note"},        {"totp_secret", "totp"}};
  expect_records_or_refusal(text, [&] { return parse_import(text, "generic", mapping).records; });
  expect_records_or_refusal(text, [&] { return parse_import(text).records; });
  return 0;
}
