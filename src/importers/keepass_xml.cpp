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

// The text an element holds before its first child element, as one string
// (character data and CDATA sections joined); "" when it has none.
std::string element_text(const pugi::xml_node& n) {
  std::string out;
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
    else if (c.type() == pugi::node_element) break;
  }
  return out;
}

std::string child_text(const pugi::xml_node& n, const char* name) {
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling())
    if (is_element(c, name)) return element_text(c);
  return "";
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
      fields[element_text(key)] = child_text(s, "Value");  // a later key replaces an earlier one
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
      path.push_back(child_text(c, "Name"));
      read_group(c);
      path.pop_back();
    }
  }
};

}  // namespace

std::vector<Json> parse_keepass_xml(std::string_view text) {
  check_import_size(text.size());
  text = strip_bom(text);
  pugi::xml_document doc;
  // parse_doctype keeps a DOCTYPE in the tree so it can be refused below;
  // parse_ws_pcdata_single keeps a value that is only blanks (a password of
  // spaces) while dropping the indentation between elements.
  const unsigned options = pugi::parse_default | pugi::parse_doctype | pugi::parse_ws_pcdata_single;
  pugi::xml_parse_result res =
      doc.load_buffer(text.data(), text.size(), options, pugi::encoding_utf8);
  if (!res) {
    auto [line, col] = line_col(text, res.offset);
    throw ValueError(std::string("XML is not well-formed: ") + res.description() + " (line " +
                     std::to_string(line) + ", column " + std::to_string(col) + ")");
  }
  for (pugi::xml_node n = doc.first_child(); n; n = n.next_sibling())
    if (n.type() == pugi::node_doctype)
      throw ValueError("XML with a document type declaration (DOCTYPE) is not accepted for import");

  Reader reader;
  if (pugi::xml_node group = first_group(doc)) reader.read_group(group);
  return std::move(reader.records);
}

}  // namespace tarnu
