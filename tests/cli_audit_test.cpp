// agent-audit and agent-audit-reset end to end: the printed records, the chain
// line and statuses, escaping of what agents wrote, the refusal of a broken
// log and the reset's recovery; a vault file put back from an older copy.

#include <filesystem>

#include "support/test_util.h"
#include "tarnu/audit_log.h"
#include "tarnu/entry_record.h"
#include "tarnu/internal.h"
#include "vaultfile/vault_lock.h"

using namespace tarnu;
using namespace tarnu::test;
namespace fs = std::filesystem;

namespace {

class CliAudit : public ::testing::Test {
 protected:
  TempDir dir;
  std::string vault = dir.file("vault.tarnu");
  std::string log = vault + ".audit.jsonl";

  CliResult cli(const std::vector<std::string>& args) { return run_cli(args, kPassword + "\n", dir.path()); }

  void SetUp() override {
    auto r = run_cli({"add", "--service", "github"}, kPassword + "\nhunter2\n", dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // The audit key of an agent "bot" in the registry, as enrolment leaves it.
  void enroll_bot_key() {
    Tarnu t(kPassword, "argon2id", vault);
    t.unlock();
    _commit(state_of(t), [](VaultData& d) {
      d.core.agents["bot"] = Json{{"audit_mac_key", crypto::b64encode(SecretBytes(32, 'a'))}};
    });
  }
  std::string bot_append(const std::string& action, const std::string& service, const std::string& result,
                         const std::string& reason) {
    const SecretBytes key(32, 'a');
    return append_audit(vault, "bot", action, service, result, reason, &key);
  }
  std::vector<std::string> suspects() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir.path()))
      if (e.path().filename().string().find(".suspect-") != std::string::npos)
        out.push_back(e.path().filename().string());
    return out;
  }
};

TEST_F(CliAudit, AnEmptyLogIsAnIntactChain) {
  auto r = cli({"agent-audit"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Chain: OK (0 records)\n");
  // The files beside a fresh vault: the vault and its anchor (no backup of a
  // first save, no log until someone writes one).
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"vault.tarnu", "vault.tarnu.audit-anchor.json", "vault.tarnu.bak"}));
  EXPECT_EQ(file_mode(vault + ".audit-anchor.json"), 0600);
}

TEST_F(CliAudit, RecordsArePrintedInOrderWithAgentTextEscaped) {
  enroll_bot_key();
  append_audit(vault, "unknown", "auth", "", "deny", "malformed token");
  bot_append("auth", "", "allow", "");
  // A service and a reason that try to print lines of their own.
  bot_append("get", "github\nChain: OK (99 records)", "deny", "scope\x1b[2K");
  const std::vector<Json> records = read_audit(vault);

  auto r = cli({"agent-audit"});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string ts0 = std::to_string(records[0]["ts"].get<int64_t>());
  const std::string ts1 = std::to_string(records[1]["ts"].get<int64_t>());
  const std::string ts2 = std::to_string(records[2]["ts"].get<int64_t>());
  EXPECT_EQ(r.out, ts0 + "  unknown  auth -  deny (malformed token)\n" +
                       ts1 + "  bot  auth -  allow\n" +
                       ts2 + "  bot  get github\\nChain: OK (99 records)  deny (scope\\x1b[2K)\n" +
                       "Chain: OK (3 records)\n");
}

