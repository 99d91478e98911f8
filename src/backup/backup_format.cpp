// The package's format pieces: associated data, sealing, the backup-code key,
// the recovery fingerprint, provenance checks, loading and inspection, and
// the newest-seen state beside the vault.

#include <cerrno>
#include <cstring>
#include <functional>

#include "backup/backup_internal.h"
#include "base/fileio.h"
#include "base/text.h"
#include "devices/devices.h"
#include "devices/key_material.h"
#include "sync/folder.h"
#include "tarnu/envelope.h"
#include "tarnu/vault_document.h"
#include "json/json_dom.h"
#include "vaultfile/vault_files.h"

namespace tarnu::backup {

namespace {

// The version picks the HKDF label, so one shared secret gives unrelated wrapping keys for version
// 1 and version 2. Sealing and opening must pass the same version, or the tag check fails.
const char* wrap_label(int version) { return version == 1 ? "tnbak-wrap-v1" : "tnbak-wrap-v2"; }

// ORs the whole buffer together with no early exit, so the time taken does not tell where the
// first non-zero byte of a secret lies. An empty buffer counts as all zero.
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
  return _grouped_fingerprint(recovery_pub);
}

// Hands _grouped_fingerprint the SHA-256 digest of the key, where _recovery_fingerprint hands it
// the key itself, so the two texts for one key must not be compared with each other.
std::string _earlier_recovery_fingerprint(const Bytes& recovery_pub) {
  return _grouped_fingerprint(crypto::sha256(recovery_pub.data(), recovery_pub.size()));
}

// Ties a wrapped key to its package, vault, recipient and version: with version 2 and recipient
// "recovery" the text is "tnbak-wrap:v2:<package_id>:<vault_id>:recovery". The opener must rebuild
// it byte for byte; a wrapped key moved to another recipient's entry or another package no longer
// opens.
Bytes _wrap_aad(const std::string& package_id, const std::string& vault_id,
                const std::string& recipient, int version) {
  return text_bytes("tnbak-wrap:v" + std::to_string(version) + ":" + package_id + ":" + vault_id +
                    ":" + recipient);
}

// Unlike the wrap text, this one carries no package id: the content is bound to its vault and
// version, while the wrapped content keys are bound to the package.
Bytes _content_aad(const std::string& vault_id, int version) {
  return text_bytes("tnbak:v" + std::to_string(version) + ":" + vault_id);
}

// For the outer layer of a version 2 recovery slot, whose inner layer is a blob from _seal_to_pub.
// The version is fixed in the text because version 1 has no code layer.
Bytes _code_aad(const std::string& package_id, const std::string& vault_id) {
  return text_bytes("tnbak-code:v2:" + package_id + ":" + vault_id);
}

// Argon2id makes guessing a code slow, then HKDF turns its output into a 32-byte key under a label
// of its own. The code must already be normalised, since another spelling gives another key. The
// salt and the three costs must equal those stored in the package's "code_kdf", for the same
// reason.
SecretBytes _code_wrap_key(const std::string& normalised_code, const Bytes& salt,
                           uint32_t time_cost, uint32_t memory_cost, uint32_t parallelism) {
  const SecretBytes raw =
      crypto::argon2id(reinterpret_cast<const uint8_t*>(normalised_code.data()),
                       normalised_code.size(), salt, time_cost, memory_cost, parallelism);
  return crypto::hkdf_sha256(raw.data(), raw.size(), Bytes{}, CODE_KDF_LABEL, 32);
}

// Makes a fresh key pair on each call, derives the wrapping key from its shared secret with the
// recipient, and stores only the public half in the blob. Sealing the same plaintext twice to one
// recipient therefore gives two different blobs, and the recipient's private key is what opens
// them again.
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
  // An all-zero secret does not depend on the one-time key, so the wrapping key would follow from
  // the public label alone and anyone could open the blob.
  if (all_zero(shared)) throw BackupError("recipient key produced a null shared secret");
  const SecretBytes key = crypto::hkdf_sha256(shared.data(), shared.size(), Bytes{},
                                              wrap_label(version), 32);
  Json blob = _enc(key, plaintext.data(), plaintext.size(), aad);
  // Added after the encryption and so not covered by the associated data. A changed value still
  // fails to open, because it leads to a different shared secret and key.
  json_append(blob, "ephemeral", crypto::b64encode(one_time.pub));
  return blob;
}

