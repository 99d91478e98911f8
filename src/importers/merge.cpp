// Preview, conflict policy and the merge of import records into the vault.
//
// Records are matched with entries by service and username, both lower-cased
// (full Unicode), through a hash index: an import of ten thousand rows into a
// vault of ten thousand entries stays linear.

#include <algorithm>
#include <unordered_map>

#include "importers/importers.h"
#include "base/text.h"
#include "tarnu/registry.h"

namespace tarnu {

namespace {

// A record member as text: absent or null is empty, other non-texts their JSON
// text. Texts are returned by reference to the record; `scratch` holds the rest.
const std::string& text_of(const Json& rec, const char* key, std::string& scratch) {
  scratch.clear();
  if (!rec.is_object()) return scratch;
  auto it = rec.find(key);
  if (it == rec.end() || it->is_null()) return scratch;
  if (it->is_string()) return it->get_ref<const std::string&>();
  scratch = dumps(*it);
  return scratch;
}

// The match key: service and username lower-cased, length-prefixed so no two
// different pairs can run together into one key.
std::string _key(const Json& rec) {
  std::string scratch;
  const std::string service = unicode_lower(text_of(rec, "service", scratch));
  const std::string username = unicode_lower(text_of(rec, "username", scratch));
  std::string key = std::to_string(service.size());
  key += ':';
  key += service;
  key += username;
  return key;
}

enum class Kind { New, Duplicate, Conflict };

// The members that decide whether an incoming record would change the entry
// it matches, and the names the preview gives them.
constexpr std::pair<const char*, const char*> kComparedMembers[] = {
    {"password", "password"}, {"url", "URL"},   {"notes", "notes"},
    {"totp_secret", "TOTP secret"}, {"tags", "tags"}, {"favourite", "favourite"}};

// Whether `rec`'s member `key` differs from `against`'s. A member the record
// does not have changes nothing; one the other lacks reads as empty.
bool member_differs(const Json& rec, const Json& against, const char* key) {
  auto it = rec.find(key);
  if (it == rec.end()) return false;
  const Json& other = json_member(against, key);
  if (std::string_view(key) == "tags") {
    static const Json kNoTags = Json::array();
    const Json& mine = it->is_null() ? kNoTags : *it;
    return mine != (other.is_null() ? kNoTags : other);
  }
  if (std::string_view(key) == "favourite") return json_truthy(*it) != json_truthy(other);
  std::string a, b;
  return text_of(rec, key, a) != text_of(against, key, b);
}

struct Classified {
  Kind kind;
  // Where an overwrite lands: an existing entry's index, or existing.size() +
  // the ordinal of the new record (of this file) that first had the key.
  std::size_t target = 0;
  bool in_file = false;             // judged against an earlier record of the file
  std::vector<const char*> differs;  // preview names of the members that differ
};

// Sorts each incoming record by its key. A key that an earlier record of the
// same file had is judged against that record (the latest one), not against
// the vault: three identical rows make one new entry and two duplicates.
// Otherwise the last existing entry with the key is the one compared. When
// every version is kept (keep_both), a record equal to any version the key
// already has — an existing entry or an earlier record of the file — changes
// nothing and is a duplicate: importing one file twice then adds nothing the
// second time, instead of another copy of each repeated login.
std::vector<Classified> classify(const std::vector<Json>& incoming, const std::vector<Json>& existing,
                                 bool every_version_kept) {
  struct Slot {
    std::size_t target;
    const Json* against;
    bool in_file;
    std::vector<const Json*> versions;  // every version seen with the key, vault first
  };
  std::unordered_map<std::string, Slot> index;
  index.reserve(existing.size() + incoming.size());
  for (std::size_t i = 0; i < existing.size(); ++i) {
    Slot& slot = index[_key(existing[i])];
    slot.target = i;
    slot.against = &existing[i];
    slot.in_file = false;
    slot.versions.push_back(&existing[i]);
  }
  const auto differing = [](const Json& rec, const Json& against) {
    std::vector<const char*> names;
    for (const auto& [key, name] : kComparedMembers)
      if (member_differs(rec, against, key)) names.push_back(name);
    return names;
  };
  std::vector<Classified> out;
  out.reserve(incoming.size());
  std::size_t news = 0;
  for (const Json& rec : incoming) {
    auto [it, fresh] = index.try_emplace(_key(rec), Slot{existing.size() + news, &rec, true, {&rec}});
    if (fresh) {
      ++news;
      out.push_back({Kind::New, 0, false, {}});
      continue;
    }
    Slot& slot = it->second;
    const bool seen =
        every_version_kept
            ? std::any_of(slot.versions.begin(), slot.versions.end(),
                          [&](const Json* v) { return differing(rec, *v).empty(); })
            : differing(rec, *slot.against).empty();
    Classified c{Kind::Duplicate, slot.target, slot.in_file, {}};
    if (!seen) {
      c.differs = differing(rec, *slot.against);
      c.kind = Kind::Conflict;
      slot.versions.push_back(&rec);
    }
    out.push_back(std::move(c));
    slot.against = &rec;
    slot.in_file = true;
  }
  return out;
}

void check_policy(const std::string& policy) {
  if (std::find(IMPORT_POLICIES.begin(), IMPORT_POLICIES.end(), policy) == IMPORT_POLICIES.end())
    throw ValueError("unknown conflict policy: " + policy);
}

Json zero_stats() {
  Json stats = Json::object();
  for (const char* k : {"added", "duplicates", "conflicts", "overwritten", "kept_both", "skipped_conflicts"})
    json_append(stats, k, 0);
  return stats;
}

// The members an import record brings to an entry it overwrites.
constexpr const char* kRecordMembers[] = {"service", "username", "password", "url",
                                          "notes",   "totp_secret", "tags", "favourite"};

// resolve_import in place: `merged` starts as the existing entries, overwritten
// ones are changed where they stand and new ones appended. When `originals` is
// given, it receives a copy of each entry as it was before its first overwrite,
// so the caller can undo the merge.
Json resolve_into(const std::vector<Json>& incoming, std::vector<Json>& merged, const std::string& policy,
                  std::vector<std::pair<std::size_t, Json>>* originals = nullptr) {
  check_policy(policy);
  const std::vector<Classified> kinds = classify(incoming, merged, policy == "keep_both");
  Json stats = zero_stats();
  int64_t added = 0, duplicates = 0, conflicts = 0, overwritten = 0, kept_both = 0, skipped = 0;
  for (const Classified& c : kinds) {
    if (c.kind == Kind::Duplicate) ++duplicates;
    if (c.kind == Kind::Conflict) ++conflicts;
  }
  // Only entries that were there before the import are saved for an undo;
  // an overwrite may also land on a record this import appended.
  std::vector<bool> saved(originals ? merged.size() : 0, false);
  for (std::size_t i = 0; i < incoming.size(); ++i) {
    if (kinds[i].kind != Kind::New) continue;
    merged.push_back(incoming[i]);
    ++added;
  }
  for (std::size_t i = 0; i < incoming.size(); ++i) {
    if (kinds[i].kind != Kind::Conflict) continue;
    const Json& rec = incoming[i];
    if (policy == "overwrite") {
      // Every member the record has replaces the entry's, empty ones too; the
      // entry keeps its id, dates and rotation period. Later conflicts with
      // the same key overwrite the same entry again.
      const std::size_t at = kinds[i].target;
      if (originals && at < saved.size() && !saved[at]) {
        originals->emplace_back(at, merged[at]);
        saved[at] = true;
      }
      Json& entry = merged[at];
      for (const char* k : kRecordMembers) {
        auto it = rec.find(k);
        if (it != rec.end()) entry[k] = *it;
      }
      ++overwritten;
    } else if (policy == "keep_both") {
      merged.push_back(rec);
      ++kept_both;
    } else {
      ++skipped;
    }
  }
  stats["added"] = added;
  stats["duplicates"] = duplicates;
  stats["conflicts"] = conflicts;
  stats["overwritten"] = overwritten;
  stats["kept_both"] = kept_both;
  stats["skipped_conflicts"] = skipped;
  return stats;
}

}  // namespace

Json preview_import(const std::vector<Json>& incoming, const std::vector<Json>& existing,
                    const std::string& policy) {
  check_policy(policy);
  const std::vector<Classified> kinds = classify(incoming, existing, policy == "keep_both");
  Json fresh = Json::array(), duplicates = Json::array(), conflicts = Json::array();
  Json details = Json::array();
  for (std::size_t i = 0; i < incoming.size(); ++i) {
    switch (kinds[i].kind) {
      case Kind::New: fresh.push_back(incoming[i]); break;
      case Kind::Duplicate: duplicates.push_back(incoming[i]); break;
      case Kind::Conflict: {
        conflicts.push_back(incoming[i]);
        Json differs = Json::array();
        for (const char* name : kinds[i].differs) differs.push_back(name);
        Json d = Json::object();
        json_append(d, "differs", std::move(differs));
        json_append(d, "in_file", kinds[i].in_file);
        details.push_back(std::move(d));
        break;
      }
    }
  }
  Json preview = Json::object();
  json_append(preview, "new", std::move(fresh));
  json_append(preview, "duplicates", std::move(duplicates));
  json_append(preview, "conflicts", std::move(conflicts));
  json_append(preview, "conflict_details", std::move(details));
  return preview;
}

std::pair<std::vector<Json>, Json> resolve_import(const std::vector<Json>& incoming,
                                                  const std::vector<Json>& existing,
                                                  const std::string& policy) {
  check_policy(policy);
  std::vector<Json> merged = existing;
  Json stats = resolve_into(incoming, merged, policy);
  return {std::move(merged), std::move(stats)};
}

Json Tarnu::import_entries(const std::vector<Json>& records, const std::string& on_conflict) {
  refuse_agent(*this, "import entries");
  // A bad policy is refused before the vault is opened, so a refused import
  // cannot even create a vault file.
  check_policy(on_conflict);
  // The same rule as for an entry added by hand. The whole import is refused,
  // before the vault is opened, rather than importing the rest: a record
  // silently left out is worse than an export the user has to look at again.
  for (std::size_t i = 0; i < records.size(); ++i) {
    const Json& service = json_member(records[i], "service");
    if (service.is_string() && service.get_ref<const std::string&>().find('\0') != std::string::npos)
      throw ValueError("import record " + std::to_string(i + 1) +
                       ": service must not contain a NUL character — nothing was imported");
  }
  Json stats;
  commit_import(*this, [&](std::vector<Json>& live, std::vector<std::pair<std::size_t, Json>>& changed) {
    const std::size_t current_count = live.size();
    stats = resolve_into(records, live, on_conflict, &changed);
    // Imported records become new entries; only their eight members (and
    // the dates of Tarnu's own export) are read, so an id a caller left in a
    // record can never collide with an entry.
    for (std::size_t i = current_count; i < live.size(); ++i) {
      Json fields = Json::object();
      for (const char* k : kRecordMembers) {
        auto it = live[i].find(k);
        if (it != live[i].end()) json_append(fields, k, *it);
      }
      // Dates and the rotation period of Tarnu's own export come back with
      // the entry, when they are plausible.
      for (const char* k : kCarriedMembers) {
        auto it = live[i].find(k);
        if (it != live[i].end() && it->is_number_integer() && it->get<int64_t>() >= 0)
          json_append(fields, k, *it);
      }
      live[i] = std::move(fields);
    }
    return stats["added"].get<int64_t>() != 0 || stats["overwritten"].get<int64_t>() != 0 ||
           stats["kept_both"].get<int64_t>() != 0;
  });
  return stats;
}

}  // namespace tarnu
