// End-to-end runs of the recovery and credential actions of tarnu_cli:
// recovery-setup, recovery-unlock, recovery-rotate, change-master and
// rotate-vault-key.
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <thread>

#include "support/test_util.h"

using namespace tarnu::test;

namespace {

// Ends with the newline just before the phrase, so it serves both as expected output and as the
// marker after which line_after finds the phrase.
const std::string kSetupHead =
    "Type the recovery phrase back to verify it was written down.\n"
    "\n"
    "📝 YOUR EMERGENCY RECOVERY PHRASE (shown once):\n";
const std::string kRetype = "Re-type the phrase to verify: ";
const std::string kMismatch =
    "❌ What you typed does not match the phrase above. Nothing was changed: the previous "
    "recovery phrase, if any, still works.\n";
const std::string kVerified = "✅ Recovery phrase verified and active.\n";
const std::string kRotateHead =
    "Type the recovery phrase back to verify it was written down.\n"
    "\n"
    "📝 NEW RECOVERY PHRASE (replaces the old one once typed back correctly):\n";
// This check needs only the phrase, so it comes before the vault is read. The next two messages
// need a valid phrase and a vault file: one for a slot the phrase does not open, one for no slot
// at all.
const std::string kNotBip39 = "❌ recovery phrase is not a valid BIP-39 phrase\n";
const std::string kNoMatch = "❌ recovery phrase does not match this vault\n";
const std::string kNoSlot = "❌ this vault has no recovery phrase set up\n";
const std::string kWrongMaster = "❌ master password does not match this vault\n";

// The line that follows `head` in `out`, or "" when there is none yet.
std::string line_after(const std::string& out, const std::string& head) {
  auto at = out.find(head);
  if (at == std::string::npos) return "";
  auto start = at + head.size();
  auto end = out.find('\n', start);
  // A line without its newline counts as not there yet. Otherwise type_back could take the first
  // words of a phrase still being written for the whole of it.
  return end == std::string::npos ? "" : out.substr(start, end - start);
}

class CliRecovery : public ::testing::Test {
 protected:
  TempDir dir;
  std::string vault = dir.file("vault.tarnu");

  // Passes `input` on unchanged, with no newline added, so a test can also end the input early or
  // send blanks and "\r\n" exactly as written.
  CliResult cli(const std::vector<std::string>& args, const std::string& input) {
    return run_cli(args, input, dir.path());
  }

  // Runs recovery-setup or recovery-rotate, typing the shown phrase back
  // (with `around` added on both sides); returns the run and the phrase.
  std::pair<CliResult, std::string> type_back(const std::string& action, const std::string& head,
                                              const std::string& around = "") {
    std::string phrase;
    // The phrase is random and known only from the program's output, so the answer cannot be
    // prepared up front. The callback looks at the output so far and returns nothing until it can
    // answer.
    auto r = run_cli_dialogue({action}, dir.path(), kPassword + "\n",
                              [&](const std::string& out) -> std::optional<std::string> {
                                phrase = line_after(out, head);
                                // Both are needed: the complete phrase line and the prompt that
                                // follows it.
                                if (phrase.empty() || out.find(kRetype) == std::string::npos)
                                  return std::nullopt;
                                return around + phrase + around + "\n";
                              });
    return {r, phrase};
  }

  // A vault with one entry and a recovery phrase; returns the phrase.
  std::string vault_with_phrase() {
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one. Callers therefore check that the phrase is not empty.
    auto r = cli({"add", "--service", "github", "--username", "bob"}, kPassword + "\nhunter2\n");
    EXPECT_EQ(r.status, 0) << r.err;
    auto [setup, phrase] = type_back("recovery-setup", kSetupHead);
    EXPECT_EQ(setup.status, 0) << setup.err;
    return phrase;
  }

