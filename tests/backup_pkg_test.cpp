// Backup packages: format pieces against plain OpenSSL and libargon2, the
// export and import round trips by every opening way, and every refusal with
// nothing on disk changed.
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

using namespace tarnu;
using namespace tarnu::test;
namespace fs = std::filesystem;
namespace bk = tarnu::backup;

namespace {

// Gives a thrown error as its kind and message. The first handler that fits is the one that runs,
// so narrow types have to stand above the wider ones and std::exception comes last. A call that
// returns normally gives "(nothing thrown)", which lets a test compare against success as well.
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
std::map<std::string, std::string> tree(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // Folders, FIFOs and other special files are left out, so a new empty folder does not show in
    // the result. A link to a regular file is listed under its own path with the bytes it leads
    // to.
    if (!e.is_regular_file()) continue;
    // An unreadable file is recorded as "?" rather than ending the walk. The mode is joined to the
    // bytes, so a change of permissions alone also makes two trees differ.
    out[e.path().string()] = slurp(e.path().string()).value_or("?") + "|" +
                             std::to_string(file_mode(e.path().string()));
  }
  return out;
}

// ---- Independent references ----

SecretBytes ossl_x25519(const SecretBytes& priv, const Bytes& pub) {
  // Derives the shared secret straight through OpenSSL, so that the program's own key agreement is
  // not checked against itself. Both keys are raw 32-byte values. The EXPECT checks record a
  // failure but do not stop the function.
  EVP_PKEY* a = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size());
  EVP_PKEY* b = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pub.data(), pub.size());
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(a, nullptr);
  SecretBytes out(32);
  std::size_t len = 32;
  EXPECT_EQ(EVP_PKEY_derive_init(ctx), 1);
  EXPECT_EQ(EVP_PKEY_derive_set_peer(ctx, b), 1);
  EXPECT_EQ(EVP_PKEY_derive(ctx, out.data(), &len), 1);
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(a);
  EVP_PKEY_free(b);
  return out;
}

// HKDF with SHA-256 and a 32-byte result. No salt is set; the `info` label alone keeps keys made
// from the same input for different purposes apart.
SecretBytes ossl_hkdf(const SecretBytes& ikm, const std::string& info) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  SecretBytes out(32);
  std::size_t len = 32;
  EXPECT_EQ(EVP_PKEY_derive_init(ctx), 1);
  // The digest, the key and the info have to be set after derive_init and before derive, since
  // init starts the operation they belong to.
  EXPECT_EQ(EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256()), 1);
  EXPECT_EQ(EVP_PKEY_CTX_set1_hkdf_key(ctx, ikm.data(), static_cast<int>(ikm.size())), 1);
  EXPECT_EQ(EVP_PKEY_CTX_add1_hkdf_info(ctx, reinterpret_cast<const unsigned char*>(info.data()),
                                        static_cast<int>(info.size())),
            1);
  EXPECT_EQ(EVP_PKEY_derive(ctx, out.data(), &len), 1);
  EVP_PKEY_CTX_free(ctx);
  return out;
}

// Opens a blob whose `ciphertext` is the encrypted bytes with the 16-byte tag at the end. Returns
// an empty optional when the tag does not fit the key, nonce, data and `aad`. Both members must be
// valid base64, because the decoded optionals are used without a check.
std::optional<std::string> ossl_gcm_open(const SecretBytes& key, const Json& blob, const std::string& aad) {
  const Bytes nonce = *crypto::b64decode(blob["nonce"].get<std::string>());
  const Bytes ct = *crypto::b64decode(blob["ciphertext"].get<std::string>());
  // Anything shorter than the tag is turned away here; otherwise the subtraction of 16 below would
  // wrap to a huge size.
  if (ct.size() < 16) return std::nullopt;
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  std::string out(ct.size() - 16, '\0');
  int len = 0;
  // The order is fixed by GCM in OpenSSL: cipher first, the nonce length before the nonce, the
  // associated data before the ciphertext, and the tag before the final call. The && chain stops
  // at the first step that fails.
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
  // The plaintext is written to `out` before the tag is checked by the final call, so it has to be
  // dropped when that call fails.
  if (!ok) return std::nullopt;
  return out;
}

// Undoes a sealed key in three steps: the shared secret from the private key and the blob's
// `ephemeral` public key, HKDF with the label of the package version, then GCM. The version must
// be the one used for sealing, as another label gives another key.
std::optional<std::string> ossl_open_sealed(const SecretBytes& priv, const Json& blob,
                                            const std::string& aad, int version) {
  const Bytes eph = *crypto::b64decode(blob["ephemeral"].get<std::string>());
  const SecretBytes shared = ossl_x25519(priv, eph);
  return ossl_gcm_open(ossl_hkdf(shared, version == 1 ? "tnbak-wrap-v1" : "tnbak-wrap-v2"), blob, aad);
}

bool ossl_ed25519_verify(const Bytes& pub, const std::string& msg, const Bytes& sig) {
  EVP_PKEY* k = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub.data(), pub.size());
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  // The digest argument stays null because Ed25519 hashes internally, and the message goes in as
  // one piece: OpenSSL offers no update calls for this kind of key.
  const bool ok = EVP_DigestVerifyInit(c, nullptr, nullptr, nullptr, k) == 1 &&
                  EVP_DigestVerify(c, sig.data(), sig.size(),
                                   reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
  EVP_MD_CTX_free(c);
  EVP_PKEY_free(k);
  return ok;
}

// The reference functions return plaintext as std::string; this gives the type that key
// comparisons and further key arguments need.
SecretBytes to_secret_text(const std::string& s) { return SecretBytes(s.begin(), s.end()); }

// ---- The fixture: a vault with a recovery phrase and this device enrolled ----

class Backup : public ::testing::Test {
 protected:
  // Prepares what an export asks for: a vault file, a recovery recipient and this device in the
  // registry. Without either of the last two the export is refused, as tests below show. The
  // `fresh` folder is created but left without a vault, so imports there count as going to a new
  // device.
  void SetUp() override {
    fs::create_directories(dir.file("src"));
    fs::create_directories(dir.file("fresh"));
    vault = std::make_unique<Tarnu>(kPassword, "argon2id", src_vault());
    vault->add_entry(Json{{"service", "mail"}, {"username", "me"}, {"password", "pw-1"}});
    phrase = vault->setup_recovery();
    identity.emplace(DeviceIdentity::generate("laptop"));
    // The key file lies outside the vault's folder, and its path is passed to exports so that they
    // can refuse to write over it.
    identity->save(keys_path());
    enroll_device(*vault, identity->card());
  }
  std::string src_vault() const { return dir.file("src/v.tarnu"); }
  std::string fresh_vault() const { return dir.file("fresh/v.tarnu"); }
  std::string keys_path() const { return dir.file("keys/device-keys.json"); }
  std::string pkg(const std::string& name = "b.tarnubak") const { return dir.file(name); }

  // Exports with a newly made backup code unless version 1 is asked for, which has none. The path
  // must not be the vault, one of its sidecars or a key file.
  bk::ExportResult export_to(const std::string& path, int version = 2) {
    return bk::export_package(*vault, *identity, path, std::nullopt, version, keys_path());
  }
  Json read_pkg(const std::string& path) const { return json_loads(*slurp(path)); }
  // Uses the indented form, as the export does, but the bytes do not matter to the signature: it
  // covers the canonical text of the value.
  void write_pkg(const std::string& path, const Json& p) const {
    write_file(path, dumps(p, JsonForm::Indented));
  }
  // Re-signs a changed package with this device's key, so that only the
  // check under test can refuse it.
  void resign(Json& p) const {
    // signed_bytes leaves the `signature` member out, so the old one may stay in place while
    // signing. Call this after the last edit, since later changes make the signature invalid
    // again.
    p["signature"] = crypto::b64encode(identity->sign(bk::signed_bytes(p)));
  }
  // For a target without a vault there is no registry to look the source up in, so the request
  // carries the source fingerprint as if it had been obtained separately.
  bk::ImportRequest fresh_request() const {
    bk::ImportRequest r;
    r.identity = &*identity;
    r.expected_fingerprint = identity->fingerprint();
    return r;
  }
  // For a target that already holds the vault: the source is checked against the registries, so no
  // fingerprint is given. They are read at the time of the call, which lets a test revoke
  // something first and then ask for a request that reflects it.
  bk::ImportRequest over_request() {
    bk::ImportRequest r;
    r.identity = &*identity;
    const bk::TargetRegistries regs = bk::registries_of(*vault);
    r.device_registry = regs.devices;
    r.pairing_registry = regs.pairings;
    return r;
  }

  // Members are destroyed in reverse order, so the folder declared first outlives the vault object
  // whose file lies in it.
  TempDir dir;
  std::unique_ptr<Tarnu> vault;
  std::string phrase;
  std::optional<DeviceIdentity> identity;
};

}  // namespace

// ---- Format pieces ----

