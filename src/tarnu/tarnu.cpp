#include "tarnu/tarnu.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <limits>
#include <thread>

#include "tarnu/vault_lock.h"
#include "base/fileio.h"
#include "json/json_dom.h"
#include "tarnu/vault_document.h"

#include <simdjson.h>

namespace tarnu {

namespace {


const Json& member_or_null(const Json& obj, const char* key) {
  static const Json null_value;
  if (!obj.is_object()) return null_value;
  auto it = obj.find(key);
  return it == obj.end() ? null_value : *it;
}

Json tags_list(const Json& v) {
  Json out = Json::array();
  if (v.is_array())
    for (const auto& t : v) out.push_back(json_text(t));
  return out;
}

std::optional<int64_t> int_member(const Json& obj, const char* key) {
  Json v = _as_int_or_null(member_or_null(obj, key));
  if (v.is_null()) return std::nullopt;
  return v.get<int64_t>();
}

Bytes digest_of(std::string_view bytes) {
  return crypto::sha256(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

SecretBytes b64_key(const Json& v, const char* what) {
  if (!v.is_string()) throw ValueError(std::string(what) + " is missing");
  Bytes raw = _b64d(v.get_ref<const std::string&>());
  SecretBytes key(raw.begin(), raw.end());
  secure_wipe(raw.data(), raw.size());
  return key;
}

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
  if (!params.is_object()) return fallback;
  auto it = params.find(key);
  if (it == params.end() || it->is_null()) return fallback;
  if (it->is_boolean() || !it->is_number_integer())
    throw ValueError(std::string(key) + " must be an integer");
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  int64_t v = it->get<int64_t>();
  if (v < 0) throw ValueError(std::string(key) + " must not be negative");
  return static_cast<uint64_t>(v);
}

uint32_t u32(uint64_t v, const char* key) {
  if (v > std::numeric_limits<uint32_t>::max()) throw ValueError(std::string(key) + " is too large");
  return static_cast<uint32_t>(v);
}

}  // namespace

// ---------------------------------------------------------------- records

Json _as_int_or_null(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return nullptr;
    case Json::value_t::boolean: return v.get<bool>() ? 1 : 0;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return v.get<int64_t>();
    case Json::value_t::number_float: {
      double d = v.get<double>();
      if (!std::isfinite(d) || std::fabs(d) > 9.2e18) throw ValueError("cannot read " + dumps(v) + " as an integer");
      return static_cast<int64_t>(std::trunc(d));
    }
    case Json::value_t::string: {
      const std::string& s = v.get_ref<const std::string&>();
      std::size_t b = s.find_first_not_of(" \t\n\r\f\v");
      std::size_t e = s.find_last_not_of(" \t\n\r\f\v");
      if (b != std::string::npos) {
        std::string t = s.substr(b, e - b + 1);
        errno = 0;
        char* end = nullptr;
        long long n = std::strtoll(t.c_str(), &end, 10);
        if (errno == 0 && end != nullptr && *end == '\0' && !t.empty() &&
            t.find_first_of("0123456789") != std::string::npos)
          return static_cast<int64_t>(n);
      }
      throw ValueError("invalid literal for int() with base 10: " + repr(s));
    }
    default: throw ValueError("cannot read " + dumps(v) + " as an integer");
  }
}

namespace {

Json build_entry(const std::string& service, const Json& fields, std::string id, int64_t now) {
  Json e = Json::object();
  json_append(e, "id", std::move(id));
  json_append(e, "service", service);
  json_append(e, "username", json_text(member_or_null(fields, "username")));
  json_append(e, "password", json_text(member_or_null(fields, "password")));
  json_append(e, "url", json_text(member_or_null(fields, "url")));
  json_append(e, "notes", json_text(member_or_null(fields, "notes")));
  json_append(e, "totp_secret", json_text(member_or_null(fields, "totp_secret")));
  json_append(e, "tags", tags_list(member_or_null(fields, "tags")));
  json_append(e, "favourite", json_truthy(member_or_null(fields, "favourite")));
  json_append(e, "created", now);
  json_append(e, "updated", now);
  json_append(e, "password_set_at", now);
  json_append(e, "rotate_days", nullptr);
  return e;
}

}  // namespace

Json make_entry(const std::string& service, const Json& fields) {
  Json e = build_entry(service, fields, crypto::uuid4_hex(), _now());
  if (fields.is_object()) {
    static const char* standard[] = {"service", "username", "password", "url",
                                     "notes", "totp_secret", "tags", "favourite"};
    for (const auto& [k, v] : fields.items()) {
      bool is_standard = false;
      for (const char* s : standard) is_standard = is_standard || k == s;
      if (!is_standard && !e.contains(k)) e[k] = v;
    }
  }
  return e;
}

Json _normalize_entry_with_id(const Json& raw, const std::string& id) {
  Json e = build_entry(json_text(member_or_null(raw, "service")), raw, id, _now());
  for (const char* k : {"created", "updated"})
    if (raw.is_object() && raw.contains(k)) e[k] = raw[k];
  Json set_at = member_or_null(raw, "password_set_at");
  if (set_at.is_null()) set_at = member_or_null(raw, "created");
  e["password_set_at"] = _as_int_or_null(set_at);
  e["rotate_days"] = _as_int_or_null(member_or_null(raw, "rotate_days"));
  return e;
}

Json _normalize_entry(const Json& raw) {
  const Json& id = member_or_null(raw, "id");
  Json e = _normalize_entry_with_id(raw, id.is_null() ? crypto::uuid4_hex() : std::string());
  if (!id.is_null()) e["id"] = id;
  return e;
}

// ---------------------------------------------------------------- construction

Tarnu::Tarnu(std::string master_password, std::string algo_name, std::string path) {
  if (master_password.empty()) throw ValueError("master password must be a non-empty string");
  if (!is_valid_utf8(master_password)) throw ValueError("master password is not valid UTF-8 text");
  if (utf8_length(master_password) < MIN_MASTER_PASSWORD_LENGTH)
    throw ValueError("master password must be at least " +
                     std::to_string(MIN_MASTER_PASSWORD_LENGTH) + " characters");
  if (algo_name != "argon2id" && algo_name != "pbkdf2")
    throw ValueError("unsupported KDF algorithm: " + repr(algo_name));
  secret_input = std::move(master_password);
  algo = std::move(algo_name);
  _vault_file = std::move(path);
}

Tarnu::Tarnu(Unchecked, std::string master_password, std::string algo_name, std::string path)
    : _vault_file(std::move(path)), secret_input(std::move(master_password)), algo(std::move(algo_name)) {}

Tarnu::~Tarnu() {
  secure_wipe(secret_input.data(), secret_input.capacity());
  if (_entries)
    for (auto& e : *_entries) {
      auto it = e.find("password");
      if (it != e.end() && it->is_string()) {
        auto& s = it->get_ref<std::string&>();
        secure_wipe(s.data(), s.capacity());
      }
    }
}

void Tarnu::hold_vault_lock() {
  if (!_held_lock) _held_lock = std::make_unique<VaultLock>(_vault_file);
}

void Tarnu::_require_human(const std::string& action) const {
  if (_principal && *_principal != "human")
    throw PermissionError("agent sessions cannot perform " + action);
}

// ---------------------------------------------------------------- key slots

SecretBytes Tarnu::_derive_with_secret(const uint8_t* secret, std::size_t n, const Bytes& salt,
                                       const std::string& algo_name, const Json& params) {
  if (algo_name == "argon2id") {
    return crypto::argon2id(
        secret, n, salt, u32(param_or(params, "time_cost", ARGON2_TIME_COST), "time_cost"),
        u32(param_or(params, "memory_cost", ARGON2_MEMORY_COST), "memory_cost"),
        u32(param_or(params, "parallelism", ARGON2_PARALLELISM), "parallelism"));
  }
  return crypto::pbkdf2_sha256(secret, n, salt, param_or(params, "iterations", PBKDF2_ITERATIONS));
}

SecretBytes Tarnu::_derive_key(const Bytes& salt, const std::string& algo_name, const Json& params) {
  try {
    return _derive_with_secret(reinterpret_cast<const uint8_t*>(secret_input.data()),
                               secret_input.size(), salt, algo_name, params);
  } catch (const std::exception& e) {
    throw TarnuError(std::string("key derivation failed: ") + e.what());
  }
}

Json Tarnu::_wrap_key_slot(const std::string& slot_id, const SecretBytes& wrapping_key,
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

Json Tarnu::_make_slot(const std::string& slot_id, const SecretBytes& wrapping_key,
                       const Json& params) {
  if (!_vault_key) throw TarnuError("vault is locked");
  return _wrap_key_slot(slot_id, wrapping_key, *_vault_key, params);
}

Json Tarnu::_master_slot() {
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
  SecretBytes wrapping = _derive_key(salt, algo, params);
  Json slot = _make_slot("master", wrapping, params);
  slot["algo"] = algo;
  return slot;
}

std::optional<SecretBytes> Tarnu::_unwrap_slot(const Json& slot, const SecretBytes& wrapping_key) {
  if (!slot.is_object()) throw ValueError("key slot is not an object");
  auto nonce = _b64d(json_str(slot, "nonce"));
  auto it = slot.find("ciphertext");
  if (it == slot.end() || !it->is_string() || !slot.contains("nonce") || !slot["nonce"].is_string())
    throw ValueError("key slot lacks nonce or ciphertext");
  Bytes ct = _b64d(it->get_ref<const std::string&>());
  if (nonce.size() != 12) throw ValueError("key slot nonce must be 12 bytes");
  if (wrapping_key.size() != 32) return std::nullopt;
  Bytes aad = to_bytes("slot:" + json_str(slot, "id"));
  auto pt = crypto::aes_gcm_open(wrapping_key.data(), wrapping_key.size(), nonce, ct.data(),
                                 ct.size(), aad.data(), aad.size());
  if (!pt) return std::nullopt;
  SecretBytes key(pt->begin(), pt->end());
  secure_wipe(pt->data(), pt->size());
  return key;
}

std::optional<SecretBytes> Tarnu::_open_password_slot(const Json& slot) {
  Bytes salt;
  try {
    salt = _b64d(json_str(slot, "salt"));
  } catch (const ValueError& e) {
    throw TarnuError(std::string("key derivation failed: ") + e.what());
  }
  std::string slot_algo = json_str(slot, "algo", "argon2id");
  SecretBytes wrapping = _derive_key(salt, slot_algo, slot_params(slot));
  return _unwrap_slot(slot, wrapping);
}

// ---------------------------------------------------------------- unlock

std::vector<Json>& Tarnu::_require_unlocked() {
  unlock();
  return *_entries;
}

namespace {

// The vault file's text, or nullopt when there is none; unreadable files are
// damaged vaults as far as the user is concerned.
std::optional<std::string> read_vault_text(const std::string& path) {
  try {
    return read_file(path);
  } catch (const FileError& e) {
    throw VaultCorrupt("vault file is not readable JSON: " + e.reason());
  }
}

}  // namespace

Json Tarnu::_read_raw_file() {
  std::optional<std::string> text = read_vault_text(_vault_file);
  if (!text) throw VaultMissing("no vault file at " + _vault_file);
  Json doc;
  try {
    doc = json_loads(*text);
  } catch (const JsonParseError& e) {
    throw VaultCorrupt(std::string("vault file is not readable JSON: ") + e.what());
  }
  _disk_digest = digest_of(*text);
  return doc;
}

const std::vector<Json>& Tarnu::unlock() {
  if (_entries) return *_entries;
  std::optional<std::string> text = read_vault_text(_vault_file);
  if (!text) {
    _create_vault();
    return *_entries;
  }
  Bytes digest = digest_of(*text);
  std::optional<VaultDocument> doc;
  try {
    doc.emplace(std::move(*text));
  } catch (const JsonParseError& e) {
    throw VaultCorrupt(std::string("vault file is not readable JSON: ") + e.what());
  }
  _disk_digest = std::move(digest);
  const Json& head = doc->header();
  if (head.is_object() && head.contains("format") && head["format"] == VAULT_FORMAT) {
    const Json& version = head.contains("version") ? head["version"] : Json();
    if (version.is_number_integer() && version.get<int64_t>() == 3)
      return _unlock_v3(head, doc->records(),
                        [&](std::size_t i) { return doc->record_json(i); });
    if (version.is_number_integer() && version.get<int64_t>() == 2) return _unlock_v2(doc->full());
    throw VaultCorrupt("unsupported vault version: " + repr(version));
  }
  return _unlock_v1(doc->full());
}

void Tarnu::_create_vault() {
  std::optional<VaultLock> lock;
  if (!_held_lock) lock.emplace(_vault_file);
  // Another process may have created the vault while this one was waiting.
  if (path_exists(_vault_file)) throw VaultChanged(VAULT_CHANGED_MESSAGE);
  _disk_digest.reset();
  _vault_key = crypto::random_key(32);
  _slots = Json::array({_master_slot()});
  std::vector<Json> entries;
  _legacy = false;
  _agents = Json::object();
  _audit_head.clear();
  _init_v3_material(entries);
  _principal = "human";
  _entries = std::move(entries);
  try {
    _persist();
  } catch (...) {
    _entries.reset();
    throw;
  }
}

std::vector<Json>& Tarnu::_unlock_v3(const Json& doc, const std::vector<RecordView>& records,
                                     const std::function<Json(std::size_t)>& record_json) {
  const Json* master = nullptr;
  if (doc.contains("slots") && doc["slots"].is_array())
    for (const auto& s : doc["slots"])
      if (s.is_object() && s.contains("id") && s["id"] == "master") {
        master = &s;
        break;
      }
  if (master == nullptr) throw VaultCorrupt("vault has no master slot");
  std::optional<SecretBytes> vk;
  try {
    vk = _open_password_slot(*master);
  } catch (const TarnuError&) {
    throw;
  } catch (const std::exception&) {
    throw VaultCorrupt("vault has a damaged master slot");
  }
  if (!vk || vk->size() != 32) throw WrongPassword("master password does not match this vault");
  _vault_key = std::move(*vk);
  _slots = doc["slots"];
  std::vector<Json> entries = _decrypt_records(doc, records, record_json);
  _legacy = false;
  _principal = "human";
  _finish_human_unlock(std::move(entries));
  return *_entries;
}

std::vector<Json>& Tarnu::_unlock_v2(const Json&) {
  throw VaultCorrupt("vault format v2 cannot be opened by this version yet");
}

std::vector<Json>& Tarnu::_unlock_v1(const Json&) {
  throw VaultCorrupt("not a Tarnu vault file");
}

void Tarnu::_load_core(const Json& core) {
  if (!core.is_object()) throw ValueError("core is not an object");
  auto obj_or_empty = [&](const char* k) {
    const Json& v = member_or_null(core, k);
    return v.is_object() ? v : Json::object();
  };
  auto text_or_empty = [&](const char* k) { return json_str(core, k); };

  _agents = obj_or_empty("agents");
  _audit_head = text_or_empty("audit_head");
  _kmeta = b64_key(member_or_null(core, "kmeta"), "kmeta");
  _deks.clear();
  const Json deks = obj_or_empty("deks");
  for (const auto& [id, keys] : deks.items()) {
    EntryKeys k{b64_key(member_or_null(keys, "pw"), "entry key"), std::nullopt};
    const Json& totp = member_or_null(keys, "totp");
    if (totp.is_string() && !totp.get_ref<const std::string&>().empty())
      k.totp = b64_key(totp, "entry totp key");
    _deks.set(id, std::move(k));
  }
  _origins.clear();
  const Json origins = obj_or_empty("origins");
  for (const auto& [id, v] : origins.items()) _origins.set(id, json_text(v));
  _entry_hashes.clear();
  const Json hashes = obj_or_empty("entry_hashes");
  for (const auto& [id, v] : hashes.items()) _entry_hashes.set(id, json_text(v));
  _inbox_priv = b64_key(member_or_null(core, "inbox_priv"), "inbox_priv");
  _vault_id = text_or_empty("vault_id");
  _anchor_seq = int_member(core, "anchor_seq").value_or(0);
  _retired_audit_keys = obj_or_empty("retired_audit_keys");
  _retired_pending_keys = obj_or_empty("retired_pending_keys");
  _audit_mac_since = int_member(core, "audit_mac_since").value_or(0);
  _devices = obj_or_empty("devices");
  _pairings = obj_or_empty("pairings");
  const Json& brp = member_or_null(core, "backup_recovery_pub");
  if (brp.is_string() && !brp.get_ref<const std::string&>().empty())
    _backup_recovery_pub = _b64d(brp.get_ref<const std::string&>());
  else
    _backup_recovery_pub.reset();
  const Json& settings = member_or_null(core, "settings");
  if (settings.is_object() && settings.contains("default_rotate_days"))
    _settings = Json{{"default_rotate_days", _as_int_or_null(settings["default_rotate_days"])}};
  else
    _settings = Json{{"default_rotate_days", DEFAULT_ROTATE_DAYS}};
}

void Tarnu::_load_core_text(std::string_view text) {
  // The three per-entry maps hold three members per entry; reading them from
  // the parsed text straight into the registries avoids building a JSON value
  // for each of tens of thousands of members first. Anything not in the shape
  // this program writes goes through the general reader instead.
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (auto err = parser.parse(text.data(), text.size()).get(root))
    throw JsonParseError(simdjson::error_message(err));
  simdjson::dom::object core;
  if (root.get(core)) return _load_core(json_from_dom(root));
  Json rest = Json::object();
  OrderedMap<EntryKeys> deks;
  OrderedMap<std::string> origins, hashes;
  bool plain_shape = true;
  auto text_map = [&](simdjson::dom::element el, OrderedMap<std::string>& into) {
    simdjson::dom::object obj;
    if (el.get(obj)) return false;
    for (auto kv : obj) {
      std::string_view v;
      if (kv.value.get(v)) return false;
      into.set(std::string(kv.key), std::string(v));
    }
    return true;
  };
  for (auto kv : core) {
    if (kv.key == "deks") {
      simdjson::dom::object obj;
      if (kv.value.get(obj)) {
        plain_shape = false;
        break;
      }
      for (auto d : obj) {
        std::string_view pw;
        simdjson::dom::element totp;
        if (d.value["pw"].get(pw) || d.value["totp"].get(totp)) {
          plain_shape = false;
          break;
        }
        EntryKeys k{b64_key(Json(std::string(pw)), "entry key"), std::nullopt};
        std::string_view t;
        if (!totp.is_null()) {
          if (totp.get(t)) {
            plain_shape = false;
            break;
          }
          if (!t.empty()) k.totp = b64_key(Json(std::string(t)), "entry totp key");
        }
        deks.set(std::string(d.key), std::move(k));
      }
      if (!plain_shape) break;
    } else if (kv.key == "origins") {
      if (!(plain_shape = text_map(kv.value, origins))) break;
    } else if (kv.key == "entry_hashes") {
      if (!(plain_shape = text_map(kv.value, hashes))) break;
    } else {
      rest[std::string(kv.key)] = json_from_dom(kv.value);
    }
  }
  if (!plain_shape) return _load_core(json_from_dom(root));
  _load_core(rest);
  _deks = std::move(deks);
  _origins = std::move(origins);
  _entry_hashes = std::move(hashes);
}

Json Tarnu::_core_dict() {
  Json deks = Json::object();
  for (const auto& [id, k] : _deks) {
    Json pair = Json::object();
    json_append(pair, "pw", _b64e(k.pw));
    json_append(pair, "totp", k.totp ? Json(_b64e(*k.totp)) : Json(nullptr));
    json_append(deks, id, std::move(pair));
  }
  Json origins = Json::object();
  for (const auto& [id, v] : _origins) json_append(origins, id, v);
  Json hashes = Json::object();
  for (const auto& [id, v] : _entry_hashes) json_append(hashes, id, v);
  Json core = Json::object();
  json_append(core, "agents", _agents);
  json_append(core, "audit_head", _audit_head);
  json_append(core, "kmeta", _b64e(*_kmeta));
  json_append(core, "deks", std::move(deks));
  json_append(core, "origins", std::move(origins));
  json_append(core, "entry_hashes", std::move(hashes));
  json_append(core, "inbox_priv", _b64e(*_inbox_priv));
  json_append(core, "vault_id", _vault_id);
  json_append(core, "anchor_seq", _anchor_seq);
  json_append(core, "retired_audit_keys", _retired_audit_keys);
  json_append(core, "retired_pending_keys", _retired_pending_keys);
  json_append(core, "audit_mac_since", _audit_mac_since);
  json_append(core, "devices", _devices);
  json_append(core, "pairings", _pairings);
  json_append(core, "backup_recovery_pub",
              _backup_recovery_pub ? Json(_b64e(*_backup_recovery_pub)) : Json(nullptr));
  Json settings = Json::object();
  json_append(settings, "default_rotate_days", member_or_null(_settings, "default_rotate_days"));
  json_append(core, "settings", std::move(settings));
  return core;
}

std::string Tarnu::_entry_hash(const Json& record) {
  crypto::Sha256 h;
  h.update("entryhash:v3");
  for (const char* k : {"meta", "secret", "totp"}) {
    const Json& blob = member_or_null(record, k);
    if (blob.is_null()) {
      static constexpr uint8_t none[] = {0, 'n', 'o', 'n', 'e', 0};
      h.update(none, sizeof none);
      continue;
    }
    BlobParts parts = blob_parts(blob);
    h.update(parts.nonce.data(), parts.nonce.size());
    h.update(parts.ciphertext.data(), parts.ciphertext.size());
  }
  return crypto::hex(h.finish());
}

std::vector<Json> Tarnu::_decrypt_v3_contents(const Json& doc) {
  // Callers that already hold the document (the recovery unlock) go through the
  // same reader as a file: one way of visiting records, not two.
  VaultDocument file(dumps(doc));
  return _decrypt_records(file.header(), file.records(),
                          [&](std::size_t i) { return file.record_json(i); });
}

namespace {

// Decoded blob: nonce and ciphertext, or nothing for a null member.
struct OpenedBlob {
  bool null = true;
  Bytes nonce;
  Bytes ciphertext;
};

OpenedBlob decode_blob(const BlobView& v) {
  OpenedBlob b;
  if (v.null) return b;
  if (!v.valid) throw ValueError("malformed blob");
  b.null = false;
  b.nonce = _b64d(v.nonce);
  b.ciphertext = _b64d(v.ciphertext);
  return b;
}

void hash_blob(crypto::Sha256& h, const OpenedBlob& b) {
  if (b.null) {
    static constexpr uint8_t none[] = {0, 'n', 'o', 'n', 'e', 0};
    h.update(none, sizeof none);
    return;
  }
  h.update(b.nonce.data(), b.nonce.size());
  h.update(b.ciphertext.data(), b.ciphertext.size());
}

// Decrypts one blob; the plaintext bytes (wiped by the caller).
Bytes open_plain(const SecretBytes& key, const OpenedBlob& b, std::string_view kind,
                 std::string_view id) {
  if (b.nonce.size() != 12) throw ValueError("bad nonce");
  Bytes aad = _aad(kind, id);
  auto pt = crypto::aes_gcm_open(key.data(), key.size(), b.nonce, b.ciphertext.data(),
                                 b.ciphertext.size(), aad.data(), aad.size());
  if (!pt) throw InvalidTag();
  return std::move(*pt);
}

Json parse_object(const Bytes& plain) {
  Json v = json_loads(std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()));
  if (!v.is_object()) throw ValueError("record is not an object");
  return v;
}

Json open_json(const SecretBytes& key, const OpenedBlob& b, std::string_view kind,
               std::string_view id) {
  Bytes plain = open_plain(key, b, kind, id);
  Json v = parse_object(plain);
  secure_wipe(plain.data(), plain.size());
  return v;
}

// Builds the entry straight from the two plaintexts when they have exactly the
// shape this program writes (the seven metadata members and the four secret
// members, with their usual types); returns false for anything else, which
// then takes the general normalising path. Same result, without building two
// intermediate JSON values per entry.
bool entry_from_written_shape(const Bytes& meta_text, const Bytes& secret_text,
                              const std::string& id, Json& out) {
  thread_local simdjson::dom::parser meta_parser, secret_parser;
  simdjson::dom::object meta, secret;
  if (meta_parser.parse(meta_text.data(), meta_text.size()).get(meta) ||
      secret_parser.parse(secret_text.data(), secret_text.size()).get(secret))
    return false;
  if (meta.size() != 7 || secret.size() != 4) return false;
  std::string_view service, username, url, password, notes;
  simdjson::dom::array tags;
  bool favourite = false;
  int64_t created = 0, updated = 0;
  if (meta["service"].get(service) || meta["username"].get(username) || meta["url"].get(url) ||
      meta["tags"].get(tags) || meta["favourite"].get(favourite) ||
      meta["created"].get(created) || meta["updated"].get(updated) ||
      secret["password"].get(password) || secret["notes"].get(notes))
    return false;
  auto int_or_null = [&](const char* key, Json& v) {
    simdjson::dom::element el;
    if (secret[key].get(el)) return false;
    if (el.is_null()) {
      v = nullptr;
      return true;
    }
    int64_t n;
    if (el.get(n)) return false;
    v = n;
    return true;
  };
  Json set_at, rotate_days;
  if (!int_or_null("password_set_at", set_at) || !int_or_null("rotate_days", rotate_days))
    return false;
  Json tag_list = Json::array();
  for (simdjson::dom::element t : tags) {
    std::string_view tag;
    if (t.get(tag)) return false;
    tag_list.push_back(std::string(tag));
  }
  out = Json::object();
  json_append(out, "id", id);
  json_append(out, "service", std::string(service));
  json_append(out, "username", std::string(username));
  json_append(out, "password", std::string(password));
  json_append(out, "url", std::string(url));
  json_append(out, "notes", std::string(notes));
  json_append(out, "totp_secret", "");
  json_append(out, "tags", std::move(tag_list));
  json_append(out, "favourite", favourite);
  json_append(out, "created", created);
  json_append(out, "updated", updated);
  // A password date never recorded reads as the creation time.
  json_append(out, "password_set_at", set_at.is_null() ? Json(created) : std::move(set_at));
  json_append(out, "rotate_days", std::move(rotate_days));
  return true;
}

}  // namespace

std::vector<Json> Tarnu::_decrypt_records(const Json& doc, const std::vector<RecordView>& records,
                                          const std::function<Json(std::size_t)>& record_json) {
  const std::string header_id = json_str(doc, "vault_id");
  try {
    Bytes plain = _dec(*_vault_key, member_or_null(doc, "core"), _aad("core", header_id));
    _load_core_text(std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()));
    secure_wipe(plain.data(), plain.size());
  } catch (const std::exception&) {
    throw VaultCorrupt("vault core failed to decrypt");
  }
  if (header_id != _vault_id) throw VaultCorrupt("vault id mismatch between header and core");

