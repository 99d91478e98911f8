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
#include "totp/totp.h"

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

// The first child element of `n` named `name`.
pugi::xml_node child_element(const pugi::xml_node& n, const char* name) {
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling())
    if (is_element(c, name)) return c;
  return {};
}

// The members an entry's standard strings fill; every other string is a custom
// field and goes to the notes.
bool is_standard_key(std::string_view k) {
  return k == "Title" || k == "UserName" || k == "Password" || k == "URL" || k == "Notes";
}

// The TOTP secret of an entry's strings, in the forms KeePass-family programs
// store it: KeePassXC's `otp` (an otpauth URI, or a bare key), KeePass 2's
// TimeOtp-* fields, and the TOTP Seed/TOTP Settings pair of older KeePassXC
// releases. The keys that were used are added to `used`, so they do not turn
// up again as custom fields; fields in a form this cannot read stay custom
// fields, and so nothing is lost.
std::string totp_of(const std::vector<std::pair<std::string, std::string>>& strings,
                    std::string_view label, std::vector<std::string>& used) {
  auto get = [&](std::string_view k) -> const std::string* {
    for (const auto& [key, value] : strings)
      if (key == k) return &value;
    return nullptr;
  };
  if (const std::string* otp = get("otp"); otp && !trim_ws(*otp).empty()) {
    used.emplace_back("otp");
    return std::string(trim_ws(*otp));
  }
  auto number = [](const std::string* v, int fallback) {
    if (!v) return fallback;
    const std::string_view t = trim_ws(*v);
    if (t.empty()) return fallback;
    if (t.size() > 6 || t.find_first_not_of("0123456789") != std::string_view::npos)
      return -1;  // refused by the TOTP reader when a code is asked for
    return std::stoi(std::string(t));
  };
  if (const std::string* key = get("TimeOtp-Secret-Base32"); key && !trim_ws(*key).empty()) {
    totp::TotpParams p;
    const std::string* alg = get("TimeOtp-Algorithm");
    if (alg) {
      const std::string_view a = trim_ws(*alg);
      p.algorithm = a == "HMAC-SHA-256" ? "SHA256" : a == "HMAC-SHA-512" ? "SHA512"
                    : (a == "HMAC-SHA-1" || a.empty()) ? "SHA1" : std::string(a);
    }
    p.digits = number(get("TimeOtp-Length"), 6);
    p.period = number(get("TimeOtp-Period"), 30);
    for (const char* k : {"TimeOtp-Secret-Base32", "TimeOtp-Algorithm", "TimeOtp-Length", "TimeOtp-Period"})
      if (get(k)) used.emplace_back(k);
    return totp::otpauth_uri(label, trim_ws(*key), p);
  }
  if (const std::string* seed = get("TOTP Seed"); seed && !trim_ws(*seed).empty()) {
    // "period;digits"; a digits field of "S" is Steam's own code, which this
    // cannot make: the fields then stay custom fields.
    totp::TotpParams p;
    if (const std::string* settings = get("TOTP Settings")) {
      const std::string_view t = trim_ws(*settings);
      const std::size_t semi = t.find(';');
      const std::string period(t.substr(0, semi));
      const std::string digits(semi == std::string_view::npos ? "" : t.substr(semi + 1));
      if (digits == "S") return "";
      p.period = number(&period, 30);
      p.digits = digits.empty() ? 6 : number(&digits, 6);
      used.emplace_back("TOTP Settings");
    }
    used.emplace_back("TOTP Seed");
    return totp::otpauth_uri(label, trim_ws(*seed), p);
  }
  return "";
}

struct Reader {
  std::string_view doc;  // the text, for positions in error messages
  std::string recycle_bin;  // the UUID of the Recycle Bin group, or ""
  std::vector<Json> records;
  std::vector<std::string> path;  // names of the enclosing sub-groups, outermost first
  std::size_t entries = 0;
  std::size_t deleted = 0;  // entries in the Recycle Bin, left out

  // Every string of the entry, in document order; a later key replaces an
  // earlier one in place.
  std::vector<std::pair<std::string, std::string>> strings_of(const pugi::xml_node& entry) {
    std::vector<std::pair<std::string, std::string>> strings;
    for (pugi::xml_node s = entry.first_child(); s; s = s.next_sibling()) {
      if (!is_element(s, "String")) continue;
      pugi::xml_node key = child_element(s, "Key");
      if (!key) continue;
      std::string k = element_text(key, doc);
      std::string v = child_text(s, "Value", doc);
      auto same = std::find_if(strings.begin(), strings.end(), [&](const auto& kv) { return kv.first == k; });
      if (same != strings.end()) same->second = std::move(v);
      else strings.emplace_back(std::move(k), std::move(v));
    }
    return strings;
  }

