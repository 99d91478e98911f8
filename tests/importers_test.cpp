// Import parsers: the CSV reader, format detection, every exporter's column
// mapping (fixtures in tests/fixtures/import/, written from each exporter's
// documented columns), Bitwarden JSON, KeePass XML, and hostile input.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>

#include "importers/importers.h"
#include "support/import_records.h"
#include "support/test_util.h"
#include "base/fileio.h"
#include "tarnu/tarnu.h"

using namespace tarnu;
using namespace tarnu::test;

namespace {

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const ValueError& e) {
    return e.what();
  }
  return "(no ValueError)";
}

// ---------------------------------------------------------------- every exporter

struct FixtureCase {
  std::string file;
  std::optional<std::string> format;  // given by the user, or detect
  std::string expected_format;
  std::vector<Json> expected;
};

class ExporterFixtures : public ::testing::TestWithParam<FixtureCase> {};

TEST_P(ExporterFixtures, ParsesEveryColumnAsDocumented) {
  const FixtureCase& c = GetParam();
  ParsedImport got = parse_import(fixture(c.file), c.format);
  EXPECT_EQ(got.format, c.expected_format);
  ASSERT_EQ(got.records.size(), c.expected.size());
  for (std::size_t i = 0; i < c.expected.size(); ++i) {
    EXPECT_EQ(got.records[i], c.expected[i]) << c.file << " record " << i;
    // Members in their fixed order, nothing else.
    EXPECT_EQ(dumps(got.records[i]), dumps(c.expected[i]));
  }
}

const Json kNoTags = Json::array();

INSTANTIATE_TEST_SUITE_P(
    Import, ExporterFixtures,
    ::testing::Values(
        FixtureCase{"chrome.csv", std::nullopt, "chromium",
                    {R("github.com", "octocat", "hunter2,with \"quotes\"", "https://github.com/login"),
                     R("accounts.google.com", "jürgen@example.com", "Pässwörd-Ω",
                       "https://accounts.google.com/", "Recovery codes:\n1111 2222\n3333 4444"),
                     // the row with neither name nor username is dropped
                     R("bank.example", "", "pin 1234", "https://bank.example/", "Only a PIN")}},
        FixtureCase{"firefox.csv", std::nullopt, "firefox",
                    {R("https://addons.mozilla.org", "fox@example.org", "f1r3,f0x",
                       "https://addons.mozilla.org"),
                     R("https://intranet.example", "Zoë", "p@ss \"word\"", "https://intranet.example")}},
        FixtureCase{"safari.csv", std::nullopt, "safari",
                    {R("example.com (ana)", "ana", "s3cret", "https://example.com/", "Two\nlines",
                       "otpauth://totp/Example:ana?secret=JBSWY3DPEHPK3PXP&issuer=Example"),
                     // trimmed except the password
                     R("Café Lumière", "barista", "  spaced pw  ", "https://cafe.example/")}},
        FixtureCase{"bitwarden.csv", std::nullopt, "bitwarden-csv",
                    // the folder becomes a tag
                    {R("Twitter", "me@example.com", "tw-pass", "https://twitter.com", "", "",
                       Json::array({"Social"}), true),
                     // type "note" and "card" rows are skipped; an empty type is a login
                     R("Legacy Row", "legacy", "legacy-pw", "https://legacy.example"),
                     R("GitLab", "dev", "gl\"pw", "https://gitlab.com", "First line\nsecond line",
                       "JBSWY3DPEHPK3PXP", Json::array({"Work"}), true),
                     R("Numeric Type", "num", "num-pw", "https://numeric.example")}},
        FixtureCase{"bitwarden.json", std::nullopt, "bitwarden-json",
                    {R("Mastodon", "me@example.com", " leading and trailing ",
                       // further URIs and custom fields follow the notes; the folder is a tag
                       "https://mastodon.social/auth/sign_in",
                       "Server: mastodon.social\nHandle: @me\nURL 2: https://second.example/\nPIN: 0000",
                       "otpauth://totp/Mastodon:me?secret=JBSWY3DPEHPK3PXP", Json::array({"Social"}), true),
                     // the secure note (login null) and the card (no login) are skipped
                     R("Ελληνικά", "χρήστης", "κωδικός"),
                     // no type and no login: kept, with nothing to fill in
                     R("No type, no login", "", "")}},
        FixtureCase{"onepassword.csv", std::nullopt, "onepassword-csv",
                    {R("Dropbox", "drop@example.com", "db-pw", "https://www.dropbox.com/",
                       "Shared folder: \"Team\"", "otpauth://totp/Dropbox?secret=GEZDGNBVGY3TQOJQ",
                       Json::array({"work", "personal"}), true),
                     R("Router", "admin", "r0uter", "", "Model: TL-1, serial 42", "",
                       Json::array({"home"}))}},
        FixtureCase{"lastpass.csv", std::nullopt, "lastpass",
                    {R("Amazon", "shopper@example.com", "amz-pw", "https://www.amazon.com",
                       "Prime, renews in May", "", kNoTags, true),
                     R("DB server notes", "", "", "http://sn", "NoteType:Server Notes\nHostname:db1"),
                     R("Forum", "poster", "f0rum", "https://forum.example", "", "", kNoTags, true)}},
        FixtureCase{"dashlane.csv", std::nullopt, "dashlane",
                    {R("Netflix", "dash@example.com", "nf-pw", "https://www.netflix.com",
                       "Profile: \"Kids\""),
                     // no title: the URL names it; no username or email: username2
                     R("https://untitled.example", "alt-login", "untitled-pw", "https://untitled.example",
                       "", "JBSWY3DPEHPK3PXP")}},
        FixtureCase{"keepassxc.csv", std::nullopt, "keepass-csv",
                    {R("Shop \"One\"", "buyer", "sh0p,pw", "https://shop.example", "Line A\nLine B", "",
                       // the database's own root group is not a tag
                       Json::array({"Internet", "Shopping"})),
                     R("Straße", "", "ß-pw", "", "", "", kNoTags)}},
        // NordPass has Chromium's columns, so detection reads it as Chromium ...
        FixtureCase{"nordpass.csv", std::nullopt, "chromium",
                    {R("Spotify", "listener", "sp-pw", "https://spotify.com", "Family plan, 6 seats"),
                     R("My Card", "", ""), R("Secret note", "", "", "", "Only text here")}},
        // ... and naming it drops the rows with neither password nor username.
        FixtureCase{"nordpass.csv", "nordpass", "nordpass",
                    {R("Spotify", "listener", "sp-pw", "https://spotify.com", "Family plan, 6 seats")}},
        FixtureCase{"proton.csv", std::nullopt, "proton",
                    {R("Proton Mail", "me", "pm-pw", "https://account.proton.me", "Recovery: see \"safe\"",
                       "otpauth://totp/Proton:me?secret=JBSWY3DPEHPK3PXP"),
                     R("日本語サイト", "ユーザー", "パスワード", "https://example.jp")}},
        FixtureCase{"keepass.xml", std::nullopt, "keepass-xml",
                    {R("Top level", "root-user", "p<ss \"w\"rd", "https://top.example/",
                       "Line one\nLine two & <three>"),
                     // an empty title with a user name is imported; neither is not;
                     // the history inside an entry is not read
                     R("", "no-title-user", "cdata <pw> & more", "", "", "", Json::array({"Internet"})),
                     // a later Title replaces the earlier; a password of one blank survives
                     R("Shop (renamed)", "shopper", " ", "", "", "",
                       Json::array({"Internet", "Shopping Ünïcode"})),
                     // an unnamed group adds no tag
                     R("Under an unnamed group", "", "", "", "", "", Json::array({"Internet", "Deep"}))}}));

