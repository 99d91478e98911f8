// Fuzzes the JSON readers (Bitwarden's export and Tarnu's own), directly and
// through detection.
#include "fuzz_common.h"

using namespace tarnu;
using namespace tarnu::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = as_text(data, size);
  expect_records_or_refusal(text, [&] { return parse_bitwarden_json(text); });
  expect_records_or_refusal(text, [&] { return parse_import(text, "tarnu-json").records; });
  expect_records_or_refusal(text, [&] { return parse_import(text).records; });
  return 0;
}
