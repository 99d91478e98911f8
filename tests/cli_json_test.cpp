// --json of tarnu_cli as real processes: every action that has the form
// prints one document that an independent parser (simdjson) reads whole,
// with the members and types scripts rely on; failures leave standard output
// empty and keep the plain form's exit status; texts that need escaping come
// back byte for byte.
#include <simdjson.h>

#include <filesystem>
#include <limits>
#include <regex>

#include "agents/agents.h"
#include "base/fileio.h"
#include "devices/devices.h"
#include "json/json_dom.h"
#include "support/test_util.h"
#include "tarnu/audit_log.h"
#include "tarnu/tarnu.h"

using namespace tarnu;
using namespace tarnu::test;
namespace fs = std::filesystem;

namespace {

// Seconds, the unit of all the times in these tests.
constexpr int64_t kDay = 86400;
// A moment with a well-known UTC spelling, and one a day later.
constexpr int64_t kMoment = 1700000000;
const std::string kMomentIso = "2023-11-14T22:13:20Z";
// Differs from kMoment so that swapped "created" and "updated" members would show.
constexpr int64_t kNextDay = kMoment + kDay;
const std::string kNextDayIso = "2023-11-15T22:13:20Z";
// Unlike the helper of the import tests, the one here passes its input on unchanged, so the line
// end has to be part of the text.
const std::string kPw = kPassword + "\n";
// A quote, a backslash, a newline, a tab, an escape, Latin, CJK and a
// character beyond U+FFFF: all of them need escaping in JSON or a terminal.
const std::string kAwkward = "we\"ird\\na\nme\t\x1b[2J é 漢字 🎉";

// The whole of standard output as one JSON document, read by simdjson (which
// refuses anything after the document but white space).
Json parse_doc(const std::string& out) {
  EXPECT_FALSE(out.empty());
  // The document ends with a line feed, like any other line of output.
  EXPECT_EQ(out.back(), '\n') << out;
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  // simdjson reads a little past the end of its input, so the text is first copied into a padded
  // buffer. That temporary may go at the end of the statement, because the DOM keeps its strings
  // inside the parser; root, however, is valid only as long as parser lives.
  const simdjson::error_code error = parser.parse(simdjson::padded_string(out)).get(root);
  EXPECT_EQ(error, simdjson::SUCCESS) << simdjson::error_message(error) << "\n" << out;
  // A null document lets the caller go on after the failure has been recorded.
  if (error != simdjson::SUCCESS) return nullptr;
  // Converts to the project's own Json while the parser is still alive; returning the simdjson
  // element would leave it pointing into freed memory.
  return json_from_dom(root);
}

// Checks the form only: a month of 99 would pass. Fractions of a second and offsets such as +09:00
// do not, since regex_match has to cover the whole string.
bool is_iso_utc(const Json& v) {
  static const std::regex form(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)");
  return v.is_string() && std::regex_match(v.get<std::string>(), form);
}

// Lower-case digits only. The default of 32 digits is 16 bytes; bundle hashes are checked with 64,
// which is 32 bytes.
bool is_hex_id(const Json& v, std::size_t digits = 32) {
  static const std::regex hex("[0-9a-f]+");
  return v.is_string() && v.get<std::string>().size() == digits && std::regex_match(v.get<std::string>(), hex);
}

// The members of an object, in order.
std::vector<std::string> keys(const Json& obj) {
  // Json hands out its members in document order, so comparing this list pins the order as well as
  // the names; a member added to a document breaks the comparison until the test lists it.
  std::vector<std::string> out;
  for (auto it = obj.begin(); it != obj.end(); ++it) out.push_back(it.key());
  return out;
}

class CliJson : public ::testing::Test {
 protected:
  // Must stay above vault_path, whose initialiser uses it: members are initialised in the order of
  // their declaration.
  TempDir dir;
  std::string vault_path = dir.file("vault.tarnu");
  // Read once per test, so all seeded ages count from the same moment. The CLI reads its own clock
  // slightly later, which matters wherever a whole number of days is expected.
  const int64_t now = _now();