TEST(Import, GenericMappingReadsTheNamedColumnsAndDropsNothing) {
  const std::string text = fixture("generic.csv");
  EXPECT_EQ(error_of([&] { detect_format(text); }),
            "unrecognised CSV headers: ['Site', 'Login', 'Secret', 'Link', 'Comment', 'OTP', 'Extra']");
  Json mapping = {{"service", "Site"},  {"username", "Login"}, {"password", "Secret"},
                  {"url", "Link"},      {"notes", "Comment"},  {"totp_secret", "OTP"}};
  ParsedImport got = parse_import(text, "GENERIC", mapping);
  EXPECT_EQ(got.format, "generic");
  ASSERT_EQ(got.records.size(), 2u);
  EXPECT_EQ(got.records[0], R("Home NAS", "admin", " nas pw ", "http://nas.local", "kept, exactly ",
                              "JBSWY3DPEHPK3PXP"));
  EXPECT_EQ(got.records[1], R("", "", ""));

  // A member without a column, with an empty one, or naming a missing column reads "".
  got = parse_import(text, "generic", Json{{"service", "Site"}, {"username", ""}, {"url", "Nope"}});
  EXPECT_EQ(got.records[0], R("Home NAS", "", ""));

  for (const Json& m : {Json(nullptr), Json::object()})
    EXPECT_EQ(error_of([&] { parse_import(text, "generic", m); }),
              "generic import requires a column mapping");
}

// ---------------------------------------------------------------- names and detection

TEST(Import, FormatNamesAndAliases) {
  EXPECT_EQ(FORMAT_NAMES.size(), 14u);
  for (const auto& [alias, format] : FORMAT_ALIASES)
    EXPECT_NE(std::find(FORMAT_NAMES.begin(), FORMAT_NAMES.end(), format), FORMAT_NAMES.end()) << alias;
  // Each name, in any letter case and with blanks around it, picks its format
  // for a file of that exporter.
  struct Case {
    std::string given, file, format;
  } cases[] = {{"chrome", "chrome.csv", "chromium"},   {"EDGE", "chrome.csv", "chromium"},
               {"Brave", "chrome.csv", "chromium"},    {"arc", "chrome.csv", "chromium"},
               {"google", "chrome.csv", "chromium"},   {" chrome", "chrome.csv", "chromium"},
               {"iCloud", "safari.csv", "safari"},     {"1Password", "onepassword.csv", "onepassword-csv"},
               {"KeePassXC", "keepassxc.csv", "keepass-csv"}, {"ProtonPass", "proton.csv", "proton"},
               {"bitwarden", "bitwarden.csv", "bitwarden-csv"},
               {"Bitwarden-JSON", "bitwarden.json", "bitwarden-json"},
               {"keepass-xml", "keepass.xml", "keepass-xml"},
               // Chrome's columns satisfy NordPass's signature as well.
               {"nordpass", "chrome.csv", "nordpass"},
               // no name, or an empty one, means detection
               {"", "chrome.csv", "chromium"},         {"  ", "firefox.csv", "firefox"}};
  for (const auto& c : cases) {
    ParsedImport got = parse_import(fixture(c.file), c.given);
    EXPECT_EQ(got.format, c.format) << c.given;
    EXPECT_FALSE(got.records.empty()) << c.given;
  }
}