TEST(BackupFormat, AssociatedDataTexts) {
  // Three different letters, so that ids placed in the wrong order would change the text.
  const std::string pid(32, 'a'), vid(32, 'b'), did(32, 'c');
  EXPECT_EQ(to_string(bk::_wrap_aad(pid, vid, did, 2)), "tnbak-wrap:v2:" + pid + ":" + vid + ":" + did);
  // For the recovery recipient the word "recovery" stands where a device id would be, and the
  // version number is part of the text, so a key wrapped for one version or recipient does not
  // open as another.
  EXPECT_EQ(to_string(bk::_wrap_aad(pid, vid, "recovery", 1)),
            "tnbak-wrap:v1:" + pid + ":" + vid + ":recovery");
  EXPECT_EQ(to_string(bk::_content_aad(vid, 2)), "tnbak:v2:" + vid);
  // This text takes no version argument: the code layer exists only in version 2 packages.
  EXPECT_EQ(to_string(bk::_code_aad(pid, vid)), "tnbak-code:v2:" + pid + ":" + vid);
}

// Seals one key and then changes a single input at a time: the version, the associated data, the
// private key. Each change has to make the opening fail by itself.
TEST(BackupFormat, SealedBlobsOpenOnlyWithTheirLabelAndAssociatedData) {
  const crypto::X25519KeyPair r = crypto::x25519_generate();
  const SecretBytes key = crypto::random_key(32);
  const Bytes aad = bk::_wrap_aad("p", "v", "d", 2);
  const Json blob = bk::_seal_to_pub(r.pub, key, aad, 2);
  EXPECT_EQ(blob.size(), 3u);
  // The blob keeps the order in which it was built, with the nonce first; that order is visible in
  // the package file.
  EXPECT_EQ(blob.begin().key(), "nonce");
  ASSERT_TRUE(bk::_open_sealed(r.priv, blob, aad, 2).has_value());
  EXPECT_EQ(*bk::_open_sealed(r.priv, blob, aad, 2), key);
  // The plain OpenSSL reference opens it too.
  EXPECT_EQ(to_secret_text(*ossl_open_sealed(r.priv, blob, to_string(aad), 2)), key);
  // The version selects the HKDF label, so a version 2 blob opened as version 1 is tried with a
  // different key. The reverse case follows a few lines down.
  EXPECT_FALSE(bk::_open_sealed(r.priv, blob, aad, 1).has_value());
  EXPECT_FALSE(bk::_open_sealed(r.priv, blob, bk::_wrap_aad("p", "v", "other", 2), 2).has_value());
  EXPECT_FALSE(bk::_open_sealed(crypto::x25519_generate().priv, blob, aad, 2).has_value());
  const Json v1 = bk::_seal_to_pub(r.pub, key, aad, 1);
  EXPECT_FALSE(bk::_open_sealed(r.priv, v1, aad, 2).has_value());
  // A low-order ephemeral key is refused, not used.
  Json zero = blob;
  zero["ephemeral"] = crypto::b64encode(Bytes(32, 0));
  // A blob that simply does not open gives an empty optional. This case throws instead, so a
  // caller cannot mistake it for a key meant for somebody else.
  EXPECT_EQ(error_of([&] { (void)bk::_open_sealed(r.priv, zero, aad, 2); }),
            "BackupRefused: sealed key produced a null shared secret");
  // Only the start of the message is compared: rfind(text, 0) looks at position 0 alone and
  // returns 0 exactly when the message begins with the text. The same idiom is used throughout the
  // tests below.
  EXPECT_EQ(error_of([&] { (void)bk::_seal_to_pub(Bytes(32, 0), key, aad, 2); }).rfind("Backup", 0), 0u);
}

TEST(BackupFormat, CodeKeyMatchesArgon2AndHkdfAndIgnoresCaseAndSpacing) {
  const Bytes salt(16, 7);
  // Normalising has to make both spellings identical before anything is derived, because Argon2
  // works on the raw bytes and a single extra space would give another key.
  const std::string a = recovery::normalize_backup_code("  Abandon ability  able about above absent absorb abstract ");
  const std::string b = recovery::normalize_backup_code("abandon ability able about above absent absorb abstract");
  EXPECT_EQ(a, b);
  // The last three numbers are time cost, memory in KiB and lanes, in the order argon2id_hash_raw
  // takes them.
  const SecretBytes key = bk::_code_wrap_key(a, salt, 1, 64, 1);
  SecretBytes raw(32);
  ASSERT_EQ(argon2id_hash_raw(1, 64, 1, a.data(), a.size(), salt.data(), salt.size(), raw.data(), 32),
            ARGON2_OK);
  // The Argon2 output is not the key itself; it passes through HKDF with a label of its own first.
  EXPECT_EQ(key, ossl_hkdf(raw, "tnbak-v2:backup-code"));
}

TEST(BackupFormat, NewestSeenOnlyGrowsAndADamagedFileIsKnownAsSuch) {
  TempDir dir;
  const std::string v = dir.file("v.tarnu");
  // No state file yet: the time is 0 and nothing is marked unreadable. Importers rely on telling
  // this apart from a damaged file.
  EXPECT_EQ(bk::_read_newest_seen(v), 0);
  EXPECT_FALSE(bk::_read_newest_seen_state(v).unreadable);
  bk::_note_seen(v, 500);
  EXPECT_EQ(*slurp(v + ".backup-state.json"),
            R"({"format": "TNBKS", "version": 1, "newest_created_at": 500})");
  EXPECT_EQ(file_mode(v + ".backup-state.json"), 0600);
  // A smaller time leaves the record alone. If it could go down, noting an old package would make
  // still older ones acceptable.
  bk::_note_seen(v, 400);
  EXPECT_EQ(bk::_read_newest_seen(v), 500);
  // A null time counts as nothing seen yet and not as damage, unlike a text in the same place.
  write_file(v + ".backup-state.json", R"({"newest_created_at": null})");
  EXPECT_EQ(bk::_read_newest_seen(v), 0);
  EXPECT_FALSE(bk::_read_newest_seen_state(v).unreadable);
  // Broken JSON, a value that is no object, a time of the wrong type and a repeated key all read
  // as 0 and also set `unreadable`. By the number alone they would look like a first run, and the
  // rollback check would pass.
  for (const char* damaged : {"{", "[]", R"({"newest_created_at": "9"})",
                              R"({"newest_created_at": 1, "newest_created_at": 2})"}) {
    write_file(v + ".backup-state.json", damaged);
    EXPECT_EQ(bk::_read_newest_seen(v), 0) << damaged;
    EXPECT_TRUE(bk::_read_newest_seen_state(v).unreadable) << damaged;
  }
}

// ---- Export ----

TEST_F(Backup, ExportWritesTheSignedPackageInItsFormAndOrder) {
  const DeviceIdentity other = DeviceIdentity::generate("desk");
  enroll_device(*vault, other.card());
  // Two pairings with different scopes: only the one with "export" may become a recipient. With
  // two devices and the recovery recipient that makes four entries, which is the size expected
  // below.
  const PairingTargetIdentity target = PairingTargetIdentity::generate("export", "nas");
  enroll_pairing(*vault, target.payload(), Json::array({"export"}));
  const PairingTargetIdentity push_only = PairingTargetIdentity::generate("device", "phone");
  enroll_pairing(*vault, push_only.payload(), Json::array({"push"}));

  const bk::ExportResult r = export_to(pkg());
  ASSERT_TRUE(r.backup_code.has_value());
  // The code is handed out in its normal form already, so normalising it again must change
  // nothing.
  EXPECT_EQ(recovery::normalize_backup_code(*r.backup_code), *r.backup_code);
  const std::string text = *slurp(pkg());
  // Fixes the layout of the file: one space of indentation and `format`, `version` and
  // `package_id` as the first members.
  EXPECT_EQ(text.rfind("{\n \"format\": \"TNBAK\",\n \"version\": 2,\n \"package_id\": ", 0), 0u);
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(file_mode(pkg()), 0600);
  // The code is half of the two-factor recovery, so it must not appear in the file it protects.
  EXPECT_EQ(text.find(*r.backup_code), std::string::npos);
  const Json p = read_pkg(pkg());
  std::vector<std::string> keys;
  for (const auto& [k, _] : p.items()) keys.push_back(k);
  // Parsed objects keep the order of the file, so this comparison checks the order of the members
  // as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"format", "version", "package_id", "created_at", "source",
                                            "recipients", "content", "signature"}));
  // Devices by id, then the export-scoped pairing, then the recovery recipient.
  const Json& rs = p["recipients"];
  ASSERT_EQ(rs.size(), 4u);
  const auto [lo, hi] = std::minmax(identity->device_id(), other.device_id());
  EXPECT_EQ(rs[0]["device_id"], lo);
  EXPECT_EQ(rs[1]["device_id"], hi);
  EXPECT_EQ(rs[2]["type"], "pairing");
  EXPECT_EQ(rs[2]["target_id"], target.target_id());
  EXPECT_EQ(rs[2]["fingerprint"], target.fingerprint());
  EXPECT_EQ(rs[3]["type"], "recovery");
  EXPECT_EQ(rs[3]["version"], 2);
  // The costs travel in the package because an importer needs the same ones to derive the key from
  // the code.
  EXPECT_EQ(rs[3]["code_kdf"]["time_cost"], 3);
  EXPECT_EQ(rs[3]["code_kdf"]["memory_cost"], 65536);
  EXPECT_EQ(rs[3]["code_kdf"]["parallelism"], 4);
  // Exporting alone already moves the newest time seen for the vault, so an earlier package counts
  // as older from then on even if the new one is never imported.
  EXPECT_EQ(bk::_read_newest_seen(src_vault()), p["created_at"].get<int64_t>());
  // Two exports share no key material.
  const bk::ExportResult again = export_to(pkg("c.tarnubak"));
  EXPECT_NE(again.package["package_id"], p["package_id"]);
  EXPECT_NE(again.backup_code, r.backup_code);
}

