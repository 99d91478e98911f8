// Tarnu's lossless export (export --format tarnu-json): what it writes, and an
// export imported into another vault coming back with every member intact.
#include "importers/importers.h"
#include "support/test_util.h"
#include "base/fileio.h"
#include "tarnu/internal.h"
#include "tarnu/tarnu.h"

using namespace tarnu;
using namespace tarnu::test;

namespace {

// Gives each test its own temporary directory, so the fixed names used below, such as a.tarnu and
// out.json, cannot collide between tests. The export path is worked out from that directory, which
// is why it is declared after it.
class ExportRoundTrip : public ::testing::Test {
 protected:
  TempDir dir;
  std::string export_path = dir.file("out.json");

  // Fills a vault with values that a careless writer would damage: quotes, commas, a CR LF pair
  // and non-ASCII letters in one entry, an empty password in the next, and in the last a bare TOTP
  // secret where the first has a whole otpauth URI. The rotate_days value is set by a later
  // update, so the export must also carry what was not given when the entry was added.
  void fill(Tarnu& vault) {
    vault.add_entry(make_entry(
        "GitHub", Json{{"username", "alice@example.com"}, {"password", "p\"w,1 ü"},
                       {"url", "https://github.com/"}, {"notes", "two\r\nlines, \"quoted\" — ünï"},
                       {"totp_secret", "otpauth://totp/GitHub?secret=JBFHX9CSUMMI2IFV&digits=8&period=60"},
                       {"tags", {"dev", "work"}}, {"favourite", true}}));
    vault.add_entry(make_entry("plain", Json{{"password", ""}}));
    vault.add_entry(make_entry("Bank", Json{{"username", "dave"}, {"password", "b"},
                                            {"totp_secret", "JBFHX9CSUMMI2IFV"}}));
    vault.update_entry("Bank", std::nullopt, Json{{"rotate_days", 30}});
  }
};

TEST_F(ExportRoundTrip, EveryMemberComesBack) {
  std::vector<Json> original;
  {
    // The inner scope ends this instance before a.tarnu is opened again further down; only the
    // listing taken from it lives on.
    Tarnu vault(kPassword, "argon2id", dir.file("a.tarnu"));
    fill(vault);
    original = vault.list_entries();
    EXPECT_EQ(vault.export_vault_to_json(export_path), (std::pair<bool, std::string>{true, "Exported!"}));
  }
  EXPECT_EQ(file_mode(export_path), 0600);
  const std::string text = read_import_file(export_path);
  const Json doc = json_loads(text);
  EXPECT_EQ(doc["format"], "TNEXP");
  EXPECT_EQ(doc["version"], 1);
  EXPECT_EQ(doc["entries"].size(), 3u);

  const ParsedImport parsed = parse_import(text);
  EXPECT_EQ(parsed.format, "tarnu-json");
  Tarnu other(kPassword, "argon2id", dir.file("b.tarnu"));
  Json stats = other.import_entries(parsed.records);
  EXPECT_EQ(stats["added"], 3);
  const auto back = other.list_entries();
  // A fatal check, because the loop uses one index for both lists. Entries are paired by position,
  // so the import has to keep their order as well as their content.
  ASSERT_EQ(back.size(), original.size());
  for (std::size_t i = 0; i < back.size(); ++i) {
    SCOPED_TRACE(original[i]["service"].get<std::string>());
    std::vector<std::string> members;
    for (const auto& [k, v] : original[i].items()) {
      members.push_back(k);
      if (k == "id") continue;  // the receiving vault gives its own ids
      EXPECT_EQ(back[i][k], v) << k;
    }
    // The count includes id, which is pushed before the loop skips it. A member added to the
    // listing therefore fails here until someone has looked at whether the export carries it.
    EXPECT_EQ(members.size(), 13u);
    EXPECT_NE(back[i]["id"], original[i]["id"]);
  }
  // The eight digits come from digits=8 in the otpauth URI, where a bare secret would give the
  // usual six, so this shows that the URI's parameters are still in effect after the import.
  EXPECT_EQ(other.totp_for("GitHub", std::nullopt, 59).size(), 8u);

  // Brought back into the vault it came from: nothing would change.
  Tarnu again(kPassword, "argon2id", dir.file("a.tarnu"));
  const std::string before = slurp(dir.file("a.tarnu")).value_or("");
  stats = again.import_entries(parsed.records, "overwrite");
  EXPECT_EQ(stats["duplicates"], 3);
  // Comparing the bytes of the file is stricter than comparing entries: even in overwrite mode,
  // records that match what is stored must leave the vault file exactly as it was.
  EXPECT_EQ(slurp(dir.file("a.tarnu")).value_or(""), before);
}

TEST_F(ExportRoundTrip, RefusalsAndAnEmptyVault) {
  Tarnu vault(kPassword, "argon2id", dir.file("a.tarnu"));
  // Nothing has been added yet, and this case is reported through the returned pair, while the
  // refusals below arrive as exceptions. Callers have to handle both.
  EXPECT_EQ(vault.export_vault_to_json(export_path), (std::pair<bool, std::string>{false, "Auth Failed"}));
  EXPECT_FALSE(path_exists(export_path));
  fill(vault);
  // Both the vault and its rolling backup are rejected as targets, since an export put there would
  // replace the encrypted file with plain JSON.
  EXPECT_THROW(vault.export_vault_to_json(dir.file("a.tarnu")), ValueError);
  EXPECT_THROW(vault.export_vault_to_json(dir.file("a.tarnu.bak")), ValueError);
  // A second instance on the same filled vault, turned into an agent by setting its principal
  // directly. The entries are there to export, so only the principal can be the reason for the
  // refusal.
  Tarnu agent(kPassword, "argon2id", dir.file("a.tarnu"));
  state_of(agent).principal = "agent:0123456789ab";
  EXPECT_THROW(agent.export_vault_to_json(export_path), PermissionError);
  EXPECT_FALSE(path_exists(export_path));
}

// The export file is as untrusted as any other: wrong types refuse the whole
// file; implausible dates are dropped and the entry still comes in.
TEST(TarnuJsonImport, HostileFiles) {
  // Pastes the entry text unparsed between the brackets, so it need not be an object: with("[]")
  // yields a file whose only entry is an empty array.
  auto with = [](const std::string& entry, const std::string& head = R"("format": "TNEXP", "version": 1)") {
    return "{" + head + R"(, "entries": [)" + entry + "]}";
  };
  // The first five break an entry, the next two have a wrong or absent version, and the last is
  // written out in full because its entries member is an object instead of an array.
  const std::string refused[] = {
      with(R"({"service": 5})"),
      with(R"({"service": "s", "tags": "a,b"})"),
      with(R"({"service": "s", "tags": [1]})"),
      with(R"({"service": "s", "favourite": "yes"})"),
      with("[]"),
      with(R"({"service": "s"})", R"("format": "TNEXP", "version": 2)"),
      with(R"({"service": "s"})", R"("format": "TNEXP")"),
      R"({"format": "TNEXP", "version": 1, "entries": {}})",
  };
  for (const auto& text : refused) EXPECT_THROW(parse_import(text), ValueError) << text;

  const ParsedImport got = parse_import(
      with(R"({"service": "s", "created": -5, "updated": 1.5, "password_set_at": "x", "rotate_days": 7,)"
           R"( "id": "0123456789abcdef0123456789abcdef"})"));
  ASSERT_EQ(got.records.size(), 1u);
  // Comparing the dumped text pins the order of the members and the defaults for absent ones too.
  // The three bad dates and the id are gone, while rotate_days, which is valid, stays.
  EXPECT_EQ(dumps(got.records[0]),
            R"({"service": "s", "username": "", "password": "", "url": "", "notes": "", "totp_secret": "", )"
            R"("tags": [], "favourite": false, "rotate_days": 7})");
  // Named explicitly, in any letter case.
  EXPECT_EQ(parse_import(with(R"({"service": "s"})"), "Tarnu-JSON").format, "tarnu-json");
}

}  // namespace
