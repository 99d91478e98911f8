#include "tarnu/key_slots.h"

#include <limits>

#include "base/errors.h"
#include "tarnu/envelope.h"

namespace tarnu {

namespace {

// Parameters of a password slot, as the derivation reads them.
Json slot_params(const Json& slot) {
  Json params = Json::object();
  for (const char* k : {"time_cost", "memory_cost", "parallelism", "iterations"}) {
    auto it = slot.find(k);
    if (it != slot.end()) params[k] = *it;
  }
  return params;
}

uint64_t param_or(const Json& params, const char* key, uint64_t fallback) {
  const Json& v = json_member(params, key);
  if (v.is_null()) return fallback;
  if (v.is_boolean() || !v.is_number_integer())
    throw ValueError(std::string(key) + " must be an integer");
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  int64_t n = v.get<int64_t>();
  if (n < 0) throw ValueError(std::string(key) + " must not be negative");
  return static_cast<uint64_t>(n);
}

uint32_t u32(uint64_t v, const char* key) {
  if (v > std::numeric_limits<uint32_t>::max()) throw ValueError(std::string(key) + " is too large");
  return static_cast<uint32_t>(v);
}

}  // namespace

SecretBytes _derive_with_secret(std::string_view secret, const Bytes& salt, const std::string& algo,
                                const Json& params) {
  const auto* p = reinterpret_cast<const uint8_t*>(secret.data());
  if (algo == "argon2id")
    return crypto::argon2id(
        p, secret.size(), salt, u32(param_or(params, "time_cost", ARGON2_TIME_COST), "time_cost"),
        u32(param_or(params, "memory_cost", ARGON2_MEMORY_COST), "memory_cost"),
        u32(param_or(params, "parallelism", ARGON2_PARALLELISM), "parallelism"));
  return crypto::pbkdf2_sha256(p, secret.size(), salt,
                               param_or(params, "iterations", PBKDF2_ITERATIONS));
}

SecretBytes _derive_key(std::string_view secret, const Bytes& salt, const std::string& algo,
                        const Json& params) {
  try {
    return _derive_with_secret(secret, salt, algo, params);
  } catch (const std::exception& e) {
    throw TarnuError(std::string("key derivation failed: ") + e.what());
  }
}

Json _wrap_key_slot(const std::string& slot_id, const SecretBytes& wrapping_key,
                    const SecretBytes& key, const Json& params) {
  Bytes nonce = crypto::random_bytes(12);
  Bytes aad = to_bytes("slot:" + slot_id);
  Bytes ct = crypto::aes_gcm_seal(wrapping_key.data(), wrapping_key.size(), nonce, key.data(),
                                  key.size(), aad.data(), aad.size());
  Json slot = Json::object();
  json_append(slot, "id", slot_id);
  json_append(slot, "algo", "argon2id");
  json_append(slot, "salt", "");
  json_append(slot, "nonce", _b64e(nonce));
  json_append(slot, "ciphertext", _b64e(ct));
  if (params.is_object())
    for (const auto& [k, v] : params.items()) slot[k] = v;  // "salt" keeps its place
  return slot;
}

std::optional<SecretBytes> _unwrap_slot(const Json& slot, const SecretBytes& wrapping_key) {
  if (!slot.is_object()) throw ValueError("key slot is not an object");
  const Json& nonce_text = json_member(slot, "nonce");
  const Json& ct_text = json_member(slot, "ciphertext");
  if (!nonce_text.is_string() || !ct_text.is_string())
    throw ValueError("key slot lacks nonce or ciphertext");
  Bytes nonce = _b64d(nonce_text.get_ref<const std::string&>());
  Bytes ct = _b64d(ct_text.get_ref<const std::string&>());
  if (nonce.size() != 12) throw ValueError("key slot nonce must be 12 bytes");
  if (wrapping_key.size() != 32) return std::nullopt;
  Bytes aad = to_bytes("slot:" + json_str(slot, "id"));
  return crypto::aes_gcm_open(wrapping_key.data(), wrapping_key.size(), nonce, ct.data(), ct.size(),
                              aad.data(), aad.size());
}

Json _master_slot(std::string_view password, const std::string& algo, const SecretBytes& vault_key) {
  Bytes salt = crypto::random_bytes(16);
  Json params = Json::object();
  json_append(params, "salt", _b64e(salt));
  if (algo == "argon2id") {
    json_append(params, "time_cost", ARGON2_TIME_COST);
    json_append(params, "memory_cost", ARGON2_MEMORY_COST);
    json_append(params, "parallelism", ARGON2_PARALLELISM);
  } else {
    json_append(params, "iterations", PBKDF2_ITERATIONS);
  }
  SecretBytes wrapping = _derive_key(password, salt, algo, params);
  Json slot = _wrap_key_slot("master", wrapping, vault_key, params);
  slot["algo"] = algo;
  return slot;
}

std::optional<SecretBytes> _open_password_slot(std::string_view password, const Json& slot) {
  Bytes salt;
  try {
    salt = _b64d(json_str(slot, "salt"));
  } catch (const ValueError& e) {
    throw TarnuError(std::string("key derivation failed: ") + e.what());
  }
  SecretBytes wrapping = _derive_key(password, salt, json_str(slot, "algo", "argon2id"), slot_params(slot));
  return _unwrap_slot(slot, wrapping);
}

const Json* find_slot(const Json& slots, const std::string& id) {
  if (!slots.is_array()) return nullptr;
  for (const Json& s : slots)
    if (s.is_object() && s.contains("id") && s["id"] == id) return &s;
  return nullptr;
}

const Json& document_slots(const Json& doc) {
  static const Json empty = Json::array();
  const Json& slots = json_member(doc, "slots");
  return slots.is_null() ? empty : slots;
}

Json replace_slot(const Json& slots, const std::string& id, Json slot) {
  Json out = Json::array();
  if (slots.is_array())
    for (const Json& s : slots)
      if (!(s.is_object() && s.contains("id") && s["id"] == id)) out.push_back(s);
  if (!slot.is_null()) out.push_back(std::move(slot));
  return out;
}

}  // namespace tarnu
