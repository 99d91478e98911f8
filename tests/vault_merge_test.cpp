// The merge of two diverged copies of a vault: the entry rules row by row
// (three-way over the copy both agreed on, and two-way when there is none),
// registries with a revocation on one side, the settings, and the engine's
// merge of real vault files (keys for entries taken from this device, the
// pending inbox, the audit record, nothing written on refusal).
#include <algorithm>
#include <filesystem>

#include "agents/agents.h"
#include "support/test_util.h"
#include "tarnu/audit_log.h"
#include "tarnu/entry_record.h"
#include "tarnu/registry.h"
#include "tarnu/tarnu.h"
#include "tarnu/vault_merge.h"

using namespace tarnu;
using namespace tarnu::test;
namespace fs = std::filesystem;

namespace {

// Every version in the table carries this one id, so the merge matches them as the same entry. It
// is 32 characters long, the length the test also expects of a conflict copy's new id.
const std::string kId = "0123456789abcdef0123456789abcdef";

// One version of the entry under test: absent, or a password and an edit time.
struct Version {
  // False stands for an entry that is missing from a copy; the password and time are then ignored,
  // as list_of never builds an entry from them.
  bool present = false;
  std::string password;
  int64_t updated = 0;
};
const Version kAbsent{};
Version v(const std::string& pw, int64_t updated) { return Version{true, pw, updated}; }

// Only the password and the edit time vary between versions. The other fields are fixed, so a
// row's outcome can depend on nothing but those two and on absence.
Json entry_of(const Version& ver) {
  return _normalize_entry_with_id(Json{{"service", "mail"}, {"username", "me"}, {"password", ver.password},
                                       {"created", 100}, {"updated", ver.updated}, {"password_set_at", 100}},
                                  kId);
}

// An absent version becomes an empty list rather than a list with a marker: a deletion reaches the
// merge only as an id that the base has and a side lacks.
std::vector<Json> list_of(const Version& ver) {
  return ver.present ? std::vector<Json>{entry_of(ver)} : std::vector<Json>{};
}

// What the merge kept, as "service=password" in order.
std::vector<std::string> kept(const std::vector<MergedEntry>& merged) {
  // The order is kept as merged and not sorted, so a comparison with this list also checks where
  // the winner and its conflict copy stand.
  std::vector<std::string> out;
  for (const MergedEntry& m : merged)
    out.push_back(json_str(m.entry, "service") + "=" + json_str(m.entry, "password"));
  return out;
}

}  // namespace

