// Backup packages: format pieces against plain OpenSSL and libargon2, and
// the export and import round trips by every opening way. (Refusals:
// backup_refusal_test.cpp.)
#include "support/backup_vault.h"
#include "support/plain_crypto.h"

using namespace tarnu;
using namespace tarnu::test;
using namespace tarnu::test::backup_support;

// ---- Format pieces ----

TEST(BackupFormat, AssociatedDataTexts) {
  // Each id repeats its own letter 32 times, so swapping or dropping one cannot give the expected
  // text. These texts are authenticated along with the ciphertexts: a change to a prefix,
  // separator or version digit here would keep packages already written from opening.
  const std::string pid(32, 'a'), vid(32, 'b'), did(32, 'c');
  EXPECT_EQ(to_string(bk::_wrap_aad(pid, vid, did, 2)), "tnbak-wrap:v2:" + pid + ":" + vid + ":" + did);
  // The recovery recipient has no device id, so the word "recovery" fills that place in the text.
  // The version digit follows the last argument: 1 gives "v1".
  EXPECT_EQ(to_string(bk::_wrap_aad(pid, vid, "recovery", 1)),
            "tnbak-wrap:v1:" + pid + ":" + vid + ":recovery");
  EXPECT_EQ(to_string(bk::_content_aad(vid, 2)), "tnbak:v2:" + vid);
  // The backup-code layer names the package and the vault but no recipient, and the function takes
  // no version: the text always says v2.
  EXPECT_EQ(to_string(bk::_code_aad(pid, vid)), "tnbak-code:v2:" + pid + ":" + vid);
}

// A key is sealed to a fresh key pair, then opening is tried with one input wrong at a time: the
// version, the associated data, the private key. Each of these comes back as an empty optional,
// while an unusable public key is an exception.
TEST(BackupFormat, SealedBlobsOpenOnlyWithTheirLabelAndAssociatedData) {
  const crypto::X25519KeyPair r = crypto::x25519_generate();
  const SecretBytes key = crypto::random_key(32);
  const Bytes aad = bk::_wrap_aad("p", "v", "d", 2);
  const Json blob = bk::_seal_to_pub(r.pub, key, aad, 2);
  EXPECT_EQ(blob.size(), 3u);
  // In sorted order "ciphertext" would come first, so this also shows that the members keep the
  // order in which they were put in.
  EXPECT_EQ(blob.begin().key(), "nonce");
  ASSERT_TRUE(bk::_open_sealed(r.priv, blob, aad, 2).has_value());
  EXPECT_EQ(*bk::_open_sealed(r.priv, blob, aad, 2), key);
  // The plain OpenSSL reference opens it too.
  EXPECT_EQ(to_secret_text(*ossl_open_sealed(r.priv, blob, to_string(aad), 2)), key);
  // The associated data is unchanged here and still says v2. What fails is the wrapping key,
  // because the version is also part of the HKDF label.
  EXPECT_FALSE(bk::_open_sealed(r.priv, blob, aad, 1).has_value());
  EXPECT_FALSE(bk::_open_sealed(r.priv, blob, bk::_wrap_aad("p", "v", "other", 2), 2).has_value());
  EXPECT_FALSE(bk::_open_sealed(crypto::x25519_generate().priv, blob, aad, 2).has_value());
  // The other direction: a key sealed under version 1 does not open as version 2, even with the
  // same associated data bytes.
  const Json v1 = bk::_seal_to_pub(r.pub, key, aad, 1);
  EXPECT_FALSE(bk::_open_sealed(r.priv, v1, aad, 2).has_value());
  // A low-order ephemeral key is refused, not used.
  Json zero = blob;
  zero["ephemeral"] = crypto::b64encode(Bytes(32, 0));
  EXPECT_EQ(error_of([&] { (void)bk::_open_sealed(r.priv, zero, aad, 2); }),
            "BackupRefused: sealed key produced a null shared secret");
  // Sealing to such a key has to fail too. Only the first letters of the error are compared, so a
  // BackupError and a BackupRefused both pass.
  EXPECT_EQ(error_of([&] { (void)bk::_seal_to_pub(Bytes(32, 0), key, aad, 2); }).rfind("Backup", 0), 0u);
}

