// Writes a vault in the older format 2 with N realistic entries, for the
// migration benchmark:
//   make_v2_vault PATH N PASSWORD
// Format 2 kept every entry in one blob under the vault key (associated data
// "TNVLT") and a master slot like today's, made here with the default
// Argon2id costs, so the migration's unlock derives exactly what a v3 unlock
// does. This program no longer writes format 2 anywhere else.
#include <cstdlib>
#include <iostream>

#include "base/fileio.h"
#include "crypto/crypto.h"
#include "tarnu/envelope.h"
#include "tarnu/key_slots.h"

using namespace tarnu;

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: make_v2_vault PATH N PASSWORD\n";
    return 2;
  }
  try {
    const std::string password = argv[3];
    const long n = std::atol(argv[2]);
    const SecretBytes vault_key = crypto::random_key(32);

    Json master_params = Json::object();
    const Bytes salt = crypto::random_bytes(SLOT_SALT_BYTES);
    json_append(master_params, "salt", _b64e(salt));
    json_append(master_params, "time_cost", ARGON2_TIME_COST);
    json_append(master_params, "memory_cost", ARGON2_MEMORY_COST);
    json_append(master_params, "parallelism", ARGON2_PARALLELISM);
    const SecretBytes wrapping = _derive_key(password, salt, "argon2id", master_params);
    Json slots = Json::array({_wrap_key_slot("master", wrapping, vault_key, master_params)});

    const int64_t now = _now();
    Json entries = Json::array();
    for (long i = 0; i < n; ++i) {
      const std::string s = "service-" + std::to_string(i) + ".example.com";
      Json e = Json::object();
      json_append(e, "id", crypto::uuid4_hex());
      json_append(e, "service", s);
      json_append(e, "username", "user" + std::to_string(i) + "@example.com");
      json_append(e, "password", crypto::b64encode(crypto::random_bytes(15)));
      json_append(e, "url", "https://" + s + "/login");
      json_append(e, "notes", "Account number " + std::to_string(i * 7919) + ".");
      json_append(e, "totp_secret", "");
      json_append(e, "tags", Json::array({"work", "bench"}));
      json_append(e, "favourite", false);
      json_append(e, "created", now);
      json_append(e, "updated", now);
      json_append(e, "password_set_at", now);
      json_append(e, "rotate_days", nullptr);
      entries.push_back(std::move(e));
    }
    Json contents = Json::object();
    json_append(contents, "entries", std::move(entries));
    const std::string plain = dumps(contents);
    const Bytes nonce = crypto::random_bytes(12);
    const Bytes aad = to_bytes("TNVLT");
    const Bytes sealed =
        crypto::aes_gcm_seal(vault_key.data(), vault_key.size(), nonce,
                             reinterpret_cast<const uint8_t*>(plain.data()), plain.size(), aad.data(),
                             aad.size());
    Json doc = Json::object();
    json_append(doc, "format", "TNVLT");
    json_append(doc, "version", 2);
    json_append(doc, "slots", std::move(slots));
    json_append(doc, "nonce", _b64e(nonce));
    json_append(doc, "ciphertext", _b64e(sealed));
    write_private_file(argv[1], dumps(doc));
  } catch (const std::exception& e) {
    std::cerr << "make_v2_vault: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