  // HOME and the device key file point into the temporary directory, so a run does not touch the
  // keys of the person running the tests.
  std::map<std::string, std::string> env() const {
    // Local time far from UTC: every time in a document must still end in Z.
    return {{"TZ", "JST-9"}, {"HOME", dir.file("home")},
            {"TARNU_DEVICE_KEYS", dir.file("home/.tarnu/device-keys.json")}};
  }
  // Actions that need no master password are called with an empty input, which also shows that
  // they do not wait for one.
  CliResult cli(const std::vector<std::string>& args, const std::string& input = kPw) {
    return run_cli(args, input, dir.path(), env());
  }
  // Runs an action that must succeed and returns its document.
  Json doc_of(const std::vector<std::string>& args, const std::string& input = kPw, int status = 0) {
    const CliResult r = cli(args, input);
    EXPECT_EQ(r.status, status) << args[0] << "\n" << r.err;
    // Nothing but the document: no sign of a plain line anywhere on stdout.
    for (const char* sign : {"✅", "ℹ️", "⚠️", "❌", "🔄", "- "})
      EXPECT_EQ(r.out.find(sign), std::string::npos) << sign << " in\n" << r.out;
    return parse_doc(r.out);
  }
  // Fills the vault in this process instead of through the CLI, because records can then carry
  // chosen times that a command would set itself. Returns the id of the first record, or an empty
  // string for an empty list.
  std::string seed(const std::vector<Json>& records) {
    // The object is local, so it is gone before the first CLI process opens the same file.
    Tarnu vault(kPassword, "pbkdf2", vault_path);
    std::string first;
    for (const Json& r : records) {
      const Json stored = vault.add_entry(r);
      if (first.empty()) first = stored["id"].get<std::string>();
    }
    return first;
  }
};

// The members of an entry document, in order, without the secrets a listing leaves out.
const std::vector<std::string> kListedEntry = {
    "id",      "service",         "username",    "url",      "tags",    "favourite", "created",
    "updated", "password_set_at", "rotate_days", "rotation", "has_totp", "origin", "origin_agent"};

TEST_F(CliJson, ListSearchAndGetGiveEntryDocumentsWithIdsAndUtcTimes) {
  const std::string awkward_id = seed({
      {{"service", kAwkward}, {"username", "ü\"ser\\"}, {"url", "https://ex.example/a?b=\"c\""},
       {"password", "pa\"ss\\wörd\n2"}, {"notes", "line 1\nline \"2\""}, {"tags", Json{"work", "ünï"}},
       {"favourite", true}, {"totp_secret", "JBFHX9CSUMMI2IFV"}, {"created", kMoment},
       {"updated", kNextDay}, {"password_set_at", kMoment}, {"rotate_days", 30}},
      {{"service", "plain"}, {"password", "p2"}, {"password_set_at", now - kDay}},
  });

  // The listing follows the order of seeding, so index 0 is the awkward entry and index 1 the
  // plain one.
  Json doc = doc_of({"list", "--json"});
  EXPECT_EQ(keys(doc), (std::vector<std::string>{"count", "entries"}));
  EXPECT_EQ(doc["count"], 2);
  ASSERT_EQ(doc["entries"].size(), 2u);
  const Json e = doc["entries"][0];
  EXPECT_EQ(keys(e), kListedEntry);  // no password, notes or TOTP secret in a listing
  EXPECT_EQ(e["id"], awkward_id);
  EXPECT_EQ(e["origin"], "human");
  EXPECT_EQ(e["origin_agent"], nullptr);
  EXPECT_TRUE(is_hex_id(e["id"]));
  EXPECT_EQ(e["service"], kAwkward);  // byte for byte through the escapes
  EXPECT_EQ(e["username"], "ü\"ser\\");
  EXPECT_EQ(e["url"], "https://ex.example/a?b=\"c\"");
  EXPECT_EQ(e["tags"], (Json{"work", "ünï"}));
  EXPECT_EQ(e["favourite"], true);
  EXPECT_EQ(e["created"], kMomentIso);
  EXPECT_EQ(e["updated"], kNextDayIso);
  EXPECT_EQ(e["password_set_at"], kMomentIso);
  EXPECT_EQ(e["rotate_days"], 30);
  // 30 days after 14 November 2023 is 14 December 2023, long past, hence "overdue". The number of
  // days left depends on today, so it is copied from the answer to let the other members be
  // compared as a whole.
  EXPECT_EQ(e["rotation"], (Json{{"rotate_days", 30},
                                 {"due_at", "2023-12-14T22:13:20Z"},
                                 {"days_left", e["rotation"]["days_left"]},
                                 {"state", "overdue"}}));
  // Makes up for the copied value: it has to be an integer and, for an overdue entry, negative.
  EXPECT_TRUE(e["rotation"]["days_left"].is_number_integer());
  EXPECT_LT(e["rotation"]["days_left"].get<int64_t>(), 0);
  EXPECT_EQ(e["has_totp"], true);
  const Json plain = doc["entries"][1];
  EXPECT_EQ(plain["service"], "plain");
  EXPECT_EQ(plain["favourite"], false);
  EXPECT_EQ(plain["has_totp"], false);
  // No tags is an empty array, not null, so a script can loop over it without a test.
  EXPECT_EQ(plain["tags"], Json::array());
  // Null means that the entry has no period of its own.
  EXPECT_TRUE(plain["rotate_days"].is_null());
  EXPECT_TRUE(is_iso_utc(plain["created"]));
  EXPECT_EQ(plain["rotation"]["state"], "ok");  // the vault default applies

  // The same documents from search, only the matches.
  doc = doc_of({"search", "--json", "--query", "ÜNÏ"});
  // The query is in capitals and the tag is "ünï", so the match depends on case folding beyond
  // ASCII.
  EXPECT_EQ(doc["count"], 1);
  ASSERT_EQ(doc["entries"].size(), 1u);
  // Equal to the listed entry in every member, which ties the two actions to one document form.
  EXPECT_EQ(doc["entries"][0], e);
  doc = doc_of({"search", "--json", "--query", "nothing like it"});
  // A search without a match is a success with an empty list, whereas get for an unknown service
  // fails with status 1.
  EXPECT_EQ(doc, (Json{{"count", 0}, {"entries", Json::array()}}));

  // get adds the notes and the password, exactly as stored.
  doc = doc_of({"get", "--json", "--service", kAwkward});
  std::vector<std::string> with_secrets = kListedEntry;
  // Index 4 is the place after id, service, username and url, so the notes and the password go in
  // before the tags.
  with_secrets.insert(with_secrets.begin() + 4, {"notes", "password"});
  EXPECT_EQ(keys(doc), with_secrets);
  EXPECT_EQ(doc["id"], awkward_id);
  EXPECT_EQ(doc["password"], "pa\"ss\\wörd\n2");
  EXPECT_EQ(doc["notes"], "line 1\nline \"2\"");
  // get tells only through has_totp that a secret exists.
  EXPECT_FALSE(doc.contains("totp_secret"));

  // show adds the notes and the TOTP state; the password only with --reveal.
  std::vector<std::string> shown_members = kListedEntry;
  shown_members.insert(shown_members.begin() + 4, "notes");
  shown_members.push_back("totp");
  // The first eight digits of the id are enough to name the entry.
  doc = doc_of({"show", "--json", "--id", awkward_id.substr(0, 8)});
  EXPECT_EQ(keys(doc), shown_members);
  EXPECT_EQ(doc["notes"], "line 1\nline \"2\"");
  EXPECT_EQ(doc["totp"]["set"], true);
  // A string and not a number, so that a code such as 012345 keeps its leading zero.
  EXPECT_TRUE(doc["totp"]["code"].is_string());
  EXPECT_EQ(doc["totp"]["code"].get<std::string>().size(), 6u);
  EXPECT_FALSE(doc.contains("password"));
  doc = doc_of({"show", "--json", "--reveal", "--service", "plain"});
  EXPECT_EQ(doc["password"], "p2");
  // All six members are present even without a TOTP secret, set to null, so a script finds the
  // same shape either way.
  EXPECT_EQ(doc["totp"], (Json{{"set", false},
                               {"code", nullptr},
                               {"error", nullptr},
                               {"algorithm", nullptr},
                               {"digits", nullptr},
                               {"period", nullptr}}));
}

TEST_F(CliJson, TheDocumentIsPlainAsciiAndTheTextFormsStayAsTheyWere) {
  seed({{{"service", kAwkward}, {"password", "pw"}}});
  const CliResult r = cli({"list", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  // No stored text reaches the terminal raw: every byte printable ASCII or a line feed.
  for (unsigned char c : r.out) EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7f)) << int(c);
  // The prompt goes to standard error, which is what keeps a redirected standard output pure JSON.
  EXPECT_EQ(r.err, "Enter Master Password: ");
  const CliResult plain = cli({"list"});
  // The plain form escapes control characters and leaves other text readable: the stored line
  // feed, tab and escape become \n, \t and \x1b, while é, the CJK characters and the emoji stay. A
  // stored backslash is not doubled, so the first "\na" here is the stored backslash followed by
  // "na".
  EXPECT_EQ(plain.out, "- we\"ird\\na\\nme\\t\\x1b[2J é 漢字 🎉  user=-  url=-\n(1 entries)\n");
}

TEST_F(CliJson, FailuresLeaveStandardOutputEmptyWithThePlainStatus) {
  seed({{{"service", "github"}, {"password", "pw"}}});
  // Kept for the end of the test, where it shows that none of the refused calls changed the vault,
  // the rejected new rotation default included.
  const std::string before = slurp(vault_path).value_or("");
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string err;  // what standard error ends with
  };
  // Status 1 is a request that failed, status 2 a command line that cannot be carried out. The
  // last case shows that the shortened --js is taken as --json.
  const std::vector<Case> cases = {
      {{"get", "--json", "--service", "gitlab"}, kPw, 1, "❌ Not Found. 'no entry for service: gitlab'\n"},
      {{"list", "--json"}, "not the password\n", 1, "❌ master password does not match this vault\n"},
      {{"get", "--json"}, kPw, 2, "❌ --service required\n"},
      {{"rotation", "--json", "--set-default-days", "-3"}, kPw, 1,
       "❌ default rotation period must be 0 (never) or a positive number of days\n"},
      {{"backup-inspect", "--json", "--file", "missing.tarnubak"}, "", 1, "\n"},
      // An action without a document refuses --json before any prompt.
      {{"add", "--json", "--service", "x"}, kPw, 2, "❌ --json is not available for add\n"},
      {{"export", "--js"}, kPw, 2, "❌ --json is not available for export\n"},
  };
  for (const Case& c : cases) {
    // Names the case in every message, as the checks below are the same for all of them.
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    const CliResult r = cli(c.args, c.input);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    // Guards the next line: the sizes are unsigned, so with a shorter error text the subtraction
    // would wrap round to a huge position and substr would throw.
    ASSERT_GE(r.err.size(), c.err.size()) << r.err;
    EXPECT_EQ(r.err.substr(r.err.size() - c.err.size()), c.err) << r.err;
    // For backup-inspect the table pins only the final line feed, so this is the check that an
    // error was really reported.
    EXPECT_NE(r.err.find("❌ "), std::string::npos) << r.err;
  }
  const CliResult r = cli({"add", "--json", "--service", "x"});
  // Compares the whole text, since the check of the ending in the loop would also pass with a
  // prompt in front.
  EXPECT_EQ(r.err, "❌ --json is not available for add\n");  // not even the prompt
  EXPECT_EQ(slurp(vault_path).value_or(""), before);
}