TEST(Import, ANamedFormatMustBeKnownAndFitTheFile) {
  const std::string chrome = fixture("chrome.csv");
  const std::string unknown = error_of([&] { parse_import(chrome, "myspace"); });
  EXPECT_EQ(unknown.rfind("unknown import format 'myspace' — the formats are: chromium, firefox, ", 0), 0u)
      << unknown;
  for (const std::string& name : FORMAT_NAMES) EXPECT_NE(unknown.find(name), std::string::npos) << name;

  const std::string leave_out = "; leave out --format to detect the format";
  struct Case {
    std::string file, format, message;
  } cases[] = {
      {"chrome.csv", "safari",
       "the file's CSV headers do not match the safari format: it needs ['Title', 'URL', "
       "'Username', 'Password'], the file has ['name', 'url', 'username', 'password', 'note']" +
           leave_out},
      {"chrome.csv", "firefox",
       "the file's CSV headers do not match the firefox format: it needs ['url', 'username', "
       "'password', 'httpRealm'], the file has ['name', 'url', 'username', 'password', 'note']" +
           leave_out},
      // Chromium has two signatures; the message names the smaller.
      {"firefox.csv", "chrome",
       "the file's CSV headers do not match the chromium format: it needs ['name', 'url', "
       "'username', 'password'], the file has ['url', 'username', 'password', 'httpRealm', "
       "'formActionOrigin', 'guid', 'timeCreated', 'timeLastUsed', 'timePasswordChanged']" +
           leave_out},
      {"bitwarden.json", "bitwarden-csv", "the file is not a bitwarden-csv export: it is JSON, not CSV" + leave_out},
      {"keepass.xml", "keepassxc", "the file is not a keepass-csv export: it is XML, not CSV" + leave_out},
      {"bitwarden.csv", "bitwarden-json",
       "the file is not a bitwarden-json export: it is not a JSON object" + leave_out},
      {"keepassxc.csv", "keepass-xml", "the file is not a keepass-xml export: it is not XML" + leave_out},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of([&] { parse_import(fixture(c.file), c.format); }), c.message) << c.format;
}

TEST(Import, DetectionFollowsTheSignatureOrder) {
  struct Case {
    std::string header, format;
  } cases[] = {
      {"folder,favorite,type,name,login_uri,login_username,login_password", "bitwarden-csv"},
      {"Group,Title,Username,Password,URL", "keepass-csv"},
      // Safari's row comes before 1Password's: favourites and tags are not read
      {"Title,Username,Password,URL,Notes,OTPAuth,Favorite,Tags", "safari"},
      {"Title,Url,Username,Password,OTPAuth", "onepassword-csv"},
      {"url,username,password,totp,extra,name,grouping,fav", "lastpass"},
      {"url,username,password,httpRealm", "firefox"},
      {"name,url,username,password,totp", "proton"},
      {"username,title,password", "dashlane"},
      {"name,url,username,password,note", "chromium"},
      {"name,url,username,password", "chromium"},
      {" name , url ,username,\"password\"", "chromium"},  // names are trimmed
  };
  for (const auto& c : cases) EXPECT_EQ(detect_format(c.header + "\n"), c.format) << c.header;
  // Names are case-sensitive.
  EXPECT_EQ(error_of([] { detect_format("Name,URL,Username,Password\n"); }),
            "unrecognised CSV headers: ['Name', 'URL', 'Username', 'Password']");
}

TEST(Import, SafariStyleHeaderIgnoresFavouritesAndTags) {
  ParsedImport got = parse_import(
      "Title,Username,Password,URL,Notes,OTPAuth,Favorite,Tags\nT,u,p,https://t,,,true,a;b\n");
  EXPECT_EQ(got.format, "safari");
  ASSERT_EQ(got.records.size(), 1u);
  EXPECT_EQ(got.records[0], R("T", "u", "p", "https://t"));
}

TEST(Import, FirefoxRowWithHostnameUsesIt) {
  ParsedImport got = parse_import("hostname,url,username,password,httpRealm\nh.example,https://u,me,pw,\n,https://only-url,me,pw,\n");
  EXPECT_EQ(got.format, "firefox");
  ASSERT_EQ(got.records.size(), 2u);
  EXPECT_EQ(got.records[0]["service"], "h.example");
  EXPECT_EQ(got.records[1]["service"], "https://only-url");
}

