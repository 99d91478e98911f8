// The backup tests' shared pieces: plain OpenSSL references for every
// primitive a package uses, a snapshot of a directory tree to show that a
// refusal changed nothing, and a fixture vault with a recovery phrase and
// this device enrolled.
#pragma once

#include <argon2.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "backup/backup_internal.h"
#include "base/clock.h"
#include "base/fileio.h"
#include "devices/devices.h"
#include "devices/pairings.h"
#include "recovery/recovery.h"
#include "support/test_util.h"
#include "tarnu/envelope.h"
#include "tarnu/internal.h"

namespace tarnu::test::backup_support {

namespace fs = std::filesystem;
namespace bk = tarnu::backup;

// Turns the outcome of `fn` into one string, so a test can check the exception's type and message
// in a single comparison. Handlers are tried from top to bottom and the first match wins, so a
// type that derives from another one listed has to stay above it, and std::exception has to stay
// last. A call that returns normally gives the fixed text at the end.
template <class Fn>
std::string error_of(Fn&& fn) {
  try {
    fn();
  } catch (const bk::BackupNotRecipient& e) {
    return std::string("NotRecipient: ") + e.what();
  } catch (const BackupRefused& e) {
    return std::string("BackupRefused: ") + e.what();
  } catch (const BackupError& e) {
    return std::string("BackupError: ") + e.what();
  } catch (const PermissionError& e) {
    return std::string("PermissionError: ") + e.what();
  } catch (const ValueError& e) {
    return std::string("ValueError: ") + e.what();
  } catch (const std::exception& e) {
    return std::string("other: ") + e.what();
  }
  return "(nothing thrown)";
}

// Every file under `root`: its bytes and mode, so a refusal can be shown to
// have changed nothing.
inline std::map<std::string, std::string> tree(const std::string& root) {
  // Keyed by path and sorted, so two snapshots compare equal whatever order the directory walk
  // happens to take.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // Directories are left out, so a folder that was added but is empty does not show up as a
    // difference.
    if (!e.is_regular_file()) continue;
    // An entry reads "bytes|mode", with the mode in decimal: 0600 appears as 384. A file that
    // cannot be read is recorded as "?" and the walk goes on.
    out[e.path().string()] = slurp(e.path().string()).value_or("?") + "|" +
                             std::to_string(file_mode(e.path().string()));
  }
  return out;
}

// ---- Independent references ----

inline SecretBytes ossl_x25519(const SecretBytes& priv, const Bytes& pub) {
  // `a` is our private key and `b` the peer's public key, each given as the raw 32 bytes that
  // X25519 uses.
  EVP_PKEY* a = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size());
  EVP_PKEY* b = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pub.data(), pub.size());
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(a, nullptr);
  SecretBytes out(32);
  // Goes in as the room in `out` and comes back as the length written; an X25519 shared secret is
  // exactly 32 bytes.
  std::size_t len = 32;
  // The peer can be set only after init, and derive needs both. EXPECT_EQ records a failure and
  // carries on, so the frees below still run.
  EXPECT_EQ(EVP_PKEY_derive_init(ctx), 1);
  EXPECT_EQ(EVP_PKEY_derive_set_peer(ctx, b), 1);
  EXPECT_EQ(EVP_PKEY_derive(ctx, out.data(), &len), 1);
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(a);
  EVP_PKEY_free(b);
  return out;
}

// HKDF with SHA-256, extract and expand in one call. No salt is set, which the standard treats as
// 32 zero bytes, so only `ikm` and `info` shape the result. The 32 bytes that come out fit the
// AES-256 key ossl_gcm_open() takes.
inline SecretBytes ossl_hkdf(const SecretBytes& ikm, const std::string& info) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  SecretBytes out(32);
  std::size_t len = 32;
  EXPECT_EQ(EVP_PKEY_derive_init(ctx), 1);
  EXPECT_EQ(EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256()), 1);
  EXPECT_EQ(EVP_PKEY_CTX_set1_hkdf_key(ctx, ikm.data(), static_cast<int>(ikm.size())), 1);
  EXPECT_EQ(EVP_PKEY_CTX_add1_hkdf_info(ctx, reinterpret_cast<const unsigned char*>(info.data()),
                                        static_cast<int>(info.size())),
            1);
  EXPECT_EQ(EVP_PKEY_derive(ctx, out.data(), &len), 1);
  EVP_PKEY_CTX_free(ctx);
  return out;
}

