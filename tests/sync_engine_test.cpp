// Folder sync engine: bundles and their hash, the folder provider against a
// hostile folder, the commit chain check, the sync state and its pins, and the
// driver's configure, status, push and prune. Vault files here are bare
// headers: sync reads nothing else of them.
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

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

const std::string kVaultId = "0123456789abcdef0123456789abcdef";

// `filler` changes the bytes, and with them the bundle hash, while the vault id stays the same;
// that is how the tests make a new state of the same vault. `id` and `version` serve the cases
// about foreign, nameless and older vaults.
std::string vault_text(const std::string& id = kVaultId, const std::string& filler = "x",
                       int version = 3) {
  return "{\"format\": \"TNVLT\", \"version\": " + std::to_string(version) +
         ", \"vault_id\": \"" + id + "\", \"filler\": \"" + filler + "\"}";
}

// SHA-256 by plain OpenSSL, as the independent reference.
std::string openssl_sha_hex(const std::string& data) {
  // 32 bytes is exactly one SHA-256 digest.
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(digits[md[i] >> 4]);
    out.push_back(digits[md[i] & 15]);
  }
  return out;
}

// Gives each test a fresh directory and a fresh device. The vault lies in dev/, the key file path
// points into home/ and the sync folder is shared/, all apart, because configure refuses a sync
// folder that holds the vault or the keys. shared/ is not made here, so tests can start with no
// folder at all.
class SyncFixture : public ::testing::Test {
 protected:
  std::string vault() const { return dir.file("dev/v.tarnu"); }
  std::string folder() const { return dir.file("shared"); }
  std::string keys() const { return dir.file("home/keys.json"); }
  void SetUp() override {
    fs::create_directories(dir.file("dev"));
    fs::create_directories(dir.file("home"));
    write_file(vault(), vault_text());
    // The variable belongs to the whole process, so every test sets it again to its own directory.
    // Only the path is set; no key file is written.
    setenv("TARNU_DEVICE_KEYS", keys().c_str(), 1);
  }
  std::vector<std::string> bundle_files() const {
    std::vector<std::string> out;
    // A sync folder without bundles/ reads as having no bundles.
    if (!fs::exists(folder() + "/bundles")) return out;
    for (const auto& e : fs::directory_iterator(folder() + "/bundles"))
      out.push_back(e.path().filename().string());
    // Directory iteration has no fixed order, so the names are sorted before tests compare them.
    std::sort(out.begin(), out.end());
    return out;
  }

  TempDir dir;
  DeviceIdentity me = DeviceIdentity::generate("me");
};

}  // namespace

// ---- Bundles ----

TEST_F(SyncFixture, BundleHashIsTheSpecifiedDigestAndNamesWhichSidecarsExist) {
  // No sidecar file exists yet, so the bundle holds the vault alone.
  const Json bare = build_bundle(vault());
  EXPECT_TRUE(bare["components"]["audit"].is_null());
  EXPECT_TRUE(bare["components"]["anchor"].is_null());
  const std::string vsha = openssl_sha_hex(vault_text());
  // The null bytes are added as single characters because a null inside a literal would end the C
  // string early. "-" takes the place of a digest for a component that does not exist.
  std::string input = std::string("tnbnd:v1") + '\0' + "vault" + '\0' + vsha + '\0' + "audit" +
                      '\0' + "-" + '\0' + "anchor" + '\0' + "-";
  EXPECT_EQ(bare["bundle_hash"], openssl_sha_hex(input));
  EXPECT_EQ(verify_bundle(bare), bare["bundle_hash"]);
  EXPECT_EQ(*bundle_component(bare, "vault"), vault_text());
  EXPECT_FALSE(bundle_component(bare, "audit"));

  // An empty audit log is not the same as none.
  write_file(vault() + ".audit.jsonl", "");
  // The audit log now exists with zero bytes, so the digest of empty data replaces its "-", and
  // the anchor gets a digest too.
  write_file(vault() + ".audit-anchor.json", "{\"version\": 1}");
  const Json full = build_bundle(vault());
  EXPECT_NE(full["bundle_hash"], bare["bundle_hash"]);
  std::string input3 = std::string("tnbnd:v1") + '\0' + "vault" + '\0' + vsha + '\0' + "audit" +
                       '\0' + openssl_sha_hex("") + '\0' + "anchor" + '\0' +
                       openssl_sha_hex("{\"version\": 1}");
  // 8 bytes of prefix, then 71 for the vault, 71 for the audit log and 72 for the anchor (two
  // nulls, the name and 64 digits each) make 222. A null byte lost while building the reference
  // would show here.
  EXPECT_EQ(input3.size(), 222u);
  EXPECT_EQ(full["bundle_hash"], openssl_sha_hex(input3));
  // The optional holds an empty string, unlike the absent audit component of the first bundle.
  EXPECT_EQ(*bundle_component(full, "audit"), "");
  // The summary must hash the same without carrying the file contents, so the two can be compared
  // directly.
  EXPECT_EQ(build_bundle_summary(vault())["bundle_hash"], full["bundle_hash"]);
  EXPECT_FALSE(build_bundle_summary(vault())["components"]["vault"].contains("data"));
  // Stored as the default form, members in order.
  EXPECT_EQ(bundle_file_text(full).rfind("{\"format\": \"TNBND\", \"version\": 1, \"vault_id\": ", 0), 0u);
}

