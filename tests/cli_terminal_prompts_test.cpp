// A new master password typed by a person at a terminal is asked twice, in
// every action that sets one: the first run that creates a vault,
// change-master and recovery-unlock. One typo there used to lock the owner
// out of everything saved under it. Each case runs the built program on a
// real pseudo-terminal; piped input (one line) is covered beside each action's
// other tests.
#include <filesystem>

#include "support/pty_cli.h"
#include "support/test_util.h"

using namespace tarnu::test;

namespace {

const std::string kNew = "a brand new master pw";
const std::string kWrongMaster = "master password does not match this vault";

class TerminalPrompts : public ::testing::Test {
 protected:
  TempDir dir;
  std::string vault = dir.file("vault.tarnu");

  CliResult cli(const std::vector<std::string>& args, const std::string& input) {
    return run_cli(args, input, dir.path());
  }

  // Whether `password` opens the vault file at `path` (piped, as a script would).
  bool opens(const std::string& password, const std::string& path = "vault.tarnu") {
    auto r = cli({"get", "--service", "github", "--vault", path}, password + "\n");
    EXPECT_TRUE(r.status == 0 || r.err.find(kWrongMaster) != std::string::npos) << r.err;
    return r.status == 0;
  }

  // At "New Master Password: ": kNew, a slip at the repetition (asked again),
  // then kNew twice.
  static void type_new_password_with_a_slip(PtyCli& run) {
    ASSERT_TRUE(run.expect("New Master Password: ")) << run.seen();
    run.type_hidden(kNew);
    ASSERT_TRUE(run.expect("Repeat New Master Password: "));
    run.type_hidden(kNew + " typo");
    ASSERT_TRUE(run.expect("⚠️  The two passwords differ. Type the new master password again."));
    ASSERT_TRUE(run.expect("New Master Password: "));
    run.type_hidden(kNew);
    ASSERT_TRUE(run.expect("Repeat New Master Password: "));
    run.type_hidden(kNew);
  }

