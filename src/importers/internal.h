// Helpers shared by the import parsers; not part of the module's interface.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"

namespace tarnu::importers_internal {

// `text` without a leading UTF-8 byte-order mark.
std::string_view strip_bom(std::string_view text);

// `text` without white space at either end. White space is every character
// Unicode calls so (ASCII blanks and controls \t\n\v\f\r\x1c-\x1f, U+0085,
// U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000), so a
// non-breaking space pasted into a title does not survive an import.
std::string_view trim_ws(std::string_view text);
std::string_view ltrim_ws(std::string_view text);

// A text shown the way the messages quote names: 'name', with quotes,
// backslashes and control characters escaped so the message stays one line.
std::string quote_name(std::string_view text);

// Refuses texts over MAX_IMPORT_BYTES.
void check_import_size(std::size_t bytes);
// Refuses a file with more than MAX_IMPORT_RECORDS records.
[[noreturn]] void too_many_records();

// An import record, members in their fixed order: service, username, url and
// totp_secret trimmed; password and notes kept exactly.
Json make_record(std::string_view service, std::string_view username, std::string_view password,
                 std::string_view url, std::string_view notes, std::string_view totp_secret,
                 Json tags = Json::array(), bool favourite = false);

// "a;;b" split at any of `separators` → ["a", "b"]: empty pieces dropped, the
// others kept as they are.
Json split_tags(std::string_view value, std::string_view separators);

// Appends a custom field to notes as a "name: value" line, on a new line when
// the notes are not empty. Fields with an empty value are left out.
void append_field_line(std::string& notes, std::string_view name, std::string_view value);

// Records and the number of entries left out because the source had deleted
// them (a KeePass Recycle Bin).
struct Records {
  std::vector<Json> records;
  std::size_t deleted = 0;
};

// parse_keepass_xml with the count of Recycle Bin entries it left out.
Records keepass_xml_records(std::string_view text);

// Whether a JSON document is Tarnu's own export, and its records: the eight
// members of an import record followed by those of kCarriedMembers it has.
bool is_tarnu_export(const Json& doc);
std::vector<Json> tarnu_export_records(const Json& doc);

// The records parsed from a Bitwarden JSON document already read.
std::vector<Json> bitwarden_records(const Json& doc);

}  // namespace tarnu::importers_internal