TEST(Import, OnePasswordTagsAndFavourites) {
  const std::string head = "Title,Username,Password,OTPAuth,Tags,Favorite\n";
  struct Case {
    std::string tags, fav;
    Json expected_tags;
    bool expected_fav;
  } cases[] = {{"a;;b", "true", Json::array({"a", "b"}), true},
               {";a; b ;", "True", Json::array({"a", " b "}), true},
               {"", "1", Json::array(), true},
               {";;", "yes", Json::array(), false},
               {"solo", "TRUE", Json::array({"solo"}), false}};
  for (const auto& c : cases) {
    ParsedImport got = parse_import(head + "T,u,p,," + c.tags + "," + c.fav + "\n");
    ASSERT_EQ(got.records.size(), 1u);
    EXPECT_EQ(got.records[0]["tags"], c.expected_tags) << c.tags;
    EXPECT_EQ(got.records[0]["favourite"], c.expected_fav) << c.fav;
  }
}

TEST(Import, JsonDetection) {
  EXPECT_EQ(detect_format("  \n{\"items\": []}"), "bitwarden-json");
  EXPECT_EQ(detect_format("\xEF\xBB\xBF{\"items\": null}"), "bitwarden-json");
  EXPECT_EQ(error_of([] { detect_format("{\"folders\": []}"); }), "unrecognised JSON export");
  // Text that starts like JSON but does not parse fails with the reader's own error.
  std::string err = error_of([] { detect_format("{\"items\": [}"); });
  EXPECT_NE(err, "(no ValueError)");
  EXPECT_NE(err, "unrecognised JSON export");
  // A list is not an object: it is read as CSV.
  EXPECT_EQ(error_of([] { detect_format("[{\"items\": []}]\n"); }),
            "unrecognised CSV headers: ['[{\"items\": []}]']");
  EXPECT_EQ(error_of([] { detect_format("[1, 2]"); }), "unrecognised CSV headers: ['[1', '2]']");
  // Anything that begins with "<" is KeePass XML.
  EXPECT_EQ(detect_format(" <html>"), "keepass-xml");
}

// ---------------------------------------------------------------- the CSV reader

std::vector<std::vector<std::string>> rows_of(const CsvTable& t) {
  std::vector<std::vector<std::string>> out;
  for (std::size_t r = 0; r < t.size(); ++r) {
    std::vector<std::string> row;
    for (std::size_t c = 0; c < t.width(r); ++c) row.emplace_back(t.cell(r, c));
    out.push_back(row);
  }
  return out;
}

TEST(CsvReader, QuotingLineBreaksAndBlankLines) {
  using Rows = std::vector<std::vector<std::string>>;
  struct Case {
    std::string text;
    std::vector<std::string> headers;
    Rows rows;
  } cases[] = {
      {"a,b\n1,2\n", {"a", "b"}, {{"1", "2"}}},
      {"a,b\r\n1,2\r\n3,4", {"a", "b"}, {{"1", "2"}, {"3", "4"}}},
      {"a,b\r1,2\r", {"a", "b"}, {{"1", "2"}}},  // old Mac line ends
      {"a,b\n\"x,y\",\"say \"\"hi\"\"\"\n", {"a", "b"}, {{"x,y", "say \"hi\""}}},
      // line breaks inside quotes, whichever kind, read as "\n"
      {"a,b\n\"l1\r\nl2\rl3\nl4\",z\n", {"a", "b"}, {{"l1\nl2\nl3\nl4", "z"}}},
      // blank lines are skipped, blank-looking ones are not
      {"a,b\n\n1,2\n\r\n\n \n,\n", {"a", "b"}, {{"1", "2"}, {" "}, {"", ""}}},
      // short rows read "" for the missing cells; extra cells are dropped
      {"a,b,c\n1\n1,2,3,4,5\n", {"a", "b", "c"}, {{"1"}, {"1", "2", "3"}}},
      // a quote inside an unquoted field is a character; text after a closing quote joins
      {"a,b\nab\"c,\"q\"r\n", {"a", "b"}, {{"ab\"c", "qr"}}},
      {"a,b\n\"\",\n", {"a", "b"}, {{"", ""}}},
      // header names are trimmed (Unicode white space too), values are not
      {"\t a \xC2\xA0, b\xE3\x80\x80\n x , y \n", {"a", "b"}, {{" x ", " y "}}},
      // a byte-order mark is not part of the first name
      {"\xEF\xBB\xBFname,url\nn,u\n", {"name", "url"}, {{"n", "u"}}},
      // a blank first line gives no header names
      {"\nname,url\n", {}, {{}}},
      {"only-header", {"only-header"}, {}},
      {"\"multi\nline header\",x\n", {"multi\nline header", "x"}, {}},
  };
  for (const auto& c : cases) {
    CsvTable t = _rows_from_csv(c.text);
    EXPECT_EQ(t.headers, c.headers) << c.text;
    EXPECT_EQ(rows_of(t), c.rows) << c.text;
  }
}