  Bytes computed;
  Bytes header_pub;
  try {
    computed = crypto::x25519_public_from_private(*_inbox_priv);
    header_pub = _b64d(json_str(doc, "inbox_pub"));
  } catch (const std::exception&) {
    throw VaultCorrupt("vault inbox key does not match its core");
  }
  if (!crypto::ct_equal(computed.data(), computed.size(), header_pub.data(), header_pub.size()))
    throw VaultCorrupt("vault inbox key does not match its core");
  _inbox_pub = computed;
  if (doc.is_object() && doc.contains("entries")) throw VaultCorrupt("vault entries are not a list");

  _raw_pending.clear();
  std::vector<const RecordView*> committed;
  committed.reserve(records.size());
  for (const RecordView& rec : records) {
    if (rec.pending) _raw_pending.set(std::string(rec.id), record_json(rec.index));
    else committed.push_back(&rec);
  }

  // Records are independent, so a large vault is opened on two threads; the
  // outcome (entries in file order, or the error of the first bad record) is the
  // same as a sequential pass.
  const std::size_t n = committed.size();
  std::vector<Json> entries(n);
  auto run = [&](std::size_t from, std::size_t to) -> std::optional<VaultCorrupt> {
    for (std::size_t i = from; i < to; ++i) {
      try {
        entries[i] = _open_record(*committed[i]);
      } catch (const VaultCorrupt& e) {
        return e;
      }
    }
    return std::nullopt;
  };
  std::optional<VaultCorrupt> first_error, second_error;
  if (n >= 512) {
    std::thread helper([&] { second_error = run(n / 2, n); });
    first_error = run(0, n / 2);
    helper.join();
  } else {
    first_error = run(0, n);
  }
  if (first_error) throw *first_error;
  if (second_error) throw *second_error;
  return entries;
}

