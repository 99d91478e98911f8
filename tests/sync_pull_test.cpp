// Folder sync pull, local snapshots and restore, driven through the engine
// with two vault folders sharing one sync folder. Vault files here are bare
// headers plus filler: sync reads nothing else of them. The multi-process
// versions of these flows are in cli_sync_test.cpp.
#include <sys/stat.h>

#include <filesystem>

#include "base/fileio.h"
#include "crypto/crypto.h"
#include "devices/devices.h"
#include "support/test_util.h"
#include "sync/folder.h"
#include "sync/manifest.h"
#include "sync/state.h"
#include "sync/vault_sync.h"

using namespace tarnu;
using namespace tarnu::test;
namespace fs = std::filesystem;

namespace {

// Both vault folders carry this id, which makes them two copies of one vault. The restore test
// uses a different id to get the "different vault" refusal.
const std::string kVaultId = "0123456789abcdef0123456789abcdef";

// The text depends only on the arguments, so a test can recompute a vault's hash later, as in
// _sha(vault_text("one")), without reading a file. The filler is pasted in unescaped: a quote or
// backslash in it would break the JSON.
std::string vault_text(const std::string& filler, const std::string& id = kVaultId) {
  return "{\"format\": \"TNVLT\", \"version\": 3, \"vault_id\": \"" + id + "\", \"filler\": \"" +
         filler + "\"}";
}

// Matches a substring of the file name, not a pattern, and looks at one directory level only. The
// result is sorted because directory iteration has no defined order.
std::vector<std::string> names_with(const std::string& dir, const std::string& part) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().find(part) != std::string::npos)
      out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Each test starts from the same point: A has pushed generation 1 with a one-line log and an
// anchor, while B is configured on the same folder but has no vault, log or anchor yet. B's first
// pull is therefore an install with nothing to protect, and most tests do it first to get local
// files worth protecting.
class SyncPull : public ::testing::Test {
 protected:
  std::string va() const { return dir.file("a/v.tarnu"); }
  std::string vb() const { return dir.file("b/v.tarnu"); }
  std::string folder() const { return dir.file("shared"); }
  void SetUp() override {
    fs::create_directories(dir.file("a"));
    fs::create_directories(dir.file("b"));
    fs::create_directories(dir.file("home"));
    // The variable is process-wide, so each test points it into its own temporary directory, and
    // the last argument makes it replace the value left by the test before.
    setenv("TARNU_DEVICE_KEYS", dir.file("home/keys.json").c_str(), 1);
    write_file(va(), vault_text("one"));
    write_file(va() + ".audit.jsonl", "r1\n");
    write_file(va() + ".audit-anchor.json", "{\"version\": 1, \"n\": 1}");
    VaultSync(va()).configure(folder());
    // A fatal failure here makes GoogleTest skip the test body, so no test runs against a folder
    // without a first commit.
    ASSERT_EQ(VaultSync(va()).push(a_id)["result"], "pushed");
    VaultSync(vb()).configure(folder());
  }
  // A changes its vault (and log) and publishes it.
  void a_publishes(const std::string& filler, const std::string& log_line) {
    // Appending to the log keeps every earlier log of A a prefix of the new one, which lets a B
    // that has not written anything pull without a fork. The anchor is left as it is. A failed
    // assertion here returns from this helper only; the calling test goes on.
    write_file(va(), vault_text(filler));
    write_file(va() + ".audit.jsonl", slurp(va() + ".audit.jsonl").value_or("") + log_line + "\n");
    ASSERT_EQ(VaultSync(va()).push(a_id)["result"], "pushed");
  }
  // Commits are stored oldest first, so the last one is the head. The manifest is read anew on
  // each call: take the hash before a further publish if the older bundle is the one needed.
  std::string head_hash() const {
    return json_str(json_loads(*slurp(folder() + "/manifest.json"))["commits"].back(), "bundle_hash");
  }
  // The comparison is between optionals, so a sidecar missing on both sides counts as equal, while
  // one missing on a single side fails.
  void expect_b_equals_a() const {
    for (const std::string sfx : {"", ".audit.jsonl", ".audit-anchor.json"})
      EXPECT_EQ(slurp(vb() + sfx), slurp(va() + sfx)) << sfx;
  }

