// The sync actions of tarnu_cli, end to end with real processes: two devices
// (two vault folders, two device key files) sharing one sync folder, the exact
// texts, a manifest checked with plain OpenSSL, a hostile folder, concurrent
// pushes and pushes killed at random points. (First contact, folder modes and
// stale temporaries: cli_sync_trust_test.cpp.)
#include "support/cli_sync_devices.h"

using namespace tarnu;
using namespace tarnu::test;
using namespace tarnu::test::sync_support;

TEST_F(CliSync, PushWritesAManifestThatPlainOpenSslVerifies) {
  two_devices();
  b.touch("b1");
  ASSERT_EQ(b.cli({"sync-push"}).status, 0);
  // A is now behind and changed: it must be told.
  ASSERT_EQ(a.cli({"add", "--service", "bank"}, kPw + "pw-two-1234\n").status, 0);

  const Json m = manifest();
  ASSERT_EQ(m["commits"].size(), 2u);
  std::string parent;
  int64_t gen = 0;
  for (const Json& c : m["commits"]) {
    ++gen;
    EXPECT_EQ(c["generation"], gen);
    EXPECT_EQ(c["parent"], parent);
    // The signed bytes, written out by hand: sorted keys, no white space.
    const std::string body = "{\"bundle_hash\":\"" + c["bundle_hash"].get<std::string>() + "\",\"device_id\":\"" +
                             c["device_id"].get<std::string>() + "\",\"generation\":" + std::to_string(gen) +
                             ",\"kind\":\"push\",\"parent\":\"" + parent + "\",\"signer_pub\":\"" +
                             c["signer_pub"].get<std::string>() + "\",\"ts\":" + std::to_string(c["ts"].get<int64_t>()) + "}";
    EXPECT_TRUE(openssl_ed25519_ok(b64dec(c["signer_pub"]), body, b64dec(c["sig"]))) << gen;
    // The bundle file is named by its hash, which covers the three files' digests.
    const std::string name = c["bundle_hash"].get<std::string>();
    const Json bundle = json_loads(*slurp(folder() + "/bundles/" + name + ".json"));
    std::string input = "tnbnd:v1";
    for (const std::string comp : {"vault", "audit", "anchor"}) {
      input += std::string(1, '\0') + comp + std::string(1, '\0');
      const Json& x = bundle["components"][comp];
      if (x.is_null()) {
        input += "-";
      } else {
        EXPECT_EQ(openssl_sha_hex(b64dec(x["data"])), x["sha256"]);
        input += x["sha256"].get<std::string>();
      }
    }
    EXPECT_EQ(openssl_sha_hex(input), name);
    EXPECT_EQ(openssl_sha_hex(b64dec(bundle["components"]["vault"]["data"])),
              openssl_sha_hex(*slurp(b.vault())));  // B changed only its log
    parent = name;
  }
  EXPECT_EQ(m["commits"][0]["device_id"], DeviceIdentity::load(a.keys()).device_id());
  EXPECT_EQ(m["commits"][1]["device_id"], DeviceIdentity::load(b.keys()).device_id());

  const auto st = status_map(a.cli({"sync-status"}).out);
  EXPECT_EQ(st.at("state"), "diverged");
  EXPECT_EQ(st.at("detail"), "both this device and the synced copy changed since the last accepted state");
  EXPECT_EQ(st.at("remote_generation"), "2");
  EXPECT_EQ(st.at("pairing_target"), "None");
  const CliResult refused = a.cli({"sync-push"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err,
            "❌ the synced copy moved since this device last accepted it — pull first, or force with a human "
            "unlock if you mean to overwrite it\n");
  const CliResult forced = a.cli({"sync-push", "--force"}, kPw);
  ASSERT_EQ(forced.status, 0) << forced.err;
  EXPECT_NE(forced.out.find("🔄 sync-push: {\"result\": \"forced\", \"generation\": 3, \"bundle_hash\": \""),
            std::string::npos);
  EXPECT_EQ(manifest()["commits"][2]["kind"], "force");
  // B's own push was forced over: B is diverged, and a plain pull would drop its work.
  const CliResult b_status = b.cli({"sync-status"});
  EXPECT_EQ(status_map(b_status.out).at("state"), "diverged");
  EXPECT_EQ(b_status.status, 1);
}

// Walks the set-up in the wrong order, one missing step at a time, so each refusal is the first
// one that can apply. The exit code tells them apart: 2 for a missing argument, identity or
// configuration of sync-pin, 1 for a refused push or folder.
TEST_F(CliSync, FrameTextsAndRefusalsBeforeAnythingIsWritten) {
  const CliResult no_folder = a.cli({"sync-configure"});
  EXPECT_EQ(no_folder.status, 2);
  EXPECT_EQ(no_folder.err, "❌ --folder required\n");
  const CliResult no_identity = a.cli({"sync-configure", "--folder", folder()});
  EXPECT_EQ(no_identity.status, 2);
  // A search from the end limited to position 0 is a starts-with test. It finds the mark only at
  // the very beginning of the text.
  EXPECT_EQ(no_identity.err.rfind("❌ ", 0), 0u);
  EXPECT_EQ(a.cli({"sync-status"}).out, "state: unconfigured\n");
  ASSERT_EQ(a.cli({"add", "--service", "mail"}, kPw + "pw-one-1234\n").status, 0);
  const CliResult pin = a.cli({"sync-pin"}, kPw);
  EXPECT_EQ(pin.status, 2);
  // The prompt stands before the error, so the password is read before the missing configuration
  // is noticed.
  EXPECT_EQ(pin.err, "Enter Master Password: ❌ sync is not configured\n");
  ASSERT_EQ(a.cli({"device-init"}).status, 0);
  const CliResult unconfigured = a.cli({"sync-push"});
  EXPECT_EQ(unconfigured.status, 1);
  EXPECT_EQ(unconfigured.err, "❌ sync is not configured — run sync-configure\n");
  // The dot means the vault's own folder, as the command runs from there.
  const CliResult own = a.cli({"sync-configure", "--folder", "."});
  EXPECT_EQ(own.status, 1);
  EXPECT_EQ(own.err, "❌ the sync folder must not be the vault's own folder\n");
  // The key file lies one level further down, in a/home/.tarnu, so the rule has to cover
  // subfolders and not only the folder itself.
  const CliResult keys_inside = a.cli({"sync-configure", "--folder", dir.file("a/home")});
  EXPECT_EQ(keys_inside.err, "❌ the device key file must not live inside the sync folder — private keys never sync\n");
  // None of the refused configurations above may leave a state file behind.
  EXPECT_FALSE(fs::exists(a.vault() + ".sync.json"));
  // Plain push never asks for the master password; forced push does, first.
  ASSERT_EQ(a.cli({"sync-configure", "--folder", folder()}).status, 0);
  // Only the beginning is compared because the bundle hash that follows differs from run to run.
  EXPECT_EQ(a.cli({"sync-push"}).out.rfind("🔄 sync-push: {\"result\": \"pushed\", \"generation\": 1", 0), 0u);
  const CliResult forced = a.cli({"sync-push", "--force"}, kPw);
  EXPECT_EQ(forced.err, "Enter Master Password: ");
  // Force overrides a conflict but does not invent a commit: with nothing new to publish the
  // generation stays at 1.
  EXPECT_EQ(forced.out, "🔄 sync-push: {\"result\": \"no-change\", \"generation\": 1}\n");
  EXPECT_EQ(a.cli({"sync-push", "--force"}, "wrong password!!\n").status, 1);
}

TEST_F(CliSync, TamperedFoldersAreRefusedWithTheirMessageAndNothingLocalChanges) {
  two_devices();
  const std::string state_a = *slurp(a.vault() + ".sync.json");
  const std::string good = *slurp(folder() + "/manifest.json");
  const std::string vault_a = *slurp(a.vault());
  const std::string a_id = DeviceIdentity::load(a.keys()).device_id();
  a.touch("x");

  auto expect_refused = [&](const std::string& what, const std::string& message) {
    const CliResult st = a.cli({"sync-status"});
    const CliResult push = a.cli({"sync-push"});
    EXPECT_EQ(push.status, 1) << what;
    EXPECT_EQ(push.err, "❌ " + message + "\n") << what;
    EXPECT_EQ(*slurp(a.vault() + ".sync.json"), state_a) << what;
    EXPECT_EQ(*slurp(a.vault()), vault_a) << what;
    return status_map(st.out);
  };

  // A forged commit: a stranger's key claiming A's device id.
  {
    Json m = json_loads(good);
    const DeviceIdentity thief(a_id, "", 0, DeviceIdentity::generate().x_priv_raw(),
                               DeviceIdentity::generate().e_priv_raw());
    m["commits"][0] = sign_commit(thief, 1, m["commits"][0]["bundle_hash"], "", "push");
    write_file(folder() + "/manifest.json", dumps(m, JsonForm::Indented));
    const std::string msg = "sync manifest rejected: manifest commit 1: signer key for device " + a_id +
                            " does not match the key pinned from the vault registry";
    const auto st = expect_refused("forged", msg);
    EXPECT_EQ(st.at("state"), "error");
    EXPECT_EQ(st.at("detail"), msg);
  }
  // An edited commit.
  {
    Json m = json_loads(good);
    m["commits"][0]["kind"] = "force";
    write_file(folder() + "/manifest.json", dumps(m, JsonForm::Indented));
    expect_refused("edited", "sync manifest rejected: manifest commit 1 has an invalid signature for device " + a_id);
  }
  // An unpinned signer after first contact: a well-signed commit by a device
  // no registry knows.
  {
    Json m = json_loads(good);
    const DeviceIdentity stranger = DeviceIdentity::generate("stranger");
    m["commits"].push_back(sign_commit(stranger, 2, std::string(64, 'c'), m["commits"][0]["bundle_hash"], "push"));
    write_file(folder() + "/manifest.json", dumps(m, JsonForm::Indented));
    const auto st = expect_refused("unpinned", "manifest contains commits from unpinned device(s) ['" +
                                                   stranger.device_id() +
                                                   "'] — that device is not enrolled in this vault. On that device "
                                                   "run device-card; here run device-enroll --card CARD (compare "
                                                   "the fingerprint it shows), then sync-pin here (only sync-pin when it is enrolled already), then retry. "
                                                   "Signer keys come from the vault registry, not from the folder");
    EXPECT_EQ(st.at("state"), "diverged");  // status checks as on first contact
  }
  // A planted link in place of the manifest.
  {
    write_file(dir.file("elsewhere.json"), good);
    fs::remove(folder() + "/manifest.json");
    fs::create_symlink(dir.file("elsewhere.json"), folder() + "/manifest.json");
    const auto st = expect_refused("link", "sync folder entry 'manifest.json' is a symbolic link — refusing to "
                                           "follow it out of the folder");
    EXPECT_EQ(st.at("state"), "error");
    fs::remove(folder() + "/manifest.json");
  }
  // A bundle hash that would climb out of the folder.
  {
    Json m = json_loads(good);
    m["commits"][0]["bundle_hash"] = "../../a/vault/vault.tarnu";
    write_file(folder() + "/manifest.json", dumps(m, JsonForm::Indented));
    expect_refused("path", "sync manifest rejected: manifest commit 1 has a malformed bundle hash");
  }
  // An oversized manifest is refused unread.
  {
    const int fd = ::open((folder() + "/manifest.json").c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, (off_t{129} << 20)), 0);
    ::close(fd);
    expect_refused("oversized", "sync folder entry 'manifest.json' refused: larger than the 128 MiB limit");
  }
  write_file(folder() + "/manifest.json", good);
  EXPECT_EQ(a.cli({"sync-push"}).status, 0);
}

