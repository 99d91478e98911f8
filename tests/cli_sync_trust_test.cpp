// Sync, whom a pull trusts and what it leaves: a first pull names the signer
// it trusted and --expect-fingerprint refuses any other, the folders Tarnu
// makes are owner-only, and pushes and pulls remove the stale temporaries of
// killed writes. Real tarnu_cli processes on two devices.
#include "support/cli_sync_devices.h"

using namespace tarnu;
using namespace tarnu::test;
using namespace tarnu::test::sync_support;

TEST_F(CliSync, AFirstPullNamesItsSignerAndExpectFingerprintRefusesAnyOther) {
  ASSERT_EQ(a.cli({"add", "--service", "mail", "--username", "me"}, kPw + "pw-one-1234\n").status, 0);
  ASSERT_EQ(a.cli({"device-init", "--label", "a"}).status, 0);
  ASSERT_EQ(a.cli({"sync-configure", "--folder", folder()}).status, 0);
  ASSERT_EQ(a.cli({"sync-push"}).status, 0);
  const std::string honest = dir.file("honest");
  fs::copy(folder(), honest, fs::copy_options::recursive);

  // What A's device-card shows, against SHA-256 of the card's Ed25519 key by
  // a plain OpenSSL call.
  const CliResult card = a.cli({"device-card"});
  ASSERT_EQ(card.status, 0) << card.err;
  const Json a_card = json_loads(card.out);
  const std::string a_id = a_card["device_id"];
  const std::string a_signing = plain::grouped_fingerprint(b64dec(a_card["ed25519_pub"]));
  EXPECT_EQ(card.err, "Fingerprint (compare out-of-band): " + a_card["fingerprint"].get<std::string>() +
                          "\nSigning-key fingerprint (what a first sync-pull shows): " + a_signing + "\n");

  // The folder writer: a device of its own, a vault under its own password
  // given A's vault id, pushed to a folder of its own, then copied over the
  // shared folder.
  const Device m{dir.file("m")};
  fs::create_directories(m.dir());
  ASSERT_EQ(m.cli({"add", "--service", "mail", "--username", "me"}, "mallory's password!\n" + std::string("pw-x-1234\n")).status, 0);
  Json forged = read_doc(m.vault());
  forged["vault_id"] = read_doc(a.vault())["vault_id"];
  write_file(m.vault(), dumps(forged));
  ASSERT_EQ(m.cli({"device-init"}).status, 0);
  ASSERT_EQ(m.cli({"sync-configure", "--folder", dir.file("m-folder")}).status, 0);
  const CliResult m_push = m.cli({"sync-push"});
  ASSERT_EQ(m_push.status, 0) << m_push.err;

  // A fresh device bound to A's folder before the writer's copy lands.
  ASSERT_EQ(b.cli({"device-init"}).status, 0);
  ASSERT_EQ(b.cli({"sync-configure", "--folder", folder()}).status, 0);
  fs::remove_all(folder());
  fs::copy(dir.file("m-folder"), folder(), fs::copy_options::recursive);
  const Json forged_commit = manifest()["commits"][0];
  const std::string m_id = forged_commit["device_id"];
  const std::string m_signing = plain::grouped_fingerprint(b64dec(forged_commit["signer_pub"]));
  ASSERT_NE(m_signing, a_signing);
  const std::string refusal = "❌ the synced copy is signed by device " + m_id + " with signing-key fingerprint " +
                              m_signing + ", not the expected " + a_signing + " — nothing was pulled\n";

  const std::map<std::string, std::string> untouched = file_tree(b.dir());
  const CliResult empty = b.cli({"sync-pull", "--expect-fingerprint", ""});
  EXPECT_EQ(empty.status, 2);
  EXPECT_EQ(empty.err, "❌ --expect-fingerprint needs the signing-key fingerprint that device-card shows on the "
                       "device that pushed\n");
  const CliResult expected = b.cli({"sync-pull", "--expect-fingerprint", a_signing});
  EXPECT_EQ(expected.status, 1);
  EXPECT_EQ(expected.out, "");
  EXPECT_EQ(expected.err, refusal);
  EXPECT_EQ(file_tree(b.dir()), untouched);
  EXPECT_FALSE(fs::exists(b.vault()));

  // Without it the stranger is trusted, and named.
  const CliResult trusted = b.cli({"sync-pull"});
  ASSERT_EQ(trusted.status, 0) << trusted.err;
  const std::vector<std::string> out = lines(trusted.out);
  ASSERT_EQ(out.size(), 3u) << trusted.out;
  EXPECT_EQ(out[0].rfind("🔄 sync-pull: {\"result\": \"pulled\", \"generation\": 1, ", 0), 0u);
  EXPECT_EQ(out[1], "🔏 Trusted on first contact: device " + m_id + ", signing-key fingerprint " + m_signing);
  EXPECT_EQ(out[2], "   Compare it with the signing-key fingerprint device-card shows on that device; if it "
                    "differs, do not use this vault. sync-pull --expect-fingerprint refuses any other signer "
                    "before anything is written.");
  EXPECT_EQ(b.state()["known_devices"][m_id]["source"], "tofu");
  EXPECT_EQ(b.cli({"list"}, kPw).status, 1);  // the owner's password no longer opens "the vault"
  // A signer pinned on first sight by an earlier pull is held to the
  // expectation as well.
  const std::map<std::string, std::string> pinned = file_tree(b.dir());
  const CliResult later = b.cli({"sync-pull", "--expect-fingerprint", a_signing});
  EXPECT_EQ(later.status, 1);
  EXPECT_EQ(later.err, refusal);
  EXPECT_EQ(file_tree(b.dir()), pinned);

  // The genuine chain, on another fresh device, with the fingerprint typed in
  // capitals and without colons.
  const Device c{dir.file("c")};
  fs::create_directories(c.dir());
  ASSERT_EQ(c.cli({"device-init"}).status, 0);
  ASSERT_EQ(c.cli({"sync-configure", "--folder", honest}).status, 0);
  std::string typed;
  for (char ch : a_signing)
    if (ch != ':') typed += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const CliResult genuine = c.cli({"sync-pull", "--expect-fingerprint", typed});
  ASSERT_EQ(genuine.status, 0) << genuine.err;
  ASSERT_GE(lines(genuine.out).size(), 2u) << genuine.out;
  EXPECT_EQ(lines(genuine.out)[1], "🔏 Trusted on first contact: device " + a_id + ", signing-key fingerprint " + a_signing);
  EXPECT_EQ(c.cli({"list"}, kPw).out, a.cli({"list"}, kPw).out);
}