  TempDir dir;
  DeviceIdentity a_id = DeviceIdentity::generate("a");
};

}  // namespace

TEST_F(SyncPull, FirstPullInstallsTheHeadThenReportsNoChange) {
  // B has no files at this point, so there is nothing to snapshot and no local log to keep: hence
  // the null and the false below.
  const Json r = VaultSync(vb()).pull();
  EXPECT_EQ(r["result"], "pulled");
  EXPECT_EQ(r["generation"], 1);
  EXPECT_TRUE(r["snapshot"].is_null());
  EXPECT_EQ(r["kept_local_audit"], false);
  expect_b_equals_a();
  const Json state = *load_state(vb());
  EXPECT_EQ(state["accepted_bundle_hash"], head_hash());
  EXPECT_EQ(state["last_synced_vault_hash"], _sha(vault_text("one")));
  // Masking with perms::all keeps the set-id and sticky bits too, so the mode has to be exactly
  // 0600.
  EXPECT_EQ(fs::status(vb()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  const Json again = VaultSync(vb()).pull();
  // Comparing the dumped text also fixes the key order and shows that a no-change answer carries
  // no snapshot or kept_local_audit key.
  EXPECT_EQ(dumps(again), "{\"result\": \"no-change\", \"generation\": 1}");

  // A newer head: the old local state is snapshotted before the overwrite.
  a_publishes("two", "r2");
  // Has to be read before the pull, which overwrites these very files; the snapshot is checked
  // against it below.
  const std::map<std::string, std::string> before = file_tree(dir.file("b"));
  const Json pulled = VaultSync(vb()).pull();
  EXPECT_EQ(pulled["result"], "pulled");
  EXPECT_EQ(pulled["generation"], 2);
  expect_b_equals_a();
  const std::string snap = pulled["snapshot"].get<std::string>();
  EXPECT_EQ(fs::path(snap).parent_path().string(), vb() + ".snapshots");
  const Json snapped = _strict_loads(*slurp(snap), "snapshot");
  // No result is looked at, so a snapshot that does not verify shows up as an exception, which
  // fails the test.
  verify_bundle(snapped);
  EXPECT_EQ(*bundle_component(snapped, "vault"), before.at(vb()));
  EXPECT_EQ(*bundle_component(snapped, "audit"), before.at(vb() + ".audit.jsonl"));
  // Named after the time and the vault component's hash, not the bundle hash.
  EXPECT_NE(fs::path(snap).filename().string().find("-" + _sha(vault_text("one")).substr(0, 12) + ".json"),
            std::string::npos);
}

TEST_F(SyncPull, EmptyFolderAndUnconfiguredVault) {
  fs::remove_all(folder());
  // A folder that is gone altogether is an ordinary result, not an exception, as long as the vault
  // itself is configured.
  EXPECT_EQ(VaultSync(vb()).pull()["result"], "no-remote");
  const std::string unconfigured = dir.file("c/v.tarnu");
  fs::create_directories(dir.file("c"));
  EXPECT_EQ(message_of<SyncError>([&] { VaultSync(unconfigured).pull(); }),
            "sync is not configured — run sync-configure");
  // The refused call must leave no lock file beside a path that was never set up for sync.
  EXPECT_FALSE(fs::exists(unconfigured + ".lock"));
  // The first argument forces, the second states the human unlock. The folder is still missing
  // here, so the authorization refusal comes ahead of the no-remote answer.
  EXPECT_EQ(message_of<SyncError>([&] { VaultSync(vb()).pull(true, false); }),
            "a forced pull must be authorized in a human-unlocked session");
}

TEST_F(SyncPull, AHeadThatDoesNotVerifyIsRefusedBeforeAnyLocalWrite) {
  // B needs files of its own before the damage starts, or "no local write" would have nothing to
  // compare.
  ASSERT_EQ(VaultSync(vb()).pull()["result"], "pulled");
  a_publishes("two", "r2");
  const std::string bundle_path = folder() + "/bundles/" + head_hash() + ".json";
  const std::string good = *slurp(bundle_path);
  struct Case {
    const char* what;
    std::function<void()> damage;
    std::string message;
  };
  // The messages are built here, while the manifest is intact, but the damage runs later in the
  // loop. The repeated-key case has to be stopped by the strict parser, since both values of the
  // key are the same and an ordinary parser would just merge them.
  const std::vector<Case> cases = {
      {"missing",
       [&] { fs::remove(bundle_path); },
       "synced bundle " + head_hash().substr(0, 12) +
           "… is missing from the folder (incomplete sync — wait for the folder to finish "
           "syncing, then retry)"},
      {"edited vault bytes",
       [&] {
         // Only the data changes. The recorded sha256 stays that of the good vault, so the
         // component's own check catches it.
         Json b = json_loads(good);
         b["components"]["vault"]["data"] = crypto::b64encode(to_bytes(vault_text("evil")));
         write_file(bundle_path, dumps(b));
       },
       "bundle component vault does not match its hash — the synced copy is corrupted or was "
       "tampered with"},
      {"another bundle under the head's name",
       [&] {
         // Here every hash inside the file is recomputed and agrees with the data. Only a
         // comparison with the hash the manifest names for the head can tell this bundle from the
         // right one.
         Json b = json_loads(good);
         b["components"]["vault"]["data"] = crypto::b64encode(to_bytes(vault_text("evil")));
         b["components"]["vault"]["sha256"] = _sha(vault_text("evil"));
         b["bundle_hash"] = bundle_hash_of(b["components"]);
         write_file(bundle_path, dumps(b));
       },
       "synced bundle failed verification"},
      {"repeated key", [&] { write_file(bundle_path, "{\"format\": \"TNBND\", \"format\": \"TNBND\"}"); },
       "synced bundle: duplicate key 'format'"},
  };
  const std::map<std::string, std::string> before = file_tree(dir.file("b"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Puts the good bundle back first, because each case starts from an intact folder and the
    // "missing" case has deleted the file.
    write_file(bundle_path, good);
    c.damage();
    EXPECT_EQ(message_of<SyncCorrupt>([&] { VaultSync(vb()).pull(); }), c.message);
    // Force with a human unlock overrides conflicts, not verification: the message is the same as
    // for a plain pull.
    EXPECT_EQ(message_of<SyncCorrupt>([&] { VaultSync(vb()).pull(true, true); }), c.message);
    EXPECT_EQ(file_tree(dir.file("b")), before);
    // The first pull made no snapshot, so this directory would exist only if a refused pull had
    // taken one before verifying the bundle.
    EXPECT_FALSE(fs::exists(vb() + ".snapshots"));
  }
}

TEST_F(SyncPull, ALocallyChangedVaultIsNeverOverwrittenUnlessForced) {
  ASSERT_EQ(VaultSync(vb()).pull()["result"], "pulled");
  a_publishes("two", "r2");
  // Only the vault is edited. B's log "r1" is still a prefix of A's "r1, r2", so the changed vault
  // hash alone has to raise the conflict.
  write_file(vb(), vault_text("b-local-edit"));
  const std::map<std::string, std::string> before = file_tree(dir.file("b"));
  EXPECT_EQ(message_of<SyncConflict>([&] { VaultSync(vb()).pull(); }),
            "this device's vault changed since the last accepted sync — pulling would overwrite "
            "it. Push first, or force with a human unlock (the current copy is snapshotted "
            "before any overwrite).");
  EXPECT_EQ(file_tree(dir.file("b")), before);

  const Json r = VaultSync(vb()).pull(true, true);
  EXPECT_EQ(r["result"], "pulled");
  expect_b_equals_a();
  // The former log and anchor sit beside the vault, owner-only; the former
  // vault is in the snapshot.
  for (const std::string side : {"v.tarnu.audit.jsonl.suspect-", "v.tarnu.audit-anchor.json.suspect-"}) {
    // A forced pull sets both sidecars aside even here, where B's log is a plain prefix of the
    // synced one and the two anchors have the same bytes.
    const std::vector<std::string> aside = names_with(dir.file("b"), side);
    ASSERT_EQ(aside.size(), 1u) << side;
    EXPECT_EQ(fs::status(dir.file("b/" + aside[0])).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    // Cutting the 9 characters of ".suspect-" gives the original name:
    // "v.tarnu.audit.jsonl.suspect-" becomes "v.tarnu.audit.jsonl", whose earlier bytes must
    // match.
    EXPECT_EQ(slurp(dir.file("b/" + aside[0])), before.at(dir.file("b/" + side.substr(0, side.size() - 9))));
  }
  EXPECT_EQ(*bundle_component(_strict_loads(*slurp(r["snapshot"].get<std::string>()), "snapshot"), "vault"),
            vault_text("b-local-edit"));
}

TEST_F(SyncPull, AuditLogRelationsDecideBetweenConflictKeepAndInstall) {
  // B's vault stays as last synced throughout the refused cases and up to the successful pull, so
  // the outcome turns on the logs and not on a local vault edit.
  ASSERT_EQ(VaultSync(vb()).pull()["result"], "pulled");
  a_publishes("two", "r2a");
  // B's log grew from the same point in another direction.
  write_file(vb() + ".audit.jsonl", "r1\nr2b\n");
  const std::map<std::string, std::string> before = file_tree(dir.file("b"));
  EXPECT_EQ(message_of<SyncConflict>([&] { VaultSync(vb()).pull(); }),
            "the audit logs on this device and in the synced copy have forked (both grew from "
            "the same point). Nothing was overwritten. A forced pull quarantines this device's "
            "log and anchor beside the vault — never deletes them — and takes the synced copies.");
  EXPECT_EQ(file_tree(dir.file("b")), before);

  // B's log holds the synced records plus more: the pull keeps it.
  write_file(vb() + ".audit.jsonl", "r1\nr2a\nr3b\n");
  // The synced log "r1, r2a" is a prefix of B's "r1, r2a, r3b". The vault is still taken from A,
  // but installing A's log would drop r3b.
  const Json kept = VaultSync(vb()).pull();
  EXPECT_EQ(kept["kept_local_audit"], true);
  EXPECT_EQ(slurp(vb()), slurp(va()));
  EXPECT_EQ(slurp(vb() + ".audit.jsonl"), "r1\nr2a\nr3b\n");
  EXPECT_EQ(slurp(vb() + ".audit-anchor.json"), slurp(va() + ".audit-anchor.json"));

  // A longer local log while the synced copy lost its anchor: refused.
  fs::remove(va() + ".audit-anchor.json");
  a_publishes("three", "r3a");
  // The logs stand in the same relation as in the pull that succeeded: A's records plus one more.
  // The absent anchor is the only thing that turns "keep" into a refusal.
  write_file(vb() + ".audit.jsonl", *slurp(va() + ".audit.jsonl") + "r4b\n");
  const std::map<std::string, std::string> before2 = file_tree(dir.file("b"));
  EXPECT_EQ(message_of<SyncError>([&] { VaultSync(vb()).pull(); }),
            "the synced copy has no audit anchor but this device's log is longer — pull refused "
            "to avoid an unverifiable anchor state; unlock once on the other device (which "
            "writes its anchor), sync, then retry");
  EXPECT_EQ(file_tree(dir.file("b")), before2);
}

TEST_F(SyncPull, AFetchedBundleWithoutLogOrAnchorSetsTheLocalOnesAsideInsteadOfDeleting) {
  ASSERT_EQ(VaultSync(vb()).pull()["result"], "pulled");
  const std::string old_log = *slurp(vb() + ".audit.jsonl");
  const std::string old_anchor = *slurp(vb() + ".audit-anchor.json");
  fs::remove(va() + ".audit.jsonl");
  fs::remove(va() + ".audit-anchor.json");
  // Pushed directly, since a_publishes would write a log again. The vault text changes as well,
  // and the resulting bundle holds a vault and neither sidecar.
  write_file(va(), vault_text("two"));
  ASSERT_EQ(VaultSync(va()).push(a_id)["result"], "pushed");
  // This is a plain pull: setting files aside does not depend on force, and B's unchanged vault
  // raises no conflict.
  ASSERT_EQ(VaultSync(vb()).pull()["result"], "pulled");
  EXPECT_FALSE(fs::exists(vb() + ".audit.jsonl"));
  EXPECT_FALSE(fs::exists(vb() + ".audit-anchor.json"));
  const std::vector<std::string> logs = names_with(dir.file("b"), "audit.jsonl.suspect-");
  const std::vector<std::string> anchors = names_with(dir.file("b"), "audit-anchor.json.suspect-");
  ASSERT_EQ(logs.size(), 1u);
  ASSERT_EQ(anchors.size(), 1u);
  EXPECT_EQ(slurp(dir.file("b/" + logs[0])), old_log);
  EXPECT_EQ(slurp(dir.file("b/" + anchors[0])), old_anchor);
  // A snapshot of files without sidecars states them as null.
  const std::string snap = *VaultSync(vb())._snapshot_local();
  // B has no log or anchor any more, so the bundle built from its files now is the one the
  // snapshot must match byte for byte.
  EXPECT_EQ(slurp(snap), bundle_file_text(build_bundle(vb())));
}

TEST_F(SyncPull, SnapshotNamesNeverRepeatAndTheLastTenStay) {
  // Leaves no snapshot behind, because B had no files to save, so the counts below come from the
  // explicit calls alone.
  ASSERT_EQ(VaultSync(vb()).pull()["result"], "pulled");
  VaultSync sync(vb());
  std::set<std::string> made;
  // Twelve snapshots of the same files within a second or two: each one a
  // file of its own, never one written over another.
  std::vector<std::string> paths;
  for (int i = 0; i < 12; ++i) paths.push_back(*sync._snapshot_local());
  // A snapshot is the bundle file text of the local files, byte for byte.
  EXPECT_EQ(slurp(paths.back()), bundle_file_text(build_bundle(vb())));
  // Counts the returned paths and not the files, since pruning has already removed some of the
  // twelve from disk.
  EXPECT_EQ(std::set<std::string>(paths.begin(), paths.end()).size(), 12u);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(vb() + ".snapshots")) left.push_back(e.path().string());
  std::sort(left.begin(), left.end());
  // Twelve were taken and ten stay, so exactly paths[0] and paths[1] must have been removed.
  ASSERT_EQ(left.size(), 10u);
  // The newest survives; the two oldest by name are gone.
  EXPECT_TRUE(fs::exists(paths.back()));
  EXPECT_FALSE(fs::exists(paths[0]));
  EXPECT_FALSE(fs::exists(paths[1]));
  EXPECT_EQ(VaultSync(vb()).list_snapshots()["local"].size(), 10u);

  // Snapshots of two different vaults, most likely in one second: the vault
  // parts of their names differ, yet they list, and are pruned, in the order
  // taken.
  write_file(vb(), *slurp(vb()) + "\n");
  const std::string other = *sync._snapshot_local();
  const Json listed = VaultSync(vb()).list_snapshots()["local"];
  // This was the eleventh file, so one more was pruned. The list runs oldest first: the new
  // snapshot is last and the twelfth of the loop comes right before it.
  ASSERT_EQ(listed.size(), 10u);
  EXPECT_EQ(listed.back(), fs::path(other).filename().string());
  EXPECT_EQ(listed[listed.size() - 2], fs::path(paths.back()).filename().string());
  EXPECT_TRUE(fs::exists(paths.back()));
}

TEST_F(SyncPull, AForcedPullIsTheWayOutOfADivergedHistory) {
  ASSERT_EQ(VaultSync(vb()).pull()["result"], "pulled");
  a_publishes("two", "r2");
  // B has now accepted generation 2, which the rebuilt history will not contain.
  ASSERT_EQ(VaultSync(vb()).pull()["generation"], 2);
  // The folder is rebuilt from scratch by A: B's accepted bundle is no
  // longer in the chain.
  fs::remove_all(folder());
  write_file(va(), vault_text("fresh"));
  // The new history is built under another root and then renamed to the one B uses. B's own
  // configuration stays untouched, and it finds a different chain at the same path.
  VaultSync(va()).configure(dir.file("shared2"));
  ASSERT_EQ(VaultSync(va()).push(a_id)["result"], "pushed");
  fs::rename(dir.file("shared2"), folder());
  // A's saved root still names shared2, which the rename has removed, so the state is edited to
  // follow the folder.
  Json a_state = *load_state(va());
  a_state["provider"]["root"] = fs::absolute(folder()).string();
  save_state(va(), a_state);

  const std::string diverged =
      "the synced history no longer contains the state this device last accepted — it was "
      "rolled back or forked. Nothing was overwritten; resolve by inspecting both copies, then "
      "restore or force from the one you trust";
  // status has to report the divergence by itself, before any pull has been tried.
  EXPECT_EQ(VaultSync(vb()).status()["state"], "diverged");
  const std::map<std::string, std::string> before = file_tree(dir.file("b"));
  EXPECT_EQ(message_of<SyncConflict>([&] { VaultSync(vb()).pull(); }), diverged);
  EXPECT_EQ(file_tree(dir.file("b")), before);

  const Json r = VaultSync(vb()).pull(true, true);
  EXPECT_EQ(r["result"], "pulled");
  // The generation goes back from 2 to 1. Only a forced pull may do this.
  EXPECT_EQ(r["generation"], 1);
  EXPECT_FALSE(r["snapshot"].is_null());
  expect_b_equals_a();
  // The forced pull also replaced the accepted state; otherwise the old bundle hash would still be
  // looked for in the new chain and status would stay "diverged".
  EXPECT_EQ(VaultSync(vb()).status()["state"], "in-sync");
}

TEST_F(SyncPull, RestoreTakesOnlyVerifiedCommitsOrLocalSnapshotsByTheirVaultPart) {
  ASSERT_EQ(VaultSync(vb()).pull()["result"], "pulled");
  // Has to be taken before the next publish moves the head.
  const std::string first = head_hash();
  a_publishes("two", "r2");
  const Json pulled = VaultSync(vb()).pull();
  const std::string snap_name = fs::path(pulled["snapshot"].get<std::string>()).filename().string();
  VaultSync b(vb());

  // The id is valid and in the chain, so the missing unlock is the sole ground for refusal.
  EXPECT_EQ(message_of<SyncError>([&] { b.restore(first); }),
            "restoring a snapshot must be authorized in a human-unlocked session");
  const std::string bad_id =
      "a snapshot is named by at least 12 lowercase hex digits of its bundle hash (as "
      "sync-snapshots shows them)";
  // "0123456789a" is one digit short. "../../etc/pw" has exactly 12 characters, so a length check
  // alone would let it through, and "0123456789ab/.." begins with 12 good digits, so the whole
  // text has to be checked. The last one is a digit longer than a SHA-256 hash.
  for (const std::string& x : std::vector<std::string>{"", "abc", "0123456789a", "../../etc/pw", "0123456789ABCDEF",
                              "0123456789ab/..", std::string(65, 'a')})
    EXPECT_EQ(message_of<SyncError>([&] { b.restore(x, true); }), bad_id) << x;
  // Well-formed but unknown, so it gets past the format check and fails in the lookup.
  EXPECT_EQ(message_of<SyncError>([&] { b.restore("ffffffffffffffff", true); }),
            "no snapshot found for ffffffffffffffff");

  // A bundle file the chain does not name is not taken from the folder.
  write_file(dir.file("c.tarnu"), vault_text("planted"));
  // This bundle is consistent in itself, has the right vault id and lies under its own hash. Being
  // absent from the manifest's commits is all that rules it out.
  const Json planted = build_bundle(dir.file("c.tarnu"));
  const std::string planted_hash = planted["bundle_hash"];
  write_file(folder() + "/bundles/" + planted_hash + ".json", bundle_file_text(planted));
  EXPECT_EQ(message_of<SyncError>([&] { b.restore(planted_hash, true); }),
            "no snapshot found for " + planted_hash);

  // From the folder by the 16 digits sync-snapshots shows.
  const Json r = b.restore(first.substr(0, 16), true);
  EXPECT_EQ(r["result"], "restored");
  EXPECT_EQ(r["bundle_hash"], first);
  EXPECT_FALSE(r["snapshot_of_previous"].is_null());
  EXPECT_EQ(slurp(vb()), vault_text("one"));
  // The count covers the whole test: the two plain pulls set nothing aside, since B's log was
  // absent and then a prefix, and the restore adds the one file.
  EXPECT_EQ(names_with(dir.file("b"), "audit.jsonl.suspect-").size(), 1u);
  const Json state = *load_state(vb());
  // A restored vault is not recorded as synced; the bundle it came from is noted under a key of
  // its own.
  EXPECT_TRUE(state["last_synced_vault_hash"].is_null());
  EXPECT_EQ(state["restored_bundle_hash"], first);

  // From a local snapshot, by the vault part of its name, once the folder
  // no longer holds that bundle.
  const std::string vault12 = _sha(vault_text("two")).substr(0, 12);
  // The restore above snapshotted the "two" state it replaced.
  EXPECT_EQ(fs::path(r["snapshot_of_previous"].get<std::string>()).filename().string().find(vault12), 11u);
  // Only the bundles go and the manifest stays, so the restore below can find its data in the
  // local snapshots alone.
  fs::remove_all(folder() + "/bundles");
  const Json r2 = b.restore(vault12, true);
  EXPECT_EQ(r2["result"], "restored");
  EXPECT_EQ(slurp(vb()), vault_text("two"));
  // The time part of a name is never matched.
  const std::string time12 = snap_name.substr(0, 10) + "00";
  EXPECT_EQ(message_of<SyncError>([&] { b.restore(time12, true); }), "no snapshot found for " + time12);

  // A snapshot of another vault: refused as a conflict before any write.
  write_file(dir.file("other.tarnu"), vault_text("x", "ffffffffffffffffffffffffffffffff"));
  const Json other = build_bundle(dir.file("other.tarnu"));
  const std::string other12 = _sha(vault_text("x", "ffffffffffffffffffffffffffffffff")).substr(0, 12);
  // Placed by hand under a name the lookup accepts, with the right hash for its vault. The refusal
  // therefore has to come from the vault id inside the bundle.
  write_file(vb() + ".snapshots/1-" + other12 + ".json", bundle_file_text(other));
  // Taken after the file is planted, so that it belongs to the expected tree.
  const std::map<std::string, std::string> before = file_tree(dir.file("b"));
  EXPECT_EQ(message_of<SyncConflict>([&] { b.restore(other12, true); }),
            "that snapshot belongs to a different vault");
  EXPECT_EQ(file_tree(dir.file("b")), before);
}
