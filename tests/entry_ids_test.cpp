// Entries addressed by id: two entries may share a service and username (an
// import's keep_both makes them on purpose), and then only the id says which
// one an edit, a delete, a mark-changed or a code lookup means.
#include "support/test_util.h"
#include "tarnu/internal.h"
#include "tarnu/tarnu.h"
#include "totp/totp.h"

using namespace tarnu;
using tarnu::test::TempDir;
using tarnu::test::kPassword;

namespace {

const std::string kRfcSecret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

class TwinVault : public ::testing::Test {
 protected:
  TempDir dir;
  std::string path = dir.file("vault.tarnu");
  Tarnu vault{kPassword, "argon2id", path};
  std::string first, second;

  // Two github/alice entries: the second is added under another service and
  // renamed, as an edit may do.
  void SetUp() override {
    first = vault.add_entry({{"service", "github"}, {"username", "alice"}, {"password", "pw-one"},
                             {"notes", "first notes"}})["id"];
    second = vault.add_entry({{"service", "github-copy"}, {"username", "alice"},
                              {"password", "pw-two"}, {"notes", "second notes"},
                              {"totp_secret", kRfcSecret}})["id"];
    vault.update_entry("github-copy", "alice", {{"service", "github"}});
  }
  // The entry of an id, read back by a fresh instance from the file.
  Json on_disk(const std::string& id) {
    Tarnu again(kPassword, "argon2id", path);
    for (const Json& e : again.list_entries())
      if (e["id"] == id) return e;
    return nullptr;
  }
};

TEST_F(TwinVault, EditOfTheSecondTwinLeavesTheFirstAlone) {
  const Json before = on_disk(first);
  const Json edited = vault.update_entry_by_id(second, {{"password", "new-two"}, {"notes", "n2"}});
  EXPECT_EQ(edited["id"], second);
  EXPECT_EQ(on_disk(second)["password"], "new-two");
  EXPECT_EQ(on_disk(second)["notes"], "n2");
  EXPECT_EQ(on_disk(first), before);
}

TEST_F(TwinVault, DeleteOfTheSecondTwinKeepsTheFirst) {
  EXPECT_EQ(vault.delete_entry_by_id(second)["id"], second);
  EXPECT_TRUE(on_disk(second).is_null());
  EXPECT_EQ(on_disk(first)["password"], "pw-one");
  EXPECT_FALSE(state_of(vault).data.keyring.deks().contains(second));
}

TEST_F(TwinVault, MarkChangedPasswordAndCodeByIdReachTheSecondTwin) {
  const Json before = on_disk(first);
  EXPECT_EQ(vault.mark_password_changed_by_id(second, 12345)["password_set_at"], 12345);
  EXPECT_EQ(on_disk(second)["password_set_at"], 12345);
  EXPECT_EQ(on_disk(first), before);
  EXPECT_EQ(vault.get_entry_by_id(second)["password"], "pw-two");
  EXPECT_EQ(vault.get_password_by_id(second), "pw-two");
  // RFC 6238's SHA-1 vector at T = 59 s.
  EXPECT_EQ(vault.totp_for_id(second, 59), "287082");
  EXPECT_THROW(vault.totp_for_id(first), ValueError);  // the first has no secret
}

TEST_F(TwinVault, MatchingEntriesListsEveryTwinInVaultOrder) {
  const auto both = vault.matching_entries("github", "alice");
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0]["id"], first);
  EXPECT_EQ(both[1]["id"], second);
  EXPECT_EQ(vault.matching_entries("github").size(), 2u);
  EXPECT_TRUE(vault.matching_entries("github", "bob").empty());
  EXPECT_TRUE(vault.matching_entries("GitHub").empty());  // case counts, as everywhere
}

TEST_F(TwinVault, UnknownIdsAreNotFoundAndChangeNothing) {
  const std::string bytes = tarnu::test::slurp(path).value_or("");
  const std::string nobody(32, '0');
  EXPECT_THROW(vault.get_entry_by_id(nobody), NotFoundError);
  EXPECT_THROW(vault.update_entry_by_id(nobody, {{"password", "x"}}), NotFoundError);
  EXPECT_THROW(vault.delete_entry_by_id(nobody), NotFoundError);
  EXPECT_THROW(vault.mark_password_changed_by_id(nobody), NotFoundError);
  EXPECT_THROW(vault.totp_for_id(nobody), NotFoundError);
  EXPECT_THROW(vault.update_entry_by_id(second, {{"rotate_days", -1}}), ValueError);
  EXPECT_EQ(tarnu::test::slurp(path).value_or(""), bytes);
}

TEST_F(TwinVault, AgentsCannotDeleteById) {
  state_of(vault).principal = "agent:bot";
  EXPECT_THROW(vault.delete_entry_by_id(second), PermissionError);
  state_of(vault).principal = "human";
  EXPECT_NO_THROW(vault.delete_entry_by_id(second));
}

TEST_F(TwinVault, PrefixResolution) {
  EXPECT_EQ(vault.resolve_entry_id(second), second);
  // Upper case and surrounding blanks are how people paste ids.
  std::string upper = second.substr(0, 8);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(vault.resolve_entry_id(" " + upper + " "), second);

  struct Case {
    std::string prefix;
    bool not_found;  // otherwise a ValueError
  };
  for (const Case& c : std::vector<Case>{{second.substr(0, 5), false},
                                         {"", false},
                                         {"zzzzzzzz", false},
                                         {second.substr(0, 6) + "-", false},
                                         {second + "0", false}}) {
    SCOPED_TRACE(c.prefix);
    EXPECT_THROW(vault.resolve_entry_id(c.prefix), ValueError);
  }
  // No entry starts with these digits (ids are random; pick a prefix that
  // neither id has).
  std::string missing = "ffffff";
  while (first.rfind(missing, 0) == 0 || second.rfind(missing, 0) == 0) missing[0]--;
  EXPECT_THROW(vault.resolve_entry_id(missing), NotFoundError);
}

TEST(EntryIdPrefix, AmbiguousPrefixIsRefusedWithTheCount) {
  TempDir dir;
  Tarnu vault{kPassword, "argon2id", dir.file("vault.tarnu")};
  vault.add_entry({{"service", "a"}, {"id", "abcdef0000000000000000000000000a"}});
  vault.add_entry({{"service", "b"}, {"id", "abcdef0000000000000000000000000b"}});
  try {
    vault.resolve_entry_id("abcdef");
    FAIL() << "an ambiguous prefix was accepted";
  } catch (const ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("2 entries"), std::string::npos) << e.what();
  }
  EXPECT_EQ(vault.resolve_entry_id("abcdef0000000000000000000000000b"),
            "abcdef0000000000000000000000000b");
}

TEST(EntryOrigin, HumanAndImportAreRecorded) {
  TempDir dir;
  const std::string path = dir.file("vault.tarnu");
  std::string typed, imported;
  {
    Tarnu vault{kPassword, "argon2id", path};
    typed = vault.add_entry({{"service", "typed"}})["id"];
    vault.import_entries({Json{{"service", "imported"}, {"username", "u"}, {"password", "p"}}});
    for (const Json& e : vault.list_entries())
      if (e["service"] == "imported") imported = e["id"];
  }
  // Read back from the file: the origin is part of the stored core.
  Tarnu vault{kPassword, "argon2id", path};
  EXPECT_EQ(vault.entry_origin(typed), "human");
  EXPECT_EQ(vault.entry_origin(imported), "import");
  EXPECT_EQ(vault.entry_origin(std::string(32, '0')), "");
}

}  // namespace