TEST_F(CliSync, RegistryChangesRefreshThePinsAndARevokedDeviceIsRefused) {
  two_devices();
  const std::string b_id = DeviceIdentity::load(b.keys()).device_id();
  Json pins = a.state()["known_devices"];
  EXPECT_EQ(pins[b_id]["source"], "registry");
  EXPECT_EQ(pins[b_id]["fingerprint"], DeviceIdentity::load(b.keys()).fingerprint());
  // Revoking B on A refreshes A's pins at once.
  ASSERT_EQ(a.cli({"device-revoke", "--device", b_id}, kPw).status, 0);
  pins = a.state()["known_devices"];
  ASSERT_TRUE(pins[b_id]["revoked_at"].is_number_integer());
  const int64_t revoked_at = pins[b_id]["revoked_at"];
  // B, not yet told, pushes: A refuses B's commit whatever time it claims.
  b.touch("after revocation");
  ASSERT_EQ(b.cli({"sync-push"}).status, 0);
  const CliResult st = a.cli({"sync-status"});
  EXPECT_EQ(status_map(st.out).at("detail"),
            "sync manifest rejected: manifest commit 2 was signed by device " + b_id +
                " AFTER it was revoked — commits from 2 on are not accepted. On an enrolled device run "
                "sync-push --force (human unlock): it replaces them with this device's vault and keeps "
                "the rejected manifest aside as manifest.rejected-{seconds}.json");
  EXPECT_EQ(st.status, 1);  // a folder that needs a person
  // A registry that names a later revocation time does not move the pin.
  Json state = a.state();
  state["known_devices"][b_id]["revoked_at"] = revoked_at - 100;
  save_state(a.vault(), state);
  ASSERT_EQ(a.cli({"sync-pin"}, kPw).status, 0);
  EXPECT_EQ(a.state()["known_devices"][b_id]["revoked_at"], revoked_at - 100);
  // A stranger's first-contact pin goes at the next refresh.
  state = a.state();
  state["known_devices"]["feedfeedfeedfeedfeedfeedfeedfeed"] = {
      {"ed25519_pub", "x"}, {"fingerprint", ""}, {"source", "tofu"}, {"revoked_at", nullptr}};
  save_state(a.vault(), state);
  ASSERT_EQ(a.cli({"sync-pin"}, kPw).status, 0);
  EXPECT_FALSE(a.state()["known_devices"].contains("feedfeedfeedfeedfeedfeedfeedfeed"));
  // B's vault copy predates the revocation: a refresh from that rolled-back
  // registry keeps the revocation B's state already knows, and B stops.
  fs::remove(b.vault() + ".audit.jsonl");  // the test's stand-in change, which no unlock would accept
  Json bs = b.state();
  bs["known_devices"][b_id]["revoked_at"] = revoked_at;
  save_state(b.vault(), bs);
  ASSERT_EQ(b.cli({"sync-pin"}, kPw).status, 0);
  EXPECT_EQ(b.state()["known_devices"][b_id]["revoked_at"], revoked_at);
  b.touch("again");
  EXPECT_EQ(b.cli({"sync-push"}).err, "❌ this device has been revoked — it can no longer push to this sync folder\n");
}