  // Maps each file name in the directory to its bytes. Comparing two such maps catches a changed
  // vault or backup as well as a file that was created, removed or left behind. The directory must
  // hold plain files only, since each one is read.
  std::map<std::string, std::string> files() {
    std::map<std::string, std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
      out[e.path().filename().string()] = *slurp(e.path().string());
    return out;
  }
};

TEST_F(CliRecovery, APhraseBecomesActiveOnlyOnceTypedBackCorrectly) {
  auto r = cli({"add", "--service", "github"}, kPassword + "\nhunter2\n");
  ASSERT_EQ(r.status, 0) << r.err;

  // A wrong answer, or none, to the check leaves the shown phrase inactive and
  // the vault untouched.
  for (const std::string answer : {"something else\n", "", "\n"}) {
    SCOPED_TRACE(answer);
    const auto before = files();
    // With the empty answer the input ends right after the master password; with "\n" an empty
    // line is typed. Both count as a mismatch.
    r = cli({"recovery-setup"}, kPassword + "\n" + answer);
    EXPECT_EQ(r.status, 1);
    const std::string unused = line_after(r.out, kSetupHead);
    // Eleven spaces separate twelve words.
    EXPECT_EQ(std::count(unused.begin(), unused.end(), ' '), 11) << r.out;
    // A refusal ends the prompt's line with a newline of its own; on success the confirmation
    // follows the prompt directly.
    EXPECT_EQ(r.out, kSetupHead + unused + "\n" + kRetype + "\n");
    EXPECT_EQ(r.err, "Enter Master Password: " + kMismatch);
    EXPECT_EQ(files(), before);
    // The answer is "no recovery phrase set up" rather than "does not match", which shows that no
    // slot was written for the unused phrase.
    r = cli({"recovery-unlock"}, unused + "\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Recovery phrase: " + kNoSlot);
  }

  // Typed back correctly (blanks around it do not matter here), it is verified
  // and active.
  auto [setup, first] = type_back("recovery-setup", kSetupHead, "  ");
  EXPECT_EQ(setup.status, 0) << setup.err;
  EXPECT_EQ(setup.out, kSetupHead + first + "\n" + kRetype + kVerified);
  EXPECT_EQ(setup.err, "Enter Master Password: ");
  r = cli({"recovery-unlock"}, first + "\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "✅ Recovery phrase unlocks this vault (1 entries).\n");
  EXPECT_EQ(r.err, "Recovery phrase: ");

  // recovery-rotate asks for the new phrase back too: a wrong answer keeps the
  // previous phrase working.
  const auto before = files();
  r = cli({"recovery-rotate"}, kPassword + "\nwrong\n");
  EXPECT_EQ(r.status, 1);
  const std::string unused = line_after(r.out, kRotateHead);
  EXPECT_EQ(r.out, kRotateHead + unused + "\n" + kRetype + "\n");
  EXPECT_EQ(r.err, "Enter Master Password: " + kMismatch);
  EXPECT_EQ(files(), before);
  EXPECT_EQ(cli({"recovery-unlock"}, first + "\n").status, 0);
  // Unlike after the failed setup, the vault now has a slot, the one for the first phrase, so the
  // unused phrase is reported as not matching.
  EXPECT_EQ(cli({"recovery-unlock"}, unused + "\n").err, "Recovery phrase: " + kNoMatch);

  // Typed back, the new phrase replaces the previous one, which is refused.
  auto [rotate, second] = type_back("recovery-rotate", kRotateHead);
  EXPECT_EQ(rotate.status, 0) << rotate.err;
  EXPECT_EQ(rotate.out, kRotateHead + second + "\n" + kRetype + kVerified);
  EXPECT_EQ(std::count(second.begin(), second.end(), ' '), 11);
  EXPECT_NE(second, first);
  EXPECT_EQ(cli({"recovery-unlock"}, first + "\n").err, "Recovery phrase: " + kNoMatch);
  // The carriage return of a Windows line ending is dropped with the newline. Blanks are not: the
  // next test has trailing spaces refused.
  r = cli({"recovery-unlock"}, second + "\r\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "✅ Recovery phrase unlocks this vault (1 entries).\n");
}

TEST_F(CliRecovery, RefusedPhrasesAndVaultsChangeNothing) {
  const std::string phrase = vault_with_phrase();
  ASSERT_FALSE(phrase.empty());
  // The BIP-39 English words are all lower case, so one capital letter makes the phrase invalid:
  // case is not folded.
  std::string capitalised = phrase;
  capitalised[0] = static_cast<char>(std::toupper(capitalised[0]));
  // The first case has valid words but a wrong checksum, and the one with "zoo" has 13 words, a
  // length BIP-39 does not allow. The last is a well-formed phrase that belongs to another seed,
  // so it gets past the format check and fails against the vault.
  const struct {
    std::string input;
    std::string message;
  } cases[] = {
      {"abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
       "abandon\n",
       kNotBip39},
      {capitalised + "\n", kNotBip39},
      {phrase + " zoo\n", kNotBip39},
      {"\n", kNotBip39},
      // Valid words and checksum, but the seed covers the white space as typed.
      {phrase + "  \n", kNoMatch},
      {" " + phrase + "\n", kNoMatch},
      {"legal winner thank year wave sausage worth useful legal winner thank yellow\n", kNoMatch},
  };
  const auto before = files();
  // Makes sure the snapshot includes a backup, so the comparisons below cover that file too.
  ASSERT_TRUE(before.count("vault.tarnu.bak"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = cli({"recovery-unlock"}, c.input);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Recovery phrase: " + c.message);
    EXPECT_EQ(files(), before);
  }

  // No vault file: a bad phrase is refused before the file is looked at, a
  // good one finds nothing, and nothing is created either way.
  auto r = cli({"recovery-unlock", "--vault", "other.tarnu"}, cases[0].input);
  EXPECT_EQ(r.err, "Recovery phrase: " + kNotBip39);
  r = cli({"recovery-unlock", "--vault", "other.tarnu"}, phrase + "\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Recovery phrase: ❌ no vault file at other.tarnu\n");
  EXPECT_EQ(files(), before);

  // A vault without a recovery slot.
  r = cli({"add", "--service", "x", "--vault", "plain.tarnu"}, kPassword + "\npw\n");
  ASSERT_EQ(r.status, 0) << r.err;
  // plain.tarnu was created after the `before` snapshot, so it is compared by itself.
  const std::string plain = *slurp(dir.file("plain.tarnu"));
  r = cli({"recovery-unlock", "--vault", "plain.tarnu"}, phrase + "\n");
  EXPECT_EQ(r.status, 1);
  // The phrase is valid and opens the other vault, so the missing slot is the only reason left for
  // the refusal.
  EXPECT_EQ(r.err, "Recovery phrase: " + kNoSlot);
  EXPECT_EQ(*slurp(dir.file("plain.tarnu")), plain);
}

// The promise of the phrase: it opens the vault and sets a new master
// password, after which the forgotten one opens nothing that is left, the
// rolling backup included.
TEST_F(CliRecovery, ASecondPipedLineSetsANewMasterPassword) {
  const std::string phrase = vault_with_phrase();
  ASSERT_FALSE(phrase.empty());
  const std::string fresh = "a brand new master pw";
  const std::string changed =
      "✅ Master password changed. The old one no longer opens this vault or its backup copy.\n";
  // The copy beside the vault opened with the old password until now.
  std::filesystem::copy_file(vault + ".bak", dir.file("old-bak.tarnu"));
  auto opens = [&](const std::string& password, const std::string& path) {
    auto r = cli({"get", "--service", "github", "--vault", path}, password + "\n");
    EXPECT_TRUE(r.status == 0 || r.err == "Enter Master Password: " + kWrongMaster) << r.err;
    return r.status == 0;
  };
  ASSERT_TRUE(opens(kPassword, "old-bak.tarnu"));

  // Refused before anything is written: a new password too short (checked
  // before the phrase costs a derivation), a phrase of another vault, and
  // --set-master without the line it needs.
  const struct {
    std::vector<std::string> args;
    std::string input, err;
  } refused[] = {
      {{"recovery-unlock"}, phrase + "\nelevenchars\n",
       "Recovery phrase: ❌ master password must be at least 12 characters\n"},
      {{"recovery-unlock"}, phrase + "\n\n",
       "Recovery phrase: ❌ master password must be a non-empty string\n"},
      {{"recovery-unlock"},
       "legal winner thank year wave sausage worth useful legal winner thank yellow\n" + fresh + "\n",
       "Recovery phrase: " + kNoMatch},
      {{"recovery-unlock", "--set-master"}, phrase + "\n",
       "Recovery phrase: New Master Password: ❌ --set-master needs the new master password on the "
       "line after the recovery phrase; nothing was changed\n"},
  };
  const auto before = files();
  for (const auto& c : refused) {
    SCOPED_TRACE(c.input);
    auto r = cli(c.args, c.input);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(files(), before);
  }

  auto r = cli({"recovery-unlock"}, phrase + "\n" + fresh + "\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "✅ Recovery phrase unlocks this vault (1 entries).\n" + changed);
  EXPECT_EQ(r.err, "Recovery phrase: ");
  EXPECT_FALSE(opens(kPassword, "vault.tarnu"));
  EXPECT_TRUE(opens(fresh, "vault.tarnu"));
  EXPECT_FALSE(opens(kPassword, "vault.tarnu.bak"));
  EXPECT_TRUE(opens(fresh, "vault.tarnu.bak"));
  EXPECT_EQ(cli({"get", "--service", "github"}, fresh + "\n").out, "🔑 github (bob): hunter2\n");

  // The phrase keeps working, and --set-master says the same explicitly.
  const std::string third = "yet another master pw";
  r = cli({"recovery-unlock", "--set-master"}, phrase + "\n" + third + "\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "✅ Recovery phrase unlocks this vault (1 entries).\n" + changed);
  EXPECT_EQ(r.err, "Recovery phrase: New Master Password: ");
  EXPECT_FALSE(opens(fresh, "vault.tarnu"));
  EXPECT_TRUE(opens(third, "vault.tarnu"));
  EXPECT_FALSE(opens(fresh, "vault.tarnu.bak"));
}

TEST_F(CliRecovery, ChangeMaster) {
  auto r = cli({"add", "--service", "github", "--username", "bob"}, kPassword + "\nhunter2\n");
  ASSERT_EQ(r.status, 0) << r.err;
  const auto before = files();

  // "elevenchars" has 11 characters, one short of the minimum of 12.
  r = cli({"change-master"}, kPassword + "\nelevenchars\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Enter Master Password: New Master Password: "
                   "❌ master password must be at least 12 characters\n");
  r = cli({"change-master"}, "wrong master pw\nthe new master pw\n");
  EXPECT_EQ(r.status, 1);
  // Both prompts appear before the error: the old password is checked only after the new one has
  // been read.
  EXPECT_EQ(r.err, "Enter Master Password: New Master Password: " + kWrongMaster);
  // One comparison covers both refusals above; neither may have written the vault or a backup.
  EXPECT_EQ(files(), before);

  r = cli({"change-master"}, kPassword + "\nthe new master pw\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "✅ Master password changed.\n");
  EXPECT_EQ(r.err, "Enter Master Password: New Master Password: ");

  // The old password must stop working, and the new one must open the same entry with its content
  // intact.
  r = cli({"get", "--service", "github"}, kPassword + "\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Enter Master Password: " + kWrongMaster);
  r = cli({"get", "--service", "github"}, "the new master pw\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "🔑 github (bob): hunter2\n");
}

TEST_F(CliRecovery, RotateVaultKeyKillsOldSlotsAndLeavesNoBackup) {
  const std::string phrase = vault_with_phrase();
  ASSERT_FALSE(phrase.empty());
  auto before = files();
  auto r = cli({"rotate-vault-key"}, "wrong master pw\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Enter Master Password: " + kWrongMaster);
  EXPECT_EQ(files(), before);

  r = cli({"rotate-vault-key"}, kPassword + "\n");
  EXPECT_EQ(r.status, 0) << r.err;
  // The wording depends on what the vault had: a recovery slot existed, so it must be set up
  // again. The second rotation below finds none and says so.
  EXPECT_EQ(r.out,
            "🔄 Vault key rotated. All old slots are dead: 0 agent(s) to re-enroll, recovery must "
            "be set up again. Your master password is unchanged.\n");
  EXPECT_EQ(r.err, "Enter Master Password: ");
  // Setting up the phrase left a backup. Kept, it would still open with the old slots and undo the
  // point of the rotation.
  EXPECT_FALSE(std::filesystem::exists(vault + ".bak"));

  // The slot is gone altogether, so the old phrase is told that none is set up, not that it does
  // not match.
  EXPECT_EQ(cli({"recovery-unlock"}, phrase + "\n").err, "Recovery phrase: " + kNoSlot);
  r = cli({"get", "--service", "github"}, kPassword + "\n");
  EXPECT_EQ(r.out, "🔑 github (bob): hunter2\n");

  r = cli({"rotate-vault-key"}, kPassword + "\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "🔄 Vault key rotated. All old slots are dead: 0 agent(s) to re-enroll, recovery was "
            "not set up. Your master password is unchanged.\n");
  // The second rotation must not leave the vault it replaced as a backup either.
  EXPECT_FALSE(std::filesystem::exists(vault + ".bak"));
}

}  // namespace
