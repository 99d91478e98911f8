// End-to-end runs of the built tarnu_cli: the frame, add and get.
#include "support/test_util.h"

using namespace tarnu::test;

namespace {

class CliBasic : public ::testing::Test {
 protected:
  TempDir dir;
  // Each call shares the test's directory, so a vault that one run leaves there is found by the
  // next.
  CliResult cli(const std::vector<std::string>& args, const std::string& input) {
    return run_cli(args, input, dir.path());
  }
};

TEST_F(CliBasic, AddCreatesVaultAndGetReadsItBack) {
  auto r = cli({"add", "--service", "github", "--username", "bob"}, kPassword + "\nhunter2\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "💾 Saved github to vault.\n");
  // Both prompts share one stderr line because neither ends in a newline; stdout stays free for
  // the result.
  EXPECT_EQ(r.err, "Enter Master Password: Password for github (your existing one): "
                   "ℹ️  Created a new vault at vault.tarnu\n");
  EXPECT_EQ(file_mode(dir.file("vault.tarnu")), 0600);

  // The shortened --serv is accepted for --service.
  r = cli({"get", "--serv", "github"}, kPassword + "\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "🔑 github (bob): hunter2\n");
}

}  // namespace