TEST(MergeEntries, TableOfChangesOnEachSide) {
  // The ancestor was edited at 200. A row that passes this very version as a side means that side
  // left the entry alone.
  const Version base = v("old", 200);
  struct Row {
    const char* what;
    bool three_way;
    Version local, synced;
    std::vector<std::string> expect;
    const char* category;  // the summary list that names it ("" for none)
  };
  const std::string copy = "mail" + CONFLICT_COPY_SUFFIX;
  // When both sides changed the entry, the later edit wins and the other becomes the copy: 500
  // here against 400 there keeps "here". At 400 against 400 the synced version wins. Equal
  // passwords at 300 and 400 are no conflict, since the time alone does not count. Without a base
  // an absence can't be told from a deletion, so the entry is kept.
  const std::vector<Row> rows = {
      {"unchanged on both", true, base, base, {"mail=old"}, ""},
      {"changed here only", true, v("here", 300), base, {"mail=here"}, "from_this_device"},
      {"changed there only", true, base, v("there", 300), {"mail=there"}, "from_synced"},
      {"changed on both alike", true, v("same", 300), v("same", 400), {"mail=same"}, ""},
      {"changed on both, here later", true, v("here", 500), v("there", 400),
       {"mail=here", copy + "=there"}, "conflicts"},
      {"changed on both, there later", true, v("here", 400), v("there", 500),
       {"mail=there", copy + "=here"}, "conflicts"},
      {"changed on both at the same second", true, v("here", 400), v("there", 400),
       {"mail=there", copy + "=here"}, "conflicts"},
      {"deleted here, unchanged there", true, kAbsent, base, {}, "deleted"},
      {"deleted there, unchanged here", true, base, kAbsent, {}, "deleted"},
      {"deleted here, changed there", true, kAbsent, v("there", 300), {"mail=there"}, "kept_over_delete"},
      {"deleted there, changed here", true, v("here", 300), kAbsent, {"mail=here"}, "kept_over_delete"},
      {"deleted on both", true, kAbsent, kAbsent, {}, ""},
      {"only here, two-way", false, base, kAbsent, {"mail=old"}, "from_this_device"},
      {"only there, two-way", false, kAbsent, base, {"mail=old"}, "from_synced"},
      {"differs, two-way", false, v("here", 300), v("there", 200), {"mail=here", copy + "=there"}, "conflicts"},
      {"same, two-way", false, base, base, {"mail=old"}, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // The base list is built for two-way rows too, but they pass a null pointer instead. Null
    // means no common copy, which differs from an empty base, where the two sides agreed on having
    // no entries.
    const std::vector<Json> b = list_of(base);
    MergeSummary summary;
    const std::vector<MergedEntry> merged =
        merge_entry_lists(row.three_way ? &b : nullptr, list_of(row.local), list_of(row.synced), summary);
    EXPECT_EQ(kept(merged), row.expect);
    EXPECT_EQ(summary.three_way, row.three_way);
    const Json s = merge_summary_json(summary);
    // The named list must hold exactly one item and the others none, so an entry reported under
    // two headings fails. The empty category matches no list and thus requires all five to be
    // empty.
    for (const char* list : {"from_this_device", "from_synced", "deleted", "kept_over_delete", "conflicts"})
      EXPECT_EQ(s[list].size(), std::string(list) == row.category ? 1u : 0u) << list;
    for (const MergedEntry& m : merged) {
      if (json_str(m.entry, "service") != copy) {
        EXPECT_EQ(json_str(m.entry, "id"), kId);  // the winner keeps the id
        continue;
      }
      // The loser is kept whole under an id of its own, marked for the person.
      EXPECT_NE(json_str(m.entry, "id"), kId);
      // A fresh id of full length lets the copy stand beside the winner as an entry in its own
      // right; sharing the id would make the two one entry at the next merge.
      EXPECT_EQ(json_str(m.entry, "id").size(), 32u);
      EXPECT_NE(std::find(m.entry["tags"].begin(), m.entry["tags"].end(), Json(CONFLICT_COPY_TAG)),
                m.entry["tags"].end());
      EXPECT_EQ(m.entry["username"], "me");
    }
  }
}

TEST(MergeEntries, OrderIsTheSyncedCopysThenThisDevicesNewOnesThenConflictCopies) {
  auto e = [](const std::string& id, const std::string& service, const std::string& pw, int64_t at) {
    return _normalize_entry_with_id(Json{{"service", service}, {"password", pw}, {"updated", at}}, id);
  };
  const std::string a(32, 'a'), b(32, 'b'), c(32, 'c'), d(32, 'd');
  // Entry a is edited on both sides, at 5 here and at 3 there, so this device's version wins. It
  // still takes the place a has in the synced list, after d and b. Entry c exists only here and
  // follows them, and the losing "there" version comes last.
  const std::vector<Json> base{e(a, "a", "1", 1), e(b, "b", "1", 1)};
  const std::vector<Json> local{e(a, "a", "here", 5), e(b, "b", "1", 1), e(c, "c", "1", 1)};
  const std::vector<Json> synced{e(d, "d", "1", 1), e(b, "b", "1", 1), e(a, "a", "there", 3)};
  MergeSummary s;
  EXPECT_EQ(kept(merge_entry_lists(&base, local, synced, s)),
            (std::vector<std::string>{"d=1", "b=1", "a=here", "c=1", "a" + CONFLICT_COPY_SUFFIX + "=there"}));
  EXPECT_FALSE(merge_summary_lines(s).empty());
}

TEST(MergeEntries, UpdatedAloneIsNoChange) {
  // The two entries differ in their edit time only, 1 against 2. The notes set on y afterwards are
  // content, so they alone turn the answer to false.
  Json x = entry_of(v("pw", 1));
  Json y = entry_of(v("pw", 2));
  EXPECT_TRUE(same_entry_content(x, y));
  y["notes"] = "n";
  EXPECT_FALSE(same_entry_content(x, y));
}

TEST(MergeRegistry, RevocationOnEitherSideStays) {
  // A null revoked_at means the device is still active; a number is the time of its revocation.
  auto dev = [](const std::string& label, Json revoked) {
    return Json{{"label", label}, {"ed25519_pub", "k"}, {"revoked_at", std::move(revoked)}};
  };
  struct Row {
    const char* what;
    Json base, local, synced;
    Json expect;
    // True when this side brings a revocation that the synced copy lacks. One that the synced copy
    // already has is not reported, even if this side has it too.
    bool newly_revoked;
  };
  // Revocations at 70 here and 60 there give 60, the earlier one, and no report because the synced
  // copy had its own. Where this side only relabels and the other revokes, the synced record is
  // expected whole, label included, so the new label "y" is dropped.
  const std::vector<Row> rows = {
      {"revoked here only", dev("x", nullptr), dev("x", 50), dev("x", nullptr), dev("x", 50), true},
      {"revoked there only", dev("x", nullptr), dev("x", nullptr), dev("x", 60), dev("x", 60), false},
      {"revoked on both: the earlier time", dev("x", nullptr), dev("x", 70), dev("x", 60), dev("x", 60), false},
      {"relabelled here, revoked there", dev("x", nullptr), dev("y", nullptr), dev("x", 60), dev("x", 60), false},
      {"relabelled here only", dev("x", nullptr), dev("y", nullptr), dev("x", nullptr), dev("y", nullptr), false},
      {"relabelled on both: the synced copy's", dev("x", nullptr), dev("y", nullptr), dev("z", nullptr),
       dev("z", nullptr), false},
      {"enrolled here only", nullptr, dev("x", nullptr), nullptr, dev("x", nullptr), false},
      {"enrolled and revoked here only", nullptr, dev("x", 5), nullptr, dev("x", 5), true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // A null record becomes an empty registry, not a key with a null value, so the merge sees a
    // device that was never enrolled on that side.
    auto reg = [](const Json& r) { return r.is_null() ? Json::object() : Json{{"d1", r}}; };
    const Json base = reg(row.base);
    std::vector<std::string> revoked;
    const Json merged = merge_registry(&base, reg(row.local), reg(row.synced), &revoked);
    EXPECT_EQ(merged["d1"], row.expect);
    EXPECT_EQ(revoked.size(), row.newly_revoked ? 1u : 0u);
  }
  // A pairing revoked on one side is disabled as well.
  const Json pairing_base{{"p", {{"enabled", true}, {"revoked_at", nullptr}}}};
  // The record here still says enabled although it has a revocation time, so the false expected
  // below has to come from the merge and not from either input.
  const Json pairing_here{{"p", {{"enabled", true}, {"revoked_at", 9}}}};
  EXPECT_EQ(merge_registry(&pairing_base, pairing_here, pairing_base)["p"],
            (Json{{"enabled", false}, {"revoked_at", 9}}));
}

TEST(MergeSettings, ChangedHereOnlyComesFromHere) {
  // With 180 as the base, a value changed on one side only is taken from that side. When both
  // changed it, 90 here and 30 there, the synced 30 stands. With no base there is no telling who
  // changed it, and the synced 180 is kept over the 90 here.
  const Json base{{"default_rotate_days", 180}};
  EXPECT_EQ(merge_settings(&base, Json{{"default_rotate_days", 90}}, base)["default_rotate_days"], 90);
  EXPECT_EQ(merge_settings(&base, base, Json{{"default_rotate_days", 30}})["default_rotate_days"], 30);
  EXPECT_EQ(merge_settings(&base, Json{{"default_rotate_days", 90}}, Json{{"default_rotate_days", 30}})
                ["default_rotate_days"],
            30);
  EXPECT_EQ(merge_settings(nullptr, Json{{"default_rotate_days", 90}}, base)["default_rotate_days"], 180);
}

// ---- The engine's merge of real vault files ----

namespace {

// Gives each test three vaults with one history: the local one is created with two entries, then
// copied file by file to base and synced. Copying, rather than building each anew, is what gives
// the entries the same ids in all three. Tests then edit the sides through Tarnu objects and merge
// local into synced.
class MergeVaults : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"local", "synced", "base"}) fs::create_directories(dir.file(d));
    {
      // This object lives in a scope of its own, so it is destroyed before the vault's files are
      // copied.
      Tarnu t(kPassword, "pbkdf2", local());
      t.add_entry(make_entry("shared", Json{{"password", "one-1"}}));
      t.add_entry(make_entry("doomed", Json{{"password", "two-2"}}));
    }
    copy_vault(local(), base());
    copy_vault(local(), synced());
  }
  // The audit log and its anchor travel with the vault, so the copied vault keeps the record that
  // belongs to it. Either may be absent and is then skipped. Overwriting lets a test copy again
  // over what SetUp left.
  static void copy_vault(const std::string& from, const std::string& to) {
    for (const std::string sfx : {"", ".audit.jsonl", ".audit-anchor.json"})
      if (fs::exists(from + sfx)) fs::copy_file(from + sfx, to + sfx, fs::copy_options::overwrite_existing);
  }
  std::string local() const { return dir.file("local/v.tarnu"); }
  std::string synced() const { return dir.file("synced/v.tarnu"); }
  std::string base() const { return dir.file("base/v.tarnu"); }
  // Opens the vault anew from disk, so it shows what was written and not what another object has
  // in memory. The result is sorted, so tests using it don't depend on entry order. It works only
  // while the vault has the password kPassword.
  static std::vector<std::string> services(const std::string& path) {
    Tarnu t(kPassword, "pbkdf2", path);
    std::vector<std::string> out;
    for (const Json& e : t.list_entries()) out.push_back(json_str(e, "service") + "=" + json_str(e, "password"));
    std::sort(out.begin(), out.end());
    return out;
  }
  TempDir dir;
};

}  // namespace

