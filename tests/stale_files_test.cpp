// What killed writes leave beside a vault: a save removes only its own stale
// temporaries, the next save takes every kind a killed write of this build or
// an earlier one left and nothing else, and saves killed at any moment leave a
// whole vault and a whole backup. Real processes throughout.
#include "support/file_safety_fixture.h"

using namespace tarnu;
using namespace tarnu::test;
using namespace tarnu::test::file_safety;

namespace {

// ---------------------------------------------------------------- stale temporaries

TEST_F(FileSafety, ASaveRemovesOnlyItsOwnStaleTemporaries) {
  auto v = open_vault(vault);
  const int stale = static_cast<int>(VAULT_LOCK_STALE) + 30;
  struct Case {
    std::string name;
    std::function<void(const std::string&)> make;
    bool removed;
  };
  const std::vector<Case> cases = {
      {".vault-Ab3dEf6hIj9k.tmp", [&](const std::string& p) { write_file(p, "old vault"); make_old(p, stale); }, true},
      {".vault-AbC123.tmp", [&](const std::string& p) { write_file(p, "older build"); make_old(p, stale); }, true},
      {".vault-fresh1234567.tmp", [](const std::string& p) { write_file(p, "a save in progress"); }, false},
      {".vault-other0123456.tmp",
       [&](const std::string& p) {
         write_file(p, "x");
         ASSERT_EQ(chown(p.c_str(), kOtherUser, kOtherUser), 0);
         make_old(p, stale);
       },
       false},
      {".vault-linkxx012345.tmp",
       [&](const std::string& p) {
         write_file(dir.file("target"), "t");
         ASSERT_EQ(symlink(dir.file("target").c_str(), p.c_str()), 0);
         make_old(p, stale);
       },
       false},
      {".vault-dir012345678.tmp", [&](const std::string& p) { fs::create_directory(p); make_old(p, stale); }, false},
      {"vault-noDot01234567.tmp", [&](const std::string& p) { write_file(p, "x"); make_old(p, stale); }, false},
      {".vault-bad!chars.tmp", [&](const std::string& p) { write_file(p, "x"); make_old(p, stale); }, false},
      {".vault-Ab3dEf6hIj9k.tmp.keep", [&](const std::string& p) { write_file(p, "x"); make_old(p, stale); }, false},
  };
  for (const Case& c : cases) c.make(dir.file(c.name));
  v->add_entry(make_entry("github", {{"password", "p1"}}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(path_exists(dir.file(c.name)), !c.removed);
  }
  EXPECT_EQ(*slurp(dir.file("target")), "t");
}

// What every kind of write beside a vault leaves when it is killed, in the
// names this build gives temporaries and in the names earlier builds gave
// them: the next save by another process takes them all once they are older
// than the stale time, and nothing else. A copy of the vault among them
// would still open with a password changed since.
TEST_F(FileSafety, TheNextSaveRemovesEveryKindOfStaleLeftoverAndNothingElse) {
  ASSERT_EQ(run_cli({"add", "--service", "seed"}, kPassword + "\npw\n", dir.path()).status, 0);
  const std::string snapshots = dir.file("vault.tarnu.snapshots");
  const std::string linked = dir.file("elsewhere");
  fs::create_directory(snapshots);
  fs::create_directory(linked);
  const int stale = static_cast<int>(VAULT_LOCK_STALE) + 30;
  const auto old_file = [&](const std::string& p) {
    write_file(p, "a killed write's copy");
    make_old(p, stale);
  };
  struct Case {
    std::string path;
    std::function<void(const std::string&)> make;
    bool removed;
  };
  const std::vector<Case> cases = {
      // This build's name, in the vault's folder and in its snapshot folder.
      {dir.file(".tarnu-Ab3dEf6hIj9kLm0n.tmp"), old_file, true},
      {snapshots + "/.tarnu-Ab3dEf6hIj9kLm0n.tmp", old_file, true},
      // Earlier builds: a save, a pull or a sidecar write, an import, a
      // migration's backup, the audit log, the anchor, the agent back-off.
      {dir.file(".vault-Ab3dEf6hIj9k.tmp"), old_file, true},
      {dir.file(".vault-AbC123.tmp"), old_file, true},
      {dir.file(".tarnu-Ab3dEf6hIj9k.tmp"), old_file, true},
      {snapshots + "/.tarnu-Zy8xWv7uTs6r.tmp", old_file, true},
      {dir.file(".vault-import-Ab3dEf6hIj9k.tmp"), old_file, true},
      {dir.file(".v2bak-0123456789abcdef.tmp"), old_file, true},
      {dir.file(".v2bak-Ab3dEf6hIj9k.tmp"), old_file, true},
      {dir.file(".audit-Ab3dEf6hIj9k.tmp"), old_file, true},
      {dir.file(".anchor-Ab3dEf6hIj9k.tmp"), old_file, true},
      {dir.file(".guard-Ab3dEf6hIj9k.tmp"), old_file, true},
      {dir.file("vault.tarnu.pre-import-1767312000.partial-0123456789ab"), old_file, true},
      {dir.file("vault.tarnu.audit.jsonl.suspect-1767312000.partial-0123456789ab"), old_file, true},
      // A write still in progress.
      {dir.file(".tarnu-fReSh6hIj9kLm0n.tmp"), [](const std::string& p) { write_file(p, "in progress"); }, false},
      {dir.file(".vault-import-fReSh6hIj9k.tmp"), [](const std::string& p) { write_file(p, "in progress"); }, false},
      // Another user's file, a link, a folder.
      {dir.file(".tarnu-0ther6hIj9kLm0n.tmp"),
       [&](const std::string& p) {
         old_file(p);
         ASSERT_EQ(chown(p.c_str(), kOtherUser, kOtherUser), 0);
       },
       false},
      {dir.file(".tarnu-L1nk6hIj9kLm0n.tmp"),
       [&](const std::string& p) {
         old_file(dir.file("link-target"));
         ASSERT_EQ(symlink(dir.file("link-target").c_str(), p.c_str()), 0);
         make_old(p, stale);
       },
       false},
      {dir.file(".tarnu-D1r06hIj9kLm0n.tmp"), [&](const std::string& p) { fs::create_directory(p); make_old(p, stale); }, false},
      // Names of other patterns, the files a person keeps among them.
      {dir.file("vault.tarnu.pre-import-1767312000"), old_file, false},
      {dir.file("vault.tarnu.audit.jsonl.suspect-1767312000"), old_file, false},
      {dir.file("vault.tarnu.pre-import-1767312000.partial-not-hex-at-all"), old_file, false},
      {dir.file("notes.tmp"), old_file, false},
      {dir.file("tarnu-NoDot6hIj9kLm0n.tmp"), old_file, false},
      {dir.file(".tarnu-bad!chars6hIj9k.tmp"), old_file, false},
      {dir.file(".tarnu-Ab3dEf6hIj9kLm0n.tmp.keep"), old_file, false},
      {dir.file(".tarnu-" + std::string(40, 'a') + ".tmp"), old_file, false},
      {dir.file(".mine-Ab3dEf6hIj9k.tmp"), old_file, false},
      // Behind a link, even in the name of the snapshot folder: never reached.
      {linked + "/.tarnu-Ab3dEf6hIj9kLm0n.tmp", old_file, false},
  };
  for (const Case& c : cases) c.make(c.path);
  // A second vault in the same folder whose snapshot folder is a link: the
  // sweep of its save does not go through that link.
  ASSERT_EQ(symlink(linked.c_str(), dir.file("other.tarnu.snapshots").c_str()), 0);
  const CliResult saved = run_cli({"add", "--service", "next"}, kPassword + "\npw\n", dir.path());
  ASSERT_EQ(saved.status, 0) << saved.err;
  const CliResult other =
      run_cli({"add", "--vault", "other.tarnu", "--service", "x"}, kPassword + "\npw\n", dir.path());
  ASSERT_EQ(other.status, 0) << other.err;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(path_exists(c.path), !c.removed);
  }
  EXPECT_EQ(*slurp(dir.file("link-target")), "a killed write's copy");
}

// ---------------------------------------------------------------- kills during saves

// Runs `tarnu_cli add --service NAME` in `cwd`; with `kill_after_ms` it is sent
// SIGKILL after that long. Returns what it printed.
std::string add_with_cli(const std::string& cwd, const std::string& service,
                         std::optional<int> kill_after_ms) {
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    close(in[1]);
    close(out[0]);
    if (chdir(cwd.c_str()) != 0) _exit(127);
    // Line-buffered when stdbuf is there, so "Saved" is out the moment it is
    // printed. stdbuf preloads a library, which a sanitizer build would refuse
    // to start with (its runtime wants to come first); that check is off here.
    const char* asan = getenv("ASAN_OPTIONS");
    const std::string asan_options =
        std::string(asan != nullptr ? asan : "") + (asan != nullptr && *asan ? ":" : "") +
        "verify_asan_link_order=0";
    setenv("ASAN_OPTIONS", asan_options.c_str(), 1);
    execlp("stdbuf", "stdbuf", "-oL", TARNU_CLI_PATH, "add", "--service", service.c_str(),
           (char*)nullptr);
    execl(TARNU_CLI_PATH, "tarnu_cli", "add", "--service", service.c_str(), (char*)nullptr);
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  const std::string input = kPassword + "\npw\n";
  (void)!write(in[1], input.data(), input.size());
  close(in[1]);
  if (kill_after_ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(*kill_after_ms));
    kill(pid, SIGKILL);
  }
  std::string printed;
  char buf[512];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) printed.append(buf, static_cast<std::size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return printed;
}