// Takes one bound folder through the stages of a pairing: not pinned, pinned without the needed
// scope, disabled, revoked and finally unbound. Each stage must stop the push with its own message
// until the binding is gone.
TEST_F(CliSync, APairingBoundFolderObeysItsPin) {
  ASSERT_EQ(a.cli({"add", "--service", "mail"}, kPw + "pw-one-1234\n").status, 0);
  ASSERT_EQ(a.cli({"device-init"}).status, 0);
  ASSERT_EQ(a.cli({"pairing-keygen", "--pairing-keys", dir.file("t.json"), "--file", dir.file("t.payload")}).status, 0);
  // The push scope is left out on purpose, so an active pairing can still be refused for what it
  // may do.
  const CliResult enrolled =
      a.cli({"pair-enroll", "--payload", dir.file("t.payload"), "--scopes", "export,pull", "--yes"}, kPw);
  ASSERT_EQ(enrolled.status, 0) << enrolled.err;
  const std::string target = json_loads(*slurp(dir.file("t.payload")))["target_id"];
  ASSERT_EQ(a.cli({"sync-configure", "--folder", folder(), "--target", target}).status, 0);
  // Messages show the first twelve characters of the target followed by an ellipsis.
  const std::string t12 = target.substr(0, 12) + "…";
  EXPECT_EQ(a.cli({"sync-push"}).err,
            "❌ this sync folder is bound to pairing target " + t12 +
                " but no pairing pin is recorded for it — unlock the vault once and run sync-pin so the pairing "
                "comes from the vault registry, not from the folder\n");
  EXPECT_EQ(status_map(a.cli({"sync-status"}).out).at("pairing_state"), "unpinned — unlock + sync-pin");
  ASSERT_EQ(a.cli({"sync-pin"}, kPw).status, 0);
  EXPECT_EQ(a.cli({"sync-push"}).err,
            "❌ pairing target " + t12 + " does not hold the 'push' scope — sync push is not allowed\n");
  // The same pairing that was just refused a push is reported as active: this field tells the
  // pairing's state, not its scopes.
  EXPECT_EQ(status_map(a.cli({"sync-status"}).out).at("pairing_state"), "active");
  ASSERT_EQ(a.cli({"pair-disable", "--target", target}, kPw).status, 0);  // refreshes the pins
  EXPECT_EQ(a.cli({"sync-push"}).err, "❌ pairing target " + t12 + " is disabled — sync to this folder is stopped\n");
  ASSERT_EQ(a.cli({"pair-revoke", "--target", target}, kPw).status, 0);
  // No sync-pin runs between the revocation and this push, so pair-revoke has to bring the pins up
  // to date by itself.
  EXPECT_EQ(a.cli({"sync-push"}).err, "❌ pairing target " + t12 + " has been REVOKED — sync to this folder is stopped\n");
  // Unbinding with an empty target gives the ordinary behaviour back.
  ASSERT_EQ(a.cli({"sync-configure", "--folder", folder(), "--target", ""}).status, 0);
  // The pairing is still revoked; only the binding was removed, and that alone lets the push
  // through.
  EXPECT_EQ(a.cli({"sync-push"}).status, 0);
}

