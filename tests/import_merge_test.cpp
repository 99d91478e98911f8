// Import preview, conflict policies and the merge into a vault: matching by
// lower-cased service and username, the three policies, and what
// Tarnu::import_entries writes (one save, fresh keys, password dates).
#include <functional>

#include "importers/importers.h"
#include "support/test_util.h"
#include "base/fileio.h"
#include "tarnu/internal.h"
#include "tarnu/key_slots.h"
#include "tarnu/envelope.h"
#include "tarnu/tarnu.h"

using namespace tarnu;
using tarnu::test::kPassword;
using tarnu::test::slurp;
using tarnu::test::TempDir;
using tarnu::test::write_file;

namespace {

Json R(const std::string& service, const std::string& username, const std::string& password,
       const std::string& url = "", const std::string& totp = "") {
  return Json{{"service", service}, {"username", username}, {"password", password},
              {"url", url},         {"notes", ""},         {"totp_secret", totp},
              {"tags", Json::array()}, {"favourite", false}};
}

// An existing entry with fixed dates and a rotation period, so that what an
// overwrite keeps is visible.
Json E(const std::string& service, const std::string& username, const std::string& password,
       const std::string& url = "https://old.example") {
  return _normalize_entry(Json{{"service", service}, {"username", username}, {"password", password},
                               {"url", url}, {"notes", "old notes"}, {"tags", {"t"}},
                               {"created", 1000}, {"updated", 2000}, {"password_set_at", 1500},
                               {"rotate_days", 30}});
}

// A record that brings exactly what an E entry holds: a duplicate of it.
Json D(const std::string& service, const std::string& username, const std::string& password) {
  Json r = R(service, username, password, "https://old.example");
  r["notes"] = "old notes";
  r["tags"] = Json::array({"t"});
  return r;
}

std::vector<std::string> pairs(const Json& list) {
  std::vector<std::string> out;
  for (const Json& r : list) out.push_back(r["service"].get<std::string>() + "/" + r["username"].get<std::string>() + "/" + r["password"].get<std::string>());
  return out;
}
std::vector<std::string> pairs(const std::vector<Json>& list) { return pairs(Json(list)); }

class Merge : public ::testing::Test {
 protected:
  std::vector<Json> existing = {
      E("GitHub", "Bob", "pw1"),
      E("mail", "alice", "m1"),
      E("dup", "x", "old"),
      E("dup", "X", "new"),  // same key as the one before: the last one is matched
      E("ΟΔΥΣΣΕΥΣ", "Ünïcode", "u"),
  };
  std::vector<Json> incoming = {
      D("github", "BOB", "pw1"),          // duplicate: only the letter case differs
      R("GITHUB", "bob", "other", ""),    // conflict
      R("new", "n", "p"),                 // new
      R("NEW", "N", "p2"),                // conflict with the record before it in the file
      D("DUP", "x", "new"),               // duplicate of the last "dup"/"x"
      R("dup", "x", "old"),               // conflict; it lands on the last, not the first
      R("mail", "alice", "M1"),           // conflict: passwords compare exactly
      D("οδυσσευς", "üNÏCODE", "u"),      // duplicate: full lowercasing (final sigma)
  };
};

TEST_F(Merge, PreviewSortsIncomingRecordsByMatchKey) {
  const auto before_existing = existing;
  const auto before_incoming = incoming;
  Json p = preview_import(incoming, existing);
  EXPECT_EQ(pairs(p["new"]), (std::vector<std::string>{"new/n/p"}));
  EXPECT_EQ(pairs(p["duplicates"]),
            (std::vector<std::string>{"github/BOB/pw1", "DUP/x/new", "οδυσσευς/üNÏCODE/u"}));
  EXPECT_EQ(pairs(p["conflicts"]),
            (std::vector<std::string>{"GITHUB/bob/other", "NEW/N/p2", "dup/x/old", "mail/alice/M1"}));
  EXPECT_EQ(p["new"][0], incoming[2]);  // the records themselves
  std::vector<std::string> keys;
  for (const auto& [k, v] : p.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"new", "duplicates", "conflicts", "conflict_details"}));
  EXPECT_EQ(existing, before_existing);
  EXPECT_EQ(incoming, before_incoming);
}

