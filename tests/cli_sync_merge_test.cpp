// Two devices that moved apart, end to end with real tarnu_cli processes:
// edits on both merged by sync-pull --merge, a push forced over the other
// device's work refused by its plain pull and kept by its merge, a sync
// client's conflict copy of the manifest reported and merged, and a device
// revoked while it kept pushing, got past by a forced push.
#include "support/cli_sync_devices.h"

using namespace tarnu;
using namespace tarnu::test;
using namespace tarnu::test::sync_support;

namespace {

bool lists(const Device& d, const std::string& service) {
  const CliResult r = d.cli({"list"}, kPw);
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out.find(service) != std::string::npos;
}

// Every one of `services` on the device, which is in sync with the folder
// (exit 0) and sees no conflict copy.
void expect_in_sync_holding(const Device& d, const std::vector<std::string>& services) {
  for (const std::string& s : services) EXPECT_TRUE(lists(d, s)) << s;
  const CliResult st = d.cli({"sync-status"});
  EXPECT_EQ(status_map(st.out).at("state"), "in-sync") << st.out;
  EXPECT_EQ(status_map(st.out).count("conflict_copies"), 0u);
  EXPECT_EQ(st.status, 0);
}

bool has_file_named(const std::string& dir, const std::string& part) {
  for (const auto& [name, bytes] : file_tree(dir))
    if (name.find(part) != std::string::npos) return true;
  return false;
}

void add(const Device& d, const std::string& service, const std::string& pw = "pw-secret-99") {
  const CliResult r = d.cli({"add", "--service", service}, kPw + pw + "\n");
  ASSERT_EQ(r.status, 0) << r.err;
}

}  // namespace

TEST_F(CliSync, EditsOnBothDevicesAreMergedAndBothEndWithEveryEdit) {
  two_devices();
  add(a, "laptop-only");
  ASSERT_EQ(a.cli({"edit", "--service", "mail", "--username", "me", "--password", "from-laptop-1"}, kPw).status, 0);
  ASSERT_EQ(a.cli({"sync-push"}).status, 0);
  add(b, "desk-only");
  ASSERT_EQ(b.cli({"edit", "--service", "mail", "--username", "me", "--password", "from-desk-22"}, kPw).status, 0);

  // The plain ways refuse, and now name the merge.
  const CliResult st = b.cli({"sync-status"});
  EXPECT_EQ(st.status, 1);
  EXPECT_EQ(status_map(st.out).at("state"), "diverged");
  EXPECT_NE(st.out.find("ℹ️  run sync-pull --merge"), std::string::npos) << st.out;
  EXPECT_EQ(b.cli({"sync-pull"}).status, 1);

  // A preview writes nothing, anywhere.
  const auto before_b = file_tree(b.dir());
  const auto before_folder = file_tree(folder());
  const CliResult preview = b.cli({"sync-pull", "--merge", "--dry-run"}, kPw);
  ASSERT_EQ(preview.status, 0) << preview.err;
  EXPECT_NE(preview.out.find("Merge preview (nothing was written)"), std::string::npos) << preview.out;
  EXPECT_NE(preview.out.find("Three-way merge"), std::string::npos) << preview.out;
  EXPECT_NE(preview.out.find("Kept from this device 1: desk-only"), std::string::npos) << preview.out;
  EXPECT_NE(preview.out.find("Taken from the synced copy 1: laptop-only"), std::string::npos) << preview.out;
  EXPECT_NE(preview.out.find("conflict copy 1: mail (me)"), std::string::npos) << preview.out;
  EXPECT_EQ(file_tree(b.dir()), before_b);
  EXPECT_EQ(file_tree(folder()), before_folder);

  const CliResult merged = b.cli({"sync-pull", "--merge"}, kPw);
  ASSERT_EQ(merged.status, 0) << merged.err;
  EXPECT_EQ(merged.out.rfind("🔄 Merged and pushed as generation 3 (", 0), 0u) << merged.out;
  EXPECT_EQ(manifest()["commits"][2]["kind"], "merge");
  // This device's log and anchor were set aside, never deleted.
  EXPECT_TRUE(has_file_named(b.dir(), ".suspect-"));

  // The other device takes the merge with a plain pull.
  const CliResult pulled = a.cli({"sync-pull"});
  ASSERT_EQ(pulled.status, 0) << pulled.err;
  for (const Device* d : {&a, &b}) expect_in_sync_holding(*d, {"laptop-only", "desk-only", "mail (conflict copy)"});
  // Both versions of "mail" are there: the later edit under the entry, the
  // other as the copy (within one second the synced one wins).
  const std::string winner = a.cli({"get", "--service", "mail", "--username", "me"}, kPw).out;
  const std::string loser = a.cli({"get", "--service", "mail (conflict copy)", "--username", "me"}, kPw).out;
  EXPECT_NE((winner + loser).find("from-desk-22"), std::string::npos) << winner << loser;
  EXPECT_NE((winner + loser).find("from-laptop-1"), std::string::npos) << winner << loser;
}