// Undoes _seal_to_pub with the recipient's private key. An empty result means the blob does not
// open with this key and associated data or is malformed; a null shared secret is thrown as
// BackupRefused instead, so a caller cannot mistake it for a blob meant for someone else.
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
  // Computed from the two public keys, not read from the source's own "fingerprint" member, which
  // is only a claim; inspect_package reports whether the two agree.
  return device_fingerprint(*x, *e);
}

// Works on a full copy, ciphertext included, because the signature cannot cover itself.
// LoadedPackage::signed_message builds the same canonical form without putting a lifted ciphertext
// through a JSON value.
std::string signed_bytes(const Json& package) {
  Json unsigned_pkg = package;
  unsigned_pkg.erase("signature");
  return _canonical(unsigned_pkg);
}

namespace {

// The signature check with the signed bytes made by `message` once the key
// and the signature have been read.
void verify_signature_over(const Json& package, const std::function<std::string_view()>& message) {
  // The key is taken from the package itself, so success shows that the holder of that key signed
  // these bytes, not whose key it is. Tying the key to a known device is a separate step for the
  // caller.
  const Json& source = json_member(package, "source");
  const std::optional<Bytes> pub = key_material::b64_member(source, "ed25519_pub");
  if (!pub) throw BackupRefused("package signature is malformed: source ed25519_pub is missing or not base64");
  if (pub->size() != 32)
    throw BackupRefused("package signature is malformed: the source key is not 32 bytes");
  const std::optional<Bytes> sig = key_material::b64_member(package, "signature");
  if (!sig) throw BackupRefused("package signature is malformed: signature is missing or not base64");
  // Built only after the key and signature have decoded: it is the costly step, and for a
  // LoadedPackage it overwrites the file text in the buffer.
  const std::string_view bytes = message();
  if (sig->size() != 64 ||
      !crypto::ed25519_verify(*pub, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                              *sig))
    throw BackupRefused(
        "package signature does not verify — it was tampered with or re-signed by another key");
}

}  // namespace

void _verify_signature(const Json& package) {
  // Declared outside the lambda because the returned view points into it and must stay valid until
  // the signature has been checked.
  std::string bytes;
  verify_signature_over(package, [&]() -> std::string_view {
    bytes = signed_bytes(package);
    return bytes;
  });
}

// Takes the package as non-const because signed_message rearranges its buffer. Views into the
// buffer taken earlier are stale afterwards; ciphertext() must be asked again.
void _verify_signature(LoadedPackage& package) {
  verify_signature_over(package.value, [&] { return package.signed_message(); });
}

// ---- Loading and inspection ----

