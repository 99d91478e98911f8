// Import from browsers and other password managers.
//
// An export file arrives as UTF-8 text. parse_import recognises its format (by
// the name the user gives, or by looking at the text), parses it and maps the
// source's columns onto plain import records:
//   {service, username, password, url, notes, totp_secret, tags, favourite}
// (no id, no dates). Nothing here touches a vault; preview_import and
// resolve_import compare records with existing entries, and
// Tarnu::import_entries (merge.cpp) adds them to the vault with one save.
//
// Export files are untrusted input. Every parser either returns all records or
// raises a ValueError with a one-line reason; none expands XML entities, fetches
// anything or recurses without bound, and the sizes below cap the memory a
// hostile file can make us spend.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "json/json.h"

namespace tarnu {

// ---- Limits on untrusted input ----

// Largest export text accepted (64 MiB). A real export of ten thousand logins
// is a few megabytes; the cap keeps a hostile file from exhausting memory.
constexpr std::size_t MAX_IMPORT_BYTES = std::size_t{64} << 20;
// Most data rows, items or entries one file may hold.
constexpr std::size_t MAX_IMPORT_RECORDS = 100000;
// Most columns a CSV header may have.
constexpr std::size_t MAX_CSV_COLUMNS = 1000;
// Deepest nesting of KeePass groups that is read (each level becomes a tag).
constexpr std::size_t MAX_KEEPASS_GROUP_DEPTH = 64;

// ---- Tarnu's own export ----

// The lossless plaintext export is Tarnu::export_vault_to_json's (format token
// EXPORT_FORMAT, tarnu.h), read back as format "tarnu-json".
// Members of an entry beyond the eight of an import record that an import
// from that export keeps for a new entry (non-negative whole numbers only).
// The id is not among them: the vault gives every imported entry a new one.
inline constexpr const char* kCarriedMembers[] = {"created", "updated", "password_set_at", "rotate_days"};

// ---- Format names ----

// Every format name, in the order the import dialogs list them.
extern const std::vector<std::string> FORMAT_NAMES;
// Name a user may give (compared after lower-casing) → format name.
extern const std::unordered_map<std::string, std::string> FORMAT_ALIASES;
// CSV header signatures in the order detection tries them: the format and the
// columns that must all be among the file's (trimmed) header names.
extern const std::vector<std::pair<std::string, std::vector<std::string>>> CSV_SIGNATURES;

// ---- CSV ----

// A parsed CSV file: trimmed header names and the data rows. Cells are kept in
// one buffer, so a file of millions of tiny fields stays small in memory.
class CsvTable {
 public:
  // Header names, trimmed, in file order (possibly repeated or empty).
  std::vector<std::string> headers;

  std::size_t size() const { return row_start_.size(); }
  // The value of `column` in data row `row`; "" when the header has no such
  // column or the row is shorter. A repeated header name reads its last column.
  std::string_view get(std::size_t row, std::string_view column) const;
  // Raw access by position; "" beyond the row's end.
  std::string_view cell(std::size_t row, std::size_t col) const;
  std::size_t width(std::size_t row) const;

