// A frozen sync folder (tests/fixtures/sync/folder): the manifest and the two
// bundles two pushes of an earlier build left. Installations of different
// versions share one folder, so these files are never regenerated: a failure
// here means a folder another installation already wrote no longer reads.
// The chain is checked through the engine and each commit's signature, the
// chain digest and each bundle hash are worked out again with plain OpenSSL
// calls; a fresh device pulls the head and opens the vault; and a change of
// one character in a signed or hashed place is refused.
#include <gtest/gtest.h>

#include <filesystem>

#include "devices/devices.h"
#include "support/format_fixtures.h"
#include "support/legacy_vaults.h"
#include "support/plain_crypto.h"
#include "support/test_util.h"
#include "sync/folder.h"
#include "sync/manifest.h"
#include "sync/state.h"
#include "sync/vault_sync.h"
#include "tarnu/tarnu.h"

using namespace tarnu;
using namespace tarnu::test;
namespace fs = std::filesystem;
namespace fx = tarnu::test::fixtures;
namespace legacy = tarnu::test::legacy;

namespace {

const std::string kSigner = "vdfLc8vVi7Fr2qmfKhOdQJZGHsYuHf+3DkN2z43zH4o=";

struct Generation {
  int64_t number;
  std::string bundle_hash;
  int64_t ts;
  std::size_t entries;  // how many of the source vault's entries it holds
};
const Generation kGenerations[] = {
    {1, "24c08ee4c2232e33bd5642c2785a8f90d30f53384cd462e1eb199e9e76b14fb0", 1798861057, 2},
    {2, "74a2c1779063ee5f1d65868a1aa7a5c7c94aa4bfe872f351edba612ce2385b3d", 1798861059, 3},
};
const Generation& head() { return kGenerations[1]; }

std::string folder() { return fx::path("sync/folder"); }
std::string bundle_file(const std::string& hash) { return "sync/folder/" + bundle_name(hash); }

std::string text_of(const legacy::B& b) { return std::string(b.begin(), b.end()); }

Json loaded_manifest() {
  const std::optional<Json> manifest = load_manifest(FolderProvider(folder()));
  if (!manifest) throw std::runtime_error("the fixture folder has no manifest");
  return *manifest;
}

Json registry_pin(const std::string& key, const Json& revoked_at = nullptr) {
  return Json{{fx::kDeviceId, Json{{"ed25519_pub", key}, {"revoked_at", revoked_at}}}};
}

TEST(SyncFixtures, TheManifestLoadsAndItsChainChecksAgainstItsPins) {
  const Json manifest = loaded_manifest();
  EXPECT_EQ(manifest["vault_id"], fx::kSourceVaultId);
  ASSERT_EQ(manifest["commits"].size(), 2u);
  // The commit times are read as written: a revocation between the two
  // pushes refuses only the second.
  struct Case {
    const char* name;
    Json pins;
    int64_t accepted;
    std::string error;
    Json first_contact;
  };
  const Case cases[] = {
      {"first contact", Json::object(), 0, "", Json{{fx::kDeviceId, kSigner}}},
      {"pinned from the registry", registry_pin(kSigner), 2, "", Json::object()},
      {"revoked between the pushes", registry_pin(kSigner, 1798861058), 2,
       "manifest commit 2 was signed by device " + fx::kDeviceId + " AFTER it was revoked", nullptr},
      {"pinned to another key", registry_pin(crypto::b64encode(Bytes(32, 7))), 2,
       "manifest commit 1: signer key for device " + fx::kDeviceId +
           " does not match the key pinned from the vault registry",
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ChainCheck check = check_chain(manifest, c.pins, Json::object(), c.accepted);
    EXPECT_EQ(check.error, c.error);
    if (!c.error.empty()) continue;
    EXPECT_EQ(dumps(check.first_contact), dumps(c.first_contact));
    EXPECT_EQ(check.verified["count"], 2);
  }
}

TEST(SyncFixtures, CommitSignaturesAndTheChainDigestCheckWithPlainPrimitives) {
  const Json manifest = loaded_manifest();
  const legacy::B signer = legacy::unb64(kSigner);
  EXPECT_EQ(signer, plain::ed25519_public(plain::unhex(fx::kDeviceEd25519Priv)));
  // The first commit's signed text, written out by hand so the signed form
  // is pinned by text and not by the tests' own canonical writer.
  const std::string first_body = R"({"bundle_hash":")" + kGenerations[0].bundle_hash + R"(","device_id":")" +
                                 fx::kDeviceId + R"(","generation":1,"kind":"push","parent":"","signer_pub":")" +
                                 kSigner + R"(","ts":1798861057})";
  std::string chained;
  std::string parent;
  for (std::size_t i = 0; i < 2; ++i) {
    const Generation& g = kGenerations[i];
    SCOPED_TRACE(g.number);
    Json commit = manifest["commits"][i];
    EXPECT_EQ(dumps({commit["generation"], commit["bundle_hash"], commit["parent"], commit["device_id"],
                     commit["signer_pub"], commit["ts"], commit["kind"]}),
              dumps({g.number, g.bundle_hash, parent, fx::kDeviceId, kSigner, g.ts, "push"}));
    chained += plain::canonical(commit) + "\n";
    const legacy::B sig = legacy::unb64(commit["sig"]);
    commit.erase("sig");
    const std::string body = plain::canonical(commit);
    if (i == 0) {
      EXPECT_EQ(body, first_body);
    }
    EXPECT_TRUE(plain::ed25519_verify(signer, body, sig));
    parent = g.bundle_hash;
  }
  // The digest a sync state keeps of the chain it verified.
  const std::string digest = plain::hex(plain::sha256(chained));
  EXPECT_EQ(chain_digest(manifest["commits"], 2), digest);
  EXPECT_EQ(check_chain(manifest, Json::object(), Json::object()).verified["digest"], digest);
}

