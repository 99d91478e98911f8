// The window's auto-lock minutes share the preferences file with the clipboard
// guard's delay: each save must keep the other's member and leave the file as
// private as the guard's own save does.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "clipboard_guard/clipboard_guard.h"
#include "base/fileio.h"
#include "preferences.h"
#include "support/test_util.h"

namespace tarnu::gui {
namespace {

using test::TempDir;

// Runs the preference loaders and savers against real files in a temporary folder, a new one for
// each test. Stored content is written raw, so the loaders meet wrong types and out-of-range
// values as well as good ones, and results are checked through return values, exact file text and
// permission bits. The auto-lock minutes, the clipboard delay and the opened agent entries are
// members of one JSON file, so a save has to merge into what is there. The recent vaults live in a
// second file whose path is derived from the preferences path.
TEST(AutoLockPreference, StoredValuesAreClampedOrGiveTheDefault) {
  TempDir dir;
  const std::string path = dir.file("prefs.json");
  EXPECT_EQ(load_auto_lock_minutes(path), AUTO_LOCK_DEFAULT_MINUTES) << "missing file";
  // Integers are clamped to 1..240, with 0 let through as its own value: -30 gives 1 and 241 gives
  // 240. A value of another JSON type gives the default instead, and that includes 15.0, which is
  // a float and not an integer.
  const struct {
    const char* content;
    int expected;
  } cases[] = {
      {R"({"auto_lock_minutes": 15})", 15},
      {R"({"auto_lock_minutes": 0})", 0},  // off
      {R"({"auto_lock_minutes": -30})", 1},
      {R"({"auto_lock_minutes": 241})", 240},
      {R"({"auto_lock_minutes": 15.0})", 5},
      {R"({"auto_lock_minutes": "15"})", 5},
      {R"({"auto_lock_minutes": true})", 5},
      {R"({"auto_lock_minutes": null})", 5},
      {R"({"clipboard_clear_seconds": 120})", 5},
      {R"([{"auto_lock_minutes": 15}])", 5},
      {"not json", 5},
  };
  for (const auto& c : cases) {
    test::write_file(path, c.content);
    EXPECT_EQ(load_auto_lock_minutes(path), c.expected) << c.content;
  }
}

TEST(AutoLockPreference, SavingKeepsTheClipboardDelayAndTheOtherWayRound) {
  TempDir dir;
  const std::string path = dir.file("prefs.json");
  test::write_file(path, R"({"theme": "dark", "clipboard_clear_seconds": 90})");
  // The save returns the value it stored, not the one passed in: 999 comes back as 240.
  EXPECT_EQ(save_auto_lock_minutes(999, path), 240);
  // Comparing the whole text also pins that the unrelated "theme" member survives and that the new
  // member goes after the existing ones.
  EXPECT_EQ(test::slurp(path),
            R"({"theme": "dark", "clipboard_clear_seconds": 90, "auto_lock_minutes": 240})");
  EXPECT_EQ(test::file_mode(path), 0600);

  // Now the savers alternate: the clipboard save must keep the 240, then the auto-lock save must
  // keep the 120.
  save_clipboard_clear_seconds(120, path);
  EXPECT_EQ(load_auto_lock_minutes(path), 240);
  EXPECT_EQ(save_auto_lock_minutes(10, path), 10);
  EXPECT_EQ(load_clipboard_clear_seconds(path), 120);
  EXPECT_EQ(test::file_mode(path), 0600);
}

TEST(AutoLockPreference, SavingCreatesMissingFoldersOwnerOnly) {
  TempDir dir;
  const std::string path = dir.file("a/b/prefs.json");
  EXPECT_EQ(save_auto_lock_minutes(20, path), 20);
  EXPECT_EQ(load_auto_lock_minutes(path), 20);
  // Both levels are checked, since a look at the innermost folder alone would miss a parent
  // created with wider permissions.
  for (const std::string& folder : {dir.file("a"), dir.file("a/b")}) {
    struct stat st {};
    ASSERT_EQ(stat(folder.c_str(), &st), 0) << folder;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
  }
  EXPECT_EQ(test::file_mode(path), 0600);
}

TEST(AutoLockPreference, AFailedSavePropagatesAndLeavesTheOldFile) {
  TempDir dir;
  // The parent "folder" is a file, so nothing can be written below it.
  test::write_file(dir.file("blocker"), "x");
  EXPECT_ANY_THROW(save_auto_lock_minutes(10, dir.file("blocker") + "/prefs.json"));
  EXPECT_EQ(test::slurp(dir.file("blocker")), "x");
}

TEST(OpenedAgentEntries, OnlyEntryIdsCountAndTheOldestGoBeyondTheLimit) {
  TempDir dir;
  const std::string path = dir.file("prefs.json");
  const std::string a(32, 'a'), b(32, 'b');
  EXPECT_TRUE(load_opened_agent_entries(path).empty()) << "missing file";
  // Anything but an entry id in the member is ignored, not fatal.
  test::write_file(path, R"({"auto_lock_minutes": 9, "agent_entries_opened": [")" + a +
                             R"(", 7, "ABC", null, ")" + std::string(31, 'c') + R"("]})");
  // Of the five elements only the first survives; the last is one character short of 32.
  EXPECT_EQ(load_opened_agent_entries(path), std::set<std::string>{a});
  save_opened_agent_entry(b, path);
  save_opened_agent_entry(b, path);  // once only
  EXPECT_EQ(load_opened_agent_entries(path), (std::set<std::string>{a, b}));
  EXPECT_EQ(load_auto_lock_minutes(path), 9) << "other members are kept";
  test::write_file(path, R"({"agent_entries_opened": "not a list"})");
  EXPECT_TRUE(load_opened_agent_entries(path).empty());

  // Past the limit the first ones added are forgotten.
  const auto id = [](std::size_t i) {
    char buf[33];
    // Zero-padded to 32 hex digits, which with the terminator fills the 33 bytes; id(1) is 31
    // zeros and a 1.
    std::snprintf(buf, sizeof buf, "%032zx", i);
    return std::string(buf);
  };
  Json many = Json::array();
  // Fills the list exactly to the limit, with id(0) as the oldest, so that the single save below
  // is what exceeds it.
  for (std::size_t i = 0; i < AGENT_ENTRIES_OPENED_MAX; ++i) many.push_back(id(i));
  test::write_file(path, dumps(Json{{"agent_entries_opened", many}}));
  save_opened_agent_entry(id(AGENT_ENTRIES_OPENED_MAX), path);
  const std::set<std::string> kept = load_opened_agent_entries(path);
  EXPECT_EQ(kept.size(), AGENT_ENTRIES_OPENED_MAX);
  // Exactly one entry makes room: id(0) is gone while its neighbour id(1) stays.
  EXPECT_EQ(kept.count(id(0)), 0u);
  EXPECT_EQ(kept.count(id(1)), 1u);
  EXPECT_EQ(kept.count(id(AGENT_ENTRIES_OPENED_MAX)), 1u);
}

