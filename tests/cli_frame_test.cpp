// The command-line frame, run as a real process: option parsing, prompts, the
// error handlers and exit statuses, which action words this version handles and
// what the frame asks before each, add and get, and what many processes at once
// or a killed writer leave behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "support/test_util.h"
#include "tarnu/tarnu.h"

using namespace tarnu;
using namespace tarnu::test;

namespace {

// What an action word shows first when run with nothing on standard input and
// no vault: the master password prompt, a prompt of the action's own, the
// refusal of an action that needs a vault, or kNotBuilt, the refusal of an
// action this version does not have yet, before any prompt.
constexpr const char* kMasterPrompt = "Enter Master Password: ";
constexpr const char* kNoVault = "❌ no vault at vault.tarnu — add an entry or import to create one\n";
constexpr const char* kNotBuilt = nullptr;

struct ActionCase {
  const char* word;
  const char* first_prompt;
};

// Every action word, in the order the help text lists them.
const ActionCase kActionWords[] = {
    {"gen", kMasterPrompt},
    {"get", kNoVault},
    {"show", kNoVault},
    {"add", kMasterPrompt},
    {"list", kNoVault},
    {"search", kNoVault},
    {"edit", kNoVault},
    {"delete", kNoVault},
    {"import", kMasterPrompt},
    {"export", kNoVault},
    {"totp", kNoVault},
    {"recovery-setup", kMasterPrompt},
    {"recovery-unlock", "Recovery phrase: "},
    {"recovery-rotate", kMasterPrompt},
    {"change-master", kMasterPrompt},
    {"rotation", kNoVault},
    {"mark-changed", kNoVault},
    {"agent-get", "❌ TARNU_AGENT_KEY is not set"},  // no prompt: the token comes from the environment
    {"agent-list", "❌ TARNU_AGENT_KEY is not set"},
    {"agent-add", "❌ TARNU_AGENT_KEY is not set"},
    {"agent-run", "❌ TARNU_AGENT_KEY is not set"},
    {"agent-mcp", "❌ TARNU_AGENT_KEY is not set"},
    {"agent-enroll", kMasterPrompt},
    {"agent-revoke", kMasterPrompt},
    {"agent-disable", kMasterPrompt},
    {"agent-enable", kMasterPrompt},
    {"agents", kMasterPrompt},
    {"agent-pending", kMasterPrompt},
    {"agent-pending-drop", kMasterPrompt},
    {"agent-pending-accept", kMasterPrompt},
    {"agent-audit", kMasterPrompt},
    {"agent-audit-reset", kMasterPrompt},
    {"rotate-vault-key", kMasterPrompt},
    {"device-init", ""},
    {"device-card", "Fingerprint (compare out-of-band): "},
    {"device-enroll", kMasterPrompt},
    {"devices", kMasterPrompt},
    {"device-revoke", kMasterPrompt},
    {"sync-configure", ""},
    {"sync-status", ""},
    {"sync-push", ""},
    {"sync-pull", ""},
    {"sync-snapshots", ""},
    {"sync-restore", kMasterPrompt},
    {"sync-pin", kMasterPrompt},
    {"backup-export", kMasterPrompt},
    {"backup-import", "❌ --file required"},
    {"backup-inspect", "❌ --file required"},
    {"pairing-keygen", "❌ --pairing-keys FILE required"},
    {"pairing-payload", "❌ --pairing-keys FILE required"},
    {"pair-enroll", kMasterPrompt},
    {"pairings", kMasterPrompt},
    {"pair-revoke", kMasterPrompt},
    {"pair-disable", kMasterPrompt},
    {"pair-enable", kMasterPrompt},
};

// The words of the help text's "actions:" block, which separates them with
// commas, blanks and line breaks.
std::vector<std::string> help_action_words(const std::string& help) {
  const std::string head = "actions:\n";
  const std::size_t begin = help.find(head);
  const std::size_t end = help.find("\n\noptions:");
  if (begin == std::string::npos || end == std::string::npos || end < begin) return {};
  std::vector<std::string> words;
  std::string word;
  for (char c : help.substr(begin + head.size(), end - begin - head.size())) {
    if (c != ',' && c != ' ' && c != '\n') {
      word += c;
    } else if (!word.empty()) {
      words.push_back(word);
      word.clear();
    }
  }
  if (!word.empty()) words.push_back(word);
  return words;
}

class Cli : public ::testing::Test {
 protected:
  TempDir dir;
  // Device identities made by these runs stay out of the home directory.
  TempDir keys_dir;
  CliResult cli(const std::vector<std::string>& args, const std::string& input = "") {
    return run_cli(args, input, dir.path(), {{"TARNU_DEVICE_KEYS", keys_dir.file("device-keys.json")}});
  }
  bool vault_exists() { return std::filesystem::exists(dir.file("vault.tarnu")); }
};

TEST_F(Cli, UsageErrorsEndWithStatusTwoBeforeAnyPrompt) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"frobnicate"},
      {"get", "--kdf", "scrypt"},
      {"gen", "--len", "sixteen"},
      {"gen", "--len", "16.5"},
      {"get", "--s", "x"},          // ambiguous prefix
      {"get", "--nope"},
      {"get", "--service"},         // missing value
      {"get", "list"},              // two actions
      {"list", "--on-conflict", "merge"},
  };
  for (const auto& args : cases) {
    auto r = cli(args, kPassword + "\n");
    EXPECT_EQ(r.status, 2) << testing::PrintToString(args) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("usage: tarnu_cli", 0), 0u) << r.err;
    EXPECT_EQ(r.err.find("Enter Master Password"), std::string::npos);
  }
  EXPECT_FALSE(vault_exists());
}

