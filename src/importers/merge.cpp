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

// Position of each key among `entries`; the last entry wins a shared key.
std::unordered_map<std::string, std::size_t> index_by_key(const std::vector<Json>& entries) {
  std::unordered_map<std::string, std::size_t> index;
  index.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) index[_key(entries[i])] = i;
  return index;
}

enum class Kind { New, Duplicate, Conflict };

struct Classified {
  Kind kind;
  std::size_t existing;  // index of the matching entry (duplicates and conflicts)
};

std::vector<Classified> classify(const std::vector<Json>& incoming, const std::vector<Json>& existing) {
  const auto index = index_by_key(existing);
  std::vector<Classified> out;
  out.reserve(incoming.size());
  for (const Json& rec : incoming) {
    auto it = index.find(_key(rec));
    if (it == index.end()) {
      out.push_back({Kind::New, 0});
    } else if (std::string a, b; text_of(existing[it->second], "password", a) == text_of(rec, "password", b)) {
      out.push_back({Kind::Duplicate, it->second});
    } else {
      out.push_back({Kind::Conflict, it->second});
    }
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
  const std::vector<Classified> kinds = classify(incoming, merged);
  Json stats = zero_stats();
  int64_t added = 0, duplicates = 0, conflicts = 0, overwritten = 0, kept_both = 0, skipped = 0;
  for (const Classified& c : kinds) {
    if (c.kind == Kind::Duplicate) ++duplicates;
    if (c.kind == Kind::Conflict) ++conflicts;
  }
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
      const std::size_t at = kinds[i].existing;
      if (originals && !saved[at]) {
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

Json preview_import(const std::vector<Json>& incoming, const std::vector<Json>& existing) {
  const std::vector<Classified> kinds = classify(incoming, existing);
  Json fresh = Json::array(), duplicates = Json::array(), conflicts = Json::array();
  for (std::size_t i = 0; i < incoming.size(); ++i) {
    switch (kinds[i].kind) {
      case Kind::New: fresh.push_back(incoming[i]); break;
      case Kind::Duplicate: duplicates.push_back(incoming[i]); break;
      case Kind::Conflict: conflicts.push_back(incoming[i]); break;
    }
  }
  Json preview = Json::object();
  json_append(preview, "new", std::move(fresh));
  json_append(preview, "duplicates", std::move(duplicates));
  json_append(preview, "conflicts", std::move(conflicts));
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
    // Imported records become new entries; only their eight members are
    // read, so an id or date a caller left in a record can never collide
    // with an entry.
    for (std::size_t i = current_count; i < live.size(); ++i) {
      Json fields = Json::object();
      for (const char* k : kRecordMembers) {
        auto it = live[i].find(k);
        if (it != live[i].end()) json_append(fields, k, *it);
      }
      live[i] = std::move(fields);
    }
    return stats["added"].get<int64_t>() != 0 || stats["overwritten"].get<int64_t>() != 0 ||
           stats["kept_both"].get<int64_t>() != 0;
  });
  return stats;
}

}  // namespace tarnu