// The recent list is read back from a file anyone with the account can edit:
// only absolute paths are kept, once each, at most RECENT_VAULTS_MAX.
TEST(RecentVaults, OnlyWhatThisProgramCouldHaveWrittenIsKept) {
  TempDir dir;
  const std::string prefs = dir.file("prefs.json");
  const std::string path = recent_vaults_file(prefs);
  EXPECT_EQ(path, dir.file("recent-vaults.json"));
  std::string many = R"({"clipboard_clear_seconds": 120, "recent_vaults": ["/a.tarnu", 7, "relative.tarnu", "", "/a.tarnu", ")" +
                     std::string(RECENT_VAULT_PATH_MAX, 'x') + R"(", "/b.tarnu")";
  // With /a.tarnu and /b.tarnu these make 22 distinct absolute paths, enough for the limit to cut
  // the list.
  for (int i = 0; i < 20; ++i) many += ", \"/more" + std::to_string(i) + "\"";
  many += "]}";
  test::write_file(path, many);
  const std::vector<std::string> got = load_recent_vaults(prefs);
  // Must stop the test on failure, because the lines below index into the list.
  ASSERT_EQ(got.size(), RECENT_VAULTS_MAX);
  EXPECT_EQ(got[0], "/a.tarnu");
  EXPECT_EQ(got[1], "/b.tarnu");
  EXPECT_EQ(got[2], "/more0");
  test::write_file(path, R"({"recent_vaults": {"a": 1}})");
  EXPECT_TRUE(load_recent_vaults(prefs).empty());

  // Remembering puts the vault first and leaves the preferences alone.
  test::write_file(path, R"({"recent_vaults": ["/a.tarnu", "/b.tarnu"]})");
  // A vault already listed moves to the front and is not added twice.
  EXPECT_EQ(remember_recent_vault("/b.tarnu", prefs), (std::vector<std::string>{"/b.tarnu", "/a.tarnu"}));
  // This test never wrote the preferences file, so its absence shows that remembering touched only
  // the recent list's own file.
  EXPECT_FALSE(path_exists(prefs));
  forget_recent_vault("/a.tarnu", prefs);
  EXPECT_EQ(load_recent_vaults(prefs), std::vector<std::string>{"/b.tarnu"});
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace tarnu::gui
