// End-to-end runs of the built tarnu_cli for the everyday entry actions: gen,
// list, search, edit, delete, totp, export, rotation and mark-changed. Vaults
// with particular dates and flags are seeded through the engine, then every
// check goes through the program: standard output, standard error, exit status
// and the files left behind.
#include <dirent.h>

#include <ctime>
#include <filesystem>
#include <set>

#include "support/test_util.h"
#include "tarnu/tarnu.h"
#include "totp/totp.h"

using namespace tarnu;
using namespace tarnu::test;

namespace {

// Dates are Unix seconds, so test ages are written as whole multiples of this, such as now - 200 *
// kDay.
constexpr int64_t kDay = 86400;
// There is no newline at the end: on a piped run an error line follows the prompt directly, which
// is why refusals are compared with kPrompt + line.
const std::string kPrompt = "Enter Master Password: ";
const std::string kRfcSecret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
// Holds 94 characters: 26 lower-case, 26 upper-case, 10 digits and 32 punctuation marks. A space
// is not among them, so a generated password with a blank fails the check.
const std::string kAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
    "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~";

// "02 Jan 2026" in UTC, the zone run_cli gives the program.
std::string day(int64_t t) {
  time_t tt = static_cast<time_t>(t);
  struct tm utc {};
  gmtime_r(&tt, &utc);
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[32];
  // tm_mon runs from 0 to 11 and so indexes months directly, while tm_year counts from 1900.
  // Taking the names from the table keeps the result independent of the locale.
  snprintf(buf, sizeof buf, "%02d %s %04d", utc.tm_mday, months[utc.tm_mon], utc.tm_year + 1900);
  return buf;
}

// Takes a snapshot of the names in one directory, without descending. A directory that cannot be
// opened gives an empty set, the same as an empty one.
std::set<std::string> files_in(const std::string& dir) {
  std::set<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.insert(n);
    }
    closedir(d);
  }
  return out;
}

class CliEntries : public ::testing::Test {
 protected:
  TempDir dir;
  // Initialised from dir, so it must stay declared after it: members are built in declaration
  // order.
  std::string vault_path = dir.file("vault.tarnu");
  // Read once per test, so seeded dates and expected dates share one base. The program reads its
  // own clock later, so a date it stamps is compared with >= now, not ==.
  const int64_t now = _now();

  // Standard input holds the password line and nothing more. Relative file names, such as
  // vault.tarnu given to --file, are expected to resolve inside dir.
  CliResult cli(const std::vector<std::string>& args, const std::string& password = kPassword) {
    return run_cli(args, password + "\n", dir.path());
  }
  // Adds records straight through the engine (dates and flags the CLI cannot set).
  void seed(const std::vector<Json>& records) {
    Tarnu vault(kPassword, "argon2id", vault_path);
    // Order matters: the tests expect listings and list_entries() to follow the order in which the
    // records are given here.
    for (const Json& r : records) vault.add_entry(r);
  }
  // Builds a new object per call, so checks made after a run do not rely on state held from before
  // it.
  Tarnu open() { return Tarnu(kPassword, "argon2id", vault_path); }
  // A missing vault reads as an empty string, so the before and after comparison also works when
  // no vault exists.
  std::string bytes() { return slurp(vault_path).value_or(""); }

