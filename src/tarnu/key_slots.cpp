/*
 * Stores a key inside a JSON slot, encrypted under a second key derived from a password, and reads
 * it back. Creating runs from _master_slot through _derive_key to _wrap_key_slot; opening runs
 * from _open_password_slot through the same _derive_key to _unwrap_slot, so both sides must agree
 * on salt, algorithm, costs and id. Costs pass through bounded(), which fills in defaults and
 * enforces the ceilings. A malformed slot raises ValueError, while a wrong key gives nullopt.
 */
#include "tarnu/key_slots.h"

#include <limits>

#include "base/errors.h"
#include "tarnu/envelope.h"

namespace tarnu {

namespace {

// Parameters of a password slot, as the derivation reads them.
Json slot_params(const Json& slot) {
  // Only members present in the slot are copied, so an absent cost stays absent and later takes
  // its default in param_or.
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
  // A fraction such as 3.0, a boolean or a text is refused rather than converted.
  if (v.is_boolean() || !v.is_number_integer())
    throw ValueError(std::string(key) + " must be an integer");
  // Read without passing through int64_t, so a number above that type's maximum stays huge and
  // meets the ceiling check instead of turning negative.
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  int64_t n = v.get<int64_t>();
  if (n < 0) throw ValueError(std::string(key) + " must not be negative");
  return static_cast<uint64_t>(n);
}

// The parameter, refused above its ceiling (and at zero, which no derivation takes).
uint64_t bounded(const Json& params, const char* key, uint64_t fallback, uint64_t ceiling) {
  const uint64_t v = param_or(params, key, fallback);
  // The ceiling is inclusive: a memory_cost of 2097152 passes and 2097153 throws.
  if (v > ceiling) throw ValueError(std::string(key) + " is above its ceiling of " + std::to_string(ceiling));
  if (v == 0) throw ValueError(std::string(key) + " must be positive");
  return v;
}

uint32_t u32(uint64_t v) {
  // Narrowing loses nothing for values that came through bounded(): the largest Argon2 ceiling is
  // checked here, and the other two are only 32 and 64.
  static_assert(ARGON2_MAX_MEMORY_COST <= std::numeric_limits<uint32_t>::max());
  return static_cast<uint32_t>(v);
}

bool known_algo(const std::string& algo) { return algo == "argon2id" || algo == "pbkdf2"; }

}  // namespace

SecretBytes _derive_with_secret(std::string_view secret, const Bytes& salt, const std::string& algo,
                                const Json& params) {
  const auto* p = reinterpret_cast<const uint8_t*>(secret.data());
  if (algo == "argon2id") {
    const uint64_t t = bounded(params, "time_cost", ARGON2_TIME_COST, ARGON2_MAX_TIME_COST);
    const uint64_t m = bounded(params, "memory_cost", ARGON2_MEMORY_COST, ARGON2_MAX_MEMORY_COST);
    const uint64_t par = bounded(params, "parallelism", ARGON2_PARALLELISM, ARGON2_MAX_PARALLELISM);
    return crypto::argon2id(p, secret.size(), salt, u32(t), u32(m), u32(par));
  }
  // Every name other than "argon2id" lands here, so names must be checked earlier, as
  // _open_password_slot does.
  const uint64_t n = bounded(params, "iterations", PBKDF2_ITERATIONS, PBKDF2_MAX_ITERATIONS);
  return crypto::pbkdf2_sha256(p, secret.size(), salt, n);
}

SecretBytes _derive_key(std::string_view secret, const Bytes& salt, const std::string& algo,
                        const Json& params) {
  // A ValueError from bounded() also becomes TarnuError here, so a caller that must report a
  // damaged slot as ValueError has to check the parameters first.
  try {
    return _derive_with_secret(secret, salt, algo, params);
  } catch (const std::exception& e) {
    throw TarnuError(std::string("key derivation failed: ") + e.what());
  }
}

Json _wrap_key_slot(const std::string& slot_id, const SecretBytes& wrapping_key,
                    const SecretBytes& key, const Json& params) {
  // Drawn anew for each wrap, because GCM breaks down when a nonce repeats under one key;
  // _unwrap_slot insists on the same 12 bytes.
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
  // Members of params overwrite those of the same name, so params must not carry an id, nonce or
  // ciphertext.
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
  // A key of the wrong length is reported like a failed tag, not as a malformed slot.
  if (wrapping_key.size() != 32) return std::nullopt;
  // Must equal the associated data built in _wrap_key_slot, "slot:master" for the master slot, or
  // the tag fails.
  Bytes aad = to_bytes("slot:" + json_str(slot, "id"));
  return crypto::aes_gcm_open(wrapping_key.data(), wrapping_key.size(), nonce, ct.data(), ct.size(),
                              aad.data(), aad.size());
}

Json _master_slot(std::string_view password, const std::string& algo, const SecretBytes& vault_key) {
  Bytes salt = crypto::random_bytes(SLOT_SALT_BYTES);
  // One object feeds both the derivation and the stored slot, so the slot records exactly the salt
  // and costs its key came from.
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
  // Replaces the "argon2id" that _wrap_key_slot writes; otherwise a pbkdf2 slot would be opened
  // with the wrong derivation.
  slot["algo"] = algo;
  return slot;
}

std::optional<SecretBytes> _open_password_slot(std::string_view password, const Json& slot,
                                               bool* weaker) {
  // Everything the file decides is checked before the derivation runs: a slot
  // that asks for more than the ceilings, or cannot be read, is damaged.
  if (!slot.is_object()) throw ValueError("key slot is not an object");
  const Json& algo_value = json_member(slot, "algo");
  if (!algo_value.is_null() && !algo_value.is_string())
    throw ValueError("key slot algorithm is not a text");
  const std::string algo = json_str(slot, "algo", "argon2id");
  if (!known_algo(algo)) throw ValueError("unknown key slot algorithm");
  const Json& salt_value = json_member(slot, "salt");
  if (!salt_value.is_null() && !salt_value.is_string()) throw ValueError("key slot salt is not a text");
  const Bytes salt = _b64d(json_str(slot, "salt"));
  const Json params = slot_params(slot);
  // The results are dropped; the calls matter for their ValueError, which _derive_key would turn
  // into TarnuError.
  if (algo == "argon2id") {
    bounded(params, "time_cost", ARGON2_TIME_COST, ARGON2_MAX_TIME_COST);
    bounded(params, "memory_cost", ARGON2_MEMORY_COST, ARGON2_MAX_MEMORY_COST);
    bounded(params, "parallelism", ARGON2_PARALLELISM, ARGON2_MAX_PARALLELISM);
  } else {
    bounded(params, "iterations", PBKDF2_ITERATIONS, PBKDF2_MAX_ITERATIONS);
  }
  // Written before the unwrap, so it is set even if the password turns out wrong, but left
  // untouched when a check above throws. Absent costs count as the defaults and are not weaker; a
  // time_cost of 2 against 3, or an 8-byte salt, is. Parallelism is not compared.
  if (weaker) {
    *weaker = salt.size() < SLOT_SALT_BYTES ||
              (algo == "argon2id"
                   ? param_or(params, "time_cost", ARGON2_TIME_COST) < ARGON2_TIME_COST ||
                         param_or(params, "memory_cost", ARGON2_MEMORY_COST) < ARGON2_MEMORY_COST
                   : param_or(params, "iterations", PBKDF2_ITERATIONS) < PBKDF2_ITERATIONS);
  }
  SecretBytes wrapping = _derive_key(password, salt, algo, params);
  return _unwrap_slot(slot, wrapping);
}

// The pointer refers into `slots`, so it lasts only as long as that list stays alive and
// unmodified.
const Json* find_slot(const Json& slots, const std::string& id) {
  if (!slots.is_array()) return nullptr;
  for (const Json& s : slots)
    if (s.is_object() && s.contains("id") && s["id"] == id) return &s;
  return nullptr;
}

const Json& document_slots(const Json& doc) {
  // Static so that the returned reference outlives the call.
  static const Json empty = Json::array();
  const Json& slots = json_member(doc, "slots");
  return slots.is_null() ? empty : slots;
}

// With ids a, master, b, replacing master gives a, b, master; a null slot turns the call into a
// plain removal. Elements that are not objects are carried over.
Json replace_slot(const Json& slots, const std::string& id, Json slot) {
  Json out = Json::array();
  if (slots.is_array())
    for (const Json& s : slots)
      if (!(s.is_object() && s.contains("id") && s["id"] == id)) out.push_back(s);
  if (!slot.is_null()) out.push_back(std::move(slot));
  return out;
}

}  // namespace tarnu