  // Used by the reader.
  void _add_header(std::string name);
  void _begin_row();
  void _add_cell(std::string_view value);

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::size_t, Hash, std::equal_to<>> index_;
  std::string cells_;                 // every cell's text, back to back
  std::vector<std::size_t> ends_;     // end offset of each cell in cells_
  std::vector<std::size_t> row_start_;  // first cell of each row in ends_
};

// Reads CSV text: comma separators, double-quote quoting with doubled quotes
// inside, line breaks (CRLF, LF or CR) inside quoted fields kept as "\n". The
// first row is the header; blank lines are skipped; a UTF-8 byte-order mark at
// the start is ignored; cells beyond the header's width are dropped.
// ValueError "CSV has no header row" for an empty text; a blank first line gives
// no header names. A quoted field left open at the end of the text is refused.
CsvTable _rows_from_csv(std::string_view text);

// ---- Parsing ----

struct ParsedImport {
  std::string format;
  std::vector<Json> records;
  // Entries the source had deleted (a KeePass Recycle Bin), left out.
  std::size_t deleted = 0;
};

// Chooses the format (a name is trimmed, lower-cased and looked up in
// FORMAT_ALIASES; no name or an empty one means detection) and parses `text`.
// ValueError for an unknown name (listing FORMAT_NAMES) and for a named format
// the text cannot be: not JSON for bitwarden-json, not XML for keepass-xml,
// or CSV headers without every column of one of the format's CSV_SIGNATURES.
// `mapping` (record member → column name) is needed by "generic" only.
ParsedImport parse_import(std::string_view text, const std::optional<std::string>& format = std::nullopt,
                          const Json& mapping = nullptr);

// The format of an export text: "bitwarden-json" for a JSON object with
// `items`, "keepass-xml" for anything that starts with "<", else the first CSV
// signature the header satisfies. ValueError "unrecognised JSON export" or
// "unrecognised CSV headers: [...]". The file name is accepted and not used.
std::string detect_format(std::string_view text,
                          const std::optional<std::string>& filename = std::nullopt);

// Bitwarden's unencrypted JSON export: one record per login item, in order;
// its folder becomes a tag, custom fields and further URIs follow the notes as
// "name: value" lines.
std::vector<Json> parse_bitwarden_json(std::string_view text);

// KeePass 2 / KeePassXC XML export: the first Group and the groups below it;
// sub-group names become tags, outermost first, followed by the entry's own
// <Tags>. The TOTP secret comes from KeePassXC's `otp` string or KeePass 2's
// TimeOtp-* strings (made into an otpauth URI); other custom strings follow the
// notes as "name: value" lines. The group that the file's Meta names as its
// Recycle Bin is left out (parse_import counts its entries). A DOCTYPE is
// refused (no entity is ever expanded or fetched).
std::vector<Json> parse_keepass_xml(std::string_view text);

// Maps every row by `mapping` (an object from service, username, password, url,
// notes, totp_secret to a column name); unnamed or missing columns give "".
// No row is dropped.
std::vector<Json> generic_map(const CsvTable& rows, const Json& mapping);

// ---- Reading an export file ----

// The whole file at `path` as text, for the front ends. Raises FileError
// ("cannot read import file {path}: {reason}") when it cannot be read, and
// ValueError when it is larger than MAX_IMPORT_BYTES or not valid UTF-8.
std::string read_import_file(const std::string& path);

// Byte offset of the first invalid UTF-8 sequence, or nullopt for valid text.
std::optional<std::size_t> _first_invalid_utf8(std::string_view text);

// ---- Preview and conflict policy ----

// The three policies; "skip" is the default.
inline const std::vector<std::string> IMPORT_POLICIES = {"skip", "overwrite", "keep_both"};

// Sorts incoming records against existing entries by match key (service and
// username, both lower-cased): {"new": [...], "duplicates": [...],
// "conflicts": [...], "conflict_details": [...]}, the first three holding
// copies of the incoming records in order. A duplicate would change nothing:
// its password, URL, notes, TOTP secret, tags and favourite flag (those of
// them it has) equal the matched entry's; any difference is a conflict.
// A record whose key an earlier record of the same list had is judged against
// that earlier record, not added twice. Under `policy` "keep_both", which keeps
// every version, a record equal to any version its key already has is a
// duplicate. conflict_details runs beside
// "conflicts": {"differs": [member names as the preview shows them: "password",
// "URL", "notes", "TOTP secret", "tags", "favourite"], "in_file": whether the
// record was judged against an earlier record of the list}.
Json preview_import(const std::vector<Json>& incoming, const std::vector<Json>& existing,
                    const std::string& policy = "skip");

// The preview as text lines below its counts: "New:" and one indented line per
// new login, then "Conflicts:" and one per conflict naming what differs. The
// texts come from the file: a front end escapes them for its display.
std::vector<std::string> preview_lines(const Json& preview);

// Applies a conflict policy: returns the merged list (copies of the existing
// entries in order, overwritten ones updated in place, then the new records,
// then the kept-both records) and the statistics {added, duplicates, conflicts,
// overwritten, kept_both, skipped_conflicts}. ValueError "unknown conflict
// policy: {policy}" before anything else. Neither input is changed.
std::pair<std::vector<Json>, Json> resolve_import(const std::vector<Json>& incoming,
                                                  const std::vector<Json>& existing,
                                                  const std::string& policy = "skip");

}  // namespace tarnu
