// The package's format pieces: associated data, sealing, the backup-code key,
// the recovery fingerprint, provenance checks, loading and inspection, and
// the newest-seen state beside the vault.

#include <cerrno>

#include "backup/backup_internal.h"
#include "base/fileio.h"
#include "devices/devices.h"
#include "devices/key_material.h"
#include "tarnu/envelope.h"
#include "tarnu/vault_document.h"
#include "tarnu/vault_files.h"

namespace tarnu::backup {

namespace {

const char* wrap_label(int version) { return version == 1 ? "tnbak-wrap-v1" : "tnbak-wrap-v2"; }

bool all_zero(const SecretBytes& b) {
  uint8_t acc = 0;
  for (uint8_t c : b) acc |= c;
  return acc == 0;
}

Bytes text_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

}  // namespace

std::optional<std::string> text_member(const Json& obj, const char* key) {
  const Json& v = json_member(obj, key);
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

std::string _recovery_fingerprint(const Bytes& recovery_pub) {
  return _grouped_fingerprint(crypto::sha256(recovery_pub.data(), recovery_pub.size()));
}

Bytes _wrap_aad(const std::string& package_id, const std::string& vault_id,
                const std::string& recipient, int version) {
  return text_bytes("tnbak-wrap:v" + std::to_string(version) + ":" + package_id + ":" + vault_id +
                    ":" + recipient);
}

Bytes _content_aad(const std::string& vault_id, int version) {
  return text_bytes("tnbak:v" + std::to_string(version) + ":" + vault_id);
}

Bytes _code_aad(const std::string& package_id, const std::string& vault_id) {
  return text_bytes("tnbak-code:v2:" + package_id + ":" + vault_id);
}

SecretBytes _code_wrap_key(const std::string& normalised_code, const Bytes& salt,
                           uint32_t time_cost, uint32_t memory_cost, uint32_t parallelism) {
  const SecretBytes raw =
      crypto::argon2id(reinterpret_cast<const uint8_t*>(normalised_code.data()),
                       normalised_code.size(), salt, time_cost, memory_cost, parallelism);
  return crypto::hkdf_sha256(raw.data(), raw.size(), Bytes{}, CODE_KDF_LABEL, 32);
}

Json _seal_to_pub(const Bytes& recipient_pub, const SecretBytes& plaintext, const Bytes& aad,
                  int version) {
  const crypto::X25519KeyPair one_time = crypto::x25519_generate();
  SecretBytes shared;
  try {
    shared = crypto::x25519_shared(one_time.priv, recipient_pub);
  } catch (const crypto::CryptoError&) {
    // OpenSSL refuses a low-order point itself; a key of the wrong length is
    // refused the same way.
    if (recipient_pub.size() == 32) throw BackupError("recipient key produced a null shared secret");
    throw;
  }
  if (all_zero(shared)) throw BackupError("recipient key produced a null shared secret");
  const SecretBytes key = crypto::hkdf_sha256(shared.data(), shared.size(), Bytes{},
                                              wrap_label(version), 32);
  Json blob = _enc(key, plaintext.data(), plaintext.size(), aad);
  json_append(blob, "ephemeral", crypto::b64encode(one_time.pub));
  return blob;
}

std::optional<SecretBytes> _open_sealed(const SecretBytes& recipient_priv, const Json& blob,
                                        const Bytes& aad, int version) {
  const std::optional<Bytes> ephemeral = key_material::b64_member(blob, "ephemeral");
  if (!ephemeral || ephemeral->size() != 32) return std::nullopt;
  SecretBytes shared;
  try {
    shared = crypto::x25519_shared(recipient_priv, *ephemeral);
  } catch (const crypto::CryptoError&) {
    // OpenSSL refuses a low-order point outright: the same case as all zeros.
    throw BackupRefused("sealed key produced a null shared secret");
  }
  if (all_zero(shared)) throw BackupRefused("sealed key produced a null shared secret");
  const SecretBytes key = crypto::hkdf_sha256(shared.data(), shared.size(), Bytes{},
                                              wrap_label(version), 32);
  try {
    return _dec(key, blob, aad);
  } catch (const InvalidTag&) {
    return std::nullopt;
  } catch (const ValueError&) {
    return std::nullopt;
  }
}

// ---- Provenance ----

std::string _source_fingerprint(const Json& package) {
  const Json& source = json_member(package, "source");
  const std::optional<Bytes> x = key_material::b64_member(source, "x25519_pub");
  const std::optional<Bytes> e = key_material::b64_member(source, "ed25519_pub");
  if (!x || !e) throw BackupRefused("package source keys are malformed");
  return device_fingerprint(*x, *e);
}

std::string signed_bytes(const Json& package) {
  Json unsigned_pkg = package;
  unsigned_pkg.erase("signature");
  return _canonical(unsigned_pkg);
}

void _verify_signature(const Json& package) {
  const Json& source = json_member(package, "source");
  const std::optional<Bytes> pub = key_material::b64_member(source, "ed25519_pub");
  if (!pub) throw BackupRefused("package signature is malformed: source ed25519_pub is missing or not base64");
  if (pub->size() != 32)
    throw BackupRefused("package signature is malformed: the source key is not 32 bytes");
  const std::optional<Bytes> sig = key_material::b64_member(package, "signature");
  if (!sig) throw BackupRefused("package signature is malformed: signature is missing or not base64");
  const std::string message = signed_bytes(package);
  if (sig->size() != 64 ||
      !crypto::ed25519_verify(*pub, reinterpret_cast<const uint8_t*>(message.data()),
                              message.size(), *sig))
    throw BackupRefused(
        "package signature does not verify — it was tampered with or re-signed by another key");
}

// ---- Loading and inspection ----

Json _load_package(const std::string& path) {
  std::optional<std::string> text;
  try {
    text = read_file(path, MAX_PACKAGE_BYTES);
  } catch (const FileError& e) {
    throw BackupRefused(std::string("cannot read package: ") + e.what());
  }
  if (!text) throw BackupRefused("cannot read package: no file at " + path);
  Json package = _parse_package(*text);
  text->clear();
  text->shrink_to_fit();
  return package;
}

Json _parse_package(std::string_view text) {
  Json package;
  try {
    package = _strict_loads(text, "backup package");
  } catch (const std::exception& e) {
    throw BackupRefused(std::string("package is malformed: ") + e.what());
  }
  if (!package.is_object() || json_member(package, "format") != PACKAGE_FORMAT)
    throw BackupRefused("not a backup package (bad format token)");
  const Json& version = json_member(package, "version");
  if (!(version.is_number_integer() &&
        (version.get<int64_t>() == 1 || version.get<int64_t>() == 2)))
    throw BackupRefused("unsupported package version " + repr(version) +
                        " — refusing a possible downgrade");
  for (const char* field : {"package_id", "created_at", "source", "recipients", "content", "signature"})
    if (!package.contains(field)) throw BackupRefused("package is missing " + repr(field));
  // Types, so that nothing later reads a member as what it is not.
  auto wrong = [](const char* field) {
    return BackupRefused(std::string("package is malformed: ") + repr(field) +
                         " has the wrong type");
  };
  if (!package["package_id"].is_string()) throw wrong("package_id");
  if (!package["created_at"].is_number_integer()) throw wrong("created_at");
  if (!package["source"].is_object()) throw wrong("source");
  if (!package["recipients"].is_array()) throw wrong("recipients");
  if (!package["content"].is_object()) throw wrong("content");
  if (!package["signature"].is_string()) throw wrong("signature");
  return package;
}

Json inspect_package(const std::string& path) {
  const Json package = _load_package(path);
  const std::string fingerprint = _source_fingerprint(package);
  bool signature_valid = true;
  try {
    _verify_signature(package);
  } catch (const BackupRefused&) {
    signature_valid = false;
  }
  const Json& source = package["source"];
  const int64_t version = package["version"].get<int64_t>();
  auto or_null = [](const Json& obj, const char* key) -> Json {
    const Json& v = json_member(obj, key);
    return v.is_string() ? v : Json(nullptr);
  };
  Json recipients = Json::array();
  for (const Json& r : package["recipients"]) {
    Json row = Json::object();
    json_append(row, "type", or_null(r, "type"));
    json_append(row, "device_id", or_null(r, "device_id"));
    json_append(row, "target_id", or_null(r, "target_id"));
    json_append(row, "fingerprint", or_null(r, "fingerprint"));
    recipients.push_back(std::move(row));
  }
  Json report = Json::object();
  json_append(report, "package_id", package["package_id"]);
  json_append(report, "version", version);
  json_append(report, "legacy", version == 1);
  json_append(report, "recovery_two_factor", version == 2);
  json_append(report, "created_at", package["created_at"]);
  json_append(report, "vault_id", or_null(source, "vault_id"));
  json_append(report, "source_device_id", or_null(source, "device_id"));
  json_append(report, "source_fingerprint", fingerprint);
  json_append(report, "fingerprint_matches_header", json_str(source, "fingerprint") == fingerprint);
  json_append(report, "signature_valid", signature_valid);
  json_append(report, "recipients", std::move(recipients));
  return report;
}

// ---- Vault header probe ----

Json probe_vault_header(const std::string& bytes) {
  Json header;
  try {
    // The engine's own reader: the header becomes JSON, the records (most of
    // a large vault) are only walked, not built into a tree.
    header = VaultDocument(bytes).header();
  } catch (const std::exception& e) {
    throw SyncCorrupt(std::string("vault file is not readable JSON: ") + e.what());
  }
  if (!header.is_object() || json_member(header, "format") != VAULT_FORMAT)
    throw SyncCorrupt("not a vault file (bad format token)");
  const Json& version = json_member(header, "version");
  if (!(version.is_number_integer() && version.get<int64_t>() == 3))
    throw SyncError(
        "sync supports Vault v3 files only — a human must unlock this vault once to migrate it");
  if (json_str(header, "vault_id").empty()) throw SyncCorrupt("vault file has no vault id");
  return header;
}

// ---- Newest-seen state ----

std::string _state_path(const std::string& vault_path) {
  return vault_files::backup_state(sidecar_base(vault_path));
}

NewestSeen _read_newest_seen_state(const std::string& vault_path) {
  NewestSeen out;
  const std::string path = _state_path(vault_path);
  try {
    const std::optional<std::string> text = read_file(path, MAX_BACKUP_STATE_BYTES);
    if (!text) return out;
    const Json state = _strict_loads(*text, "backup state");
    const Json& newest = json_member(state, "newest_created_at");
    if (!state.is_object() || !(newest.is_null() || newest.is_number_integer())) {
      out.unreadable = true;
      return out;
    }
    out.newest = newest.is_null() ? 0 : newest.get<int64_t>();
  } catch (const std::exception&) {
    out.unreadable = true;
  }
  return out;
}

int64_t _read_newest_seen(const std::string& vault_path) {
  return _read_newest_seen_state(vault_path).newest;
}

void _note_seen(const std::string& vault_path, int64_t created_at) {
  const int64_t newest = std::max(_read_newest_seen(vault_path), created_at);
  Json state = Json::object();
  json_append(state, "format", STATE_FORMAT);
  json_append(state, "version", 1);
  json_append(state, "newest_created_at", newest);
  _atomic_write(_state_path(vault_path), dumps(state));
}

}  // namespace tarnu::backup