TEST_F(Cli, GenLengthIsCheckedBeforeThePrompt) {
  auto r = cli({"gen", "--len", "15"}, kPassword + "\n");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "❌ --len must be at least 16\n");
  r = cli({"gen", "--len=16", "--service", "x"}, "");
  EXPECT_EQ(r.err.rfind("Enter Master Password: ", 0), 0u) << r.err;
}

TEST_F(Cli, HelpListsActionsAndOptionsWithTheirHelpTexts) {
  auto r = cli({"--help"});
  EXPECT_EQ(r.status, 0);
  for (const char* needle : {"usage: tarnu_cli", "recovery-unlock", "pair-enable", "--service",
                             "--rotate-days-clear", "Import preview only",
                             "Comma-separated agent scopes, e.g. list,get:github"})
    EXPECT_NE(r.out.find(needle), std::string::npos) << needle;
  EXPECT_EQ(cli({"get", "-h"}).status, 0);
}

TEST_F(Cli, HelpListsEveryActionWordOnceInUsageOrder) {
  std::vector<std::string> expected;
  for (const auto& c : kActionWords) expected.push_back(c.word);
  ASSERT_EQ(expected.size(), 55u);
  EXPECT_EQ(help_action_words(cli({"--help"}).out), expected);
}

TEST_F(Cli, EveryActionWordIsHandledOrRefusedBeforeAnyPrompt) {
  // --force changes the dispatch step of sync-push and sync-pull; a word this
  // version does not have must be refused before any prompt either way.
  for (const auto& c : kActionWords) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{c.word}, std::vector<std::string>{c.word, "--force"}}) {
      SCOPED_TRACE(testing::PrintToString(args));
      auto r = cli(args);
      const std::string refusal =
          "❌ The " + std::string(c.word) + " action is not available in this version yet.\n";
      if (c.first_prompt == kNotBuilt) {
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, refusal);
      } else {
        EXPECT_EQ(r.err.rfind(c.first_prompt, 0), 0u) << r.err;
        EXPECT_EQ(r.err.find(refusal), std::string::npos) << r.err;
      }
    }
  }
  // Nothing was typed, so nothing may have been written, not even a lock file.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST_F(Cli, GenWithoutServiceDoesNotWaitForTheVaultLock) {
  // A fresh lock file: another run is busy with the vault. Printing a password
  // opens no vault, so it must not queue behind that run.
  write_file(dir.file("vault.tarnu.lock"), "1");
  auto r = cli({"gen"}, kPassword + "\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("✨ Generated: ", 0), 0u) << r.out;
  EXPECT_TRUE(std::filesystem::exists(dir.file("vault.tarnu.lock")));
}

TEST_F(Cli, MasterPasswordRulesComeFromTheEngine) {
  struct Case {
    std::string input, err;
  };
  const Case cases[] = {
      {"", "Enter Master Password: ❌ master password must be a non-empty string\n"},
      {"elevenchars\n", "Enter Master Password: ❌ master password must be at least 12 characters\n"},
  };
  for (const auto& c : cases) {
    auto r = cli({"add", "--service", "x"}, c.input);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(vault_exists());
  }
}

TEST_F(Cli, PipedPasswordLosesLineEndsButKeepsBlanks) {
  const std::string pw = "  padded password  ";
  ASSERT_EQ(cli({"add", "--service", "x"}, pw + "\r\n\r\n").status, 0);
  EXPECT_EQ(cli({"get", "--service", "x"}, pw + "\n").status, 0);
  auto r = cli({"get", "--service", "x"}, "padded password\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Enter Master Password: ❌ master password does not match this vault\n");
}

TEST_F(Cli, AddAndGetFollowTheLookupRules) {
  ASSERT_EQ(cli({"add", "--service", "mail", "--username", "alice"}, kPassword + "\na1\n").status, 0);
  ASSERT_EQ(cli({"--username=bob", "add", "--service=mail"}, kPassword + "\nb2\n").status, 0);
  ASSERT_EQ(cli({"add", "--serv", "bare"}, kPassword + "\n\n").status, 0);

  EXPECT_EQ(cli({"get", "--service", "mail"}, kPassword + "\n").out, "🔑 mail (alice): a1\n");
  EXPECT_EQ(cli({"get", "--service", "mail", "--username", "bob"}, kPassword + "\n").out,
            "🔑 mail (bob): b2\n");
  EXPECT_EQ(cli({"get", "--service", "bare"}, kPassword + "\n").out, "🔑 bare (): \n");

  auto r = cli({"get", "--service", "Mail"}, kPassword + "\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Enter Master Password: ❌ Not Found. 'no entry for service: Mail'\n");
}