Json Tarnu::_open_record(const RecordView& rec) const {
  const std::string eid(rec.id);
  OpenedBlob meta, secret, totp;
  std::string actual;
  try {
    meta = decode_blob(rec.meta);
    secret = decode_blob(rec.secret);
    totp = decode_blob(rec.totp);
    crypto::Sha256 h;
    h.update("entryhash:v3");
    hash_blob(h, meta);
    hash_blob(h, secret);
    hash_blob(h, totp);
    actual = crypto::hex(h.finish());
  } catch (const std::exception&) {
    actual.clear();
  }
  const std::string* sealed = _entry_hashes.find(eid);
  if (sealed == nullptr || actual.empty() || !crypto::ct_equal(*sealed, actual))
    throw VaultCorrupt("entry " + eid +
                       " ciphertext does not match the hash sealed in the vault core — it was "
                       "changed outside a human session");
  try {
    const EntryKeys* keys = _deks.find(eid);
    if (keys == nullptr || meta.null || secret.null) throw ValueError("missing key or record");
    Bytes meta_text = open_plain(*_kmeta, meta, "meta", eid);
    Bytes secret_text = open_plain(keys->pw, secret, "secret", eid);
    std::string totp_secret;
    if (!totp.null) {
      if (!keys->totp) throw ValueError("no TOTP key");
      totp_secret = json_text(member_or_null(open_json(*keys->totp, totp, "totp", eid), "totp_secret"));
    }
    Json entry;
    if (!entry_from_written_shape(meta_text, secret_text, eid, entry)) {
      // Normalising the metadata and secret members together lets a password
      // date that was never recorded (null) read as the entry's creation time.
      Json m = parse_object(meta_text);
      Json secret_members = parse_object(secret_text);
      for (auto& [k, v] : secret_members.items()) m[k] = std::move(v);
      entry = _normalize_entry_with_id(m, eid);
    }
    secure_wipe(secret_text.data(), secret_text.size());
    entry["totp_secret"] = std::move(totp_secret);
    return entry;
  } catch (const std::exception&) {
    throw VaultCorrupt("entry " + eid + " failed to decrypt");
  }
}

