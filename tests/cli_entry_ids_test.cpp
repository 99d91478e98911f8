// Real tarnu_cli runs against vaults where two entries share a service and
// username: changes named by --service are refused before anything is
// written, --id reaches the one meant, reads say that more than one matched.
// Then show, and the entry options of add, edit and gen.
#include "support/test_util.h"
#include "tarnu/tarnu.h"
#include "totp/totp.h"

using namespace tarnu;
using namespace tarnu::test;

namespace {

// Stored in entries and also passed to totp::totp_now in the tests, so the program's code is
// compared with one worked out from the same secret.
const std::string kRfcSecret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

// Used where a message holds ids or dates that vary from run to run. An empty part is found in any
// text, so a check with an empty expected string would prove nothing.
bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class CliEntryIds : public ::testing::Test {
 protected:
  TempDir dir;
  // Initialised from dir, so it has to stay declared after it: members are initialised in
  // declaration order.
  std::string vault_path = dir.file("vault.tarnu");

  // The master password is the first line of input, and more_input answers the later prompts in
  // the order they come. Each answer brings its own newline. With more_input left empty, the input
  // ends straight after the master password.
  CliResult cli(const std::vector<std::string>& args, const std::string& more_input = "") {
    return run_cli(args, std::string(kPassword) + "\n" + more_input, dir.path());
  }
  // A vault that cannot be read gives "", so a before/after comparison tells something only once a
  // vault has been created.
  std::string bytes() { return slurp(vault_path).value_or(""); }
  // Takes the full id, not a prefix, and opens the vault anew on each call, so it sees what the
  // last program run left in the file. Returns null when no entry has that id, which is how a
  // deletion is checked.
  Json entry(const std::string& id) {
    Tarnu vault(kPassword, "argon2id", vault_path);
    for (const Json& e : vault.list_entries())
      if (e["id"] == id) return e;
    return nullptr;
  }
  std::size_t count() {
    Tarnu vault(kPassword, "argon2id", vault_path);
    return vault.list_entries().size();
  }
};

// github/alice twice (the second renamed onto the first's pair, as an edit
// may), and gitlab/alice beside them.
class Twins : public CliEntryIds {
 protected:
  // Full ids as add_entry returned them. The tests cut prefixes of 6 to 12 characters from them.
  std::string first, second, other;
  void SetUp() override {
    Tarnu vault(kPassword, "argon2id", vault_path);
    first = vault.add_entry({{"service", "github"}, {"username", "alice"}, {"password", "pw-one"},
                             {"url", "https://one.example"}})["id"];
    // Added under another service first, so that update_entry can name it by a pair that is still
    // unique. The URL carries an escape sequence that would clear a terminal, for the check of the
    // candidate list.
    second = vault.add_entry({{"service", "tmp"}, {"username", "alice"}, {"password", "pw-two"},
                              {"url", "https://two.example\x1b[2J"}, {"totp_secret", kRfcSecret}})["id"];
    // The entry keeps its id through this rename, so second still reaches it once it is called
    // github.
    vault.update_entry("tmp", "alice", {{"service", "github"}});
    other = vault.add_entry({{"service", "gitlab"}, {"username", "alice"}, {"password", "pw-lab"}})["id"];
  }
};

TEST_F(Twins, AmbiguousChangesAreRefusedAndWriteNothing) {
  // Two of these also pass --username alice, which narrows nothing because both twins have that
  // username. The gitlab entry shares the username but not the service, so the count in the
  // message stays at 2.
  const std::vector<std::vector<std::string>> runs = {
      {"edit", "--service", "github", "--notes", "n"},
      {"edit", "--service", "github", "--username", "alice", "--url", "https://x"},
      {"delete", "--service", "github"},
      {"mark-changed", "--service", "github", "--username", "alice"},
      {"gen", "--service", "github"},
  };
  for (const auto& args : runs) {
    SCOPED_TRACE(args[0] + " " + args.back());
    const std::string before = bytes();
    const CliResult r = cli(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(has(r.err, "❌ 2 entries match github")) << r.err;
    EXPECT_TRUE(has(r.err, "--id")) << r.err;
    // The leading newline and spaces pin the candidate to a line of its own, with the first 12
    // characters of its id and an ellipsis.
    EXPECT_TRUE(has(r.err, "\n    " + first.substr(0, 12) + "…  user=alice  url=https://one.example"))
        << r.err;
    // The candidate's URL is escaped: it cannot clear the screen.
    EXPECT_TRUE(has(r.err, second.substr(0, 12) + "…  user=alice  url=https://two.example\\x1b[2J"))
        << r.err;
    // Compares the whole file, so a write to either twin or to any other part of the vault would
    // show.
    EXPECT_EQ(bytes(), before);
  }
}

TEST_F(Twins, IdReachesTheSecondTwinOnly) {
  // A snapshot of the full entry. Comparing all of it later also catches a changed date or flag,
  // not just the fields being edited.
  const Json first_before = entry(first);
  CliResult r = cli({"edit", "--id", second.substr(0, 8), "--notes", "second notes", "--url",
                     "https://second.example"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "✅ Updated github.\n");
  EXPECT_EQ(entry(second)["notes"], "second notes");
  EXPECT_EQ(entry(second)["url"], "https://second.example");
  EXPECT_EQ(entry(first), first_before);

  // The short id as list prints it, ellipsis and all, works too.
  r = cli({"mark-changed", "--id", second.substr(0, 12) + "…"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Marking the wrong twin would show here as a new password date in the first.
  EXPECT_EQ(entry(first), first_before);

  r = cli({"delete", "--id", second});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "🗑 Deleted github.\n");
  EXPECT_TRUE(entry(second).is_null());
  EXPECT_EQ(entry(first), first_before);
  // With one github/alice left, the service names it again.
  r = cli({"edit", "--service", "github", "--notes", "now alone"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(entry(first)["notes"], "now alone");
}

// Unlike changes, reads go ahead when the service is ambiguous. They exit with 0 and put the note
// on standard error, so standard output holds nothing but the result.
TEST_F(Twins, ReadsTakeTheFirstAndSaySoOrTheIdGiven) {
  CliResult r = cli({"get", "--service", "github"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "🔑 github (alice): pw-one\n");
  EXPECT_TRUE(has(r.err, "ℹ️  2 entries match github — using the first; choose one with --id")) << r.err;

  r = cli({"get", "--id", second.substr(0, 6)});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "🔑 github (alice): pw-two\n");
  EXPECT_FALSE(has(r.err, "entries match"));

  // The code can roll over while the program runs, so one is taken on each side and either is
  // accepted. A run that starts in the last second of a 30-second step and ends in the next one
  // prints the later code.
  const std::string before = totp::totp_now(kRfcSecret);
  r = cli({"totp", "--id", second.substr(0, 10)});
  const std::string after = totp::totp_now(kRfcSecret);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out == before + "\n" || r.out == after + "\n") << r.out;
  // By service the first is taken, and it has no secret.
  r = cli({"totp", "--service", "github"});
  // The second twin does have a secret, but the choice is made by position: the command fails
  // instead of moving on to the entry that could answer.
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r.err, "entry has no TOTP secret: github")) << r.err;
}

TEST_F(Twins, ListAndSearchShowTheIdOfSharedPairsOnly) {
  // "git" is found in both github entries and in gitlab, so the same three lines are expected from
  // list and from search.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"list"}, std::vector<std::string>{"search", "--query", "git"}}) {
    const CliResult r = cli(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "- github  user=alice  url=https://one.example  id=" + first.substr(0, 12) +
                               "…\n"))
        << r.out;
    EXPECT_TRUE(has(r.out, "  id=" + second.substr(0, 12) + "…\n")) << r.out;
    // The newline straight after the URL shows that no id follows. Sharing only the username with
    // the twins does not make the pair ambiguous.
    EXPECT_TRUE(has(r.out, "- gitlab  user=alice  url=-\n")) << r.out;
  }
  // A search that finds one twin still shows its id: the vault holds the other.
  const CliResult r = cli({"search", "--query", "one.example"});
  // The whole output is compared: one line, with no count line after it and no second twin.
  EXPECT_EQ(r.out, "- github  user=alice  url=https://one.example  id=" + first.substr(0, 12) + "…\n");
}

TEST_F(Twins, BadIdsAreRefusedWithoutWriting) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // A well-formed prefix that should find nothing. "ffffff" can match only an id beginning with f,
  // so it is used when none of the three does; otherwise the zeros are taken.
  const std::string unused = first[0] == 'f' || second[0] == 'f' || other[0] == 'f'
                                 ? std::string("000000") : std::string("ffffff");
  // "abc" is too short, while "nothex!!" has eight characters but not hex ones; both get the same
  // message. The --id with --service case shows that the two must agree, and that the id does not
  // simply win.
  const std::vector<Case> cases = {
      {{"edit", "--id", "abc", "--notes", "x"}, "at least 6"},
      {{"delete", "--id", "nothex!!"}, "at least 6"},
      {{"delete", "--id", unused}, "Not Found. 'no entry with id: " + unused + "'"},
      // An id that is not the named service's entry: a mistyped prefix must not
      // change another entry.
      {{"edit", "--id", other.substr(0, 8), "--service", "github", "--notes", "x"},
       "is gitlab (alice), not github (alice)"},
      {{"delete", "--service", "nothing"}, "Not Found. 'no entry for service: nothing'"},
  };
  for (const Case& c : cases) {
    // In every case the third argument is the id or service value, which tells the runs apart.
    SCOPED_TRACE(c.args[2]);
    const std::string before = bytes();
    const CliResult r = cli(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.err, c.message)) << r.err;
    EXPECT_EQ(bytes(), before);
  }
}

