// Frozen backup packages of both versions (tests/fixtures/backup), written by
// an earlier build. People keep backups for years and import them with
// whatever version they have then, so these files are never regenerated: a
// failure here means a package of that version no longer imports. Each
// package is inspected and imported through every recipient it has; its
// signature, source fingerprint, recovery fingerprint and the device
// recipient's sealing are also checked with plain OpenSSL and libargon2
// calls, so a fault shared by export and import cannot hide; and a change of
// one character anywhere the signature covers is refused before anything is
// written.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>

#include "backup/backup_pkg.h"
#include "devices/devices.h"
#include "devices/pairings.h"
#include "support/format_fixtures.h"
#include "support/legacy_vaults.h"
#include "support/plain_crypto.h"
#include "support/test_util.h"
#include "tarnu/tarnu.h"

using namespace tarnu;
using namespace tarnu::test;
namespace fx = tarnu::test::fixtures;
namespace legacy = tarnu::test::legacy;

namespace {

const std::string kBackupCode = "elevator side child bamboo rotate smile relief skill";
// The recovery recipient's fingerprint as the earlier build that wrote these
// packages computed it: SHA-256 of SHA-256 of the public key. Builds since
// write SHA-256 of the key once, like every other fingerprint, and still
// accept this form, so these packages keep opening by the recovery phrase.
const std::string kRecoveryFingerprint = "8cac:d5ae:5e37:eac5:9065:aea0:478c:be7c";

struct PackageCase {
  std::string file;  // under tests/fixtures/backup
  int version;
  std::string package_id;
  std::string inspected;  // inspect_package's report, as text
};

std::string recipient_row(const std::string& type, const std::string& device, const std::string& target,
                          const std::string& fingerprint) {
  auto text_or_null = [](const std::string& s) { return s.empty() ? Json(nullptr) : Json(s); };
  return dumps(Json{{"type", type}, {"device_id", text_or_null(device)},
                    {"target_id", text_or_null(target)}, {"fingerprint", fingerprint}});
}

std::string report(const std::string& package_id, int version, const std::vector<std::string>& rows) {
  std::string text = R"({"package_id": ")" + package_id + R"(", "version": )" + std::to_string(version) +
                     R"(, "legacy": )" + (version == 1 ? "true" : "false") +
                     R"(, "recovery_two_factor": )" + (version == 2 ? "true" : "false") +
                     R"(, "created_at": 1798861060, "vault_id": ")" + fx::kSourceVaultId +
                     R"(", "source_device_id": ")" + fx::kDeviceId + R"(", "source_fingerprint": ")" +
                     fx::kDeviceFingerprint +
                     R"(", "fingerprint_matches_header": true, "signature_valid": true, "recipients": [)";
  for (std::size_t i = 0; i < rows.size(); ++i) text += (i ? ", " : "") + rows[i];
  return text + "]}";
}

const std::string kDeviceRow = recipient_row("device", fx::kDeviceId, "", fx::kDeviceFingerprint);
const std::string kRecoveryRow = recipient_row("recovery", "", "", kRecoveryFingerprint);

// Version 1 had no pairing recipients; version 2 adds them and the backup code.
const PackageCase kPackages[] = {
    {"v2.tarnubak", 2, "e69f652d61364ff3ad25d6832ac62447",
     report("e69f652d61364ff3ad25d6832ac62447", 2,
            {kDeviceRow, recipient_row("pairing", "", fx::kPairingTargetId, fx::kPairingFingerprint),
             kRecoveryRow})},
    {"v1.tarnubak", 1, "991d1ffbf6a24cc1a7afba6f97461820",
     report("991d1ffbf6a24cc1a7afba6f97461820", 1, {kDeviceRow, kRecoveryRow})},
};

const PackageCase& package(const std::string& file) {
  for (const PackageCase& p : kPackages)
    if (p.file == file) return p;
  throw std::logic_error("no package " + file);
}

std::string package_path(const std::string& file) { return fx::path("backup/" + file); }

std::string text_of(const legacy::B& b) { return std::string(b.begin(), b.end()); }