TEST_F(CliJson, RotationListsTheRowsThePlainReportShows) {
  seed({// Overdue by 35 days less an hour: days_left counts whole days down.
        {{"service", "overdue"}, {"username", "u"}, {"password_set_at", now - 400 * kDay + 3600}, {"rotate_days", 365}},
        {{"service", "soon"}, {"password_set_at", now - 360 * kDay}, {"rotate_days", 365}},
        {{"service", "fine"}, {"password_set_at", now - kDay}, {"rotate_days", 365}},
        {{"service", "never"}, {"password_set_at", kMoment}, {"rotate_days", 0}}});

  Json doc = doc_of({"rotation", "--json"});
  EXPECT_EQ(keys(doc), (std::vector<std::string>{"default_rotate_days", "due", "total", "entries"}));
  EXPECT_EQ(doc["default_rotate_days"], DEFAULT_ROTATE_DAYS);  // a new vault's default
  // Counts the overdue entry and the one due soon. The total also counts the entries the default
  // report leaves out.
  EXPECT_EQ(doc["due"], 2);
  EXPECT_EQ(doc["total"], 4);
  ASSERT_EQ(doc["entries"].size(), 2u);
  const Json row = doc["entries"][0];
  EXPECT_EQ(keys(row), (std::vector<std::string>{"id", "service", "username", "password_set_at", "rotate_days",
                                                 "due_at", "days_left", "state"}));
  EXPECT_TRUE(is_hex_id(row["id"]));
  EXPECT_EQ(row["service"], "overdue");
  EXPECT_EQ(row["username"], "u");
  EXPECT_EQ(row["state"], "overdue");
  EXPECT_EQ(row["rotate_days"], 365);
  // Set 400 days ago less an hour with a period of 365 days, the password fell due 34 days and 23
  // hours ago, about -34.96 days; rounding down gives -35 where cutting off the fraction would
  // give -34. The hour is also slack for the test: at exactly 35 days, one second of running time
  // would already make it -36.
  EXPECT_EQ(row["days_left"], -35);
  EXPECT_TRUE(is_iso_utc(row["password_set_at"]));
  EXPECT_TRUE(is_iso_utc(row["due_at"]));
  // 360 of 365 days have passed, so 5 are left; the entry called "fine" still has 364.
  EXPECT_EQ(doc["entries"][1]["state"], "due_soon");

  doc = doc_of({"rotation", "--json", "--all"});
  ASSERT_EQ(doc["entries"].size(), 4u);
  // The entry without a due date comes last.
  const Json off = doc["entries"][3];
  EXPECT_EQ(off["service"], "never");
  EXPECT_EQ(off["state"], "off");
  EXPECT_EQ(off["password_set_at"], kMomentIso);
  // A period of 0 switches rotation off, so there is no date to give, although password_set_at is
  // known and still shown.
  EXPECT_TRUE(off["due_at"].is_null());
  EXPECT_TRUE(off["days_left"].is_null());

  // A new default: the document shows it, the confirmation goes to standard error.
  const CliResult r = cli({"rotation", "--json", "--set-default-days", "30"});
  // Run without doc_of, because the confirmation has to be looked up on standard error as well.
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(parse_doc(r.out)["default_rotate_days"], 30);
  EXPECT_NE(r.err.find("✅ Vault default updated: change passwords every 30 days.\n"), std::string::npos);
}

