// KeePass 2 XML export.
//
// <KeePassFile><Meta>…</Meta><Root><Group><Name>Database</Name>
//   <Entry><String><Key>Title</Key><Value>…</Value></String>…
//     <History><Entry>…older versions…</Entry></History></Entry>
//   <Group><Name>Internet</Name>…</Group>
// </Group></Root></KeePassFile>
//
// The file is untrusted. pugixml never loads external resources and expands
// only the five predefined entities and character references, so no entity
// declaration can pull in a file or blow up in size; we go further and refuse
// any DOCTYPE, since a KeePass export never has one. Parsing and the search for
// the first group are iterative, so deep nesting costs memory, not stack; the
// group recursion that turns names into tags is bounded by
// MAX_KEEPASS_GROUP_DEPTH.

#include <pugixml.hpp>

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "importers/importers.h"
#include "importers/internal.h"

namespace tarnu {

using namespace importers_internal;

namespace {

bool is_element(const pugi::xml_node& n, const char* name) {
  return n.type() == pugi::node_element && std::strcmp(n.name(), name) == 0;
}

// Line and column (1-based) of a byte offset, for parse errors.
std::pair<std::size_t, std::size_t> line_col(std::string_view text, std::ptrdiff_t offset) {
  std::size_t line = 1, col = 1;
  const std::size_t end = std::min(text.size(), static_cast<std::size_t>(std::max<std::ptrdiff_t>(offset, 0)));
  for (std::size_t i = 0; i < end; ++i) {
    if (text[i] == '\n') {
      ++line;
      col = 1;
    } else {
      ++col;
    }
  }
  return {line, col};
}

[[noreturn]] void not_well_formed(std::string_view text, std::ptrdiff_t offset, const std::string& what) {
  auto [line, col] = line_col(text, offset);
  throw ValueError("XML is not well-formed: " + what + " (line " + std::to_string(line) + ", column " +
                   std::to_string(col) + ")");
}

// A character XML allows: #x9 | #xA | #xD | [#x20-#xD7FF] | [#xE000-#xFFFD] | [#x10000-#x10FFFF].
bool xml_char(unsigned long cp) {
  return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
         (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
}

void append_utf8(std::string& out, unsigned long cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Character data with its references resolved: the five predefined entities
// and character references to characters XML allows. The parser leaves text
// raw, so that a reference to a surrogate or to NUL cannot slip into a record
// as broken UTF-8 or cut a value short; any other reference (an entity a
// DOCTYPE would have had to declare) is refused.
void append_decoded(std::string& out, const char* raw, std::string_view doc, std::ptrdiff_t offset) {
  std::string_view s(raw);
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t amp = s.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(s.substr(i));
      break;
    }
    out.append(s.substr(i, amp - i));
    const std::size_t semi = s.find(';', amp);
    if (semi == std::string_view::npos || semi - amp > 12)
      not_well_formed(doc, offset, "'&' does not start a reference");
    const std::string_view name = s.substr(amp + 1, semi - amp - 1);
    if (name == "lt") out += '<';
    else if (name == "gt") out += '>';
    else if (name == "amp") out += '&';
    else if (name == "apos") out += '\'';
    else if (name == "quot") out += '"';
    else if (name.size() >= 2 && name[0] == '#') {
      const bool hex = name[1] == 'x';
      const std::string_view digits = name.substr(hex ? 2 : 1);
      unsigned long cp = 0;
      bool ok = !digits.empty();
      for (char c : digits) {
        int d = (c >= '0' && c <= '9') ? c - '0'
                : (hex && c >= 'a' && c <= 'f') ? c - 'a' + 10
                : (hex && c >= 'A' && c <= 'F') ? c - 'A' + 10
                : -1;
        if (d < 0 || cp > 0x10FFFF) {
          ok = false;
          break;
        }
        cp = cp * (hex ? 16 : 10) + static_cast<unsigned long>(d);
      }
      if (!ok || !xml_char(cp))
        not_well_formed(doc, offset, "reference to an invalid character &" + std::string(name) + ";");
      append_utf8(out, cp);
    } else {
      not_well_formed(doc, offset, "undefined entity &" + std::string(name) + ";");
    }
    i = semi + 1;
  }
}

// The text an element holds before its first child element, as one string
// (character data with references resolved, and CDATA sections as they are);
// "" when it has none.
std::string element_text(const pugi::xml_node& n, std::string_view doc) {
  std::string out;
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_pcdata) append_decoded(out, c.value(), doc, c.offset_debug());
    else if (c.type() == pugi::node_cdata) out += c.value();
    else if (c.type() == pugi::node_element) break;
  }
  return out;
}

