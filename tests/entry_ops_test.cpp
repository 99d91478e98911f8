// Entry operations of the engine: edit, delete, search, generate, save, look up,
// TOTP lookup and CSV export — each checked in memory and on disk.
#include <sys/stat.h>

#include <map>
#include <set>

#include "support/test_util.h"
#include "base/fileio.h"
#include "tarnu/internal.h"
#include "tarnu/key_slots.h"
#include "tarnu/envelope.h"
#include "tarnu/tarnu.h"
#include "base/text.h"

using namespace tarnu;
using tarnu::test::TempDir;
using tarnu::test::file_mode;
using tarnu::test::kPassword;
using tarnu::test::slurp;
using tarnu::test::write_file;

namespace {

// The SHA-1 test secret of RFC 6238 in base32, so the expected codes in TotpLookup can come from
// the RFC's table. The search test also queries its first eight characters, so the two must change
// together.
const std::string kRfcSecret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
// 26 lower-case letters, 26 capitals, 10 digits and 32 punctuation marks make 94 characters, with
// no space. The uniformity test splits this string at index 68, so the order matters there as well
// as the content.
const std::string kAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
    "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~";

// Each test gets its own directory and vault, because GoogleTest builds a new fixture object per
// test. Members initialise in declaration order, and path needs dir while vault needs path, so
// these three lines cannot be reordered.
class EntryVault : public ::testing::Test {
 protected:
  TempDir dir;
  std::string path = dir.file("vault.tarnu");
  // Constructing the vault creates no file. SavePasswordUpdatesOrAdds relies on this when it
  // expects the path to be absent after a refused first call.
  Tarnu vault{kPassword, "argon2id", path};