// ---- Reliability ----

namespace {

// Every commit of the folder's chain checks out against both devices' keys.
void expect_folder_sound(const std::string& folder, const std::vector<const Device*>& devices) {
  // Uses the program's own reading and checking code, unlike the OpenSSL test above, because here
  // the question is whether another device could still accept the folder.
  const FolderProvider p(folder);
  const std::optional<Json> m = load_manifest(p);
  ASSERT_TRUE(m);
  // The pins are built from the key files themselves. With every expected signer known in advance,
  // any other signer would appear in first_contact and fail the check.
  Json pins = Json::object();
  for (const Device* d : devices) {
    const DeviceIdentity id = DeviceIdentity::load(d->keys());
    pins[id.device_id()] = {{"ed25519_pub", crypto::b64encode(id.e_pub())}, {"revoked_at", nullptr}};
  }
  const ChainCheck check = check_chain(*m, pins, Json::object(), 0);
  EXPECT_EQ(check.error, "");
  EXPECT_TRUE(check.first_contact.empty());
  // The head's bundle is there and whole.
  const Json& head = (*m)["commits"].back();
  const std::optional<std::string> text = p.read(bundle_name(head["bundle_hash"]));
  ASSERT_TRUE(text);
  // verify_bundle returns the hash of what it read. Comparing that with the head ties the file's
  // contents to the commit, not merely to its file name.
  EXPECT_EQ(verify_bundle(_strict_loads(*text, "synced bundle")), head["bundle_hash"]);
}

// Collects the distinct bundle hashes, both to look up a reported push and to count commits. Two
// commits with the same hash would count as one.
std::set<std::string> chain_hashes(const std::string& folder) {
  std::set<std::string> out;
  const Json m = json_loads(*slurp(folder + "/manifest.json"));
  for (const Json& c : m["commits"]) out.insert(c["bundle_hash"]);
  return out;
}

// The 16 is the length of the searched text, and the 64 characters after it are the hash. An
// output without a hash, such as a no-change result, gives an empty string.
std::string result_hash(const CliResult& r) {
  const std::size_t at = r.out.find("\"bundle_hash\": \"");
  return at == std::string::npos ? "" : r.out.substr(at + 16, 64);
}

}  // namespace