TEST(SyncFixtures, EachBundleVerifiesAndCarriesTheVaultOfItsGeneration) {
  for (const Generation& g : kGenerations) {
    SCOPED_TRACE(g.number);
    const std::optional<std::string> text = FolderProvider(folder()).read(bundle_name(g.bundle_hash));
    ASSERT_TRUE(text);
    const Json bundle = _strict_loads(*text, "synced bundle");
    EXPECT_EQ(*text, bundle_file_text(bundle)) << "stored in the default form";
    EXPECT_EQ(verify_bundle(bundle), g.bundle_hash);
    EXPECT_EQ(bundle["vault_id"], fx::kSourceVaultId);

    // The bundle hash from each component's own SHA-256.
    std::string input = "tnbnd:v1";
    TempDir dir;
    const std::string vault = dir.file("vault.tarnu");
    const std::pair<const char*, std::string> components[] = {
        {"vault", vault}, {"audit", vault + ".audit.jsonl"}, {"anchor", vault + ".audit-anchor.json"}};
    for (const auto& [name, local] : components) {
      const Json& component = bundle["components"][name];
      ASSERT_TRUE(component.is_object()) << name;
      const std::string bytes = text_of(legacy::unb64(component["data"]));
      EXPECT_EQ(component["sha256"], plain::hex(plain::sha256(bytes))) << name;
      input += std::string(1, '\0') + name + '\0' + component["sha256"].get<std::string>();
      write_file(local, bytes);
    }
    EXPECT_EQ(plain::hex(plain::sha256(input)), g.bundle_hash);
    // The vault it carries opens, its audit log checking against its anchor.
    Tarnu t(fx::kSourcePassword, "argon2id", vault);
    EXPECT_EQ(dumps(Json(t.list_entries())), dumps(Json(fx::source_entries(g.entries))));
  }
}

class SyncFolderCopy : public ::testing::Test {
 protected:
  TempDir dir;
  std::string shared = dir.file("shared");
  std::string vault = dir.file("device/vault.tarnu");
  void SetUp() override {
    fs::copy(folder(), shared, fs::copy_options::recursive);
    fs::create_directories(dir.file("device"));
    setenv("TARNU_DEVICE_KEYS", dir.file("keys/device-keys.json").c_str(), 1);
    VaultSync(vault).configure(shared);
  }
};