  void make_vault() {
    ASSERT_EQ(cli({"add", "--service", "github"}, kPassword + "\nhunter2\n").status, 0);
  }
};

TEST_F(TerminalPrompts, TheFirstVaultAsksTwiceAndAgainAfterAMismatch) {
  PtyCli run({"add", "--service", "github"}, dir.path());
  ASSERT_TRUE(run.expect("Enter Master Password: ")) << run.seen();
  run.type_hidden(kPassword);
  ASSERT_TRUE(run.expect("Repeat Master Password: ")) << run.seen();
  run.type_hidden(kPassword + "x");
  ASSERT_TRUE(run.expect("⚠️  The two passwords differ. Type the new master password again."))
      << run.seen();
  EXPECT_FALSE(std::filesystem::exists(vault));
  ASSERT_TRUE(run.expect("Enter Master Password: ")) << run.seen();
  run.type_hidden(kPassword);
  ASSERT_TRUE(run.expect("Repeat Master Password: ")) << run.seen();
  run.type_hidden(kPassword);
  ASSERT_TRUE(run.expect("Password for github (your existing one): ")) << run.seen();
  run.type_hidden("hunter2");
  EXPECT_EQ(run.finish(), 0) << run.seen();
  EXPECT_NE(run.seen().find("💾 Saved github to vault."), std::string::npos) << run.seen();
  EXPECT_NE(run.seen().find("ℹ️  Created a new vault at vault.tarnu"), std::string::npos);
  EXPECT_EQ(run.seen().find(kPassword), std::string::npos);  // never echoed
  EXPECT_TRUE(opens(kPassword));

  // The vault now exists: the next run asks once.
  PtyCli again({"get", "--service", "github"}, dir.path());
  ASSERT_TRUE(again.expect("Enter Master Password: "));
  again.type_hidden(kPassword);
  EXPECT_EQ(again.finish(), 0) << again.seen();
  EXPECT_EQ(again.seen().find("Repeat"), std::string::npos) << again.seen();
  EXPECT_NE(again.seen().find("🔑 github (): hunter2"), std::string::npos) << again.seen();
}

TEST_F(TerminalPrompts, RefusedNewPasswordsWriteNothing) {
  // Too short: refused at the first typing, before it is asked again.
  {
    PtyCli run({"add", "--service", "github"}, dir.path());
    ASSERT_TRUE(run.expect("Enter Master Password: "));
    run.type_hidden("elevenchars");
    EXPECT_EQ(run.finish(), 1);
    EXPECT_NE(run.seen().find("❌ master password must be at least 12 characters"),
              std::string::npos)
        << run.seen();
    EXPECT_EQ(run.seen().find("Repeat"), std::string::npos);
  }
  // Three mismatches in a row end the run.
  {
    PtyCli run({"add", "--service", "github"}, dir.path());
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(run.expect("Enter Master Password: ")) << run.seen();
      run.type_hidden(kPassword);
      ASSERT_TRUE(run.expect("Repeat Master Password: ")) << run.seen();
      run.type_hidden(kPassword + std::to_string(i));
    }
    EXPECT_EQ(run.finish(), 1);
    EXPECT_NE(run.seen().find(
                  "❌ the new master password was typed differently 3 times; nothing was changed"),
              std::string::npos)
        << run.seen();
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST_F(TerminalPrompts, ChangeMasterAsksTwice) {
  make_vault();
  PtyCli run({"change-master"}, dir.path());
  ASSERT_TRUE(run.expect("Enter Master Password: "));
  run.type_hidden(kPassword);
  ASSERT_NO_FATAL_FAILURE(type_new_password_with_a_slip(run));
  EXPECT_EQ(run.finish(), 0) << run.seen();
  EXPECT_NE(run.seen().find("✅ Master password changed."), std::string::npos) << run.seen();
  EXPECT_FALSE(opens(kPassword));
  EXPECT_TRUE(opens(kNew));
}

class TerminalRecovery : public TerminalPrompts {
 protected:
  std::string phrase;

  void SetUp() override {
    make_vault();
    // recovery-setup shows the phrase and reads it back from the same pipe.
    auto r = run_cli_dialogue({"recovery-setup"}, dir.path(), kPassword + "\n",
                              [&](const std::string& out) -> std::optional<std::string> {
                                const std::string head = "(shown once):\n";
                                auto at = out.find(head);
                                if (at == std::string::npos) return std::nullopt;
                                auto end = out.find('\n', at + head.size());
                                if (end == std::string::npos) return std::nullopt;
                                phrase = out.substr(at + head.size(), end - at - head.size());
                                return phrase + "\n";
                              });
    ASSERT_EQ(r.status, 0) << r.err;
    // The rolling backup of a later save: a copy that opens with the old password.
    ASSERT_EQ(cli({"add", "--service", "other"}, kPassword + "\npw\n").status, 0);
    ASSERT_TRUE(std::filesystem::exists(vault + ".bak"));
    ASSERT_TRUE(opens(kPassword, "vault.tarnu.bak"));
  }

  // The old .bak, copied aside before the run, and the one the run left.
  void expect_only_new_password_opens() {
    EXPECT_FALSE(opens(kPassword));
    EXPECT_TRUE(opens(kNew));
    std::filesystem::copy_file(vault + ".bak", dir.file("bak-copy.tarnu"));
    EXPECT_FALSE(opens(kPassword, "bak-copy.tarnu"));
  }
};

TEST_F(TerminalRecovery, AskedAndAcceptedItSetsANewMasterPassword) {
  PtyCli run({"recovery-unlock"}, dir.path());
  ASSERT_TRUE(run.expect("Recovery phrase: "));
  run.type_hidden(phrase);
  ASSERT_TRUE(run.expect("✅ Recovery phrase unlocks this vault (2 entries).")) << run.seen();
  ASSERT_TRUE(run.expect("Set a new master password now? [y/N] ")) << run.seen();
  run.type("y");
  ASSERT_NO_FATAL_FAILURE(type_new_password_with_a_slip(run));
  EXPECT_EQ(run.finish(), 0) << run.seen();
  EXPECT_NE(run.seen().find("✅ Master password changed. The old one no longer opens this vault "
                            "or its backup copy."),
            std::string::npos)
      << run.seen();
  EXPECT_EQ(run.seen().find(phrase), std::string::npos);  // the phrase is not echoed
  expect_only_new_password_opens();
  // The phrase still opens the vault.
  EXPECT_EQ(cli({"recovery-unlock"}, phrase + "\n").status, 0);
}

TEST_F(TerminalRecovery, DeclinedNothingChanges) {
  const auto vault_bytes = slurp(vault), backup_bytes = slurp(vault + ".bak");
  for (const std::string answer : {"n", ""}) {
    PtyCli run({"recovery-unlock"}, dir.path());
    ASSERT_TRUE(run.expect("Recovery phrase: "));
    run.type_hidden(phrase);
    ASSERT_TRUE(run.expect("Set a new master password now? [y/N] ")) << run.seen();
    run.type(answer);
    EXPECT_EQ(run.finish(), 0) << run.seen();
    EXPECT_EQ(run.seen().find("New Master Password"), std::string::npos) << run.seen();
  }
  EXPECT_EQ(slurp(vault), vault_bytes);
  EXPECT_EQ(slurp(vault + ".bak"), backup_bytes);
  EXPECT_TRUE(opens(kPassword));
}

TEST_F(TerminalRecovery, SetMasterSkipsTheQuestion) {
  PtyCli run({"recovery-unlock", "--set-master"}, dir.path());
  ASSERT_TRUE(run.expect("Recovery phrase: "));
  run.type_hidden(phrase);
  ASSERT_TRUE(run.expect("New Master Password: ")) << run.seen();
  run.type_hidden(kNew);
  ASSERT_TRUE(run.expect("Repeat New Master Password: "));
  run.type_hidden(kNew);
  EXPECT_EQ(run.finish(), 0) << run.seen();
  EXPECT_EQ(run.seen().find("[y/N]"), std::string::npos) << run.seen();
  expect_only_new_password_opens();
}

}  // namespace
