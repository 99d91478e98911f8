// Import: every check, in a fixed order, before the first write; then the
// writes, each an atomic replace, keeping whatever they replace.

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "backup/backup_internal.h"
#include "base/clock.h"
#include "base/fileio.h"
#include "devices/key_material.h"
#include "devices/pairings.h"
#include "recovery/recovery.h"
#include "tarnu/envelope.h"
#include "tarnu/registry.h"
#include "tarnu/key_slots.h"
#include "json/json_dom.h"
#include "tarnu/vault_document.h"
#include "vaultfile/vault_files.h"
#include "vaultfile/vault_lock.h"

namespace tarnu::backup {

namespace {

bool is_revoked_record(const Json& record) {
  const Json& r = json_member(record, "revoked_at");
  return !r.is_null() && !(r.is_boolean() && !r.get<bool>());
}

std::string fingerprint_key(std::string fp) {
  fp.erase(std::remove(fp.begin(), fp.end(), ':'), fp.end());
  for (char& c : fp) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return fp;
}

const Json* first_recipient(const Json& recipients, const char* type, const char* key,
                            const std::string& value) {
  for (const Json& r : recipients)
    if (json_str(r, "type") == type && (key == nullptr || json_str(r, key) == value)) return &r;
  return nullptr;
}

// The code_kdf member as derivation parameters, within this program's ceilings.
// nullopt when a value is absent or unusable (the code then does not open the
// layer); BackupRefused when a value asks for more than the ceilings allow.
struct CodeKdf {
  Bytes salt;
  uint32_t time_cost, memory_cost, parallelism;
};
std::optional<CodeKdf> code_kdf_of(const Json& recipient) {
  const Json& kdf = json_member(recipient, "code_kdf");
  const std::optional<Bytes> salt = key_material::b64_member(kdf, "salt");
  const Json& t = json_member(kdf, "time_cost");
  const Json& m = json_member(kdf, "memory_cost");
  const Json& p = json_member(kdf, "parallelism");
  if (!salt || !t.is_number_integer() || !m.is_number_integer() || !p.is_number_integer())
    return std::nullopt;
  const int64_t tv = t.get<int64_t>(), mv = m.get<int64_t>(), pv = p.get<int64_t>();
  if (salt->size() != CODE_KDF_SALT_BYTES || tv > CODE_KDF_MAX_TIME_COST ||
      mv > CODE_KDF_MAX_MEMORY_COST || pv > CODE_KDF_MAX_PARALLELISM)
    throw BackupRefused(
        "the package asks for a backup-code derivation beyond this program's limits (at most "
        "time cost 10, memory 1 GiB, 8 lanes, a 16-byte salt) — refusing it");
  if (tv < 1 || pv < 1 || mv < 8 * pv) return std::nullopt;
  return CodeKdf{*salt, static_cast<uint32_t>(tv), static_cast<uint32_t>(mv),
                 static_cast<uint32_t>(pv)};
}

struct Opened {
  SecretBytes key;
  std::string via;
};

std::optional<Opened> open_by_device(const Json& package, const DeviceIdentity& identity,
                                     const std::string& package_id, const std::string& vault_id,
                                     int version) {
  const Json* r = first_recipient(package["recipients"], "device", "device_id", identity.device_id());
  if (r == nullptr) return std::nullopt;
  if (json_str(*r, "fingerprint") != identity.fingerprint())
    throw BackupNotRecipient(
        "the device recipient fingerprint does not match this device — the package was built for "
        "another key under this device id");
  std::optional<SecretBytes> key =
      _open_sealed(identity.x_priv_raw(), json_member(*r, "wrapped_key"),
                   _wrap_aad(package_id, vault_id, identity.device_id(), version), version);
  if (!key) return std::nullopt;
  return Opened{std::move(*key), "device:" + identity.device_id()};
}

std::optional<Opened> open_by_pairing(const Json& package, const ImportRequest& req,
                                      const std::string& package_id, const std::string& vault_id,
                                      int version) {
  const SecretBytes& priv = *req.pairing_private_key;
  const std::string fp = pairing_fingerprint(crypto::x25519_public_from_private(priv));
  const Json* r = first_recipient(package["recipients"], "pairing", "fingerprint", fp);
  if (r == nullptr) return std::nullopt;
  const std::string target_id = json_str(*r, "target_id");
  if (req.pairing_registry && is_revoked_record(json_member(*req.pairing_registry, target_id.c_str())))
    throw BackupRefused(
        "this pairing target has been REVOKED in the target vault — refusing to open the package "
        "with its key");
  std::optional<SecretBytes> key = _open_sealed(priv, json_member(*r, "wrapped_key"),
                                                _wrap_aad(package_id, vault_id, target_id, version),
                                                version);
  if (!key) throw BackupRefused("pairing unwrap failed — package is damaged");
  return Opened{std::move(*key), "pairing:" + target_id};
}

std::optional<Opened> open_by_recovery(const Json& package, const ImportRequest& req,
                                       const std::string& package_id, const std::string& vault_id,
                                       int version) {
  const Json* r = first_recipient(package["recipients"], "recovery", nullptr, "");
  if (r == nullptr) return std::nullopt;
  const crypto::X25519KeyPair pair = recovery::recovery_backup_keypair(*req.recovery_phrase, vault_id);
  // Packages of earlier builds carry the key hashed twice; both forms name
  // the same key, so either one is this phrase's recipient.
  const std::string stated = json_str(*r, "fingerprint");
  if (!crypto::ct_equal(_recovery_fingerprint(pair.pub), stated) &&
      !crypto::ct_equal(_earlier_recovery_fingerprint(pair.pub), stated))
    throw BackupRefused("the recovery phrase does not match this package's recovery recipient");
  const Bytes aad = _wrap_aad(package_id, vault_id, "recovery", version);
  std::optional<SecretBytes> key;
  if (version == 1) {
    key = _open_sealed(pair.priv, json_member(*r, "wrapped_key"), aad, 1);
  } else {
    if (!req.backup_code || req.backup_code->empty())
      throw BackupRefused(
          "this backup uses two-factor recovery: it needs the backup code as well as the recovery "
          "phrase. The code was shown once when the backup was made.");
    std::string code;
    try {
      code = recovery::normalize_backup_code(*req.backup_code);
    } catch (const ValueError& e) {
      throw BackupRefused(std::string("the backup code is not usable: ") + e.what());
    }
    const std::optional<CodeKdf> kdf = code_kdf_of(*r);
    const char* did_not_open = "the backup code did not open this backup — check the words and try again";
    if (!kdf) throw BackupRefused(did_not_open);
    Json sealed;
    try {
      const SecretBytes code_key =
          _code_wrap_key(code, kdf->salt, kdf->time_cost, kdf->memory_cost, kdf->parallelism);
      const SecretBytes inner =
          _dec(code_key, json_member(*r, "wrapped_key"), _code_aad(package_id, vault_id));
      sealed = _strict_loads(std::string_view(reinterpret_cast<const char*>(inner.data()), inner.size()),
                             "backup code layer");
    } catch (const std::exception&) {
      throw BackupRefused(did_not_open);
    }
    key = _open_sealed(pair.priv, sealed, aad, 2);
  }
  if (!key) throw BackupRefused("recovery unwrap failed — package is damaged");
  return Opened{std::move(*key), "recovery"};
}

// A member of the content decoded strictly (`text` when the member is a text,
// viewed where the reader left it): nullopt for null, absent or empty. A
// member that is anything else, or does not decode, is noted as malformed and
// refused only where the checks come to it.
struct ContentFile {
  std::optional<std::string> bytes;
  bool malformed = false;
};
ContentFile content_file(const Json& content, const char* key,
                         const std::optional<std::string_view>& text) {
  ContentFile out;
  if (!text) {
    out.malformed = !json_member(content, key).is_null();
    return out;
  }
  if (text->empty()) return out;
  const std::optional<std::size_t> length = crypto::b64decoded_length(*text);
  if (!length || *length > MAX_VAULT_FILE_BYTES) {
    out.malformed = true;
    return out;
  }
  out.bytes.emplace(*length, '\0');
  if (!crypto::b64decode_into(*text, reinterpret_cast<uint8_t*>(out.bytes->data()))) {
    out.bytes.reset();
    out.malformed = true;
  }
  return out;
}

// Decodes the content's ciphertext into the package's buffer and decrypts it
// there; the plaintext is what the buffer then holds. False for a blob that
// is malformed or does not authenticate.
bool decrypt_content(LoadedPackage& package, const SecretBytes& key, const Bytes& aad) {
  const Json& blob = package.value["content"];
  const Json& nonce_text = json_member(blob, "nonce");
  const std::optional<std::string_view> ciphertext = package.ciphertext();
  if (!nonce_text.is_string() || !ciphertext) return false;
  const std::optional<Bytes> nonce = crypto::b64decode(nonce_text.get_ref<const std::string&>());
  const std::optional<std::size_t> length = crypto::b64decoded_length(*ciphertext);
  if (!nonce || nonce->size() != 12 || !length) return false;
  std::string& buffer = package.buffer;
  const bool in_buffer = package.ciphertext_at != std::string::npos;
  package.consume();
  // Decoded to the front of the buffer: over the text itself when it is
  // there (the bytes never overtake the text), else into room made for it.
  if (!in_buffer && buffer.size() < *length) buffer.resize(*length);
  if (!crypto::b64decode_into(*ciphertext, reinterpret_cast<uint8_t*>(buffer.data()))) return false;
  buffer.resize(*length);
  if (!crypto::aes_gcm_open_in_place(key, *nonce, reinterpret_cast<uint8_t*>(buffer.data()),
                                     *length, aad.data(), aad.size()))
    return false;
  buffer.resize(*length - 16);
  return true;
}

bool padded(const std::string& buffer, std::size_t used) {
  return buffer.capacity() >= used + simdjson::SIMDJSON_PADDING;
}

// A copy of `bytes` kept under `wanted` (or wanted + ".1", ".2"… when a file
// has that name already): written whole under a temporary's name, then moved
// to a name nothing holds.
std::string keep_copy(const std::string& wanted, const std::string& bytes) {
  const std::string scratch =
      (std::filesystem::absolute(wanted).parent_path() / temporary_name()).string();
  atomic_replace(scratch, bytes);
  try {
    return move_aside(scratch, wanted);
  } catch (...) {
    ::unlink(scratch.c_str());
    throw;
  }
}

// After a vault was replaced by a package, the sync state must not claim the
// old chain position for it, but its pins and folder binding stay: only the
// accepted position and the last synced hash are reset. A state this program
// cannot read is set aside rather than deleted.
void reset_sync_position(const std::string& base, int64_t now) {
  const std::string path = vault_files::sync_state(base);
  try {
    const std::optional<std::string> text = read_file(path, std::size_t{16} << 20);
    if (!text) return;
    Json state;
    try {
      state = _strict_loads(*text, "sync state");
    } catch (const std::exception&) {
    }
    if (!state.is_object()) {
      move_aside(path, vault_files::suspect(path, now));
      return;
    }
    state["accepted_generation"] = 0;
    state["accepted_bundle_hash"] = "";
    state["last_synced_vault_hash"] = nullptr;
    state["updated_at"] = now;
    _atomic_write(path, dumps(state, JsonForm::Indented));
  } catch (const std::exception&) {
    // The vault is already in place; a state left as it was only makes the
    // next sync refuse, which a person resolves there.
  }
}

}  // namespace

ImportPlan _check_import(LoadedPackage& loaded, const std::string& target_vault_path,
                         const ImportRequest& req) {
  const Json& package = loaded.value;
  const int version = static_cast<int>(package["version"].get<int64_t>());
  const Json& source = package["source"];
  const std::string vault_id = json_str(source, "vault_id");
  const std::string package_id = package["package_id"].get<std::string>();
  const std::string source_device = json_str(source, "device_id");

  // 2. The source's own fingerprint.
  const std::string fingerprint = _source_fingerprint(package);
  if (json_str(source, "fingerprint") != fingerprint)
    throw BackupRefused("package source fingerprint does not match its keys");

  std::optional<std::string> existing = read_file(target_vault_path, MAX_VAULT_FILE_BYTES);

  // 3. Provenance.
  if (existing) {
    if (!req.device_registry)
      throw BackupRefused(
          "a vault already exists at the target — unlock it first so the source device can be "
          "checked against its registry");
    const Json& record = json_member(*req.device_registry, source_device.c_str());
    if (!record.is_object())
      throw BackupRefused("the package's source device is not enrolled in this vault — refusing it");
    if (is_revoked_record(record))
      throw BackupRefused("the package's source device has been REVOKED — refusing its packages");
    if (json_str(record, "ed25519_pub") != json_str(source, "ed25519_pub") ||
        json_str(record, "fingerprint") != fingerprint)
      throw BackupRefused("the package's source keys do not match the registry");
    if (is_revoked(target_vault_path, source_device))
      throw BackupRefused(
          "the package's source device is in this device's revocation record — refusing its "
          "packages");
  } else {
    if (!req.expected_fingerprint || req.expected_fingerprint->empty())
      throw BackupRefused(
          "fresh-device import requires the source fingerprint obtained independently of the "
          "package (--expect-fingerprint)");
    if (fingerprint_key(*req.expected_fingerprint) != fingerprint_key(fingerprint))
      throw BackupRefused(
          "source fingerprint does not match the one supplied independently — refusing the "
          "package");
  }

  // 4. Signature.
  _verify_signature(loaded);

  // 5–8. Opening.
  std::optional<Opened> opened;
  if (req.identity) opened = open_by_device(package, *req.identity, package_id, vault_id, version);
  if (!opened && req.pairing_private_key)
    opened = open_by_pairing(package, req, package_id, vault_id, version);
  if (!opened && req.recovery_phrase && !req.recovery_phrase->empty())
    opened = open_by_recovery(package, req, package_id, vault_id, version);
  if (!opened)
    throw BackupNotRecipient(
        "not a recipient of this package: no device key, pairing key, or recovery phrase + "
        "backup code opens it");

  // 9–13. The content, every member decoded now. The package's buffer holds
  // in turn the content's ciphertext, its plaintext and the vault's bytes;
  // its parser reads the content and then the vault.
  const char* tampered = "package content failed to decrypt — it was tampered with";
  Json content;
  std::vector<std::optional<std::string_view>> files;
  try {
    if (!decrypt_content(loaded, opened->key, _content_aad(vault_id, version)))
      throw BackupRefused(tampered);
    content = _strict_loads_lifting(loaded.parser, loaded.buffer,
                                    padded(loaded.buffer, loaded.buffer.size()), "package content",
                                    {"vault", "audit", "anchor"}, files);
  } catch (const std::exception&) {
    throw BackupRefused(tampered);
  }
  if (!content.is_object() || json_str(content, "vault_id") != vault_id)
    throw BackupRefused("package content names a different vault");
  const std::optional<std::size_t> vault_length =
      files[0] ? crypto::b64decoded_length(*files[0]) : std::nullopt;
  if (!vault_length || *vault_length == 0 || *vault_length > MAX_VAULT_FILE_BYTES ||
      !crypto::b64decode_into(*files[0], reinterpret_cast<uint8_t*>(loaded.buffer.data())))
    throw BackupRefused("package vault content is malformed");
  loaded.buffer.resize(*vault_length);
  const std::string_view vault = loaded.buffer;
  // The audit log and anchor are decoded before the parser reads the vault
  // (their texts live in it), but refused in their turn after its checks.
  const ContentFile audit = content_file(content, "audit", files[1]);
  const ContentFile anchor = content_file(content, "anchor", files[2]);
  files.clear();
  content = Json();
  std::string header_id;
  try {
    header_id = probe_vault_id(loaded.parser, vault, padded(loaded.buffer, vault.size()));
  } catch (const TarnuError& e) {
    throw BackupRefused(std::string("bundled vault is not an acceptable Vault v3 file: ") + e.what());
  }
  if (header_id != vault_id) throw BackupRefused("bundled vault belongs to a different vault id");
  if (audit.malformed) throw BackupRefused("package audit content is malformed");
  if (anchor.malformed) throw BackupRefused("package anchor content is malformed");

  // 14. The target's own vault id.
  if (existing) {
    std::string target_id;
    try {
      target_id = probe_vault_id(loaded.parser, *existing, padded(*existing, existing->size()));
    } catch (const TarnuError& e) {
      throw BackupRefused(std::string("existing target vault is unreadable: ") + e.what());
    }
    if (target_id != vault_id)
      throw BackupRefused(
          "the target already holds a DIFFERENT vault — refusing to replace it with this package");
  }

  // 15. Rollback, and a date in the future, which --allow-older does not
  // excuse: once noted as the newest seen it would stand before every later
  // genuine package.
  const int64_t created_at = package["created_at"].get<int64_t>();
  if (created_at > _now() + MAX_CREATED_AT_AHEAD_SECONDS)
    throw BackupRefused(
        "this package is dated more than a day in the future — refusing it, since every genuine "
        "package after it would then look older");
  if (!req.allow_older) {
    const NewestSeen seen = _read_newest_seen_state(target_vault_path);
    if (seen.unreadable)
      throw BackupRefused(
          "the record of the newest backup seen for this vault (" + _state_path(target_vault_path) +
          ") is unreadable, so this package cannot be shown to be the newest — refusing a possible "
          "rollback (pass --allow-older if you mean to restore it)");
    if (created_at < seen.newest)
      throw BackupRefused(
          "this package is older than the newest backup already seen for this vault — refusing a "
          "possible rollback (pass --allow-older if you mean to restore it)");
  }

  ImportPlan plan;
  plan.vault = vault;
  plan.audit = audit.bytes;
  plan.anchor = anchor.bytes;
  plan.existing = std::move(existing);
  plan.created_at = created_at;
  plan.via = opened->via;
  plan.vault_id = vault_id;
  plan.version = version;
  plan.source_fingerprint = fingerprint;
  return plan;
}

Json import_package(const std::string& package_path, const std::string& target_vault_path,
                    const ImportRequest& req) {
  // 1. Load.
  LoadedPackage package = _read_package(package_path);
  const std::string target = resolve_write_target(target_vault_path);
  const std::string base = sidecar_base(target_vault_path);
  // No other process of this program replaces the target between the checks
  // and the writes. A target whose folder does not exist yet has nobody to
  // exclude; its folder is made only once every check has passed.
  const std::filesystem::path folder = std::filesystem::absolute(target).parent_path();
  std::optional<VaultLock> lock;
  if (std::filesystem::is_directory(folder)) lock.emplace(target);
  // 2–15. Every check, every member decoded.
  ImportPlan plan = _check_import(package, target_vault_path, req);

  // 16–21. Writing.
  if (!lock) make_private_dirs(folder.string());
  const int64_t now = _now();
  Json snapshot = nullptr;
  if (plan.existing) {
    snapshot = keep_copy(vault_files::pre_import(target, now), *plan.existing);
    plan.existing.reset();
  }
  atomic_replace(target, plan.vault);
  const std::pair<std::string, const std::optional<std::string>*> sidecars[] = {
      {vault_files::audit_log(base), &plan.audit}, {vault_files::audit_anchor(base), &plan.anchor}};
  for (const auto& [path, incoming] : sidecars) {
    const std::optional<std::string> local = read_file(path, MAX_VAULT_FILE_BYTES);
    if (*incoming) {
      if (local && *local != **incoming) keep_copy(vault_files::suspect(path, now), *local);
      atomic_replace(path, **incoming);
    } else if (local) {
      move_aside(path, vault_files::suspect(path, now));
    }
  }
  reset_sync_position(base, now);
  _note_seen(target_vault_path, plan.created_at);

  Json result = Json::object();
  json_append(result, "result", "imported");
  json_append(result, "via", plan.via);
  json_append(result, "vault_id", plan.vault_id);
  json_append(result, "package_version", plan.version);
  json_append(result, "legacy", plan.version == 1);
  json_append(result, "source_fingerprint", plan.source_fingerprint);
  json_append(result, "snapshot_of_previous", snapshot);
  return result;
}

// ---- The target's registries ----

TargetRegistries registries_of(Tarnu& engine) {
  require_human(engine, "import a backup package");
  return TargetRegistries{registry(engine, Registry::devices), registry(engine, Registry::pairings)};
}

TargetRegistries read_target_registries(const std::string& vault_path,
                                        const SecretString& master_password) {
  // Older vaults hold no registries (both read empty); the import's own
  // checks refuse them.
  Registries found = read_registries(vault_path, master_password);
  return TargetRegistries{std::move(found.devices), std::move(found.pairings)};
}

}  // namespace tarnu::backup