// The wrapping key is made in two steps, Argon2id over the normalized code and then HKDF over its
// 32 raw bytes. Case and spacing are settled by the normalization before that, so both spellings
// must become one text; otherwise a code typed differently would derive a different key.
TEST(BackupFormat, CodeKeyMatchesArgon2AndHkdfAndIgnoresCaseAndSpacing) {
  const Bytes salt(16, 7);
  const std::string a = recovery::normalize_backup_code("  Abandon ability  able about above absent absorb abstract ");
  const std::string b = recovery::normalize_backup_code("abandon ability able about above absent absorb abstract");
  EXPECT_EQ(a, b);
  // The costs are in libargon2's order: 1 pass, 64 KiB of memory, 1 lane. Swapping two of them in
  // the implementation would change the key and fail the comparison below.
  const SecretBytes key = bk::_code_wrap_key(a, salt, 1, 64, 1);
  SecretBytes raw(32);
  ASSERT_EQ(argon2id_hash_raw(1, 64, 1, a.data(), a.size(), salt.data(), salt.size(), raw.data(), 32),
            ARGON2_OK);
  EXPECT_EQ(key, ossl_hkdf(raw, "tnbak-v2:backup-code"));
}

// The newest creation time lives in a small file beside the vault. The plain read gives 0 for a
// missing file and for a damaged one alike, so code that has to tell them apart must ask for the
// state and look at `unreadable`.
TEST(BackupFormat, NewestSeenOnlyGrowsAndADamagedFileIsKnownAsSuch) {
  TempDir dir;
  const std::string v = dir.file("v.tarnu");
  EXPECT_EQ(bk::_read_newest_seen(v), 0);
  EXPECT_FALSE(bk::_read_newest_seen_state(v).unreadable);
  bk::_note_seen(v, 500);
  EXPECT_EQ(*slurp(v + ".backup-state.json"),
            R"({"format": "TNBKS", "version": 1, "newest_created_at": 500})");
  EXPECT_EQ(file_mode(v + ".backup-state.json"), 0600);
  // Noting 400 after 500 leaves 500 in place: the stored value is a maximum, not the last one
  // noted.
  bk::_note_seen(v, 400);
  EXPECT_EQ(bk::_read_newest_seen(v), 500);
  // A null time counts as nothing seen yet, not as damage. This text also has no format or version
  // member, so reading does not insist on them.
  write_file(v + ".backup-state.json", R"({"newest_created_at": null})");
  EXPECT_EQ(bk::_read_newest_seen(v), 0);
  EXPECT_FALSE(bk::_read_newest_seen_state(v).unreadable);
  // In turn: JSON cut short, an array in place of an object, a number written as a string, and one
  // key given twice. Many parsers accept the last and silently keep one of the two values; here it
  // has to count as damage.
  for (const char* damaged : {"{", "[]", R"({"newest_created_at": "9"})",
                              R"({"newest_created_at": 1, "newest_created_at": 2})"}) {
    write_file(v + ".backup-state.json", damaged);
    EXPECT_EQ(bk::_read_newest_seen(v), 0) << damaged;
    EXPECT_TRUE(bk::_read_newest_seen_state(v).unreadable) << damaged;
  }
}

// ---- Export ----