// Folders Tarnu makes in the sync folder are owner-only whatever the umask.
TEST_F(CliSync, TheSyncFolderAndItsBundlesFolderAreMadeOwnerOnly) {
  ASSERT_EQ(a.cli({"add", "--service", "mail"}, kPw + "pw-one-1234\n").status, 0);
  ASSERT_EQ(a.cli({"device-init"}).status, 0);
  const std::string made = dir.file("new-sync-folder");
  ASSERT_EQ(a.cli({"sync-configure", "--folder", made}).status, 0);
  const mode_t old = ::umask(0);
  const CliResult pushed = a.cli({"sync-push"});
  ::umask(old);
  ASSERT_EQ(pushed.status, 0) << pushed.err;
  EXPECT_EQ(file_mode(made), 0700);
  EXPECT_EQ(file_mode(made + "/bundles"), 0700);
  // A folder that was there keeps its mode.
  ASSERT_EQ(::chmod(folder().c_str(), 0750), 0);
  ASSERT_EQ(a.cli({"sync-configure", "--folder", folder()}).status, 0);
  const mode_t again = ::umask(0);
  const CliResult second = a.cli({"sync-push"});
  ::umask(again);
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(file_mode(folder()), 0750);
  EXPECT_EQ(file_mode(folder() + "/bundles"), 0700);
}

// A push and a pull hold the vault lock while they write the folder and the
// files beside the vault, so they are where what killed pushes and pulls left
// goes: temporaries older than the stale time, in this build's names and the
// earlier one's, in the folder, its bundles/ and beside the vault. Anything
// fresh, another file, or a link stays.
TEST_F(CliSync, PushAndPullRemoveStaleTemporariesOfKilledWrites) {
  const int stale = static_cast<int>(VAULT_LOCK_STALE) + 30;
  const auto old_file = [&](const std::string& p) {
    write_file(p, "a killed write's copy");
    struct timeval tv[2];
    tv[0].tv_sec = tv[1].tv_sec = time(nullptr) - stale;
    tv[0].tv_usec = tv[1].tv_usec = 0;
    ASSERT_EQ(lutimes(p.c_str(), tv), 0) << p;
  };
  ASSERT_EQ(a.cli({"add", "--service", "mail"}, kPw + "pw-one-1234\n").status, 0);
  ASSERT_EQ(a.cli({"device-init", "--label", "a"}).status, 0);
  ASSERT_EQ(a.cli({"sync-configure", "--folder", folder()}).status, 0);
  ASSERT_EQ(a.cli({"sync-push"}).status, 0);
  ASSERT_EQ(b.cli({"device-init", "--label", "b"}).status, 0);
  ASSERT_EQ(b.cli({"sync-configure", "--folder", folder()}).status, 0);
  fs::create_directories(b.vault() + ".snapshots");
  struct Case {
    std::string path;
    bool removed;
  };
  const std::vector<Case> cases = {
      {folder() + "/.tarnu-Ab3dEf6hIj9kLm0n.tmp", true},
      {folder() + "/.tarnu-Ab3dEf6hIj9k.tmp", true},
      {folder() + "/bundles/.tarnu-Ab3dEf6hIj9kLm0n.tmp", true},
      {folder() + "/bundles/.tarnu-Zy8xWv7uTs6r.tmp", true},
      {b.dir() + "/.tarnu-Ab3dEf6hIj9kLm0n.tmp", true},
      {b.dir() + "/.tarnu-Ab3dEf6hIj9k.tmp", true},
      {b.vault() + ".snapshots/.tarnu-Ab3dEf6hIj9k.tmp", true},
      {folder() + "/notes.tmp", false},
      {folder() + "/bundles/.tarnu-Ab3dEf6hIj9kLm0n.tmp.keep", false},
      {b.dir() + "/notes.tmp", false},
  };
  for (const Case& c : cases) old_file(c.path);
  const std::string fresh = folder() + "/bundles/.tarnu-fReSh6hIj9kLm0n.tmp";
  write_file(fresh, "another device's push in progress");
  const std::string link = folder() + "/.tarnu-L1nk6hIj9kLm0n.tmp";
  old_file(dir.file("outside"));
  ASSERT_EQ(symlink(dir.file("outside").c_str(), link.c_str()), 0);

  ASSERT_EQ(a.cli({"add", "--service", "bank"}, kPw + "pw-two-1234\n").status, 0);
  const CliResult pushed = a.cli({"sync-push"});
  ASSERT_EQ(pushed.status, 0) << pushed.err;
  const CliResult pulled = b.cli({"sync-pull"});
  ASSERT_EQ(pulled.status, 0) << pulled.err;
  EXPECT_EQ(b.cli({"list"}, kPw).out, a.cli({"list"}, kPw).out);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(path_exists(c.path), !c.removed);
  }
  EXPECT_TRUE(path_exists(fresh));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));
  EXPECT_EQ(*slurp(dir.file("outside")), "a killed write's copy");
}