  // A refused run: status, the one "❌" line on standard error after the
  // prompt, nothing on standard output, and the vault file untouched.
  void expect_refused(const std::vector<std::string>& args, int status, const std::string& line,
                      const std::string& password = kPassword) {
    // The action word labels any failure inside the helper, so args must not be empty.
    SCOPED_TRACE(args[0]);
    const std::string before = bytes();
    // The names are compared as well as the bytes: a lock, temporary or export file left behind
    // would not show in the vault's contents.
    const auto files = files_in(dir.path());
    CliResult r = cli(args, password);
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.out, "");
    // The whole stream is compared, so an extra line fails. This fits refusals made after the
    // prompt; one made before it, such as a short gen --len, has to be checked by hand.
    EXPECT_EQ(r.err, kPrompt + line + "\n");
    EXPECT_EQ(bytes(), before);
    EXPECT_EQ(files_in(dir.path()), files);
  }

  // Entries for list, search and rotation: one per marker and state.
  void seed_mixed() {
    // The expected states follow from the 180 day default. Bank, set 200 days ago, was due 20 days
    // ago; mail, set 170 days ago, is due in 10; Kafe has 170 days left. The wiki entry's own 0
    // switches rotation off, however old the password is.
    seed({
        {{"service", "github"}, {"password_set_at", now - kDay}},  // empty username and URL
        {{"service", "Bank"}, {"username", "alice"}, {"url", "https://bank.example"},
         {"favourite", true}, {"password_set_at", now - 200 * kDay}},  // overdue
        {{"service", "mail"}, {"username", "bob@example.com"}, {"password", "hunter2"},
         {"password_set_at", now - 170 * kDay}},  // due soon
        // No password date recorded: once stored, it reads as the creation time.
        {{"service", "legacy"}, {"created", now - 5 * kDay}, {"password_set_at", nullptr}},
        {{"service", "wiki"}, {"rotate_days", 0}, {"password_set_at", now - 900 * kDay}},  // off
        {{"service", "Kafe"}, {"notes", "ΣΊΣΥΦΟΣ"}, {"password_set_at", now - 10 * kDay}},  // ok
    });
  }
};

// ---- gen

TEST_F(CliEntries, GenWithoutServicePrintsAPasswordAndOpensNoVault) {
  // A wrong master password is fine: only its length is checked.
  CliResult r = cli({"gen"}, "not the vault password");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, kPrompt);
  const std::string prefix = "✨ Generated: ";
  ASSERT_EQ(r.out.rfind(prefix, 0), 0u) << r.out;
  // The final 1 drops the newline that ends the output, leaving the bare password.
  const std::string password = r.out.substr(prefix.size(), r.out.size() - prefix.size() - 1);
  EXPECT_EQ(password.size(), 16u);
  EXPECT_EQ(password.find_first_not_of(kAlphabet), std::string::npos) << password;
  EXPECT_EQ(r.out.back(), '\n');
  EXPECT_TRUE(files_in(dir.path()).empty());  // no vault, no lock file left

  r = cli({"gen", "--len", "40"});
  EXPECT_EQ(r.status, 0);
  // Sizes are in bytes. The sum works because the characters of the password take one byte each,
  // and the emoji in the prefix is counted alike on both sides.
  EXPECT_EQ(r.out.size(), prefix.size() + 40 + 1);

  // Below the minimum: refused before the prompt.
  r = cli({"gen", "--len", "15"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("❌ ", 0), 0u) << r.err;
  EXPECT_EQ(r.err.find(kPrompt), std::string::npos);
  EXPECT_TRUE(files_in(dir.path()).empty());
}

TEST_F(CliEntries, GenWithServiceReplacesOnlyThePasswordOrAddsAnEntry) {
  seed({{{"service", "github"}, {"password", "old"}, {"url", "https://github.com"}, {"notes", "keep"}},
        {{"service", "gitlab"}, {"username", "me"}, {"password", "old"}}});

  CliResult r = cli({"gen", "--service", "github"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "✅ Generated and saved for github.\n");  // the password is not shown
  EXPECT_EQ(r.err, kPrompt);

  // The only gitlab entry has a username: without --username it is still the
  // one meant, and no second gitlab entry with an empty username appears…
  r = cli({"gen", "--service", "gitlab", "--len", "20"});
  EXPECT_EQ(r.out, "✅ Generated and saved for gitlab.\n");
  {
    Tarnu vault = open();
    ASSERT_EQ(vault.list_entries().size(), 2u);
    EXPECT_EQ(vault.get_entry("gitlab")["password"].get<std::string>().size(), 20u);
  }
  // …and naming the username replaces that entry's password (and sets the URL).
  r = cli({"gen", "--service", "gitlab", "--username", "me", "--url", "https://gitlab.com"});
  EXPECT_EQ(r.out, "✅ Generated and saved for gitlab.\n");

  Tarnu vault = open();
  std::vector<Json> entries = vault.list_entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]["url"], "https://github.com");
  EXPECT_EQ(entries[0]["notes"], "keep");
  EXPECT_EQ(entries[0]["password"].get<std::string>().size(), 16u);
  EXPECT_EQ(entries[1]["username"], "me");
  EXPECT_NE(entries[1]["password"], "old");
  EXPECT_EQ(entries[1]["password"].get<std::string>().size(), 16u);
  EXPECT_EQ(entries[1]["url"], "https://gitlab.com");
}