TEST_F(Merge, ThreePolicies) {
  struct Case {
    std::string policy;
    std::string stats;
    std::vector<std::string> merged;
  } cases[] = {
      {"skip",
       R"({"added": 1, "duplicates": 3, "conflicts": 4, "overwritten": 0, "kept_both": 0, "skipped_conflicts": 4})",
       {"GitHub/Bob/pw1", "mail/alice/m1", "dup/x/old", "dup/X/new", "ΟΔΥΣΣΕΥΣ/Ünïcode/u", "new/n/p"}},
      {"overwrite",
       R"({"added": 1, "duplicates": 3, "conflicts": 4, "overwritten": 4, "kept_both": 0, "skipped_conflicts": 0})",
       {"GITHUB/bob/other", "mail/alice/M1", "dup/x/old", "dup/x/old", "ΟΔΥΣΣΕΥΣ/Ünïcode/u", "NEW/N/p2"}},
      {"keep_both",
       R"({"added": 1, "duplicates": 3, "conflicts": 4, "overwritten": 0, "kept_both": 4, "skipped_conflicts": 0})",
       {"GitHub/Bob/pw1", "mail/alice/m1", "dup/x/old", "dup/X/new", "ΟΔΥΣΣΕΥΣ/Ünïcode/u", "new/n/p",
        "GITHUB/bob/other", "NEW/N/p2", "dup/x/old", "mail/alice/M1"}},
  };
  for (const auto& c : cases) {
    const auto before = existing;
    auto [merged, stats] = resolve_import(incoming, existing, c.policy);
    EXPECT_EQ(dumps(stats), c.stats) << c.policy;
    EXPECT_EQ(pairs(merged), c.merged) << c.policy;
    EXPECT_EQ(existing, before) << c.policy;
  }
}

TEST_F(Merge, OverwriteReplacesRecordMembersAndKeepsIdentity) {
  auto [merged, stats] = resolve_import(incoming, existing, "overwrite");
  const Json& gh = merged[0];
  // Service and username take the incoming letter case; an empty URL empties it.
  EXPECT_EQ(gh["service"], "GITHUB");
  EXPECT_EQ(gh["username"], "bob");
  EXPECT_EQ(gh["url"], "");
  EXPECT_EQ(gh["notes"], "");
  EXPECT_EQ(gh["tags"], Json::array());
  // Id, dates and rotation period stay; the merge itself does not touch dates.
  EXPECT_EQ(gh["id"], existing[0]["id"]);
  EXPECT_EQ(gh["created"], 1000);
  EXPECT_EQ(gh["updated"], 2000);
  EXPECT_EQ(gh["password_set_at"], 1500);
  EXPECT_EQ(gh["rotate_days"], 30);
  // The first "dup"/"x" entry is untouched; the last one was overwritten.
  EXPECT_EQ(merged[2], existing[2]);
  EXPECT_EQ(merged[3]["id"], existing[3]["id"]);

  // Several conflicts with one key overwrite one entry in turn; each counts.
  auto [again, s2] = resolve_import({R("mail", "alice", "a"), R("MAIL", "alice", "b")}, existing, "overwrite");
  EXPECT_EQ(s2["overwritten"], 2);
  EXPECT_EQ(again[1]["password"], "b");
  EXPECT_EQ(again[1]["service"], "MAIL");
  EXPECT_EQ(again.size(), existing.size());

  // Only the members a record has are replaced.
  auto [partial, s3] = resolve_import({Json{{"service", "mail"}, {"username", "alice"}, {"password", "z"}}},
                                      existing, "overwrite");
  EXPECT_EQ(partial[1]["password"], "z");
  EXPECT_EQ(partial[1]["url"], "https://old.example");
}

