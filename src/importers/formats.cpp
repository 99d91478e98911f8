// Format names, detection and the CSV column mappings of every supported exporter.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <optional>
#include <unordered_set>

#include "importers/importers.h"
#include "importers/internal.h"
#include "base/fileio.h"
#include "base/text.h"

namespace tarnu {

using namespace importers_internal;

const std::vector<std::string> FORMAT_NAMES = {
    "chromium",  "firefox",     "safari",      "bitwarden-csv", "bitwarden-json",
    "onepassword-csv", "lastpass", "dashlane", "keepass-csv",   "keepass-xml",
    "nordpass",  "proton",      "generic",     "tarnu-json"};

const std::unordered_map<std::string, std::string> FORMAT_ALIASES = {
    {"chrome", "chromium"},
    {"edge", "chromium"},
    {"brave", "chromium"},
    {"opera", "chromium"},
    {"vivaldi", "chromium"},
    {"arc", "chromium"},
    {"chromium", "chromium"},
    {"google", "chromium"},
    {"firefox", "firefox"},
    {"safari", "safari"},
    {"icloud", "safari"},
    {"bitwarden", "bitwarden-csv"},
    {"bitwarden-csv", "bitwarden-csv"},
    {"bitwarden-json", "bitwarden-json"},
    {"1password", "onepassword-csv"},
    {"onepassword", "onepassword-csv"},
    {"onepassword-csv", "onepassword-csv"},
    {"lastpass", "lastpass"},
    {"dashlane", "dashlane"},
    {"keepass", "keepass-csv"},
    {"keepass-csv", "keepass-csv"},
    {"keepassxc", "keepass-csv"},
    {"keepass-xml", "keepass-xml"},
    {"nordpass", "nordpass"},
    {"proton", "proton"},
    {"protonpass", "proton"},
    {"generic", "generic"},
    {"tarnu-json", "tarnu-json"},
    {"tarnu", "tarnu-json"},
};

// Order matters: the first signature a header satisfies names the format. Safari
// (Title, URL, Username, Password) comes before 1Password, whose exports carry
// the same columns plus OTPAuth; NordPass has Chromium's columns and therefore
// is never detected, only chosen by name.
const std::vector<std::pair<std::string, std::vector<std::string>>> CSV_SIGNATURES = {
    // Tarnu's own CSV export, so an export can be imported back. Found only by
    // detection: it is not one of the names a user picks from.
    {"tarnu-csv", {"Service", "Username", "Password", "URL", "Notes"}},
    {"bitwarden-csv", {"login_username", "login_password"}},
    {"keepass-csv", {"Group", "Title", "Username", "Password"}},
    {"safari", {"Title", "URL", "Username", "Password"}},
    {"onepassword-csv", {"Title", "Username", "Password", "OTPAuth"}},
    {"lastpass", {"name", "url", "username", "password", "extra"}},
    {"firefox", {"url", "username", "password", "httpRealm"}},
    {"proton", {"name", "url", "username", "password", "totp"}},
    {"dashlane", {"title", "username", "password"}},
    {"chromium", {"name", "url", "username", "password", "note"}},
    {"chromium", {"name", "url", "username", "password"}},
    {"nordpass", {"name", "url", "username", "password", "note"}},
};

namespace {

// ---------------------------------------------------------------- CSV mappings

// One data row seen through its table; reading a column the file lacks gives "".
struct Row {
  // Held by reference: neither a Row nor the views it returns may outlive the table.
  const CsvTable& table;
  std::size_t index;
  std::string_view operator[](std::string_view column) const { return table.get(index, column); }
  // The first of the columns with a non-empty value ("title, else url").
  std::string_view first_of(std::initializer_list<std::string_view> columns) const {
    // The order given is the order of preference. Only a zero-length cell is passed over; cells
    // are not trimmed at this point, so one made of blanks ends the search.
    for (std::string_view c : columns) {
      std::string_view v = (*this)[c];
      if (!v.empty()) return v;
    }
    return {};
  }
};

// Exact comparison, with no trimming or case folding. A missing column reads as "" and so counts
// as not set in the favourite columns.
bool one_of(std::string_view v, std::initializer_list<std::string_view> values) {
  for (std::string_view x : values)
    if (v == x) return true;
  return false;
}

// A mapping turns a row into a record, or nullopt for a row the format skips.
using CsvMapping = std::function<std::optional<Json>(const Row&)>;

const std::unordered_map<std::string, CsvMapping>& csv_mappings() {
  static const std::unordered_map<std::string, CsvMapping> mappings = {
      {"chromium",
       [](const Row& r) {
         return make_record(r["name"], r["username"], r["password"], r["url"], r["note"], "");
       }},
      {"firefox",
       [](const Row& r) {
         return make_record(r.first_of({"hostname", "url"}), r["username"], r["password"], r["url"],
                            "", "");
       }},
      {"safari",
       [](const Row& r) {
         return make_record(r["Title"], r["Username"], r["Password"], r["URL"], r["Notes"],
                            r["OTPAuth"]);
       }},
      {"bitwarden-csv",
       [](const Row& r) -> std::optional<Json> {
         // Cards, identities and secure notes share the file with logins.
         std::string_view type = r["type"];
         if (!type.empty() && type != "login" && type != "1") return std::nullopt;
         // Custom fields come as "name: value" lines already; they follow the notes.
         std::string notes(r["notes"]);
         if (!r["fields"].empty()) {
           if (!notes.empty()) notes += '\n';
           notes.append(r["fields"]);
         }
         Json tags = Json::array();
         if (std::string_view folder = trim_ws(r["folder"]); !folder.empty()) tags.push_back(folder);
         return make_record(r["name"], r["login_username"], r["login_password"], r["login_uri"],
                            notes, r["login_totp"], std::move(tags),
                            one_of(r["favorite"], {"1", "true", "True"}));
       }},
      {"onepassword-csv",
       [](const Row& r) {
         return make_record(r["Title"], r["Username"], r["Password"], r.first_of({"Url", "URL"}),
                            r["Notes"], r["OTPAuth"], split_tags(r["Tags"], ";"),
                            one_of(r["Favorite"], {"true", "True", "1"}));
       }},
      {"lastpass",
       [](const Row& r) {
         return make_record(r["name"], r["username"], r["password"], r["url"], r["extra"], "",
                            Json::array(), one_of(r["fav"], {"1", "true"}));
       }},
      {"dashlane",
       [](const Row& r) {
         return make_record(r.first_of({"title", "url"}),
                            r.first_of({"username", "email", "username2"}), r["password"], r["url"],
                            r["note"], r.first_of({"otpSecret", "2fa"}));
       }},
      {"keepass-csv",
       [](const Row& r) {
         // The path's first group is the database itself (KeePassXC calls it
         // "Passwords" or "Root"): every entry is in it, so it says nothing.
         Json tags = split_tags(r["Group"], "/");
         if (!tags.empty()) tags.erase(tags.begin());
         // KeePassXC's own tags, in releases whose CSV has the column.
         for (const Json& t : split_tags(r["Tags"], ",;")) {
           const std::string_view tag = trim_ws(t.get_ref<const std::string&>());
           if (!tag.empty() && std::find(tags.begin(), tags.end(), Json(tag)) == tags.end())
             tags.push_back(tag);
         }
         return make_record(r["Title"], r["Username"], r["Password"], r["URL"], r["Notes"], r["TOTP"],
                            std::move(tags));
       }},
      {"nordpass",
       [](const Row& r) -> std::optional<Json> {
         // Credit cards, notes and identities have neither.
         if (r["password"].empty() && r["username"].empty()) return std::nullopt;
         return make_record(r["name"], r["username"], r["password"], r["url"], r["note"], "");
       }},
      {"tarnu-csv",
       [](const Row& r) {
         // A "TOTP" column, when an export carries one, holds the entry's secret.
         return make_record(r["Service"], r["Username"], r["Password"], r["URL"], r["Notes"],
                            r["TOTP"]);
       }},
      {"proton",
       [](const Row& r) {
         return make_record(r["name"], r["username"], r["password"], r["url"], r["note"],
                            r["totp"]);
       }},
  };
  return mappings;
}

// Whether a KeePassXC CSV row's group path lies in the Recycle Bin, the group
// right below the database root that holds deleted entries. The CSV has no
// group ids, so the bin is known by the name KeePassXC gives it.
bool in_recycle_bin(std::string_view group) {
  const std::size_t slash = group.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view below = group.substr(slash + 1);
  return below.substr(0, below.find('/')) == "Recycle Bin";
}

Records map_csv(const CsvTable& table, const std::string& format) {
  const CsvMapping& mapping = csv_mappings().at(format);
  Records out;
  out.records.reserve(table.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    const Row row{table, i};
    // Deleted entries would come back to life as live logins.
    if (format == "keepass-csv" && in_recycle_bin(row["Group"])) {
      ++out.deleted;
      continue;
    }
    std::optional<Json> rec = mapping(row);
    if (!rec) continue;
    // A row with neither a service nor a username names nothing to log in to.
    if ((*rec)["service"].get_ref<const std::string&>().empty() &&
        (*rec)["username"].get_ref<const std::string&>().empty())
      continue;
    out.records.push_back(std::move(*rec));
  }
  return out;
}

// ---------------------------------------------------------------- detection

// What detection read on the way, so parse_import does not read the text twice.
struct Detected {
  // With "bitwarden-json" only `json` is filled, with a CSV format only `csv`, and with
  // "keepass-xml" neither.
  std::string format;
  std::optional<Json> json;
  std::optional<CsvTable> csv;
};

// quote_name escapes control characters, so a header containing a line break cannot split the
// error message. Headers a and it's give ['a', "it's"]; no headers give [].
std::string header_list(const std::vector<std::string>& headers) {
  std::string out = "[";
  for (std::size_t i = 0; i < headers.size(); ++i) {
    if (i) out += ", ";
    out += quote_name(headers[i]);
  }
  return out + "]";
}

Detected detect(std::string_view text) {
  check_import_size(text.size());
  const std::string_view body = strip_bom(text);
  const std::string_view start = ltrim_ws(body);
  Detected d;
  if (!start.empty() && start[0] == '{') {
    Json doc = json_loads(start);
    if (is_tarnu_export(doc)) {
      d.format = "tarnu-json";
      d.json = std::move(doc);
      return d;
    }
    if (!doc.is_object() || !doc.contains("items")) throw ValueError("unrecognised JSON export");
    d.format = "bitwarden-json";
    d.json = std::move(doc);
    return d;
  }
  if (!start.empty() && start[0] == '<') {
    d.format = "keepass-xml";
    return d;
  }
  CsvTable table = _rows_from_csv(text);
  std::unordered_set<std::string_view> names(table.headers.begin(), table.headers.end());
  for (const auto& [format, required] : CSV_SIGNATURES) {
    bool all = true;
    for (const auto& column : required) all = all && names.count(column) != 0;
    if (all) {
      d.format = format;
      d.csv = std::move(table);
      return d;
    }
  }
  throw ValueError("unrecognised CSV headers: " + header_list(table.headers));
}

// The format a user named, or "" for none (detection). An unknown name is
// refused with the names there are: read as a guess it would import a file
// the user meant to describe differently.
std::string named_format(const std::optional<std::string>& format) {
  if (!format) return "";
  const std::string_view name = trim_ws(*format);
  if (name.empty()) return "";
  auto it = FORMAT_ALIASES.find(unicode_lower(std::string(name)));
  if (it != FORMAT_ALIASES.end()) return it->second;
  std::string names;
  for (const std::string& n : FORMAT_NAMES) names += (names.empty() ? "" : ", ") + n;
  throw ValueError("unknown import format " + quote_name(name) + " — the formats are: " + names +
                   " (leave out --format to detect it)");
}

// A named format the text cannot be is refused: mapped by the wrong columns,
// every record would arrive with empty fields (or none at all), and the user
// would learn it only from the vault.
void check_named_format(const std::string& format, std::string_view text,
                        const std::optional<CsvTable>& table) {
  const std::string_view start = ltrim_ws(strip_bom(text));
  const char first = start.empty() ? '\0' : start[0];
  const std::string leave_out = "; leave out --format to detect the format";
  if (format == "bitwarden-json" || format == "tarnu-json") {
    if (first != '{')
      throw ValueError("the file is not a " + format + " export: it is not a JSON object" +
                       leave_out);
    return;
  }
  if (format == "keepass-xml") {
    if (first != '<') throw ValueError("the file is not a keepass-xml export: it is not XML" + leave_out);
    return;
  }
  if (format == "generic") return;
  if (first == '{' || first == '<')
    throw ValueError("the file is not a " + format + " export: it is " +
                     (first == '{' ? "JSON" : "XML") + ", not CSV" + leave_out);
  if (!table) return;
  std::unordered_set<std::string_view> names(table->headers.begin(), table->headers.end());
  const std::vector<std::string>* shortest = nullptr;
  for (const auto& [name, required] : CSV_SIGNATURES) {
    if (name != format) continue;
    if (std::all_of(required.begin(), required.end(),
                    [&](const std::string& column) { return names.count(column) != 0; }))
      return;
    if (!shortest || required.size() < shortest->size()) shortest = &required;
  }
  if (!shortest) return;
  throw ValueError("the file's CSV headers do not match the " + format + " format: it needs " +
                   header_list(*shortest) + ", the file has " + header_list(table->headers) +
                   leave_out);
}

}  // namespace

// The file name plays no part. JSON and CSV are parsed to the end, so a quote left open in a late
// row throws even when the header is recognised. The result may be "tarnu-csv", which FORMAT_NAMES
// does not list.
std::string detect_format(std::string_view text, const std::optional<std::string>& /*filename*/) {
  return detect(text).format;
}

std::vector<Json> generic_map(const CsvTable& rows, const Json& mapping) {
  // The order must match the first six parameters of make_record, because v[0] to v[5] are passed
  // by position.
  static const char* kMembers[] = {"service", "username", "password", "url", "notes", "totp_secret"};
  std::string columns[6];
  bool named[6] = {};
  for (int k = 0; k < 6; ++k) {
    if (!mapping.is_object()) break;
    auto it = mapping.find(kMembers[k]);
    if (it != mapping.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      columns[k] = it->get<std::string>();
      // Kept apart from the column name because "" can be a real header: "a,,b" has an unnamed
      // second column, which an unmapped member would otherwise read.
      named[k] = true;
    }
  }
  std::vector<Json> records;
  records.reserve(rows.size());
  // Unlike map_csv this drops no row; one that is empty in the mapped columns still yields a
  // record. A mapped column the file lacks reads as "".
  for (std::size_t i = 0; i < rows.size(); ++i) {
    std::string_view v[6];
    for (int k = 0; k < 6; ++k)
      if (named[k]) v[k] = rows.get(i, columns[k]);
    records.push_back(make_record(v[0], v[1], v[2], v[3], v[4], v[5]));
  }
  return records;
}

ParsedImport parse_import(std::string_view text, const std::optional<std::string>& format,
                          const Json& mapping) {
  check_import_size(text.size());
  ParsedImport out;
  out.format = named_format(format);
  Detected detected;
  if (out.format.empty()) {
    detected = detect(text);
    out.format = detected.format;
  } else if (out.format != "bitwarden-json" && out.format != "keepass-xml" &&
             out.format != "generic") {
    const std::string_view start = ltrim_ws(strip_bom(text));
    if (start.empty() || (start[0] != '{' && start[0] != '<')) detected.csv = _rows_from_csv(text);
  }
  // A detected format fits by its making; "generic" is mapped by the user's own columns.
  if (detected.format.empty() && out.format != "generic")
    check_named_format(out.format, text, detected.csv);
  if (out.format == "bitwarden-json") {
    out.records = detected.json ? bitwarden_records(*detected.json) : parse_bitwarden_json(text);
    return out;
  }
  if (out.format == "tarnu-json") {
    out.records = tarnu_export_records(detected.json ? *detected.json : json_loads(strip_bom(text)));
    return out;
  }
  if (out.format == "keepass-xml") {
    Records got = keepass_xml_records(text);
    out.records = std::move(got.records);
    out.deleted = got.deleted;
    return out;
  }
  if (out.format == "generic" && !(mapping.is_object() && !mapping.empty()))
    throw ValueError("generic import requires a column mapping");
  CsvTable table = detected.csv ? std::move(*detected.csv) : _rows_from_csv(text);
  if (out.format == "generic") {
    out.records = generic_map(table, mapping);
    return out;
  }
  Records got = map_csv(table, out.format);
  out.records = std::move(got.records);
  out.deleted = got.deleted;
  return out;
}

// ---------------------------------------------------------------- files

std::optional<std::size_t> _first_invalid_utf8(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    unsigned cp;
    // Lead bytes 0xc0 and 0xc1 could only start overlong forms, so two-byte sequences need no
    // range check later. Stray continuation bytes and anything above 0xf4 fall through to the last
    // branch.
    if (c >= 0xc2 && c <= 0xdf) {
      len = 2;
      cp = c & 0x1fu;
    } else if (c >= 0xe0 && c <= 0xef) {
      len = 3;
      cp = c & 0x0fu;
    } else if (c >= 0xf0 && c <= 0xf4) {
      len = 4;
      cp = c & 0x07u;
    } else {
      return i;
    }
    // A sequence cut off by the end of the text is reported at its lead byte, as are the other
    // faults found within a sequence.
    if (i + len > n) return i;
    for (std::size_t k = 1; k < len; ++k) {
      const unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xc0) != 0x80) return i;
      // Each continuation byte adds six bits: for E2 82 AC, cp goes from 0x2 to 0x82 to 0x20AC. E0
      // 80 80 gives 0, below 0x800, and is refused as overlong.
      cp = (cp << 6) | (d & 0x3fu);
    }
    // Overlong forms, surrogates and code points past U+10FFFF.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
        (cp >= 0xd800 && cp <= 0xdfff))
      return i;
    i += len;
  }
  return std::nullopt;
}