namespace {

std::string read_package_text(const std::string& path) {
  std::optional<std::string> text;
  try {
    text = read_file(path, MAX_PACKAGE_BYTES);
  } catch (const FileError& e) {
    throw BackupRefused(std::string("cannot read package: ") + e.what());
  }
  if (!text) throw BackupRefused("cannot read package: no file at " + path);
  return std::move(*text);
}

// The refusals after the strict reading, in their order.
void check_package_members(const Json& package) {
  if (!package.is_object() || json_member(package, "format") != PACKAGE_FORMAT)
    throw BackupRefused("not a backup package (bad format token)");
  const Json& version = json_member(package, "version");
  if (!(version.is_number_integer() &&
        (version.get<int64_t>() == 1 || version.get<int64_t>() == 2)))
    throw BackupRefused("unsupported package version " + repr(version) +
                        " — refusing a possible downgrade");
  // Presence is settled before the types, so the checks below index only members that exist.
  for (const char* field : {"package_id", "created_at", "source", "recipients", "content", "signature"})
    if (!package.contains(field)) throw BackupRefused("package is missing " + repr(field));
  // Types, so that nothing later reads a member as what it is not.
  auto wrong = [](const char* field) {
    return BackupRefused(std::string("package is malformed: ") + repr(field) +
                         " has the wrong type");
  };
  // Only the top-level members are typed here. What lies inside the source, the recipients and the
  // content is still unchecked, so later readers must test it themselves, as inspect_package does
  // with or_null.
  if (!package["package_id"].is_string()) throw wrong("package_id");
  if (!package["created_at"].is_number_integer()) throw wrong("created_at");
  if (!package["source"].is_object()) throw wrong("source");
  if (!package["recipients"].is_array()) throw wrong("recipients");
  if (!package["content"].is_object()) throw wrong("content");
  if (!package["signature"].is_string()) throw wrong("signature");
}

// Where the text `wanted` lies in `text` written as it is (no escapes), or
// npos. Only the first place its opening bytes occur is tried: anything else
// is left to the caller's copy.
std::size_t raw_place(std::string_view text, std::string_view wanted) {
  if (wanted.empty()) return std::string_view::npos;
  // At most 64 bytes are searched for and the full text is compared once at the hit, which keeps a
  // ciphertext of megabytes from being a search needle.
  const std::size_t probe = std::min<std::size_t>(wanted.size(), 64);
  const void* hit = ::memmem(text.data(), text.size(), wanted.data(), probe);
  if (hit == nullptr) return std::string_view::npos;
  const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
  // The hit must be a whole JSON string, with a quote on both sides. In {"a":"QUJD"} the text QUJD
  // is found at 6, with quotes at 5 and 10. The length test stands before the closing quote and
  // the memcmp are read, so neither runs past the end.
  if (at == 0 || text[at - 1] != '"' || text.size() - at <= wanted.size() ||
      text[at + wanted.size()] != '"' ||
      std::memcmp(text.data() + at, wanted.data(), wanted.size()) != 0)
    return std::string_view::npos;
  return at;
}

}  // namespace

Json _load_package(const std::string& path) {
  std::string text = read_package_text(path);
  Json package = _parse_package(text);
  return package;
}

Json _parse_package(std::string_view text) {
  Json package;
  try {
    package = _strict_loads(text, "backup package");
  } catch (const std::exception& e) {
    throw BackupRefused(std::string("package is malformed: ") + e.what());
  }
  // Outside the try, so that its refusals keep their own words and do not gain the "malformed"
  // prefix.
  check_package_members(package);
  return package;
}

LoadedPackage::LoadedPackage(std::string text) : buffer(std::move(text)) {
  // simdjson may read up to SIMDJSON_PADDING bytes past the end of a text, so the buffer can be
  // parsed where it lies only if its capacity has that much room to spare.
  const bool padded = buffer.capacity() >= buffer.size() + simdjson::SIMDJSON_PADDING;
  std::vector<std::optional<std::string_view>> lifted;
  try {
    value = _strict_loads_lifting(parser, buffer, padded, "backup package", {"content/ciphertext"},
                                  lifted);
  } catch (const std::exception& e) {
    throw BackupRefused(std::string("package is malformed: ") + e.what());
  }
  // One path was asked for, so its result is at index 0. The view points into the parser's own
  // copy of the text, so it outlasts changes to the buffer but not another parse with the same
  // parser.
  lifted_ciphertext = lifted[0];
  check_package_members(value);
}

LoadedPackage _read_package(const std::string& path) { return LoadedPackage(read_package_text(path)); }

std::optional<std::string_view> LoadedPackage::ciphertext() const {
  if (stage == Stage::Consumed) throw std::logic_error("the package's buffer was used up");
  // Once signed_message has laid the ciphertext out unescaped, it is served from the buffer;
  // before that, or when escapes changed it there, from the parser's copy. Empty when nothing was
  // lifted.
  if (ciphertext_at != std::string::npos)
    return std::string_view(buffer.data() + ciphertext_at, lifted_ciphertext->size());
  return lifted_ciphertext;
}