// The content of a package opened the way the device recipient opens it,
// with plain calls only: X25519 with the ephemeral key, HKDF-SHA256 labelled
// by version, the content key unwrapped under the recipient's associated
// data, then the content itself.
Json content_opened_plainly(const Json& pkg) {
  const int version = pkg["version"].get<int>();
  const std::string v = std::to_string(version);
  const std::string package_id = pkg["package_id"], vault_id = pkg["source"]["vault_id"];
  const Json& wrapped = pkg["recipients"][0]["wrapped_key"];
  EXPECT_EQ(pkg["recipients"][0]["type"], "device");
  const legacy::B shared =
      plain::x25519_shared(plain::unhex(fx::kDeviceX25519Priv), legacy::unb64(wrapped["ephemeral"]));
  const legacy::B wrap_key = plain::hkdf_sha256(shared, "tnbak-wrap-v" + v, 32);
  const std::optional<legacy::B> content_key =
      legacy::gcm_open(wrap_key, legacy::unb64(wrapped["nonce"]), legacy::unb64(wrapped["ciphertext"]),
                       "tnbak-wrap:v" + v + ":" + package_id + ":" + vault_id + ":" + fx::kDeviceId);
  if (!content_key) {
    ADD_FAILURE() << "the device recipient does not open with plain calls";
    return nullptr;
  }
  const std::optional<legacy::B> content =
      legacy::gcm_open(*content_key, legacy::unb64(pkg["content"]["nonce"]),
                       legacy::unb64(pkg["content"]["ciphertext"]), "tnbak:v" + v + ":" + vault_id);
  if (!content) {
    ADD_FAILURE() << "the content does not open with plain calls";
    return nullptr;
  }
  return json_loads(text_of(*content));
}

TEST(BackupFixtures, InspectionReportsEachPackageAsItWasWritten) {
  for (const PackageCase& p : kPackages) {
    SCOPED_TRACE(p.file);
    EXPECT_EQ(dumps(backup::inspect_package(package_path(p.file))), p.inspected);
  }
}

TEST(BackupFixtures, SignatureFingerprintsAndContentCheckWithPlainPrimitives) {
  // The recovery recipient's key pair, derived again from the phrase: the
  // BIP-39 seed, then Argon2id over 16 bytes of SHA-256 of a label and the
  // vault id.
  legacy::B seed(64);
  ASSERT_EQ(PKCS5_PBKDF2_HMAC(fx::kSourcePhrase.data(), static_cast<int>(fx::kSourcePhrase.size()),
                              reinterpret_cast<const unsigned char*>("mnemonic"), 8, 2048, EVP_sha512(),
                              64, seed.data()),
            1);
  const legacy::B label_hash = plain::sha256("tnbak-recovery-v1:" + fx::kSourceVaultId);
  const legacy::B recovery_priv = legacy::argon2id(
      text_of(seed), legacy::B(label_hash.begin(), label_hash.begin() + 16), legacy::Argon2Costs{});
  // Earlier builds wrote the double hash, SHA-256 of the key's SHA-256, which
  // is what these packages carry; it is still accepted. It is not the
  // fingerprint of the format (SHA-256 of the key once), so the imports
  // below by phrase go through the acceptance of the earlier form.
  const std::string recovery_pub = text_of(plain::x25519_public(recovery_priv));
  EXPECT_EQ(plain::grouped_fingerprint(text_of(plain::sha256(recovery_pub))), kRecoveryFingerprint);
  EXPECT_NE(plain::grouped_fingerprint(recovery_pub), kRecoveryFingerprint);

  for (const PackageCase& p : kPackages) {
    SCOPED_TRACE(p.file);
    const std::string text = fx::text("backup/" + p.file);
    const Json pkg = json_loads(text);
    EXPECT_EQ(text, dumps(pkg, JsonForm::Indented)) << "written in the indented form";
    EXPECT_EQ(pkg["format"], "TNBAK");
    EXPECT_EQ(pkg["version"], p.version);
    EXPECT_EQ(pkg["package_id"], p.package_id);

    const Json& source = pkg["source"];
    EXPECT_EQ(source["vault_id"], fx::kSourceVaultId);
    const legacy::B x = legacy::unb64(source["x25519_pub"]), e = legacy::unb64(source["ed25519_pub"]);
    EXPECT_EQ(plain::grouped_fingerprint(text_of(x) + text_of(e)), fx::kDeviceFingerprint);
    EXPECT_EQ(e, plain::ed25519_public(plain::unhex(fx::kDeviceEd25519Priv)));
    // Ed25519 over the canonical form of everything but the signature.
    Json unsigned_pkg = pkg;
    unsigned_pkg.erase("signature");
    EXPECT_TRUE(plain::ed25519_verify(e, plain::canonical(unsigned_pkg), legacy::unb64(pkg["signature"])));
    EXPECT_EQ(pkg["recipients"].back()["fingerprint"], kRecoveryFingerprint);

    const Json content = content_opened_plainly(pkg);
    ASSERT_TRUE(content.is_object());
    EXPECT_EQ(content["vault_id"], fx::kSourceVaultId);
    const Json vault = json_loads(text_of(legacy::unb64(content["vault"])));
    EXPECT_EQ(dumps({vault["format"], vault["version"], vault["vault_id"]}),
              R"(["TNVLT", 3, ")" + fx::kSourceVaultId + R"("])");
    // The agent's one read: two records in the log the package carries.
    EXPECT_EQ(lines(text_of(legacy::unb64(content["audit"]))).size(), 2u);
    EXPECT_EQ(json_loads(text_of(legacy::unb64(content["anchor"])))["vault_id"], fx::kSourceVaultId);
  }
}

