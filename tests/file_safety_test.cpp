// What the program does with the files around a vault when they are not what it
// expects: links, files of other users, FIFOs and devices, leftovers of killed
// saves, and the rolling backup after a credential change.
#include "support/file_safety_fixture.h"

using namespace tarnu;
using namespace tarnu::test;
using namespace tarnu::test::file_safety;

namespace {

// ---------------------------------------------------------------- export

TEST_F(FileSafety, ExportNeverWritesThroughWhatIsAlreadyAtTheTarget) {
  auto v = open_vault(vault);
  v->add_entry(make_entry("github", {{"password", "hunter2"}}));
  const std::string precious = dir.file("precious.txt");

  // One state of the target path before the export. The refusal is the tail of the expected
  // message, after the path.
  struct Case {
    std::string name;
    std::function<void(const std::string&)> prepare;
    std::string refusal;  // empty: the export must succeed
  };
  const std::vector<Case> cases = {
      {"a link to another file",
       [&](const std::string& p) { ASSERT_EQ(symlink(precious.c_str(), p.c_str()), 0); },
       "it is a symbolic link"},
      {"a dangling link",
       [&](const std::string& p) {
         // Functions that follow links would report this path as absent, so it shows that the
         // check looks at the link itself.
         ASSERT_EQ(symlink(dir.file("nowhere.txt").c_str(), p.c_str()), 0);
       },
       "it is a symbolic link"},
      {"another user's world-readable file",
       [](const std::string& p) {
         write_file(p, "theirs");
         // With mode 0666 the permission bits would let the export write here, which leaves the
         // owner as the only ground for refusing. Giving the file away with chown takes privileges
         // on Linux.
         ASSERT_EQ(chmod(p.c_str(), 0666), 0);
         ASSERT_EQ(chown(p.c_str(), kOtherUser, kOtherUser), 0);
       },
       "it belongs to another user"},
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
       "it is not a regular file"},
      {"a directory", [](const std::string& p) { fs::create_directory(p); },
       "it is not a regular file"},
      {"the user's own readable file",
       [](const std::string& p) {
         write_file(p, "old export");
         // Group and others can read the old file. The 0600 expected afterwards shows that the
         // export does not inherit the mode of what it replaces.
         ASSERT_EQ(chmod(p.c_str(), 0644), 0);
       },
       ""},
      {"nothing", [](const std::string&) {}, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(precious, "precious");
    // Each case gets a target of its own, export0.csv, export1.csv and so on, so nothing prepared
    // for one is met by the next.
    const std::string target = dir.file("export" + std::to_string(n++) + ".csv");
    c.prepare(target);
    struct stat before {};
    // lstat describes a link instead of what it points to, so the comparison below is about the
    // object at the target name itself.
    const bool existed = lstat(target.c_str(), &before) == 0;
    if (c.refusal.empty()) {
      EXPECT_EQ(v->export_vault_to_csv(target), std::make_pair(true, std::string("Exported!")));
      EXPECT_EQ(*slurp(target),
                "Service,Username,Password,URL,Notes\r\ngithub,,hunter2,,\r\n");
      EXPECT_EQ(file_mode(target), 0600);
      EXPECT_EQ(owner_of(target), geteuid());
      if (existed) {
        EXPECT_NE(inode_of(target), before.st_ino);  // a new file, renamed into place
      }
    } else {
      try {
        v->export_vault_to_csv(target);
        ADD_FAILURE() << "export was not refused";
      } catch (const FileError& e) {
        EXPECT_EQ(std::string(e.what()), "cannot write " + target + ": " + c.refusal);
      }
      // A refusal must leave the object as it was found: the same inode shows it was not replaced,
      // the same mode that it was not altered.
      struct stat after {};
      ASSERT_EQ(lstat(target.c_str(), &after), 0);
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_EQ(after.st_mode, before.st_mode);
      // Of the refused targets only the other user's file is regular. The guard also keeps the
      // test from reading the FIFO, which would block.
      if (S_ISREG(after.st_mode)) {
        EXPECT_EQ(*slurp(target), "theirs");
      }
    }
    // Checked for each case, though it matters most for the link that points here: writing through
    // it would have changed this text.
    EXPECT_EQ(*slurp(precious), "precious");
    EXPECT_TRUE(temporaries_in(dir.path()).empty());
  }
}

TEST_F(FileSafety, ExportThroughTheCliReportsTheRefusalOnOneLine) {
  auto v = open_vault(vault);
  v->add_entry(make_entry("github", {{"password", "hunter2"}}));
  write_file(dir.file("precious.txt"), "precious");
  // The link's target is relative and so resolves inside the test directory. The message checked
  // below names the path as it was typed, not an absolute one.
  ASSERT_EQ(symlink("precious.txt", dir.file("exp.csv").c_str()), 0);
  CliResult r = run_cli({"export", "--file", "exp.csv"}, kPassword + "\n", dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("❌ cannot write exp.csv: it is a symbolic link\n"), std::string::npos) << r.err;
  EXPECT_EQ(*slurp(dir.file("precious.txt")), "precious");
}

TEST_F(FileSafety, FilesAreOwnerOnlyEvenWithAnOpenUmask) {
  // With nothing masked, a file created with a default mode would end up open to everyone, so the
  // 0600 below must come from the program. The umask belongs to the whole process and is put back
  // before the checks.
  const mode_t old = umask(0);
  {
    auto v = open_vault(vault);
    v->add_entry(make_entry("github", {{"password", "p"}}));
    v->export_vault_to_csv(dir.file("out.csv"));
  }
  umask(old);
  EXPECT_EQ(file_mode(vault), 0600);
  EXPECT_EQ(file_mode(bak), 0600);
  EXPECT_EQ(file_mode(dir.file("out.csv")), 0600);
}

// ---------------------------------------------------------------- the rolling backup

TEST_F(FileSafety, BackupReplacesWhateverIsAtItsNameInsteadOfWritingThroughIt) {
  const std::string elsewhere = dir.file("elsewhere.txt");
  struct Case {
    std::string name;
    std::function<void()> prepare;
  };
  const std::vector<Case> cases = {
      {"a link to another file",
       [&] { ASSERT_EQ(symlink(elsewhere.c_str(), bak.c_str()), 0); }},
      {"another user's world-writable file",
       [&] {
         write_file(bak, "planted");
         ASSERT_EQ(chmod(bak.c_str(), 0666), 0);
         ASSERT_EQ(chown(bak.c_str(), kOtherUser, kOtherUser), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both files go, so each case begins with a new vault and the path is free for what prepare
    // plants there.
    fs::remove(vault);
    fs::remove(bak);
    write_file(elsewhere, "elsewhere");
    auto v = open_vault(vault);
    // The plant goes in after the vault has been created and before the first entry is saved, so
    // it is that save which meets it while making the backup.
    c.prepare();
    // The vault as it stands just before the save. This is the generation the backup must hold
    // afterwards.
    const std::string first = *slurp(vault);
    v->add_entry(make_entry("github", {{"password", "p1"}}));
    EXPECT_EQ(*slurp(elsewhere), "elsewhere");
    struct stat st {};
    ASSERT_EQ(lstat(bak.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, geteuid());
    // The mask drops the file type bits from st_mode and keeps the permissions together with the
    // setuid, setgid and sticky bits, so none of those may be set either.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(*slurp(bak), first);
    // Later saves go on as usual.
    const std::string second = *slurp(vault);
    v->add_entry(make_entry("gitlab", {{"password", "p2"}}));
    EXPECT_EQ(*slurp(bak), second);
    EXPECT_TRUE(temporaries_in(dir.path()).empty());
  }
}

TEST_F(FileSafety, ATextStillBeingMadeArrivesWholeOrNotAtAll) {
  // A save writes the start of a large vault while the rest is still being
  // encrypted, each later part made in one of a few buffers that is used
  // again once the file has the part it held. The file must hold every part
  // as it was handed over, never what a buffer held before or after; when the
  // text is abandoned half way, or a copy cannot be written, nothing is
  // renamed into place: vault and backup stay as they were, no temporary is
  // left, and the maker waiting for a buffer is let go.
  constexpr std::size_t MiB = std::size_t{1} << 20;
  // One save to play through. With Previous the backup ends up holding the replaced text, with
  // SameAsNew it holds the new text as well, so two copies have to be written.
  struct Case {
    std::size_t later_part;  // the size of each part handed over later
    BackupMode mode;
    bool abandon;
    bool backup_unwritable;
  };
  const Case cases[] = {{MiB + 4097, BackupMode::Previous, false, false},
                        {MiB + 4097, BackupMode::SameAsNew, false, false},
                        {300, BackupMode::Previous, false, false},
                        {MiB + 4097, BackupMode::Previous, true, false},
                        {MiB + 4097, BackupMode::SameAsNew, true, false},
                        {300, BackupMode::SameAsNew, true, false},
                        {MiB + 4097, BackupMode::SameAsNew, false, true}};
  // The seed is fixed, so a failing case meets the same text on the next run.
  std::mt19937_64 rng(11);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.later_part) + (c.mode == BackupMode::SameAsNew ? " same-as-new" : " previous") +
                 (c.abandon ? " abandoned" : "") + (c.backup_unwritable ? " backup unwritable" : ""));
    write_file(vault, "old generation");
    write_file(bak, "older generation");
    const auto random_text = [&](std::size_t n) {
      std::string out(n, '\0');
      for (char& ch : out) ch = static_cast<char>('a' + rng() % 26);
      return out;
    };
    const std::string head = random_text(5 * MiB + 13), tail = random_text(777);
    constexpr std::size_t kLater = 8, kBuffers = 2;
    std::vector<std::string> later;
    // A part is a pointer and a length. The head and tail are ready from the start; the parts
    // between them have a null pointer until the maker fills them in, but their length must be
    // known now. Part 0 is the head, parts 1 to 8 come later and part 9 is the tail.
    std::vector<TextProgress::Part> parts{{head.data(), head.size()}};
    for (std::size_t k = 0; k < kLater; ++k) {
      // Adding k gives every part a different length, 300 to 307 in the small case, so parts that
      // were swapped would not fit. Only the size goes into the part list, so it does no harm when
      // this vector moves its strings as it grows.
      later.push_back(random_text(c.later_part + k));
      parts.push_back({nullptr, later.back().size()});
    }
    parts.push_back({tail.data(), tail.size()});
    // One reader for each copy being written: the vault alone, or the vault and the backup.
    const int readers = c.mode == BackupMode::SameAsNew ? 2 : 1;
    TextProgress progress(parts, readers);
    std::string buffers[kBuffers];
    // The longest part has later_part + 7 characters, so every part fits. The unused end stays
    // '#', a character the random text never contains.
    for (std::string& b : buffers) b.assign(c.later_part + kLater, '#');
    // Written by the maker thread and read only after join, which orders the two accesses without
    // a lock.
    bool maker_let_go = false;
    std::thread maker([&] {
      try {
        // When abandoning, the maker stops after four of the eight parts, so the head and some
        // later parts have been offered but the text can never be completed.
        const std::size_t stop = c.abandon ? kLater / 2 : kLater;
        for (std::size_t k = 0; k < stop; ++k) {
          // Waits for the part that last used this buffer. With two buffers, k = 2 goes back to
          // buffer 0, which held later[0], so it waits for part 1; k = 7 waits for part 6. The
          // first two rounds find their buffers unused and need no wait.
          if (k >= kBuffers) progress.wait_released(1 + k - kBuffers, vault);
          // Whatever the buffer held before is scribbled over first: a part
          // the writer had not finished with would show it.
          std::string& buffer = buffers[k % kBuffers];
          std::fill(buffer.begin(), buffer.end(), '#');
          std::copy(later[k].begin(), later[k].end(), buffer.begin());
          // Hands over a pointer into the buffer, not a copy, so the buffer must stay untouched
          // until the part is released. The index is 1 + k because the head is part 0.
          progress.fill(1 + k, buffer.data());
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        if (c.abandon) progress.abandon();
      } catch (const FileError& e) {
        // The wait ends with ECANCELED when the writer has stopped reading. Catching it here
        // matters, since an exception leaving a thread's function ends the program.
        maker_let_go = e.code().value() == ECANCELED;
      }
    });
    const std::optional<ReplacedFile> current = ReplacedFile{std::string("old generation").size(), nullptr};
    // The directory "missing" does not exist, so creating anything for the backup fails with
    // ENOENT before the text can be finished.
    const std::string backup_path = c.backup_unwritable ? dir.path() + "/missing/v.bak" : bak;
    if (c.abandon || c.backup_unwritable) {
      try {
        write_vault_atomically(vault, backup_path, progress, current, c.mode);
        ADD_FAILURE() << "the text was written";
      } catch (const FileError& e) {
        EXPECT_EQ(e.code().value(), c.abandon ? ECANCELED : ENOENT) << e.what();
        // The save's writer says it stopped, as the engine's does.
        progress.stop_reading();
      }
      // If the writer had not said it stopped, the maker could still be waiting for a buffer
      // nobody will release, and this join would hang.
      maker.join();
      // Only the failed backup leaves the maker waiting, and so cancelled. A maker that abandons
      // the text has done its four rounds and ends by itself without an exception.
      EXPECT_EQ(maker_let_go, c.backup_unwritable);
      EXPECT_EQ(*slurp(vault), "old generation");
      EXPECT_EQ(*slurp(bak), "older generation");
    } else {
      // The exception is caught so that join is still reached: destroying a std::thread that can
      // still be joined ends the whole test program.
      try {
        write_vault_atomically(vault, backup_path, progress, current, c.mode);
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
      }
      maker.join();
      // The expected text is built from the test's own strings and not from the buffers, which
      // have been overwritten several times by now.
      std::string expected = head;
      for (const std::string& part : later) expected += part;
      expected += tail;
      const std::optional<std::string> back = slurp(vault);
      ASSERT_TRUE(back);
      // Compared as a bool on purpose: EXPECT_EQ would print both texts on a mismatch, about 13
      // MiB each in the larger cases.
      EXPECT_TRUE(*back == expected);
      EXPECT_EQ(*slurp(bak), c.mode == BackupMode::SameAsNew ? expected : "old generation");
    }
    EXPECT_TRUE(temporaries_in(dir.path()).empty());
  }
}

TEST_F(FileSafety, TheBackupKeepsThePreviousGenerationAfterLaterSaves) {
  // The backup takes the replaced generation's file itself (a second name of
  // it), not a copy: later saves and writes to the vault must not reach it.
  auto v = open_vault(vault);
  v->add_entry(make_entry("github", {{"password", "p1"}}));
  const std::string first = *slurp(vault);
  v->add_entry(make_entry("gitlab", {{"password", "p2"}}));
  const std::string second = *slurp(vault);
  EXPECT_EQ(*slurp(vault + ".bak"), first);
  struct stat a {}, b {};
  ASSERT_EQ(stat(vault.c_str(), &a), 0);
  ASSERT_EQ(stat((vault + ".bak").c_str(), &b), 0);
  // The vault is a new file renamed into place, while the backup is still the old one. Were they
  // the same inode, writing to one would change the other.
  EXPECT_NE(a.st_ino, b.st_ino);
  // A link count of 1 means that .bak is the only name the old generation has left, with neither
  // the vault's name nor a temporary one still attached to it.
  EXPECT_EQ(b.st_nlink, 1u);
  EXPECT_EQ(file_mode(vault + ".bak"), 0600);
  v->add_entry(make_entry("gitea", {{"password", "p3"}}));
  EXPECT_EQ(*slurp(vault + ".bak"), second);
  EXPECT_TRUE(temporaries_in(dir.path()).empty());
  // The backup opens as a vault in its own right and holds github and gitlab. The third entry,
  // gitea, exists only in the current generation.
  EXPECT_EQ(open_vault(vault + ".bak")->list_entries().size(), 2u);
}

TEST_F(FileSafety, AFailedSaveLeavesNoTemporaryAndTheVaultAsItWas) {
  auto v = open_vault(vault);
  v->add_entry(make_entry("github", {{"password", "p1"}}));
  const std::string before = *slurp(vault);
  fs::remove(bak);
  fs::create_directory(bak);  // the backup cannot be renamed into place
  // The failure comes late, when the backup is to be put in place, and must still leave the
  // vault's bytes alone. The order this checks is that the vault is not replaced before its backup
  // has succeeded.
  EXPECT_THROW(v->add_entry(make_entry("gitlab", {{"password", "p2"}})), FileError);
  EXPECT_EQ(*slurp(vault), before);
  EXPECT_TRUE(temporaries_in(dir.path()).empty());
  fs::remove(bak);
  // The instance still matches the file, so the next save goes through.
  v->add_entry(make_entry("gitlab", {{"password", "p2"}}));
  // The backup holds the generation from before the failed attempt, so the failure has not slipped
  // a generation of its own in between.
  EXPECT_EQ(*slurp(bak), before);
}

// ---------------------------------------------------------------- a linked vault

TEST_F(FileSafety, AVaultPathThatIsALinkKeepsSavingIntoTheRealVault) {
  fs::create_directory(dir.file("real"));
  fs::create_directory(dir.file("links"));
  const std::string real = dir.file("real/vault.tarnu");
  const std::string link = dir.file("links/vault.tarnu");
  { open_vault(real)->add_entry(make_entry("github", {{"password", "p1"}})); }
  const std::string first = *slurp(real);
  // A relative link target is resolved from the directory holding the link, so this leads from
  // links/ over to real/ and not from wherever the test runs.
  ASSERT_EQ(symlink("../real/vault.tarnu", link.c_str()), 0);

  auto v = open_vault(link);
  v->add_entry(make_entry("gitlab", {{"password", "p2"}}));
  struct stat st {};
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  // Renaming a new file onto the link's own name would have replaced the link and left the real
  // vault behind with one entry. Saving therefore has to resolve the link first.
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(open_vault(real)->list_entries().size(), 2u);
  // The backup belongs beside the real vault, as does the lock, so that opening the vault by
  // either name leads to the same companions.
  EXPECT_EQ(*slurp(real + ".bak"), first);
  EXPECT_FALSE(path_exists(link + ".bak"));
  EXPECT_TRUE(temporaries_in(dir.file("links")).empty());
  EXPECT_TRUE(temporaries_in(dir.file("real")).empty());
  EXPECT_FALSE(path_exists(link + ".lock"));
}

// ---------------------------------------------------------------- credential changes

TEST_F(FileSafety, AfterACredentialChangeTheBackupHoldsTheNewGenerationOnly) {
  const std::string new_pw = "an entirely new master password";
  // A credential change paired with a check that what it retired no longer opens the backup.
  struct Case {
    std::string name;
    std::function<void(Tarnu&)> change;
    std::function<void()> old_credential_fails_on_backup;
  };
  // Carries the retired phrase from a case's change to its check. Both lambdas hold it by
  // reference, and the loop runs them in that order before the next case overwrites it.
  std::string phrase;
  const std::vector<Case> cases = {
      {"change_master", [&](Tarnu& t) { t.change_master(SecretString(new_pw)); },
       [&] {
         // Opens the backup as if it were a vault. Had it kept the previous generation, the old
         // password would still unlock it and the change could be undone by anyone with that file.
         Tarnu old(kPassword, "argon2id", bak);
         EXPECT_THROW(old.unlock(), WrongPassword);
       }},
      {"setup_recovery then rotate_recovery",
       [&](Tarnu& t) {
         // Keeps the first phrase, which the rotation on the next line replaces. The new one is
         // not needed, since the check is about the old.
         phrase = t.setup_recovery(128);
         t.rotate_recovery(128);
       },
       [&] {
         Tarnu old(kPassword, "argon2id", bak);
         EXPECT_THROW(old.unlock_via_recovery(phrase), WrongPassword);
       }},
      {"set_recovery_phrase over an older phrase",
       [&](Tarnu& t) {
         phrase = t.setup_recovery(128);
         t.set_recovery_phrase(recovery::generate_mnemonic(128));
       },
       [&] {
         Tarnu old(kPassword, "argon2id", bak);
         EXPECT_THROW(old.unlock_via_recovery(phrase), WrongPassword);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh start is needed for each case: after change_master the vault no longer opens with
    // kPassword, which open_vault is relied on to use.
    fs::remove(vault);
    fs::remove(bak);
    auto v = open_vault(vault);
    v->add_entry(make_entry("github", {{"password", "p1"}}));
    c.change(*v);
    // Identical bytes, so the backup is the new generation itself and not merely one that rejects
    // the old credential.
    EXPECT_EQ(*slurp(bak), *slurp(vault));
    EXPECT_EQ(file_mode(bak), 0600);
    c.old_credential_fails_on_backup();
    // The next ordinary save keeps the previous generation again.
    const std::string before = *slurp(vault);
    v->add_entry(make_entry("gitlab", {{"password", "p2"}}));
    EXPECT_EQ(*slurp(bak), before);
    EXPECT_TRUE(temporaries_in(dir.path()).empty());
  }
}

TEST_F(FileSafety, ChangeMasterThroughTheCliLeavesNoBackupTheOldPasswordOpens) {
  { open_vault(vault)->add_entry(make_entry("github", {{"password", "p1"}})); }
  const std::string new_pw = "an entirely new master password";
  // The two lines on standard input are the current password and then the new one.
  CliResult r = run_cli({"change-master"}, kPassword + "\n" + new_pw + "\n", dir.path());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The old password must fail on the backup and the new one must open it. The second run is what
  // shows that the first failed over the password and not over a damaged or absent file.
  r = run_cli({"list", "--vault", "vault.tarnu.bak"}, kPassword + "\n", dir.path());
  EXPECT_EQ(r.status, 1) << r.out;
  r = run_cli({"list", "--vault", "vault.tarnu.bak"}, new_pw + "\n", dir.path());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("github"), std::string::npos);
}

TEST_F(FileSafety, RotateVaultKeyStillDeletesTheBackup) {
  auto v = open_vault(vault);
  v->add_entry(make_entry("github", {{"password", "p1"}}));
  ASSERT_TRUE(path_exists(bak));
  v->rotate_vault_key();
  // Here the backup is removed and not rewritten, unlike after the credential changes above. The
  // next ordinary save creates it again.
  EXPECT_FALSE(path_exists(bak));
  v->add_entry(make_entry("gitlab", {{"password", "p2"}}));
  EXPECT_TRUE(path_exists(bak));
}

// ---------------------------------------------------------------- reading

TEST_F(FileSafety, OnlyRegularFilesAreReadAndReadsAreCapped) {
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
  write_file(dir.file("small"), std::string(1000, 'x'));
  ASSERT_EQ(symlink("small", dir.file("link").c_str()), 0);
  {
    int fd = open(dir.file("sparse").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    // Sets the length to 2 MiB without writing any data, which is enough to test the cap.
    ASSERT_EQ(ftruncate(fd, (2 << 20)), 0);
    close(fd);
  }
  struct Case {
    std::string path;
    std::size_t cap;
    std::string result;
  };
  // The cap is inclusive: the 2 MiB file is refused under 1 MiB but read in full, 2097152 bytes,
  // when the cap is exactly its size. A link to a regular file is followed, and a missing file is
  // no error but an empty result.
  const std::vector<Case> cases = {
      {dir.file("fifo"), MAX_VAULT_FILE_BYTES, "threw: cannot read " + dir.file("fifo") + ": not a regular file"},
      {"/dev/zero", MAX_VAULT_FILE_BYTES, "threw: cannot read /dev/zero: not a regular file"},
      {dir.file("sparse"), 1 << 20, "threw: cannot read " + dir.file("sparse") + ": larger than the 1 MiB limit"},
      {dir.file("sparse"), 2 << 20, "read 2097152"},
      {dir.file("small"), 1 << 20, "read 1000"},
      {dir.file("link"), 1 << 20, "read 1000"},
      {dir.file("missing"), 1 << 20, "nothing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Runs in a child process with ten seconds to finish, because a reader that opened the FIFO in
    // the ordinary way would wait for a writer that never comes and hang the test. An exception
    // comes back as text starting with "threw: ".
    EXPECT_EQ(in_child_within(10, [&] {
                auto text = read_file(c.path, c.cap);
                return text ? "read " + std::to_string(text->size()) : std::string("nothing");
              }),
              c.result);
    // The reader that hands over a file's first bytes before reading it whole
    // (the unlock derives its key meanwhile): the same refusals, made before
    // any byte is handed over, and the same text, whose start the head is.
    EXPECT_EQ(in_child_within(10, [&] {
                std::optional<std::string> head;
                std::optional<std::string> text;
                try {
                  text = read_file_after_head(c.path, c.cap, nullptr, 100,
                                              [&](std::string_view h) { head = std::string(h); });
                } catch (const FileError&) {
                  // A head passed on before the refusal gets a text of its own, which matches no
                  // expected result. Otherwise the exception goes on and is compared with the same
                  // message as for read_file.
                  if (head) return std::string("head handed over before a refusal");
                  throw;
                }
                if (!text) return std::string(head ? "head of nothing" : "nothing");
                // The head is at most 100 bytes, so the 1000-byte file gives its first 100; the
                // minimum covers a text shorter than that.
                if (!head || *head != text->substr(0, std::min<std::size_t>(100, text->size())))
                  return std::string("wrong head");
                return "read " + std::to_string(text->size());
              }),
              c.result);
  }
  EXPECT_EQ(MAX_VAULT_FILE_BYTES, std::size_t{512} << 20);
}

TEST_F(FileSafety, AVaultOrImportFileThatIsAFifoIsRefusedAtOnce) {
  ASSERT_EQ(mkfifo(vault.c_str(), 0600), 0);
  // The clock covers both the command line run and the import, so the limit at the end applies to
  // the two together.
  const auto started = std::chrono::steady_clock::now();
  CliResult r = run_cli({"list"}, kPassword + "\n", dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("❌ vault file is not readable JSON: not a regular file\n"), std::string::npos)
      << r.err;
  // The refusal must not leave a lock file beside something that was never a vault.
  EXPECT_FALSE(path_exists(dir.file("vault.tarnu.lock")));
  fs::remove(vault);

  ASSERT_EQ(mkfifo(dir.file("import.csv").c_str(), 0600), 0);
  EXPECT_EQ(in_child_within(10, [&] { return read_import_file(dir.file("import.csv")); }),
            "threw: cannot read import file " + dir.file("import.csv") + ": not a regular file");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

}  // namespace
