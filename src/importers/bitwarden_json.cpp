// Bitwarden's unencrypted JSON export.
//
// The file is {"encrypted": false, "folders": [...], "items": [...]}; a login
// item carries type 1 and a `login` object with username, password, totp and a
// list of `uris`. Other item types (secure notes, cards, identities) have no
// login and are skipped. An item's folder (by `folderId` among `folders`)
// becomes a tag; its custom `fields` and every URI after the first follow the
// notes as "name: value" lines, so nothing the export holds is dropped.

#include <unordered_map>

#include "importers/importers.h"
#include "importers/internal.h"

namespace tarnu {

namespace importers_internal {

namespace {

[[noreturn]] void unrecognised() { throw ValueError("unrecognised JSON export"); }

// A member read as text: absent or null is empty, numbers and booleans are
// their JSON text. A list or object where a text belongs is not an export
// this reader understands.
std::string text_member(const Json& obj, const char* key) {
  const Json& v = json_member(obj, key);
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  if (v.is_array() || v.is_object()) unrecognised();
  return dumps(v);
}


bool is_login_type(const Json& type) {
  if (type.is_null()) return true;
  if (type.is_boolean()) return type.get<bool>();  // true == 1 where the export was made
  if (type.is_number()) return type.get<double>() == 1.0;
  return false;
}

}  // namespace

std::vector<Json> bitwarden_records(const Json& doc) {
  if (!doc.is_object()) unrecognised();
  const Json& items = json_member(doc, "items");
  std::vector<Json> records;
  if (items.is_null()) return records;
  if (!items.is_array()) unrecognised();
  if (items.size() > MAX_IMPORT_RECORDS) too_many_records();
  records.reserve(items.size());
  static const Json empty_object = Json::object();
  std::unordered_map<std::string, std::string> folders;
  if (const Json& list = json_member(doc, "folders"); !list.is_null()) {
    if (!list.is_array()) unrecognised();
    for (const Json& f : list) {
      if (!f.is_object()) unrecognised();
      folders[text_member(f, "id")] = text_member(f, "name");
    }
  }
  for (const Json& item : items) {
    if (!item.is_object()) unrecognised();
    const Json& login_member = json_member(item, "login");
    if (!login_member.is_null() && !login_member.is_object()) unrecognised();
    const Json& login = login_member.is_null() ? empty_object : login_member;
    if (!is_login_type(json_member(item, "type")) && login.empty()) continue;

    std::string url;
    std::string notes = text_member(item, "notes");
    const Json& uris = json_member(login, "uris");
    if (!uris.is_null()) {
      if (!uris.is_array()) unrecognised();
      std::size_t seen = 0;
      for (const Json& each : uris) {
        if (each.is_null()) continue;
        if (!each.is_object()) unrecognised();
        // The first is the entry's URL; the others are numbered after it.
        if (++seen == 1) url = text_member(each, "uri");
        else append_field_line(notes, "URL " + std::to_string(seen), text_member(each, "uri"));
      }
    }
    if (const Json& fields = json_member(item, "fields"); !fields.is_null()) {
      if (!fields.is_array()) unrecognised();
      for (const Json& f : fields) {
        if (!f.is_object()) unrecognised();
        append_field_line(notes, text_member(f, "name"), text_member(f, "value"));
      }
    }
    Json tags = Json::array();
    if (const Json& folder = json_member(item, "folderId"); folder.is_string()) {
      auto it = folders.find(folder.get<std::string>());
      if (it != folders.end() && !trim_ws(it->second).empty()) tags.push_back(trim_ws(it->second));
    }
    records.push_back(make_record(text_member(item, "name"), text_member(login, "username"),
                                  text_member(login, "password"), url, notes,
                                  text_member(login, "totp"), std::move(tags),
                                  json_truthy(json_member(item, "favorite"))));
  }
  return records;
}

}  // namespace importers_internal

std::vector<Json> parse_bitwarden_json(std::string_view text) {
  importers_internal::check_import_size(text.size());
  return importers_internal::bitwarden_records(json_loads(importers_internal::strip_bom(text)));
}

}  // namespace tarnu
