// Fixed keys and deterministic sealing shared by the vault reader's fuzz target
// and the program that writes its seeds.
//
// Real unlocks derive the vault key from the master password with Argon2id or
// PBKDF2 at full cost, which would leave a fuzzer a handful of runs a second and
// no way past AES-GCM. Here the vault key, the master slot's wrapping key and
// the keys inside the core are fixed, so documents sealed under them open and the
// fuzzer reaches every reader behind the slot.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "crypto/crypto.h"
#include "json/json.h"
#include "tarnu/core_record.h"
#include "tarnu/envelope.h"
#include "tarnu/keyring.h"
#include "tarnu/key_slots.h"
#include "tarnu/record_codec.h"
#include "tarnu/tarnu.h"

namespace tarnu::fuzz {

// 32 bytes tag, tag+1, …: distinct, recognisable and never random.
inline SecretBytes fixed_key(uint8_t tag) {
  SecretBytes k(32);
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(tag + i);
  return k;
}

inline const SecretBytes& vault_key() {
  static const SecretBytes k = fixed_key(0x10);
  return k;
}
// What the master password would derive to.
inline const SecretBytes& wrapping_key() {
  static const SecretBytes k = fixed_key(0x30);
  return k;
}
inline const SecretBytes& kmeta_key() {
  static const SecretBytes k = fixed_key(0x50);
  return k;
}
inline const SecretBytes& dek_pw() {
  static const SecretBytes k = fixed_key(0x70);
  return k;
}
inline const SecretBytes& dek_totp() {
  static const SecretBytes k = fixed_key(0x90);
  return k;
}
inline const SecretBytes& inbox_priv() {
  static const SecretBytes k = fixed_key(0xb0);
  return k;
}

// The vault and the one entry of the structure-aware modes.
constexpr const char* kVaultId = "0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f";
constexpr const char* kEntryId = "e0e0e0e0e0e0e0e0e0e0e0e0e0e0e0e0";

// AES-256-GCM under a nonce of twelve `nonce_tag` bytes, bound to "kind:v3:id"
// like every blob the vault writes. The nonce is fixed so the target is
// deterministic: the same input always gives the same document.
inline Json seal_fixed(const SecretBytes& key, std::string_view plaintext, std::string_view kind,
                       std::string_view id, uint8_t nonce_tag, EntryHasher* hash = nullptr) {
  const Bytes nonce(12, nonce_tag);
  const Bytes aad = _aad(kind, id);
  const Bytes ct = crypto::aes_gcm_seal(key.data(), key.size(), nonce,
                                        reinterpret_cast<const uint8_t*>(plaintext.data()),
                                        plaintext.size(), aad.data(), aad.size());
  if (hash != nullptr) hash->add_blob(nonce, ct);
  Json blob = Json::object();
  json_append(blob, "nonce", _b64e(nonce));
  json_append(blob, "ciphertext", _b64e(ct));
  return blob;
}

// The record of kEntryId with the given plaintexts (no TOTP record when
// `totp` is null) and the entry hash the core must seal for it.
inline SealedRecord seal_fixed_record(std::string_view meta, std::string_view secret,
                                      const std::string_view* totp) {
  EntryHasher hash;
  Json rec = Json::object();
  json_append(rec, "id", kEntryId);
  json_append(rec, "meta", seal_fixed(kmeta_key(), meta, "meta", kEntryId, 0x01, &hash));
  json_append(rec, "secret", seal_fixed(dek_pw(), secret, "secret", kEntryId, 0x02, &hash));
  if (totp != nullptr) {
    json_append(rec, "totp", seal_fixed(dek_totp(), *totp, "totp", kEntryId, 0x03, &hash));
  } else {
    hash.add_absent();
    json_append(rec, "totp", nullptr);
  }
  json_append(rec, "pending", nullptr);
  return {std::move(rec), hash.finish()};
}

// A well-formed record of kEntryId, as this program writes one.
inline SealedRecord written_fixed_record() {
  static constexpr std::string_view meta =
      R"({"service":"example.org","username":"ada","url":"https://example.org","tags":["work"],)"
      R"("favourite":true,"created":1700000000,"updated":1700000100})";
  static constexpr std::string_view secret =
      R"({"password":"correct horse","notes":"first line\nsecond","password_set_at":1700000000,)"
      R"("rotate_days":90})";
  static constexpr std::string_view totp = R"({"totp_secret":"JBSWY3DPEHPK3PXP"})";
  return seal_fixed_record(meta, secret, &totp);
}

// The core plaintext of the fixed vault, holding kEntryId's keys and `hash`.
inline std::string fixed_core_text(const std::string& hash) {
  VaultCore core;
  core.kmeta = kmeta_key();
  core.inbox_priv = inbox_priv();
  core.vault_id = kVaultId;
  OrderedMap<EntryKeys> deks;
  deks.set(kEntryId, EntryKeys{dek_pw(), dek_totp()});
  OrderedMap<std::string> origins, hashes;
  origins.set(kEntryId, "human");
  hashes.set(kEntryId, hash);
  Keyring keyring;
  keyring.load(std::move(deks), std::move(origins), std::move(hashes));
  return dumps(core_to_json(core, keyring));
}

// A master slot (as _wrap_key_slot makes one, but under a fixed nonce) that
// wraps the vault key under the fixed wrapping key.
inline Json fixed_master_slot() {
  const Bytes nonce(12, 0x05);
  const Bytes aad = to_bytes("slot:master");
  const Bytes ct = crypto::aes_gcm_seal(wrapping_key().data(), wrapping_key().size(), nonce,
                                        vault_key().data(), vault_key().size(), aad.data(),
                                        aad.size());
  Json slot = Json::object();
  json_append(slot, "id", "master");
  json_append(slot, "algo", "argon2id");
  json_append(slot, "salt", _b64e(Bytes(16, 0x06)));
  json_append(slot, "nonce", _b64e(nonce));
  json_append(slot, "ciphertext", _b64e(ct));
  json_append(slot, "time_cost", ARGON2_TIME_COST);
  json_append(slot, "memory_cost", ARGON2_MEMORY_COST);
  json_append(slot, "parallelism", ARGON2_PARALLELISM);
  return slot;
}

// A v3 document of the fixed vault around a core plaintext and its records,
// with a master slot that wraps the vault key under the fixed wrapping key.
inline Json fixed_document(std::string_view core_text, Json records) {
  Json doc = Json::object();
  json_append(doc, "format", VAULT_FORMAT);
  json_append(doc, "version", 3);
  json_append(doc, "vault_id", kVaultId);
  json_append(doc, "inbox_pub", _b64e(crypto::x25519_public_from_private(inbox_priv())));
  json_append(doc, "slots", Json::array({fixed_master_slot()}));
  json_append(doc, "core", seal_fixed(vault_key(), core_text, "core", kVaultId, 0x04));
  json_append(doc, "entries", std::move(records));
  json_append(doc, "bundles", Json::object());
  return doc;
}

}  // namespace tarnu::fuzz