// Damages one member of a valid bundle at a time and expects the exact message, so a case also
// fails when a different check catches it. The hash covers the three components and not
// `vault_id`, which is why an edited id has to be caught by comparing it with the id inside the
// vault file.
TEST_F(SyncFixture, VerifyBundleRefusesEachKindOfDamageWithItsMessage) {
  // The audit log must exist for the "dropped audit" case: replacing a real component with null
  // leaves every remaining component valid, and only the bundle hash gives it away.
  write_file(vault() + ".audit.jsonl", "line\n");
  const Json good = build_bundle(vault());
  struct Case {
    const char* what;
    std::function<void(Json&)> edit;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"not an object", [](Json& b) { b = Json::array(); }, "bundle has an unrecognized format or version"},
      {"format", [](Json& b) { b["format"] = "TNMFT"; }, "bundle has an unrecognized format or version"},
      {"version", [](Json& b) { b["version"] = 2; }, "bundle has an unrecognized format or version"},
      {"version text", [](Json& b) { b["version"] = "1"; }, "bundle has an unrecognized format or version"},
      {"components list", [](Json& b) { b["components"] = Json::array(); }, "bundle components are malformed"},
      {"component text", [](Json& b) { b["components"]["audit"] = "x"; }, "bundle component audit is malformed"},
      {"sha256 number", [](Json& b) { b["components"]["vault"]["sha256"] = 5; }, "bundle component vault is malformed"},
      {"data missing", [](Json& b) { b["components"]["vault"].erase("data"); }, "bundle component vault is malformed"},
      {"bad base64", [](Json& b) { b["components"]["vault"]["data"] = "%%%"; }, "bundle component vault is malformed"},
      {"edited vault",
       [](Json& b) { b["components"]["vault"]["data"] = crypto::b64encode(to_bytes(vault_text(kVaultId, "y"))); },
       "bundle component vault does not match its hash — the synced copy is corrupted or was tampered with"},
      {"no vault", [](Json& b) { b["components"]["vault"] = nullptr; }, "bundle has no vault component"},
      {"dropped audit", [](Json& b) { b["components"]["audit"] = nullptr; }, "bundle hash mismatch — corrupted or tampered"},
      {"hash", [](Json& b) { b["bundle_hash"] = std::string(64, 'a'); }, "bundle hash mismatch — corrupted or tampered"},
      {"vault id", [](Json& b) { b["vault_id"] = "ffffffffffffffffffffffffffffffff"; }, "bundle vault id does not match its vault file"},
  };
  for (const Case& c : cases) {
    // Each case starts from its own copy, so damage does not add up.
    Json b = good;
    c.edit(b);
    // Only SyncCorrupt is caught here; an exception of an unrelated type escapes and fails the
    // test, and no exception gives "<no error>", which matches no message.
    EXPECT_EQ(message_of<SyncCorrupt>([&] { verify_bundle(b); }), c.message) << c.what;
  }
  // Unknown members are ignored.
  Json extra = good;
  extra["note"] = "hello";
  extra["components"]["more"] = 1;
  // The hash is unchanged because its input names just the three known components.
  EXPECT_EQ(verify_bundle(extra), good["bundle_hash"]);
}

TEST_F(SyncFixture, HeaderProbeRefusesNonVaultsAndOlderVersions) {
  // Only the start is compared, since the rest of the message comes from the JSON parser.
  EXPECT_EQ(message_of<SyncCorrupt>([] { vault_header("{nope"); }).rfind("vault file is not readable JSON: ", 0), 0u);
  EXPECT_EQ(message_of<SyncCorrupt>([] { vault_header("{\"format\": \"TNX\"}"); }), "not a vault file (bad format token)");
  EXPECT_EQ(message_of<SyncCorrupt>([] { vault_header("[1]"); }), "not a vault file (bad format token)");
  // The format and version are right here, so the empty id alone is at fault.
  EXPECT_EQ(message_of<SyncCorrupt>([] { vault_header(vault_text("")); }), "vault file has no vault id");
  // An older vault is a SyncError, not corruption.
  try {
    vault_header(vault_text(kVaultId, "x", 2));
    // Reached only when nothing was thrown. The SyncCorrupt handler has to stand first: if the
    // exception is also a SyncError, the second handler would take it and the distinction would go
    // untested.
    FAIL();
  } catch (const SyncCorrupt&) {
    FAIL() << "reported as corrupt";
  } catch (const SyncError& e) {
    EXPECT_STREQ(e.what(), "sync supports Vault v3 files only — a human must unlock this vault once to migrate it");
  }
  EXPECT_EQ(message_of<SyncError>([&] { build_bundle(dir.file("none.tarnu")); }),
            "no vault file at " + dir.file("none.tarnu"));
}

TEST(SyncHelpers, CanonicalFormAndAuditRelation) {
  Json o = Json::object();
  o["b"] = 1;
  o["a"] = "\xc3\xa9";
  o["B"] = Json::array({true, nullptr});
  EXPECT_EQ(_canonical(o), "{\"B\":[true,null],\"a\":\"\\u00e9\",\"b\":1}");
  // The first argument is the local log and the second the remote one. When one text is a prefix
  // of the other, the longer side extends it; when neither is, the logs forked. An empty log is a
  // prefix of everything.
  EXPECT_EQ(audit_relation("a\nb\n", "a\nb\n"), "equal");
  EXPECT_EQ(audit_relation("a\nb\n", "a\nb\nc\n"), "remote-extends");
  EXPECT_EQ(audit_relation("a\nb\nc\n", "a\nb\n"), "local-extends");
  EXPECT_EQ(audit_relation("a\nb\n", "a\nX\n"), "forked");
  EXPECT_EQ(audit_relation("", "a\n"), "remote-extends");
}

// ---- The folder provider ----