void Tarnu::_init_v3_material(std::vector<Json>& entries) {
  _kmeta = crypto::random_key(32);
  _vault_id = crypto::uuid4_hex();
  auto pair = crypto::x25519_generate();
  _inbox_priv = std::move(pair.priv);
  _inbox_pub = std::move(pair.pub);
  _deks.clear();
  _origins.clear();
  _entry_hashes.clear();
  for (const Json& e : entries) {
    std::string id = e["id"].get<std::string>();
    EntryKeys k{crypto::random_key(32), std::nullopt};
    if (!json_str(e, "totp_secret").empty()) k.totp = crypto::random_key(32);
    _deks.set(id, std::move(k));
    _origins.set(id, "human");
  }
}

void Tarnu::_finish_human_unlock(std::vector<Json> entries) {
  _verify_audit_at_unlock();
  _entries = std::move(entries);
  bool accepted = _process_pending().has_value();
  bool retired = _retire_expired_agents();
  if (_migrated_from || accepted || retired || _legacy)
    _persist();
  else
    _anchor_checkpoint();
  std::string guard = _vault_file + ".agentguard.json";
  unlink(guard.c_str());  // a human unlock clears all agent back-off; errors ignored
}

// Filled in by the audit, pending-inbox and agent layers.
void Tarnu::_verify_audit_at_unlock() {}
std::optional<std::vector<std::string>> Tarnu::_process_pending() { return std::nullopt; }
bool Tarnu::_retire_expired_agents() { return false; }
void Tarnu::_anchor_checkpoint() {}
Json Tarnu::_issue_bundles() { return Json::object(); }