std::string_view LoadedPackage::signed_message() {
  if (stage == Stage::Consumed) throw std::logic_error("the package's buffer was used up");
  // The first call replaced the file text with the message, so later calls hand out the same bytes
  // without building them again.
  if (stage == Stage::Message) return std::string_view(buffer.data(), message_length);
  stage = Stage::Message;
  if (!lifted_ciphertext) {
    // Nothing was lifted: the value is the whole package.
    buffer = signed_bytes(value);
    message_length = buffer.size();
    // Each way through this method leaves this spare capacity behind the message. It is reserved
    // before the view is returned, since reserving may move the bytes.
    buffer.reserve(message_length + simdjson::SIMDJSON_PADDING);
    return buffer;
  }
  Json unsigned_pkg = value;
  unsigned_pkg.erase("signature");
  const JsonSplit split = _canonical_split(unsigned_pkg, unsigned_pkg["content"]["ciphertext"]);
  const std::string_view text = *lifted_ciphertext;
  const std::size_t before = split.at, after = split.text.size() - split.at;
  // The split text already holds the quotes around the ciphertext. With 300 bytes before, 1000 of
  // ciphertext and 50 after, the message is 1350 bytes long.
  message_length = before + text.size() + after;
  const std::size_t place = plain_json_text(text) ? raw_place(buffer, text) : std::string::npos;
  if (place != std::string::npos &&
      message_length + simdjson::SIMDJSON_PADDING <= buffer.capacity()) {
    // The file text is no longer needed (the parser holds its own copy of
    // every text): the message is laid out around the ciphertext where it
    // lies, which moves once.
    if (message_length > buffer.size()) buffer.resize(message_length);
    // The ciphertext moves first, by memmove since its old and new places may overlap. With the
    // text at 200 and 300 bytes to go before it, writing those first would overwrite the
    // ciphertext's first 100 bytes.
    std::memmove(buffer.data() + before, buffer.data() + place, text.size());
    std::memcpy(buffer.data(), split.text.data(), before);
    std::memcpy(buffer.data() + before + text.size(), split.text.data() + before, after);
    // Shrunk only now: a ciphertext of 1000 bytes that lay at 400 ended at 1400, and cutting the
    // buffer to a message of 1350 before the move would have lost its last 50 bytes.
    if (message_length < buffer.size()) buffer.resize(message_length);
    ciphertext_at = before;
    return buffer;
  }
  std::string message;
  message.reserve(message_length + simdjson::SIMDJSON_PADDING);
  message.append(split.text, 0, before);
  append_json_text_body(message, text);
  // Escapes make the body longer than the text: then it is not the text.
  if (message.size() - before == text.size()) ciphertext_at = before;
  message.append(split.text, before, std::string::npos);
  // Measured again because escapes may have made the message longer than planned; the same growth
  // can use up the padding reserved above, hence the second check.
  message_length = message.size();
  if (message.capacity() < message_length + simdjson::SIMDJSON_PADDING)
    message.reserve(message_length + simdjson::SIMDJSON_PADDING);
  buffer = std::move(message);
  return buffer;
}