TEST_F(Merge, EdgeCases) {
  // Nothing incoming: the existing entries and all-zero statistics.
  auto [same, zero] = resolve_import({}, existing);
  EXPECT_EQ(same, existing);
  EXPECT_EQ(dumps(zero),
            R"({"added": 0, "duplicates": 0, "conflicts": 0, "overwritten": 0, "kept_both": 0, "skipped_conflicts": 0})");
  // The same new login twice is added once; the repeat is a duplicate.
  auto [twice, s] = resolve_import({R("x", "y", "p"), R("x", "y", "p")}, {});
  EXPECT_EQ(twice.size(), 1u);
  EXPECT_EQ(s["added"], 1);
  EXPECT_EQ(s["duplicates"], 1);
  // A policy outside the three is refused, naming it.
  for (const char* policy : {"merge", "", "Skip"}) {
    try {
      resolve_import(incoming, existing, policy);
      FAIL() << policy;
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("unknown conflict policy: ") + policy);
    }
  }
}

// ---------------------------------------------------------------- the conflict rule

// A record that would change nothing is a duplicate; one that differs from the
// matched entry in any member it brings is a conflict, and the preview says in
// which.
TEST(ConflictRule, AnyDifferingMemberIsAConflict) {
  const Json entry = _normalize_entry(Json{{"service", "Jira"}, {"username", "bob"}, {"password", "pw"},
                                           {"url", "https://jira.old/"}, {"notes", "n"},
                                           {"totp_secret", "JBSWY3DPEHPK3PXP"}, {"tags", {"work"}},
                                           {"favourite", true}, {"created", 1}, {"updated", 2}});
  auto same = [&] {
    Json r = Json::object();
    for (const char* k : {"service", "username", "password", "url", "notes", "totp_secret", "tags", "favourite"})
      r[k] = entry[k];
    return r;
  };
  struct Case {
    std::string what;
    std::function<void(Json&)> change;
    std::vector<std::string> differs;  // empty: a duplicate
  };
  const Case cases[] = {
      {"nothing", [](Json&) {}, {}},
      {"letter case of the key", [](Json& r) { r["service"] = "JIRA"; r["username"] = "Bob"; }, {}},
      {"a member it does not bring", [](Json& r) { r.erase("notes"); }, {}},
      {"password", [](Json& r) { r["password"] = "PW"; }, {"password"}},
      {"URL", [](Json& r) { r["url"] = "https://jira.new/"; }, {"URL"}},
      {"notes", [](Json& r) { r["notes"] = "n "; }, {"notes"}},
      {"TOTP secret", [](Json& r) { r["totp_secret"] = ""; }, {"TOTP secret"}},
      {"tags", [](Json& r) { r["tags"] = Json::array({"work", "x"}); }, {"tags"}},
      {"favourite", [](Json& r) { r["favourite"] = false; }, {"favourite"}},
      {"URL and notes", [](Json& r) { r["url"] = ""; r["notes"] = ""; }, {"URL", "notes"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Json rec = same();
    c.change(rec);
    const Json p = preview_import({rec}, {entry});
    if (c.differs.empty()) {
      EXPECT_EQ(p["duplicates"].size(), 1u);
      EXPECT_EQ(p["conflicts"].size(), 0u);
    } else {
      ASSERT_EQ(p["conflicts"].size(), 1u);
      EXPECT_EQ(p["conflict_details"][0]["differs"], Json(c.differs));
      EXPECT_EQ(p["conflict_details"][0]["in_file"], false);
    }
  }
  // The Jira case: same password, new URL; overwrite now takes the URL.
  Json moved = same();
  moved["url"] = "https://jira.new/";
  auto [merged, stats] = resolve_import({moved}, {entry}, "overwrite");
  EXPECT_EQ(stats["overwritten"], 1);
  EXPECT_EQ(merged[0]["url"], "https://jira.new/");
}

// Records of one file that share a key are judged against each other, so a
// file that lists a login three times does not add it three times.
TEST(ConflictRule, RepeatsWithinOneFileAreJudgedAgainstTheEarlierRecord) {
  const std::vector<Json> vault = {E("mail", "alice", "m1")};
  struct Case {
    std::string what;
    std::vector<Json> incoming;
    std::string policy;
    std::string stats;
    std::vector<std::string> merged;
  };
  const std::vector<Json> thrice = {R("github", "alice@example.com", "p"),
                                    R("GitHub", "alice@example.com", "p"),
                                    R("github", "ALICE@example.com", "p")};
  const std::vector<Json> changing = {R("github", "alice", "p1"), R("github", "alice", "p2"),
                                      R("github", "alice", "p3")};
  const Case cases[] = {
      {"identical rows", thrice, "skip",
       R"({"added": 1, "duplicates": 2, "conflicts": 0, "overwritten": 0, "kept_both": 0, "skipped_conflicts": 0})",
       {"mail/alice/m1", "github/alice@example.com/p"}},
      {"changing rows, skip", changing, "skip",
       R"({"added": 1, "duplicates": 0, "conflicts": 2, "overwritten": 0, "kept_both": 0, "skipped_conflicts": 2})",
       {"mail/alice/m1", "github/alice/p1"}},
      {"changing rows, overwrite: the last wins", changing, "overwrite",
       R"({"added": 1, "duplicates": 0, "conflicts": 2, "overwritten": 2, "kept_both": 0, "skipped_conflicts": 0})",
       {"mail/alice/m1", "github/alice/p3"}},
      {"changing rows, keep_both", changing, "keep_both",
       R"({"added": 1, "duplicates": 0, "conflicts": 2, "overwritten": 0, "kept_both": 2, "skipped_conflicts": 0})",
       {"mail/alice/m1", "github/alice/p1", "github/alice/p2", "github/alice/p3"}},
      // A vault conflict repeated with the same values changes nothing more.
      {"a vault conflict twice", {R("mail", "alice", "m2"), R("mail", "alice", "m2")}, "overwrite",
       R"({"added": 0, "duplicates": 1, "conflicts": 1, "overwritten": 1, "kept_both": 0, "skipped_conflicts": 0})",
       {"mail/alice/m2"}},
      // A repeat that goes back to the vault's values differs from the row before it.
      {"back and forth", {R("mail", "alice", "m2"), E("mail", "alice", "m1")}, "overwrite",
       R"({"added": 0, "duplicates": 0, "conflicts": 2, "overwritten": 2, "kept_both": 0, "skipped_conflicts": 0})",
       {"mail/alice/m1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto [merged, stats] = resolve_import(c.incoming, vault, c.policy);
    EXPECT_EQ(dumps(stats), c.stats);
    EXPECT_EQ(pairs(merged), c.merged);
  }
  // keep_both keeps every version, so a row equal to any of them adds nothing:
  // a file with a login in two versions, imported twice, leaves two copies.
  const std::vector<Json> two_versions = {R("github", "alice", "p1"), R("github", "alice", "p2"),
                                          R("github", "alice", "p1")};
  auto [once, first] = resolve_import(two_versions, vault, "keep_both");
  EXPECT_EQ(dumps(first),
            R"({"added": 1, "duplicates": 1, "conflicts": 1, "overwritten": 0, "kept_both": 1, "skipped_conflicts": 0})");
  auto [again, second] = resolve_import(two_versions, once, "keep_both");
  EXPECT_EQ(dumps(second),
            R"({"added": 0, "duplicates": 3, "conflicts": 0, "overwritten": 0, "kept_both": 0, "skipped_conflicts": 0})");
  EXPECT_EQ(pairs(again), (std::vector<std::string>{"mail/alice/m1", "github/alice/p1", "github/alice/p2"}));
  EXPECT_EQ(preview_import(two_versions, once, "keep_both")["conflicts"].size(), 0u);
  const Json p = preview_import(changing, vault);
  ASSERT_EQ(p["conflict_details"].size(), 2u);
  EXPECT_EQ(p["conflict_details"][1], Json::parse(R"({"differs": ["password"], "in_file": true})"));
}

TEST(ConflictRule, PreviewLinesNameEveryNewAndConflictingLogin) {
  const std::vector<Json> vault = {E("Jira", "bob", "pw", "https://jira.old/")};
  Json jira = R("jira", "bob", "pw", "https://jira.new/");
  const std::vector<Json> incoming = {R("GitHub", "alice", "p"), R("Notes only", "", "x"), jira,
                                      R("github", "alice", "q")};
  const auto lines = preview_lines(preview_import(incoming, vault));
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "New:",
                       "    GitHub  user=alice",
                       "    Notes only  user=-",
                       "Conflicts:",
                       "    jira  user=bob — differs in: URL, notes, tags",
                       "    github  user=alice — differs from an earlier record of this file in: password",
                   }));
  EXPECT_TRUE(preview_lines(preview_import({}, vault)).empty());
}

// ---------------------------------------------------------------- into a vault

class ImportVault : public ::testing::Test {
 protected:
  TempDir dir;
  std::string path = dir.file("vault.tarnu");
  std::string bytes() { return slurp(path).value_or(""); }
  Json on_disk(const std::string& id) {
    const Json doc = json_loads(bytes());
    for (const Json& rec : doc["entries"])
      if (rec["id"] == id) return rec;
    return nullptr;
  }
};

TEST_F(ImportVault, AddsOverwritesAndSavesOnce) {
  Json gh, mail;
  {
    Tarnu vault(kPassword, "argon2id", path);
    gh = vault.add_entry(E("GitHub", "bob", "pw1"));
    mail = vault.add_entry(E("mail", "alice", "m1"));
    const std::string before = bytes();

    // Only duplicates: nothing is written.
    Json stats = vault.import_entries({D("github", "BOB", "pw1"), D("MAIL", "alice", "m1")});
    EXPECT_EQ(stats["duplicates"], 2);
    EXPECT_EQ(stats["added"], 0);
    EXPECT_EQ(bytes(), before);

    // A conflict (overwritten, bringing a TOTP secret and an empty URL) and a new login.
    stats = vault.import_entries({R("GitHub", "bob", "pw2", "", "JBSWY3DPEHPK3PXP"),
                                  R("New", "n", "np", "https://new.example")},
                                 "overwrite");
    EXPECT_EQ(dumps(stats),
              R"({"added": 1, "duplicates": 0, "conflicts": 1, "overwritten": 1, "kept_both": 0, "skipped_conflicts": 0})");
    // One save: the rolling backup is the vault as it was before the import.
    EXPECT_EQ(slurp(path + ".bak"), before);

    const auto entries = vault.list_entries();
    ASSERT_EQ(entries.size(), 3u);
    const Json& g = entries[0];
    EXPECT_EQ(g["id"], gh["id"]);
    EXPECT_EQ(g["password"], "pw2");
    EXPECT_EQ(g["url"], "");
    EXPECT_EQ(g["created"], 1000);
    EXPECT_EQ(g["updated"], 2000);
    EXPECT_EQ(g["rotate_days"], 30);
    EXPECT_TRUE(g["password_set_at"].is_null());  // the new password's date is unknown
    EXPECT_EQ(entries[1], mail);                  // untouched, date kept
    EXPECT_TRUE(state_of(vault).data.keyring.deks().find(gh["id"].get<std::string>())->totp.has_value());
    EXPECT_FALSE(on_disk(gh["id"].get<std::string>())["totp"].is_null());

    const Json& n = entries[2];
    const std::string nid = n["id"].get<std::string>();
    EXPECT_EQ(nid.size(), 32u);
    EXPECT_NE(nid, gh["id"]);
    EXPECT_EQ(n["created"], n["updated"]);
    EXPECT_GE(n["created"].get<int64_t>(), _now() - 60);
    EXPECT_TRUE(n["password_set_at"].is_null());
    EXPECT_TRUE(n["rotate_days"].is_null());
    EXPECT_EQ(*state_of(vault).data.keyring.origins().find(nid), "import");
    EXPECT_FALSE(state_of(vault).data.keyring.deks().find(nid)->totp.has_value());
  }
  // Read back by another instance: the secret is there.
  Tarnu again(kPassword, "argon2id", path);
  const auto entries = again.list_entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0]["totp_secret"], "JBSWY3DPEHPK3PXP");
  EXPECT_EQ(entries[1]["password_set_at"], 1500);
  EXPECT_EQ(entries[2]["url"], "https://new.example");

  // keep_both appends a second entry with the same service and username.
  Json stats = again.import_entries({R("github", "bob", "pw3")}, "keep_both");
  EXPECT_EQ(stats["kept_both"], 1);
  const auto after = again.list_entries();
  ASSERT_EQ(after.size(), 4u);
  EXPECT_EQ(after[3]["service"], "github");
  EXPECT_EQ(after[0]["password"], "pw2");
}