// ---------------------------------------------------------------- saving

namespace {

// Encrypts one record member and feeds its nonce and ciphertext to the entry
// hash while the raw bytes are at hand.
Json seal_member(const SecretBytes& key, std::string_view plaintext, const Bytes& aad,
                 crypto::Sha256& hash) {
  Bytes nonce = crypto::random_bytes(12);
  Bytes ct = crypto::aes_gcm_seal(key.data(), key.size(), nonce,
                                  reinterpret_cast<const uint8_t*>(plaintext.data()),
                                  plaintext.size(), aad.data(), aad.size());
  hash.update(nonce.data(), nonce.size());
  hash.update(ct.data(), ct.size());
  Json blob = Json::object();
  json_append(blob, "nonce", _b64e(nonce));
  json_append(blob, "ciphertext", _b64e(ct));
  return blob;
}

}  // namespace

Json Tarnu::_entry_object(const Json& entry) {
  std::string hash;
  Json rec = _seal_entry(entry, hash);
  _entry_hashes.set(rec["id"].get<std::string>(), std::move(hash));
  return rec;
}

Json Tarnu::_seal_entry(const Json& entry, std::string& hash_out) const {
  const std::string id = entry["id"].get<std::string>();
  const EntryKeys* keys = _deks.find(id);
  if (keys == nullptr) throw TarnuError("entry " + id + " has no data key");
  Json meta = Json::object();
  for (const auto& k : _METADATA_FIELDS) json_append(meta, k, member_or_null(entry, k.c_str()));
  Json secret = Json::object();
  for (const char* k : {"password", "notes", "password_set_at", "rotate_days"})
    json_append(secret, k, member_or_null(entry, k));
  std::string secret_text = dumps(secret);
  crypto::Sha256 hash;
  hash.update("entryhash:v3");
  Json rec = Json::object();
  json_append(rec, "id", id);
  json_append(rec, "meta", seal_member(*_kmeta, dumps(meta), _aad("meta", id), hash));
  json_append(rec, "secret", seal_member(keys->pw, secret_text, _aad("secret", id), hash));
  secure_wipe(secret_text.data(), secret_text.size());
  const std::string totp = json_str(entry, "totp_secret");
  if (!totp.empty()) {
    if (!keys->totp) throw TarnuError("entry " + id + " has no TOTP key");
    Json t = Json::object();
    json_append(t, "totp_secret", totp);
    json_append(rec, "totp", seal_member(*keys->totp, dumps(t), _aad("totp", id), hash));
  } else {
    static constexpr uint8_t none[] = {0, 'n', 'o', 'n', 'e', 0};
    hash.update(none, sizeof none);
    json_append(rec, "totp", nullptr);
  }
  json_append(rec, "pending", nullptr);
  hash_out = crypto::hex(hash.finish());
  return rec;
}