TEST_F(Backup, AnIndependentReaderOpensThePackageByDeviceKeyAndByPhrasePlusCode) {
  const bk::ExportResult r = export_to(pkg());
  const Json p = read_pkg(pkg());
  // Both ids are part of the associated data rebuilt below, so a wrapped key cannot be moved into
  // another package or to another vault.
  const std::string pid = p["package_id"], vid = p["source"]["vault_id"];
  // Signature over the canonical package without `signature`.
  Json unsigned_pkg = p;
  // The signature cannot cover itself, so it is removed before the canonical text is formed.
  unsigned_pkg.erase("signature");
  EXPECT_TRUE(ossl_ed25519_verify(identity->e_pub(), _canonical(unsigned_pkg),
                                  *crypto::b64decode(p["signature"].get<std::string>())));
  // Device way.
  const Json& dev = p["recipients"][0];
  // This device is the only one enrolled here, so its entry is the first recipient.
  const std::optional<std::string> k1 = ossl_open_sealed(
      identity->x_priv_raw(), dev["wrapped_key"], "tnbak-wrap:v2:" + pid + ":" + vid + ":" + identity->device_id(), 2);
  ASSERT_TRUE(k1);
  // Recovery way: libargon2 + HKDF for the code layer, then the sealed key.
  const Json& rec = p["recipients"].back();
  const Bytes salt = *crypto::b64decode(rec["code_kdf"]["salt"].get<std::string>());
  SecretBytes raw(32);
  ASSERT_EQ(argon2id_hash_raw(3, 65536, 4, r.backup_code->data(), r.backup_code->size(), salt.data(),
                              salt.size(), raw.data(), 32),
            ARGON2_OK);
  // In a version 2 recovery recipient, `wrapped_key` has two layers. The outer one opens with the
  // key from the backup code, and its plaintext is the JSON of a sealed blob that still needs the
  // recovery private key.
  const std::optional<std::string> layer =
      ossl_gcm_open(ossl_hkdf(raw, "tnbak-v2:backup-code"), rec["wrapped_key"], "tnbak-code:v2:" + pid + ":" + vid);
  ASSERT_TRUE(layer);
  // The inner blob is stored in canonical form: `ciphertext` sorts first and there are no spaces.
  EXPECT_EQ(layer->rfind("{\"ciphertext\":", 0), 0u);
  EXPECT_EQ(layer->find(' '), std::string::npos);
  // The recovery key pair depends on the phrase and on the vault id, so the same phrase used with
  // a different id does not match the recipient.
  const crypto::X25519KeyPair rk = recovery::recovery_backup_keypair(phrase, vid);
  EXPECT_EQ(rec["fingerprint"], bk::_recovery_fingerprint(rk.pub));
  const std::optional<std::string> k2 =
      ossl_open_sealed(rk.priv, json_loads(*layer), "tnbak-wrap:v2:" + pid + ":" + vid + ":recovery", 2);
  ASSERT_TRUE(k2);
  // Every recipient wraps the same content key; only the wrapping differs.
  EXPECT_EQ(*k1, *k2);
  // The content holds the vault file's bytes as saved on disk.
  const std::optional<std::string> content = ossl_gcm_open(to_secret_text(*k1), p["content"], "tnbak:v2:" + vid);
  ASSERT_TRUE(content);
  const Json c = json_loads(*content);
  EXPECT_EQ(c["vault_id"], vid);
  const Bytes vault_bytes = *crypto::b64decode(c["vault"].get<std::string>());
  // The comparison is byte for byte and not by value, since the vault file is carried as base64 of
  // its raw bytes and never rewritten.
  EXPECT_EQ(to_string(vault_bytes), *slurp(src_vault()));
  EXPECT_EQ(to_string(*crypto::b64decode(c["anchor"].get<std::string>())), *slurp(src_vault() + ".audit-anchor.json"));
}

// Version 1 leaves the pairing out although it has the export scope, so two recipients remain: the
// device and the recovery one, here without a version or `code_kdf`.
TEST_F(Backup, LegacyExportHasNoCodeNoPairingsAndAPlainRecoveryRecipient) {
  const PairingTargetIdentity target = PairingTargetIdentity::generate("export", "nas");
  enroll_pairing(*vault, target.payload(), Json::array({"export"}));
  const bk::ExportResult r = export_to(pkg(), 1);
  EXPECT_FALSE(r.backup_code);
  const Json& rs = r.package["recipients"];
  ASSERT_EQ(rs.size(), 2u);
  EXPECT_EQ(rs[1]["type"], "recovery");
  EXPECT_FALSE(rs[1].contains("version"));
  EXPECT_FALSE(rs[1].contains("code_kdf"));
  // Phrase alone opens it; the result says legacy.
  bk::ImportRequest req;
  req.recovery_phrase = phrase;
  req.expected_fingerprint = identity->fingerprint();
  const Json res = bk::import_package(pkg(), fresh_vault(), req);
  EXPECT_EQ(res["via"], "recovery");
  EXPECT_EQ(res["legacy"], true);
  EXPECT_EQ(bk::inspect_package(pkg())["legacy"], true);
}

TEST_F(Backup, ExportRefusals) {
  const std::string code = "abandon ability able about above absent absorb abstract";
  EXPECT_EQ(error_of([&] { (void)bk::export_package(*vault, *identity, pkg(), std::nullopt, 3); }),
            "BackupError: unsupported package version: 3");
  EXPECT_EQ(error_of([&] { (void)bk::export_package(*vault, *identity, pkg(), std::string("two words")); }),
            "ValueError: a backup code has 8 words — this one has 2");
  // Without a path the package is built and returned but no file is written, which is why the
  // check at the end of the test still finds none. The mixed case and double space in the given
  // code also show that it is normalised.
  const bk::ExportResult mixed = bk::export_package(*vault, *identity, std::nullopt, std::string("ABANDON  ability able about above absent absorb abstract"));
  EXPECT_EQ(*mixed.backup_code, code);
  // This identity is valid but unknown to the registry. Such an exporter is refused because
  // importers look up the signer there.
  const DeviceIdentity stranger = DeviceIdentity::generate("x");
  EXPECT_EQ(error_of([&] { (void)bk::export_package(*vault, stranger, pkg()); }).rfind(
                "BackupError: this device is not enrolled in the vault — enroll it first", 0),
            0u);
  EXPECT_FALSE(path_exists(pkg()));
}

TEST_F(Backup, ARevokedDeviceGetsNoRecipientAndCannotExport) {
  const DeviceIdentity other = DeviceIdentity::generate("desk");
  enroll_device(*vault, other.card());
  // `third` stays active in the registry and is listed only in the revocation record, while
  // `other` is revoked in the registry. Being in either place has to be enough to lose the
  // recipient entry.
  const DeviceIdentity third = DeviceIdentity::generate("tablet");
  enroll_device(*vault, third.card());
  revoke_device(*vault, other.device_id());
  // `third` only in the revocation record (as after a registry rolled back).
  record_revocation(src_vault(), Json{{"device_id", third.device_id()}, {"fingerprint", third.fingerprint()},
                                      {"revoked_at", 1}});
  const bk::ExportResult r = export_to(pkg());
  for (const Json& rec : r.package["recipients"]) {
    EXPECT_NE(json_str(rec, "device_id"), other.device_id());
    EXPECT_NE(json_str(rec, "device_id"), third.device_id());
  }
  // Three devices were enrolled; what is left is this device and the recovery recipient.
  EXPECT_EQ(r.package["recipients"].size(), 2u);
  // The exporter itself is revoked now. It has to be refused as not enrolled, with no file left at
  // the new path.
  revoke_device(*vault, identity->device_id());
  EXPECT_EQ(error_of([&] { (void)export_to(pkg("d.tarnubak")); }).rfind(
                "BackupError: this device is not enrolled in the vault", 0),
            0u);
  EXPECT_FALSE(path_exists(pkg("d.tarnubak")));
}

// The device is enrolled, so the missing recovery setup is the only thing left for the export to
// object to.
TEST_F(Backup, ExportWithoutRecoveryRecipientIsRefused) {
  TempDir other;
  Tarnu t(kPassword, "argon2id", other.file("v.tarnu"));
  enroll_device(t, identity->card());
  EXPECT_EQ(error_of([&] { (void)bk::export_package(t, *identity, other.file("p")); }).rfind(
                "BackupError: this vault has no backup recovery recipient", 0),
            0u);
}