TEST_F(CliJson, AgentsAndTheAuditLogWithTimesAndAForgedRecord) {
  seed({{{"service", "github"}, {"password", "gh"}}});
  std::string token;
  {
    Tarnu vault(kPassword, "pbkdf2", vault_path);
    // The token is copied into a string that outlives the block, since the agent calls below need
    // it after the vault object is gone.
    token = std::string(enroll_agent(vault, "deploy", Json{"get:github"}, 30).view());
    enroll_agent(vault, "idle", Json{"list"});
  }
  // The agent identifies itself with the token in the environment and gets no master password on
  // standard input. The call also gives "deploy" its last_used_at and writes the log record
  // examined further down.
  CliResult r = run_cli({"agent-get", "--service", "github"}, "", dir.path(), {{"TARNU_AGENT_KEY", token}});
  ASSERT_EQ(r.status, 0) << r.err;

  Json doc = doc_of({"agents", "--json"});
  EXPECT_EQ(keys(doc), (std::vector<std::string>{"agents"}));
  ASSERT_EQ(doc["agents"].size(), 2u);
  const Json deploy = doc["agents"][0];
  EXPECT_EQ(keys(deploy), (std::vector<std::string>{"agent_id", "enabled", "scopes", "created_at", "expires_at",
                                                    "last_used_at"}));
  EXPECT_EQ(deploy["agent_id"], "deploy");
  EXPECT_EQ(deploy["enabled"], true);
  EXPECT_EQ(deploy["scopes"], (Json{"get:github"}));
  // Only "deploy" has all three times: it was enrolled with a limit and has been used, unlike
  // "idle".
  for (const char* t : {"created_at", "expires_at", "last_used_at"}) EXPECT_TRUE(is_iso_utc(deploy[t])) << t;
  const Json idle = doc["agents"][1];
  EXPECT_EQ(idle["agent_id"], "idle");
  EXPECT_TRUE(idle["expires_at"].is_null());  // never
  EXPECT_TRUE(idle["last_used_at"].is_null());

  doc = doc_of({"agent-audit", "--json"});
  EXPECT_EQ(keys(doc), (std::vector<std::string>{"ok", "count", "error", "records"}));
  EXPECT_EQ(doc["ok"], true);
  EXPECT_TRUE(doc["error"].is_null());
  // The log file read directly through the library is the reference, so the document is compared
  // with what is stored and not with fixed counts.
  const std::vector<Json> log = read_audit(vault_path);
  EXPECT_EQ(doc["count"], log.size());
  ASSERT_EQ(doc["records"].size(), log.size());
  // Protects the indexing of the last record below and, further on, of the one before it.
  ASSERT_GE(log.size(), 2u);
  for (std::size_t i = 0; i < log.size(); ++i) {
    const Json& rec = doc["records"][i];
    EXPECT_EQ(keys(rec), (std::vector<std::string>{"ts", "agent", "action", "service", "result", "reason"}));
    EXPECT_TRUE(is_iso_utc(rec["ts"]));
    EXPECT_EQ(rec["agent"], log[i]["agent"]);
    EXPECT_EQ(rec["action"], log[i]["action"]);
  }
  EXPECT_EQ(doc["records"][log.size() - 1]["service"], "github");

  // A record written after the last human unlock, rewritten with its chain
  // rebuilt but no valid MAC: the document still comes, with ok false and
  // the reason, and the run fails as the plain form does.
  r = run_cli({"agent-get", "--service", "github"}, "", dir.path(), {{"TARNU_AGENT_KEY", token}});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<Json> records = read_audit(vault_path);
  // The change has to come before the hash is computed, because the new hash must cover the
  // altered record.
  records.back()["service"] = kAwkward;
  // Links the altered last record to the hash of the one before it. The chain is then consistent
  // again, and only the MAC can give the change away, which is why the expected error names the
  // MAC.
  records.back()["hash"] = audit_chain_hash(records[records.size() - 2]["hash"].get<std::string>(), records.back());
  std::string text;
  for (const Json& rec : records) text += audit_line(rec) + "\n";
  write_file(vault_path + ".audit.jsonl", text);
  doc = doc_of({"agent-audit", "--json"}, kPw, 1);
  EXPECT_EQ(doc["ok"], false);
  EXPECT_NE(doc["error"].get<std::string>().find("failed MAC verification"), std::string::npos) << doc["error"];
  // The altered record is shown as it stands in the file, so a reader has to look at "ok" before
  // relying on the records.
  EXPECT_EQ(doc["records"].back()["service"], kAwkward);
}

