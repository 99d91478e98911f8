// Export: one signed package of the vault file as last saved, sealed to every
// recipient that may open it.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <future>

#include "backup/backup_internal.h"
#include "base/clock.h"
#include "base/fileio.h"
#include "devices/key_material.h"
#include "devices/pairings.h"
#include "recovery/recovery.h"
#include "tarnu/envelope.h"
#include "tarnu/registry.h"
#include "tarnu/parallel.h"
#include "vaultfile/vault_files.h"
#include "vaultfile/vault_lock.h"

namespace tarnu::backup {

namespace {

namespace fs = std::filesystem;

// Up to 64 bytes at the start of the file at `path`, without following a link
// or waiting on a FIFO; empty when nothing readable is there.
std::string file_start(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return "";
  char buf[64];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
}

bool names_key_or_vault_document(const std::string& start) {
  for (const char* token : {"TNVLT", DEVICE_KEYS_FORMAT, "TNPAIRKEYS"})
    if (start.find(std::string("\"") + token + "\"") != std::string::npos) return true;
  return false;
}

// The package replaces whatever is at `out` by a rename. Over the vault, a
// file beside it (every one is the vault's name plus a suffix) or a key file,
// that rename would destroy what the package is meant to protect.
void refuse_precious_target(const std::string& out, const std::string& vault_path,
                            const std::optional<std::string>& key_file_path) {
  const std::string refusal =
      "refusing to write the backup package to " + out +
      ": it is the vault, a file beside it or a key file — choose another path";
  std::vector<std::string> precious = {vault_path, sidecar_base(vault_path),
                                       default_device_keys_path()};
  if (key_file_path) precious.push_back(*key_file_path);
  for (const std::string& p : precious)
    if (same_file(out, p)) throw BackupError(refusal);
  std::error_code ec;
  const fs::path target = fs::weakly_canonical(fs::absolute(out), ec);
  if (!ec) {
    for (const std::string& v : {vault_path, sidecar_base(vault_path)}) {
      std::error_code ev;
      const fs::path vault = fs::weakly_canonical(fs::absolute(v), ev);
      if (ev) continue;
      const std::string prefix = vault.filename().string() + ".";
      // A file beside the vault, or anywhere inside a folder beside it
      // (V.snapshots/ holds what a pull or restore set aside).
      for (fs::path at = target; at.has_relative_path() && at != at.parent_path();
           at = at.parent_path())
        if (at.parent_path() == vault.parent_path() && at.filename().string().rfind(prefix, 0) == 0)
          throw BackupError(refusal);
    }
  }
  if (names_key_or_vault_document(file_start(out))) throw BackupError(refusal);
}

Json recipient_record(const char* type, const char* id_key, const std::string& id,
                      const std::string& fingerprint, Json wrapped) {
  Json r = Json::object();
  json_append(r, "type", type);
  json_append(r, id_key, id);
  json_append(r, "fingerprint", fingerprint);
  json_append(r, "wrapped_key", std::move(wrapped));
  return r;
}

Bytes registry_pub(const Json& record, const std::string& id) {
  const std::optional<Bytes> pub = key_material::b64_member(record, "x25519_pub");
  if (!pub || pub->size() != 32)
    throw BackupError("the registry record of " + id + " has no usable X25519 key");
  return *pub;
}

// Everything read from disk for one package, under the vault lock.
struct OnDiskVault {
  std::string vault;
  std::optional<std::string> audit, anchor;
  std::string vault_id;
};

OnDiskVault read_saved_vault(Tarnu& engine) {
  const std::string& vault_file = engine.vault_file();
  VaultLock lock(vault_file);
  // Another process may have pulled, re-keyed or restored since this engine
  // unlocked: sealing the recovery slot for the vault id in memory over a
  // different file on disk would make a package nobody can recover.
  require_disk_generation(engine);
  OnDiskVault out;
  std::optional<std::string> vault = read_file(vault_file, MAX_VAULT_FILE_BYTES);
  if (!vault) throw BackupError("no vault file at " + vault_file);
  // Moved, not copied: megabytes, read with the room past their end that
  // lets the probe parse them where they lie.
  out.vault = std::move(*vault);
  try {
    out.vault_id = probe_vault_id(out.vault);
  } catch (const TarnuError& e) {
    throw BackupError(e.what());
  }
  if (out.vault_id != vault_id(engine)) throw VaultChanged(VAULT_CHANGED_MESSAGE);
  const std::string base = sidecar_base(vault_file);
  out.audit = read_file(vault_files::audit_log(base), MAX_VAULT_FILE_BYTES);
  out.anchor = read_file(vault_files::audit_anchor(base), MAX_VAULT_FILE_BYTES);
  return out;
}

Json b64_or_null(const std::optional<std::string>& bytes) {
  if (!bytes) return nullptr;
  return crypto::b64encode(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size());
}

// Base64 of `n` bytes at `out`, in two halves on two threads when it is
// megabytes (a vault's), where a second thread pays for itself.
void b64encode_split(const uint8_t* p, std::size_t n, char* out) {
  const std::size_t groups = (n + 2) / 3;
  auto run = [&](std::size_t from, std::size_t to) {
    crypto::b64encode_into(p + 3 * from, std::min(n, 3 * to) - 3 * from, out + 4 * from);
  };
  if (n < (std::size_t{1} << 20)) run(0, groups);
  else split_in_two(groups, run);
}

// The package file and its signed message share one buffer: the content's
// ciphertext is written once, as base64, at `at`; the canonical message and
// then the file text are laid out around it. Nothing of megabytes is copied
// into a JSON value or a second text.
class PackageBuffer {
 public:
  // Room for the ciphertext of a content of `content_length` bytes, with up to
  // `before` bytes in front of it and `after` bytes behind.
  PackageBuffer(std::size_t content_length, std::size_t before, std::size_t after)
      : sealed_length_(content_length + 16),
        text_length_(crypto::b64_length(sealed_length_)),
        at_(before) {
    buffer_.resize(before + text_length_ + after);
  }