TEST_F(MergeVaults, EveryEditOfBothSidesEndsInTheSyncedCopyWithAnAuditRecord) {
  {
    // Plays the other device: its edits go to the synced file, and the object is gone before the
    // merge starts.
    Tarnu there(kPassword, "pbkdf2", synced());
    there.add_entry(make_entry("there-new", Json{{"password", "t-1"}}));
    there.delete_entry("doomed");
  }
  Tarnu here(kPassword, "pbkdf2", local());
  here.add_entry(make_entry("here-new", Json{{"password", "h-1"}, {"totp_secret", "JBFHX9CSUMMI2IFV"}}));
  here.update_entry("shared", std::nullopt, Json{{"password", "changed-here"}});
  // The nullopt says that no separate password is given for the synced copy, and the final true
  // asks for the result to be written. "doomed" was deleted there and left alone here, so it goes;
  // "shared" was changed only here, so that change wins.
  const MergeSummary s = merge_vaults(here, synced(), base(), std::nullopt, true);
  EXPECT_TRUE(s.three_way);
  EXPECT_EQ(services(synced()),
            (std::vector<std::string>{"here-new=h-1", "shared=changed-here", "there-new=t-1"}));
  // The entry taken from here has keys of the synced copy: its TOTP opens.
  Tarnu check(kPassword, "pbkdf2", synced());
  EXPECT_EQ(check.totp_for("here-new").size(), 6u);
  const std::vector<Json> log = read_audit(synced());
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back()["action"], "sync-merge");
  EXPECT_EQ(log.back()["agent"], "human");
  // A human check of the merged log and its seal holds.
  EXPECT_TRUE(verify_vault_audit(check).ok) << verify_vault_audit(check).error;
}