Json inspect_package(const std::string& path) {
  LoadedPackage loaded = _read_package(path);
  const Json& package = loaded.value;
  // Malformed source keys throw here and end the inspection, whereas a signature that fails is
  // only reported as false below.
  const std::string fingerprint = _source_fingerprint(package);
  bool signature_valid = true;
  try {
    _verify_signature(loaded);
  } catch (const BackupRefused&) {
    signature_valid = false;
  }
  const Json& source = package["source"];
  const int64_t version = package["version"].get<int64_t>();
  // Shows a member that is not a string as null, so an odd recipient entry still gets its row.
  // Wrapped keys are left out of the report.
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
  // In version 2 the recovery slot is wrapped a second time under the backup code's key, so the
  // phrase alone does not open it.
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

std::string probe_vault_id(simdjson::dom::parser& parser, std::string_view bytes, bool padded) {
  // The engine's reader first: a vault in the written layout has its header
  // read where it lies (its records are not parsed), under the same rules; a
  // text it refuses is parsed below for the parser's own words.
  if (!bytes.empty()) {
    std::optional<VaultDocument> doc;
    try {
      doc.emplace(bytes, VaultDocument::Bundles::LeaveOut, VaultDocument::Borrow{});
    } catch (const JsonParseError&) {
      doc.reset();
    }
    // Outside the try, so a header that breaks the rules is refused here and does not start the
    // second parse.
    if (doc) return header_vault_id(doc->header());
  }
  simdjson::dom::element root;
  // The last argument tells simdjson to copy the text into a padded buffer of its own, needed when
  // the caller's has no room past its end. An empty view may have a null pointer, hence the "".
  if (auto err = parser.parse(bytes.empty() ? "" : bytes.data(), bytes.size(),
                              !padded || bytes.empty())
                     .get(root))
    throw SyncCorrupt(std::string("vault file is not readable JSON: ") + simdjson::error_message(err));
  // The header is every top-level member but the entries, a repeated one
  // read as its last occurrence.
  simdjson::dom::object top;
  if (root.get_object().get(top)) throw SyncCorrupt("not a vault file (bad format token)");
  simdjson::dom::element format, version, vault_id;
  bool has_format = false, has_version = false, has_id = false;
  // Runs to the end without stopping at a match, so {"version":2,"version":3} reads as 3.
  for (simdjson::dom::key_value_pair kv : top) {
    if (kv.key == "format") {
      format = kv.value;
      has_format = true;
    } else if (kv.key == "version") {
      version = kv.value;
      has_version = true;
    } else if (kv.key == "vault_id") {
      vault_id = kv.value;
      has_id = true;
    }
  }
  std::string_view text;
  if (!has_format || format.get_string().get(text) || text != VAULT_FORMAT)
    throw SyncCorrupt("not a vault file (bad format token)");
  int64_t number = 0;
  // The type test refuses 3.0, which simdjson reads as a double. The has_ flag comes first because
  // an element that was never assigned must not be read.
  if (!has_version || version.type() != simdjson::dom::element_type::INT64 ||
      version.get_int64().get(number) || number != 3)
    throw SyncError(
        "sync supports Vault v3 files only — a human must unlock this vault once to migrate it");
  if (!has_id || vault_id.get_string().get(text) || text.empty())
    throw SyncCorrupt("vault file has no vault id");
  // Copied out, because the view points into the parser's memory.
  return std::string(text);
}

std::string probe_vault_id(const std::string& bytes) {
  simdjson::dom::parser parser;
  return probe_vault_id(parser, bytes,
                        bytes.capacity() >= bytes.size() + simdjson::SIMDJSON_PADDING);
}

// ---- Newest-seen state ----

std::string _state_path(const std::string& vault_path) {
  return vault_files::backup_state(sidecar_base(vault_path));
}

// A missing file returns the default state with no complaint, while a file that cannot be read or
// has the wrong shape sets `unreadable`. A null "newest_created_at" counts as 0.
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

// Drops the `unreadable` flag; a caller that must tell a damaged state from a missing one needs
// _read_newest_seen_state.
int64_t _read_newest_seen(const std::string& vault_path) {
  return _read_newest_seen_state(vault_path).newest;
}

void _note_seen(const std::string& vault_path, int64_t created_at) {
  // The larger value wins, so the mark does not go back when an older package is noted: with 500
  // stored, 400 leaves 500 and 600 raises it to 600.
  const int64_t newest = std::max(_read_newest_seen(vault_path), created_at);
  Json state = Json::object();
  json_append(state, "format", STATE_FORMAT);
  json_append(state, "version", 1);
  json_append(state, "newest_created_at", newest);
  _atomic_write(_state_path(vault_path), dumps(state));
}

}  // namespace tarnu::backup
