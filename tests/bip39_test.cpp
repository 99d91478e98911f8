// Recovery phrases, the keys derived from them, and backup codes.
//
// References independent of this code: the published BIP-39 English vectors
// (fixture), and recovery-key values computed with the python-mnemonic seed,
// the argon2 command-line tool and the cryptography package's X25519.
#include <unistd.h>

#include <fstream>

#include "recovery/recovery.h"
#include "support/test_util.h"
#include "json/json.h"

using namespace tarnu;
using namespace tarnu::test;
namespace rec = tarnu::recovery;

namespace {


// The exact bytes matter: the reference seed and keys further down were computed from this text,
// and one refusal case swaps its first five characters for "Legal".
const std::string kLegal = "legal winner thank year wave sausage worth useful legal winner thank yellow";

std::string hex(const SecretBytes& b) { return crypto::hex(b.data(), b.size()); }
// The result is dereferenced unchecked, so pass only well-formed hex.
Bytes unhex(const std::string& h) { return *crypto::unhex(h); }

// Runs fn and turns a ValueError into its text, so one comparison checks both that the call threw
// and what it said. Other exception types pass through and fail the test.
template <class Fn>
std::string value_error(Fn&& fn) {
  try {
    fn();
  } catch (const ValueError& e) {
    return e.what();
  }
  // This differs from each message the tests expect, so a call that wrongly succeeds fails the
  // comparison.
  return "(no ValueError)";
}

TEST(Bip39, OfficialEnglishVectors) {
  auto text = slurp(std::string(TARNU_FIXTURES_DIR) + "/bip39_vectors.json");
  ASSERT_TRUE(text);
  Json vectors = json_loads(*text)["english"];
  // Pins the fixture's size, since an empty or shortened list would let the loop pass without
  // testing much.
  ASSERT_EQ(vectors.size(), 24u);
  for (const Json& v : vectors) {
    const std::string entropy = v[0], phrase = v[1], seed = v[2];
    SCOPED_TRACE(phrase);
    EXPECT_EQ(rec::entropy_to_mnemonic(unhex(entropy)), phrase);
    EXPECT_EQ(hex(rec::mnemonic_to_entropy(phrase)), entropy);
    EXPECT_TRUE(rec::validate_mnemonic(phrase));
    // The published seeds were made with this passphrase; without it the same phrases give other
    // seeds.
    EXPECT_EQ(hex(rec::mnemonic_to_seed(phrase, "TREZOR")), seed);
  }
}

TEST(Bip39, WordListIsTheStandardList) {
  const auto& words = rec::wordlist();
  ASSERT_EQ(words.size(), 2048u);
  // SHA-256 of the published english.txt (one word and a line feed each).
  std::string joined;
  // The last word gets its line feed too; leaving it off would change the digest.
  for (const auto& w : words) joined += w + "\n";
  EXPECT_EQ(crypto::hex(crypto::sha256(joined)),
            "2f5eed53a4727b4bf8880d8f3f199efc90e58503646d9ff8eff3a2ed3b24dbda");
  // Indices start at 0, so the last of 2048 words is 2047. Lookup is case-sensitive and returns -1
  // for a word it does not find.
  EXPECT_EQ(rec::word_index("zoo"), 2047);
  EXPECT_EQ(rec::word_index("Zoo"), -1);
}

TEST(Bip39, GeneratesEachStrengthAndRefusesOthers) {
  // BIP-39 adds one checksum bit per 32 bits of entropy and cuts the result into 11-bit words: 128
  // + 4 = 132 bits give 12 words, 256 + 8 = 264 bits give 24.
  const std::pair<int, std::size_t> cases[] = {{128, 12}, {160, 15}, {192, 18}, {224, 21}, {256, 24}};
  for (auto [bits, words] : cases) {
    std::string phrase = rec::generate_mnemonic(bits);
    EXPECT_EQ(std::count(phrase.begin(), phrase.end(), ' ') + 1, static_cast<long>(words));
    EXPECT_EQ(rec::mnemonic_to_entropy(phrase).size(), static_cast<std::size_t>(bits / 8));
  }
  // Two random phrases practically never coincide, so equality would mean the entropy is not fresh
  // for each call.
  EXPECT_NE(rec::generate_mnemonic(), rec::generate_mnemonic());
  // 127 and 129 sit either side of a valid strength. 288 and 512 are multiples of 32 above the
  // maximum, so divisibility alone must not be enough to pass.
  for (int bad : {0, 100, 127, 129, 288, 512})
    EXPECT_EQ(value_error([&] { rec::generate_mnemonic(bad); }),
              "strength must be one of (128, 160, 192, 224, 256)");
  // These are byte counts. 12 and 64 bytes (96 and 512 bits) are whole 32-bit steps but out of
  // range, while 30 bytes (240 bits) is in range but not a whole step.
  for (std::size_t bytes : {0u, 12u, 15u, 17u, 30u, 33u, 64u})
    EXPECT_EQ(value_error([&] { rec::entropy_to_mnemonic(Bytes(bytes, 0)); }),
              "entropy must be 128–256 bits in 32-bit steps");
}

TEST(Bip39, RefusesBadPhrasesWithTheirMessages) {
  // The count is right and the word is in the list, so only the checksum can fail. The word has
  // index 0 and so encodes checksum 0, but the first four bits of the SHA-256 of sixteen zero
  // bytes are 3, which is why the valid phrase ends in "about".
  const std::string twelve_abandon =
      "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon";
  // Blank input counts as zero words and gets the word-count message. A byte that is not valid
  // UTF-8 is named in the message as the replacement character U+FFFD, so the error text stays
  // printable.
  const struct {
    std::string phrase;
    std::string message;
  } cases[] = {
      {twelve_abandon, "mnemonic checksum mismatch — phrase is mistyped or invalid"},
      {"Legal" + kLegal.substr(5), "word not in BIP-39 wordlist: 'Legal'"},
      {kLegal + " zoo", "mnemonic must be 12, 15, 18, 21 or 24 words"},
      {"", "mnemonic must be 12, 15, 18, 21 or 24 words"},
      {"   \n\t ", "mnemonic must be 12, 15, 18, 21 or 24 words"},
      {"legal winner thank year wave sausage worth useful legal winner thank yellow yellow",
       "mnemonic must be 12, 15, 18, 21 or 24 words"},
      // The first word outside the list is the one named.
      {"legal winnr thank yeer wave sausage worth useful legal winner thank yellow",
       "word not in BIP-39 wordlist: 'winnr'"},
      {"legal winner thank year wave sausage worth useful legal winner thank \xff",
       "word not in BIP-39 wordlist: '\xef\xbf\xbd'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.phrase);
    EXPECT_EQ(value_error([&] { rec::mnemonic_to_entropy(c.phrase); }), c.message);
    EXPECT_FALSE(rec::validate_mnemonic(c.phrase));
    // The phrase is checked before any derivation runs.
    EXPECT_EQ(value_error([&] { rec::derive_recovery_key(c.phrase, Bytes(16, 1)); }), c.message);
    EXPECT_EQ(value_error([&] { rec::recovery_backup_keypair(c.phrase, "v"); }), c.message);
  }
}

TEST(Bip39, WhiteSpaceAndCompatibilityFormsAtCheckAndSeed) {
  const SecretBytes seed = rec::mnemonic_to_seed(kLegal);
  // Extra white space passes the check but, as in BIP-39, changes the seed.
  for (const std::string& spaced : std::vector<std::string>{"  " + kLegal, kLegal + "\n",
                                    "legal  winner thank year wave sausage worth useful legal "
                                    "winner thank yellow",
                                    "legal\twinner thank year wave sausage worth useful legal "
                                    "winner thank yellow"}) {
    EXPECT_TRUE(rec::validate_mnemonic(spaced));
    EXPECT_NE(hex(rec::mnemonic_to_seed(spaced)), hex(seed));
  }
  // NFKD turns a no-break space into a space and full-width letters into ASCII,
  // so these are the same phrase and give the same seed.
  const std::string nbsp = "legal\xc2\xa0winner thank year wave sausage worth useful legal winner thank yellow";
  // The literal is split after \x8c because the next letter, e, is a hex digit and would otherwise
  // be read as part of the escape.
  const std::string fullwidth = "\xef\xbd\x8c" "egal winner thank year wave sausage worth useful legal winner thank yellow";
  for (const std::string& same : std::vector<std::string>{nbsp, fullwidth}) {
    EXPECT_TRUE(rec::validate_mnemonic(same));
    EXPECT_EQ(hex(rec::mnemonic_to_seed(same)), hex(seed));
  }
}

TEST(Bip39, RecoveryKeysMatchIndependentReference) {
  // seed = BIP-39 seed of kLegal with no passphrase (python-mnemonic);
  // Argon2id t=3 m=65536 p=4 by the argon2 tool; X25519 by python cryptography.
  EXPECT_EQ(hex(rec::mnemonic_to_seed(kLegal)),
            "878386efb78845b3355bd15ea4d39ef97d179cb712b77d5c12b6be415fffeffe"
            "5f377ba02bf3f8544ab800b955e51fbff09828f682052a20faa6addbbddfb096");
  // The salt is 16 bytes of plain text. Changing it, the phrase or the Argon2id costs invalidates
  // the expected value.
  EXPECT_EQ(hex(rec::derive_recovery_key(kLegal, to_bytes("tarnu-test-salt!"))),
            "21a0df382532c97df12441e9ad9f3b80ca7906cc753258108b9d37c19ab56708");

  const std::string vault_a = "0123456789abcdef0123456789abcdef";
  auto pair = rec::recovery_backup_keypair(kLegal, vault_a);
  // Both halves are pinned: a wrong public key beside a right private one points at the X25519
  // step, while two wrong values point at the derivation before it.
  EXPECT_EQ(hex(pair.priv), "758065aa6260ef7cc46aa864eb079ecc60df5e81ca430cb63a46c00b715f9da3");
  EXPECT_EQ(crypto::hex(pair.pub), "fef7917788e7464ffbe10b5f808cccdb8a54d898661a37ca7aa0bda16ab9466c");
  // Another vault id gives an unrelated pair.
  auto other = rec::recovery_backup_keypair(kLegal, "fedcba9876543210fedcba9876543210");
  EXPECT_NE(other.pub, pair.pub);
  // Without the size check an empty key would satisfy the inequality above.
  EXPECT_EQ(other.pub.size(), 32u);
}

TEST(Bip39, BackupCodes) {
  const std::string code = rec::generate_backup_code();
  // Single spaces separate the words, so eight words contain seven spaces.
  EXPECT_EQ(std::count(code.begin(), code.end(), ' '), rec::BACKUP_CODE_WORDS - 1);
  EXPECT_EQ(rec::normalize_backup_code(code), code);
  EXPECT_NE(rec::generate_backup_code(), code);

  // Normalizing trims the ends, folds case and reduces each run of spaces, tabs or line feeds to
  // one space, so a code typed by hand compares equal to the generated one.
  EXPECT_EQ(rec::normalize_backup_code("  ABANDON   Ability\tABLE about\nabove absent absorb Abstract "),
            "abandon ability able about above absent absorb abstract");
  // "abstrac" could only mean "abstract", yet it is refused: words are not completed from a
  // prefix. The invalid byte stands among eight words, so the count is not what fails, and here it
  // is refused as not text instead of being named as a word.
  const struct {
    std::string code;
    std::string message;
  } bad[] = {
      {"abandon ability able about above absent absorb", "a backup code has 8 words — this one has 7"},
      {"abandon ability able about above absent absorb abstract absurd",
       "a backup code has 8 words — this one has 9"},
      {"", "a backup code has 8 words — this one has 0"},
      {"abandon ability able about above absent absorb abstrac",
       "word not in the word list: 'abstrac'"},
      {"abandon ability able about above \xff absorb abstract", "backup code must be text"},
  };
  for (const auto& c : bad) EXPECT_EQ(value_error([&] { rec::normalize_backup_code(c.code); }), c.message);
}

class WordListFile : public ::testing::Test {
 protected:
  TempDir dir;
  // Writes n lines, starting again at the first word after 2048, so 2049 lines end with a second
  // "abandon".
  std::string list_text(std::size_t n, const std::string& sep = "\n") {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += rec::wordlist()[i % 2048] + sep;
    return s;
  }
  std::string load_error(const std::vector<std::string>& candidates) {
    try {
      rec::_load_wordlist(candidates);
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return "(loaded)";
  }
};

TEST_F(WordListFile, FirstExistingCandidateWinsAndLinesAreTrimmed) {
  // CRLF endings, surrounding blanks and blank lines are tolerated.
  std::string messy = "\n\n";
  // The extra blank line follows words 0, 100, 200 and so on up to 2000, so blank lines fall
  // inside the list as well as before it.
  for (std::size_t i = 0; i < 2048; ++i) messy += "  " + rec::wordlist()[i] + " \r\n" + (i % 100 ? "" : "\n");
  write_file(dir.file("messy.txt"), messy);
  // This list is corrupt and stands last among the candidates, so loading it instead of the good
  // one would raise an error.
  write_file(dir.file("short.txt"), list_text(2047));
  auto words = rec::_load_wordlist({dir.file("absent.txt"), dir.file("messy.txt"), dir.file("short.txt")});
  EXPECT_EQ(words, rec::wordlist());
}

TEST_F(WordListFile, MissingOrCorruptListStopsWithItsMessage) {
  // The second candidate exists but is a directory, and it counts as not found.
  EXPECT_EQ(load_error({dir.file("a.txt"), dir.path()}), "bip39_english.txt not found next to recovery");
  const std::string corrupt = "BIP-39 wordlist is corrupt: expected 2048 unique words";
  write_file(dir.file("short.txt"), list_text(2047));
  EXPECT_EQ(load_error({dir.file("short.txt")}), corrupt);
  // All 2048 words are present and only the first is repeated, so counting distinct words alone
  // would accept this file.
  write_file(dir.file("long.txt"), list_text(2049));
  EXPECT_EQ(load_error({dir.file("long.txt")}), corrupt);
  // The opposite case: the line count is exactly 2048, but "abandon" appears twice and the last
  // word of the list is missing.
  std::string dup = list_text(2047) + "abandon\n";
  write_file(dir.file("dup.txt"), dup);
  EXPECT_EQ(load_error({dir.file("dup.txt")}), corrupt);
}

TEST(WordListLookup, LooksBesideTheProgramThenInstalledBesideItThenTheDataDirThenHere) {
  auto c = rec::_wordlist_candidates();
  ASSERT_EQ(c.size(), 4u);
  char exe[4096];
  // readlink adds no terminating zero, so the string below is built from the returned length.
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  std::string self(exe, static_cast<std::size_t>(n));
  std::string dir = self.substr(0, self.rfind('/'));
  EXPECT_EQ(c[0], dir + "/bip39_english.txt");
  // Drops the program's own directory name first: a program in /usr/bin looks in /usr/share/tarnu.
  EXPECT_EQ(c[1], dir.substr(0, dir.rfind('/')) + "/share/tarnu/bip39_english.txt");
  EXPECT_EQ(c[2], std::string(TARNU_DATA_DIR) + "/bip39_english.txt");
  EXPECT_EQ(c[3], std::string(TARNU_BUILD_DIR) + "/bip39_english.txt");
}

}  // namespace
