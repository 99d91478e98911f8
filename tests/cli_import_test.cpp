// End-to-end runs of tarnu_cli import: the preview, the statistics line, the
// conflict policies and every refusal, with the vault bytes checked afterwards.
#include <algorithm>

#include "support/test_util.h"

using namespace tarnu::test;

namespace {

// The CLI writes this to standard error with no line end, so an expected error text is the prompt
// and the message run together, and standard output holds only the result.
const std::string kPrompt = "Enter Master Password: ";
// Closes the output of an import that ran, even one that found nothing to save; the previews are
// expected without it.
const std::string kWarning = "⚠️  Delete the plaintext export file now — it is unencrypted.\n";

std::string fixture_path(const std::string& name) {
  return std::string(TARNU_FIXTURES_DIR) + "/import/" + name;
}

// Google Test builds a new fixture object for each TEST_F, so a test starts in an empty directory
// with no vault, while the steps inside one test share the vault and build on each other.
class CliImport : public ::testing::Test {
 protected:
  TempDir dir;
  // The password becomes the first line of standard input. A second secret travels in the same
  // argument: kPassword + "\nsecret" arrives as two lines, because the last line end is added
  // here. The process runs inside dir, which is why bare names such as latin1.csv resolve.
  CliResult cli(const std::vector<std::string>& args, const std::string& password = kPassword) {
    return run_cli(args, password + "\n", dir.path());
  }
  // An empty optional means that there is no file, which the tests keep apart from a vault with
  // unchanged bytes.
  std::optional<std::string> vault() { return slurp(dir.file("vault.tarnu")); }
};

TEST_F(CliImport, PreviewImportAndPolicies) {
  // A dry run against a vault that does not exist yet writes nothing at all.
  auto r = cli({"import", "--file", fixture_path("chrome.csv"), "--dry-run"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Format: chromium\nNew: 3  Duplicates: 0  Conflicts: 0\n"
            "New:\n"
            "    github.com  user=octocat\n"
            "    accounts.google.com  user=jürgen@example.com\n"
            "    bank.example  user=-\n");
  // The preview needs the master password too, even with no vault to open.
  EXPECT_EQ(r.err, kPrompt);
  EXPECT_FALSE(vault());

  r = cli({"import", "--file", fixture_path("chrome.csv")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "✅ Imported (chromium): {\"added\": 3, \"duplicates\": 0, \"conflicts\": 0, \"overwritten\": 0, "
            "\"kept_both\": 0, \"skipped_conflicts\": 0}\n" + kWarning);
  // Owner read and write only, as the literal is octal.
  EXPECT_EQ(file_mode(dir.file("vault.tarnu")), 0600);

  r = cli({"list"});
  EXPECT_EQ(r.out,
            "- github.com  user=octocat  url=https://github.com/login\n"
            "- accounts.google.com  user=jürgen@example.com  url=https://accounts.google.com/\n"
            "- bank.example  user=-  url=https://bank.example/\n"
            "(3 entries)\n");

  // One duplicate (letter case differs), one conflict, one new login.
  write_file(dir.file("second.csv"),
             "name,url,username,password,note\r\n"
             "GITHUB.COM,https://github.com/login,OctoCat,\"hunter2,with \"\"quotes\"\"\",\r\n"
             "bank.example,https://bank.example/,,new pin 9999,\r\n"
             "new.example,https://new.example/,newbie,n3w,\"multi\r\nline\"\r\n");
  // Taken before the preview, so the same bytes serve twice: to show that the dry run wrote
  // nothing and, further down, to identify the backup.
  const std::string before = *vault();
  r = cli({"import", "--file", dir.file("second.csv"), "--dry-run", "--on-conflict", "overwrite"});
  EXPECT_EQ(r.status, 0) << r.err;
  // GITHUB.COM with OctoCat meets github.com with octocat and counts as a duplicate. The bank row
  // has the same service and an empty user but another password and an empty note, hence the two
  // named fields. The quoted note of new.example spans two lines and still makes one record.
  EXPECT_EQ(r.out,
            "Format: chromium\nNew: 1  Duplicates: 1  Conflicts: 1\n"
            "New:\n"
            "    new.example  user=newbie\n"
            "Conflicts:\n"
            "    bank.example  user=- — differs in: password, notes\n");
  EXPECT_EQ(*vault(), before);

  r = cli({"import", "--file", dir.file("second.csv"), "--on-conflict", "overwrite"});
  EXPECT_EQ(r.status, 0) << r.err;
  // "conflicts" counts what was found and the last three members say how each was settled: 1 = 1
  // overwritten + 0 kept both + 0 skipped.
  EXPECT_EQ(r.out,
            "✅ Imported (chromium): {\"added\": 1, \"duplicates\": 1, \"conflicts\": 1, \"overwritten\": 1, "
            "\"kept_both\": 0, \"skipped_conflicts\": 0}\n" + kWarning);
  // The backup holds the vault as it was before the latest save. Were the new entry and the
  // overwritten one saved separately, it would hold the state between the two and differ from the
  // bytes taken earlier.
  EXPECT_EQ(slurp(dir.file("vault.tarnu.bak")), before);  // one save
  r = cli({"get", "--service", "bank.example"});
  EXPECT_EQ(r.out, "🔑 bank.example (): new pin 9999\n");

  // Only duplicates and a skipped conflict: nothing is saved.
  write_file(dir.file("third.csv"),
             "name,url,username,password,note\nnew.example,https://new.example/,NEWBIE,n3w,\"multi\nline\"\n"
             "bank.example,,,other,\n");
  const std::string after_overwrite = *vault();
  // Without --on-conflict the stored entry wins and the conflict is counted as skipped. The
  // new.example row stays a duplicate although its note breaks with a bare line feed here and with
  // CR LF in second.csv.
  r = cli({"import", "--file", dir.file("third.csv")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "✅ Imported (chromium): {\"added\": 0, \"duplicates\": 1, \"conflicts\": 1, \"overwritten\": 0, "
            "\"kept_both\": 0, \"skipped_conflicts\": 1}\n" + kWarning);
  EXPECT_EQ(*vault(), after_overwrite);

  // The same file once more: the bank row that was skipped above now becomes a second entry beside
  // the stored one.
  r = cli({"import", "--file", dir.file("third.csv"), "--on-conflict", "keep_both"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"kept_both\": 1"), std::string::npos) << r.out;

  // A format the user names, in any letter case: the KeePass XML export.
  r = cli({"import", "--file", fixture_path("keepass.xml"), "--format", "KeePass-XML"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The user's spelling KeePass-XML comes back as the lower-case format name.
  EXPECT_EQ(r.out.substr(0, r.out.find(':')), "✅ Imported (keepass-xml)");
  EXPECT_NE(r.out.find("\"added\": 4"), std::string::npos) << r.out;
  r = cli({"list"});
  // The sum of all steps so far: 3 from chrome.csv, 1 new from second.csv, 1 kept beside its
  // conflict and 4 from the XML file. A change to an earlier import changes this number.
  EXPECT_NE(r.out.find("(9 entries)"), std::string::npos) << r.out;

  // A KeePassXC export: the Recycle Bin is left out and said so.
  r = cli({"import", "--file", fixture_path("keepassxc/export.csv"), "--dry-run"});
  EXPECT_EQ(r.status, 0) << r.err;
  // In a preview the notice stands between the format line and the counts.
  EXPECT_EQ(r.out.substr(0, r.out.find("New:")),
            "Format: keepass-csv\nℹ️  Left out 2 entries of the Recycle Bin (deleted in the source).\n");
  r = cli({"import", "--file", fixture_path("keepassxc/export.csv")});
  EXPECT_EQ(r.status, 0) << r.err;
  // In a real import the notice comes before the success line instead.
  EXPECT_EQ(r.out.substr(0, r.out.find("✅")),
            "ℹ️  Left out 2 entries of the Recycle Bin (deleted in the source).\n");
  EXPECT_NE(r.out.find("\"added\": 6"), std::string::npos) << r.out;

  // The wrong master password: refused by the engine, nothing written.
  const std::string final_bytes = *vault();
  r = cli({"import", "--file", dir.file("second.csv")}, "not the right password");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, kPrompt + "❌ master password does not match this vault\n");
  EXPECT_EQ(*vault(), final_bytes);
}

TEST_F(CliImport, RefusalsLeaveTheVaultUntouched) {
  // Every refusal below happens before the vault is opened, so none of them
  // can create a vault either.
  write_file(dir.file("latin1.csv"), "name,url,username,password\nCaf\xe9,,u,p\n");
  write_file(dir.file("unknown.csv"), "Site,Login\nx,y\n");
  write_file(dir.file("open-quote.csv"), "name,url,username,password\n\"a,b,c,d\n");
  // Expanding the entity would pull a local file into the title. The expected message names the
  // DOCTYPE, so the refusal rests on the declaration itself and not on the entity's content.
  write_file(dir.file("xxe.xml"),
             "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
             "<Group><Entry><String><Key>Title</Key><Value>&x;</Value></String></Entry></Group>");
  // Well-formed JSON with the wrong shape: "login" is a string where an object belongs, and this
  // must end in a refusal, not a crash.
  write_file(dir.file("bad.json"), "{\"items\": [{\"login\": \"not an object\"}]}");
  // Cut off in the middle of the array; the table leaves the message open and pins only its form.
  write_file(dir.file("broken.json"), "{\"items\": [");
  write_file(dir.file("empty.csv"), "");
  // These headers are fine for detection; the refusal comes from forcing the generic format
  // without a column mapping.
  write_file(dir.file("notes.csv"), "name,url,username,password,note\nn,,u,p,x\n");

  // The offset 30 expected for latin1.csv counts from zero: the header takes bytes 0 to 26 with
  // its line feed, "Caf" takes 27 to 29, and the lone 0xE9 follows.
  struct Case {
    std::vector<std::string> args;
    std::string err;  // the line after the prompt; empty: any single "❌ " line
  } cases[] = {
      {{"import"}, "❌ --file required\n"},
      {{"import", "--file", "missing.csv"},
       "❌ cannot read import file missing.csv: No such file or directory\n"},
      {{"import", "--file", "latin1.csv"},
       "❌ import file latin1.csv is not valid UTF-8 text (invalid byte at offset 30)\n"},
      {{"import", "--file", "unknown.csv"}, "❌ unrecognised CSV headers: ['Site', 'Login']\n"},
      {{"import", "--file", "open-quote.csv"},
       "❌ CSV has a quoted field that is never closed (it opens on line 2)\n"},
      {{"import", "--file", "xxe.xml"},
       "❌ XML with a document type declaration (DOCTYPE) is not accepted for import\n"},
      {{"import", "--file", "bad.json"}, "❌ unrecognised JSON export\n"},
      {{"import", "--file", "broken.json"}, ""},
      {{"import", "--file", "empty.csv"}, "❌ CSV has no header row\n"},
      {{"import", "--file", "notes.csv", "--format", "generic"},
       "❌ generic import requires a column mapping\n"},
      {{"import", "--file", "."}, "❌ cannot read import file .: Is a directory\n"},
      // A format named by hand must exist and fit the file.
      {{"import", "--file", fixture_path("chrome.csv"), "--format", "chrmoe"},
       "❌ unknown import format 'chrmoe' — the formats are: chromium, firefox, safari, "
       "bitwarden-csv, bitwarden-json, onepassword-csv, lastpass, dashlane, keepass-csv, "
       "keepass-xml, nordpass, proton, generic, tarnu-json (leave out --format to detect it)\n"},
      {{"import", "--file", fixture_path("chrome.csv"), "--format", "firefox"},
       "❌ the file's CSV headers do not match the firefox format: it needs ['url', 'username', "
       "'password', 'httpRealm'], the file has ['name', 'url', 'username', 'password', 'note']; "
       "leave out --format to detect the format\n"},
  };
  // Runs the whole table and compares the vault after each case, so a failure names the arguments
  // that caused it. Passing nullopt demands that no vault file has appeared.
  auto check_all = [&](const std::optional<std::string>& expected_vault) {
    for (const auto& c : cases) {
      auto r = cli(c.args);
      EXPECT_EQ(r.status, 1) << c.args.back();
      EXPECT_EQ(r.out, "") << c.args.back();
      if (c.err.empty()) {
        // rfind with position 0 can match only at the start, which makes this a prefix test.
        EXPECT_EQ(r.err.rfind(kPrompt + "❌ ", 0), 0u) << r.err;
        // The prompt has no line end of its own, so one line feed means one error line.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
      } else {
        EXPECT_EQ(r.err, kPrompt + c.err);
      }
      EXPECT_EQ(vault(), expected_vault) << c.args.back();
    }
  };
  check_all(std::nullopt);

  // The same against an existing vault: byte for byte unchanged, no backup made.
  auto r = cli({"add", "--service", "keep"}, kPassword + "\nsecret");
  // The second pass needs a real vault to compare with, so a failed add ends the test here.
  ASSERT_EQ(r.status, 0) << r.err;
  const auto before = vault();
  // May be empty if the add made no backup; the comparison at the end holds in either case.
  const auto backup = slurp(dir.file("vault.tarnu.bak"));
  check_all(before);
  EXPECT_EQ(slurp(dir.file("vault.tarnu.bak")), backup);
}

}  // namespace

namespace {

TEST_F(CliImport, KeePassDatabaseIsRefusedWithTheWayToExportIt) {
  const std::string kdbx = fixture_path("keepassxc/database.kdbx");
  auto r = cli({"import", "--file", kdbx});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // The path appears in the message as it was given, and the export instructions are part of the
  // checked text, so rewording them means changing this string too.
  EXPECT_EQ(r.err, kPrompt + "❌ import file " + kdbx +
                       " is a KeePass database (.kdbx), which cannot be read directly: export it to CSV or "
                       "XML first (KeePassXC: Database > Export, or keepassxc-cli export -f xml DATABASE > "
                       "export.xml) and import that file\n");
  EXPECT_FALSE(vault());
}

}  // namespace

namespace {

TEST_F(CliImport, TarnuJsonExportComesBackWhole) {
  // Standard input carries two lines, the master password and then the secret of the new entry.
  auto r = cli({"add", "--service", "github", "--username", "me"}, kPassword + "\nsecret-pw");
  ASSERT_EQ(r.status, 0) << r.err;
  r = cli({"export", "--format", "tarnu-json", "--file", dir.file("all.json")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "✅ Exported!\n⚠️  The export is plaintext JSON with every secret, TOTP secrets included. "
            "Guard it and delete it.\n");
  // The export holds secrets in the clear, so it gets the same owner-only mode as the vault.
  EXPECT_EQ(file_mode(dir.file("all.json")), 0600);

  // other.tarnu does not exist yet: the import creates it under the same master password, and the
  // entry read back can only have come from the JSON file.
  r = cli({"import", "--vault", dir.file("other.tarnu"), "--file", dir.file("all.json")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, r.out.find(':')), "✅ Imported (tarnu-json)");
  r = cli({"get", "--vault", dir.file("other.tarnu"), "--service", "github"});
  EXPECT_EQ(r.out, "🔑 github (me): secret-pw\n");

  // Only the two formats; a wrong name writes nothing.
  r = cli({"export", "--format", "xml", "--file", dir.file("x.xml")});
  // An unknown export format ends with status 2, while an unknown import format in the table above
  // ends with 1.
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, kPrompt + "❌ unknown export format xml: choose csv or tarnu-json\n");
  EXPECT_FALSE(slurp(dir.file("x.xml")));
}

}  // namespace