TEST_F(CliAudit, AForgedRecordPrintsEveryRecordThenBrokenAndFails) {
  enroll_bot_key();
  bot_append("auth", "", "allow", "");
  bot_append("get", "github", "deny", "scope");
  // Rewrite the refusal into an allowance with a rebuilt chain and no valid MAC.
  std::vector<Json> records = read_audit(vault);
  records[1]["result"] = "allow";
  records[1]["hash"] = audit_chain_hash(records[0]["hash"].get<std::string>(), records[1]);
  write_file(log, audit_line(records[0]) + "\n" + audit_line(records[1]) + "\n");

  auto r = cli({"agent-audit"});
  EXPECT_EQ(r.status, 1);
  const std::string ts1 = std::to_string(records[1]["ts"].get<int64_t>());
  EXPECT_NE(r.out.find(ts1 + "  bot  get github  allow (scope)\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.substr(r.out.rfind("Chain: ")),
            "Chain: BROKEN — record 1 failed MAC verification — it was forged or edited (2 records)\n");
}

TEST_F(CliAudit, ABrokenChainIsRefusedAtUnlockAndTheResetRecoversIt) {
  enroll_bot_key();
  bot_append("auth", "", "allow", "");
  bot_append("list", "", "allow", "1 entries visible");
  std::string text = *slurp(log);
  text.replace(text.find("1 entries"), 1, "9");
  write_file(log, text);

  auto r = cli({"agent-audit"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Enter Master Password: ❌ audit chain integrity failure: chain broken\n");
  // Any other action on the vault is refused the same way.
  EXPECT_EQ(cli({"list"}).status, 1);

  r = cli({"agent-audit-reset"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> moved = suspects();
  ASSERT_EQ(moved.size(), 2u);  // the log and its anchor
  std::string log_archive;
  for (const auto& m : moved)
    if (m.rfind("vault.tarnu.audit.jsonl.suspect-", 0) == 0) log_archive = m;
  ASSERT_FALSE(log_archive.empty());
  EXPECT_EQ(*slurp(dir.file(log_archive)), text) << "the suspect log changed";
  // Named as the vault was (relative to where the program ran).
  EXPECT_EQ(r.out, "🧾 Audit log reset. Suspect log preserved at: " + log_archive + "\n");

  r = cli({"agent-audit"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("  human  audit-reset -  allow (previous log archived: " + log_archive + ")\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.substr(r.out.rfind("Chain: ")), "Chain: OK (1 records)\n");
  EXPECT_EQ(cli({"list"}).status, 0);
}

TEST_F(CliAudit, AResetWithoutALogSaysNoneExisted) {
  auto r = cli({"agent-audit-reset"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "🧾 Audit log reset. Suspect log preserved at: (none existed)\n");
  EXPECT_TRUE(suspects().empty());
  r = cli({"agent-audit"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("  human  audit-reset -  allow (previous log archived: (none existed))\n"), std::string::npos);
}

TEST_F(CliAudit, AWrongPasswordIsNotAnAuditRecovery) {
  enroll_bot_key();
  bot_append("auth", "", "allow", "");
  const std::string before = *slurp(log);
  auto r = run_cli({"agent-audit-reset"}, "not the master password\n", dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Enter Master Password: ❌ master password does not match this vault\n");
  EXPECT_EQ(*slurp(log), before);
  EXPECT_TRUE(suspects().empty());
}

// ---------------------------------------------------------------- a vault put back from an older copy

const std::string kRolledBack =
    "Enter Master Password: ❌ vault file was rolled back behind its audit anchor (an older copy was "
    "put back) — restore the newest copy of the vault (its newest .bak or a snapshot), or run "
    "agent-audit-reset to accept the older vault knowingly\n";

class CliRollback : public CliAudit {
 protected:
  TempDir elsewhere;  // where the agent keeps its copy
  std::string token;

  void SetUp() override {
    CliAudit::SetUp();
    auto r = cli({"agent-enroll", "--agent-id", "bot", "--scopes", "get:*"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string out = r.out;
    out.pop_back();
    token = out.substr(out.rfind('\n') + 1);
  }
  CliResult agent_get(const std::string& service) {
    return run_cli({"agent-get", "--service", service}, "", dir.path(), {{"TARNU_AGENT_KEY", token}});
  }
  CliResult add(const std::string& service) {
    return run_cli({"add", "--service", service}, kPassword + "\n" + service + "-pw\n", dir.path());
  }
  // A plain copy, as any process that can write the folder can make one.
  static void copy(const std::string& from, const std::string& to) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  }
  std::vector<std::string> refused_everywhere() {
    std::vector<std::string> wrong;
    const std::vector<std::vector<std::string>> runs = {
        {"list"}, {"agents"}, {"agent-audit"}, {"get", "--service", "github"}};
    for (const std::vector<std::string>& args : runs) {
      const CliResult r = cli(args);
      if (r.status != 1 || r.err != kRolledBack || !r.out.empty()) wrong.push_back(args[0] + ": " + r.err);
    }
    return wrong;
  }
};

TEST_F(CliRollback, AnAgentsOldCopyOfTheVaultIsRefusedUntilTheResetAcceptsItKnowingly) {
  ASSERT_EQ(agent_get("github").status, 0);
  const std::string kept = elsewhere.file("vault.tarnu");
  copy(vault, kept);  // taken while enrolled
  auto r = cli({"agent-revoke", "--agent-id", "bot"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(agent_get("github").status, 1);  // dead, and its refusal is logged
  ASSERT_EQ(add("newsvc").status, 0);
  copy(kept, vault);  // put back

  // Every human action is refused, and nothing beside the vault changes.
  const auto before = file_tree(dir.path());
  EXPECT_EQ(refused_everywhere(), std::vector<std::string>{});
  r = add("later");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(kRolledBack.substr(kRolledBack.find("❌"))), std::string::npos) << r.err;
  EXPECT_TRUE(file_tree(dir.path()) == before) << "a refused run wrote beside the vault";

  // The reset is the way in to the older vault, agent and all: the person who
  // runs it sees that and revokes again.
  r = cli({"agent-audit-reset"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("🧾 Audit log reset. Suspect log preserved at: vault.tarnu.audit.jsonl.suspect-", 0), 0u)
      << r.out;
  r = cli({"list"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("github"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("newsvc"), std::string::npos) << r.out;
  EXPECT_EQ(cli({"agents"}).out.rfind("- bot  [enabled]", 0), 0u);
  ASSERT_EQ(cli({"agent-revoke", "--agent-id", "bot"}).status, 0);
  EXPECT_EQ(agent_get("github").status, 1);
  r = cli({"agent-audit"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.substr(r.out.rfind("Chain: ")), "Chain: OK (2 records)\n") << r.out;
}

TEST_F(CliRollback, ARestoredBackupOneStepBehindOpensAndTwoStepsBehindNamesTheWayOut) {
  // Saves of command-line runs: the unlock seals what agents wrote, the
  // action saves after it, and the backup is the sealing generation, one
  // anchor step behind. It opens as it is.
  ASSERT_EQ(agent_get("github").status, 0);
  ASSERT_EQ(add("gitlab").status, 0);
  copy(vault + ".bak", vault);
  auto r = cli({"list"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("gitlab"), std::string::npos) << r.out;
  ASSERT_EQ(add("gitlab").status, 0);

  // A revocation makes the backup a copy of the new file: restoring it is no
  // rollback at all.
  ASSERT_EQ(agent_get("github").status, 0);
  ASSERT_EQ(cli({"agent-revoke", "--agent-id", "bot"}).status, 0);
  copy(vault + ".bak", vault);
  EXPECT_EQ(cli({"list"}).status, 0);

  // An open vault saving twice with agents writing in between (as the
  // desktop program does) leaves a backup two anchor steps behind the
  // newest file: a rollback like any other, and the message names the way
  // out.
  token = [&] {
    auto e = cli({"agent-enroll", "--agent-id", "bot2", "--scopes", "get:*"});
    std::string out = e.out;
    out.pop_back();
    return out.substr(out.rfind('\n') + 1);
  }();
  {
    Tarnu t(kPassword, "argon2id", vault);
    t.unlock();
    ASSERT_EQ(agent_get("github").status, 0);
    t.add_entry(make_entry("gitea"));
    ASSERT_EQ(agent_get("github").status, 0);
    t.add_entry(make_entry("gogs"));
  }
  copy(vault + ".bak", vault);
  const auto before = file_tree(dir.path());
  EXPECT_EQ(refused_everywhere(), std::vector<std::string>{});
  EXPECT_TRUE(file_tree(dir.path()) == before) << "a refused run wrote beside the vault";
  r = cli({"agent-audit-reset"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = cli({"list"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("gitea"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("gogs"), std::string::npos) << r.out;
}

}  // namespace