TEST_F(CliSync, APushForcedOverThisDevicesWorkIsRefusedByAPlainPullAndKeptByTheMerge) {
  two_devices();
  add(b, "desk-only");
  ASSERT_EQ(b.cli({"sync-push"}).status, 0);
  add(a, "laptop-only");
  ASSERT_EQ(a.cli({"sync-push", "--force"}, kPw).status, 0);

  const auto before = file_tree(b.dir());
  const CliResult pull = b.cli({"sync-pull"});
  EXPECT_EQ(pull.status, 1);
  EXPECT_EQ(pull.err.rfind("❌ the synced copy was forced over this device's pushed commit 2 (", 0), 0u) << pull.err;
  EXPECT_NE(pull.err.find("Run sync-pull --merge"), std::string::npos);
  EXPECT_EQ(file_tree(b.dir()), before);

  const CliResult merged = b.cli({"sync-pull", "--merge"}, kPw);
  ASSERT_EQ(merged.status, 0) << merged.err;
  EXPECT_NE(merged.out.find("Two-way merge"), std::string::npos) << merged.out;
  ASSERT_EQ(a.cli({"sync-pull"}).status, 0);
  for (const Device* d : {&a, &b}) expect_in_sync_holding(*d, {"desk-only", "laptop-only"});
}

TEST_F(CliSync, ASyncClientsConflictCopyIsReportedMergedAndSetAside) {
  two_devices();
  // Both push while their sync client is cut off: each folder gets its own
  // manifest, and the client keeps one as a conflict copy beside the other.
  const std::string gen1 = *slurp(folder() + "/manifest.json");
  add(a, "laptop-only");
  ASSERT_EQ(a.cli({"sync-push"}).status, 0);
  const std::string laptop_manifest = *slurp(folder() + "/manifest.json");
  write_file(folder() + "/manifest.json", gen1);
  add(b, "desk-only");
  ASSERT_EQ(b.cli({"sync-push"}).status, 0);
  const std::string copy = "manifest.sync-conflict-20270102-014434-M27LUK2.json";
  write_file(folder() + "/" + copy, laptop_manifest);

  // The device whose push won the name is not "in-sync".
  const CliResult st = b.cli({"sync-status"});
  EXPECT_EQ(st.status, 1);
  const auto report = status_map(st.out);
  EXPECT_EQ(report.at("state"), "diverged");
  EXPECT_EQ(report.at("conflict_copies"), "['" + copy + "']");
  EXPECT_NE(report.at("detail").find(copy), std::string::npos);

  const CliResult merged = b.cli({"sync-pull", "--merge"}, kPw);
  ASSERT_EQ(merged.status, 0) << merged.err;
  EXPECT_NE(merged.out.find("Three-way merge"), std::string::npos) << merged.out;
  EXPECT_FALSE(fs::exists(folder() + "/" + copy));
  EXPECT_TRUE(has_file_named(folder(), "manifest.sync-conflict-20270102-014434-M27LUK2.merged-"));
  // The merge went on from the laptop's line, so the laptop follows plainly.
  const CliResult pulled = a.cli({"sync-pull"});
  ASSERT_EQ(pulled.status, 0) << pulled.err;
  for (const Device* d : {&a, &b}) expect_in_sync_holding(*d, {"desk-only", "laptop-only"});
}

