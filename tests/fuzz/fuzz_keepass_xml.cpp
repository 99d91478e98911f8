// Fuzzes the KeePass XML reader, directly and through detection.
#include "fuzz_common.h"

using namespace tarnu;
using namespace tarnu::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = as_text(data, size);
  expect_records_or_refusal(text, [&] {
    std::vector<Json> records = parse_keepass_xml(text);
    // Runs before check_records sees the list; a record with exactly MAX_KEEPASS_GROUP_DEPTH tags
    // passes, one more aborts.
    for (const Json& r : records)
      if (r["tags"].size() > MAX_KEEPASS_GROUP_DEPTH) finding("more tags than group levels allowed");
    return records;
  });
  // The format is given by name here, and the tag bound above is not applied to these records.
  expect_records_or_refusal(text, [&] { return parse_import(text, "keepass-xml").records; });
  return 0;
}