  // The content's plaintext goes where its ciphertext and tag will end, so
  // that it can be encrypted where it lies and then turned into base64 in
  // place, front to back (each group of three bytes is read before its four
  // characters are written, and the characters never overtake the bytes).
  char* content() { return buffer_.data() + at_ + text_length_ - sealed_length_; }

  // Encrypts the content in place and writes the ciphertext's base64.
  void seal(const SecretBytes& key, const Bytes& nonce, const Bytes& aad) {
    uint8_t* bytes = reinterpret_cast<uint8_t*>(content());
    const std::size_t length = sealed_length_ - 16;
    crypto::AesGcmStream stream(key, nonce, aad);
    stream.update(bytes, length, bytes);
    stream.finish(bytes + length);
    crypto::b64encode_into(bytes, sealed_length_, buffer_.data() + at_);
  }

  // `split` (a form of the package with the ciphertext left out) written
  // around the ciphertext's base64.
  std::string_view around(const JsonSplit& split) {
    const std::size_t after = split.text.size() - split.at;
    if (split.at > at_ || at_ + text_length_ + after > buffer_.size())
      throw std::logic_error("package text does not fit its buffer");
    char* start = buffer_.data() + at_ - split.at;
    std::memcpy(start, split.text.data(), split.at);
    std::memcpy(buffer_.data() + at_ + text_length_, split.text.data() + split.at, after);
    return std::string_view(start, split.at + text_length_ + after);
  }

  // The ciphertext's base64 as a text of its own, taking the buffer over.
  std::string release_text() {
    std::memmove(buffer_.data(), buffer_.data() + at_, text_length_);
    buffer_.resize(text_length_);
    return std::move(buffer_);
  }