// ---- list and search

// Run in the wrong folder, an action that reads entries (or changes one that
// must be there) used to create an empty vault under whatever was typed.
TEST_F(CliEntries, ActionsThatNeedAVaultCreateNone) {
  const std::vector<std::vector<std::string>> needing = {
      {"list"}, {"search", "--query", "git"}, {"get", "--service", "github"},
      {"totp", "--service", "github"}, {"rotation"}, {"rotation", "--set-default-days", "30"},
      {"export"}, {"edit", "--service", "github", "--url", "https://x"},
      {"delete", "--service", "github"}, {"mark-changed", "--service", "github"}};
  for (const auto& args : needing) {
    SCOPED_TRACE(args[0]);
    CliResult r = cli(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // Said before the master password is asked: there is nothing to open.
    EXPECT_EQ(r.err, "❌ no vault at vault.tarnu — add an entry or import to create one\n");
    EXPECT_TRUE(files_in(dir.path()).empty());
  }
  // The path as given, its control characters escaped.
  CliResult r = cli({"list", "--vault", "elsewhere/v\x1b[2J.tarnu"});
  EXPECT_EQ(r.err,
            "❌ no vault at elsewhere/v\\x1b[2J.tarnu — add an entry or import to create one\n");

  // The actions that make a vault say so, once.
  const std::string chrome = std::string(TARNU_FIXTURES_DIR) + "/import/chrome.csv";
  const struct {
    std::vector<std::string> args;
    std::string input;
  } making[] = {
      {{"add", "--service", "github"}, kPassword + "\nhunter2\n"},
      {{"gen", "--service", "github"}, kPassword + "\n"},
      {{"import", "--file", chrome}, kPassword + "\n"},
  };
  for (std::size_t i = 0; i < std::size(making); ++i) {
    const std::string path = "made" + std::to_string(i) + ".tarnu";
    std::vector<std::string> args = making[i].args;
    args.insert(args.end(), {"--vault", path});
    SCOPED_TRACE(args[0]);
    r = run_cli(args, making[i].input, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.err.ends_with("ℹ️  Created a new vault at " + path + "\n")) << r.err;
    EXPECT_EQ(file_mode(dir.file(path)), 0600);
    r = run_cli(args, making[i].input, dir.path());
    EXPECT_EQ(r.err.find("Created"), std::string::npos) << r.err;
  }
  // A preview writes nothing, so it makes no vault either.
  r = run_cli({"import", "--file", chrome, "--dry-run", "--vault", "preview.tarnu"}, kPassword + "\n",
              dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("Created"), std::string::npos) << r.err;
  EXPECT_FALSE(std::filesystem::exists(dir.file("preview.tarnu")));
}

TEST_F(CliEntries, ListCountsEntries) {
  open().unlock();  // an empty vault
  CliResult r = cli({"list"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "(0 entries)\n");
  EXPECT_EQ(r.err, kPrompt);

  seed({{{"service", "github"}}});
  r = cli({"list"});
  EXPECT_EQ(r.out, "- github  user=-  url=-\n(1 entries)\n");

  expect_refused({"list"}, 1, "❌ master password does not match this vault",
                 "a wrong master password");
}

// Rows come in stored order here, unlike rotation --all, which sorts them. An empty username or
// URL prints as a dash, and the star stands before the rotation marker.
TEST_F(CliEntries, ListAndSearchShowMarkers) {
  seed_mixed();
  const std::string github = "- github  user=-  url=-\n";
  const std::string bank = "- Bank  user=alice  url=https://bank.example  ★  ⚠️ password change overdue\n";
  const std::string mail = "- mail  user=bob@example.com  url=-  ⏰ password change due soon\n";
  const std::string legacy = "- legacy  user=-  url=-\n";
  const std::string wiki = "- wiki  user=-  url=-\n";
  const std::string kafe = "- Kafe  user=-  url=-\n";
  const std::string all = github + bank + mail + legacy + wiki + kafe;

  CliResult r = cli({"list"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, all + "(6 entries)\n");

  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {{"search"}, all},  // empty query: every entry, no count line
      {{"search", "--query", "BANK.EXAMPLE"}, bank},  // upper-case query, lower-case URL
      {{"search", "--query", "σίσυφος"}, kafe},       // Unicode lowercasing of the notes
      {{"search", "--query", "hunter2"}, ""},         // never the password
  };
  // The cases can share one vault because searching is not meant to change it. A search without a
  // hit still ends with status 0 and empty output, as the last case shows.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    r = cli(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, kPrompt);
  }
}

// ---- rotation

TEST_F(CliEntries, RotationReportsDueEntriesAndChangesTheDefault) {
  seed_mixed();
  const std::string tail = " (per-entry settings win over the default)\n";
  // Change-by dates are the set date plus the period: 200 days ago plus 180 is 20 days ago for
  // Bank, and 170 days ago plus 180 is 10 days ahead for mail.
  const std::string bank = "- Bank  user=alice  Password set " + day(now - 200 * kDay) +
                           " · change by " + day(now - 20 * kDay) + " — overdue\n";
  const std::string mail = "- mail  user=bob@example.com  Password set " + day(now - 170 * kDay) +
                           " · change by " + day(now + 10 * kDay) + " — due soon\n";
  // Not due for another 175 days, so this row belongs in the --all report and not in the short
  // one.
  const std::string legacy = "- legacy  user=-  Password set " + day(now - 5 * kDay) +
                             " · change by " + day(now + 175 * kDay) + "\n";

  CliResult r = cli({"rotation"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, kPrompt);
  // The short report lists just the due rows, but its count is taken over all six entries,
  // including the one with rotation off.
  EXPECT_EQ(r.out, "Default: change every 180 days" + tail + bank + mail +
                       "(2 of 6 passwords due for a change)\n");

  // --all: every row, sorted by state and then by service ignoring case.
  r = cli({"rotation", "--all"});
  const int64_t github_set = now - kDay;
  // The states run overdue, due soon, in date, off. Within the third group github, Kafe, legacy
  // shows that case is ignored: in plain byte order the capital K would put Kafe first.
  EXPECT_EQ(r.out, "Default: change every 180 days" + tail + bank + mail +
                       "- github  user=-  Password set " + day(github_set) + " · change by " +
                       day(github_set + 180 * kDay) + "\n" +
                       "- Kafe  user=-  Password set " + day(now - 10 * kDay) + " · change by " +
                       day(now + 170 * kDay) + "\n" + legacy +
                       "- wiki  user=-  Password set " + day(now - 900 * kDay) +
                       " · change date off\n" + "(2 of 6 passwords due for a change)\n");

  // The entries without a period of their own follow the default, so switching it off clears Bank
  // and mail too. The report in the same run already uses the new value.
  r = cli({"rotation", "--set-default-days", "0"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "✅ Vault default updated: no rotation by default.\n"
                   "Default: no rotation by default" + tail +
                   "Nothing needs changing right now.\n"
                   "(0 of 6 passwords due for a change)\n");

  r = cli({"rotation", "--set-default-days", "30"});
  // With 30 days Bank was due 170 days ago and mail 140 days ago. Kafe, now due in 20 days, is
  // still not listed as due soon, and wiki keeps its own 0.
  EXPECT_EQ(r.out, "✅ Vault default updated: change passwords every 30 days.\n"
                   "Default: change every 30 days" + tail +
                   "- Bank  user=alice  Password set " + day(now - 200 * kDay) + " · change by " +
                   day(now - 170 * kDay) + " — overdue\n" +
                   "- mail  user=bob@example.com  Password set " + day(now - 170 * kDay) +
                   " · change by " + day(now - 140 * kDay) + " — overdue\n" +
                   "(2 of 6 passwords due for a change)\n");

  // --set-default-never wins over a number.
  r = cli({"rotation", "--set-default-never", "--set-default-days", "30"});
  // Compares the first line alone. If there were no newline, npos + 1 would wrap to 0 and the
  // empty string would fail the comparison.
  EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1), "✅ Vault default updated: no rotation by default.\n");
  // The engine holds "never" as null in the vault settings, not as 0.
  EXPECT_TRUE(open().vault_settings()["default_rotate_days"].is_null());

  // A negative number parses as an integer, so it is refused by value after the prompt with status
  // 1, not as a usage error with status 2.
  expect_refused({"rotation", "--set-default-days", "-5"}, 1,
                 "❌ default rotation period must be 0 (never) or a positive number of days");
}

// ---- edit

TEST_F(CliEntries, EditChangesOnlyTheGivenFields) {
  seed({{{"service", "svc"}, {"password", "p"}, {"url", "https://keep"}, {"notes", "n"},
         {"rotate_days", 90}, {"password_set_at", now - 50 * kDay}}});

  // An empty --url keeps the URL; --rotate-days-clear wins over --rotate-days.
  CliResult r = cli({"edit", "--service", "svc", "--url", "", "--rotate-days", "30", "--rotate-days-clear"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "✅ Updated svc.\n");
  EXPECT_EQ(r.err, kPrompt);
  Json e = open().get_entry("svc");
  EXPECT_EQ(e["url"], "https://keep");
  EXPECT_EQ(e["password"], "p");
  // Null means the entry has no period of its own and follows the vault default; 0, set further
  // down, means it is never due.
  EXPECT_TRUE(e["rotate_days"].is_null());
  // No --password was given, so the password's age must stay as it was although other fields
  // changed.
  EXPECT_EQ(e["password_set_at"], now - 50 * kDay);

  // An empty --password is a change to the empty password and restarts its age.
  r = cli({"edit", "--service", "svc", "--password", "", "--notes", "n2", "--rotate-days", "0"});
  EXPECT_EQ(r.out, "✅ Updated svc.\n");
  e = open().get_entry("svc");
  EXPECT_EQ(e["password"], "");
  EXPECT_EQ(e["notes"], "n2");
  EXPECT_EQ(e["rotate_days"], 0);
  EXPECT_GE(e["password_set_at"].get<int64_t>(), now);

  expect_refused({"edit", "--service", "svc", "--rotate-days", "-1"}, 1,
                 "❌ entry rotation period must be 0 (never) or a positive number of days");
  expect_refused({"edit", "--service", "nope", "--url", "x"}, 1,
                 "❌ Not Found. 'no entry for service: nope'");
  // Here a missing --service counts as a failed lookup with status 1; mark-changed treats it as a
  // usage error with status 2.
  expect_refused({"edit", "--url", "x"}, 1, "❌ Not Found. 'no --service given'");
}

// ---- delete and totp

TEST_F(CliEntries, DeleteAndTotp) {
  // The first secret is a whole otpauth URI, from which the program must take the secret
  // parameter. The two dup entries differ only in username, so deleting one shows which was
  // matched.
  seed({{{"service", "otp"}, {"totp_secret", "otpauth://totp/ACME:me?secret=" + kRfcSecret}},
        {{"service", "dup"}, {"username", "a"}},
        {{"service", "dup"}, {"username", "b"}},
        {{"service", "plain"}},
        {{"service", "broken"}, {"totp_secret", "NOT BASE32!"}}});

  // A code changes with the time step, and the run may cross a boundary. Reading the clock on both
  // sides gives the two codes that are acceptable as long as the run is shorter than a step.
  const double before = static_cast<double>(time(nullptr));
  CliResult r = cli({"totp", "--service", "otp"});
  const double after = static_cast<double>(time(nullptr));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, kPrompt);
  EXPECT_TRUE(r.out == totp::totp_now(kRfcSecret, before) + "\n" ||
              r.out == totp::totp_now(kRfcSecret, after) + "\n")
      << r.out;

  expect_refused({"totp", "--service", "plain"}, 1, "❌ entry has no TOTP secret: plain");
  // The engine stored this secret without complaint when it was seeded; the base32 check takes
  // effect when a code is asked for.
  expect_refused({"totp", "--service", "broken"}, 1,
                 "❌ TOTP secret is not valid base32: it has a character outside A-Z and 2-7");
  expect_refused({"totp"}, 1, "❌ Not Found. 'no --service given'");

  r = cli({"delete", "--service", "dup", "--username", "b"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "🗑 Deleted dup.\n");
  EXPECT_EQ(r.err, kPrompt);
  r = cli({"delete", "--service", "plain"});
  EXPECT_EQ(r.out, "🗑 Deleted plain.\n");
  // The same command succeeded just before, so this shows both that the entry is gone and that a
  // repeated delete is an error.
  expect_refused({"delete", "--service", "plain"}, 1, "❌ Not Found. 'no entry for service: plain'");
  expect_refused({"delete"}, 1, "❌ Not Found. 'no --service given'");

  std::vector<std::string> left;
  for (const Json& e : open().list_entries()) left.push_back(json_str(e, "service") + "/" + json_str(e, "username"));
  // The survivors keep their seeded order, and dup/a shows that --username b removed the right one
  // of the pair.
  EXPECT_EQ(left, (std::vector<std::string>{"otp/", "dup/a", "broken/"}));
}

// ---- export

TEST_F(CliEntries, ExportOfAnEmptyVaultReportsOnStandardOutput) {
  open().unlock();
  CliResult r = cli({"export"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "❌ Auth Failed\n");
  EXPECT_EQ(r.err, kPrompt);
  EXPECT_FALSE(slurp(dir.file("tarnu_export.csv")).has_value());
}

TEST_F(CliEntries, ExportWritesThePlaintextCsv) {
  // One field each for the characters that force CSV quoting: a comma, a double quote and a line
  // break.
  seed({{{"service", "a,b"}, {"username", "me"}, {"password", "p\"q"}, {"url", "u"}, {"notes", "x\ny"}},
        {{"service", "plain"}, {"password", "secret"}, {"totp_secret", kRfcSecret}}});
  CliResult r = cli({"export"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "✅ Exported!\n⚠️  The export is plaintext CSV. Guard it and delete it.\n");
  EXPECT_EQ(r.err, kPrompt);
  const std::string csv = dir.file("tarnu_export.csv");
  // Only fields that need quotes get them, and an inner quote is doubled: p"q becomes "p""q".
  // Records end in CR LF while the break inside the notes stays a bare LF. The TOTP secret has no
  // column and is left out.
  EXPECT_EQ(slurp(csv).value_or(""),
            "Service,Username,Password,URL,Notes\r\n"
            "\"a,b\",me,\"p\"\"q\",u,\"x\ny\"\r\n"
            "plain,,secret,,\r\n");
  EXPECT_EQ(file_mode(csv), 0600);

  // A path that cannot be written, or the vault itself: one line, status 1.
  const std::string vault_before = bytes();
  r = cli({"export", "--file", "missing/dir/out.csv"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind(kPrompt + "❌ ", 0), 0u) << r.err;
  // The prompt has no newline, so exactly one means a single error line. Its wording after the
  // cross is left open.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
  expect_refused({"export", "--file", "vault.tarnu"}, 1,
                 "❌ refusing to overwrite the vault file with a plaintext export");
  // expect_refused has covered its own run; this snapshot was taken earlier and so covers the
  // failed write to the missing directory too.
  EXPECT_EQ(bytes(), vault_before);
}

// ---- mark-changed

TEST_F(CliEntries, MarkChangedRestartsThePasswordAge) {
  seed({{{"service", "Bank"}, {"password", "p"}, {"password_set_at", now - 200 * kDay}}});
  // The missing option is reported after the prompt, which is why expect_refused fits although the
  // status is 2.
  expect_refused({"mark-changed"}, 2, "❌ --service required");
  expect_refused({"mark-changed", "--service", "nope"}, 1, "❌ Not Found. 'no entry for service: nope'");

  CliResult r = cli({"mark-changed", "--service", "Bank"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "✅ Bank: marked as changed today.\n");
  EXPECT_EQ(r.err, kPrompt);
  Json e = open().get_entry("Bank");
  // The seeded date was 200 days back, so a value of at least now proves a new stamp; the next
  // check shows that the password itself was not replaced.
  EXPECT_GE(e["password_set_at"].get<int64_t>(), now);
  EXPECT_EQ(e["password"], "p");
}

}  // namespace