TEST(CsvReader, LookupByName) {
  CsvTable t = _rows_from_csv("a,b,a\n1,2,3\n4\n");
  EXPECT_EQ(t.get(0, "a"), "3");  // a repeated name reads its last column
  EXPECT_EQ(t.get(0, "b"), "2");
  EXPECT_EQ(t.get(1, "b"), "");   // short row
  EXPECT_EQ(t.get(0, "zzz"), "");
}

TEST(CsvReader, Errors) {
  EXPECT_EQ(error_of([] { _rows_from_csv(""); }), "CSV has no header row");
  EXPECT_EQ(error_of([] { _rows_from_csv("\xEF\xBB\xBF"); }), "CSV has no header row");
  EXPECT_EQ(error_of([] { parse_import(""); }), "CSV has no header row");
  EXPECT_EQ(error_of([] { parse_import("\n\n"); }), "unrecognised CSV headers: []");
  EXPECT_EQ(error_of([] { _rows_from_csv("a,b\n1,\"open\n2,3\n"); }),
            "CSV has a quoted field that is never closed (it opens on line 2)");
  // Names with quotes or control characters stay on one line in the message.
  EXPECT_EQ(error_of([] { detect_format("\"it's\",\"x\ny\",\"a\\b\"\n"); }),
            "unrecognised CSV headers: [\"it's\", 'x\\ny', 'a\\\\b']");
}

// ---------------------------------------------------------------- Bitwarden JSON

TEST(BitwardenJson, ItemTypesAndOddButValidValues) {
  auto parse = [](const std::string& items) { return parse_bitwarden_json("{\"items\": [" + items + "]}"); };
  // A type-2 item that does carry a login is read; type 1 with an empty login is too.
  auto got = parse(R"({"type": 2, "name": "n", "login": {"username": "u"}}, {"type": 1, "name": "e", "login": {}},
                      {"type": 2, "name": "skip", "login": {}}, {"type": "1", "name": "skip too"})");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], R("n", "u", ""));
  EXPECT_EQ(got[1], R("e", "", ""));
  // Numbers and booleans where texts belong read as their JSON text; favourite is truthiness.
  got = parse(R"({"name": 42, "favorite": "yes", "login": {"password": true, "uris": [{"uri": null}]}})");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], R("42", "", "true", "", "", "", Json::array(), true));
  // Repeated keys: the last one counts.
  got = parse(R"({"name": "first", "name": "second", "login": {"username": "a", "username": "b"}})");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["service"], "second");
  EXPECT_EQ(got[0]["username"], "b");
  // No items, or items null: no records.
  EXPECT_TRUE(parse_bitwarden_json("{}").empty());
  EXPECT_TRUE(parse_bitwarden_json("{\"items\": null}").empty());
  // Explicitly named, as the user asked.
  EXPECT_EQ(parse_import("{\"items\": [{\"name\": \"x\"}]}", "Bitwarden-JSON").records.size(), 1u);
}

TEST(BitwardenJson, WrongShapesAreRefusedWholly) {
  const char* bad[] = {
      "[]",
      "\"text\"",
      "{\"items\": {}}",
      "{\"items\": 5}",
      "{\"items\": [{\"name\": \"ok\"}, \"not an item\"]}",
      "{\"items\": [{\"login\": \"x\"}]}",
      "{\"items\": [{\"login\": [1]}]}",
      "{\"items\": [{\"login\": {\"uris\": {\"uri\": \"u\"}}}]}",
      "{\"items\": [{\"login\": {\"uris\": [\"https://u\"]}}]}",
      "{\"items\": [{\"name\": {\"a\": 1}}]}",
      "{\"items\": [{\"login\": {\"password\": [\"p\"]}}]}",
      "{\"folders\": {}, \"items\": []}",
      "{\"folders\": [\"Social\"], \"items\": []}",
      "{\"items\": [{\"name\": \"n\", \"fields\": {\"PIN\": 1}}]}",
      "{\"items\": [{\"name\": \"n\", \"fields\": [\"PIN: 1\"]}]}",
      "{\"items\": [{\"login\": {\"uris\": [{\"uri\": \"a\"}, 5]}}]}",
  };
  for (const char* text : bad)
    EXPECT_EQ(error_of([&] { parse_bitwarden_json(text); }), "unrecognised JSON export") << text;
}

