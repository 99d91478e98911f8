// Import of files written by the real programs: KeePassXC 2.7.4's CSV and XML
// exports (made by keepassxc-cli, tests/fixtures/import/make_keepassxc_exports.sh),
// their TOTP secrets checked against codes from oathtool, and the other forms
// of KeePass-family TOTP, tags and Recycle Bins.
#include "importers/importers.h"
#include "support/import_records.h"
#include "tarnu/tarnu.h"
#include "totp/totp.h"

using namespace tarnu;
using namespace tarnu::test;

namespace {

// ---------------------------------------------------------------- real KeePassXC exports

// tests/fixtures/import/keepassxc/: a database built by keepassxc-cli 2.7.4 and
// exported by it to CSV and XML (make_keepassxc_exports.sh). Six live entries
// in nested groups, four with TOTP (6 digits/30 s, 8 digits/60 s, SHA-256, and
// KeePass 2's TimeOtp-* fields), tags, custom attributes, two entries in the
// Recycle Bin.
class KeePassXcExport : public ::testing::Test {
 protected:
  static Json find(const std::vector<Json>& records, const std::string& service) {
    for (const Json& r : records)
      if (r["service"] == service) return r;
    return nullptr;
  }
  // The codes oathtool gives at 1767225600 for each token's key and parameters
  // (oathtool --totp[=sha256] -d DIGITS -s PERIOD -b -N @1767225600 KEY).
  static void expect_codes(const std::vector<Json>& records, bool with_timeotp) {
    const std::pair<const char*, const char*> codes[] = {
        {"GitHub", "260025"}, {"Jira", "10680438"}, {"Bank", "83594141"}, {"Legacy VPN", "81193177"}};
    for (const auto& [service, code] : codes) {
      if (!with_timeotp && std::string(service) == "Legacy VPN") continue;
      SCOPED_TRACE(service);
      EXPECT_EQ(totp::totp_now(find(records, service)["totp_secret"].get<std::string>(), 1767225600), code);
    }
  }
};

// What each export holds. The XML carries more than the CSV: KeePassXC 2.7.4's
// CSV has no column for tags, custom attributes or KeePass 2's TOTP fields.
std::vector<Json> expected_records(bool xml) {
  auto tags = [&](Json groups, Json own) {
    if (xml)
      for (const Json& t : own) groups.push_back(t);
    return groups;
  };
  return {
      R("Email", "alice@example.com", "p\"w,1 ü", "https://mail.example.com/",
        "Zeile 1\nÜber, \"quoted\", and more"),
      R("GitHub", "alice@example.com", "gh-made-up-1", "https://github.com/", "",
        "otpauth://totp/GitHub:alice%40example.com?secret=JBSWY3DPEHPK3PXP&period=30&digits=6&issuer=GitHub",
        tags({"Internet"}, {"dev", "work"})),
      R("Jira", "bob", "jira-made-up-2", "https://jira.example.com/", "",
        "otpauth://totp/Jira:bob?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ&period=60&digits=8&issuer=Jira",
        Json::array({"Internet"})),
      // Custom attributes follow the notes; a tag is kept as the file spells it.
      R("Mastodon", "carol", "masto-made-up-3", "https://social.example/",
        xml ? "main account\nPIN: 4321\nRecovery email: carol@example.org" : "main account", "",
        tags({"Internet", "Social"}, {"social"})),
      // The CSV writes the key's padding, percent-escaped.
      R("Bank", "dave", "bank-made-up-4", "https://bank.example/", "",
        std::string("otpauth://totp/Bank:dave?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZA") +
            (xml ? "" : "%3D%3D%3D%3D") + "&period=30&digits=8&issuer=Bank&algorithm=SHA256",
        tags({"Work"}, {"finance"})),
      // KeePass 2's TimeOtp-* fields become one URI with their parameters.
      R("Legacy VPN", "eve", "vpn-made-up-5", "", "",
        xml ? "otpauth://totp/Legacy%20VPN%3Aeve?secret=JBSWY3DPEHPK3PXP&algorithm=SHA256&digits=8&period=60"
            : "",
        Json::array({"Work"})),
  };
}

TEST_F(KeePassXcExport, TotpTagsCustomFieldsAndTheRecycleBinLeftOut) {
  for (bool xml : {false, true}) {
    SCOPED_TRACE(xml ? "XML" : "CSV");
    const ParsedImport got = parse_import(fixture(xml ? "keepassxc/export.xml" : "keepassxc/export.csv"));
    EXPECT_EQ(got.format, xml ? "keepass-xml" : "keepass-csv");
    EXPECT_EQ(got.deleted, 2u);
    EXPECT_EQ(dumps(Json(got.records)), dumps(Json(expected_records(xml))));
    expect_codes(got.records, xml);
  }
}

// Forms of the same data that other KeePass-family files use.
TEST(KeePassXml, TotpFormsRecycleBinAndTags) {
  auto entry = [](const std::string& strings, const std::string& extra = "") {
    return "<Entry>" + extra + "<String><Key>Title</Key><Value>T</Value></String>" + strings + "</Entry>";
  };
  auto kv = [](const std::string& k, const std::string& v) {
    return "<String><Key>" + k + "</Key><Value>" + v + "</Value></String>";
  };
  struct Case {
    std::string what, body, totp, notes;
    Json tags;
  };
  const Case cases[] = {
      {"a bare key in otp", entry(kv("otp", " JBSWY3DPEHPK3PXP ")), "JBSWY3DPEHPK3PXP", "", Json::array()},
      {"older KeePassXC seed and settings",
       entry(kv("TOTP Seed", "JBSWY3DPEHPK3PXP") + kv("TOTP Settings", "60;8")),
       "otpauth://totp/T?secret=JBSWY3DPEHPK3PXP&digits=8&period=60", "", Json::array()},
      {"Steam codes cannot be made: the fields stay as notes",
       entry(kv("TOTP Seed", "JBSWY3DPEHPK3PXP") + kv("TOTP Settings", "30;S")), "",
       "TOTP Seed: JBSWY3DPEHPK3PXP\nTOTP Settings: 30;S", Json::array()},
      {"TimeOtp defaults", entry(kv("TimeOtp-Secret-Base32", "JBSWY3DPEHPK3PXP")),
       "otpauth://totp/T?secret=JBSWY3DPEHPK3PXP", "", Json::array()},
      {"a TimeOtp key in another encoding stays a field", entry(kv("TimeOtp-Secret-Hex", "48656c6c6f")), "",
       "TimeOtp-Secret-Hex: 48656c6c6f", Json::array()},
      {"KeePass 2 tags with ; and blanks, repeats dropped", entry("", "<Tags> a ; b;a,,</Tags>"), "", "",
       Json::array({"a", "b"})},
      {"an empty custom field adds no line", entry(kv("Empty", "") + kv("Notes", "n")), "", "n",
       Json::array()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto got = parse_keepass_xml("<Group>" + c.body + "</Group>");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["totp_secret"], c.totp);
    EXPECT_EQ(got[0]["notes"], c.notes);
    EXPECT_EQ(got[0]["tags"], c.tags);
  }

  // The Recycle Bin is the group the Meta names, wherever it is and whatever
  // it is called; entries below it, at any depth, are left out and counted.
  const std::string doc =
      "<KeePassFile><Meta><RecycleBinUUID>BIN=</RecycleBinUUID></Meta><Root><Group><Name>Root</Name>"
      "<Group><UUID>BIN=</UUID><Name>Papierkorb</Name>" + entry("") +
      "<Group><Name>Sub</Name>" + entry("") + entry("") + "</Group></Group>"
      "<Group><UUID>OTHER=</UUID><Name>Recycle Bin</Name>" + entry("") + "</Group>"
      "</Group></Root></KeePassFile>";
  ParsedImport got = parse_import(doc);
  EXPECT_EQ(got.deleted, 3u);
  ASSERT_EQ(got.records.size(), 1u);
  EXPECT_EQ(got.records[0]["tags"], Json::array({"Recycle Bin"}));
  // An all-zero bin id names no group.
  got = parse_import("<KeePassFile><Meta><RecycleBinUUID>AAAAAAAAAAAAAAAAAAAAAA==</RecycleBinUUID></Meta>"
                     "<Root><Group><Group><UUID>AAAAAAAAAAAAAAAAAAAAAA==</UUID>" + entry("") +
                     "</Group></Group></Root></KeePassFile>");
  EXPECT_EQ(got.deleted, 0u);
  EXPECT_EQ(got.records.size(), 1u);
}

TEST(Import, KeePassXcCsvRecycleBinAndTagsColumn) {
  const ParsedImport got = parse_import(
      "\"Group\",\"Title\",\"Username\",\"Password\",\"Tags\"\n"
      "\"Root/Recycle Bin\",\"gone\",\"u\",\"p\",\"\"\n"
      "\"Root/Recycle Bin/Deeper\",\"gone too\",\"u\",\"p\",\"\"\n"
      "\"Root/Recycle Bins\",\"kept\",\"u\",\"p\",\"x, y;x\"\n"
      "\"Recycle Bin\",\"a root called so\",\"u\",\"p\",\"\"\n");
  EXPECT_EQ(got.deleted, 2u);
  ASSERT_EQ(got.records.size(), 2u);
  EXPECT_EQ(got.records[0]["tags"], Json::array({"Recycle Bins", "x", "y"}));
  EXPECT_EQ(got.records[1]["tags"], Json::array());
}

// Into a vault: the codes the entries then show are the ones the service
// expects, and importing the same export again changes nothing.
TEST(KeePassXcIntoVault, CodesMatchAndAReimportChangesNothing) {
  TempDir dir;
  Tarnu vault(kPassword, "argon2id", dir.file("vault.tarnu"));
  const ParsedImport xml = parse_import(fixture("keepassxc/export.xml"));
  Json stats = vault.import_entries(xml.records);
  EXPECT_EQ(stats["added"], 6);
  EXPECT_EQ(vault.totp_for("Jira", std::nullopt, 1767225600), "10680438");
  EXPECT_EQ(vault.totp_for("Bank", std::nullopt, 1767225600), "83594141");
  EXPECT_EQ(vault.totp_parameters("Bank"), (totp::TotpParams{"SHA256", 8, 30}));
  EXPECT_EQ(vault.totp_parameters("Legacy VPN"), (totp::TotpParams{"SHA256", 8, 60}));
  EXPECT_EQ(vault.totp_parameters("GitHub"), totp::TotpParams{});
  const std::string before = slurp(dir.file("vault.tarnu")).value_or("");
  stats = vault.import_entries(xml.records, "overwrite");
  EXPECT_EQ(stats["duplicates"], 6);
  EXPECT_EQ(slurp(dir.file("vault.tarnu")).value_or(""), before);
}

}  // namespace