enum class Via { Device, Pairing, Recovery };

struct ImportCase {
  const char* name;
  std::string file;
  Via via;
  std::optional<std::string> backup_code;
  std::string reported_via;  // the result's "via"
};

const ImportCase kImports[] = {
    {"v2 by device key", "v2.tarnubak", Via::Device, std::nullopt, "device:" + fx::kDeviceId},
    {"v2 by pairing key", "v2.tarnubak", Via::Pairing, std::nullopt, "pairing:" + fx::kPairingTargetId},
    {"v2 by phrase and backup code", "v2.tarnubak", Via::Recovery, kBackupCode, "recovery"},
    {"v1 by device key", "v1.tarnubak", Via::Device, std::nullopt, "device:" + fx::kDeviceId},
    {"v1 by phrase alone", "v1.tarnubak", Via::Recovery, std::nullopt, "recovery"},
};

class BackupImport : public ::testing::Test {
 protected:
  TempDir dir;
  DeviceIdentity device = DeviceIdentity::load(fx::private_copy("devices/device-keys.json", dir));
  PairingTargetIdentity target = PairingTargetIdentity::load(fx::private_copy("devices/pairing-keys.json", dir));

  // A fresh-device import: no vault at the target, the fingerprint given
  // independently.
  backup::ImportRequest request(Via via) const {
    backup::ImportRequest req;
    req.expected_fingerprint = fx::kDeviceFingerprint;
    if (via == Via::Device) req.identity = &device;
    if (via == Via::Pairing) req.pairing_private_key = target.x_priv_raw();
    if (via == Via::Recovery) req.recovery_phrase = fx::kSourcePhrase;
    return req;
  }
};