TEST_F(Backup, ExportNeverWritesOverTheVaultASidecarOrAKeyFile) {
  fs::create_symlink(src_vault(), dir.file("link-to-vault"));
  write_file(dir.file("src/v.tarnu.sync.json"), "{}");
  // A copy of the key file under an unrelated name: it matches neither a vault sidecar nor the key
  // path handed to the export, and must be refused all the same.
  write_file(dir.file("other-keys.json"), *slurp(keys_path()));
  const auto before = tree(dir.path());
  // The paths reach protected files by name, through a symbolic link, through "..", and by sidecar
  // names whether or not such a file exists yet. A check that only compared path texts would miss
  // some of them.
  const std::vector<std::string> precious = {
      src_vault(), dir.file("link-to-vault"), dir.file("src/v.tarnu.audit-anchor.json"),
      dir.file("src/v.tarnu.sync.json"), dir.file("src/v.tarnu.bak"), dir.file("src/../src/v.tarnu.backup-state.json"),
      dir.file("src/v.tarnu.audit.jsonl"), keys_path(), dir.file("other-keys.json")};
  for (const std::string& out : precious)
    EXPECT_EQ(error_of([&] { (void)export_to(out); }).rfind("BackupError: refusing to write the backup package to", 0), 0u)
        << out;
  // The snapshot was taken after the link and the extra files were made, so a difference can only
  // come from the export attempts.
  EXPECT_EQ(tree(dir.path()), before);
}

TEST_F(Backup, ExportRefusesWhenTheVaultOnDiskChangedSinceTheUnlock) {
  // A second engine saves to the same file, so what `vault` holds in memory is no longer what lies
  // on disk. Exporting then would pack a state that does not match the unlocked one.
  Tarnu other(kPassword, "argon2id", src_vault());
  other.add_entry(Json{{"service", "bank"}, {"password", "x"}});
  // The prefix "other: " shows that this error is none of the backup types error_of knows.
  EXPECT_EQ(error_of([&] { (void)export_to(pkg()); }), "other: " + VAULT_CHANGED_MESSAGE);
  EXPECT_FALSE(path_exists(pkg()));
  // A failed export must not record a newest time, or older packages would be refused on account
  // of a package that never existed.
  EXPECT_FALSE(path_exists(src_vault() + ".backup-state.json"));
}

// ---- Round trips ----

TEST_F(Backup, DeviceKeyImportToAFreshTarget) {
  export_to(pkg());
  bk::ImportRequest req = fresh_request();
  // Typed in upper case and without colons: the same fingerprint.
  std::string typed = identity->fingerprint();
  typed.erase(std::remove(typed.begin(), typed.end(), ':'), typed.end());
  for (char& c : typed) c = static_cast<char>(std::toupper(c));
  req.expected_fingerprint = typed;
  // A lone sync file does not make the target an existing vault: the import still follows the
  // rules for a fresh device and succeeds.
  write_file(fresh_vault() + ".sync.json", "{}");
  const Json res = bk::import_package(pkg(), fresh_vault(), req);
  // Both sides are compared as text, so the order of the members in the result is fixed here too.
  // There was nothing to replace, hence the null snapshot.
  EXPECT_EQ(dumps(res), dumps(Json::parse(R"({"result": "imported", "via": "device:)" + identity->device_id() +
                                          R"(", "vault_id": ")" + state_of(*vault).data.core.vault_id +
                                          R"(", "package_version": 2, "legacy": false, "source_fingerprint": ")" +
                                          identity->fingerprint() + R"(", "snapshot_of_previous": null})")));
  EXPECT_EQ(*slurp(fresh_vault()), *slurp(src_vault()));
  EXPECT_EQ(*slurp(fresh_vault() + ".audit-anchor.json"), *slurp(src_vault() + ".audit-anchor.json"));
  EXPECT_EQ(file_mode(fresh_vault()), 0600);
  // The imported vault opens with its own master password.
  Tarnu opened(kPassword, "argon2id", fresh_vault());
  EXPECT_EQ(opened.get_password("mail"), "pw-1");
  // The import also records the package's time for the target, so a later import there can
  // recognise an older package.
  EXPECT_EQ(bk::_read_newest_seen(fresh_vault()), read_pkg(pkg())["created_at"].get<int64_t>());
  // A target folder that does not exist yet is made (owner-only) after the checks.
  const std::string deep = dir.file("new/folder/v.tarnu");
  // A fingerprint that cannot match. The refusal must come before the target folder is made, which
  // the next check confirms by looking at the topmost new folder.
  req.expected_fingerprint = "00";
  EXPECT_EQ(error_of([&] { (void)bk::import_package(pkg(), deep, req); }).rfind("BackupRefused: source fingerprint", 0), 0u);
  EXPECT_FALSE(fs::exists(dir.file("new")));
  req.expected_fingerprint = identity->fingerprint();
  EXPECT_EQ(bk::import_package(pkg(), deep, req)["result"], "imported");
  EXPECT_EQ(*slurp(deep), *slurp(src_vault()));
  EXPECT_EQ(file_mode(dir.file("new/folder")) & 0777, 0700);
}

TEST_F(Backup, PairingKeyImport) {
  const PairingTargetIdentity target = PairingTargetIdentity::generate("export", "nas");
  enroll_pairing(*vault, target.payload(), Json::array({"export"}));
  export_to(pkg());
  bk::ImportRequest req;
  // Only the private key is given, no target id. The result names the matching recipient in `via`.
  req.pairing_private_key = target.x_priv_raw();
  req.expected_fingerprint = identity->fingerprint();
  EXPECT_EQ(bk::import_package(pkg(), fresh_vault(), req)["via"], "pairing:" + target.target_id());
  // A supplied registry that shows the target revoked refuses its key.
  revoke_pairing(*vault, target.target_id());
  // over_request reads the registries after the revocation, so the request carries it. The package
  // was made while the pairing was still active and still holds its wrapped key; the refusal
  // therefore rests on the registry, not on the package.
  bk::ImportRequest over = over_request();
  // Without this the device key in the request could open the package instead.
  over.identity = nullptr;
  over.pairing_private_key = target.x_priv_raw();
  EXPECT_EQ(error_of([&] { (void)bk::import_package(pkg(), src_vault(), over); }),
            "BackupRefused: this pairing target has been REVOKED in the target vault — refusing to "
            "open the package with its key");
}

TEST_F(Backup, RecoveryPhrasePlusBackupCodeImport) {
  const bk::ExportResult r = export_to(pkg());
  bk::ImportRequest req;
  req.recovery_phrase = phrase;
  req.expected_fingerprint = identity->fingerprint();
  // Three different refusals follow: no code at all, a well-formed code that is wrong, and a text
  // that is no code. Each has its own message, and none of them writes the target.
  EXPECT_EQ(error_of([&] { (void)bk::import_package(pkg(), fresh_vault(), req); }),
            "BackupRefused: this backup uses two-factor recovery: it needs the backup code as well as the "
            "recovery phrase. The code was shown once when the backup was made.");
  req.backup_code = "abandon ability able about above absent absorb abstract";
  EXPECT_EQ(error_of([&] { (void)bk::import_package(pkg(), fresh_vault(), req); }),
            "BackupRefused: the backup code did not open this backup — check the words and try again");
  req.backup_code = "not words";
  EXPECT_EQ(error_of([&] { (void)bk::import_package(pkg(), fresh_vault(), req); }),
            "BackupRefused: the backup code is not usable: a backup code has 8 words — this one has 2");
  EXPECT_FALSE(path_exists(fresh_vault()));
  std::string upper = *r.backup_code;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  // Upper case and outer spaces are accepted when the code is typed in, as they are normalised
  // away before the key is derived.
  req.backup_code = "  " + upper + " ";
  EXPECT_EQ(bk::import_package(pkg(), fresh_vault(), req)["via"], "recovery");
  EXPECT_EQ(*slurp(fresh_vault()), *slurp(src_vault()));
  // Another phrase does not match the recipient.
  req.recovery_phrase = recovery::generate_mnemonic();
  EXPECT_EQ(error_of([&] { (void)bk::import_package(pkg(), dir.file("fresh/w.tarnu"), req); }),
            "BackupRefused: the recovery phrase does not match this package's recovery recipient");
}