TEST_F(SyncFixture, ProviderKeepsNamesInsideItsRootAndRefusesLinksAndOversizedFiles) {
  fs::create_directories(folder() + "/bundles");
  const FolderProvider p(folder());
  // The second name starts inside the root and climbs out again, so looking at the beginning of a
  // name would not be enough.
  for (const std::string name : {"../x", "bundles/../../x", "/etc/passwd"})
    EXPECT_EQ(message_of<SyncError>([&] { p.read(name); }),
              "provider path escapes its root: '" + name + "'");
  // Absence is an ordinary answer: no value for a file, an empty list for a folder.
  EXPECT_FALSE(p.read("missing.json"));
  EXPECT_TRUE(p.list_names("nothing").empty());

  // A planted link, as the file or as the folder on the way, is never followed.
  write_file(dir.file("secret"), "private");
  // ASSERT stops the test here, because without the link the next check would mean nothing.
  ASSERT_EQ(symlink(dir.file("secret").c_str(), (folder() + "/manifest.json").c_str()), 0);
  EXPECT_NE(message_of<SyncCorrupt>([&] { p.read("manifest.json"); }).find("symbolic link"), std::string::npos);
  // Now the parent folder is the link and the file name itself is harmless, so the write has to
  // check the folder on the way as well.
  fs::remove_all(folder() + "/bundles");
  fs::create_directories(dir.file("elsewhere"));
  ASSERT_EQ(symlink(dir.file("elsewhere").c_str(), (folder() + "/bundles").c_str()), 0);
  EXPECT_NE(message_of<SyncCorrupt>([&] { p.write_atomic("bundles/a.json", "x"); }).find("symbolic link"),
            std::string::npos);
  // Nothing may land behind the link, not even a temporary file.
  EXPECT_TRUE(fs::is_empty(dir.file("elsewhere")));

  // A FIFO is refused at once, and a file above the cap is refused unread.
  fs::remove(folder() + "/bundles");
  fs::create_directories(folder() + "/bundles");
  // Opening a FIFO for reading normally blocks until a writer appears, so a provider that opened
  // it plainly would hang this test.
  ASSERT_EQ(mkfifo((folder() + "/bundles/f.json").c_str(), 0600), 0);
  EXPECT_NE(message_of<SyncCorrupt>([&] { p.read("bundles/f.json"); }).find("not a regular file"), std::string::npos);
  // 2048 bytes against the limit of 1024 passed to the read below.
  write_file(folder() + "/bundles/big.json", std::string(2048, ' '));
  EXPECT_NE(message_of<SyncCorrupt>([&] { p.read("bundles/big.json", 1024); }).find("limit"), std::string::npos);

  p.write_atomic("bundles/new.json", "data");
  EXPECT_EQ(*p.read("bundles/new.json"), "data");
  EXPECT_EQ(file_mode(folder() + "/bundles/new.json"), 0600);
  // The FIFO is listed although read() refuses it, so a listed name is no promise that the file
  // can be read. The exact list also shows that the atomic write left no temporary file behind.
  EXPECT_EQ(p.list_names("bundles"),
            (std::vector<std::string>{"bundles/big.json", "bundles/f.json", "bundles/new.json"}));
}

// ---- The commit chain ----

namespace {

struct Chain {
  Json manifest;
  Json pins = Json::object();
};

// Takes the commits as they are, without checking or signing, so tests can build manifests that
// are broken in any way.
Json manifest_of(const std::vector<Json>& commits) {
  Json m = Json::object();
  m["format"] = "TNMFT";
  m["version"] = 1;
  m["vault_id"] = kVaultId;
  m["commits"] = commits;
  return m;
}

// h('a') has the shape of a bundle hash though no such bundle exists; the chain checks here work
// on the manifest alone.
std::string h(char c) { return std::string(64, c); }

// Re-signs a commit after an edit, as its own device would.
Json resigned(Json c, const DeviceIdentity& id) {
  // The signature covers the commit without its own "sig" member, so the old one has to go before
  // the canonical text is made.
  c.erase("sig");
  c["sig"] = crypto::b64encode(id.sign(_canonical(c)));
  return c;
}

}  // namespace