// The import leaves the dates of new and overwritten passwords unset; the next
// unlock's normalisation reads an unset date as the entry's creation time.
TEST_F(ImportVault, UnsetPasswordDateReadsAsCreationTimeAfterReopening) {
  {
    Tarnu vault(kPassword, "argon2id", path);
    vault.add_entry(E("GitHub", "bob", "pw1"));
    vault.import_entries({R("GitHub", "bob", "pw2"), R("New", "n", "np")}, "overwrite");
  }
  Tarnu again(kPassword, "argon2id", path);
  const auto entries = again.list_entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]["password_set_at"], 1000);
  EXPECT_EQ(entries[1]["password_set_at"], entries[1]["created"]);
}

TEST_F(ImportVault, RefusalsWriteNothing) {
  // A bad policy is refused before the vault is even created.
  {
    Tarnu vault(kPassword, "argon2id", path);
    EXPECT_THROW(vault.import_entries({R("a", "b", "c")}, "merge"), ValueError);
    EXPECT_FALSE(path_exists(path));
  }
  Tarnu vault(kPassword, "argon2id", path);
  vault.add_entry(E("GitHub", "bob", "pw1"));
  const std::string before = bytes();
  EXPECT_THROW(vault.import_entries({R("a", "b", "c")}, "merge"), ValueError);
  EXPECT_EQ(bytes(), before);

  // A NUL in any record's service refuses the whole import before anything
  // is written (also before a vault would be created).
  const std::vector<Json> with_nul = {R("fine", "u", "p"), R(std::string("bad\0name", 8), "u", "p"),
                                      R("also fine", "u", "p")};
  for (const std::string& policy : IMPORT_POLICIES) {
    SCOPED_TRACE(policy);
    try {
      vault.import_entries(with_nul, policy);
      ADD_FAILURE() << "imported a service with a NUL";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()),
                "import record 2: service must not contain a NUL character — nothing was imported");
    }
    EXPECT_EQ(bytes(), before);
    EXPECT_EQ(vault.list_entries().size(), 1u);
  }
  {
    TempDir other_dir;
    const std::string fresh = other_dir.file("vault.tarnu");
    Tarnu empty(kPassword, "argon2id", fresh);
    EXPECT_THROW(empty.import_entries(with_nul), ValueError);
    EXPECT_FALSE(path_exists(fresh));
  }

  // An agent principal may not import.
  Tarnu agent(kPassword, "argon2id", path);
  state_of(agent).principal = "agent:0123456789ab";
  try {
    agent.import_entries({R("a", "b", "c")});
    FAIL();
  } catch (const PermissionError& e) {
    EXPECT_EQ(std::string(e.what()), "agent sessions cannot perform import entries");
  }
  EXPECT_EQ(bytes(), before);

  // A save that fails (another process replaced the file) leaves memory as it was.
  const auto entries_before = vault.list_entries();
  const std::size_t keys_before = state_of(vault).data.keyring.deks().size();
  const std::string other = before + " ";
  write_file(path, other);
  EXPECT_THROW(vault.import_entries({R("GitHub", "bob", "new-pw", "", "JBSWY3DPEHPK3PXP"), R("x", "y", "z")},
                                    "overwrite"),
               VaultChanged);
  EXPECT_EQ(bytes(), other);
  EXPECT_EQ(vault.list_entries(), entries_before);
  EXPECT_EQ(state_of(vault).data.keyring.deks().size(), keys_before);
  EXPECT_FALSE(state_of(vault).data.keyring.deks().find(entries_before[0]["id"].get<std::string>())->totp.has_value());
}

}  // namespace