  void read_entry(const pugi::xml_node& entry) {
    if (++entries > MAX_IMPORT_RECORDS) too_many_records();
    const auto strings = strings_of(entry);
    auto get = [&](std::string_view k) -> std::string_view {
      for (const auto& [key, value] : strings)
        if (key == k) return value;
      return {};
    };
    if (get("Title").empty() && get("UserName").empty()) return;
    Json tags = Json::array();
    for (const auto& name : path)
      if (!name.empty()) tags.push_back(name);
    // KeePassXC writes its own tags comma-separated, KeePass 2 with ";".
    for (const Json& t : split_tags(trim_ws(child_text(entry, "Tags", doc)), ",;")) {
      const std::string_view tag = trim_ws(t.get_ref<const std::string&>());
      if (!tag.empty() && std::find(tags.begin(), tags.end(), Json(tag)) == tags.end()) tags.push_back(tag);
    }
    std::vector<std::string> used;
    std::string label(get("Title"));
    if (!get("UserName").empty()) label += ":" + std::string(get("UserName"));
    const std::string totp_secret = totp_of(strings, label, used);
    // Custom fields would otherwise be lost: they follow the notes as
    // "name: value" lines, in the order the file has them.
    std::string notes(get("Notes"));
    for (const auto& [key, value] : strings) {
      if (is_standard_key(key) || std::find(used.begin(), used.end(), key) != used.end()) continue;
      append_field_line(notes, key, value);
    }
    records.push_back(make_record(get("Title"), get("UserName"), get("Password"), get("URL"), notes,
                                  totp_secret, std::move(tags)));
  }

  // Entries in a group and the groups below it, for the count of what was left out.
  std::size_t count_entries(const pugi::xml_node& group, std::size_t depth) {
    if (depth > MAX_KEEPASS_GROUP_DEPTH)
      throw ValueError("KeePass groups are nested more than " +
                       std::to_string(MAX_KEEPASS_GROUP_DEPTH) + " levels deep");
    std::size_t n = 0;
    for (pugi::xml_node c = group.first_child(); c; c = c.next_sibling()) {
      if (is_element(c, "Entry")) {
        if (++entries > MAX_IMPORT_RECORDS) too_many_records();
        ++n;
      } else if (is_element(c, "Group")) {
        n += count_entries(c, depth + 1);
      }
    }
    return n;
  }

  void read_group(const pugi::xml_node& group) {
    for (pugi::xml_node c = group.first_child(); c; c = c.next_sibling())
      if (is_element(c, "Entry")) read_entry(c);
    for (pugi::xml_node c = group.first_child(); c; c = c.next_sibling()) {
      if (!is_element(c, "Group")) continue;
      if (path.size() >= MAX_KEEPASS_GROUP_DEPTH)
        throw ValueError("KeePass groups are nested more than " +
                         std::to_string(MAX_KEEPASS_GROUP_DEPTH) + " levels deep");
      // Deleted entries wait in the Recycle Bin; bringing them back as live
      // logins would undo the deletion.
      if (!recycle_bin.empty() && std::string(trim_ws(child_text(c, "UUID", doc))) == recycle_bin) {
        deleted += count_entries(c, path.size() + 1);
        continue;
      }
      path.push_back(child_text(c, "Name", doc));
      read_group(c);
      path.pop_back();
    }
  }
};

// The UUID that the file's Meta names as its Recycle Bin, or "" when there is
// none (an all-zero UUID means none).
std::string recycle_bin_uuid(const pugi::xml_document& doc, std::string_view text) {
  pugi::xml_node meta = child_element(child_element(doc, "KeePassFile"), "Meta");
  std::string uuid(trim_ws(child_text(meta, "RecycleBinUUID", text)));
  if (uuid.find_first_not_of("A=") == std::string::npos) return "";
  return uuid;
}

}  // namespace

namespace importers_internal {

Records keepass_xml_records(std::string_view text) {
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

  Reader reader{text, recycle_bin_uuid(doc, text), {}, {}, 0, 0};
  if (pugi::xml_node group = first_group(doc)) reader.read_group(group);
  return {std::move(reader.records), reader.deleted};
}

}  // namespace importers_internal

std::vector<Json> parse_keepass_xml(std::string_view text) {
  return keepass_xml_records(text).records;
}

}  // namespace tarnu