// Starts from a valid chain of three commits by two devices and breaks one thing at a time. Edits
// that are signed again show that a structural rule holds even under a valid signature; edits left
// unsigned show which checks come before the signature check.
TEST_F(SyncFixture, ChainCheckRefusesEveryBrokenLinkWithItsMessage) {
  const DeviceIdentity other = DeviceIdentity::generate("other");
  // Each commit names the bundle hash before it as its parent, and the first has an empty parent.
  const std::vector<Json> good = {sign_commit(me, 1, h('a'), "", "push"),
                                  sign_commit(me, 2, h('b'), h('a'), "push"),
                                  sign_commit(other, 3, h('c'), h('b'), "force")};
  const ChainCheck ok = check_chain(manifest_of(good), Json::object(), Json::object());
  EXPECT_EQ(ok.error, "");
  // No pins were passed, so both signers count as met for the first time.
  ASSERT_EQ(ok.first_contact.size(), 2u);
  EXPECT_EQ(ok.first_contact.begin().key(), me.device_id());  // in the order first met
  EXPECT_EQ(check_chain(manifest_of({}), Json::object(), Json::object()).error, "");

  const std::string d = me.device_id(), o = other.device_id();
  struct Case {
    const char* what;
    std::function<void(std::vector<Json>&)> edit;
    std::string error;
  };
  // Messages count commits from 1 and the vector from 0, so an edit of c[2] is reported as commit
  // 3. Swapping c[1] and c[2] puts generation 3 in second place, hence a gap at commit 2. The
  // malformed hashes are not signed again, yet the message names the hash: its form is checked
  // before the signature.
  const std::vector<Case> cases = {
      {"gap", [&](auto& c) { c[2] = resigned(c[2], other); c[2]["generation"] = 4; c[2] = resigned(c[2], other); },
       "manifest generation gap at commit 3"},
      {"generation as text", [&](auto& c) { c[1]["generation"] = "2"; }, "manifest generation gap at commit 2"},
      {"generation as float", [&](auto& c) { c[1]["generation"] = 2.0; }, "manifest generation gap at commit 2"},
      {"first with a parent", [&](auto& c) { c[0]["parent"] = h('z'); c[0] = resigned(c[0], me); },
       "manifest commit 1 does not link to its parent"},
      {"reordered", [&](auto& c) { std::swap(c[1], c[2]); }, "manifest generation gap at commit 2"},
      {"kind edited", [&](auto& c) { c[2]["kind"] = "push"; }, "manifest commit 3 has an invalid signature for device " + o},
      {"ts edited", [&](auto& c) { c[0]["ts"] = 5; }, "manifest commit 1 has an invalid signature for device " + d},
      {"sig not base64", [&](auto& c) { c[0]["sig"] = "!!"; }, "manifest commit 1 has an invalid signature for device " + d},
      {"bundle hash upper case", [&](auto& c) { c[0]["bundle_hash"] = std::string(64, 'A'); },
       "manifest commit 1 has a malformed bundle hash"},
      {"bundle hash path", [&](auto& c) { c[0]["bundle_hash"] = "../../etc/passwd"; }, "manifest commit 1 has a malformed bundle hash"},
      {"ts text", [&](auto& c) { c[1]["ts"] = "1"; }, "manifest commit 2 has a malformed member"},
      {"ts float", [&](auto& c) { c[1]["ts"] = 1.5; }, "manifest commit 2 has a malformed member"},
      {"signer key a number", [&](auto& c) { c[1]["signer_pub"] = 7; }, "manifest commit 2 has a malformed member"},
      {"not an object", [&](auto& c) { c[1] = "commit"; }, "manifest commit 2 is not an object"},
      {"no signer key", [&](auto& c) { c[0].erase("signer_pub"); }, "manifest commit 1 carries no signer key"},
      {"key changed mid-chain",
       [&](auto& c) {
         // Carries the id of `me` with fresh private keys. Its commit is properly signed by the
         // key it carries, so only a comparison with the key in commit 1 can expose it.
         const DeviceIdentity thief("" + d, "", 0, DeviceIdentity::generate().x_priv_raw(),
                                    DeviceIdentity::generate().e_priv_raw());
         c[1] = sign_commit(thief, 2, h('b'), h('a'), "push");
       },
       "manifest commit 2: device " + d + " changed its signer key mid-chain"},
  };
  for (const Case& c : cases) {
    // A fresh copy keeps one case's edit out of the next.
    std::vector<Json> commits = good;
    c.edit(commits);
    // check_chain returns its verdict in `error`, with an empty string meaning the chain holds; it
    // does not throw for a bad chain.
    EXPECT_EQ(check_chain(manifest_of(commits), Json::object(), Json::object()).error, c.error) << c.what;
  }

  // A pinned device must carry its pinned key, even when the carried key verifies.
  Json pins = Json::object();
  // The chain is unchanged and still valid in itself; only the pinned key differs from the one in
  // commit 3.
  pins[o] = {{"ed25519_pub", crypto::b64encode(DeviceIdentity::generate().e_pub())}, {"revoked_at", nullptr}};
  EXPECT_EQ(check_chain(manifest_of(good), pins, Json::object()).error,
            "manifest commit 3: signer key for device " + o + " does not match the key pinned from the vault registry");
  pins[o]["ed25519_pub"] = crypto::b64encode(other.e_pub());
  const ChainCheck pinned = check_chain(manifest_of(good), pins, Json::object());
  EXPECT_EQ(pinned.error, "");
  // A pinned signer is no longer a first contact, even though the same commits are checked.
  EXPECT_FALSE(pinned.first_contact.contains(o));
}

// Two rules are tested. A commit dated after its signer's revocation is refused, and so is a
// revoked signer's commit whose position lies above the last accepted one, given as the fourth
// argument, whatever date it bears.
TEST_F(SyncFixture, RevokedSignersAreRefusedAfterTheirRevocationAndAboveTheAcceptedPosition) {
  Json c1 = sign_commit(me, 1, h('a'), "", "push");
  const int64_t ts = c1["ts"].get<int64_t>();
  Json c2 = sign_commit(me, 2, h('b'), h('a'), "push");
  // Both commits get the same second, so a clock tick between the two signings cannot change the
  // results. The time is part of the signed text, which is why the commit is signed again.
  c2["ts"] = ts;
  c2 = resigned(c2, me);
  const Json m = manifest_of({c1, c2});
  const std::string after = "manifest commit 2 was signed by device " + me.device_id() + " AFTER it was revoked";
  // Builds a map from the device id to its revocation time, in a shape that serves both as pins
  // and as revocation records.
  auto rev = [&](int64_t at) { return Json{{me.device_id(), {{"revoked_at", at}}}}; };
  // At the revocation second is still valid for what this installation accepted.
  EXPECT_EQ(check_chain(m, Json::object(), rev(ts), 2).error, "");
  // One second later is refused, from the record, from the pin, or both (the later counts).
  EXPECT_EQ(check_chain(m, Json::object(), rev(ts - 1), 2).error,
            "manifest commit 1 was signed by device " + me.device_id() + " AFTER it was revoked");
  EXPECT_EQ(check_chain(m, rev(ts - 1), Json::object(), 2).error,
            "manifest commit 1 was signed by device " + me.device_id() + " AFTER it was revoked");
  // The pin says ts - 1 and the record says ts. The later one counts, and a commit made in the
  // very second of the revocation still passes.
  EXPECT_EQ(check_chain(m, rev(ts - 1), rev(ts), 2).error, "");
  // A backdated commit above what was accepted is refused whatever its ts.
  EXPECT_EQ(check_chain(m, Json::object(), rev(ts + 100), 1).error, after);
  // The same chain and revocation as the line before; raising the accepted position from 1 to 2 is
  // all that makes commit 2 valid.
  EXPECT_EQ(check_chain(m, Json::object(), rev(ts + 100), 2).error, "");
}