// Opens a blob whose `ciphertext` is the encrypted bytes followed by a 16-byte tag: 20 decoded
// bytes are 4 of text and 16 of tag. Both fields must be present and valid base64. A ciphertext
// too short for a tag and a failed authentication both give nullopt.
inline std::optional<std::string> ossl_gcm_open(const SecretBytes& key, const Json& blob, const std::string& aad) {
  const Bytes nonce = *crypto::b64decode(blob["nonce"].get<std::string>());
  const Bytes ct = *crypto::b64decode(blob["ciphertext"].get<std::string>());
  if (ct.size() < 16) return std::nullopt;
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  std::string out(ct.size() - 16, '\0');
  int len = 0;
  // The order matters: the cipher comes first, the nonce length before the nonce, the associated
  // data (null output) before the ciphertext, and the tag before the final call that checks it.
  // The && chain stops at the first step that fails.
  bool ok = EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) == 1 &&
            EVP_DecryptInit_ex(c, nullptr, nullptr, key.data(), nonce.data()) == 1 &&
            EVP_DecryptUpdate(c, nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                              static_cast<int>(aad.size())) == 1 &&
            EVP_DecryptUpdate(c, reinterpret_cast<unsigned char*>(out.data()), &len, ct.data(),
                              static_cast<int>(ct.size() - 16)) == 1 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16,
                                const_cast<uint8_t*>(ct.data() + ct.size() - 16)) == 1 &&
            EVP_DecryptFinal_ex(c, nullptr, &len) == 1;
  EVP_CIPHER_CTX_free(c);
  // `out` is already filled before the tag is checked, so it may be handed out only when the whole
  // chain succeeded.
  if (!ok) return std::nullopt;
  return out;
}

// Repeats the recipient's side of a sealed blob: X25519 with the sender's ephemeral public key,
// HKDF to a wrapping key, then AES-GCM. The version picks only the HKDF label, and each value
// other than 1 gets the v2 label.
inline std::optional<std::string> ossl_open_sealed(const SecretBytes& priv, const Json& blob,
                                            const std::string& aad, int version) {
  const Bytes eph = *crypto::b64decode(blob["ephemeral"].get<std::string>());
  const SecretBytes shared = ossl_x25519(priv, eph);
  return ossl_gcm_open(ossl_hkdf(shared, version == 1 ? "tnbak-wrap-v1" : "tnbak-wrap-v2"), blob, aad);
}

inline bool ossl_ed25519_verify(const Bytes& pub, const std::string& msg, const Bytes& sig) {
  EVP_PKEY* k = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub.data(), pub.size());
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  // Ed25519 does its own hashing, so the digest is null and the message goes through in one call.
  const bool ok = EVP_DigestVerifyInit(c, nullptr, nullptr, nullptr, k) == 1 &&
                  EVP_DigestVerify(c, sig.data(), sig.size(),
                                   reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
  EVP_MD_CTX_free(c);
  EVP_PKEY_free(k);
  return ok;
}

inline SecretBytes to_secret_text(const std::string& s) { return SecretBytes(s.begin(), s.end()); }

// ---- The fixture: a vault with a recovery phrase and this device enrolled ----

class Backup : public ::testing::Test {
 protected:
  // The vault comes first because the recovery phrase and the enrolment are both written to it.
  // The identity is saved at keys_path(), the same path export_to() passes on.
  void SetUp() override {
    fs::create_directories(dir.file("src"));
    fs::create_directories(dir.file("fresh"));
    vault = std::make_unique<Tarnu>(kPassword, "argon2id", src_vault());
    vault->add_entry(Json{{"service", "mail"}, {"username", "me"}, {"password", "pw-1"}});
    phrase = vault->setup_recovery();
    identity.emplace(DeviceIdentity::generate("laptop"));
    identity->save(keys_path());
    enroll_device(*vault, identity->card());
  }
  std::string src_vault() const { return dir.file("src/v.tarnu"); }
  // Only a path: SetUp makes the folder but puts no vault there.
  std::string fresh_vault() const { return dir.file("fresh/v.tarnu"); }
  std::string keys_path() const { return dir.file("keys/device-keys.json"); }
  std::string pkg(const std::string& name = "b.tarnubak") const { return dir.file(name); }

  bk::ExportResult export_to(const std::string& path, int version = 2) {
    return bk::export_package(*vault, *identity, path, std::nullopt, version, keys_path());
  }
  // The package must exist. To alter one, a test reads it, changes the Json, calls resign() and
  // then write_pkg().
  Json read_pkg(const std::string& path) const { return json_loads(*slurp(path)); }
  void write_pkg(const std::string& path, const Json& p) const {
    write_file(path, dumps(p, JsonForm::Indented));
  }
  // Re-signs a changed package with this device's key, so that only the
  // check under test can refuse it.
  void resign(Json& p) const {
    // Signs `p` as it stands now, so it has to follow the last change.
    p["signature"] = crypto::b64encode(identity->sign(bk::signed_bytes(p)));
  }
  bk::ImportRequest fresh_request() const {
    bk::ImportRequest r;
    // Points into the fixture's own optional, so the request must not outlive the fixture or a
    // replaced identity.
    r.identity = &*identity;
    r.expected_fingerprint = identity->fingerprint();
    return r;
  }
  // Unlike fresh_request(), this pins no fingerprint and takes the device and pairing registries
  // from the open vault instead.
  bk::ImportRequest over_request() {
    bk::ImportRequest r;
    r.identity = &*identity;
    const bk::TargetRegistries regs = bk::registries_of(*vault);
    r.device_registry = regs.devices;
    r.pairing_registry = regs.pairings;
    return r;
  }

  // Declared first and so destroyed last: the folder outlives the vault object whose file lies in
  // it.
  TempDir dir;
  std::unique_ptr<Tarnu> vault;
  std::string phrase;
  // Empty until SetUp fills it; the helpers above dereference it without checking.
  std::optional<DeviceIdentity> identity;
};

}  // namespace tarnu::test::backup_support
