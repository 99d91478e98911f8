// The rules of a merge over plain records: entries by id, the device and
// pairing registries with revocation winning, and the settings. The engine's
// side (opening the copies, keys, agents, the audit record) is vault_merge.cpp.
#include <algorithm>
#include <unordered_map>

#include "crypto/crypto.h"
#include "tarnu/entry_record.h"
#include "tarnu/vault_merge.h"

namespace tarnu {

namespace {

using Index = std::unordered_map<std::string, const Json*>;

// Holds pointers into the given vector, not copies, so that vector must outlive the index and must
// not grow or be reordered meanwhile. An entry whose id is empty is left out.
Index by_id(const std::vector<Json>& entries) {
  Index out;
  for (const Json& e : entries) {
    const std::string id = json_str(e, "id");
    if (!id.empty()) out.emplace(id, &e);  // the first of a repeated id, as lookups find it
  }
  return out;
}

// Gives null when no entry has the id. The empty id is never found, since by_id doesn't index it.
const Json* find(const Index& index, const std::string& id) {
  const auto it = index.find(id);
  return it == index.end() ? nullptr : it->second;
}

// Only the service and username go into a merge summary, so no password or other secret is carried
// along with it.
Json name_of(const Json& entry) {
  Json n = Json::object();
  json_append(n, "service", json_member(entry, "service"));
  json_append(n, "username", json_member(entry, "username"));
  return n;
}

// A missing or non-integer time counts as 0, so such an entry loses a conflict to one with a
// positive time.
int64_t updated_of(const Json& entry) {
  const Json& u = json_member(entry, "updated");
  return u.is_number_integer() ? u.get<int64_t>() : 0;
}

// The loser of a conflict, kept under an id of its own and marked so the
// person finds it next to the winner.
Json conflict_copy(const Json& loser) {
  Json copy = loser;
  // A fresh id is needed because the winner keeps the old one; with two entries under one id,
  // by_id would find only the first.
  copy["id"] = crypto::uuid4_hex();
  copy["service"] = json_str(loser, "service") + CONFLICT_COPY_SUFFIX;
  Json tags = json_member(loser, "tags").is_array() ? loser["tags"] : Json::array();
  // A loser that already carries the tag, being a conflict copy itself, doesn't get it twice.
  if (std::find(tags.begin(), tags.end(), Json(CONFLICT_COPY_TAG)) == tags.end())
    tags.push_back(CONFLICT_COPY_TAG);
  copy["tags"] = std::move(tags);
  return copy;
}

bool is_revoked(const Json& record) { return !json_member(record, "revoked_at").is_null(); }

}  // namespace

// The "updated" time is ignored on both sides, so an entry that was saved again without a real
// change still counts as unchanged.
bool same_entry_content(const Json& a, const Json& b) {
  if (!a.is_object() || !b.is_object()) return a == b;
  for (auto it = a.begin(); it != a.end(); ++it)
    if (it.key() != "updated" && json_member(b, it.key().c_str()) != it.value()) return false;
  // The values of shared members were compared above; what remains is to find members that only b
  // has.
  for (auto it = b.begin(); it != b.end(); ++it)
    if (it.key() != "updated" && !a.contains(it.key())) return false;
  return true;
}

// Walks the synced entries first, then those only the local list has, and appends the conflict
// copies last. An entry missing on one side counts as deleted there only if the base has it;
// otherwise it is new on the other side.
std::vector<MergedEntry> merge_entry_lists(const std::vector<Json>* base, const std::vector<Json>& local,
                                           const std::vector<Json>& synced, MergeSummary& summary) {
  summary.three_way = base != nullptr;
  // Without a base this index is empty, so every lookup in it gives null: no deletion is inferred,
  // and entries that differ under one id become conflicts.
  const Index b = base ? by_id(*base) : Index{};
  const Index l = by_id(local);
  const Index r = by_id(synced);
  std::vector<MergedEntry> out;
  std::vector<MergedEntry> copies;
  auto take_local = [&](const Json& e) {
    out.push_back({e, MergeSource::local});
    summary.from_this_device.push_back(name_of(e));
  };
  // Both sides hold the id with different contents: the later edit keeps the
  // id, the other is kept beside it.
  auto conflict = [&](const Json& le, const Json& re) {
    // With local time 200 and synced time 100, the local entry keeps the id and the synced one
    // becomes the copy. On equal times the synced entry wins.
    const bool local_wins = updated_of(le) > updated_of(re);
    out.push_back({local_wins ? le : re, local_wins ? MergeSource::local : MergeSource::synced});
    copies.push_back({conflict_copy(local_wins ? re : le),
                      local_wins ? MergeSource::conflict_copy_of_synced : MergeSource::conflict_copy_of_local});
    // The summary names the conflict by the local entry, even when the synced one wins.
    summary.conflicts.push_back(name_of(le));
  };
  auto both_present = [&](const Json& le, const Json& re, const Json* be) {
    // An id that the base lacks counts as changed on both sides, so two different entries under it
    // are a conflict.
    const bool changed_here = be == nullptr || !same_entry_content(le, *be);
    const bool changed_there = be == nullptr || !same_entry_content(re, *be);
    // Tested before the change flags, so the same edit made on both devices is not taken for a
    // conflict. Nothing is added to the summary here.
    if (same_entry_content(le, re)) {
      // One edit, made on both sides (or none): once, with the later time.
      const bool local_later = updated_of(le) > updated_of(re);
      out.push_back({local_later ? le : re, local_later ? MergeSource::local : MergeSource::synced});
    } else if (changed_here && !changed_there) {
      take_local(le);
    } else if (!changed_here && changed_there) {
      out.push_back({re, MergeSource::synced});
      summary.from_synced.push_back(name_of(re));
    } else {
      conflict(le, re);
    }
  };

  for (const Json& re : synced) {
    const std::string id = json_str(re, "id");
    const Json* le = find(l, id);
    const Json* be = find(b, id);
    // Compares addresses, not contents: the index points at the first entry with this id, so a
    // later one has another address and is skipped even if it is identical.
    if (find(r, id) != &re) continue;  // a repeated id: the first stands for it
    if (le != nullptr) {
      both_present(*le, re, be);
    } else if (be == nullptr) {
      out.push_back({re, MergeSource::synced});  // new there
      summary.from_synced.push_back(name_of(re));
    } else if (same_entry_content(re, *be)) {
      // Nothing is pushed to the output, and that is what carries the deletion over; the summary
      // keeps the name.
      summary.deleted.push_back(name_of(re));  // deleted here, unchanged there
    } else {
      out.push_back({re, MergeSource::synced});  // deleted here, changed there: kept
      summary.kept_over_delete.push_back(name_of(re));
    }
  }
  for (const Json& le : local) {
    const std::string id = json_str(le, "id");
    // Ids the synced list also holds were settled in the first loop; handling them again would put
    // them in the output twice.
    if (find(l, id) != &le || find(r, id) != nullptr) continue;
    const Json* be = find(b, id);
    if (be == nullptr) {
      take_local(le);  // new here
    } else if (same_entry_content(le, *be)) {
      summary.deleted.push_back(name_of(le));  // deleted there, unchanged here
    } else {
      out.push_back({le, MergeSource::local});  // deleted there, changed here: kept
      summary.kept_over_delete.push_back(name_of(le));
    }
  }
  for (MergedEntry& c : copies) out.push_back(std::move(c));
  return out;
}

// Starts from the synced registry and works the local records into it. No record is dropped for
// being absent on one side, so a removal made on one device only does not carry over.
Json merge_registry(const Json* base, const Json& local, const Json& synced,
                    std::vector<std::string>* newly_revoked) {
  Json out = synced.is_object() ? synced : Json::object();
  if (!local.is_object()) return out;
  const Json empty = Json::object();
  const Json& b = base != nullptr && base->is_object() ? *base : empty;
  for (auto it = local.begin(); it != local.end(); ++it) {
    const Json& mine = it.value();
    if (!mine.is_object()) continue;
    if (!out.contains(it.key()) || !out[it.key()].is_object()) {
      out[it.key()] = mine;  // enrolled here only
      // The synced side didn't have this record, so its revocation is news there and is reported.
      if (is_revoked(mine) && newly_revoked) newly_revoked->push_back(it.key());
      continue;
    }
    Json& theirs = out[it.key()];
    const Json& before = json_member(b, it.key().c_str());
    // Must be read before the next statement, which may replace the synced record with the local
    // one; afterwards a revocation made here would look as if it had been there already.
    const bool synced_was_revoked = is_revoked(theirs);
    // The local record replaces the synced one whole only if the base has it and it changed here
    // alone. With no base, or with changes on both sides, the synced record stands.
    if (before.is_object() && mine != before && theirs == before) theirs = mine;
    // A revocation on either side stands: a device, pairing or agent a person
    // revoked anywhere is never trusted again by a merge.
    const Json& ra = json_member(mine, "revoked_at");
    const Json& rb = json_member(theirs, "revoked_at");
    if (!ra.is_null() || !rb.is_null()) {
      // The earlier of two integer times is kept: 100 here and 200 there gives 100. If both are
      // set but one is not an integer, the synced value is used. The value is copied first because
      // rb refers into the record written next.
      Json when = rb.is_null() ? ra
                  : ra.is_null() ? rb
                  : (ra.is_number_integer() && rb.is_number_integer() && ra.get<int64_t>() < rb.get<int64_t>())
                      ? ra
                      : rb;
      theirs["revoked_at"] = std::move(when);
      // Set only where the member exists, so records without such a switch don't gain one.
      if (theirs.contains("enabled")) theirs["enabled"] = false;
      if (!synced_was_revoked && newly_revoked) newly_revoked->push_back(it.key());
    }
  }
  return out;
}

// The synced value stands unless the setting changed here alone or is absent there. With 5 in the
// base, 10 here and 5 there, the result is 10; with 7 there, it is 7. Without a base, local values
// only fill gaps.
Json merge_settings(const Json* base, const Json& local, const Json& synced) {
  Json out = synced.is_object() ? synced : Json::object();
  if (!local.is_object()) return out;
  for (auto it = local.begin(); it != local.end(); ++it) {
    // The two branches yield a temporary, which this reference keeps alive for the rest of the
    // iteration.
    const Json& before = base != nullptr ? json_member(*base, it.key().c_str()) : Json(nullptr);
    const bool changed_here = base != nullptr ? it.value() != before : false;
    const bool changed_there = base != nullptr ? json_member(out, it.key().c_str()) != before : true;
    if (!out.contains(it.key()) || (changed_here && !changed_there)) out[it.key()] = it.value();
  }
  return out;
}

// The member names must match those merge_summary_from_json reads, or a list would come back
// empty.
Json merge_summary_json(const MergeSummary& s) {
  Json out = Json::object();
  json_append(out, "three_way", s.three_way);
  auto list = [](const std::vector<Json>& v) { return Json(v); };
  json_append(out, "from_this_device", list(s.from_this_device));
  json_append(out, "from_synced", list(s.from_synced));
  json_append(out, "deleted", list(s.deleted));
  json_append(out, "kept_over_delete", list(s.kept_over_delete));
  json_append(out, "conflicts", list(s.conflicts));
  json_append(out, "revoked", Json(s.revoked));
  json_append(out, "notes", Json(s.notes));
  return out;
}

// Tolerates incomplete input: a list that is missing or not an array reads as empty, and elements
// of the wrong type are dropped. Anything but a true "three_way" reads as false.
MergeSummary merge_summary_from_json(const Json& summary) {
  MergeSummary s;
  s.three_way = json_member(summary, "three_way") == true;
  auto names = [&](const char* key) {
    std::vector<Json> out;
    const Json& list = json_member(summary, key);
    if (list.is_array())
      for (const Json& n : list)
        if (n.is_object()) out.push_back(n);
    return out;
  };
  auto texts = [&](const char* key) {
    std::vector<std::string> out;
    const Json& list = json_member(summary, key);
    if (list.is_array())
      for (const Json& t : list)
        if (t.is_string()) out.push_back(t.get<std::string>());
    return out;
  };
  s.from_this_device = names("from_this_device");
  s.from_synced = names("from_synced");
  s.deleted = names("deleted");
  s.kept_over_delete = names("kept_over_delete");
  s.conflicts = names("conflicts");
  s.revoked = texts("revoked");
  s.notes = texts("notes");
  return s;
}

// The first line always states the kind of merge; the check at the end relies on it being exactly
// one line.
std::vector<std::string> merge_summary_lines(const MergeSummary& s) {
  std::vector<std::string> out;
  out.push_back(s.three_way ? "Three-way merge over the last state both devices agreed on."
                            : "Two-way merge: nothing is treated as deleted, every entry on either side is kept.");
  auto names = [](const std::vector<Json>& v) {
    std::string t;
    for (const Json& n : v) {
      if (!t.empty()) t += ", ";
      t += json_str(n, "service");
      const std::string user = json_str(n, "username");
      if (!user.empty()) t += " (" + user + ")";
    }
    return t;
  };
  // An empty list gives no line. Two names give, for example, "Kept from this device 2: Mail
  // (ann), Bank", where the second has no username.
  auto add = [&](const char* what, const std::vector<Json>& v) {
    if (!v.empty()) out.push_back(std::string(what) + " " + std::to_string(v.size()) + ": " + names(v));
  };
  add("Kept from this device", s.from_this_device);
  add("Taken from the synced copy", s.from_synced);
  add("Deleted (on one side, unchanged on the other)", s.deleted);
  add("Kept though deleted on one side (changed on the other)", s.kept_over_delete);
  add("Changed on both — the later edit wins, the other is kept as a conflict copy", s.conflicts);
  if (!s.revoked.empty()) {
    std::string t;
    for (const std::string& id : s.revoked) t += (t.empty() ? "" : ", ") + id;
    out.push_back("Revoked on one side, revoked in the merge: " + t);
  }
  for (const std::string& n : s.notes) out.push_back(n);
  // A size of 1 means only the heading was written: no list, revocation or note followed it.
  if (out.size() == 1) out.push_back("No entry differs.");
  return out;
}

}  // namespace tarnu