TEST_F(BackupImport, EveryRecipientImportsTheSourceVaultWithItsLogAndAnchor) {
  for (const ImportCase& c : kImports) {
    SCOPED_TRACE(c.name);
    const std::string vault = dir.file(std::string(c.name) + "/vault.tarnu");
    backup::ImportRequest req = request(c.via);
    req.backup_code = c.backup_code;
    const Json result = backup::import_package(package_path(c.file), vault, req);
    const int version = package(c.file).version;
    EXPECT_EQ(dumps(result),
              dumps(Json{{"result", "imported"}, {"via", c.reported_via}, {"vault_id", fx::kSourceVaultId},
                         {"package_version", version}, {"legacy", version == 1},
                         {"source_fingerprint", fx::kDeviceFingerprint}, {"snapshot_of_previous", nullptr}}));
    // The files written are the ones the package carries, as plain calls open it.
    const Json content = content_opened_plainly(json_loads(fx::text("backup/" + c.file)));
    ASSERT_TRUE(content.is_object());
    EXPECT_EQ(*slurp(vault), text_of(legacy::unb64(content["vault"])));
    EXPECT_EQ(*slurp(vault + ".audit.jsonl"), text_of(legacy::unb64(content["audit"])));
    EXPECT_EQ(*slurp(vault + ".audit-anchor.json"), text_of(legacy::unb64(content["anchor"])));
    EXPECT_EQ(file_mode(vault), 0600);
    // The imported vault opens with the source's password, its audit log
    // checking against its anchor.
    Tarnu t(fx::kSourcePassword, "argon2id", vault);
    EXPECT_EQ(dumps(Json(t.list_entries())), dumps(Json(fx::source_entries())));
  }
}

TEST_F(BackupImport, TheRecoveryRecipientAsksForWhatItsVersionNeeds) {
  struct Case {
    const char* name;
    std::string file;
    std::string phrase;
    std::optional<std::string> code;
    std::string refusal;
  };
  const Case cases[] = {
      {"v2 without the backup code", "v2.tarnubak", fx::kSourcePhrase, std::nullopt,
       "this backup uses two-factor recovery: it needs the backup code as well as the recovery "
       "phrase. The code was shown once when the backup was made."},
      {"v2 with another code", "v2.tarnubak", fx::kSourcePhrase,
       "side elevator child bamboo rotate smile relief skill",
       "the backup code did not open this backup — check the words and try again"},
      {"v2 with another phrase", "v2.tarnubak", legacy::kPhrase, kBackupCode,
       "the recovery phrase does not match this package's recovery recipient"},
      {"v1 with another phrase", "v1.tarnubak", legacy::kPhrase, std::nullopt,
       "the recovery phrase does not match this package's recovery recipient"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    backup::ImportRequest req = request(Via::Recovery);
    req.recovery_phrase = c.phrase;
    req.backup_code = c.code;
    const std::string vault = dir.file("target/vault.tarnu");
    EXPECT_EQ(message_of<BackupRefused>([&] { backup::import_package(package_path(c.file), vault, req); }),
              c.refusal);
    EXPECT_FALSE(std::filesystem::exists(dir.file("target")));
  }
}

TEST_F(BackupImport, OneCharacterChangedAnywhereTheSignatureCoversIsRefusedBeforeAnyWrite) {
  struct Edit {
    const char* what;
    const char* anchor;  // the edit is made `offset` characters after it
    std::size_t offset;
  };
  const Edit edits[] = {
      {"creation time", "\"created_at\": ", 9},
      {"package id", "\"package_id\": \"", 7},
      {"source vault id", "\"vault_id\": \"", 4},
      {"device recipient's wrapped key", "\n    \"ciphertext\": \"", 20},
      {"content", "\n  \"ciphertext\": \"", 1000},
      {"signature", "\"signature\": \"", 30},
  };
  for (const PackageCase& p : kPackages) {
    for (const Edit& e : edits) {
      SCOPED_TRACE(p.file + ": " + e.what);
      const std::string changed = dir.file("changed.tarnubak");
      write_file(changed, fx::one_char_changed(fx::text("backup/" + p.file), e.anchor, e.offset));
      const Json inspected = backup::inspect_package(changed);
      EXPECT_EQ(inspected["signature_valid"], false);
      EXPECT_EQ(inspected["source_fingerprint"], fx::kDeviceFingerprint);
      const std::string vault = dir.file("target/vault.tarnu");
      EXPECT_EQ(message_of<BackupRefused>([&] { backup::import_package(changed, vault, request(Via::Device)); }),
                "package signature does not verify — it was tampered with or re-signed by another key");
      EXPECT_FALSE(std::filesystem::exists(dir.file("target")));
    }
  }
}

}  // namespace