TEST_F(SyncFolderCopy, AFreshDevicePullsTheHeadAndOpensIt) {
  const Json pulled = VaultSync(vault).pull();
  EXPECT_EQ(pulled["result"], "pulled");
  EXPECT_EQ(pulled["generation"], 2);
  const Json bundle = _strict_loads(fx::text(bundle_file(head().bundle_hash)), "synced bundle");
  EXPECT_EQ(slurp(vault), bundle_component(bundle, "vault"));
  EXPECT_EQ(slurp(vault + ".audit.jsonl"), bundle_component(bundle, "audit"));
  EXPECT_EQ(slurp(vault + ".audit-anchor.json"), bundle_component(bundle, "anchor"));
  const Json state = *load_state(vault);
  EXPECT_EQ(state["accepted_bundle_hash"], head().bundle_hash);
  EXPECT_EQ(state["accepted_generation"], 2);
  // Nothing was accepted before, so the signer is trusted on first contact.
  EXPECT_EQ(state["known_devices"][fx::kDeviceId]["ed25519_pub"], kSigner);
  Tarnu t(fx::kSourcePassword, "argon2id", vault);
  EXPECT_EQ(dumps(Json(t.list_entries())), dumps(Json(fx::source_entries())));
}

TEST_F(SyncFolderCopy, AHeadBundleChangedByOneCharacterIsNotPulled) {
  const std::string name = shared + "/" + bundle_name(head().bundle_hash);
  write_file(name, fx::one_char_changed(*slurp(name), "\"data\": \"", 500));
  EXPECT_THROW(VaultSync(vault).pull(), SyncCorrupt);
  EXPECT_FALSE(fs::exists(vault));
  EXPECT_EQ(json_str(*load_state(vault), "accepted_bundle_hash"), "");
}

TEST(SyncFixtures, OneCharacterChangedInASignedOrHashedPlaceIsRefused) {
  struct Case {
    const char* what;
    const char* anchor;
    std::size_t offset;
    std::string error;  // the start of the refusal
  };
  const std::string commit1_sig = "manifest commit 1 has an invalid signature for device ";
  const Case manifest_cases[] = {
      {"first commit's time", "\"ts\": 17988610", 1, commit1_sig},
      {"first commit's device", "\"device_id\": \"", 9, commit1_sig},
      {"first commit's key", "\"signer_pub\": \"", 12, commit1_sig},
      {"first commit's signature", "\"sig\": \"", 10, commit1_sig},
      {"second commit's bundle hash", "\"generation\": 2,\n   \"bundle_hash\": \"", 10,
       "manifest commit 2 has an invalid signature for device "},
      {"second commit's parent", "\"parent\": \"2", 5, "manifest commit 2 does not link to its parent"},
  };
  const std::string manifest_text = fx::text("sync/folder/manifest.json");
  for (const Case& c : manifest_cases) {
    SCOPED_TRACE(c.what);
    const Json changed = _parse_manifest(fx::one_char_changed(manifest_text, c.anchor, c.offset));
    // On first contact nothing but the signature stands between the folder
    // and the chain's keys.
    EXPECT_EQ(check_chain(changed, Json::object(), Json::object()).error.substr(0, c.error.size()), c.error);
  }

  const std::string tampered = " does not match its hash — the synced copy is corrupted or was tampered with";
  const Case bundle_cases[] = {
      {"vault bytes", "\"data\": \"", 500, "bundle component vault" + tampered},
      {"vault digest", "\"sha256\": \"", 5, "bundle component vault" + tampered},
      {"audit log bytes", "\"audit\": {\"sha256\": \"", 80, "bundle component audit" + tampered},
      {"anchor bytes", "\"anchor\": {\"sha256\": \"", 80, "bundle component anchor" + tampered},
      {"bundle hash", "\"bundle_hash\": \"", 3, "bundle hash mismatch — corrupted or tampered"},
  };
  const std::string bundle_text = fx::text(bundle_file(head().bundle_hash));
  for (const Case& c : bundle_cases) {
    SCOPED_TRACE(c.what);
    const Json changed = _strict_loads(fx::one_char_changed(bundle_text, c.anchor, c.offset), "synced bundle");
    EXPECT_EQ(message_of<SyncCorrupt>([&] { verify_bundle(changed); }), c.error);
  }
}

}  // namespace