std::string child_text(const pugi::xml_node& n, const char* name, std::string_view doc) {
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling())
    if (is_element(c, name)) return element_text(c, doc);
  return "";
}

// The first element named Group in document order, the root element included.
pugi::xml_node first_group(const pugi::xml_document& doc) {
  pugi::xml_node n = doc.first_child();
  while (n) {
    if (is_element(n, "Group")) return n;
    if (n.first_child()) {
      n = n.first_child();
      continue;
    }
    while (n && n != doc && !n.next_sibling()) n = n.parent();
    if (!n || n == doc) break;
    n = n.next_sibling();
  }
  return {};
}

struct Reader {
  std::string_view doc;  // the text, for positions in error messages
  std::vector<Json> records;
  std::vector<std::string> path;  // names of the enclosing sub-groups, outermost first
  std::size_t entries = 0;

  void read_entry(const pugi::xml_node& entry) {
    if (++entries > MAX_IMPORT_RECORDS) too_many_records();
    std::unordered_map<std::string, std::string> fields;
    for (pugi::xml_node s = entry.first_child(); s; s = s.next_sibling()) {
      if (!is_element(s, "String")) continue;
      pugi::xml_node key;
      for (pugi::xml_node c = s.first_child(); c && !key; c = c.next_sibling())
        if (is_element(c, "Key")) key = c;
      if (!key) continue;
      fields[element_text(key, doc)] = child_text(s, "Value", doc);  // a later key replaces an earlier one
    }
    auto get = [&](const char* k) -> std::string_view {
      auto it = fields.find(k);
      return it == fields.end() ? std::string_view{} : std::string_view(it->second);
    };
    if (get("Title").empty() && get("UserName").empty()) return;
    Json tags = Json::array();
    for (const auto& name : path)
      if (!name.empty()) tags.push_back(name);
    records.push_back(make_record(get("Title"), get("UserName"), get("Password"), get("URL"),
                                  get("Notes"), "", std::move(tags)));
  }

  void read_group(const pugi::xml_node& group) {
    for (pugi::xml_node c = group.first_child(); c; c = c.next_sibling())
      if (is_element(c, "Entry")) read_entry(c);
    for (pugi::xml_node c = group.first_child(); c; c = c.next_sibling()) {
      if (!is_element(c, "Group")) continue;
      if (path.size() >= MAX_KEEPASS_GROUP_DEPTH)
        throw ValueError("KeePass groups are nested more than " +
                         std::to_string(MAX_KEEPASS_GROUP_DEPTH) + " levels deep");
      path.push_back(child_text(c, "Name", doc));
      read_group(c);
      path.pop_back();
    }
  }
};

}  // namespace

std::vector<Json> parse_keepass_xml(std::string_view text) {
  check_import_size(text.size());
  text = strip_bom(text);
  // XML allows no NUL character, and pugixml would take one for the end of the text.
  if (std::size_t nul = text.find('\0'); nul != std::string_view::npos)
    not_well_formed(text, static_cast<std::ptrdiff_t>(nul), "NUL character");
  pugi::xml_document doc;
  // parse_doctype keeps a DOCTYPE in the tree so it can be refused below;
  // parse_ws_pcdata_single keeps a value that is only blanks (a password of
  // spaces) while dropping the indentation between elements. References in
  // text are resolved by append_decoded, not by the parser (no parse_escapes).
  const unsigned options = (pugi::parse_default & ~pugi::parse_escapes) | pugi::parse_doctype |
                           pugi::parse_ws_pcdata_single;
  pugi::xml_parse_result res = doc.load_buffer(text.data(), text.size(), options, pugi::encoding_utf8);
  if (!res) not_well_formed(text, res.offset, res.description());
  for (pugi::xml_node n = doc.first_child(); n; n = n.next_sibling())
    if (n.type() == pugi::node_doctype)
      throw ValueError("XML with a document type declaration (DOCTYPE) is not accepted for import");

  Reader reader{text, {}, {}, 0};
  if (pugi::xml_node group = first_group(doc)) reader.read_group(group);
  return std::move(reader.records);
}

}  // namespace tarnu