TEST_F(Backup, ImportOverTheVaultKeepsWhatItReplaces) {
  // The export comes first and the local files are changed afterwards, so each replaced file
  // differs from the packaged one and its fate can be followed.
  export_to(pkg());
  // The local vault moves on; its audit anchor differs from the package's.
  const std::string packaged_anchor = *slurp(src_vault() + ".audit-anchor.json");
  vault->add_entry(Json{{"service", "later"}, {"password", "x"}});
  // Read after the new entry was saved: this is the state that the snapshot has to preserve.
  const std::string replaced = *slurp(src_vault());
  const std::string local_anchor = "{\"version\": 1, \"local\": true}";
  write_file(src_vault() + ".audit-anchor.json", local_anchor);
  write_file(src_vault() + ".audit.jsonl", "local log\n");
  Json sync = Json::object();
  sync["format"] = "TNSYN";
  sync["provider"] = Json{{"type", "folder"}, {"root", "/x"}};
  // The accepted position, the bundle hash and the last synced hash describe the vault about to be
  // replaced. The pairing target, known devices and provider describe the setup and must survive.
  sync["accepted_generation"] = 7;
  sync["accepted_bundle_hash"] = std::string(64, 'a');
  sync["last_synced_vault_hash"] = std::string(64, 'b');
  sync["pairing_target"] = std::string(32, 'c');
  sync["known_devices"] = Json{{"d", {{"ed25519_pub", "k"}}}};
  write_file(src_vault() + ".sync.json", dumps(sync, JsonForm::Indented));

  const Json res = bk::import_package(pkg(), src_vault(), over_request());
  EXPECT_EQ(res["via"], "device:" + identity->device_id());
  ASSERT_TRUE(res["snapshot_of_previous"].is_string());
  // The snapshot holds the bytes of the replaced vault, so the entry added after the export can
  // still be recovered from it.
  EXPECT_EQ(*slurp(res["snapshot_of_previous"].get<std::string>()), replaced);
  EXPECT_EQ(file_mode(res["snapshot_of_previous"].get<std::string>()), 0600);
  // The package carries no audit log: the local one is moved aside; the
  // differing anchor is kept as a suspect copy.
  EXPECT_FALSE(path_exists(src_vault() + ".audit.jsonl"));
  int suspects = 0;
  for (const auto& e : fs::directory_iterator(dir.file("src"))) {
    const std::string name = e.path().filename().string();
    // The names end in a part that varies, so only the beginning is compared. One log and one
    // anchor are expected, which gives the count of two below.
    if (name.rfind("v.tarnu.audit.jsonl.suspect-", 0) == 0) {
      EXPECT_EQ(*slurp(e.path().string()), "local log\n");
      ++suspects;
    }
    if (name.rfind("v.tarnu.audit-anchor.json.suspect-", 0) == 0) {
      EXPECT_EQ(*slurp(e.path().string()), local_anchor);
      ++suspects;
    }
  }
  EXPECT_EQ(suspects, 2);
  EXPECT_EQ(*slurp(src_vault() + ".audit-anchor.json"), packaged_anchor);
  // Only the accepted position and the last synced hash are reset.
  const Json after = json_loads(*slurp(src_vault() + ".sync.json"));
  // The old position would no longer belong to the restored vault, so it goes back to its starting
  // values: 0, an empty hash and null.
  EXPECT_EQ(after["accepted_generation"], 0);
  EXPECT_EQ(after["accepted_bundle_hash"], "");
  EXPECT_TRUE(after["last_synced_vault_hash"].is_null());
  EXPECT_EQ(after["pairing_target"], sync["pairing_target"]);
  EXPECT_EQ(after["known_devices"], sync["known_devices"]);
  EXPECT_EQ(after["provider"], sync["provider"]);
  // The restored vault opens and lacks the later entry.
  Tarnu reopened(kPassword, "argon2id", src_vault());
  EXPECT_THROW(reopened.get_entry("later"), NotFoundError);
  // Re-importing the same package (same created_at) is accepted.
  EXPECT_EQ(bk::import_package(pkg(), src_vault(), over_request())["result"], "imported");
}

// ---- Refusals, nothing changed ----

TEST_F(Backup, EveryRefusalLeavesEveryFileAsItWas) {
  // One good package serves as the template; each case edits its own copy and imports it with its
  // own request. Message and files are both checked, so a case fails if the refusal comes from
  // another check or leaves a trace.
  const bk::ExportResult r = export_to(pkg());
  const Json good = read_pkg(pkg());
  // A second, unrelated vault for the foreign-target case.
  fs::create_directories(dir.file("foreign"));
  { Tarnu f(kPassword, "argon2id", dir.file("foreign/v.tarnu")); f.unlock(); }
  write_file(dir.file("fresh/.keep"), "");

  // A case without an `edit` imports the good package and puts the fault in the request. `setup`
  // always has to fill in both the request and the target.
  struct Case {
    std::string name;
    std::function<void(Json&)> edit;  // applied to a copy of the good package
    std::function<void(bk::ImportRequest&, std::string&)> setup;  // request and target
    std::string expected;
  };
  // Two starting points: importing over the existing vault with its registries, and importing to a
  // fresh target with a fingerprint. Cases call one of them first and then change a single thing.
  auto over = [&](bk::ImportRequest& q, std::string& t) { q = over_request(); t = src_vault(); };
  auto fresh = [&](bk::ImportRequest& q, std::string& t) { q = fresh_request(); t = fresh_vault(); };
  // Cases that do not call resign must fail at or before the signature check; those that do get
  // past it and reach a later one. The "version 3" case also drops `content` to show that the
  // version is judged before missing members. The cost cases go just beyond each limit: 11 over 10
  // for time, 9 over 8 lanes, and 1048577 KiB, one more than the 1048576 KiB in 1 GiB.
  const std::vector<Case> cases = {
      {"tampered created_at", [](Json& p) { p["created_at"] = p["created_at"].get<int64_t>() + 1; }, over,
       "BackupRefused: package signature does not verify — it was tampered with or re-signed by another key"},
      {"tampered recipient fingerprint", [](Json& p) { p["recipients"].back()["fingerprint"] = "00"; }, fresh,
       "BackupRefused: package signature does not verify — it was tampered with or re-signed by another key"},
      {"version 3", [](Json& p) { p["version"] = 3; p.erase("content"); }, over,
       "BackupRefused: unsupported package version 3 — refusing a possible downgrade"},
      {"no signature", [](Json& p) { p.erase("signature"); }, over, "BackupRefused: package is missing 'signature'"},
      {"bad format", [](Json& p) { p["format"] = "TNBND"; }, over, "BackupRefused: not a backup package (bad format token)"},
      {"created_at text", [](Json& p) { p["created_at"] = "1"; }, over,
       "BackupRefused: package is malformed: 'created_at' has the wrong type"},
      {"bad source key", [](Json& p) { p["source"]["ed25519_pub"] = "***"; }, over,
       "BackupRefused: package source keys are malformed"},
      {"stated fingerprint", [](Json& p) { p["source"]["fingerprint"] = "ab"; }, over,
       "BackupRefused: package source fingerprint does not match its keys"},
      {"not a recipient", nullptr, [&](bk::ImportRequest& q, std::string& t) { fresh(q, t); q.identity = nullptr; },
       "NotRecipient: not a recipient of this package: no device key, pairing key, or recovery phrase + backup code opens it"},
      {"unknown fingerprint on fresh target", nullptr,
       [&](bk::ImportRequest& q, std::string& t) { fresh(q, t); q.expected_fingerprint = DeviceIdentity::generate().fingerprint(); },
       "BackupRefused: source fingerprint does not match the one supplied independently — refusing the package"},
      {"no fingerprint on fresh target", nullptr,
       [&](bk::ImportRequest& q, std::string& t) { fresh(q, t); q.expected_fingerprint.reset(); },
       "BackupRefused: fresh-device import requires the source fingerprint obtained independently of the package (--expect-fingerprint)"},
      {"no registry over a vault", nullptr,
       [&](bk::ImportRequest& q, std::string& t) { over(q, t); q.device_registry.reset(); },
       "BackupRefused: a vault already exists at the target — unlock it first so the source device can be checked against its registry"},
      {"source not enrolled", nullptr,
       [&](bk::ImportRequest& q, std::string& t) { over(q, t); q.device_registry = Json::object(); },
       "BackupRefused: the package's source device is not enrolled in this vault — refusing it"},
      {"revoked source", nullptr,
       [&](bk::ImportRequest& q, std::string& t) { over(q, t); (*q.device_registry)[identity->device_id()]["revoked_at"] = 5; },
       "BackupRefused: the package's source device has been REVOKED — refusing its packages"},
      {"other keys in registry", nullptr,
       [&](bk::ImportRequest& q, std::string& t) { over(q, t); (*q.device_registry)[identity->device_id()]["ed25519_pub"] = "AAAA"; },
       "BackupRefused: the package's source keys do not match the registry"},
      {"foreign target vault", nullptr,
       [&](bk::ImportRequest& q, std::string& t) { over(q, t); t = dir.file("foreign/v.tarnu"); },
       "BackupRefused: the target already holds a DIFFERENT vault — refusing to replace it with this package"},
      {"device recipient for another key", [&](Json& p) { p["recipients"][0]["fingerprint"] = "x"; resign(p); }, fresh,
       "NotRecipient: the device recipient fingerprint does not match this device — the package was built for another key under this device id"},
      {"content of another vault", [&](Json& p) { p["source"]["vault_id"] = std::string(32, 'f'); resign(p); },
       [&](bk::ImportRequest& q, std::string& t) { fresh(q, t); q.identity = nullptr; q.recovery_phrase = phrase; q.backup_code = *r.backup_code; },
       "BackupRefused: the recovery phrase does not match this package's recovery recipient"},
      {"content swapped", [&](Json& p) { p["content"] = bk::_seal_to_pub(identity->x_pub(), crypto::random_key(32), {}, 2); p["content"].erase("ephemeral"); resign(p); }, fresh,
       "BackupRefused: package content failed to decrypt — it was tampered with"},
      {"code_kdf time ceiling", [&](Json& p) { p["recipients"].back()["code_kdf"]["time_cost"] = 11; resign(p); },
       [&](bk::ImportRequest& q, std::string& t) { fresh(q, t); q.identity = nullptr; q.recovery_phrase = phrase; q.backup_code = *r.backup_code; },
       "BackupRefused: the package asks for a backup-code derivation beyond this program's limits (at most time cost 10, memory 1 GiB, 8 lanes, a 16-byte salt) — refusing it"},
      {"code_kdf memory ceiling", [&](Json& p) { p["recipients"].back()["code_kdf"]["memory_cost"] = 1048577; resign(p); },
       [&](bk::ImportRequest& q, std::string& t) { fresh(q, t); q.identity = nullptr; q.recovery_phrase = phrase; q.backup_code = *r.backup_code; },
       "BackupRefused: the package asks for a backup-code derivation beyond this program's limits (at most time cost 10, memory 1 GiB, 8 lanes, a 16-byte salt) — refusing it"},
      {"code_kdf lanes ceiling", [&](Json& p) { p["recipients"].back()["code_kdf"]["parallelism"] = 9; resign(p); },
       [&](bk::ImportRequest& q, std::string& t) { fresh(q, t); q.identity = nullptr; q.recovery_phrase = phrase; q.backup_code = *r.backup_code; },
       "BackupRefused: the package asks for a backup-code derivation beyond this program's limits (at most time cost 10, memory 1 GiB, 8 lanes, a 16-byte salt) — refusing it"},
      {"code_kdf salt length", [&](Json& p) { p["recipients"].back()["code_kdf"]["salt"] = crypto::b64encode(Bytes(64, 1)); resign(p); },
       [&](bk::ImportRequest& q, std::string& t) { fresh(q, t); q.identity = nullptr; q.recovery_phrase = phrase; q.backup_code = *r.backup_code; },
       "BackupRefused: the package asks for a backup-code derivation beyond this program's limits (at most time cost 10, memory 1 GiB, 8 lanes, a 16-byte salt) — refusing it"},
      {"code_kdf missing", [&](Json& p) { p["recipients"].back().erase("code_kdf"); resign(p); },
       [&](bk::ImportRequest& q, std::string& t) { fresh(q, t); q.identity = nullptr; q.recovery_phrase = phrase; q.backup_code = *r.backup_code; },
       "BackupRefused: the backup code did not open this backup — check the words and try again"},
  };
  for (const Case& c : cases) {
    Json p = good;
    // Calling an empty std::function throws, so cases that leave the package alone are skipped
    // here.
    if (c.edit) c.edit(p);
    write_pkg(pkg("case.tarnubak"), p);
    // Taken after the case file is written, so that file is part of both snapshots and only the
    // import can make them differ.
    const auto before = tree(dir.path());
    bk::ImportRequest q;
    std::string target;
    c.setup(q, target);
    EXPECT_EQ(error_of([&] { (void)bk::import_package(pkg("case.tarnubak"), target, q); }), c.expected) << c.name;
    EXPECT_EQ(tree(dir.path()), before) << c.name;
  }
}