// Folders, custom fields and further URIs, in the forms an export has them.
TEST(BitwardenJson, FoldersFieldsAndFurtherUris) {
  const auto got = parse_bitwarden_json(R"({
    "folders": [{"id": "f1", "name": " Work "}, {"id": "f2", "name": ""}],
    "items": [
      {"name": "a", "folderId": "f1", "notes": null,
       "fields": [{"name": "PIN", "value": "1", "type": 1}, {"name": "Linked", "value": null, "type": 3},
                  {"name": "Flag", "value": "true", "type": 2}],
       "login": {"uris": [null, {"uri": "https://second/"}]}},
      {"name": "b", "folderId": "gone",
       "login": {"uris": [{"uri": "https://one/"}, {"uri": ""}, {"uri": "https://three/"}]}},
      {"name": "c", "folderId": "f2", "notes": "n", "fields": []}
    ]})");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], R("a", "", "", "https://second/", "PIN: 1\nFlag: true", "", Json::array({"Work"})));
  EXPECT_EQ(got[1], R("b", "", "", "https://one/", "URL 3: https://three/"));  // an unknown folder: no tag
  EXPECT_EQ(got[2], R("c", "", "", "", "n"));         // nor does one without a name
  // The CSV export: the folder is a tag, the fields column follows the notes.
  const ParsedImport csv = parse_import(
      "folder,favorite,type,name,notes,fields,login_uri,login_username,login_password,login_totp\n"
      "Work,,login,x,note,\"PIN: 1\nFlag: true\",,u,p,\n,,login,y,,PIN: 2,,u,p,\n");
  ASSERT_EQ(csv.records.size(), 2u);
  EXPECT_EQ(csv.records[0], R("x", "u", "p", "", "note\nPIN: 1\nFlag: true", "", Json::array({"Work"})));
  EXPECT_EQ(csv.records[1], R("y", "u", "p", "", "PIN: 2"));
}

TEST(BitwardenJson, MalformedAndDeepJsonFailCleanly) {
  for (std::string text : {std::string("{\"items\": [}"), std::string("{\"items\": \"\xff\"}"),
                           std::string("{\"items\": []} trailing"), std::string("{\"items\": [1e999999]}")}) {
    std::string err = error_of([&] { parse_bitwarden_json(text); });
    EXPECT_NE(err, "(no ValueError)") << text;
  }
  // Nesting far deeper than any export: refused, not a stack overflow.
  std::string deep = "{\"items\": [{\"name\": \"x\", \"junk\": " + std::string(200000, '[') +
                     std::string(200000, ']') + "}]}";
  EXPECT_NE(error_of([&] { parse_import(deep); }), "(no ValueError)");
}

// ---------------------------------------------------------------- KeePass XML

TEST(KeePassXml, FirstGroupAndNesting) {
  // The root element counts; only the first group and its descendants are read.
  auto got = parse_keepass_xml(
      "<Group><Name>Root</Name><Entry><String><Key>Title</Key><Value>a</Value></String></Entry></Group>"
      "<Group><Entry><String><Key>Title</Key><Value>not read</Value></String></Entry></Group>");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], R("a", "", ""));
  // A document without a Group gives no records.
  EXPECT_TRUE(parse_keepass_xml("<KeePassFile><Meta/></KeePassFile>").empty());
  // The first Group may sit anywhere, even deep in unrelated elements.
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "<a>";
  deep += "<Group><Entry><String><Key>UserName</Key><Value>u</Value></String></Entry></Group>";
  for (int i = 0; i < 100000; ++i) deep += "</a>";
  EXPECT_EQ(parse_import(deep).records.size(), 1u);
}

TEST(KeePassXml, GroupsNestedBeyondTheLimitAreRefused) {
  auto nested = [](std::size_t levels) {
    std::string xml = "<Group>";
    for (std::size_t i = 0; i < levels; ++i) xml += "<Group><Name>g</Name>";
    xml += "<Entry><String><Key>Title</Key><Value>t</Value></String></Entry>";
    for (std::size_t i = 0; i < levels; ++i) xml += "</Group>";
    return xml + "</Group>";
  };
  auto got = parse_keepass_xml(nested(MAX_KEEPASS_GROUP_DEPTH));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["tags"].size(), MAX_KEEPASS_GROUP_DEPTH);
  EXPECT_EQ(error_of([&] { parse_keepass_xml(nested(MAX_KEEPASS_GROUP_DEPTH + 1)); }),
            "KeePass groups are nested more than 64 levels deep");
  EXPECT_EQ(error_of([&] { parse_keepass_xml(nested(5000)); }),
            "KeePass groups are nested more than 64 levels deep");
}

TEST(KeePassXml, DoctypeAndEntitiesAreNeverExpanded) {
  const std::string doctype_msg = "XML with a document type declaration (DOCTYPE) is not accepted for import";
  const char* refused[] = {
      // external entity: would read a local file
      "<?xml version=\"1.0\"?><!DOCTYPE Group [<!ENTITY xxe SYSTEM \"file:///etc/passwd\">]>"
      "<Group><Entry><String><Key>Title</Key><Value>&xxe;</Value></String></Entry></Group>",
      // parameter entity fetching a remote document
      "<!DOCTYPE Group [<!ENTITY % remote SYSTEM \"http://127.0.0.1:9/evil.dtd\"> %remote;]><Group/>",
      // exponential expansion
      "<!DOCTYPE lolz [<!ENTITY lol \"lol\"><!ENTITY lol2 \"&lol;&lol;&lol;&lol;&lol;\">"
      "<!ENTITY lol3 \"&lol2;&lol2;&lol2;&lol2;&lol2;\">]><Group><Entry><String><Key>Title</Key>"
      "<Value>&lol3;</Value></String></Entry></Group>",
      "<!DOCTYPE Group SYSTEM \"http://127.0.0.1:9/x.dtd\"><Group/>",
  };
  for (const char* xml : refused) EXPECT_EQ(error_of([&] { parse_keepass_xml(xml); }), doctype_msg) << xml;
  EXPECT_EQ(error_of([&] { parse_import(refused[0]); }), doctype_msg);
}