TEST_F(Backup, ExportWritesTheSignedPackageInItsFormAndOrder) {
  // The vault gets one of each kind of holder: a second device beside the fixture's own, a pairing
  // allowed to export, and one allowed only to push. The recipient list further down shows which
  // of them receive the content key.
  const DeviceIdentity other = DeviceIdentity::generate("desk");
  enroll_device(*vault, other.card());
  const PairingTargetIdentity target = PairingTargetIdentity::generate("export", "nas");
  enroll_pairing(*vault, target.payload(), Json::array({"export"}));
  // This pairing has only the push scope and must get no recipient. If scopes were ignored, the
  // count below would be five instead of four.
  const PairingTargetIdentity push_only = PairingTargetIdentity::generate("device", "phone");
  enroll_pairing(*vault, push_only.payload(), Json::array({"push"}));

  const bk::ExportResult r = export_to(pkg());
  ASSERT_TRUE(r.backup_code.has_value());
  // The code is handed out already in normalized form, so the text shown to the user is exactly
  // the text that goes into Argon2id.
  EXPECT_EQ(recovery::normalize_backup_code(*r.backup_code), *r.backup_code);
  const std::string text = *slurp(pkg());
  // The opening bytes fix the one-space indent and the order of the first members; the next check
  // fixes that no newline follows the closing brace.
  EXPECT_EQ(text.rfind("{\n \"format\": \"TNBAK\",\n \"version\": 2,\n \"package_id\": ", 0), 0u);
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(file_mode(pkg()), 0600);
  // The code exists only in the export's result. Were it in the file, the phrase alone would again
  // be enough for whoever holds the package.
  EXPECT_EQ(text.find(*r.backup_code), std::string::npos);
  const Json p = read_pkg(pkg());
  std::vector<std::string> keys;
  for (const auto& [k, _] : p.items()) keys.push_back(k);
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
  // The costs travel in the package beside the salt, so an importer can repeat the derivation: 3
  // passes, 65536 KiB (64 MiB) and 4 lanes.
  EXPECT_EQ(rs[3]["code_kdf"]["time_cost"], 3);
  EXPECT_EQ(rs[3]["code_kdf"]["memory_cost"], 65536);
  EXPECT_EQ(rs[3]["code_kdf"]["parallelism"], 4);
  // Exporting also notes the package's creation time beside the source vault, so the vault knows
  // its own newest backup without any import.
  EXPECT_EQ(bk::_read_newest_seen(src_vault()), p["created_at"].get<int64_t>());
  // Two exports share no key material.
  const bk::ExportResult again = export_to(pkg("c.tarnubak"));
  EXPECT_NE(again.package["package_id"], p["package_id"]);
  EXPECT_NE(again.backup_code, r.backup_code);
}

// Both ways in are followed step by step outside the package code and must end at the same content
// key. The device way is one sealed key. The recovery way has two layers, the code's key outside
// and the key sealed to the phrase's public key inside, so neither secret is enough alone.
TEST_F(Backup, AnIndependentReaderOpensThePackageByDeviceKeyAndByPhrasePlusCode) {
  const bk::ExportResult r = export_to(pkg());
  const Json p = read_pkg(pkg());
  const std::string pid = p["package_id"], vid = p["source"]["vault_id"];
  // Signature over the canonical package without `signature`.
  Json unsigned_pkg = p;
  unsigned_pkg.erase("signature");
  EXPECT_TRUE(ossl_ed25519_verify(identity->e_pub(), _canonical(unsigned_pkg),
                                  *crypto::b64decode(p["signature"].get<std::string>())));
  // Device way.
  const Json& dev = p["recipients"][0];
  // Only the fixture's device is enrolled, so its recipient comes first. Its id is part of the
  // associated data, which ties the wrapped key to this recipient, this package and this vault.
  const std::optional<std::string> k1 = ossl_open_sealed(
      identity->x_priv_raw(), dev["wrapped_key"], "tnbak-wrap:v2:" + pid + ":" + vid + ":" + identity->device_id(), 2);
  ASSERT_TRUE(k1);
  // Recovery way: libargon2 + HKDF for the code layer, then the sealed key.
  const Json& rec = p["recipients"].back();
  const Bytes salt = *crypto::b64decode(rec["code_kdf"]["salt"].get<std::string>());
  SecretBytes raw(32);
  // The code goes in just as the export returned it, with no normalization, and the costs are
  // written out rather than read from the package.
  ASSERT_EQ(argon2id_hash_raw(3, 65536, 4, r.backup_code->data(), r.backup_code->size(), salt.data(),
                              salt.size(), raw.data(), 32),
            ARGON2_OK);
  const std::optional<std::string> layer =
      ossl_gcm_open(ossl_hkdf(raw, "tnbak-v2:backup-code"), rec["wrapped_key"], "tnbak-code:v2:" + pid + ":" + vid);
  ASSERT_TRUE(layer);
  // What the code layer hides is the sealed key in canonical JSON, with sorted keys and no spaces.
  // That is why "ciphertext" leads here, while a sealed blob on its own starts with "nonce".
  EXPECT_EQ(layer->rfind("{\"ciphertext\":", 0), 0u);
  EXPECT_EQ(layer->find(' '), std::string::npos);
  // The key pair depends on the vault id as well as the phrase, so one phrase gives different keys
  // for different vaults.
  const crypto::X25519KeyPair rk = recovery::recovery_backup_keypair(phrase, vid);
  // SHA-256 of the 32-byte recovery public key, once, like every fingerprint.
  EXPECT_EQ(rec["fingerprint"], plain::grouped_fingerprint(to_string(rk.pub)));
  const std::optional<std::string> k2 =
      ossl_open_sealed(rk.priv, json_loads(*layer), "tnbak-wrap:v2:" + pid + ":" + vid + ":recovery", 2);
  ASSERT_TRUE(k2);
  // One random key encrypts the content and each recipient wraps that same key, so the content is
  // stored once however many recipients there are.
  EXPECT_EQ(*k1, *k2);
  // The content holds the vault file's bytes as saved on disk.
  const std::optional<std::string> content = ossl_gcm_open(to_secret_text(*k1), p["content"], "tnbak:v2:" + vid);
  ASSERT_TRUE(content);
  const Json c = json_loads(*content);
  EXPECT_EQ(c["vault_id"], vid);
  const Bytes vault_bytes = *crypto::b64decode(c["vault"].get<std::string>());
  // The vault goes in as the raw file, still encrypted under its master password. Opening a
  // package therefore does not by itself reveal the entries.
  EXPECT_EQ(to_string(vault_bytes), *slurp(src_vault()));
  EXPECT_EQ(to_string(*crypto::b64decode(c["anchor"].get<std::string>())), *slurp(src_vault() + ".audit-anchor.json"));
}