TEST_F(SyncFixture, LoadManifestRefusesForeignAndDuplicateKeyFiles) {
  fs::create_directories(folder());
  const FolderProvider p(folder());
  // A folder without a manifest is a normal start and not corruption.
  EXPECT_FALSE(load_manifest(p));
  // JSON parsers differ in which of two equal keys they keep, so a duplicate is refused even when
  // both values agree. The vault id may be missing, as the accepted text at the end shows, but
  // when present it must be a string.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{\"format\": \"TNMFT\", \"version\": 1, \"version\": 1, \"commits\": []}", "sync manifest: duplicate key 'version'"},
      {"{\"format\": \"TNMFT\", \"version\": 1, \"commits\": {}}", "sync manifest has no commit list"},
      {"{\"format\": \"TNBND\", \"version\": 1, \"commits\": []}", "sync manifest has an unrecognized format"},
      {"{\"format\": \"TNMFT\", \"version\": 1, \"vault_id\": 4, \"commits\": []}", "sync manifest has an unrecognized format"},
      {"[]", "sync manifest has an unrecognized format"},
  };
  for (const auto& [text, message] : cases) {
    write_file(folder() + "/manifest.json", text);
    EXPECT_EQ(message_of<SyncCorrupt>([&] { load_manifest(p); }), message) << text;
  }
  write_file(folder() + "/manifest.json", "{\"format\": \"TNMFT\", \"version\": 1, \"commits\": []}");
  EXPECT_TRUE(load_manifest(p)->at("commits").empty());
}

// ---- State and pins ----

TEST_F(SyncFixture, StateRefusesForeignFilesAndPinsFollowTheirRules) {
  // The state lives beside the vault as its path plus ".sync.json"; without that file there is no
  // state.
  EXPECT_FALSE(load_state(vault()));
  write_file(vault() + ".sync.json", "{\"format\": \"TNBND\"}");
  EXPECT_EQ(message_of<SyncCorrupt>([&] { load_state(vault()); }), "sync state has an unrecognized format");
  write_file(vault() + ".sync.json", "{\"format\": \"TNSYN\", \"format\": \"TNSYN\"}");
  EXPECT_EQ(message_of<SyncCorrupt>([&] { load_state(vault()); }), "sync state: duplicate key 'format'");
  // Ill-typed members read as absent: a position that is not one is forgotten.
  write_file(vault() + ".sync.json",
             "{\"format\": \"TNSYN\", \"accepted_generation\": \"3\", \"accepted_bundle_hash\": \"" + h('a') +
                 "\", \"known_devices\": {\"x\": 1}}");
  const Json loaded = *load_state(vault());
  // The hash itself was well formed. It goes because the generation beside it was text, and the
  // two only make sense as a pair.
  EXPECT_FALSE(loaded.contains("accepted_bundle_hash"));
  // The entry "x" held a number where a pin object belongs, so it is dropped while the rest still
  // loads.
  EXPECT_TRUE(loaded["known_devices"].empty());

  Json state = Json::object();
  _pin_self(state, me);
  EXPECT_EQ(state["known_devices"][me.device_id()]["source"], "self");
  // Three kinds of entry: a device already pinned but with another key, an empty id, and a new
  // device. Only the last may be added.
  Json first = Json::object();
  first[me.device_id()] = "other-key";
  first[""] = "k";
  first["dev2"] = "k2";
  _pin_tofu(state, first);
  // A key seen in the folder must not replace an existing pin, or the folder could swap the key of
  // a known device.
  EXPECT_EQ(state["known_devices"][me.device_id()]["source"], "self");  // untouched
  EXPECT_FALSE(state["known_devices"].contains(""));
  EXPECT_EQ(state["known_devices"]["dev2"],
            (Json{{"ed25519_pub", "k2"}, {"fingerprint", ""}, {"source", "tofu"}, {"revoked_at", nullptr}}));
  // A recorded revocation of this device survives its own self pin.
  state["known_devices"][me.device_id()]["revoked_at"] = 100;
  // Pinning itself again rewrites this device's entry, and doing so must not clear the revocation.
  _pin_self(state, me);
  EXPECT_EQ(state["known_devices"][me.device_id()]["revoked_at"], 100);

  // `state` has no format, version or time of its own; saving adds them, as the checks on the
  // reloaded copy show.
  save_state(vault(), state);
  EXPECT_EQ(file_mode(vault() + ".sync.json"), 0600);
  const Json back = *load_state(vault());
  EXPECT_EQ(back["format"], "TNSYN");
  EXPECT_EQ(back["version"], 1);
  EXPECT_TRUE(back["updated_at"].is_number_integer());
}

// ---- Configure, status, push, prune ----