TEST_F(Backup, RollbackAndRevocationRecordRefusalsChangeNothing) {
  export_to(pkg("old.tarnubak"));
  // Puts time between the two exports so that their `created_at` values differ. With equal values
  // the first package would not count as older and would be accepted.
  sleep(1);
  export_to(pkg("new.tarnubak"));
  const auto before = tree(dir.path());
  // Nothing has been imported yet; the second export alone recorded the newer time that this
  // refusal rests on.
  EXPECT_EQ(error_of([&] { (void)bk::import_package(pkg("old.tarnubak"), src_vault(), over_request()); }),
            "BackupRefused: this package is older than the newest backup already seen for this vault — "
            "refusing a possible rollback (pass --allow-older if you mean to restore it)");
  EXPECT_EQ(tree(dir.path()), before);

  // A damaged state file does not switch the check off.
  write_file(src_vault() + ".backup-state.json", "{oops");
  const auto damaged = tree(dir.path());
  EXPECT_EQ(error_of([&] { (void)bk::import_package(pkg("new.tarnubak"), src_vault(), over_request()); }).rfind(
                "BackupRefused: the record of the newest backup seen for this vault", 0),
            0u);
  EXPECT_EQ(tree(dir.path()), damaged);
  bk::ImportRequest allow = over_request();
  allow.allow_older = true;
  EXPECT_EQ(bk::import_package(pkg("old.tarnubak"), src_vault(), allow)["result"], "imported");
  // The allowed import replaces the damaged state file with a readable one again.
  EXPECT_GE(bk::_read_newest_seen(src_vault()), read_pkg(pkg("old.tarnubak"))["created_at"].get<int64_t>());

  // Source enrolled and active in the registry, but in the revocation record.
  record_revocation(src_vault(), Json{{"device_id", identity->device_id()},
                                      {"fingerprint", identity->fingerprint()}, {"revoked_at", 1}});
  const auto listed = tree(dir.path());
  bk::ImportRequest q = over_request();
  // Set so that the rollback check cannot be the one that refuses: allowing older packages does
  // not lift a revocation.
  q.allow_older = true;
  EXPECT_EQ(error_of([&] { (void)bk::import_package(pkg("new.tarnubak"), src_vault(), q); }),
            "BackupRefused: the package's source device is in this device's revocation record — refusing its packages");
  EXPECT_EQ(tree(dir.path()), listed);
}

TEST_F(Backup, HostilePackagesAreRefusedBeforeTheyAreBelieved) {
  const auto before = tree(dir.path());
  const bk::ImportRequest q = fresh_request();
  struct Case {
    std::string text;
    std::string expected_prefix;
  };
  // The texts fail at different depths: a repeated key, no JSON, the wrong top-level type, bad
  // UTF-8, a version that is a boolean, and a member of the wrong type. Some messages end with
  // parser detail, so only their beginning is given.
  const std::vector<Case> cases = {
      {R"({"format": "TNBAK", "format": "TNBAK", "version": 2})",
       "BackupRefused: package is malformed: backup package: duplicate key 'format'"},
      {"not json", "BackupRefused: package is malformed: backup package: not valid JSON"},
      {"[1, 2]", "BackupRefused: not a backup package (bad format token)"},
      {"\xff\xfe", "BackupRefused: package is malformed"},
      {R"({"format": "TNBAK", "version": true})", "BackupRefused: unsupported package version True"},
      {R"({"format": "TNBAK", "version": 2, "package_id": "x", "created_at": 1, "source": [], "recipients": [], "content": {}, "signature": ""})",
       "BackupRefused: package is malformed: 'source' has the wrong type"},
  };
  for (const Case& c : cases) {
    write_file(pkg("h.tarnubak"), c.text);
    EXPECT_EQ(error_of([&] { (void)bk::import_package(pkg("h.tarnubak"), fresh_vault(), q); })
                  .rfind(c.expected_prefix, 0),
              0u)
        << c.text << " → " << error_of([&] { (void)bk::import_package(pkg("h.tarnubak"), fresh_vault(), q); });
  }
  ::unlink(pkg("h.tarnubak").c_str());
  // Larger than the cap: refused without reading it (a sparse file).
  {
    // The file is made one byte longer than the cap by ftruncate, which gives it a size without
    // filling it with data. The size alone has to be enough to refuse it.
    const int fd = ::open(pkg("big.tarnubak").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(bk::MAX_PACKAGE_BYTES) + 1), 0);
    ::close(fd);
  }
  EXPECT_EQ(error_of([&] { (void)bk::inspect_package(pkg("big.tarnubak")); }).rfind("BackupRefused: cannot read package:", 0), 0u);
  ::unlink(pkg("big.tarnubak").c_str());
  // A FIFO is refused at once, never waited on.
  ASSERT_EQ(::mkfifo(pkg("fifo").c_str(), 0600), 0);
  EXPECT_EQ(error_of([&] { (void)bk::inspect_package(pkg("fifo")); }).rfind("BackupRefused: cannot read package:", 0), 0u);
  ::unlink(pkg("fifo").c_str());
  // The trial packages were removed again above, because they would otherwise appear as new files
  // in this comparison.
  EXPECT_EQ(tree(dir.path()), before);
}

TEST_F(Backup, InspectionReportsWithoutDecrypting) {
  export_to(pkg());
  // The call takes a path and nothing else: no key, phrase or password, so the report can only
  // contain what the package states openly or what its signature shows.
  const Json report = bk::inspect_package(pkg());
  std::vector<std::string> keys;
  for (const auto& [k, _] : report.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"package_id", "version", "legacy", "recovery_two_factor", "created_at",
                                            "vault_id", "source_device_id", "source_fingerprint",
                                            "fingerprint_matches_header", "signature_valid", "recipients"}));
  EXPECT_EQ(report["signature_valid"], true);
  // Members that do not apply to this kind of recipient are present as null instead of being left
  // out.
  EXPECT_EQ(report["recipients"].back(),
            Json::parse(R"({"type": "recovery", "device_id": null, "target_id": null, "fingerprint": ")" +
                        json_str(read_pkg(pkg())["recipients"].back(), "fingerprint") + "\"}"));
  Json p = read_pkg(pkg());
  // Changing the time without signing again breaks the signature. Inspection reports that as false
  // where an import would throw.
  p["created_at"] = 1;
  write_pkg(pkg("t.tarnubak"), p);
  EXPECT_EQ(bk::inspect_package(pkg("t.tarnubak"))["signature_valid"], false);
}