TEST_F(MergeVaults, DryRunAndARefusedPasswordWriteNothing) {
  {
    Tarnu there(kPassword, "pbkdf2", synced());
    there.add_entry(make_entry("there-new", Json{{"password", "t-1"}}));
  }
  Tarnu here(kPassword, "pbkdf2", local());
  here.add_entry(make_entry("here-new", Json{{"password", "h-1"}}));
  // Taken after both sides' edits, so a later difference can come only from the merge. It covers
  // the whole directory, with all three vaults and the files beside them.
  const auto before = file_tree(dir.path());
  // With false as the last argument the summary is still worked out in full, but no file may
  // change.
  const MergeSummary s = merge_vaults(here, synced(), base(), std::nullopt, false);
  EXPECT_EQ(s.from_this_device.size(), 1u);
  EXPECT_EQ(s.from_synced.size(), 1u);
  EXPECT_EQ(file_tree(dir.path()), before);

  // The other side changed the master password: refused without it.
  {
    Tarnu there(kPassword, "pbkdf2", synced());
    there.change_master("another horse battery");
  }
  // A new snapshot is needed because changing the master password has itself rewritten the synced
  // side.
  const auto changed = file_tree(dir.path());
  EXPECT_NE(message_of<WrongPassword>([&] { merge_vaults(here, synced(), base(), std::nullopt, true); }),
            "<no error>");
  EXPECT_EQ(file_tree(dir.path()), changed);
  // With it, the merge goes through and keeps the other side's password.
  merge_vaults(here, synced(), base(), SecretString("another horse battery"), true);
  Tarnu after("another horse battery", "pbkdf2", synced());
  // The four are "shared" and "doomed" from the common start plus one new entry from each side.
  EXPECT_EQ(after.list_entries().size(), 4u);
}