  // The service argument overwrites any "service" key in fields. The result is what add_entry
  // returns, and tests take the new entry's "id" from it.
  Json add(const std::string& service, Json fields = Json::object()) {
    fields["service"] = service;
    return vault.add_entry(fields);
  }
  // A file that cannot be read gives "", the same as an empty one, so comparing two results proves
  // something only if the file existed.
  std::string bytes() { return slurp(path).value_or(""); }
  // The on-disk record of an entry id (null when absent).
  Json disk_record(const std::string& id) {
    // Parses the raw file without a password, so a test can see whether a record or its totp field
    // is stored at all, whatever the engine holds in memory.
    const Json doc = json_loads(bytes());
    for (const Json& rec : doc["entries"])
      if (rec["id"] == id) return rec;
    return nullptr;
  }
  // Gives "service/username" in the order received, so comparisons check order as well as content.
  // An empty username leaves the slash at the end, as in "github/".
  std::vector<std::string> services(const std::vector<Json>& entries) {
    std::vector<std::string> out;
    for (const Json& e : entries) out.push_back(json_str(e, "service") + "/" + json_str(e, "username"));
    return out;
  }
  // Makes the next save fail: another process replaced the file meanwhile.
  std::string replace_file_behind_the_vault() {
    // A trailing space changes the bytes but not the JSON they hold, so a refused save must come
    // from noticing the change and not from an unreadable file. The new bytes are returned so that
    // the test can check they were not overwritten.
    std::string other = bytes() + " ";
    write_file(path, other);
    return other;
  }
};

// ---- update_entry

TEST_F(EntryVault, UpdatePasswordDateFollowsRealChangesOnly) {
  // The times are set far in the past so that any restamping shows. Later checks use "at least
  // start", since an edit may fall within the same clock tick.
  Json e = add("svc", {{"password", "old"}, {"created", 1000}, {"updated", 1000}, {"password_set_at", 1000}});
  const int64_t start = _now();

  // Storing the same password again counts as an edit, so updated moves, but password_set_at must
  // stay at 1000 or the password would look newer than it is.
  Json same = vault.update_entry("svc", std::nullopt, {{"password", "old"}});
  EXPECT_EQ(same["password_set_at"], 1000);
  EXPECT_GE(same["updated"].get<int64_t>(), start);

  // A real change moves both dates, and they must be equal: one edit carries one time.
  Json changed = vault.update_entry("svc", std::nullopt, {{"password", "new"}});
  EXPECT_GE(changed["password_set_at"].get<int64_t>(), start);
  EXPECT_EQ(changed["updated"], changed["password_set_at"]);

  // Names outside the editable fields change nothing but the modification time.
  Json before = vault.get_entry("svc");
  Json after = vault.update_entry(
      "svc", std::nullopt,
      {{"id", "feed"}, {"created", 5}, {"updated", 6}, {"password_set_at", 7}, {"colour", "red"}});
  for (const char* k : {"id", "created", "password_set_at", "password", "service"})
    EXPECT_EQ(after[k], before[k]) << k;
  EXPECT_FALSE(after.contains("colour"));
  // The size catches any stray key, not just colour. It has to be adjusted when entries gain or
  // lose a field.
  EXPECT_EQ(after.size(), 13u);
  EXPECT_EQ(after["id"], e["id"]);
}

TEST_F(EntryVault, UpdateStoresFieldsAndTheyPersist) {
  add("svc", {{"username", "me"}, {"url", "https://a.example"}, {"tags", {"a"}}});
  add("other", {{"username", "me"}});
  Json tags = Json::array({"work", "2fa"});
  Json out = vault.update_entry("svc", "me",
                                {{"url", "https://b.example"}, {"notes", "n"}, {"tags", tags},
                                 {"favourite", true}, {"rotate_days", 30}});
  EXPECT_EQ(out["url"], "https://b.example");
  EXPECT_EQ(out["tags"], tags);
  EXPECT_EQ(out["favourite"], true);
  EXPECT_EQ(out["rotate_days"], 30);
  // Not otherwise validated: a service may be emptied or duplicate another pair.
  vault.update_entry("other", std::nullopt, {{"service", "svc"}});
  EXPECT_EQ(services(vault.list_entries()), (std::vector<std::string>{"svc/me", "svc/me"}));
  // Both entries are now svc/me, so this reaches the first in vault order, the one given 30 above.
  // Null unsets the period, which the reopened vault confirms below.
  vault.update_entry("svc", "me", {{"rotate_days", nullptr}});

  // A second instance has only the file to read from, so these values cannot come from the first
  // instance's memory.
  Tarnu again(kPassword, "argon2id", path);
  Json first = again.get_entry("svc");
  EXPECT_EQ(first["url"], "https://b.example");
  EXPECT_EQ(first["notes"], "n");
  EXPECT_EQ(first["tags"], tags);
  EXPECT_EQ(first["favourite"], true);
  EXPECT_TRUE(first["rotate_days"].is_null());
}

TEST_F(EntryVault, RefusedEditsChangeNothing) {
  add("svc", {{"url", "https://keep.example"}, {"rotate_days", 90}});
  const std::string before_bytes = bytes();
  const Json before = vault.get_entry("svc");
  struct Case {
    Json fields;
    const char* message;
  };
  // Each case pairs a valid url with a bad rotate_days, so an edit applied field by field before
  // validation would leave "x" behind. The value true must fail on its type and not pass as the
  // number 1.
  const Case cases[] = {
      {{{"url", "x"}, {"rotate_days", -1}},
       "entry rotation period must be 0 (never) or a positive number of days"},
      {{{"url", "x"}, {"rotate_days", 1.5}}, "entry rotation period must be a whole number of days or unset"},
      {{{"url", "x"}, {"rotate_days", true}}, "entry rotation period must be a whole number of days or unset"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(dumps(c.fields));
    try {
      vault.update_entry("svc", std::nullopt, c.fields);
      ADD_FAILURE() << "accepted";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  try {
    vault.update_entry("nope", std::nullopt, {{"url", "x"}});
    ADD_FAILURE();
  } catch (const NotFoundError& e) {
    EXPECT_EQ(std::string(e.what()), "no entry for service: nope");
  }
  // The service exists but the username does not match, and a given username must not fall back to
  // the service's first entry.
  EXPECT_THROW(vault.update_entry("svc", "someone", {{"url", "x"}}), NotFoundError);
  EXPECT_THROW(vault.update_entry("SVC", std::nullopt, {{"url", "x"}}), NotFoundError);  // case counts
  // Memory and file are checked separately, since a refused edit could alter one without the
  // other.
  EXPECT_EQ(vault.get_entry("svc"), before);
  EXPECT_EQ(bytes(), before_bytes);
}

TEST_F(EntryVault, TotpSecretGetsItsOwnKeyAndLosesItWhenCleared) {
  // Without a secret there is neither a totp field on disk nor a TOTP key in the keyring. The
  // steps below move the two together.
  const std::string id = add("svc")["id"];
  EXPECT_TRUE(disk_record(id)["totp"].is_null());
  EXPECT_FALSE(state_of(vault).data.keyring.deks().find(id)->totp.has_value());

  vault.update_entry("svc", std::nullopt, {{"totp_secret", kRfcSecret}});
  EXPECT_FALSE(disk_record(id)["totp"].is_null());
  ASSERT_TRUE(state_of(vault).data.keyring.deks().find(id)->totp.has_value());
  // Held as a separate value, so it still shows the first key after the entry is edited.
  const SecretBytes key = *state_of(vault).data.keyring.deks().find(id)->totp;

  vault.update_entry("svc", std::nullopt, {{"totp_secret", "JBFHX9CSUMMI2IFV"}});
  EXPECT_EQ(*state_of(vault).data.keyring.deks().find(id)->totp, key);  // a changed secret keeps its key
  {
    Tarnu again(kPassword, "argon2id", path);
    EXPECT_EQ(again.get_entry("svc")["totp_secret"], "JBFHX9CSUMMI2IFV");
  }

  // An empty string is how a secret is cleared. The key must go with it, and the reopened vault
  // then reports "" rather than null.
  vault.update_entry("svc", std::nullopt, {{"totp_secret", ""}});
  EXPECT_TRUE(disk_record(id)["totp"].is_null());
  EXPECT_FALSE(state_of(vault).data.keyring.deks().find(id)->totp.has_value());
  Tarnu again(kPassword, "argon2id", path);
  EXPECT_EQ(again.get_entry("svc")["totp_secret"], "");
}

// ---- delete_entry

TEST_F(EntryVault, DeleteRemovesTheFirstMatchAndItsKeys) {
  // With no username given, delete_entry takes the first match in vault order: dup/a goes and
  // dup/b stays.
  const std::string first = add("dup", {{"username", "a"}})["id"];
  add("dup", {{"username", "b"}});
  add("keep");
  Json removed = vault.delete_entry("dup");
  EXPECT_EQ(removed["id"], first);
  EXPECT_EQ(removed["username"], "a");
  // The keyring files an entry's key, origin and hash under its id in three containers, and a
  // delete has to clear the id from each of them.
  EXPECT_FALSE(state_of(vault).data.keyring.deks().contains(first));
  EXPECT_FALSE(state_of(vault).data.keyring.origins().contains(first));
  EXPECT_FALSE(state_of(vault).data.keyring.hashes().contains(first));
  EXPECT_TRUE(disk_record(first).is_null());

  vault.delete_entry("keep", "");  // an empty username counts as given
  const std::string before = bytes();
  try {
    // dup/b still exists, so this fails on the username alone, yet the message names only the
    // service.
    vault.delete_entry("dup", "a");
    ADD_FAILURE();
  } catch (const NotFoundError& e) {
    EXPECT_EQ(std::string(e.what()), "no entry for service: dup");
  }
  EXPECT_EQ(bytes(), before);
  Tarnu again(kPassword, "argon2id", path);
  EXPECT_EQ(services(again.list_entries()), (std::vector<std::string>{"dup/b"}));
}

TEST_F(EntryVault, AgentPrincipalCannotDeleteExportOrChangeSettings) {
  add("svc");
  const std::string before = bytes();
  // The principal is set directly in the engine's state, so the same open vault can be tried as an
  // agent without starting a session.
  state_of(vault).principal = "agent:ab12";
  struct Case {
    std::function<void()> call;
    // A std::string, so that comparing it with what() compares the text and not two pointers.
    std::string message;
  };
  const Case cases[] = {
      {[&] { vault.delete_entry("svc"); }, "agent sessions cannot perform delete entries"},
      {[&] { vault.export_vault_to_csv(dir.file("x.csv")); }, "agent sessions cannot perform export the vault"},
      {[&] { vault.set_default_rotate_days(5); }, "agent sessions cannot perform change vault settings"},
  };
  for (const auto& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << c.message;
    } catch (const PermissionError& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
  EXPECT_EQ(bytes(), before);
  // The refusal has to come before the output file is opened, or an empty x.csv would be left
  // behind.
  EXPECT_FALSE(tarnu::path_exists(dir.file("x.csv")));
  // Listing still works under the agent principal, and it shows that the entry survived.
  EXPECT_EQ(vault.list_entries().size(), 1u);
}

// ---- a refused save is taken back in memory

TEST_F(EntryVault, FailedSaveRollsBackEveryMutation) {
  const std::string id = add("svc", {{"password", "p"}, {"url", "u"}})["id"];
  add("two");
  const std::vector<Json> entries_before = vault.list_entries();
  // Replaced only after both entries are saved, so every save from here on meets a file the vault
  // did not write.
  const std::string other = replace_file_behind_the_vault();

  // The edit also adds a TOTP secret, which would create a key, so the rollback must cover the
  // keyring as well as the entry.
  EXPECT_THROW(vault.update_entry("svc", std::nullopt, {{"password", "q"}, {"totp_secret", kRfcSecret}}),
               VaultChanged);
  EXPECT_FALSE(state_of(vault).data.keyring.deks().find(id)->totp.has_value());
  EXPECT_THROW(vault.delete_entry("svc"), VaultChanged);
  EXPECT_TRUE(state_of(vault).data.keyring.deks().contains(id));
  // Putting the deleted key back at the end would place it after that of "two", so this checks its
  // position and not only its presence.
  EXPECT_EQ(state_of(vault).data.keyring.deks().begin()->first, id);  // the registry keeps its order
  // The two calls take the two paths of save_password, changing an existing entry and adding a new
  // one. The list comparison below covers both.
  EXPECT_THROW(vault.save_password("svc", "q"), VaultChanged);
  EXPECT_THROW(vault.save_password("new", "q"), VaultChanged);
  EXPECT_EQ(vault.list_entries(), entries_before);
  // None of the refused saves may overwrite what the other process wrote.
  EXPECT_EQ(bytes(), other);
}

// ---- search_entries

TEST_F(EntryVault, SearchIsFullUnicodeCaseInsensitive) {
  add("GitHub", {{"url", "https://github.com/login"}, {"password", "hunter2"}});
  add("Bank", {{"notes", "ΣΊΣΥΦΟΣ account"}, {"tags", {"Finance"}}});
  add("İstanbul Kart", {{"username", "ŞEYMA"}});
  add("mail", {{"password", "secretword"}, {"totp_secret", kRfcSecret}});

  // A missing query and an empty one both return everything, in vault order.
  EXPECT_EQ(vault.search_entries().size(), 4u);
  EXPECT_EQ(services(vault.search_entries("")), services(vault.list_entries()));
  struct Case {
    std::string query;
    std::vector<std::string> found;
  };
  // Each list must match exactly, so extra hits fail too. The query "a" finds Bank, İstanbul Kart
  // and mail through their service names, while GitHub has no "a" in its service or URL.
  const Case cases[] = {
      {"GITHUB.COM", {"GitHub/"}},  // upper-case query, lower-case URL
      {"github", {"GitHub/"}},
      {"σίσυφος", {"Bank/"}},  // Greek capitals lowercase, with final sigma
      {"ΣΊΣΥΦΟΣ", {"Bank/"}},
      {"σίσυφοσ", {}},  // the final form is not the medial one
      {"FINANCE", {"Bank/"}},  // tags are searched
      {"i\u0307stanbul", {"İstanbul Kart/ŞEYMA"}},  // İ lowercases to i + U+0307
      {"İSTANBUL", {"İstanbul Kart/ŞEYMA"}},
      {"istanbul", {}},  // …so the dotless form does not match
      {"şeyma", {"İstanbul Kart/ŞEYMA"}},
      {"hunter2", {}},  // passwords are never searched
      {"secretword", {}},
      {"GEZDGNBV", {}},  // nor TOTP secrets
      {"a", {"Bank/", "İstanbul Kart/ŞEYMA", "mail/"}},  // vault order
  };
  for (const auto& c : cases) EXPECT_EQ(services(vault.search_entries(c.query)), c.found) << c.query;

  // Results are copies.
  auto hits = vault.search_entries("bank");
  // Changing a hit must not reach the stored entry, so the same search still finds it under Bank.
  hits[0]["service"] = "changed";
  EXPECT_EQ(vault.search_entries("bank").size(), 1u);
}

TEST(UnicodeLower, FollowsUnicodeNotTheLocale) {
  EXPECT_EQ(unicode_lower("ΣΊΣΥΦΟΣ"), "σίσυφος");
  EXPECT_EQ(unicode_lower("İstanbul"), "i\u0307stanbul");
  EXPECT_EQ(unicode_lower("ABC xyz 123"), "abc xyz 123");
  // The capital sharp s becomes a single ß, not "ss".
  EXPECT_EQ(unicode_lower("ÀÉÎ ẞ"), "àéî ß");
  EXPECT_EQ(unicode_lower(""), "");
  // contains_lowered takes a shortcut for ASCII texts; it must agree with
  // lowercasing both sides.
  EXPECT_TRUE(contains_lowered("GitHub.COM", "hub.co"));
  EXPECT_FALSE(contains_lowered("GitHub.COM", "hub.cx"));
  EXPECT_TRUE(contains_lowered("anything", ""));
  EXPECT_FALSE(contains_lowered("", "a"));
  // The text is plain ASCII but the needle is not: lowering İ leaves a combining dot that
  // "istanbul" lacks, so there is no match.
  EXPECT_FALSE(contains_lowered("Istanbul", unicode_lower("İstanbul")));
  // The reverse case: an ASCII needle can match a text that is not ASCII, so the shortcut must
  // depend on the text and not on the needle.
  EXPECT_TRUE(contains_lowered("\u212A", "k"));  // KELVIN SIGN lowercases to k
  EXPECT_TRUE(contains_lowered("Straße", "straße"));
}

// ---- generate_password

TEST(GeneratePassword, LengthLimitsAndAlphabet) {
  // 15 and 4097 lie just outside the accepted range, and the loop below shows that 16 and 4096
  // themselves are allowed.
  try {
    Tarnu::generate_password(15);
    ADD_FAILURE();
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "generated passwords must be at least 16 characters");
  }
  EXPECT_THROW(Tarnu::generate_password(-1), ValueError);
  EXPECT_THROW(Tarnu::generate_password(4097), ValueError);
  for (int64_t n : {16, 17, 64, 4096}) {
    const std::string p = Tarnu::generate_password(n).str();
    EXPECT_EQ(p.size(), static_cast<std::size_t>(n));
    EXPECT_EQ(p.find_first_not_of(kAlphabet), std::string::npos) << p;
  }
  EXPECT_EQ(Tarnu::generate_password().size(), 16u);
  // With 94 possible characters in each of 16 positions, two equal results by chance are not a
  // practical concern.
  EXPECT_NE(Tarnu::generate_password(), Tarnu::generate_password());
}

TEST(GeneratePassword, UniformOverAll94Characters) {
  // 2000 draws per character expected. Taking random bytes modulo 94 would give
  // the first 68 characters 1.5 times the weight of the last 26.
  std::map<char, int> count;
  // 47 passwords of 4000 characters make 188,000 draws, or 2000 for each of the 94 characters.
  for (int i = 0; i < 47; ++i)
    for (char c : Tarnu::generate_password(4000)) ++count[c];
  // Checked before the loop, because count[...] inserts a zero for a missing character and would
  // change the size.
  ASSERT_EQ(count.size(), 94u);
  double head = 0, tail = 0;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    const int n = count[kAlphabet[i]];
    // With bytes taken modulo 94, the last 26 characters would have 2 of the 256 byte values each,
    // about 1469 draws, and fail this lower bound. The first 68 would have 3 each, about 2203, and
    // still pass the upper one.
    EXPECT_GT(n, 1700) << kAlphabet[i];  // about 7 standard deviations
    EXPECT_LT(n, 2300) << kAlphabet[i];
    (i < 68 ? head : tail) += n;
  }
  // Averaging over each group evens out the noise of single characters, so a tilt between head and
  // tail too small for the bounds above can still show.
  EXPECT_NEAR((head / 68) / (tail / 26), 1.0, 0.05);
}

TEST(GeneratePassword, NeedsNoVault) {
  TempDir dir;
  Tarnu vault(kPassword, "argon2id", dir.file("vault.tarnu"));
  EXPECT_EQ(vault.generate_password(20).size(), 20u);
  // Generating through an instance must not open the vault or create its file.
  EXPECT_FALSE(vault.is_unlocked());
  EXPECT_FALSE(tarnu::path_exists(dir.file("vault.tarnu")));
}

// ---- save_password, get_password

TEST_F(EntryVault, SavePasswordUpdatesOrAdds) {
  try {
    vault.save_password("", "x");
    ADD_FAILURE();
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "service must be non-empty");
  }
  EXPECT_FALSE(tarnu::path_exists(path));  // refused before the vault is opened

  // The old password_set_at lets the test see that a new password restamps the date.
  add("github", {{"username", "me"}, {"password", "p1"}, {"url", "https://u"}, {"notes", "n"},
                 {"password_set_at", 1000}});
  add("github", {{"username", ""}, {"password", "p2"}});

  // Without a username: the first entry of the service, whatever its username.
  vault.save_password("github", "np1");
  Json me = vault.get_entry("github", "me");
  EXPECT_EQ(me["password"], "np1");
  // The url and notes survive, so saving a password edits the entry in place and does not replace
  // it.
  EXPECT_EQ(me["url"], "https://u");
  EXPECT_EQ(me["notes"], "n");
  EXPECT_NE(me["password_set_at"], 1000);
  EXPECT_EQ(vault.get_password("github"), "np1");

  // With a username: exactly that one; other named fields are applied.
  vault.save_password("github", "np2", {{"username", ""}, {"url", "https://new"}});
  // A username given as "" selects the entry whose username is empty. Left out, it would have
  // selected github/me, the first of the service.
  EXPECT_EQ(vault.get_entry("github", "")["password"], "np2");
  EXPECT_EQ(vault.get_entry("github", "")["url"], "https://new");

  // An unknown username adds a new entry; rotate_days and unknown names do not reach it.
  vault.save_password("github", "np3", {{"username", "new"}, {"rotate_days", 5}, {"colour", "red"}});
  Json added = vault.get_entry("github", "new");
  EXPECT_EQ(added["password"], "np3");
  EXPECT_TRUE(added["rotate_days"].is_null());
  EXPECT_FALSE(added.contains("colour"));
  // Two entries were added and one came from the unknown username, so neither of the first two
  // saves made a duplicate.
  EXPECT_EQ(vault.list_entries().size(), 3u);

  // No entry has this service, so a save without a username adds one with an empty username.
  vault.save_password("fresh", "np4");
  EXPECT_EQ(vault.get_entry("fresh")["username"], "");

  Tarnu again(kPassword, "argon2id", path);
  EXPECT_EQ(services(again.list_entries()),
            (std::vector<std::string>{"github/me", "github/", "github/new", "fresh/"}));
  EXPECT_EQ(again.get_password("fresh"), "np4");
  EXPECT_THROW(again.get_password("missing"), NotFoundError);
}

// ---- totp_for

TEST_F(EntryVault, TotpLookup) {
  // A secret may be a whole otpauth URI with its own settings, or a bare base32 string. The next
  // entry shows that lower case and blanks are accepted in the bare form.
  add("otp", {{"totp_secret", "otpauth://totp/x?secret=" + kRfcSecret + "&digits=8"}});
  add("otp", {{"username", "b"}, {"totp_secret", "jbsw y3dp ehpk 3pxp"}});
  add("plain");
  // Adding an unusable secret succeeds, and the ValueError comes only when a code is asked for.
  add("broken", {{"totp_secret", "NOT BASE32!"}});
  // The URI's digits=8 is honoured: the RFC 6238 vectors in full.
  EXPECT_EQ(vault.totp_for("otp", std::nullopt, 59), "94287082");
  // The code begins with 0, so codes must stay strings padded to full width.
  EXPECT_EQ(vault.totp_for("otp", std::nullopt, 1111111109), "07081804");
  // Time 0 is a real time, giving the code of the first 30-second step, and does not mean "now".
  EXPECT_EQ(vault.totp_for("otp", "b", 0), "282760");
  // Without a time the code depends on the clock, so only its length can be checked.
  EXPECT_EQ(vault.totp_for("otp").size(), 8u);
  // The URI sets only digits, so the algorithm and the 30-second period are the defaults. A bare
  // secret, as in the next line, has the defaults throughout.
  EXPECT_EQ(vault.totp_parameters("otp"), (totp::TotpParams{"SHA1", 8, 30}));
  EXPECT_EQ(vault.totp_parameters("otp", "b"), totp::TotpParams{});
  EXPECT_THROW(vault.totp_parameters("plain"), ValueError);
  EXPECT_THROW(vault.totp_parameters("missing"), NotFoundError);
  try {
    vault.totp_for("plain");
    ADD_FAILURE();
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "entry has no TOTP secret: plain");
  }
  EXPECT_THROW(vault.totp_for("broken"), ValueError);
  EXPECT_THROW(vault.totp_for("missing"), NotFoundError);
  EXPECT_THROW(vault.totp_for("otp", "nobody"), NotFoundError);
}

// ---- export_vault_to_csv

TEST_F(EntryVault, ExportOfAnEmptyVaultWritesNothing) {
  const std::string csv = dir.file("out.csv");
  // A vault without entries is reported through the returned pair, not by an exception, and no
  // file with only a header is created.
  EXPECT_EQ(vault.export_vault_to_csv(csv), (std::pair<bool, std::string>{false, "Auth Failed"}));
  EXPECT_FALSE(tarnu::path_exists(csv));
}

TEST_F(EntryVault, ExportWritesMinimalQuotedCsvWithCrlf) {
  // Tags, the TOTP secret and favourite have no column, so none of them may show up in the
  // expected text below.
  add("plain", {{"username", "me"}, {"password", "p"}, {"url", "https://x"}, {"notes", ""},
                {"tags", {"t"}}, {"totp_secret", kRfcSecret}, {"favourite", true}});
  add("a,b", {{"password", "say \"hi\""}, {"notes", "line1\nline2"}});
  add("Ünïcode", {{"notes", "cr\rhere"}, {"password", "semi;colon 'single'"}});
  const std::string csv = dir.file("out.csv");
  write_file(csv, "old content that is longer than nothing");
  // The file is made readable by others first, so the final mode check proves that exporting over
  // an existing file tightens it to 0600.
  chmod(csv.c_str(), 0644);
  EXPECT_EQ(vault.export_vault_to_csv(csv), (std::pair<bool, std::string>{true, "Exported!"}));
  // Fields with a comma, a double quote, a line feed or a carriage return are quoted, and inner
  // quotes are doubled. Semicolons, single quotes and non-ASCII letters need no quoting, and empty
  // fields stay bare.
  EXPECT_EQ(slurp(csv).value(),
            "Service,Username,Password,URL,Notes\r\n"
            "plain,me,p,https://x,\r\n"
            "\"a,b\",,\"say \"\"hi\"\"\",,\"line1\nline2\"\r\n"
            "Ünïcode,,semi;colon 'single',,\"cr\rhere\"\r\n");
  EXPECT_EQ(file_mode(csv), 0600);
}

TEST_F(EntryVault, ExportFailuresLeaveTheVaultAlone) {
  add("svc", {{"password", "p"}});
  const std::string before = bytes();
  // A missing parent directory is an error and is not created on the way.
  EXPECT_THROW(vault.export_vault_to_csv(dir.file("no/such/dir/out.csv")), FileError);
  // Writing plaintext over the vault or its backup would destroy it.
  vault.update_entry("svc", std::nullopt, {});  // makes a .bak
  // Taken after the empty edit, which still saves and so rewrites the file; the bytes from before
  // it would be the wrong reference.
  const std::string current = bytes();
  const std::string backup = slurp(path + ".bak").value();
  EXPECT_THROW(vault.export_vault_to_csv(path), ValueError);
  EXPECT_THROW(vault.export_vault_to_csv(path + ".bak"), ValueError);
  EXPECT_EQ(bytes(), current);
  EXPECT_EQ(slurp(path + ".bak").value(), backup);
  // Since bytes() gives "" for an unreadable file, this shows that a vault was really on disk from
  // the start.
  EXPECT_NE(before, "");
}

}  // namespace