// A version 1 export leaves out the pairing even though it has the export scope, so two recipients
// remain: the device and the recovery phrase.
TEST_F(Backup, LegacyExportHasNoCodeNoPairingsAndAPlainRecoveryRecipient) {
  const PairingTargetIdentity target = PairingTargetIdentity::generate("export", "nas");
  enroll_pairing(*vault, target.payload(), Json::array({"export"}));
  const bk::ExportResult r = export_to(pkg(), 1);
  EXPECT_FALSE(r.backup_code);
  const Json& rs = r.package["recipients"];
  ASSERT_EQ(rs.size(), 2u);
  EXPECT_EQ(rs[1]["type"], "recovery");
  // New version 1 packages also carry the single hash. The double hash is only accepted when
  // reading, never written.
  EXPECT_EQ(rs[1]["fingerprint"],
            plain::grouped_fingerprint(to_string(
                recovery::recovery_backup_keypair(phrase, r.package["source"]["vault_id"]).pub)));
  // With no code parameters in the recipient there is no outer layer to open, which is what lets
  // the phrase work alone below.
  EXPECT_FALSE(rs[1].contains("version"));
  EXPECT_FALSE(rs[1].contains("code_kdf"));
  // Phrase alone opens it; the result says legacy.
  bk::ImportRequest req;
  req.recovery_phrase = phrase;
  // A fresh target has no vault whose device list could vouch for the source, so the caller states
  // the expected fingerprint.
  req.expected_fingerprint = identity->fingerprint();
  const Json res = bk::import_package(pkg(), fresh_vault(), req);
  EXPECT_EQ(res["via"], "recovery");
  EXPECT_EQ(res["legacy"], true);
  EXPECT_EQ(bk::inspect_package(pkg())["legacy"], true);
}