namespace {

// What a file that is no text export is, by its first bytes, or nullopt for a
// file that may be text. A NUL byte near the start marks a binary file: no
// CSV, JSON or XML export holds one.
std::optional<std::string> binary_kind(std::string_view head) {
  // KeePass databases: the signature 9AA2D903 followed by B54BFB67 (KDBX 2-4),
  // B54BFB66 (a KDBX pre-release) or B54BFB65 (KeePass 1 .kdb), little-endian.
  if (head.size() >= 8 && head.substr(0, 4) == "\x03\xd9\xa2\x9a" &&
      (head[4] == '\x65' || head[4] == '\x66' || head[4] == '\x67') && head.substr(5, 3) == "\xfb\x4b\xb5")
    return "a KeePass database";
  if (head.substr(0, 4) == std::string_view("PK\x03\x04", 4)) return "a ZIP archive";
  if (head.substr(0, 2) == "\x1f\x8b") return "a gzip archive";
  if (head.substr(0, 8192).find('\0') != std::string_view::npos) return "a binary file";
  return std::nullopt;
}

}  // namespace

std::string read_import_file(const std::string& path) {
  const std::string what = "cannot read import file " + path;
  // Non-blocking open, so a FIFO without a writer cannot hang the import; only
  // regular files are read.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) throw FileError(errno, what);
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw FileError(errno, what);
  if (S_ISDIR(st.st_mode)) throw FileError(EISDIR, what);
  if (!S_ISREG(st.st_mode)) throw FileError(EINVAL, what, "not a regular file");
  check_import_size(static_cast<std::size_t>(st.st_size));
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) throw FileError(errno, what);
  // A file that grows while it is read is still held to the cap.
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw FileError(errno, what);
    }
    if (got == 0) break;
    text.append(buf, static_cast<std::size_t>(got));
    check_import_size(text.size());
  }
  if (auto kind = binary_kind(text)) {
    if (*kind == "a KeePass database")
      throw ValueError("import file " + path +
                       " is a KeePass database (.kdbx), which cannot be read directly: export it to CSV "
                       "or XML first (KeePassXC: Database > Export, or keepassxc-cli export -f xml "
                       "DATABASE > export.xml) and import that file");
    throw ValueError("import file " + path + " is " + *kind +
                     ", not a text export: export your passwords to CSV, JSON or XML first and import "
                     "that file");
  }
  if (auto bad = _first_invalid_utf8(text))
    throw ValueError("import file " + path + " is not valid UTF-8 text (invalid byte at offset " +
                     std::to_string(*bad) + ")");
  return text;
}

}  // namespace tarnu