TEST_F(Backup, RegistriesAreReadWithoutSavingTheTarget) {
  // A weak-but-valid unlock would normally save (a rewrap, the anchor): the
  // read-only path leaves the file byte for byte.
  const auto before = tree(dir.path());
  // Reads the registries with the password alone; the snapshot taken before it shows whether the
  // unlock saved anything.
  const bk::TargetRegistries regs = bk::read_target_registries(src_vault(), kPassword);
  EXPECT_TRUE(regs.devices.contains(identity->device_id()));
  EXPECT_EQ(tree(dir.path()), before);
  // A wrong password must surface as WrongPassword and, like the successful read, leave the files
  // as they were.
  EXPECT_THROW((void)bk::read_target_registries(src_vault(), SecretString("wrong password here")), WrongPassword);
  EXPECT_EQ(tree(dir.path()), before);
}

// ---- One buffer for the whole package ----

// The exported package as the reader sees it: the ciphertext laid out in
// the file's own buffer must give exactly the bytes the whole-value path
// gives, whatever the file's layout.
TEST_F(Backup, TheSignedMessageIsTheCanonicalPackageWhateverTheFileLayout) {
  export_to(pkg());
  const std::string written = *slurp(pkg());
  const Json good = read_pkg(pkg());
  const std::string ciphertext = good["content"]["ciphertext"];
  // Gives an edited copy without signing it again, so a change of value keeps the old signature
  // and has to fail verification, while a change of mere layout does not.
  auto with = [&](const std::function<void(Json&)>& edit) {
    Json p = good;
    edit(p);
    return p;
  };
  // The same value written with "\/" for every '/' of the ciphertext.
  std::string escaped;
  // JSON allows a slash to be written with a backslash before it. The value stays the same, but
  // the raw text is longer, so the ciphertext can no longer be used as it lies in the file.
  for (char ch : ciphertext) escaped += ch == '/' ? std::string("\\/") : std::string(1, ch);
  // The ciphertext differs from run to run. Without a slash in it the escaped layout would equal
  // the plain one and the case would test nothing.
  ASSERT_NE(escaped, ciphertext) << "the ciphertext has no '/' to escape";
  // Base64 needs no escaping in the writer's form, so the value can be found in the file character
  // for character.
  const std::size_t at = written.find(ciphertext);
  ASSERT_NE(at, std::string::npos);
  const std::string slashes_escaped =
      written.substr(0, at) + escaped + written.substr(at + ciphertext.size());
  struct Layout {
    std::string name;
    std::string text;
  };
  // The first five layouts hold the same value in different text and keep the signature valid; the
  // others change the value. The loop at the end picks some by position, so new entries belong at
  // the end.
  const std::vector<Layout> layouts = {
      {"as written", written},
      {"one line", dumps(good)},
      {"canonical", _canonical(good)},
      {"content first", dumps(with([](Json& p) {
         // The value is rebuilt with `content` in front. Member order does not affect the
         // canonical form, so the signature still holds although the long text now comes before
         // everything else.
         Json q = Json::object();
         q["content"] = p["content"];
         for (const auto& [k, v] : p.items())
           if (k != "content") q[k] = v;
         p = q;
       }))},
      {"slashes escaped", slashes_escaped},
      {"a decoy of its first bytes before it",
       dumps(with([&](Json& p) { p["source"]["decoy"] = ciphertext.substr(0, 64) + "!"; }), JsonForm::Indented)},
      // Raw UTF-8 in the file that the canonical form escapes at three times its size.
      {"more text to escape than room", [&] {
         std::string t = dumps(with([](Json& p) { p["zz"] = "-"; }));
         std::string wide;
         // Each of the 2000 characters takes two bytes here and six as an escape, so 4000 bytes
         // grow to 12000 in the signed message. Building it within the file's buffer has to cope
         // with a result that needs more room than the text it came from.
         for (int i = 0; i < 2000; ++i) wide += "\xc3\xa9";
         // Matches the default form, which writes a space after the colon. A change of that form
         // would leave nothing for find to return here.
         const std::string member = "\"zz\": \"-\"";
         return t.replace(t.find(member), member.size(), "\"zz\": \"" + wide + "\"");
       }()},
      {"not a text", dumps(with([](Json& p) { p["content"]["ciphertext"] = 5; }))},
      {"empty", dumps(with([](Json& p) { p["content"]["ciphertext"] = ""; }))},
  };
  for (const Layout& l : layouts) {
    // The plain path parses into a whole value and forms the message from it; this is the
    // reference for the loaded package.
    const Json plain = bk::_parse_package(l.text);
    bk::LoadedPackage loaded(l.text);
    const std::string expected = bk::signed_bytes(plain);
    EXPECT_EQ(std::string(loaded.signed_message()), expected) << l.name;
    // Asked a second time because the message may be formed in the buffer the package was read
    // into; the first call must not spoil the next.
    EXPECT_EQ(std::string(loaded.signed_message()), expected) << l.name << " (asked again)";
    const Json& c = plain["content"]["ciphertext"];
    // A ciphertext that is no text is not lifted, so the optional must be empty, while an empty
    // text still counts as present.
    EXPECT_EQ(loaded.ciphertext().has_value(), c.is_string()) << l.name;
    if (c.is_string()) {
      EXPECT_EQ(std::string(*loaded.ciphertext()), c.get<std::string>()) << l.name;
    }
    const bool layout_keeps_signature = l.name == "as written" || l.name == "one line" ||
                                        l.name == "canonical" || l.name == "content first" ||
                                        l.name == "slashes escaped";
    EXPECT_EQ(error_of([&] { bk::_verify_signature(loaded); }),
              layout_keeps_signature
                  ? "(nothing thrown)"
                  : "BackupRefused: package signature does not verify — it was tampered with or re-signed by another key")
        << l.name;
  }
  // Every layout that keeps the signature imports the same vault, the
  // content decoded from the file's buffer or from the parser's copy.
  for (std::size_t i : {1u, 3u, 4u}) {
    const Layout& l = layouts[i];
    write_file(pkg("l.tarnubak"), l.text);
    const std::string target = dir.file("fresh/" + std::to_string(i) + ".tarnu");
    EXPECT_EQ(bk::import_package(pkg("l.tarnubak"), target, fresh_request())["result"], "imported") << l.name;
    EXPECT_EQ(*slurp(target), *slurp(src_vault())) << l.name;
  }
}

TEST_F(Backup, HostileTextsAreRefusedAlikeByBothReaders) {
  // The list has repeated keys, a version that is not supported, a missing signature, a `content`
  // that is no object, and text that is no package at all.
  const std::vector<std::string> texts = {
      R"({"format": "TNBAK", "format": "TNBAK", "version": 2})",
      R"({"format": "TNBAK", "version": 2, "package_id": "x", "created_at": 1, "source": {}, "recipients": [],
          "content": {"ciphertext": "QUJD", "ciphertext": "QUJD"}, "signature": ""})",
      R"({"format": "TNBAK", "version": 3})",
      R"({"format": "TNBAK", "version": 2, "package_id": "x", "created_at": 1, "source": {}, "recipients": [],
          "content": {"ciphertext": "QUJD"}})",
      R"({"format": "TNBAK", "version": 2, "package_id": "x", "created_at": 1, "source": {}, "recipients": [],
          "content": "QUJD", "signature": ""})",
      "not json", "[]", "\xff", "",
  };
  for (const std::string& text : texts) {
    // LoadedPackage refuses in its constructor, so building it is the whole call. The message must
    // equal that of the plain parser.
    EXPECT_EQ(error_of([&] { bk::LoadedPackage loaded(text); }), error_of([&] { (void)bk::_parse_package(text); }))
        << text;
    // Guards the comparison above: it would also pass if both readers accepted the text.
    EXPECT_NE(error_of([&] { bk::LoadedPackage loaded(text); }), "(nothing thrown)") << text;
  }
}