// Each refusal uses the same output path, and the last check shows that none of them left a file
// there.
TEST_F(Backup, ExportRefusals) {
  const std::string code = "abandon ability able about above absent absorb abstract";
  EXPECT_EQ(error_of([&] { (void)bk::export_package(*vault, *identity, pkg(), std::nullopt, 3); }),
            "BackupError: unsupported package version: 3");
  EXPECT_EQ(error_of([&] { (void)bk::export_package(*vault, *identity, pkg(), std::string("two words")); }),
            "ValueError: a backup code has 8 words — this one has 2");
  // With no output path the package is built and returned but not written. The given code comes
  // back normalized: "ABANDON  ability" becomes "abandon ability".
  const bk::ExportResult mixed = bk::export_package(*vault, *identity, std::nullopt, std::string("ABANDON  ability able about above absent absorb abstract"));
  EXPECT_EQ(*mixed.backup_code, code);
  const DeviceIdentity stranger = DeviceIdentity::generate("x");
  EXPECT_EQ(error_of([&] { (void)bk::export_package(*vault, stranger, pkg()); }).rfind(
                "BackupError: this device is not enrolled in the vault — enroll it first", 0),
            0u);
  EXPECT_FALSE(path_exists(pkg()));
}

// A revocation can be known from two places, the vault's registry and the record kept beside the
// vault file. Either one must be enough to leave a device out: the first device is revoked in the
// registry, the other only in the record.
TEST_F(Backup, ARevokedDeviceGetsNoRecipientAndCannotExport) {
  const DeviceIdentity other = DeviceIdentity::generate("desk");
  enroll_device(*vault, other.card());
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
  // The two left are the exporting device and the recovery recipient.
  EXPECT_EQ(r.package["recipients"].size(), 2u);
  // Once its own device is revoked, export fails with the same opening words as for a device that
  // was never enrolled.
  revoke_device(*vault, identity->device_id());
  EXPECT_EQ(error_of([&] { (void)export_to(pkg("d.tarnubak")); }).rfind(
                "BackupError: this device is not enrolled in the vault", 0),
            0u);
  EXPECT_FALSE(path_exists(pkg("d.tarnubak")));
}

// The device is enrolled and could open its own package, yet export still refuses: without a
// recovery recipient, losing that device's key would make the backup useless.
TEST_F(Backup, ExportWithoutRecoveryRecipientIsRefused) {
  TempDir other;
  Tarnu t(kPassword, "argon2id", other.file("v.tarnu"));
  enroll_device(t, identity->card());
  EXPECT_EQ(error_of([&] { (void)bk::export_package(t, *identity, other.file("p")); }).rfind(
                "BackupError: this vault has no backup recovery recipient", 0),
            0u);
}

// Export must not replace the vault, the files beside it or a key file, however the path is
// spelled. The folder tree is recorded first and compared after all the attempts, so a refusal
// that had already truncated or created something would show.
TEST_F(Backup, ExportNeverWritesOverTheVaultASidecarOrAKeyFile) {
  fs::create_symlink(src_vault(), dir.file("link-to-vault"));
  write_file(dir.file("src/v.tarnu.sync.json"), "{}");
  write_file(dir.file("other-keys.json"), *slurp(keys_path()));
  // The folder of the vault's snapshots is beside it too.
  fs::create_directories(dir.file("src/v.tarnu.snapshots"));
  const auto before = tree(dir.path());
  // A comparison of path texts would miss some of these: one goes through a symbolic link, one
  // through "src/../src", one is a copy of the key file under another name, and one lies in a
  // folder that does not exist yet.
  const std::vector<std::string> precious = {
      src_vault(), dir.file("link-to-vault"), dir.file("src/v.tarnu.audit-anchor.json"),
      dir.file("src/v.tarnu.sync.json"), dir.file("src/v.tarnu.bak"), dir.file("src/../src/v.tarnu.backup-state.json"),
      dir.file("src/v.tarnu.audit.jsonl"), keys_path(), dir.file("other-keys.json"),
      dir.file("src/v.tarnu.snapshots/b.tarnubak"), dir.file("src/v.tarnu.snapshots/new/b.tarnubak")};
  for (const std::string& out : precious)
    EXPECT_EQ(error_of([&] { (void)export_to(out); }).rfind("BackupError: refusing to write the backup package to", 0), 0u)
        << out;
  EXPECT_EQ(tree(dir.path()), before);
  // The refused path named a missing folder. It must still be missing, so the destination is
  // checked before any folder is made for it.
  EXPECT_FALSE(fs::exists(dir.file("src/v.tarnu.snapshots/new")));
  // A folder merely named like the vault, elsewhere, is no sidecar.
  fs::create_directories(dir.file("elsewhere/v.tarnu.snapshots"));
  // error_of returns this text when the call throws nothing, so the comparison means that the
  // export succeeded.
  EXPECT_EQ(error_of([&] { (void)export_to(dir.file("elsewhere/v.tarnu.snapshots/b.tarnubak")); }), "(nothing thrown)");
}

