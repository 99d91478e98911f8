// Bitwarden's unencrypted JSON export.
//
// The file is {"encrypted": false, "folders": [...], "items": [...]}; a login
// item carries type 1 and a `login` object with username, password, totp and a
// list of `uris`. Other item types (secure notes, cards, identities) have no
// login and are skipped. Folders and custom fields are not read.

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
  for (const Json& item : items) {
    if (!item.is_object()) unrecognised();
    const Json& login_member = json_member(item, "login");
    if (!login_member.is_null() && !login_member.is_object()) unrecognised();
    const Json& login = login_member.is_null() ? empty_object : login_member;
    if (!is_login_type(json_member(item, "type")) && login.empty()) continue;

    std::string url;
    const Json& uris = json_member(login, "uris");
    if (!uris.is_null()) {
      if (!uris.is_array()) unrecognised();
      if (!uris.empty()) {
        const Json& first = uris.front();
        if (first.is_object()) url = text_member(first, "uri");
        else if (!first.is_null()) unrecognised();
      }
    }
    records.push_back(make_record(text_member(item, "name"), text_member(login, "username"),
                                  text_member(login, "password"), url, text_member(item, "notes"),
                                  text_member(login, "totp"), Json::array(),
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