// Packages whose content was made here, signed by this device and sealed to
// it, so that only the content's own checks can refuse them, in their order.
TEST_F(Backup, ContentRefusalsComeInTheirOrderAndNothingIsWritten) {
  export_to(pkg());
  const Json good = read_pkg(pkg());
  const std::string pid = good["package_id"], vid = good["source"]["vault_id"];
  const std::string vault_b64 = crypto::b64encode(to_bytes(*slurp(src_vault())));
  // Encrypts the given text under a new key, seals that key to this device and signs the result.
  // The recovery recipient still wraps the old key, so these packages open only with the device
  // key.
  auto package_with = [&](const std::string& content_text) {
    Json p = good;
    const SecretBytes key = crypto::random_key(32);
    p["content"] = _enc(key, content_text, bk::_content_aad(vid, 2));
    p["recipients"][0]["wrapped_key"] =
        bk::_seal_to_pub(identity->x_pub(), key, bk::_wrap_aad(pid, vid, identity->device_id(), 2), 2);
    resign(p);
    return p;
  };
  // Starts from a content that would be accepted, with no audit log and no anchor, and lets the
  // case spoil one or two members.
  auto content = [&](const std::function<void(Json&)>& edit) {
    Json c = Json::object();
    c["vault_id"] = vid;
    c["exported_at"] = 1;
    c["vault"] = vault_b64;
    c["audit"] = nullptr;
    c["anchor"] = nullptr;
    edit(c);
    return _canonical(c);
  };
  // A readable vault header with the right id but version 2, so that only the version can be
  // objected to.
  const std::string not_v3 = crypto::b64encode(to_bytes(std::string(R"({"format": "TNVLT", "version": 2, "vault_id": ")") + vid + "\"}"));
  struct Case {
    std::string name;
    std::string content_text;
    std::string expected;
  };
  const std::string tampered = "BackupRefused: package content failed to decrypt — it was tampered with";
  // Cases with two faults settle the order of the checks: the vault before the audit log, and the
  // audit log before the anchor. Content that decrypts but is not strict JSON gets the same
  // message as content that does not decrypt.
  const std::vector<Case> cases = {
      {"not JSON", "{", tampered},
      {"a repeated key", R"({"vault_id": "a", "vault_id": "a"})", tampered},
      {"another vault", content([](Json& c) { c["vault_id"] = std::string(32, 'e'); }),
       "BackupRefused: package content names a different vault"},
      {"vault not a text", content([](Json& c) { c["vault"] = 1; }), "BackupRefused: package vault content is malformed"},
      {"vault not base64", content([](Json& c) { c["vault"] = "***"; }), "BackupRefused: package vault content is malformed"},
      {"vault empty", content([](Json& c) { c["vault"] = ""; }), "BackupRefused: package vault content is malformed"},
      {"vault not v3, audit malformed too",
       content([&](Json& c) { c["vault"] = not_v3; c["audit"] = 5; }),
       "BackupRefused: bundled vault is not an acceptable Vault v3 file: sync supports Vault v3 files only — a "
       "human must unlock this vault once to migrate it"},
      {"vault not JSON", content([](Json& c) { c["vault"] = crypto::b64encode(to_bytes("{oops")); }),
       "BackupRefused: bundled vault is not an acceptable Vault v3 file: vault file is not readable JSON: "},
      {"audit malformed, anchor malformed too", content([](Json& c) { c["audit"] = 5; c["anchor"] = "***"; }),
       "BackupRefused: package audit content is malformed"},
      {"anchor malformed", content([](Json& c) { c["audit"] = "QUJD"; c["anchor"] = "QQ"; }),
       "BackupRefused: package anchor content is malformed"},
  };
  for (const Case& c : cases) {
    write_pkg(pkg("c.tarnubak"), package_with(c.content_text));
    const auto before = tree(dir.path());
    // Only as many characters as the expected text has are compared, because the message for a
    // vault that is not JSON goes on with the parser's own words.
    EXPECT_EQ(error_of([&] { (void)bk::import_package(pkg("c.tarnubak"), fresh_vault(), fresh_request()); })
                  .substr(0, c.expected.size()),
              c.expected)
        << c.name;
    EXPECT_EQ(tree(dir.path()), before) << c.name;
  }
  // A content carrying an audit log and an anchor installs both as they were.
  write_pkg(pkg("c.tarnubak"), package_with(content([](Json& c) {
              // The vault inside is the real one, so this package passes every check the cases
              // above failed. The target is still free, as none of those refusals wrote to it.
              c["audit"] = crypto::b64encode(to_bytes("line one\nline two\n"));
              c["anchor"] = crypto::b64encode(to_bytes("{\"version\": 1}"));
            })));
  EXPECT_EQ(bk::import_package(pkg("c.tarnubak"), fresh_vault(), fresh_request())["result"], "imported");
  EXPECT_EQ(*slurp(fresh_vault()), *slurp(src_vault()));
  EXPECT_EQ(*slurp(fresh_vault() + ".audit.jsonl"), "line one\nline two\n");
  EXPECT_EQ(*slurp(fresh_vault() + ".audit-anchor.json"), "{\"version\": 1}");
}

// The export writes through one buffer; what it writes is still exactly the
// writer's form of the package it returns, signed over the canonical form.
TEST_F(Backup, TheExportedFileIsTheWriterFormOfTheReturnedPackage) {
  // Gives the vault an audit log, so the exported content carries a real `audit` member instead of
  // null.
  write_file(src_vault() + ".audit.jsonl", "{\"seq\": 1}\n{\"seq\": 2}\n");
  // Both versions go to the same path: the second export replaces the first package, which is
  // allowed, unlike writing over a vault or key file.
  for (int version : {1, 2}) {
    const bk::ExportResult r = export_to(pkg(), version);
    const std::string text = *slurp(pkg());
    const Json parsed = json_loads(text);
    // Parsing the file and writing it again in the indented form must give the same bytes. A text
    // stitched together with a missing escape, comma or space would differ here.
    EXPECT_EQ(text, dumps(parsed, JsonForm::Indented)) << version;
    // The returned value has to contain the ciphertext and signature too, although the file was
    // written from a shared buffer.
    EXPECT_EQ(dumps(r.package), dumps(parsed)) << version;
    EXPECT_EQ(error_of([&] { bk::_verify_signature(bk::_parse_package(text)); }), "(nothing thrown)") << version;
    // The content is the canonical text of its object, every member in it.
    const SecretBytes key = *bk::_open_sealed(
        identity->x_priv_raw(), parsed["recipients"][0]["wrapped_key"],
        bk::_wrap_aad(parsed["package_id"], parsed["source"]["vault_id"], identity->device_id(), version), version);
    // Opened with the OpenSSL reference, so the content is checked without the program's own
    // decryption.
    const std::optional<std::string> plain =
        ossl_gcm_open(key, parsed["content"], to_string(bk::_content_aad(parsed["source"]["vault_id"], version)));
    ASSERT_TRUE(plain) << version;
    const Json c = json_loads(*plain);
    EXPECT_EQ(*plain, _canonical(c)) << version;
    EXPECT_EQ(to_string(*crypto::b64decode(c["vault"].get<std::string>())), *slurp(src_vault()));
    EXPECT_EQ(to_string(*crypto::b64decode(c["audit"].get<std::string>())), *slurp(src_vault() + ".audit.jsonl"));
    // The content is made before the package around it is stamped, so its time may be equal but
    // never later.
    EXPECT_LE(c["exported_at"].get<int64_t>(), parsed["created_at"].get<int64_t>());
  }
}

TEST_F(Backup, TheCodeIsPreparedBeforeTheUnlockButRefusedAfterIt) {
  // A locked engine with the wrong password and a bad code: the unlock's
  // refusal is the one reported, as when the code was read after it.
  Tarnu wrong(SecretString("not the password"), "argon2id", src_vault());
  // Two faults at once, the password and the code. The unlock has to be reported, so an error
  // found while preparing the code must be held back until then.
  const std::string refusal = error_of([&] { (void)bk::export_package(wrong, *identity, pkg(), std::string("two words")); });
  EXPECT_EQ(refusal.rfind("other: ", 0), 0u) << refusal;
  EXPECT_EQ(refusal.find("backup code"), std::string::npos) << refusal;
  EXPECT_FALSE(path_exists(pkg()));
  // A prepared code: the given one normalised, its key the code key of its salt.
  bk::PendingBackupCode code(std::string("ABANDON ability able about above absent absorb abstract"));
  EXPECT_EQ(code.code(), "abandon ability able about above absent absorb abstract");
  EXPECT_EQ(code.salt().size(), bk::CODE_KDF_SALT_BYTES);
  // The key belongs to this code and this salt with the standard costs 3, 65536 and 4, the same
  // numbers the export writes into `code_kdf`.
  EXPECT_EQ(code.take_key(), bk::_code_wrap_key(code.code(), code.salt(), 3, 65536, 4));
  // Construction accepts even an unusable code; the error comes out only when the code is asked
  // for.
  bk::PendingBackupCode refused(std::string("two words"));
  EXPECT_EQ(error_of([&] { (void)refused.code(); }), "ValueError: a backup code has 8 words — this one has 2");
  // Export with a prepared code uses it and its salt.
  bk::PendingBackupCode fresh;
  // The salt is copied out before the export takes the object, so that the package can be compared
  // with it afterwards.
  const std::string salt = crypto::b64encode(fresh.salt());
  const bk::ExportResult r = bk::export_package(*vault, *identity, pkg(), fresh, keys_path());
  EXPECT_EQ(r.backup_code, fresh.code());
  // The package must carry the salt the key was derived with. With another one the code shown to
  // the user would never open the backup.
  EXPECT_EQ(r.package["recipients"].back()["code_kdf"]["salt"], salt);
  bk::ImportRequest req;
  req.recovery_phrase = phrase;
  req.backup_code = *r.backup_code;
  req.expected_fingerprint = identity->fingerprint();
  // Closes the circle: the phrase and the returned code open the package, which proves that the
  // prepared key was the one used for the wrapping.
  EXPECT_EQ(bk::import_package(pkg(), fresh_vault(), req)["via"], "recovery");
}