// Two pushes may race and both report success although one replaces the other's manifest. The test
// accepts that a commit is displaced but requires its device to learn of it, by a refused push or
// a "diverged" status; a reported push that vanishes without either fails the test.
TEST_F(CliSync, ConcurrentPushesNeverLoseAReportedPushSilently) {
  two_devices();
  ASSERT_EQ(b.cli({"sync-push"}).status, 0);
  int pushed = 0, refused = 0, told = 0, rounds = 12;
  // Per device, the hashes it was told were published and has not been warned about since. Each
  // must be in the chain at the end of every round.
  std::vector<std::string> reported[2];
  bool told_flag[2] = {false, false};
  const Device* devs[2] = {&a, &b};
  for (int round = 0; round < rounds; ++round) {
    CliResult results[2];
    // Each thread touches only its own device and its own result slot, so the shared folder is the
    // one place where they meet. The results are read after both joins.
    std::thread t0([&] {
      devs[0]->touch("a" + std::to_string(round));
      results[0] = devs[0]->cli({"sync-push"});
    });
    std::thread t1([&] {
      devs[1]->touch("b" + std::to_string(round));
      results[1] = devs[1]->cli({"sync-push"});
    });
    t0.join();
    t1.join();
    for (int i = 0; i < 2; ++i) {
      if (results[i].status == 0) {
        ++pushed;
        reported[i].push_back(result_hash(results[i]));
      } else {
        ++refused;
        EXPECT_EQ(results[i].err.rfind("❌ ", 0), 0u) << results[i].err;
        told_flag[i] = true;
      }
      // Asked even after a successful push, since the other device may have replaced the manifest
      // afterwards. "behind" is not a warning: it means the other's commit was added on top and
      // this device's is still in the chain.
      const std::string state = status_map(devs[i]->cli({"sync-status"}).out).at("state");
      EXPECT_NE(state, "error");
      if (state == "diverged") told_flag[i] = true;
    }
    // Whoever won the race, the chain and its head bundle must be whole before anyone repairs
    // anything.
    expect_folder_sound(folder(), {&a, &b});
    // A device that was told resolves it, as a person would after looking:
    // it takes the head as its position (what a pull does) and pushes again.
    for (int i = 0; i < 2; ++i)
      if (told_flag[i]) {
        ++told;
        // The device has been told, so its earlier pushes may be missing from now on; only the
        // hash of the repeated push is tracked again.
        reported[i].clear();
        told_flag[i] = false;
        Json st = devs[i]->state();
        // Read inside the loop on purpose: if device 0 has just pushed again, device 1 must build
        // on that new head and not on the one left by the race.
        const Json head = json_loads(*slurp(folder() + "/manifest.json"))["commits"].back();
        st["accepted_generation"] = head["generation"];
        st["accepted_bundle_hash"] = head["bundle_hash"];
        save_state(devs[i]->vault(), st);
        const CliResult again = devs[i]->cli({"sync-push"});
        // No other push is running at this point, so there is no excuse for a refusal.
        ASSERT_EQ(again.status, 0) << again.err;
        reported[i].push_back(result_hash(again));
      }
    // Read after the repairs, so it includes the repeated pushes.
    const std::set<std::string> chain = chain_hashes(folder());
    for (int i = 0; i < 2; ++i)
      for (const std::string& h : reported[i])
        EXPECT_TRUE(chain.contains(h)) << "a reported push vanished untold: device " << i << " round " << round
                                       << " hash '" << h << "'";
  }
  // Printed and not checked, because how often the two collide depends on timing.
  std::cout << "[ counts ] rounds=" << rounds << " pushed=" << pushed << " refused=" << refused
            << " told-and-forced=" << told << " commits=" << chain_hashes(folder()).size() << "\n";
}