TEST_F(CliJson, DevicesAndPairingsWithTheirStates) {
  // The key file will be created below this directory, as env() makes it the home of each run.
  fs::create_directories(dir.file("home"));
  seed({{{"service", "github"}, {"password", "gh"}}});
  ASSERT_EQ(cli({"device-init", "--label", kAwkward}, "").status, 0);
  // Takes the master password, as enrolling changes the vault; device-init before it only creates
  // the local keys and runs with an empty input.
  ASSERT_EQ(cli({"device-enroll", "--self"}).status, 0);
  CliResult r = cli({"pairing-keygen", "--pairing-keys", "t.json", "--file", "p.json", "--label", "nas"}, "");
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(cli({"pair-enroll", "--payload", "p.json", "--yes", "--scopes", "export,push", "--expires-days", "9"}).status, 0);
  // The target id is generated by the run, so the expected value has to be read from the payload
  // file.
  const Json payload = json_loads(*slurp(dir.file("p.json")));

  Json doc = doc_of({"devices", "--json"});
  ASSERT_EQ(doc["devices"].size(), 1u);
  const Json d = doc["devices"][0];
  EXPECT_EQ(keys(d), (std::vector<std::string>{"device_id", "label", "fingerprint", "signing_fingerprint",
                                               "enrolled_at", "revoked_at", "state"}));
  // The identity is loaded from the key file itself, which gives values to compare with that do
  // not come from the document.
  const DeviceIdentity me = DeviceIdentity::load(dir.file("home/.tarnu/device-keys.json"));
  EXPECT_EQ(d["device_id"], me.device_id());
  EXPECT_EQ(d["fingerprint"], me.fingerprint());
  EXPECT_EQ(d["signing_fingerprint"], me.signing_fingerprint());
  EXPECT_EQ(d["label"], kAwkward);
  EXPECT_TRUE(is_iso_utc(d["enrolled_at"]));
  EXPECT_TRUE(d["revoked_at"].is_null());
  EXPECT_EQ(d["state"], "active");

  doc = doc_of({"pairings", "--json"});
  ASSERT_EQ(doc["pairings"].size(), 1u);
  const Json p = doc["pairings"][0];
  EXPECT_EQ(keys(p), (std::vector<std::string>{"target_id", "type", "label", "fingerprint", "scopes", "enabled",
                                               "active", "state", "enrolled_at", "expires_at", "revoked_at"}));
  EXPECT_EQ(p["target_id"], payload["target_id"]);
  EXPECT_EQ(p["type"], "export");
  EXPECT_EQ(p["label"], "nas");
  EXPECT_EQ(p["scopes"], (Json{"export", "push"}));
  EXPECT_EQ(p["enabled"], true);
  EXPECT_EQ(p["active"], true);
  EXPECT_EQ(p["state"], "active");
  EXPECT_TRUE(is_iso_utc(p["enrolled_at"]));
  EXPECT_TRUE(is_iso_utc(p["expires_at"]));

  // A pairing can be named by the first eight digits of its target id; the device below is given
  // by its full id.
  ASSERT_EQ(cli({"pair-disable", "--target", p["target_id"].get<std::string>().substr(0, 8)}).status, 0);
  ASSERT_EQ(cli({"device-revoke", "--device", d["device_id"].get<std::string>()}).status, 0);
  EXPECT_EQ(doc_of({"pairings", "--json"})["pairings"][0]["state"], "disabled");
  doc = doc_of({"devices", "--json"});
  // A revoked device stays in the list with its state and the time of the revocation.
  EXPECT_EQ(doc["devices"][0]["state"], "revoked");
  EXPECT_TRUE(is_iso_utc(doc["devices"][0]["revoked_at"]));
}