// A second object saves an entry to the same file, so what the first one holds in memory is out of
// date. Exporting from it could pair an old state with a new file.
TEST_F(Backup, ExportRefusesWhenTheVaultOnDiskChangedSinceTheUnlock) {
  Tarnu other(kPassword, "argon2id", src_vault());
  other.add_entry(Json{{"service", "bank"}, {"password", "x"}});
  EXPECT_EQ(error_of([&] { (void)export_to(pkg()); }), "other: " + VAULT_CHANGED_MESSAGE);
  EXPECT_FALSE(path_exists(pkg()));
  // The creation time must not be noted for an export that failed, or the vault would record a
  // backup that does not exist.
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
  // A sync file without a vault beside it must not get in the way of a fresh import.
  write_file(fresh_vault() + ".sync.json", "{}");
  const Json res = bk::import_package(pkg(), fresh_vault(), req);
  // The results are compared as text, so the order of the members counts too. The snapshot is null
  // because there was no vault to replace.
  EXPECT_EQ(dumps(res), dumps(Json::parse(R"({"result": "imported", "via": "device:)" + identity->device_id() +
                                          R"(", "vault_id": ")" + state_of(*vault).data.core.vault_id +
                                          R"(", "package_version": 2, "legacy": false, "source_fingerprint": ")" +
                                          identity->fingerprint() + R"(", "snapshot_of_previous": null})")));
  // The vault is restored byte for byte, not encrypted again, which is why the source's master
  // password opens it below.
  EXPECT_EQ(*slurp(fresh_vault()), *slurp(src_vault()));
  EXPECT_EQ(*slurp(fresh_vault() + ".audit-anchor.json"), *slurp(src_vault() + ".audit-anchor.json"));
  EXPECT_EQ(file_mode(fresh_vault()), 0600);
  // The imported vault opens with its own master password.
  Tarnu opened(kPassword, "argon2id", fresh_vault());
  EXPECT_EQ(opened.get_password("mail"), "pw-1");
  // Import notes the package's creation time beside the target, just as export does beside the
  // source.
  EXPECT_EQ(bk::_read_newest_seen(fresh_vault()), read_pkg(pkg())["created_at"].get<int64_t>());
  // A target folder that does not exist yet is made (owner-only) after the checks.
  const std::string deep = dir.file("new/folder/v.tarnu");
  // A wrong fingerprint makes the import fail while the target folder is missing, so the check
  // that follows can tell whether anything was created too early.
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
  // Only the raw private key is given, with no target id; the result names the pairing whose
  // recipient it opened.
  req.pairing_private_key = target.x_priv_raw();
  req.expected_fingerprint = identity->fingerprint();
  EXPECT_EQ(bk::import_package(pkg(), fresh_vault(), req)["via"], "pairing:" + target.target_id());
  // A supplied registry that shows the target revoked refuses its key.
  revoke_pairing(*vault, target.target_id());
  // The package was made before the revocation and still carries this pairing's recipient, so its
  // key would open it. Only the registry of the vault being replaced can tell that the key is no
  // longer welcome.
  bk::ImportRequest over = over_request();
  // Clearing the device identity leaves the pairing key as the only way in; otherwise the device's
  // recipient could open the package and hide the refusal.
  over.identity = nullptr;
  over.pairing_private_key = target.x_priv_raw();
  EXPECT_EQ(error_of([&] { (void)bk::import_package(pkg(), src_vault(), over); }),
            "BackupRefused: this pairing target has been REVOKED in the target vault — refusing to "
            "open the package with its key");
}