TEST_F(CliSync, APushKilledAtRandomPointsLeavesAReadableFolder) {
  two_devices();
  // A fixed seed repeats the same delays in every run, though the point a process has reached by
  // then still varies.
  std::mt19937 rng(12345);
  // The program is started directly here because the test needs the process id to kill it.
  const std::string prog = TARNU_CLI_PATH;
  std::vector<std::string> env_entries;
  for (char** e = environ; *e != nullptr; ++e) env_entries.push_back(*e);
  env_entries.push_back("TARNU_DEVICE_KEYS=" + a.keys());
  std::vector<char*> envp;
  // The pointers are taken only after the list of strings is complete: another push_back could
  // move the strings and leave them dangling. The arguments below are built in the same order.
  for (auto& e : env_entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  int killed = 0, finished = 0, landed_then_killed = 0, rounds = 30;
  for (int round = 0; round < rounds; ++round) {
    // A new log line in each round gives the doomed push something to publish.
    a.touch("k" + std::to_string(round));
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    const std::string vault_arg = a.vault();
    // The vault is named by its full path, since the spawned process keeps the test's working
    // directory.
    std::vector<std::string> args{prog, "sync-push", "--vault", vault_arg};
    std::vector<char*> argv;
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    const std::size_t before = chain_hashes(folder()).size();
    // Waits between 0 and 60 milliseconds, so the kill can fall before, during or after the
    // writes.
    usleep(std::uniform_int_distribution<useconds_t>(0, 60000)(rng));
    // SIGKILL cannot be caught, so the process gets no chance to tidy up. If it has already ended,
    // its id stays reserved until waitpid, and the signal cannot hit another process.
    kill(pid, SIGKILL);
    int st = 0;
    // The process must be gone before its lock is removed and the folder is examined; otherwise it
    // could still be writing.
    waitpid(pid, &st, 0);
    (WIFSIGNALED(st) ? killed : finished)++;
    // Counts the most delicate moment: the commit is in the manifest, but the process died before
    // it could finish.
    if (WIFSIGNALED(st) && chain_hashes(folder()).size() > before) ++landed_then_killed;
    // Removing a lock that is not there is no error, so the line also serves rounds in which the
    // push finished.
    fs::remove(a.vault() + ".lock");  // a killed run's lock waits for the stale rule
    // The folder stays readable and the chain sound; the next push goes through.
    const auto status = status_map(a.cli({"sync-status"}).out);
    EXPECT_NE(status.at("state"), "error") << status.at("detail");
    // If A's own commit landed before the kill, A must recognise it as its own and not see it as a
    // rival change.
    EXPECT_NE(status.at("state"), "diverged") << "round " << round;
    // Whether the killed push got through or not, this one has to succeed, by publishing the
    // change or by finding it already there.
    const CliResult next = a.cli({"sync-push"});
    EXPECT_EQ(next.status, 0) << next.err;
    expect_folder_sound(folder(), {&a, &b});
    // No half-written name other than exclusive temporaries.
    for (const auto& e : fs::directory_iterator(folder() + "/bundles")) {
      const std::string n = e.path().filename().string();
      // A finished bundle name has 69 characters: 64 of hash and 5 of ".json". Temporary files
      // left by a kill are allowed because their prefix keeps them from being taken for bundles.
      EXPECT_TRUE(n.rfind(".tarnu-", 0) == 0 || (n.size() == 69 && n.ends_with(".json"))) << n;
    }
  }
  std::cout << "[ counts ] rounds=" << rounds << " killed=" << killed << " (" << landed_then_killed
            << " after their commit landed) finished=" << finished
            << " commits=" << chain_hashes(folder()).size() << "\n";
  // B has stayed unchanged at generation 1 throughout, so after all those interruptions it sees a
  // plain continuation of the chain and not a fork.
  EXPECT_EQ(status_map(b.cli({"sync-status"}).out).at("state"), "behind");
}

namespace {

// Every file under a folder with its bytes.
std::map<std::string, std::string> tree_of(const std::string& dir) {
  // Two equal maps mean that no file was added, removed or altered. Empty folders and file times
  // are not compared.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out[e.path().string()] = slurp(e.path().string()).value_or("");
  return out;
}

}  // namespace

// Push on A, pull on a B that starts with no vault at all, both sides change,
// a forced pull, the listing and a restore: each step a real process.
TEST_F(CliSync, PullBringsAVaultToASecondDeviceAndNeverOverwritesLocalChangesSilently) {
  ASSERT_EQ(a.cli({"add", "--service", "mail", "--username", "me"}, kPw + "pw-one-1234\n").status, 0);
  ASSERT_EQ(a.cli({"device-init", "--label", "a"}).status, 0);
  ASSERT_EQ(a.cli({"sync-configure", "--folder", folder()}).status, 0);
  ASSERT_EQ(a.cli({"sync-push"}).status, 0);
  ASSERT_EQ(b.cli({"device-init", "--label", "b"}).status, 0);
  ASSERT_EQ(b.cli({"sync-configure", "--folder", folder()}).status, 0);

  // Plain pull: no password asked; the vault arrives whole, and the signer it
  // trusts on first contact is named with its signing key's fingerprint.
  const CliResult first = b.cli({"sync-pull"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.err, "");
  const std::vector<std::string> first_lines = lines(first.out);
  ASSERT_EQ(first_lines.size(), 3u) << first.out;
  EXPECT_EQ(first_lines[0],
            "🔄 sync-pull: {\"result\": \"pulled\", \"generation\": 1, \"snapshot\": null, "
            "\"kept_local_audit\": false}");
  const DeviceIdentity a_identity = DeviceIdentity::load(a.keys());
  EXPECT_EQ(first_lines[1], "🔏 Trusted on first contact: device " + a_identity.device_id() +
                                ", signing-key fingerprint " +
                                plain::grouped_fingerprint(to_string(a_identity.e_pub())));
  EXPECT_EQ(b.cli({"list"}, kPw).out, a.cli({"list"}, kPw).out);
  EXPECT_EQ(b.cli({"sync-pull"}).out, "🔄 sync-pull: {\"result\": \"no-change\", \"generation\": 1}\n");

  // A publishes a second entry; B takes it after a snapshot.
  ASSERT_EQ(a.cli({"add", "--service", "bank", "--username", "me"}, kPw + "pw-two-1234\n").status, 0);
  ASSERT_EQ(a.cli({"sync-push"}).status, 0);
  const CliResult second = b.cli({"sync-pull"});
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_NE(second.out.find("\"result\": \"pulled\", \"generation\": 2, \"snapshot\": "
                            "\"vault.tarnu.snapshots/"),
            std::string::npos)
      << second.out;
  const CliResult b_list = b.cli({"list"}, kPw);
  EXPECT_NE(b_list.out.find("bank"), std::string::npos);
  EXPECT_EQ(b_list.out, a.cli({"list"}, kPw).out);
  // The pull on A of its own head changes nothing.
  EXPECT_EQ(a.cli({"sync-pull"}).out, "🔄 sync-pull: {\"result\": \"no-change\", \"generation\": 2}\n");

  // Both sides change: B's pull refuses and overwrites nothing.
  ASSERT_EQ(a.cli({"add", "--service", "shop-a", "--username", "me"}, kPw + "pw-three-1234\n").status, 0);
  ASSERT_EQ(a.cli({"sync-push"}).status, 0);
  ASSERT_EQ(b.cli({"add", "--service", "shop-b", "--username", "me"}, kPw + "pw-four-1234\n").status, 0);
  const std::map<std::string, std::string> before = tree_of(b.dir());
  const CliResult conflict = b.cli({"sync-pull"});
  EXPECT_EQ(conflict.status, 1);
  EXPECT_EQ(conflict.err,
            "❌ this device's vault changed since the last accepted sync — pulling would overwrite "
            "it. Push first, or force with a human unlock (the current copy is snapshotted before "
            "any overwrite).\n");
  EXPECT_EQ(tree_of(b.dir()), before);
  EXPECT_EQ(status_map(b.cli({"sync-status"}).out).at("state"), "diverged");

  // The forced pull asks for the password first and takes A's copy; B's own
  // change survives in a snapshot.
  const CliResult forced = b.cli({"sync-pull", "--force"}, kPw);
  ASSERT_EQ(forced.status, 0) << forced.err;
  EXPECT_EQ(forced.err, "Enter Master Password: ");
  EXPECT_EQ(forced.out.rfind("🔄 sync-pull: {\"result\": \"pulled\", \"generation\": 3, ", 0), 0u);
  EXPECT_EQ(b.cli({"list"}, kPw).out, a.cli({"list"}, kPw).out);
  EXPECT_EQ(b.cli({"get", "--service", "shop-b"}, kPw).status, 1);

  // The listing: the folder's commits, then the local snapshots.
  const CliResult listing = b.cli({"sync-snapshots"});
  ASSERT_EQ(listing.status, 0) << listing.err;
  const Json m = manifest();
  const std::string a_dev = DeviceIdentity::load(a.keys()).device_id();
  std::string expected;
  for (const Json& c : m["commits"])
    expected += "remote  gen=" + std::to_string(c["generation"].get<int>()) + "  " +
                c["bundle_hash"].get<std::string>().substr(0, 16) + "…  kind=push  device=" +
                a_dev.substr(0, 8) + "…\n";
  std::vector<std::string> local;
  for (const auto& e : fs::directory_iterator(b.vault() + ".snapshots"))
    local.push_back(e.path().filename().string());
  // In the order taken: the second, then the same-second number (both pulls
  // may fall in one second, with different vaults in their names).
  const auto taken = [](const std::string& n) {
    const std::size_t under = n.find('_');
    return std::pair(std::stoull(n.substr(0, n.find('-'))),
                     under == std::string::npos ? 0ull : std::stoull(n.substr(under + 1)));
  };
  std::sort(local.begin(), local.end(),
            [&](const std::string& x, const std::string& y) { return taken(x) < taken(y); });
  ASSERT_EQ(local.size(), 2u);
  for (const std::string& n : local) expected += "local   " + n + "\n";
  EXPECT_EQ(listing.out, expected);

  // Restore the snapshot that holds B's own change (the newest one), by the
  // vault part of its name.
  const std::string vault12 = local.back().substr(local.back().find('-') + 1, 12);
  const CliResult no_id = b.cli({"sync-restore"}, kPw);
  EXPECT_EQ(no_id.status, 2);
  EXPECT_EQ(no_id.err, "Enter Master Password: ❌ --snapshot BUNDLE_HASH required\n");
  const CliResult restored = b.cli({"sync-restore", "--snapshot", vault12}, kPw);
  ASSERT_EQ(restored.status, 0) << restored.err;
  const std::string restored_hash = b.state()["restored_bundle_hash"];
  EXPECT_EQ(restored.out, "🔄 Restored snapshot " + restored_hash.substr(0, 16) +
                              "… Publishing it again needs sync-push --force.\n");
  EXPECT_EQ(b.cli({"get", "--service", "shop-b"}, kPw).status, 0);
  EXPECT_TRUE(b.state()["last_synced_vault_hash"].is_null());
}

TEST_F(CliSync, ATamperedHeadIsRefusedBeforeAnyLocalWriteAndAForcedPullEndsADivergence) {
  two_devices();
  // Kept now so that the folder can be set back to generation 1 later, while the newer bundle file
  // stays where it is.
  const std::string gen1_manifest = *slurp(folder() + "/manifest.json");
  ASSERT_EQ(a.cli({"add", "--service", "bank", "--username", "me"}, kPw + "pw-two-1234\n").status, 0);
  ASSERT_EQ(a.cli({"sync-push"}).status, 0);
  const std::string head = manifest()["commits"][1]["bundle_hash"];
  const std::string bundle_path = folder() + "/bundles/" + head + ".json";
  const std::string good = *slurp(bundle_path);

  Json evil = json_loads(good);
  std::string vault_bytes = b64dec(evil["components"]["vault"]["data"]);
  // One space is added to the vault data while its stored digest stays as it was, so the two no
  // longer agree.
  evil["components"]["vault"]["data"] = crypto::b64encode(to_bytes(vault_bytes + " "));
  write_file(bundle_path, dumps(evil));
  const std::map<std::string, std::string> before = tree_of(b.dir());
  // Force gets past a conflict but not past a damaged bundle, so both forms must fail alike and
  // leave B's folder untouched.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"sync-pull"}, std::vector<std::string>{"sync-pull", "--force"}}) {
    const CliResult r = b.cli(args, kPw);
    EXPECT_EQ(r.status, 1);
    // Searches for the message instead of comparing the whole text, because the forced form prints
    // its password prompt first.
    EXPECT_NE(r.err.find("❌ bundle component vault does not match its hash — the synced copy is "
                         "corrupted or was tampered with\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(tree_of(b.dir()), before);
  }
  write_file(bundle_path, good);
  // With the good bundle back, an ordinary pull works, and B accepts generation 2. The rollback
  // below then removes exactly that state from the history.
  ASSERT_EQ(b.cli({"sync-pull"}).status, 0);
  EXPECT_EQ(b.cli({"list"}, kPw).out, a.cli({"list"}, kPw).out);

  // The folder's history is rolled back to generation 1: B's accepted state
  // is gone from it. Plain pull refuses; the forced pull adopts the head.
  write_file(folder() + "/manifest.json", gen1_manifest);
  const std::map<std::string, std::string> before2 = tree_of(b.dir());
  const CliResult refused = b.cli({"sync-pull"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err,
            "❌ the synced history no longer contains the state this device last accepted — it was "
            "rolled back or forked. Nothing was overwritten; resolve by inspecting both copies, "
            "then restore or force from the one you trust\n");
  EXPECT_EQ(tree_of(b.dir()), before2);
  const CliResult forced = b.cli({"sync-pull", "--force"}, kPw);
  ASSERT_EQ(forced.status, 0) << forced.err;
  // The generation goes down from 2 to 1 because B takes the folder's head as it is. The snapshot
  // is a name and not null, as B had a vault to save.
  EXPECT_EQ(forced.out.rfind("🔄 sync-pull: {\"result\": \"pulled\", \"generation\": 1, \"snapshot\": \"", 0), 0u);
  EXPECT_EQ(status_map(b.cli({"sync-status"}).out).at("state"), "in-sync");
  // The entry was added in generation 2, so its absence shows that the older vault is really in
  // place.
  EXPECT_EQ(b.cli({"get", "--service", "bank"}, kPw).status, 1);
  // The anchor of the abandoned line is beside the vault, not deleted.
  bool aside = false;
  // The end of the file name is not known in advance, so the file is found by its beginning and
  // identified by its bytes, which must equal the anchor B had before the forced pull.
  for (const auto& e : fs::directory_iterator(b.dir()))
    if (e.path().filename().string().rfind("vault.tarnu.audit-anchor.json.suspect-", 0) == 0)
      aside = slurp(e.path().string()) == before2.at(b.vault() + ".audit-anchor.json");
  EXPECT_TRUE(aside);
}

// A folder writer who holds no device key of the vault replaces the chain
// with one of its own for the same vault id. A fresh device trusts a signer
// on first contact; the pull names it, device-card names the genuine one, and
// --expect-fingerprint refuses any other before anything is written.