TEST_F(Twins, RenameOntoAnExistingPairIsRefused) {
  const std::string before = bytes();
  // Only the service is given, so the username alice is kept and the resulting pair is
  // github/alice. The check is on the pair after the edit, not on the options typed.
  CliResult r = cli({"edit", "--id", other.substr(0, 8), "--new-service", "github"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r.err, "entry already exists: github (alice)")) << r.err;
  EXPECT_EQ(bytes(), before);

  // Renaming the second twin out of the pair is what resolves it.
  r = cli({"edit", "--id", second.substr(0, 8), "--new-service", "github-work", "--new-username",
           "alice@work"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "✅ Updated github-work.\n");
  EXPECT_EQ(entry(second)["service"], "github-work");
  EXPECT_EQ(entry(second)["username"], "alice@work");
  EXPECT_EQ(entry(second)["password"], "pw-two");
  // Works without --username because one github entry is left; github-work is a different service,
  // not a partial match.
  EXPECT_EQ(cli({"delete", "--service", "github"}).status, 0);  // no longer ambiguous
}

TEST_F(CliEntryIds, ShowAnImportedEntryWithTagsAndTotp) {
  std::string id;
  {
    // Goes through import_entries instead of add, which is what makes show report the origin as
    // import.
    Tarnu vault(kPassword, "argon2id", vault_path);
    vault.import_entries({Json{{"service", "github"},
                               {"username", "alice"},
                               {"password", "s3cret pw"},
                               {"url", "https://github.com"},
                               {"notes", "line one\nline two"},
                               {"totp_secret", kRfcSecret},
                               {"tags", {"work", "code"}},
                               {"favourite", true}}});
    id = vault.list_entries().front()["id"];
  }
  const std::string code_before = totp::totp_now(kRfcSecret);
  CliResult r = cli({"show", "--service", "github"});
  const std::string code_after = totp::totp_now(kRfcSecret);
  ASSERT_EQ(r.status, 0) << r.err;
  // The rotation line is checked only up to its date, which depends on the day of the run. The
  // newline in the notes is expected as a visible \n, so the field stays on one line.
  for (const std::string& line :
       {std::string("Service:      github\n"), std::string("Username:     alice\n"),
        std::string("URL:          https://github.com\n"),
        std::string("Notes:        line one\\nline two\n"), std::string("Tags:         work, code\n"),
        std::string("Favourite:    yes ★\n"),
        // An imported password's date is unknown: its entry's creation stands in.
        std::string("Rotation:     every 180 days (vault default) · change by "),
        std::string("Origin:       import\n"), "Id:           " + id + "\n",
        std::string("Password:     (hidden; --reveal shows it)\n")})
    EXPECT_TRUE(has(r.out, line)) << line << "\nin:\n" << r.out;
  EXPECT_TRUE(has(r.out, "TOTP:         set · current code " + code_before +
                            " (SHA1, 6 digits, every 30 s)\n") ||
              has(r.out, "TOTP:         set · current code " + code_after +
                            " (SHA1, 6 digits, every 30 s)\n"))
      << r.out;
  // Looks for the password anywhere in the output, not just on its own line.
  EXPECT_FALSE(has(r.out, "s3cret pw"));

  r = cli({"show", "--id", id.substr(0, 6), "--reveal"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.out, "Password:     s3cret pw\n")) << r.out;
  // Naming no entry at all is a usage error with status 2, whereas an entry that is not found
  // gives 1.
  EXPECT_EQ(cli({"show"}).status, 2);
}

// An otpauth URI's own algorithm, digits and period give the code show prints.
TEST_F(CliEntryIds, ShowGivesTheCodeByTheSecretsOwnParameters) {
  ASSERT_EQ(cli({"add", "--service", "bank"}, "pw\n").status, 0);
  const std::string uri =
      "otpauth://totp/bank?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ&algorithm=SHA256&digits=8&period=60";
  // "-" makes the program read the secret from its input, here the line after the master password.
  ASSERT_EQ(cli({"edit", "--service", "bank", "--totp-secret", "-"}, uri + "\n").status, 0);
  const std::string before = totp::totp_now(uri);
  const CliResult r = cli({"show", "--service", "bank"});
  const std::string after = totp::totp_now(uri);
  ASSERT_EQ(r.status, 0) << r.err;
  // Guards the expected value itself. If totp_now ignored the URI's digits, both sides could agree
  // on a six-digit code and the comparison below would prove less.
  ASSERT_EQ(before.size(), 8u);
  EXPECT_TRUE(has(r.out, "current code " + before + " (SHA256, 8 digits, every 60 s)\n") ||
              has(r.out, "current code " + after + " (SHA256, 8 digits, every 60 s)\n"))
      << r.out;
}

TEST_F(CliEntryIds, ShowOfATypedEntryNamesItsDatesAndOrigin) {
  ASSERT_EQ(cli({"add", "--service", "mail"}, "pw\n").status, 0);
  // A period set on the entry changes the wording from "(vault default)" to "(this entry)".
  ASSERT_EQ(cli({"edit", "--service", "mail", "--rotate-days", "30"}).status, 0);
  const CliResult r = cli({"show", "--service", "mail"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.out, "Origin:       human\n")) << r.out;
  EXPECT_TRUE(has(r.out, "Tags:         -\n")) << r.out;
  EXPECT_TRUE(has(r.out, "Favourite:    no\n")) << r.out;
  EXPECT_TRUE(has(r.out, "TOTP:         not set\n")) << r.out;
  EXPECT_TRUE(has(r.out, "Rotation:     every 30 days (this entry) · change by ")) << r.out;
}

TEST_F(CliEntryIds, AddAndEditSetTagsFavouriteAndTotpSecret) {
  // The tag list is split at commas, trimmed, and rid of empty and repeated items: "work,
  // code,,work" becomes work and code. The input answers the prompts in order: master password,
  // entry password, then TOTP secret.
  CliResult r = cli({"add", "--service", "github", "--tags", "work, code,,work", "--favourite", "yes",
                     "--totp-secret", "-"},
                    "pw\n" + kRfcSecret + "\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.err, "TOTP secret: ")) << r.err;  // the prompt, on standard error when piped
  EXPECT_FALSE(has(r.out, kRfcSecret));
  Tarnu vault(kPassword, "argon2id", vault_path);
  Json e = vault.get_entry("github");
  EXPECT_EQ(e["tags"], Json({"work", "code"}));
  EXPECT_EQ(e["favourite"], true);
  EXPECT_EQ(e["totp_secret"], kRfcSecret);

  const std::string uri = "otpauth://totp/Example:alice?secret=JBFHX9CSUMMI2IFV&issuer=Example";
  // An empty --tags removes the tags, unlike an empty --url, which leaves the URL as it was.
  r = cli({"edit", "--service", "github", "--tags", "", "--favourite", "no", "--totp-secret", "-"},
          uri + "\n");
  ASSERT_EQ(r.status, 0) << r.err;
  e = Tarnu(kPassword, "argon2id", vault_path).get_entry("github");
  EXPECT_EQ(e["tags"], Json::array());
  EXPECT_EQ(e["favourite"], false);
  // The URI is stored whole, not reduced to its secret, so parameters such as algorithm and period
  // stay with the entry.
  EXPECT_EQ(e["totp_secret"], uri);
  EXPECT_EQ(e["password"], "pw");

  // An empty answer clears the secret.
  ASSERT_EQ(cli({"edit", "--service", "github", "--totp-secret", "-"}, "\n").status, 0);
  // An empty line is an answer and clears the secret. Input that ends with no line at all is
  // refused instead, as the next test checks.
  EXPECT_EQ(Tarnu(kPassword, "argon2id", vault_path).get_entry("github")["totp_secret"], "");
}

TEST_F(CliEntryIds, BadTotpSecretsAndArgvSecretsAreRefused) {
  ASSERT_EQ(cli({"add", "--service", "github"}, "pw\n").status, 0);
  struct Case {
    std::vector<std::string> args;
    std::string input, message;
  };
  // The second input is a proper URI without a secret parameter. The fourth gives no answer, so
  // input ends after the master password. In the last, the entry password has already been read
  // when the secret is refused ("1" is not a base32 character), and still no entry is saved.
  const std::vector<Case> cases = {
      {{"edit", "--service", "github", "--totp-secret", "-"}, "not base32!\n", "neither base32"},
      {{"edit", "--service", "github", "--totp-secret", "-"}, "otpauth://totp/x?issuer=y\n",
       "holds no key"},
      {{"edit", "--service", "github", "--totp-secret", kRfcSecret}, "", "never given on the command line"},
      {{"edit", "--service", "github", "--totp-secret", "-"}, "", "input ended"},
      {{"add", "--service", "new", "--totp-secret", "-"}, "pw\n1234\n", "neither base32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const std::string before = bytes();
    const CliResult r = cli(c.args, c.input);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.err, c.message)) << r.err;
    EXPECT_EQ(bytes(), before);
  }
  // The refused add left no entry named "new" behind.
  EXPECT_EQ(count(), 1u);
}

TEST_F(CliEntryIds, GenWithoutUsernameReplacesTheOnlyEntryOrRefuses) {
  ASSERT_EQ(cli({"add", "--service", "github", "--username", "me", "--url", "https://gh"}, "old\n").status,
            0);
  CliResult r = cli({"gen", "--service", "github"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "✅ Generated and saved for github.\n");
  // Still one entry: gen did not add a second github with an empty username beside the one for
  // "me".
  ASSERT_EQ(count(), 1u);
  Json e = Tarnu(kPassword, "argon2id", vault_path).get_entry("github");
  EXPECT_EQ(e["username"], "me");
  EXPECT_EQ(e["url"], "https://gh");
  EXPECT_EQ(e["password"].get<std::string>().size(), 16u);

  ASSERT_EQ(cli({"add", "--service", "github", "--username", "you"}, "pw\n").status, 0);
  // Taken after the second add, so the comparison covers just the refused gen.
  const std::string before = bytes();
  r = cli({"gen", "--service", "github"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r.err, "❌ 2 entries match github")) << r.err;
  EXPECT_TRUE(has(r.err, "user=me")) << r.err;
  EXPECT_TRUE(has(r.err, "user=you")) << r.err;
  EXPECT_EQ(bytes(), before);
  // Naming the username picks one; a new username adds an entry.
  EXPECT_EQ(cli({"gen", "--service", "github", "--username", "you"}).status, 0);
  EXPECT_EQ(cli({"gen", "--service", "github", "--username", "them"}).status, 0);
  // The entries are me, you and them. The run for "you" replaced a password, and the run for
  // "them" added an entry.
  EXPECT_EQ(count(), 3u);
}

}  // namespace
