// The CSV reader of the import formats, and the small text helpers the parsers share.

#include <string>

#include "importers/importers.h"
#include "importers/internal.h"

namespace tarnu {

namespace importers_internal {

Json split_tags(std::string_view value, std::string_view separators) {
  Json tags = Json::array();
  std::size_t start = 0;
  while (start <= value.size()) {
    std::size_t end = value.find_first_of(separators, start);
    if (end == std::string_view::npos) end = value.size();
    if (end > start) tags.push_back(std::string(value.substr(start, end - start)));
    start = end + 1;
  }
  return tags;
}

void append_field_line(std::string& notes, std::string_view name, std::string_view value) {
  if (value.empty()) return;
  if (!notes.empty()) notes += '\n';
  notes.append(name);
  notes += ": ";
  notes.append(value);
}

std::string_view strip_bom(std::string_view text) {
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  return text;
}

namespace {

// Length of the white-space character that starts at text[i], or 0.
std::size_t ws_at(std::string_view t, std::size_t i) {
  auto b = [&](std::size_t k) { return k < t.size() ? static_cast<unsigned char>(t[k]) : 0u; };
  unsigned c = b(i);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x1f)) return 1;
  if (c == 0xc2 && (b(i + 1) == 0x85 || b(i + 1) == 0xa0)) return 2;
  if (c == 0xe1 && b(i + 1) == 0x9a && b(i + 2) == 0x80) return 3;  // U+1680
  if (c == 0xe2 && b(i + 1) == 0x80) {
    unsigned d = b(i + 2);
    if ((d >= 0x80 && d <= 0x8a) || d == 0xa8 || d == 0xa9 || d == 0xaf) return 3;
  }
  if (c == 0xe2 && b(i + 1) == 0x81 && b(i + 2) == 0x9f) return 3;  // U+205F
  if (c == 0xe3 && b(i + 1) == 0x80 && b(i + 2) == 0x80) return 3;  // U+3000
  return 0;
}

// Length of the white-space character that ends just before text[end], or 0.
std::size_t ws_before(std::string_view t, std::size_t end) {
  for (std::size_t len = 1; len <= 3 && len <= end; ++len)
    if (ws_at(t, end - len) == len) return len;
  return 0;
}

}  // namespace

std::string_view ltrim_ws(std::string_view text) {
  std::size_t i = 0, n;
  while (i < text.size() && (n = ws_at(text, i)) != 0) i += n;
  return text.substr(i);
}

std::string_view trim_ws(std::string_view text) {
  text = ltrim_ws(text);
  std::size_t end = text.size(), n;
  while (end > 0 && (n = ws_before(text, end)) != 0) end -= n;
  return text.substr(0, end);
}

std::string quote_name(std::string_view text) {
  // Single quotes unless the text holds one and no double quote, as a
  // programmer reading "unrecognised CSV headers: [...]" would expect.
  const bool has_single = text.find('\'') != std::string_view::npos;
  const char q = (has_single && text.find('"') == std::string_view::npos) ? '"' : '\'';
  static constexpr char hex[] = "0123456789abcdef";
  std::string out(1, q);
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (ch == q || ch == '\\') {
      out += '\\';
      out += ch;
    } else if (ch == '\n') {
      out += "\\n";
    } else if (ch == '\r') {
      out += "\\r";
    } else if (ch == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += ch;
    }
  }
  out += q;
  return out;
}

void check_import_size(std::size_t bytes) {
  if (bytes > MAX_IMPORT_BYTES)
    throw ValueError("import file is too large (the limit is " +
                     std::to_string(MAX_IMPORT_BYTES >> 20) + " MiB)");
}

void too_many_records() {
  throw ValueError("import file holds more than " + std::to_string(MAX_IMPORT_RECORDS) +
                   " records");
}

Json make_record(std::string_view service, std::string_view username, std::string_view password,
                 std::string_view url, std::string_view notes, std::string_view totp_secret,
                 Json tags, bool favourite) {
  Json r = Json::object();
  r.get_ref<Json::object_t&>().reserve(8);
  json_append(r, "service", std::string(trim_ws(service)));
  json_append(r, "username", std::string(trim_ws(username)));
  json_append(r, "password", std::string(password));
  json_append(r, "url", std::string(trim_ws(url)));
  json_append(r, "notes", std::string(notes));
  json_append(r, "totp_secret", std::string(trim_ws(totp_secret)));
  json_append(r, "tags", std::move(tags));
  json_append(r, "favourite", favourite);
  return r;
}

}  // namespace importers_internal

using namespace importers_internal;

// ---------------------------------------------------------------- CsvTable

