// Reader of format-1 vault files: any JSON document without the "TNVLT"
// token. Such a file held a plain map of service names to passwords, encrypted
// under a key derived straight from the master password with the file's salt
// and this program's default costs (the file stores none), with no associated
// data and, optionally, a verifier of that key. It is turned into a v3 vault
// on its first unlock.

#include <string_view>

#include "tarnu/envelope.h"
#include "tarnu/internal.h"
#include "tarnu/key_slots.h"

namespace tarnu {

namespace {

constexpr std::string_view kVerifierLabel = "tarnu-verifier-v1";

// The members a format-1 file must have, decoded.
struct V1Fields {
  Bytes salt, nonce, ciphertext;
  std::string algo;
  std::optional<std::string> verifier;
};

V1Fields read_fields(const Json& document) {
  auto text = [&](const char* key) -> const std::string& {
    const Json& v = json_member(document, key);
    if (!v.is_string()) throw ValueError(std::string(key) + " is not a text");
    return v.get_ref<const std::string&>();
  };
  V1Fields f;
  try {
    f.salt = _b64d(text("salt"));
    f.nonce = _b64d(text("nonce"));
    f.ciphertext = _b64d(text("ciphertext"));
    const Json& algo = json_member(document, "algo");
    f.algo = algo.is_null() ? std::string("argon2id") : text("algo");
    if (!json_member(document, "verifier").is_null()) f.verifier = text("verifier");
  } catch (const ValueError&) {
    throw VaultCorrupt("legacy vault is missing fields");
  }
  // The old program sealed with 12-byte nonces only; anything else cannot be
  // one of its files.
  if (f.nonce.size() != 12) throw VaultCorrupt("legacy vault is missing fields");
  return f;
}

}  // namespace

void _unlock_legacy(EngineState& s, const Json& document) {
  const V1Fields f = read_fields(document);
  // Any name other than "argon2id" selects PBKDF2, as for a slot.
  const SecretBytes key = _derive_key(s.secret_input, f.salt, f.algo, Json::object());

  if (f.verifier) {
    // A verifier tells a wrong password apart from a damaged file before any
    // decryption is tried.
    const SecretBytes mac =
        crypto::hmac_sha256(key.data(), key.size(), reinterpret_cast<const uint8_t*>(kVerifierLabel.data()),
                            kVerifierLabel.size());
    if (!crypto::ct_equal(_b64e(mac), *f.verifier))
      throw WrongPassword("master password does not match this vault");
  }
  const std::optional<SecretBytes> plain =
      crypto::aes_gcm_open(key.data(), key.size(), f.nonce, f.ciphertext.data(),
                           f.ciphertext.size(), nullptr, 0);
  if (!plain) {
    if (f.verifier) throw VaultCorrupt("legacy vault failed to decrypt");
    throw WrongPassword("master password does not match this vault");
  }
  Json map;
  try {
    map = json_loads(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
  } catch (const std::exception&) {
    throw VaultCorrupt("legacy vault plaintext is not valid JSON");
  }
  if (!map.is_object())
    throw VaultCorrupt("legacy vault plaintext is not a map of service names to passwords");

  // One entry per service, in the map's order, dated now.
  std::vector<Json> entries;
  entries.reserve(map.size());
  for (const auto& [service, password] : map.items()) {
    Json fields = Json::object();
    json_append(fields, "password", json_text(password));
    entries.push_back(make_entry(service, fields));
  }
  for (auto& [service, password] : map.items())
    if (password.is_string()) {
      auto& p = password.get_ref<std::string&>();
      secure_wipe(p.data(), p.capacity());
    }

  VaultData data;
  data.vault_key = crypto::random_key(32);
  data.slots = Json::array({_master_slot(s.secret_input, s.algo, *data.vault_key)});
  data.entries = EntryList(std::move(entries));
  s.legacy = true;
  _migrate_to_v3(s, std::move(data), 1);
}

}  // namespace tarnu