TEST_F(Cli, DuplicateAddIsRefusedAndWritesNothing) {
  ASSERT_EQ(cli({"add", "--service", "mail", "--username", "alice"}, kPassword + "\na\n").status, 0);
  std::string before = *slurp(dir.file("vault.tarnu"));
  auto r = cli({"add", "--service", "mail", "--username", "alice"}, kPassword + "\nother\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Enter Master Password: Password for mail (your existing one): "
            "❌ entry already exists: mail (alice)\n");
  EXPECT_EQ(*slurp(dir.file("vault.tarnu")), before);
}

TEST_F(Cli, MissingServiceIsAUsageRefusalAfterThePrompt) {
  auto r = cli({"add"}, kPassword + "\n");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "Enter Master Password: ❌ --service required\n");
  EXPECT_FALSE(vault_exists());
  // get reads a vault, so without one that is said first.
  r = cli({"get"}, kPassword + "\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, kNoVault);
  ASSERT_EQ(cli({"add", "--service", "x"}, kPassword + "\npw\n").status, 0);
  r = cli({"get"}, kPassword + "\n");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "Enter Master Password: ❌ --service required\n");
}

TEST_F(Cli, UnreadableVaultIsReportedAndLeftAlone) {
  std::filesystem::create_directory(dir.file("vault.tarnu"));
  auto r = cli({"get", "--service", "x"}, kPassword + "\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Enter Master Password: ❌ vault file is not readable JSON: Is a directory\n");
  write_file(dir.file("other.tarnu"), "{\"format\": \"TNVLT\", \"version\": 3");
  r = cli({"get", "--service", "x", "--vault", "other.tarnu"}, kPassword + "\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("Enter Master Password: ❌ vault file is not readable JSON: ", 0), 0u) << r.err;
  EXPECT_EQ(*slurp(dir.file("other.tarnu")), "{\"format\": \"TNVLT\", \"version\": 3");
}

TEST_F(Cli, ConcurrentAddsNeverLoseAReportedSave) {
  // Six processes at once on a vault that does not exist yet: the first creates
  // it, the others queue on the vault lock. Every reported save must be there.
  constexpr int kRuns = 6;
  std::vector<CliResult> results(kRuns);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRuns; ++i)
    threads.emplace_back([&, i] {
      results[i] = cli({"add", "--service", "svc" + std::to_string(i)}, kPassword + "\npw\n");
    });
  for (auto& t : threads) t.join();
  Tarnu vault(kPassword, "argon2id", dir.file("vault.tarnu"));
  auto entries = vault.list_entries();
  int saved = 0;
  for (int i = 0; i < kRuns; ++i) {
    if (results[i].status == 0) {
      ++saved;
      EXPECT_NO_THROW(vault.get_entry("svc" + std::to_string(i))) << i;
    } else {
      EXPECT_NE(results[i].err.find("❌ "), std::string::npos) << results[i].err;
    }
  }
  EXPECT_GE(saved, 1);
  EXPECT_EQ(static_cast<int>(entries.size()), saved);
  EXPECT_FALSE(std::filesystem::exists(dir.file("vault.tarnu.lock")));
}

TEST_F(Cli, AWriterKilledMidSaveNeverLeavesAVaultThatDoesNotOpen) {
  const std::string path = dir.file("vault.tarnu");
  for (int round = 0; round < 3; ++round) {
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    pid_t pid = fork();
    if (pid == 0) {
      close(pipefd[0]);
      try {
        Tarnu v(kPassword, "argon2id", path);
        v.unlock();
        for (int i = 0;; ++i) {
          v.add_entry(make_entry("r" + std::to_string(round) + "-" + std::to_string(i),
                                 {{"password", std::string(200, 'x')}}));
          char c = 's';
          if (write(pipefd[1], &c, 1) != 1) _exit(3);
        }
      } catch (...) {
        _exit(2);
      }
    }
    close(pipefd[1]);
    // Let it save a few times, then kill it at an arbitrary point of a save.
    int reported = 0;
    char c;
    while (reported < 5 + round * 7 && read(pipefd[0], &c, 1) == 1) ++reported;
    usleep(static_cast<useconds_t>(1000 + round * 2300));
    kill(pid, SIGKILL);
    while (read(pipefd[0], &c, 1) == 1) ++reported;
    close(pipefd[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    ASSERT_TRUE(WIFSIGNALED(st)) << "writer stopped by itself: " << WEXITSTATUS(st);

    Tarnu reopened(kPassword, "argon2id", path);
    std::size_t count = 0;
    for (const auto& e : reopened.list_entries())
      if (e["service"].get<std::string>().rfind("r" + std::to_string(round) + "-", 0) == 0) ++count;
    EXPECT_GE(count, static_cast<std::size_t>(reported));
    EXPECT_LE(count, static_cast<std::size_t>(reported) + 1);
    // A writer killed while holding the lock leaves it for the stale rule.
    std::filesystem::remove(path + ".lock");
  }
}

}  // namespace