TEST_F(SyncFixture, ConfigureRefusesTheVaultsFolderItsParentsAndTheKeyFilesFolder) {
  VaultSync s(vault());
  EXPECT_EQ(message_of<SyncError>([&] { s.configure(dir.file("dev")); }),
            "the sync folder must not be the vault's own folder");
  // The same folder spelled with a detour and a trailing slash, so comparing the path texts would
  // miss it.
  EXPECT_EQ(message_of<SyncError>([&] { s.configure(dir.file("dev/../dev/")); }),
            "the sync folder must not be the vault's own folder");
  // The temporary root contains both dev/ and home/, so either rule could refuse it; the message
  // shows that the vault's folder is the one reported.
  EXPECT_NE(message_of<SyncError>([&] { s.configure(dir.path()); }).find("must not contain the vault's folder"),
            std::string::npos);
  // No key file is passed, so its place comes from the environment variable set in SetUp.
  EXPECT_EQ(message_of<SyncError>([&] { s.configure(dir.file("home")); }),
            "the device key file must not live inside the sync folder — private keys never sync");
  // The second argument names the key file. The test never creates x or anything in it, so the
  // check has to work on paths that do not exist yet, and a folder further up counts too.
  EXPECT_EQ(message_of<SyncError>([&] { s.configure(dir.file("x"), dir.file("x/sub/k.json")); }),
            "the device key file must not live inside the sync folder — private keys never sync");
  // A link to the vault's folder is the vault's folder.
  ASSERT_EQ(symlink(dir.file("dev").c_str(), dir.file("alias").c_str()), 0);
  EXPECT_EQ(message_of<SyncError>([&] { s.configure(dir.file("alias")); }),
            "the sync folder must not be the vault's own folder");
  // None of the refusals above may leave a state behind, or the vault would seem configured.
  EXPECT_FALSE(load_state(vault()));
  // A subfolder of the vault's folder is fine.
  EXPECT_NO_THROW(s.configure(dir.file("dev/sync")));
}

// Follows one device from no configuration through twelve pushes, then compares the folder's exact
// contents with what pruning should leave.
TEST_F(SyncFixture, PushStatusAndPruneKeepOnlyTheLastTenKnownBundles) {
  VaultSync s(vault());
  EXPECT_EQ(s.status(), (Json{{"state", "unconfigured"}}));
  EXPECT_EQ(message_of<SyncError>([&] { s.push(me); }), "sync is not configured — run sync-configure");
  s.configure(folder());
  // Configured, but no manifest exists in the folder until the first push.
  EXPECT_EQ(s.status()["state"], "no-remote");
  // The second argument asks for a forced push and the third says whether a human unlocked the
  // session; force without the latter is refused.
  EXPECT_EQ(message_of<SyncError>([&] { s.push(me, true, false); }),
            "a forced push must be authorized in a human-unlocked session");

  fs::create_directories(folder() + "/bundles");
  // Files the chain does not name stay: another machine may be mid-push.
  const std::string stranger = h('e') + ".json";
  // The name has the form of a real bundle's, so pruning cannot tell it apart by its looks and
  // must go by the hashes in the chain.
  write_file(folder() + "/bundles/" + stranger, "someone else's");
  write_file(folder() + "/bundles/notes.txt", "x");
  std::vector<std::string> hashes;
  for (int i = 1; i <= 12; ++i) {
    // New filler gives each round a new bundle hash; without it the push would report no change.
    write_file(vault(), vault_text(kVaultId, "state" + std::to_string(i)));
    const Json r = s.push(me);
    EXPECT_EQ(r["result"], "pushed");
    EXPECT_EQ(r["generation"], i);
    hashes.push_back(r["bundle_hash"]);
  }
  // The vault is as the twelfth push left it, so no thirteenth commit is made.
  const Json again = s.push(me);
  EXPECT_EQ(again, (Json{{"result", "no-change"}, {"generation", 12}}));
  std::vector<std::string> expected{"notes.txt", stranger};
  // Indexes 2 to 11 are the pushes of generations 3 to 12, ten bundles; those of generations 1 and
  // 2 are gone.
  for (int i = 2; i < 12; ++i) expected.push_back(hashes[i] + ".json");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(bundle_files(), expected);
  // Pruning removes bundle files only. The manifest keeps all twelve commits, since each one is
  // linked to the commit before it.
  EXPECT_EQ(load_manifest(FolderProvider(folder()))->at("commits").size(), 12u);
  EXPECT_EQ(s.status()["state"], "in-sync");

  // A no-change push whose head bundle went missing writes it again.
  fs::remove(folder() + "/bundles/" + hashes[11] + ".json");
  EXPECT_EQ(s.push(me)["result"], "no-change");
  EXPECT_TRUE(fs::exists(folder() + "/bundles/" + hashes[11] + ".json"));
}

