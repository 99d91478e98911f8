// One entry record on disk: {"id", "meta", "secret", "totp", "pending"}, with
// the metadata under KMETA, the secret members under the entry's DEK_pw and the
// TOTP secret under its DEK_totp, each bound to its kind and entry id. The
// entry hash binds the three ciphertexts together; the core seals it, so a
// record changed outside a human session is refused at unlock.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/crypto.h"
#include "json/json.h"
#include "tarnu/keyring.h"
#include "tarnu/vault_document.h"

namespace tarnu {

// SHA-256 over "entryhash:v3" and, for meta, secret and totp in turn, the
// decoded nonce and ciphertext, or the six bytes "\0none\0" for an absent member.
class EntryHasher {
 public:
  EntryHasher() { h_.update("entryhash:v3"); }
  void add_blob(const Bytes& nonce, const Bytes& ciphertext) {
    add_blob(nonce.data(), nonce.size(), ciphertext.data(), ciphertext.size());
  }
  void add_blob(const uint8_t* nonce, std::size_t nonce_len, const uint8_t* ct, std::size_t ct_len) {
    h_.update(nonce, nonce_len);
    h_.update(ct, ct_len);
  }
  void add_absent() {
    static constexpr uint8_t none[] = {0, 'n', 'o', 'n', 'e', 0};
    h_.update(none, sizeof none);
  }
  // 64 lowercase hex digits.
  std::string finish() { return crypto::hex(h_.finish()); }

 private:
  crypto::Sha256 h_;
};

struct SealedRecord {
  Json record;
  std::string hash;
};

// Encrypts an entry under fresh nonces. TarnuError when a TOTP secret has no key.
// The entry's metadata object as a record's `meta` and a bundle's target hold
// it: the metadata members in their order, null for an absent one.
void metadata_text_into(std::string& out, const Json& entry);
SealedRecord seal_entry_record(const Json& entry, const EntryKeys& keys, const SecretBytes& kmeta);
// The same written as text at the end of `out` (exactly what dumps() gives for
// the record), returning its entry hash: a save writes every record this way
// without building a JSON value for each. `meta_text`, when given, sees the
// metadata text (metadata_text_into's) before it is wiped, so a save's
// bundles need not write it again.
std::string seal_entry_record_into(std::string& out, const Json& entry, const EntryKeys& keys,
                                   const SecretBytes& kmeta,
                                   const std::function<void(std::string_view)>* meta_text = nullptr);

// Checks a committed record against the hash sealed for it and decrypts it into
// an entry record. VaultCorrupt "entry {id} ciphertext does not match the hash
// sealed in the vault core — …" when the hash differs or is missing, and
// VaultCorrupt "entry {id} failed to decrypt" for anything else.
Json open_entry_record(const RecordView& record, const std::string* sealed_hash,
                       const EntryKeys* keys, const SecretBytes& kmeta);

// The two halves of open_entry_record, for an unlock that checks every record
// at once and decrypts only those it is asked for.
// The first: VaultCorrupt "entry {id} ciphertext does not match …".
void check_entry_record(const RecordView& record, const std::string* sealed_hash);
// An entry's data keys as raw bytes (null when it has none), wherever they are kept.
struct RecordKeys {
  const uint8_t* pw = nullptr;
  std::size_t pw_len = 0;
  const uint8_t* totp = nullptr;
  std::size_t totp_len = 0;
};
RecordKeys record_keys(const EntryKeys* keys);
// The second, for a record the first passed: VaultCorrupt "entry {id} failed to decrypt".
Json open_checked_entry_record(const RecordView& record, const RecordKeys& keys, const SecretBytes& kmeta);
// Whether a checked record's metadata names `service` (and `username` when
// given), read without building the entry. Unknown when the metadata does not
// open or is not in the shape this program writes: only the whole record can
// tell then.
enum class MetadataMatch { Yes, No, Unknown };
MetadataMatch match_entry_metadata(const RecordView& record, const SecretBytes& kmeta,
                                   std::string_view service, const std::optional<std::string>& username);

}  // namespace tarnu
