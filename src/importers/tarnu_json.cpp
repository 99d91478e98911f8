// Tarnu's own lossless export, read back: {"format": "TNEXP", "version": 1,
// "entries": [...]} with every member of every entry. The file is as untrusted
// as any other export (it may have been edited, or made by someone else), so
// every member is type-checked and the dates are taken only when they are
// plausible whole numbers.

#include "importers/importers.h"
#include "importers/internal.h"
#include "tarnu/tarnu.h"

namespace tarnu {

namespace importers_internal {

namespace {

[[noreturn]] void bad(const std::string& what) {
  throw ValueError("not a valid " + std::string(EXPORT_FORMAT) + " export: " + what);
}

std::string text_of(const Json& entry, const char* key, std::size_t n) {
  const Json& v = json_member(entry, key);
  if (v.is_null()) return "";
  if (!v.is_string()) bad("entry " + std::to_string(n) + ": " + key + " is not a text");
  return v.get<std::string>();
}

}  // namespace

bool is_tarnu_export(const Json& doc) {
  return doc.is_object() && json_member(doc, "format") == EXPORT_FORMAT;
}

std::vector<Json> tarnu_export_records(const Json& doc) {
  if (!is_tarnu_export(doc)) bad("no format token");
  const Json& version = json_member(doc, "version");
  if (!version.is_number_integer() || version.get<int64_t>() != EXPORT_VERSION)
    bad("version " + (version.is_null() ? std::string("missing") : dumps(version)) +
        " is not the one this build reads (" + std::to_string(EXPORT_VERSION) + ")");
  const Json& entries = json_member(doc, "entries");
  if (!entries.is_array()) bad("entries is not a list");
  if (entries.size() > MAX_IMPORT_RECORDS) too_many_records();
  std::vector<Json> records;
  records.reserve(entries.size());
  std::size_t n = 0;
  for (const Json& e : entries) {
    ++n;
    if (!e.is_object()) bad("entry " + std::to_string(n) + " is not an object");
    Json tags = Json::array();
    if (const Json& t = json_member(e, "tags"); !t.is_null()) {
      if (!t.is_array()) bad("entry " + std::to_string(n) + ": tags is not a list");
      for (const Json& tag : t) {
        if (!tag.is_string()) bad("entry " + std::to_string(n) + ": a tag is not a text");
        tags.push_back(tag);
      }
    }
    const Json& fav = json_member(e, "favourite");
    if (!fav.is_null() && !fav.is_boolean()) bad("entry " + std::to_string(n) + ": favourite is not true or false");
    Json rec = make_record(text_of(e, "service", n), text_of(e, "username", n), text_of(e, "password", n),
                           text_of(e, "url", n), text_of(e, "notes", n), text_of(e, "totp_secret", n),
                           std::move(tags), fav.is_boolean() && fav.get<bool>());
    // Dates and the rotation period come along; the import keeps them for a
    // new entry. A value that is not a whole number of the right sign is
    // dropped, as if the export had not had it.
    for (const char* k : kCarriedMembers) {
      const Json& v = json_member(e, k);
      if (v.is_number_integer() && v.get<int64_t>() >= 0) json_append(rec, k, v);
    }
    records.push_back(std::move(rec));
  }
  return records;
}

}  // namespace importers_internal

}  // namespace tarnu