TEST_F(CliJson, SyncStatusAndSnapshots) {
  fs::create_directories(dir.file("home"));
  fs::create_directories(dir.file("shared"));
  seed({{{"service", "github"}, {"password", "gh"}}});
  // Before any configuration the document has this one member and the status is still 0, so a
  // script must look at the state before it reads the others.
  EXPECT_EQ(doc_of({"sync-status", "--json"}, ""), (Json{{"state", "unconfigured"}}));
  EXPECT_EQ(doc_of({"sync-snapshots", "--json"}, ""),
            (Json{{"remote", Json::array()}, {"local", Json::array()}}));

  // The order counts: the device needs keys before it can be enrolled, and the folder has to be
  // configured before the push.
  ASSERT_EQ(cli({"device-init"}, "").status, 0);
  ASSERT_EQ(cli({"device-enroll", "--self"}).status, 0);
  ASSERT_EQ(cli({"sync-configure", "--folder", dir.file("shared")}, "").status, 0);
  CliResult r = cli({"sync-push"}, "");
  ASSERT_EQ(r.status, 0) << r.err;

  Json doc = doc_of({"sync-status", "--json"}, "");
  EXPECT_EQ(doc["state"], "in-sync");
  EXPECT_EQ(doc["provider_root"], dir.file("shared"));
  EXPECT_TRUE(is_hex_id(doc["vault_id"]));
  // The first push into an empty folder makes generation 1.
  EXPECT_EQ(doc["remote_generation"], 1);
  EXPECT_TRUE(doc["accepted_generation"].is_number_integer());
  EXPECT_TRUE(is_hex_id(doc["local_bundle_hash"], 64));
  // Equal hashes are what "in-sync" stands for here.
  EXPECT_EQ(doc["local_bundle_hash"], doc["remote_bundle_hash"]);
  EXPECT_TRUE(doc["pairing_target"].is_null());

  doc = doc_of({"sync-snapshots", "--json"}, "");
  EXPECT_EQ(keys(doc), (std::vector<std::string>{"remote", "local"}));
  ASSERT_EQ(doc["remote"].size(), 1u);
  const Json c = doc["remote"][0];
  EXPECT_EQ(keys(c), (std::vector<std::string>{"generation", "bundle_hash", "kind", "device_id", "ts"}));
  EXPECT_EQ(c["generation"], 1);
  // Ties the two documents together: the only snapshot is the bundle that the status reports as
  // the remote one.
  EXPECT_EQ(c["bundle_hash"], doc_of({"sync-status", "--json"}, "")["remote_bundle_hash"]);
  EXPECT_TRUE(c["kind"].is_string());
  EXPECT_EQ(c["device_id"], DeviceIdentity::load(dir.file("home/.tarnu/device-keys.json")).device_id());
  EXPECT_TRUE(is_iso_utc(c["ts"]));
  // Only the type is pinned, not how many local snapshots a first push leaves.
  EXPECT_TRUE(doc["local"].is_array());
}