TEST(KeePassXml, ReferencesInText) {
  auto title = [](const std::string& value) {
    return "<Group><Entry><String><Key>Title</Key><Value>" + value + "</Value></String></Entry></Group>";
  };
  struct Case {
    std::string value, service;
  } ok[] = {{"&lt;&gt;&amp;&apos;&quot;", "<>&'\""},
            {"&#65;&#x42;&#x4a;", "ABJ"},
            {"&#x1F600; &#233;", "😀 é"},
            {"<![CDATA[&#0; &xxe; stay as written]]>", "&#0; &xxe; stay as written"}};
  for (const auto& c : ok) {
    auto got = parse_keepass_xml(title(c.value));
    ASSERT_EQ(got.size(), 1u) << c.value;
    EXPECT_EQ(got[0]["service"], c.service) << c.value;
  }
  // References the XML rules forbid, or that only a DOCTYPE could declare, are
  // refused instead of turning into broken UTF-8 or a value cut short.
  struct Bad {
    std::string value, message;
  } bad[] = {{"a &xxe; b", "undefined entity &xxe;"},
             {"&#xD800;", "reference to an invalid character &#xD800;"},
             {"x&#0;y", "reference to an invalid character &#0;"},
             {"&#1114112;", "reference to an invalid character &#1114112;"},
             {"&#X43;", "reference to an invalid character &#X43;"},  // the x is lower case
             {"&#x;", "reference to an invalid character &#x;"},
             {"fish & chips", "'&' does not start a reference"},
             {std::string("nul\0byte", 8), "NUL character"}};
  for (const auto& c : bad) {
    std::string err = error_of([&] { parse_keepass_xml(title(c.value)); });
    EXPECT_EQ(err.rfind("XML is not well-formed: " + c.message + " (line 1, column ", 0), 0u) << err;
  }
}

TEST(KeePassXml, MalformedXmlFailsWithTheReadersError) {
  struct Case {
    std::string xml, starts;
  } cases[] = {{"<Group><Entry></Group>", "XML is not well-formed: "},
               {"<Group>\n<Name>x</Nam>\n</Group>", "XML is not well-formed: "},
               {"<", "XML is not well-formed: "},
               {"<!-- only a comment -->", "XML is not well-formed: "}};
  for (const auto& c : cases) {
    std::string err = error_of([&] { parse_import(c.xml); });
    EXPECT_EQ(err.rfind(c.starts, 0), 0u) << err;
    EXPECT_NE(err.find("(line "), std::string::npos) << err;
  }
  EXPECT_NE(error_of([] { parse_keepass_xml("<Group>\n<Name>x</Nam>\n</Group>"); }).find("line 2"),
            std::string::npos);
}

// ---------------------------------------------------------------- size limits

TEST(ImportLimits, OversizedInputIsRefusedBeforeParsing) {
  std::string huge(MAX_IMPORT_BYTES + 1, 'a');
  EXPECT_EQ(error_of([&] { parse_import(huge); }), "import file is too large (the limit is 64 MiB)");
  EXPECT_EQ(error_of([&] { parse_import(huge, "keepass-xml"); }),
            "import file is too large (the limit is 64 MiB)");

  std::string rows = "name,url,username,password\n";
  for (std::size_t i = 0; i <= MAX_IMPORT_RECORDS; ++i) rows += "s,,u,p\n";
  EXPECT_EQ(error_of([&] { parse_import(rows); }), "import file holds more than 100000 records");

  std::string wide;
  for (std::size_t i = 0; i <= MAX_CSV_COLUMNS; ++i) wide += "c,";
  EXPECT_EQ(error_of([&] { parse_import(wide); }), "CSV has more than 1000 columns");

  std::string items = "{\"items\": [";
  for (std::size_t i = 0; i <= MAX_IMPORT_RECORDS; ++i) items += i ? ",{}" : "{}";
  EXPECT_EQ(error_of([&] { parse_import(items + "]}"); }), "import file holds more than 100000 records");
}

TEST(ImportLimits, ReadImportFile) {
  TempDir dir;
  write_file(dir.file("ok.csv"), "name,url,username,password\n");
  EXPECT_EQ(read_import_file(dir.file("ok.csv")), "name,url,username,password\n");

  try {
    read_import_file(dir.file("missing.csv"));
    FAIL();
  } catch (const FileError& e) {
    EXPECT_EQ(std::string(e.what()), "cannot read import file " + dir.file("missing.csv") +
                                         ": No such file or directory");
  }
  EXPECT_THROW(read_import_file(dir.path()), FileError);  // a directory

  write_file(dir.file("latin1.csv"), "name\nCaf\xe9\n");
  EXPECT_EQ(error_of([&] { read_import_file(dir.file("latin1.csv")); }),
            "import file " + dir.file("latin1.csv") + " is not valid UTF-8 text (invalid byte at offset 8)");

  // A sparse file over the limit is refused without being read.
  {
    std::ofstream(dir.file("big.csv")).close();
    ASSERT_EQ(truncate(dir.file("big.csv").c_str(), static_cast<off_t>(MAX_IMPORT_BYTES + 1)), 0);
  }
  EXPECT_EQ(error_of([&] { read_import_file(dir.file("big.csv")); }),
            "import file is too large (the limit is 64 MiB)");
  // A device that never ends is not a regular file and is refused before any read.
  try {
    read_import_file("/dev/zero");
    ADD_FAILURE() << "/dev/zero was read";
  } catch (const FileError& e) {
    EXPECT_EQ(std::string(e.what()), "cannot read import file /dev/zero: not a regular file");
  }
}