// Plays two devices against one folder. Each call reads the state from disk, so the short-lived
// VaultSync objects made for the second device go on from where the last one stopped.
TEST_F(SyncFixture, StatusReportsAheadBehindAndDiverged) {
  VaultSync s(vault());
  s.configure(folder());
  s.push(me);
  // Another device of the same vault moves the folder on.
  const DeviceIdentity other = DeviceIdentity::generate("other");
  TempDir o;
  write_file(o.file("v.tarnu"), vault_text(kVaultId, "theirs"));
  {
    // Copying the state makes the second device configured for the same folder, at accepted
    // generation 1 and with the first device's key already pinned. Without that pin its push would
    // be refused over an unpinned signer.
    Json st = *load_state(vault());
    write_file(o.file("v.tarnu.sync.json"), dumps(st, JsonForm::Indented));
  }
  VaultSync(o.file("v.tarnu")).push(other);
  // The local vault is still as pushed and the folder has moved to generation 2, so this device is
  // merely behind.
  Json r = s.status();
  EXPECT_EQ(r["state"], "behind");  // status checks as on first contact
  // Push and force refuse the stranger until its key comes from the registry.
  write_file(vault(), vault_text(kVaultId, "mine"));
  // Both force and human unlock are given, which shows that neither of them overrides the demand
  // for a pinned signer.
  EXPECT_EQ(message_of<SyncError>([&] { s.push(me, true, true); }),
            "manifest contains commits from unpinned device(s) ['" + other.device_id() +
                "'] — that device is not enrolled in this vault. On that device run device-card; here run "
                "device-enroll --card CARD (compare the fingerprint it shows), then sync-pin here (only "
                "sync-pin when it is enrolled already), then retry. Signer keys come from the vault registry, not from the folder");
  // Puts back the bytes of the first push; with "mine" in place the next status would be diverged
  // instead of behind.
  write_file(vault(), vault_text());
  {
    Json st = *load_state(vault());
    // Writes the pin by hand with the source "registry", so the test needs no real enrolment.
    st["known_devices"][other.device_id()] = {{"ed25519_pub", crypto::b64encode(other.e_pub())},
                                              {"fingerprint", other.fingerprint()},
                                              {"source", "registry"},
                                              {"revoked_at", nullptr}};
    save_state(vault(), st);
  }
  r = s.status();
  EXPECT_EQ(r["state"], "behind");
  EXPECT_EQ(r["remote_generation"], 2);
  // This device's push is refused: the folder moved.
  write_file(vault(), vault_text(kVaultId, "mine"));
  // The local file differs from generation 1 and the folder is at generation 2, so both sides have
  // changed.
  EXPECT_EQ(s.status()["state"], "diverged");
  EXPECT_EQ(s.status()["detail"], "both this device and the synced copy changed since the last accepted state");
  EXPECT_EQ(message_of<SyncConflict>([&] { s.push(me); }),
            "the synced copy moved since this device last accepted it — pull first, or force with a human unlock if "
            "you mean to overwrite it");
  // The same push that was just refused goes through with force and a human unlock. It is added as
  // generation 3 and does not replace generation 2.
  const Json forced = s.push(me, true, true);
  EXPECT_EQ(forced["result"], "forced");
  EXPECT_EQ(forced["generation"], 3);
  // The other device's own push was forced over: taking the head would drop
  // it, so it is diverged, not behind, and a plain pull refuses.
  EXPECT_EQ(VaultSync(o.file("v.tarnu")).status()["state"], "diverged");
  EXPECT_EQ(json_str(VaultSync(o.file("v.tarnu")).status(), "detail").rfind("the synced copy was forced over this device's pushed commit 2", 0), 0u);
  EXPECT_EQ(message_of<SyncConflict>([&] { VaultSync(o.file("v.tarnu")).pull(); }).rfind("the synced copy was forced over", 0), 0u);
  // With a local edit on top, status stays diverged and an ordinary push is refused as well.
  write_file(o.file("v.tarnu"), vault_text(kVaultId, "theirs2"));
  EXPECT_EQ(VaultSync(o.file("v.tarnu")).status()["state"], "diverged");
  EXPECT_EQ(message_of<SyncConflict>([&] { VaultSync(o.file("v.tarnu")).push(other); }).rfind("the synced copy moved", 0), 0u);
}

TEST_F(SyncFixture, PushRefusesAnotherVaultARevokedDeviceAndARolledBackFolder) {
  VaultSync s(vault());
  s.configure(folder());
  s.push(me);
  // Kept from generation 1, to be put back later as a rolled-back folder.
  const std::string manifest_before = *slurp(folder() + "/manifest.json");

  // Another vault's file in this vault's place.
  write_file(vault(), vault_text("ffffffffffffffffffffffffffffffff"));
  EXPECT_EQ(message_of<SyncConflict>([&] { s.push(me); }), "sync folder serves a different vault");
  // The same mismatch that makes push throw is returned by status as a state.
  EXPECT_EQ(s.status()["state"], "error");
  write_file(vault(), vault_text(kVaultId, "v2"));
  // Brings the accepted position to generation 2, so the saved manifest now lies behind it.
  s.push(me);

  // The folder rolled back to before what this device accepted.
  write_file(folder() + "/manifest.json", manifest_before);
  // The vault is unchanged since its last push; the missing accepted commit alone makes the state
  // diverged.
  EXPECT_EQ(s.status()["state"], "diverged");
  write_file(vault(), vault_text(kVaultId, "v3"));
  EXPECT_EQ(message_of<SyncConflict>([&] { s.push(me); }).rfind("the synced history no longer contains", 0), 0u);
  // The refused push must leave the folder's manifest as it was, byte for byte.
  EXPECT_EQ(*slurp(folder() + "/manifest.json"), manifest_before);

  // A device revoked on this machine does not push.
  Json record = me.card();
  record["revoked_at"] = 1;
  // Stores the revocation on this machine only, and nothing in the folder mentions it.
  record_revocation(vault(), record);
  // The folder is still rolled back, yet the message names the revocation, and even a forced push
  // in a human session does not get past it.
  EXPECT_EQ(message_of<SyncError>([&] { s.push(me, true, true); }),
            "this device has been revoked — it can no longer push to this sync folder");
}

