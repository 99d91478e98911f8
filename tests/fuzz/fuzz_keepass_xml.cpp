// Fuzzes the KeePass XML reader, directly and through detection.
#include "fuzz_common.h"

using namespace tarnu;
using namespace tarnu::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = as_text(data, size);
  expect_records_or_refusal(text, [&] {
    std::vector<Json> records = parse_keepass_xml(text);
    // Unnamed groups and empty pieces of <Tags> add no tag.
    for (const Json& r : records)
      for (const Json& t : r["tags"])
        if (t.get_ref<const std::string&>().empty()) finding("an empty tag");
    return records;
  });
  expect_records_or_refusal(text, [&] {
    ParsedImport got = parse_import(text, "keepass-xml");
    // Every entry left out of the Recycle Bin was counted against the cap.
    if (got.deleted > MAX_IMPORT_RECORDS) finding("more deleted entries than the file may hold");
    return got.records;
  });
  return 0;
}