// The code can be absent, wrong or malformed, and each case has its own message so that the user
// knows what to correct. None of the attempts may leave a vault at the target.
TEST_F(Backup, RecoveryPhrasePlusBackupCodeImport) {
  const bk::ExportResult r = export_to(pkg());
  bk::ImportRequest req;
  req.recovery_phrase = phrase;
  req.expected_fingerprint = identity->fingerprint();
  EXPECT_EQ(error_of([&] { (void)bk::import_package(pkg(), fresh_vault(), req); }),
            "BackupRefused: this backup uses two-factor recovery: it needs the backup code as well as the "
            "recovery phrase. The code was shown once when the backup was made.");
  // Eight proper words, but not this package's code: it passes normalization, and only the failed
  // decryption of the outer layer gives it away.
  req.backup_code = "abandon ability able about above absent absorb abstract";
  EXPECT_EQ(error_of([&] { (void)bk::import_package(pkg(), fresh_vault(), req); }),
            "BackupRefused: the backup code did not open this backup — check the words and try again");
  // Two words cannot be a code at all, so the reason from normalization is passed on inside the
  // refusal.
  req.backup_code = "not words";
  EXPECT_EQ(error_of([&] { (void)bk::import_package(pkg(), fresh_vault(), req); }),
            "BackupRefused: the backup code is not usable: a backup code has 8 words — this one has 2");
  EXPECT_FALSE(path_exists(fresh_vault()));
  std::string upper = *r.backup_code;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  // Upper case and outer spaces disappear in normalization, so this derives the same key as the
  // code as printed.
  req.backup_code = "  " + upper + " ";
  EXPECT_EQ(bk::import_package(pkg(), fresh_vault(), req)["via"], "recovery");
  EXPECT_EQ(*slurp(fresh_vault()), *slurp(src_vault()));
  // Another phrase does not match the recipient.
  req.recovery_phrase = recovery::generate_mnemonic();
  // A new path is used because the successful import above has already put a vault at
  // fresh_vault().
  EXPECT_EQ(error_of([&] { (void)bk::import_package(pkg(), dir.file("fresh/w.tarnu"), req); }),
            "BackupRefused: the recovery phrase does not match this package's recovery recipient");
}

// The recovery recipient is found by its fingerprint: the one every reader
// computes (SHA-256 of the key, once) and, for packages of earlier builds,
// SHA-256 of SHA-256 of the key. Anything else is another recipient.
TEST_F(Backup, TheRecoveryRecipientOpensByItsFingerprintAndByTheEarlierDoubleHash) {
  const bk::ExportResult r = export_to(pkg());
  const Json good = read_pkg(pkg());
  const std::string key = to_string(recovery::recovery_backup_keypair(phrase, good["source"]["vault_id"]).pub);
  const std::string once = plain::grouped_fingerprint(key);
  const plain::B digest = plain::sha256(key);
  // grouped_fingerprint hashes its input once itself, so handing it a digest gives SHA-256 of
  // SHA-256.
  const std::string twice = plain::grouped_fingerprint(std::string(digest.begin(), digest.end()));
  // If the two forms were equal, the cases below could not tell which of them was accepted.
  ASSERT_NE(once, twice);
  const std::string refused = "BackupRefused: the recovery phrase does not match this package's recovery recipient";
  struct Case {
    const char* what;
    std::optional<std::string> fingerprint;  // the stated one; nullopt: as exported
    std::string expected;                    // "" = imported
  };
  const Case cases[] = {
      {"as this build writes it", std::nullopt, ""},
      {"computed once, by another writer", once, ""},
      {"hashed twice, as earlier builds wrote it", twice, ""},
      {"of another key", plain::grouped_fingerprint(std::string(32, '\x07')), refused},
      {"empty", std::string(), refused},
  };
  EXPECT_EQ(good["recipients"].back()["fingerprint"], once);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Json p = good;
    if (c.fingerprint) {
      p["recipients"].back()["fingerprint"] = *c.fingerprint;
      // The edit breaks the signature, and an invalid signature is refused on its own account.
      // Signing again lets the import get as far as comparing the fingerprint.
      resign(p);
    }
    write_pkg(pkg("case.tarnubak"), p);
    bk::ImportRequest req;
    req.recovery_phrase = phrase;
    req.backup_code = *r.backup_code;
    req.expected_fingerprint = identity->fingerprint();
    // Each case has its own target; with a shared one, a case after a successful import would be
    // replacing an existing vault instead of importing fresh.
    const std::string target = dir.file("fresh/" + std::to_string(++n) + ".tarnu");
    if (c.expected.empty()) {
      EXPECT_EQ(error_of([&] { EXPECT_EQ(bk::import_package(pkg("case.tarnubak"), target, req)["via"], "recovery"); }),
                "(nothing thrown)");
      EXPECT_EQ(slurp(target), slurp(src_vault()));
    } else {
      EXPECT_EQ(error_of([&] { (void)bk::import_package(pkg("case.tarnubak"), target, req); }), c.expected);
      EXPECT_FALSE(path_exists(target));
    }
  }
}