TEST_F(CliSync, ADeviceThatPushedAfterItsRevocationIsCutOffByAForcedPush) {
  two_devices();
  const std::string b_id = DeviceIdentity::load(b.keys()).device_id();
  ASSERT_EQ(a.cli({"device-revoke", "--device", b_id}, kPw).status, 0);
  b.touch("after revocation");
  ASSERT_EQ(b.cli({"sync-push"}).status, 0);  // B was never told
  const std::string rejected = *slurp(folder() + "/manifest.json");

  const CliResult st = a.cli({"sync-status"});
  EXPECT_EQ(st.status, 1);
  EXPECT_EQ(status_map(st.out).at("state"), "error");
  EXPECT_EQ(a.cli({"sync-push"}).status, 1);
  add(a, "after-cut");
  const CliResult forced = a.cli({"sync-push", "--force"}, kPw);
  ASSERT_EQ(forced.status, 0) << forced.err;
  EXPECT_NE(forced.out.find("\"rejected_manifest\": \"manifest.rejected-"), std::string::npos) << forced.out;
  const Json m = manifest();
  ASSERT_EQ(m["commits"].size(), 2u);
  EXPECT_EQ(m["commits"][1]["device_id"], DeviceIdentity::load(a.keys()).device_id());
  // The rejected manifest is kept aside as it was.
  std::string kept;
  for (const auto& [name, bytes] : file_tree(folder()))
    if (name.find("manifest.rejected-") != std::string::npos) kept = bytes;
  EXPECT_EQ(kept, rejected);  // as it was, byte for byte
  const CliResult after = a.cli({"sync-status"});
  EXPECT_EQ(status_map(after.out).at("state"), "in-sync");
  EXPECT_EQ(after.status, 0);
  // The revoked device stays refused.
  EXPECT_EQ(b.cli({"sync-push"}).status, 1);
}

TEST_F(CliSync, AMergeWithAChangedMasterPasswordAsksForItAndWritesNothingWithout) {
  two_devices();
  const std::string other_pw = "the laptop's new password";
  ASSERT_EQ(a.cli({"change-master"}, kPw + other_pw + "\n").status, 0);
  ASSERT_EQ(a.cli({"add", "--service", "laptop-only"}, other_pw + "\npw-laptop-123\n").status, 0);
  ASSERT_EQ(a.cli({"sync-push"}).status, 0);
  add(b, "desk-only");
  const auto before_b = file_tree(b.dir());
  const auto before_folder = file_tree(folder());
  // No second password on standard input: refused, nothing written.
  const CliResult refused = b.cli({"sync-pull", "--merge"}, kPw);
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("Master password of the synced copy: "), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("❌ the synced copy does not open with this device's master password"), std::string::npos)
      << refused.err;
  EXPECT_EQ(file_tree(b.dir()), before_b);
  EXPECT_EQ(file_tree(folder()), before_folder);
  // With it, the merge keeps both and the merged vault opens with the new one.
  const CliResult merged = b.cli({"sync-pull", "--merge"}, kPw + other_pw + "\n");
  ASSERT_EQ(merged.status, 0) << merged.err;
  const CliResult listed = b.cli({"list"}, other_pw + "\n");
  EXPECT_NE(listed.out.find("desk-only"), std::string::npos) << listed.err;
  EXPECT_NE(listed.out.find("laptop-only"), std::string::npos);
}

TEST_F(CliSync, StatusOnADeviceNotYetInTheFoldersHistorySaysWhatToRun) {
  two_devices();
  // B has accepted A's commit but never pushed one of its own.
  const CliResult st = b.cli({"sync-status"});
  EXPECT_EQ(status_map(st.out).count("this_device"), 1u) << st.out;
  EXPECT_NE(status_map(st.out)["this_device"].find("device-enroll --card"), std::string::npos);
  b.touch("b1");
  ASSERT_EQ(b.cli({"sync-push"}).status, 0);
  EXPECT_EQ(status_map(b.cli({"sync-status"}).out).count("this_device"), 0u);
}

TEST_F(CliSync, ARevocationFromTheOtherSideReachesThisDevicesPinsWithTheMerge) {
  two_devices();
  Device c{dir.file("c")};
  fs::create_directories(c.dir());
  ASSERT_EQ(c.cli({"device-init", "--label", "old phone"}).status, 0);
  ASSERT_EQ(c.cli({"device-card", "--file", dir.file("c.card")}).status, 0);
  const std::string c_id = DeviceIdentity::load(c.keys()).device_id();
  ASSERT_EQ(a.cli({"device-enroll", "--card", dir.file("c.card"), "--yes"}, kPw).status, 0);
  ASSERT_EQ(a.cli({"device-revoke", "--device", c_id}, kPw).status, 0);
  ASSERT_EQ(a.cli({"sync-push"}).status, 0);
  add(b, "desk-only");
  EXPECT_FALSE(json_member(b.state()["known_devices"], c_id.c_str()).is_object());
  const CliResult merged = b.cli({"sync-pull", "--merge"}, kPw);
  ASSERT_EQ(merged.status, 0) << merged.err;
  const Json pin = b.state()["known_devices"][c_id];
  EXPECT_EQ(pin["source"], "registry");
  EXPECT_TRUE(pin["revoked_at"].is_number_integer());
  // This device's own pin stays its own.
  EXPECT_EQ(b.state()["known_devices"][DeviceIdentity::load(b.keys()).device_id()]["source"], "self");
}