std::optional<std::string> Tarnu::_check_disk_generation() {
  std::optional<std::string> current;
  try {
    current = read_file(_vault_file);
  } catch (const FileError&) {
    throw VaultChanged(VAULT_CHANGED_MESSAGE);
  }
  bool same = current ? (_disk_digest && *_disk_digest == digest_of(*current)) : !_disk_digest;
  if (!same) throw VaultChanged(VAULT_CHANGED_MESSAGE);
  return current;
}

void Tarnu::_persist() {
  if (!_entries || !_vault_key) throw TarnuError("vault is locked");
  Json records = Json::array();
  records.get_ref<Json::array_t&>().reserve(_entries->size() + _raw_pending.size());
  {
    // Records are sealed independently, so a large vault is sealed on two
    // threads; the hashes go into the core in vault order afterwards.
    const std::vector<Json>& entries = *_entries;
    const std::size_t n = entries.size();
    auto& list = records.get_ref<Json::array_t&>();
    list.resize(n);
    std::vector<std::string> hashes(n);
    auto run = [&](std::size_t from, std::size_t to) {
      for (std::size_t i = from; i < to; ++i) list[i] = _seal_entry(entries[i], hashes[i]);
    };
    if (n >= 512) {
      std::exception_ptr helper_error;
      std::thread helper([&] {
        try {
          run(n / 2, n);
        } catch (...) {
          helper_error = std::current_exception();
        }
      });
      try {
        run(0, n / 2);
      } catch (...) {
        helper.join();
        throw;
      }
      helper.join();
      if (helper_error) std::rethrow_exception(helper_error);
    } else {
      run(0, n);
    }
    for (std::size_t i = 0; i < n; ++i)
      _entry_hashes.set(entries[i]["id"].get<std::string>(), std::move(hashes[i]));
  }
  for (const auto& [id, rec] : _raw_pending) records.push_back(rec);
  std::string core_text = dumps(_core_dict());
  Json core_blob = _enc(*_vault_key, core_text, _aad("core", _vault_id));
  secure_wipe(core_text.data(), core_text.size());

  static constexpr char kVerifierLabel[] = "vault-verifier-v3";
  SecretBytes verifier = crypto::hmac_sha256(_vault_key->data(), _vault_key->size(),
                                             reinterpret_cast<const uint8_t*>(kVerifierLabel),
                                             sizeof kVerifierLabel - 1);
  Json doc = Json::object();
  json_append(doc, "format", VAULT_FORMAT);
  json_append(doc, "version", VAULT_VERSION);
  json_append(doc, "vault_id", _vault_id);
  json_append(doc, "inbox_pub", _b64e(*_inbox_pub));
  json_append(doc, "slots", _slots ? *_slots : Json::array());
  json_append(doc, "verifier", _b64e(verifier));
  json_append(doc, "core", std::move(core_blob));
  json_append(doc, "entries", std::move(records));
  json_append(doc, "bundles", _issue_bundles());
  _atomic_write(doc);
  _anchor_checkpoint();
}