// A database file or another binary export is not a text export: the message
// says how to make one instead of pointing at an invalid byte.
TEST(ImportLimits, BinaryFilesAreRefusedWithAHint) {
  TempDir dir;
  const std::string kdbx = std::string(TARNU_FIXTURES_DIR) + "/import/keepassxc/database.kdbx";
  const std::string hint = "export your passwords to CSV, JSON or XML first and import that file";
  struct Case {
    std::string name, bytes, message;
  };
  const Case cases[] = {
      {"full.kdbx", slurp(kdbx).value_or(""),
       "is a KeePass database (.kdbx), which cannot be read directly: export it to CSV or XML first "
       "(KeePassXC: Database > Export, or keepassxc-cli export -f xml DATABASE > export.xml) and "
       "import that file"},
      {"old.kdb", std::string("\x03\xd9\xa2\x9a\x65\xfb\x4b\xb5rest", 12),
       "is a KeePass database (.kdbx), which cannot be read directly: export it to CSV or XML first "
       "(KeePassXC: Database > Export, or keepassxc-cli export -f xml DATABASE > export.xml) and "
       "import that file"},
      {"export.1pux", std::string("PK\x03\x04\x14\x00", 6), "is a ZIP archive, not a text export: " + hint},
      {"export.csv.gz", std::string("\x1f\x8b\x08\x00", 4), "is a gzip archive, not a text export: " + hint},
      {"nul.csv", std::string("name,url\n\0\0", 11), "is a binary file, not a text export: " + hint},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.bytes.empty());
    write_file(dir.file(c.name), c.bytes);
    EXPECT_EQ(error_of([&] { read_import_file(dir.file(c.name)); }),
              "import file " + dir.file(c.name) + " " + c.message);
  }
}

TEST(ImportLimits, Utf8Validation) {
  struct Case {
    std::string text;
    std::optional<std::size_t> bad;
  } cases[] = {{"plain", std::nullopt},
               {"é€𝄞", std::nullopt},
               {"a\xC0\xAF", 1},              // overlong
               {"ab\xED\xA0\x80", 2},         // surrogate
               {"\xF4\x90\x80\x80", 0},       // past U+10FFFF
               {"abc\xE2\x82", 3},            // cut short
               {"\x80", 0}};
  for (const auto& c : cases) EXPECT_EQ(_first_invalid_utf8(c.text), c.bad) << c.text;
}


// ---------------------------------------------------------------- Tarnu's own export

// An export written by the engine reads back as the same logins, quoting and
// all, so a user can move a vault through its CSV export.
TEST(Import, TarnusOwnCsvExportImportsBack) {
  TempDir dir;
  const std::string vault = dir.file("vault.tarnu");
  const std::string csv = dir.file("tarnu_export.csv");
  {
    Tarnu t("correct horse battery", "pbkdf2", vault);
    t.add_entry(make_entry("github", Json{{"username", "me"}, {"password", "p\"q,r"},
                                          {"url", "https://github.com"},
                                          {"notes", "line one\nline two"}}));
    t.add_entry(make_entry("b\u00e4nk", Json{{"password", " spaced "}, {"notes", "a, b"}}));
    ASSERT_TRUE(t.export_vault_to_csv(csv).first);
  }
  ParsedImport got = parse_import(read_import_file(csv));
  EXPECT_EQ(got.format, "tarnu-csv");
  ASSERT_EQ(got.records.size(), 2u);
  EXPECT_EQ(got.records[0], R("github", "me", "p\"q,r", "https://github.com", "line one\nline two"));
  EXPECT_EQ(got.records[1], R("b\u00e4nk", "", " spaced ", "", "a, b"));

  // A TOTP column, when present, fills the secret; the column order does not matter.
  got = parse_import("Notes,URL,Password,Username,Service,TOTP\r\nn,u,p,me,site,JBSWY3DPEHPK3PXP\r\n");
  EXPECT_EQ(got.format, "tarnu-csv");
  ASSERT_EQ(got.records.size(), 1u);
  EXPECT_EQ(got.records[0], R("site", "me", "p", "u", "n", "JBSWY3DPEHPK3PXP"));
  // Without every one of the five columns it is not Tarnu's export.
  EXPECT_EQ(error_of([] { detect_format("Service,Username,Password,URL\n"); }),
            "unrecognised CSV headers: ['Service', 'Username', 'Password', 'URL']");
}

}  // namespace