TEST_F(CliJson, BackupInspectGivesTheInformationMapAndFailsOnABadSignature) {
  fs::create_directories(dir.file("home"));
  seed({{{"service", "github"}, {"password", "gh"}}});
  {
    Tarnu vault(kPassword, "pbkdf2", vault_path);
    // Done before the export, so that the package has a further recipient besides the device; the
    // count of at least 2 below relies on it.
    vault.setup_recovery();
  }
  ASSERT_EQ(cli({"device-init"}, "").status, 0);
  ASSERT_EQ(cli({"device-enroll", "--self"}).status, 0);
  CliResult r = cli({"backup-export", "--file", "b.tarnubak"});
  ASSERT_EQ(r.status, 0) << r.err;
  const Json package = json_loads(*slurp(dir.file("b.tarnubak")));

  Json doc = doc_of({"backup-inspect", "--json", "--file", "b.tarnubak"}, "");
  EXPECT_EQ(keys(doc), (std::vector<std::string>{"package_id", "version", "legacy", "recovery_two_factor",
                                                 "created_at", "vault_id", "source_device_id",
                                                 "source_fingerprint", "fingerprint_matches_header",
                                                 "signature_valid", "recipients"}));
  EXPECT_EQ(doc["package_id"], package["package_id"]);
  EXPECT_EQ(doc["version"], 2);
  EXPECT_EQ(doc["legacy"], false);
  EXPECT_EQ(doc["signature_valid"], true);
  EXPECT_TRUE(is_iso_utc(doc["created_at"]));
  ASSERT_TRUE(doc["recipients"].is_array());
  ASSERT_GE(doc["recipients"].size(), 2u);
  EXPECT_EQ(doc["recipients"][0]["type"], "device");

  // Edited packages: the signature fails, the document still comes, and a
  // time is only ever a four-digit-year UTC time or null.
  const std::vector<std::pair<int64_t, Json>> times = {
      {kMoment, kMomentIso},
      {0, "1970-01-01T00:00:00Z"},
      {253402300799, "9999-12-31T23:59:59Z"},
      {253402300800, nullptr},
      {std::numeric_limits<int64_t>::max(), nullptr},
  };
  // 253402300799 is the last second of the year 9999. One second more would need a five-digit
  // year, so it has to come out as null, and so does the largest 64-bit value, which must not
  // overflow on the way.
  for (const auto& [seconds, shown] : times) {
    SCOPED_TRACE(seconds);
    // A fresh copy in every round, so the edits do not add up.
    Json tampered = package;
    tampered["created_at"] = seconds;
    // Edited in each round as well, so the signature fails whatever the time is, and the awkward
    // text shows that a header field of a package that fails its check is escaped too.
    tampered["source"]["device_id"] = kAwkward;
    write_file(dir.file("t.tarnubak"), dumps(tampered, JsonForm::Indented));
    // Status 1 although a document is printed: a script may go by the exit status alone.
    doc = doc_of({"backup-inspect", "--json", "--file", "t.tarnubak"}, "", 1);
    EXPECT_EQ(doc["signature_valid"], false);
    EXPECT_EQ(doc["created_at"], shown);
    EXPECT_EQ(doc["source_device_id"], kAwkward);
  }
}

TEST_F(CliJson, ALegacyPackageWarnsOnStandardErrorOnly) {
  // Called without doc_of because the warning on standard error is checked too. The path is joined
  // at compile time, which requires the macro to be a string literal.
  const CliResult r = cli({"backup-inspect", "--json", "--file", TARNU_FIXTURES_DIR "/backup/v1.tarnubak"}, "");
  // An old package is worth a warning but is not a failure.
  EXPECT_EQ(r.status, 0) << r.err;
  const Json doc = parse_doc(r.out);
  EXPECT_EQ(doc["version"], 1);
  EXPECT_EQ(doc["legacy"], true);
  EXPECT_TRUE(is_iso_utc(doc["created_at"]));
  // The text starts with the warning, so no password prompt came before it.
  EXPECT_EQ(r.err.rfind("⚠️  LEGACY package: ", 0), 0u) << r.err;
}

}  // namespace