// Real processes killed at random moments around their saves: wherever the
// kill lands, the vault and its backup are whole vaults and every save that was
// reported is in the vault, and no lock is left that blocks the next run.
// (bench/crash_harness.sh does the same at length.)
TEST_F(FileSafety, KilledSavesLeaveAWholeVaultAndAWholeBackup) {
  { open_vault(vault)->add_entry(make_entry("seed", {{"password", "p"}})); }
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_NE(add_with_cli(dir.path(), "timing", std::nullopt).find("Saved timing"), std::string::npos);
  const int full = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - t0)
                                        .count());
  std::mt19937 rng(12345);
  std::vector<std::string> reported;
  for (int round = 0; round < 8; ++round) {
    const std::string service = "svc" + std::to_string(round);
    const int delay = std::uniform_int_distribution<>(full / 2, full + full / 10)(rng);
    if (add_with_cli(dir.path(), service, delay).find("Saved " + service) != std::string::npos)
      reported.push_back(service);
    // A lock the killed run left names a process that is gone: it is taken
    // over at once (within 2 s, not the 60 s stale time), so no lock is left
    // that blocks the next run.
    { VaultLock lock(vault, 2.0); }
    EXPECT_FALSE(path_exists(dir.file("vault.tarnu.lock")));
    SCOPED_TRACE("round " + std::to_string(round));
    auto v = open_vault(vault);
    for (const std::string& s : reported) EXPECT_NO_THROW(v->get_entry(s)) << s;
    Tarnu backup(kPassword, "argon2id", bak);
    EXPECT_NO_THROW(backup.unlock());
  }
}

}  // namespace