void Tarnu::_atomic_write(const Json& document) {
  std::string text = dumps(document);
  std::optional<VaultLock> lock;
  if (!_held_lock) lock.emplace(_vault_file);
  std::optional<std::string> current = _check_disk_generation();
  const bool keep_backup = !_drop_backup_on_next_save;
  _drop_backup_on_next_save = false;
  write_vault_atomically(_vault_file, text, current, keep_backup);
  _disk_digest = digest_of(text);
}

// ---------------------------------------------------------------- entries

std::vector<Json> Tarnu::list_entries() { return _require_unlocked(); }

long Tarnu::_find_index(const std::string& service, const std::optional<std::string>& username) {
  auto& entries = _require_unlocked();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Json& e = entries[i];
    if (e["service"] != service) continue;
    if (username && e["username"] != *username) continue;
    return static_cast<long>(i);
  }
  return -1;
}

Json Tarnu::get_entry(const std::string& service, const std::optional<std::string>& username) {
  long i = _find_index(service, username);
  if (i < 0) throw NotFoundError("no entry for service: " + service);
  return (*_entries)[static_cast<std::size_t>(i)];
}

void Tarnu::_register_new_entry(const Json& record) {
  const std::string id = record["id"].get<std::string>();
  EntryKeys k{crypto::random_key(32), std::nullopt};
  if (!json_str(record, "totp_secret").empty()) k.totp = crypto::random_key(32);
  _deks.set(id, std::move(k));
  _origins.set(id, (!_principal || *_principal == "human") ? std::string("human") : *_principal);
}

Json Tarnu::add_entry(const Json& entry) {
  auto& entries = _require_unlocked();
  Json rec = _normalize_entry(entry);
  if (!rec["id"].is_string()) rec["id"] = json_text(rec["id"]);
  const std::string service = rec["service"].get<std::string>();
  const std::string username = rec["username"].get<std::string>();
  if (service.empty()) throw ValueError("entry service must be non-empty");
  if (_find_index(service, username) >= 0)
    throw ValueError("entry already exists: " + service + " (" + username + ")");
  const std::string id = rec["id"].get<std::string>();
  _register_new_entry(rec);
  entries.push_back(rec);
  try {
    _persist();
  } catch (...) {
    entries.pop_back();
    _deks.erase(id);
    _origins.erase(id);
    _entry_hashes.erase(id);
    throw;
  }
  return rec;
}

}  // namespace tarnu