// The package is taken first and the local files are changed afterwards, so everything beside the
// vault differs from what the package brings. The test then follows each piece: the old vault to a
// snapshot, the old log and anchor to suspect copies, and the sync file edited in place.
TEST_F(Backup, ImportOverTheVaultKeepsWhatItReplaces) {
  export_to(pkg());
  // The local vault moves on; its audit anchor differs from the package's.
  const std::string packaged_anchor = *slurp(src_vault() + ".audit-anchor.json");
  vault->add_entry(Json{{"service", "later"}, {"password", "x"}});
  const std::string replaced = *slurp(src_vault());
  const std::string local_anchor = "{\"version\": 1, \"local\": true}";
  write_file(src_vault() + ".audit-anchor.json", local_anchor);
  write_file(src_vault() + ".audit.jsonl", "local log\n");
  // The values are chosen so that a reset is visible: generation 7 must become 0, the bundle hash
  // of 64 a's an empty string, and the synced hash of 64 b's null. The pairing, known devices and
  // provider must come through unchanged.
  Json sync = Json::object();
  sync["format"] = "TNSYN";
  sync["provider"] = Json{{"type", "folder"}, {"root", "/x"}};
  sync["accepted_generation"] = 7;
  sync["accepted_bundle_hash"] = std::string(64, 'a');
  sync["last_synced_vault_hash"] = std::string(64, 'b');
  sync["pairing_target"] = std::string(32, 'c');
  sync["known_devices"] = Json{{"d", {{"ed25519_pub", "k"}}}};
  write_file(src_vault() + ".sync.json", dumps(sync, JsonForm::Indented));

  const Json res = bk::import_package(pkg(), src_vault(), over_request());
  EXPECT_EQ(res["via"], "device:" + identity->device_id());
  ASSERT_TRUE(res["snapshot_of_previous"].is_string());
  // `replaced` was read after the later entry was added, so the entry that the import removes from
  // the vault survives in this snapshot.
  EXPECT_EQ(*slurp(res["snapshot_of_previous"].get<std::string>()), replaced);
  EXPECT_EQ(file_mode(res["snapshot_of_previous"].get<std::string>()), 0600);
  // The package carries no audit log: the local one is moved aside; the
  // differing anchor is kept as a suspect copy.
  EXPECT_FALSE(path_exists(src_vault() + ".audit.jsonl"));
  // The copies have a suffix after the dash, so they are found by prefix. Exactly two are
  // expected, one for the log and one for the anchor.
  int suspects = 0;
  for (const auto& e : fs::directory_iterator(dir.file("src"))) {
    const std::string name = e.path().filename().string();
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
  EXPECT_EQ(after["accepted_generation"], 0);
  EXPECT_EQ(after["accepted_bundle_hash"], "");
  EXPECT_TRUE(after["last_synced_vault_hash"].is_null());
  EXPECT_EQ(after["pairing_target"], sync["pairing_target"]);
  EXPECT_EQ(after["known_devices"], sync["known_devices"]);
  EXPECT_EQ(after["provider"], sync["provider"]);
  // The restored vault opens and lacks the later entry.
  Tarnu reopened(kPassword, "argon2id", src_vault());
  // The entry was added after the export, so its absence shows that the packaged vault really took
  // the place of the local one.
  EXPECT_THROW(reopened.get_entry("later"), NotFoundError);
  // Re-importing the same package (same created_at) is accepted.
  EXPECT_EQ(bk::import_package(pkg(), src_vault(), over_request())["result"], "imported");
}