TEST_F(SyncFixture, MovingToANewFolderResetsThePositionAndKeepsPins) {
  VaultSync s(vault());
  s.configure(folder());
  s.push(me);
  s.configure(dir.file("newfolder"));
  const Json st = *load_state(vault());
  // The old position refers to commits the new folder does not have. Were it kept, the first push
  // there would look like a rolled-back history.
  EXPECT_EQ(st["accepted_generation"], 0);
  EXPECT_EQ(st["accepted_bundle_hash"], "");
  EXPECT_TRUE(st["known_devices"].contains(me.device_id()));
  // Numbering starts again at 1, as the new folder begins a chain of its own.
  EXPECT_EQ(s.push(me)["generation"], 1);
  // A folder that serves another vault is refused.
  write_file(vault(), vault_text("ffffffffffffffffffffffffffffffff"));
  // The first folder still holds a manifest for the usual vault id, which no longer matches the
  // file.
  EXPECT_EQ(message_of<SyncConflict>([&] { s.configure(folder()); }), "the sync folder already serves a different vault");
}

TEST_F(SyncFixture, APushWhoseStateWasNeverSavedIsRecognisedAsThisDevicesOwn) {
  VaultSync s(vault());
  s.configure(folder());
  s.push(me);
  // Taken at accepted generation 1, to be restored once the folder has reached generation 2.
  const std::string state_before = *slurp(vault() + ".sync.json");
  write_file(vault(), vault_text(kVaultId, "second"));
  s.push(me);
  // As if the second push was killed between the manifest and the state.
  write_file(vault() + ".sync.json", state_before);
  // The state says generation 1 and the folder says 2, but the vault file matches the head that
  // this device signed itself.
  EXPECT_EQ(s.status()["state"], "in-sync");
  write_file(vault(), vault_text(kVaultId, "third"));
  const Json r = s.push(me);
  EXPECT_EQ(r["result"], "pushed");
  // The push continues from generation 2 and needs no force, although the restored state never
  // recorded that commit.
  EXPECT_EQ(r["generation"], 3);
  // Another device's key under this device's id is not this device.
  write_file(vault() + ".sync.json", state_before);
  // Same id, fresh keys: recognition must rest on the key, since an id can be copied.
  const DeviceIdentity impostor(me.device_id(), "", 0, DeviceIdentity::generate().x_priv_raw(),
                                DeviceIdentity::generate().e_priv_raw());
  write_file(vault(), vault_text(kVaultId, "fourth"));
  // The type alone is checked here; an exception derived from SyncError passes too.
  EXPECT_THROW(s.push(impostor), SyncError);
}

// A check returns how many commits it verified and a digest over them, and passing that back lets
// a later check skip their signatures. The test shows the limits of this shortcut: changed bytes,
// pins, revocations and new commits are still caught.
TEST_F(SyncFixture, AVerifiedPrefixSkipsOnlySignaturesOverTheSameBytes) {
  std::vector<Json> commits = {sign_commit(me, 1, h('a'), "", "push"), sign_commit(me, 2, h('b'), h('a'), "push")};
  const ChainCheck first = check_chain(manifest_of(commits), Json::object(), Json::object());
  ASSERT_EQ(first.error, "");
  // Both commits are covered, so the count is 2 and the digest runs over the first two.
  EXPECT_EQ(first.verified, (Json{{"count", 2}, {"digest", chain_digest(Json(commits), 2)}}));
  // Any change to a remembered commit, its signature included, changes the
  // digest, so the signature is verified again and fails.
  std::vector<Json> tampered = commits;
  // The edit is not signed again. If the remembered result were trusted by its count alone, this
  // change would go through.
  tampered[1]["kind"] = "force";
  EXPECT_EQ(check_chain(manifest_of(tampered), Json::object(), Json::object(), 0, first.verified).error,
            "manifest commit 2 has an invalid signature for device " + me.device_id());
  // The other rules run on remembered commits too.
  Json pins = Json::object();
  pins[me.device_id()] = {{"ed25519_pub", crypto::b64encode(DeviceIdentity::generate().e_pub())}};
  EXPECT_NE(check_chain(manifest_of(commits), pins, Json::object(), 0, first.verified).error, "");
  // A revocation time of 1 lies before both commits, so the date rule refuses them though position
  // 2 is accepted and their signatures are remembered.
  EXPECT_NE(check_chain(manifest_of(commits), Json::object(), Json{{me.device_id(), {{"revoked_at", 1}}}}, 2,
                        first.verified).error,
            "");
  // A new commit after the remembered prefix is verified.
  commits.push_back(sign_commit(me, 3, h('c'), h('b'), "push"));
  // A genuine signature by the same device, but over commit 1. It decodes properly and fails only
  // when really checked against commit 3, which lies beyond the remembered two.
  commits[2]["sig"] = commits[0]["sig"];
  EXPECT_EQ(check_chain(manifest_of(commits), Json::object(), Json::object(), 0, first.verified).error,
            "manifest commit 3 has an invalid signature for device " + me.device_id());
  // The driver remembers what it verified and signed.
  VaultSync s(vault());
  s.configure(folder());
  s.push(me);
  write_file(vault(), vault_text(kVaultId, "2"));
  s.push(me);
  const Json st = *load_state(vault());
  // Two pushes leave a count of 2, so the commit a push has just signed is remembered along with
  // the ones it checked.
  EXPECT_EQ(st["verified_chain"]["count"], 2);
  // Computed afresh from the manifest in the folder, so the remembered digest must match what was
  // really written there.
  EXPECT_EQ(st["verified_chain"]["digest"], chain_digest(load_manifest(FolderProvider(folder()))->at("commits"), 2));
  EXPECT_EQ(s.status()["state"], "in-sync");
}