 private:
  std::size_t sealed_length_, text_length_, at_;
  std::string buffer_;
};

}  // namespace

PendingBackupCode::PendingBackupCode(const std::optional<std::string>& backup_code) {
  try {
    code_ = backup_code ? recovery::normalize_backup_code(*backup_code)
                        : recovery::generate_backup_code();
  } catch (...) {
    refusal_ = std::current_exception();
    return;
  }
  salt_ = crypto::random_bytes(CODE_KDF_SALT_BYTES);
  key_ = std::async(std::launch::async, [this] {
    return _code_wrap_key(*code_, salt_, CODE_KDF_TIME_COST, CODE_KDF_MEMORY_COST,
                          CODE_KDF_PARALLELISM);
  });
}

PendingBackupCode::~PendingBackupCode() {
  if (key_.valid()) key_.wait();
}

const std::string& PendingBackupCode::code() const {
  if (refusal_) std::rethrow_exception(refusal_);
  return *code_;
}

SecretBytes PendingBackupCode::take_key() {
  (void)code();
  return key_.get();
}

namespace {

ExportResult export_with(Tarnu& engine, const DeviceIdentity& identity,
                         const std::optional<std::string>& out_path, PendingBackupCode* pending,
                         int version, const std::optional<std::string>& key_file_path);

}  // namespace

ExportResult export_package(Tarnu& engine, const DeviceIdentity& identity,
                            const std::optional<std::string>& out_path,
                            const std::optional<std::string>& backup_code, int version,
                            const std::optional<std::string>& key_file_path) {
  // The code's derivation runs while the vault unlocks, if it is not yet.
  std::optional<PendingBackupCode> pending;
  if (version == 2) pending.emplace(backup_code);
  return export_with(engine, identity, out_path, pending ? &*pending : nullptr, version,
                     key_file_path);
}

ExportResult export_package(Tarnu& engine, const DeviceIdentity& identity,
                            const std::optional<std::string>& out_path, PendingBackupCode& code,
                            const std::optional<std::string>& key_file_path) {
  return export_with(engine, identity, out_path, &code, PACKAGE_VERSION, key_file_path);
}

namespace {

ExportResult export_with(Tarnu& engine, const DeviceIdentity& identity,
                         const std::optional<std::string>& out_path, PendingBackupCode* pending,
                         int version, const std::optional<std::string>& key_file_path) {
  require_human(engine, "export a backup package");
  const std::string& vault_file = engine.vault_file();
  if (version != 1 && version != 2)
    throw BackupError("unsupported package version: " + repr(Json(version)));
  std::optional<std::string> code;
  if (version == 2) code = pending->code();

  // A device in the revocation record beside the vault stays out even when
  // the registry (restored from an older copy, say) shows it active.
  const Json revoked_here = read_revocations(vault_file);
  Json devices = active_devices(engine);
  for (const auto& [id, _] : revoked_here.items()) devices.erase(id);
  if (!devices.contains(identity.device_id()))
    throw BackupError(
        "this device is not enrolled in the vault — enroll it first (device-enroll --self) so "
        "your own backups always have a device recipient");
  const std::optional<Bytes>& recovery_recipient = backup_recovery_pub(engine);
  if (!recovery_recipient)
    throw BackupError(
        "this vault has no backup recovery recipient — set up (or rotate) the recovery phrase "
        "once so backup packages can be recovered from the phrase after total device loss");
  if (out_path) refuse_precious_target(*out_path, vault_file, key_file_path);

  OnDiskVault disk = read_saved_vault(engine);
  const std::string& vault_id = disk.vault_id;

  // The content object with the vault's base64 left out: that text is
  // written straight into the package's buffer below.
  Json content = Json::object();
  json_append(content, "vault_id", vault_id);
  json_append(content, "exported_at", _now());
  json_append(content, "vault", "");
  json_append(content, "audit", b64_or_null(disk.audit));
  json_append(content, "anchor", b64_or_null(disk.anchor));
  const JsonSplit content_text = _canonical_split(content, content["vault"]);
  content = Json();
  disk.audit.reset();
  disk.anchor.reset();

  const std::string package_id = crypto::uuid4_hex();
  const SecretBytes content_key = crypto::random_key(32);
  const Bytes content_nonce = crypto::random_bytes(12);

  Json recipients = Json::array();
  for (const std::string& id : key_material::sorted_ids(devices)) {
    const Json& record = devices[id];
    recipients.push_back(recipient_record(
        "device", "device_id", id, json_str(record, "fingerprint"),
        _seal_to_pub(registry_pub(record, id), content_key,
                     _wrap_aad(package_id, vault_id, id, version), version)));
  }
  if (version == 2) {
    const Json pairings = active_pairings(engine, std::string("export"));
    for (const std::string& id : key_material::sorted_ids(pairings)) {
      const Json& record = pairings[id];
      recipients.push_back(recipient_record(
          "pairing", "target_id", id, json_str(record, "fingerprint"),
          _seal_to_pub(registry_pub(record, id), content_key,
                       _wrap_aad(package_id, vault_id, id, version), version)));
    }
  }
  const Bytes& recovery_pub = *recovery_recipient;
  Json sealed = _seal_to_pub(recovery_pub, content_key,
                             _wrap_aad(package_id, vault_id, "recovery", version), version);
  Json recovery = Json::object();
  json_append(recovery, "type", "recovery");
  if (version == 1) {
    json_append(recovery, "fingerprint", _recovery_fingerprint(recovery_pub));
    json_append(recovery, "wrapped_key", std::move(sealed));
  } else {
    Json kdf = Json::object();
    json_append(kdf, "salt", crypto::b64encode(pending->salt()));
    json_append(kdf, "time_cost", CODE_KDF_TIME_COST);
    json_append(kdf, "memory_cost", CODE_KDF_MEMORY_COST);
    json_append(kdf, "parallelism", CODE_KDF_PARALLELISM);
    json_append(recovery, "version", 2);
    json_append(recovery, "fingerprint", _recovery_fingerprint(recovery_pub));
    json_append(recovery, "code_kdf", std::move(kdf));
    json_append(recovery, "wrapped_key",
                _enc(pending->take_key(), _canonical(sealed), _code_aad(package_id, vault_id)));
  }
  recipients.push_back(std::move(recovery));

  Json source = Json::object();
  json_append(source, "device_id", identity.device_id());
  json_append(source, "fingerprint", identity.fingerprint());
  json_append(source, "x25519_pub", crypto::b64encode(identity.x_pub()));
  json_append(source, "ed25519_pub", crypto::b64encode(identity.e_pub()));
  json_append(source, "vault_id", vault_id);

  // The encrypted blob of the content, its ciphertext left out for now.
  Json content_blob = Json::object();
  json_append(content_blob, "nonce", crypto::b64encode(content_nonce));
  json_append(content_blob, "ciphertext", "");

  const int64_t created_at = _now();
  Json package = Json::object();
  json_append(package, "format", PACKAGE_FORMAT);
  json_append(package, "version", version);
  json_append(package, "package_id", package_id);
  json_append(package, "created_at", created_at);
  json_append(package, "source", std::move(source));
  json_append(package, "recipients", std::move(recipients));
  json_append(package, "content", std::move(content_blob));
  Json& ciphertext = package["content"]["ciphertext"];

  // Both forms of the package around the ciphertext: the canonical one now,
  // the file's once the signature is known (a signature's base64 is always
  // 88 characters, so the room it needs is known too).
  const JsonSplit message_text = _canonical_split(package, ciphertext);
  json_append(package, "signature", std::string(crypto::b64_length(64), 'A'));
  const JsonSplit file_text_estimate = dumps_split(package, package["content"]["ciphertext"], JsonForm::Indented);
  const std::size_t content_length = content_text.text.size() + crypto::b64_length(disk.vault.size());
  PackageBuffer buffer(content_length, std::max(message_text.at, file_text_estimate.at),
                       std::max(message_text.text.size() - message_text.at,
                                file_text_estimate.text.size() - file_text_estimate.at));
  {
    // The content's canonical text, the vault's base64 written in place.
    char* plain = buffer.content();
    std::memcpy(plain, content_text.text.data(), content_text.at);
    b64encode_split(reinterpret_cast<const uint8_t*>(disk.vault.data()), disk.vault.size(),
                    plain + content_text.at);
    const std::size_t vault_text = crypto::b64_length(disk.vault.size());
    std::memcpy(plain + content_text.at + vault_text, content_text.text.data() + content_text.at,
                content_text.text.size() - content_text.at);
    disk.vault = std::string();
  }
  buffer.seal(content_key, content_nonce, _content_aad(vault_id, version));

  package["signature"] = crypto::b64encode(identity.sign(buffer.around(message_text)));

  if (out_path) {
    const std::string_view text =
        buffer.around(dumps_split(package, package["content"]["ciphertext"], JsonForm::Indented));
    // A package this program could not read back is no backup.
    if (text.size() > MAX_PACKAGE_BYTES)
      throw BackupError("the vault is too large for one backup package");
    _atomic_write(*out_path, text);
  }
  package["content"]["ciphertext"] = buffer.release_text();
  _note_seen(vault_file, created_at);
  return ExportResult{std::move(package), std::move(code)};
}

}  // namespace

}  // namespace tarnu::backup