TEST_F(MergeVaults, ADeviceRevokedOnOneSideStaysRevoked) {
  const std::string dev = std::string(32, 'e');
  const Json record{{"device_id", dev}, {"label", "old phone"}, {"ed25519_pub", "k"}, {"x25519_pub", "k"},
                    {"fingerprint", "f"}, {"enrolled_at", 1}, {"revoked_at", nullptr}};
  // The device is enrolled in all three copies, base included, so the revocation that follows is a
  // change on one side and not a new enrolment.
  for (const std::string& p : {local(), synced(), base()}) {
    Tarnu t(kPassword, "pbkdf2", p);
    change_registry(t, Registry::devices, [&](Json& reg) { reg[dev] = record; });
  }
  {
    Tarnu here0(kPassword, "pbkdf2", local());
    change_registry(here0, Registry::devices, [&](Json& reg) { reg[dev]["revoked_at"] = 77; });
  }
  // Opened only after the revocation was made through another object, so it starts from a file
  // that already holds it.
  Tarnu here(kPassword, "pbkdf2", local());
  const MergeSummary s = merge_vaults(here, synced(), base(), std::nullopt, true);
  EXPECT_EQ(s.revoked, std::vector<std::string>{dev});
  EXPECT_EQ(read_registries(synced(), SecretString(kPassword)).devices[dev]["revoked_at"], 77);
}

TEST_F(MergeVaults, PendingSubmissionsAreTheUnionById) {
  // A submission left pending on this device (its author unknown here, so
  // every unlock leaves it) waits in the merged inbox too.
  Json doc = read_doc(local());
  const Json pending{{"id", std::string(32, 'f')},
                     {"meta", nullptr},
                     {"secret", nullptr},
                     {"totp", nullptr},
                     {"pending", {{"origin_agent", "ghost"}, {"meta", nullptr}}}};
  doc["entries"].push_back(pending);
  write_file(local(), dumps(doc, JsonForm::Default));
  Tarnu here(kPassword, "pbkdf2", local());
  here.unlock();
  merge_vaults(here, synced(), base(), std::nullopt, true);
  // Counting, rather than looking for a first match, also catches a submission that was carried
  // over twice.
  std::size_t found = 0;
  const Json merged = read_doc(synced());
  for (const Json& rec : merged["entries"])
    if (rec["id"] == std::string(32, 'f')) ++found;
  EXPECT_EQ(found, 1u);
}

TEST_F(MergeVaults, AnAgentRevokedOnThisSideStaysRevokedAndItsReachIsReKeyed) {
  // The common start must already have the agent, so the vaults from SetUp are removed and a new
  // one is built, then copied. The revocation comes after the copying, which leaves the agent
  // enrolled in both base and synced.
  for (const std::string& p : {local(), synced(), base()}) fs::remove(p);
  {
    Tarnu t(kPassword, "pbkdf2", local());
    t.add_entry(make_entry("shared", Json{{"password", "one-1"}}));
    enroll_agent(t, "ci-bot", Json{"get:*"});
  }
  copy_vault(local(), base());
  copy_vault(local(), synced());
  {
    Tarnu there(kPassword, "pbkdf2", synced());
    there.add_entry(make_entry("there-new", Json{{"password", "t-1"}}));
  }
  Tarnu here(kPassword, "pbkdf2", local());
  revoke_agent(here, "ci-bot");
  const MergeSummary s = merge_vaults(here, synced(), base(), std::nullopt, true);
  // Agents are reported with the word "agent" before their name, while a revoked device is listed
  // by its bare id.
  EXPECT_EQ(s.revoked, std::vector<std::string>{"agent ci-bot"});
  Tarnu merged(kPassword, "pbkdf2", synced());
  EXPECT_TRUE(list_agents(merged).empty());
  // Its slot is gone from the file too.
  for (const std::string& id : slot_ids(read_doc(synced()))) EXPECT_NE(id, "agent:ci-bot");
}