std::string_view CsvTable::cell(std::size_t row, std::size_t col) const {
  const std::size_t first = row_start_[row];
  const std::size_t last = row + 1 < row_start_.size() ? row_start_[row + 1] : ends_.size();
  if (first + col >= last) return {};
  const std::size_t k = first + col;
  const std::size_t begin = k == 0 ? 0 : ends_[k - 1];
  return std::string_view(cells_).substr(begin, ends_[k] - begin);
}

std::size_t CsvTable::width(std::size_t row) const {
  const std::size_t last = row + 1 < row_start_.size() ? row_start_[row + 1] : ends_.size();
  return last - row_start_[row];
}

std::string_view CsvTable::get(std::size_t row, std::string_view column) const {
  auto it = index_.find(column);
  return it == index_.end() ? std::string_view{} : cell(row, it->second);
}

void CsvTable::_add_header(std::string name) {
  // A repeated name reads its last column, as a dict built from the header would.
  index_[name] = headers.size();
  headers.push_back(std::move(name));
}

void CsvTable::_begin_row() { row_start_.push_back(ends_.size()); }

void CsvTable::_add_cell(std::string_view value) {
  cells_.append(value);
  ends_.push_back(cells_.size());
}

// ---------------------------------------------------------------- reader

CsvTable _rows_from_csv(std::string_view text) {
  check_import_size(text.size());
  text = strip_bom(text);
  if (text.empty()) throw ValueError("CSV has no header row");

  enum class State { StartRecord, StartField, Unquoted, Quoted, QuoteInQuoted };
  CsvTable table;
  bool in_header = true;
  std::size_t fields_in_row = 0;
  std::size_t line = 1, quote_line = 1;
  std::string field;

  auto end_field = [&] {
    if (in_header) {
      if (table.headers.size() >= MAX_CSV_COLUMNS)
        throw ValueError("CSV has more than " + std::to_string(MAX_CSV_COLUMNS) + " columns");
      table._add_header(std::string(trim_ws(field)));
    } else if (fields_in_row < table.headers.size()) {
      // Cells beyond the header have no name and are never read.
      table._add_cell(field);
    }
    ++fields_in_row;
    field.clear();
  };
  auto end_record = [&] {
    in_header = false;
    fields_in_row = 0;
  };

  State state = State::StartRecord;
  const std::size_t n = text.size();
  std::size_t i = 0;
  // A line break outside quotes ends the field, the record and the line.
  auto end_line = [&](std::size_t step) {
    end_field();
    end_record();
    state = State::StartRecord;
    ++line;
    i += step;
  };
  while (i < n) {
    const char c = text[i];
    const bool newline = c == '\n' || c == '\r';
    // A line break is one character, or CR LF taken together.
    const std::size_t step = (c == '\r' && i + 1 < n && text[i + 1] == '\n') ? 2 : 1;
    switch (state) {
      case State::StartRecord:
        if (newline) {
          // A blank line: the header when it comes first (no names), else skipped.
          if (in_header) end_record();
          ++line;
          i += step;
          continue;
        }
        if (!in_header) {
          if (table.size() >= MAX_IMPORT_RECORDS) too_many_records();
          table._begin_row();
        }
        state = State::StartField;
        continue;  // look at the same character as the start of a field
      case State::StartField:
        if (c == '"') {
          state = State::Quoted;
          quote_line = line;
        } else if (c == ',') {
          end_field();
        } else if (newline) {
          end_line(step);
          continue;
        } else {
          field += c;
          state = State::Unquoted;
        }
        break;
      case State::Unquoted:
        if (c == ',') {
          end_field();
          state = State::StartField;
        } else if (newline) {
          end_line(step);
          continue;
        } else {
          field += c;
        }
        break;
      case State::Quoted:
        if (c == '"') {
          state = State::QuoteInQuoted;
        } else if (newline) {
          // Line breaks inside a field read as "\n" whichever system wrote the file.
          field += '\n';
          ++line;
          i += step;
          continue;
        } else {
          field += c;
        }
        break;
      case State::QuoteInQuoted:
        if (c == '"') {
          field += '"';
          state = State::Quoted;
        } else if (c == ',') {
          end_field();
          state = State::StartField;
        } else if (newline) {
          end_line(step);
          continue;
        } else {
          // Text after a closing quote joins the field, as spreadsheet
          // programs read it ("ab"c is abc).
          field += c;
          state = State::Unquoted;
        }
        break;
    }
    ++i;
  }
  switch (state) {
    case State::StartRecord: break;
    case State::Quoted:
      // Reading on would swallow every later row into one field.
      throw ValueError("CSV has a quoted field that is never closed (it opens on line " +
                       std::to_string(quote_line) + ")");
    default:
      end_field();
      end_record();
  }
  return table;
}

}  // namespace tarnu
