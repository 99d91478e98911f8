/*
 * Makes, saves and checks a device's X25519 and Ed25519 keys, and tracks which devices a vault has
 * enrolled or revoked. An identity leaves memory either as a key file with the private keys or as
 * a card with the public ones; a card passes through verify_card before enroll_device stores the
 * result. Revocation lives in two places, the vault's registry and a JSON file beside the vault
 * that can be read from the path alone. The registry is changed first, and the file is then
 * brought up to date from it, so a failed file write can be repaired later. A damaged file is
 * reported as such and not taken as an empty one.
 */
#include "devices/devices.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/clock.h"
#include "base/fileio.h"
#include "devices/key_material.h"
#include "tarnu/registry.h"
#include "vaultfile/vault_files.h"

namespace tarnu {

namespace km = key_material;

namespace {

// The action named to require_human by enrolling, revoking, listing and reading the whole
// registry; active_devices does not go through that check.
const char* const kManage = "manage devices";

// Runs in the constructor's initialiser list. The public halves are computed from the members
// these calls fill, so the class must declare both private keys ahead of the public ones, or the
// derivation would read members not yet built.
SecretBytes checked_private(const SecretBytes& key, const char* what) {
  if (key.size() != 32) throw DeviceError(std::string(what) + " private key must be 32 bytes");
  return key;
}

// Two registry records describe the same keys when either public key or the
// fingerprint is the same.
bool same_device_keys(const Json& a, const Json& b) {
  // An empty text never matches, so two records that both lack a member are not taken for the same
  // device.
  auto same = [&](const char* k) {
    const std::string x = json_str(a, k), y = json_str(b, k);
    return !x.empty() && x == y;
  };
  return same("x25519_pub") || same("ed25519_pub") || same("fingerprint");
}

// Only null and false mean not revoked. Any other value counts as revoked, even 0 or an empty
// text, so a record with an odd revoked_at is never treated as active.
bool revoked(const Json& record) {
  const Json& r = json_member(record, "revoked_at");
  return !r.is_null() && !(r.is_boolean() && !r.get<bool>());
}

// Null until set_pin_refresher is called; refresh_pins_after_change then does nothing.
PinRefresher g_pin_refresher = nullptr;

}  // namespace

// ---- The identity ----

DeviceIdentity::DeviceIdentity(std::string device_id, std::string label, int64_t created_at,
                               const SecretBytes& x_priv, const SecretBytes& e_priv)
    : device_id_(std::move(device_id)),
      label_(std::move(label)),
      created_at_(created_at),
      x_priv_(checked_private(x_priv, "X25519")),
      e_priv_(checked_private(e_priv, "Ed25519")),
      x_pub_(crypto::x25519_public_from_private(x_priv_)),
      e_pub_(crypto::ed25519_public_from_private(e_priv_)) {}

DeviceIdentity DeviceIdentity::generate(const std::string& label) {
  // The label is tested before any key is made, so a refusal costs no key generation.
  if (const std::optional<std::string> refusal = km::label_refusal("device", label))
    throw DeviceError(*refusal + " — choose a shorter one");
  const crypto::X25519KeyPair x = crypto::x25519_generate();
  const crypto::Ed25519KeyPair e = crypto::ed25519_generate();
  // The id has the 32 lowercase hex digits that load and verify_card insist on. Only the private
  // halves are handed over, because the constructor derives the public ones itself.
  return DeviceIdentity(crypto::uuid4_hex(), label, _now(), x.priv, e.priv);
}

// Holds the private keys as readable base64, so whoever calls this has to wipe those texts, as
// save does. The public keys and the fingerprint could be derived again; they are stored so that
// load can compare them with what the private keys give.
Json DeviceIdentity::key_file() const {
  Json out = Json::object();
  json_append(out, "format", DEVICE_KEYS_FORMAT);
  json_append(out, "version", 1);
  json_append(out, "device_id", device_id_);
  json_append(out, "label", label_);
  json_append(out, "created_at", created_at_);
  json_append(out, "x25519_priv", crypto::b64encode(x_priv_));
  json_append(out, "x25519_pub", crypto::b64encode(x_pub_));
  json_append(out, "ed25519_priv", crypto::b64encode(e_priv_));
  json_append(out, "ed25519_pub", crypto::b64encode(e_pub_));
  json_append(out, "fingerprint", fingerprint());
  return out;
}

std::string DeviceIdentity::save(const std::string& path) const {
  const std::string target = path.empty() ? default_device_keys_path() : path;
  Json file = key_file();
  _atomic_write_json(target, file);
  // The private keys as text do not outlive the write.
  for (const char* k : {"x25519_priv", "ed25519_priv"}) {
    // A reference to the string inside the document, not a copy, so the wipe reaches the real
    // buffer: 44 characters for a 32-byte key.
    std::string& t = file[k].get_ref<std::string&>();
    secure_wipe(t.data(), t.size());
  }
  return target;
}

// Rebuilds the identity from the private keys alone, then compares the stored public keys and
// fingerprint with the derived ones. An empty path means the default one.
DeviceIdentity DeviceIdentity::load(const std::string& given) {
  const std::string path = given.empty() ? default_device_keys_path() : given;
  Json doc = km::load_key_document<DeviceError>(path, "device key file", DEVICE_KEYS_FORMAT,
                                                      "no device identity at " + path +
                                                          " — run device-init first");
  std::optional<DeviceIdentity> identity;
  try {
    const Json& id = json_member(doc, "device_id");
    if (!id.is_string()) throw DeviceError("device_id is missing");
    if (!km::is_id(id.get<std::string>()))
      throw DeviceError("device_id is not 32 lowercase hex digits");
    std::optional<Bytes> x = km::b64_member(doc, "x25519_priv");
    std::optional<Bytes> e = km::b64_member(doc, "ed25519_priv");
    if (!x) throw DeviceError("x25519_priv is missing or not base64");
    if (!e) throw DeviceError("ed25519_priv is missing or not base64");
    // The decoded keys arrive in plain Bytes, which are freed without a wipe; they move into
    // SecretBytes and the plain buffers are wiped at once.
    const SecretBytes xs = to_secret(*x), es = to_secret(*e);
    secure_wipe(x->data(), x->size());
    secure_wipe(e->data(), e->size());
    // The constructor refuses a private key that is not 32 bytes; that error is caught below and
    // gets the malformed prefix.
    identity.emplace(id.get<std::string>(), json_text(json_member(doc, "label")),
                     km::int_member(doc, "created_at", 0), xs, es);
    // A member that is not there is a malformed file, not an edited one: the
    // comparisons below would otherwise call it "inconsistent".
    const std::optional<Bytes> x_pub = km::b64_member(doc, "x25519_pub");
    const std::optional<Bytes> e_pub = km::b64_member(doc, "ed25519_pub");
    if (!x_pub) throw DeviceError("x25519_pub is missing or not base64");
    if (!e_pub) throw DeviceError("ed25519_pub is missing or not base64");
    if (!json_member(doc, "fingerprint").is_string()) throw DeviceError("fingerprint is missing");
    // Both public keys were just derived from the private ones, so a change to either half of a
    // pair shows up here.
    if (*x_pub != identity->x_pub() || *e_pub != identity->e_pub())
      throw DeviceError(
          "device key file is inconsistent: stored public keys do not match the private keys");
    if (json_member(doc, "fingerprint") != identity->fingerprint())
      throw DeviceError("device key file fingerprint mismatch — file was edited");
  } catch (const DeviceError& e) {
    const std::string m = e.what();
    // Messages that already start with "device key file" pass unchanged, such as the two mismatch
    // errors above. Others get the prefix: "device_id is missing" becomes "device key file is
    // malformed: device_id is missing".
    if (m.rfind("device key file", 0) == 0) throw;
    throw DeviceError("device key file is malformed: " + m);
  } catch (const std::exception& e) {
    throw DeviceError(std::string("device key file is malformed: ") + e.what());
  }
  for (const char* k : {"x25519_priv", "ed25519_priv"})
    if (json_member(doc, k).is_string()) {
      // The parsed document still holds the private keys as base64 in ordinary strings, which
      // would be freed unwiped.
      std::string& t = doc[k].get_ref<std::string&>();
      secure_wipe(t.data(), t.size());
    }
  return std::move(*identity);
}

// The public counterpart of key_file, in the form verify_card accepts. It carries no private key
// and leaves out created_at.
Json DeviceIdentity::card() const {
  Json out = Json::object();
  json_append(out, "format", DEVICE_CARD_FORMAT);
  json_append(out, "version", 1);
  json_append(out, "device_id", device_id_);
  json_append(out, "label", label_);
  json_append(out, "x25519_pub", crypto::b64encode(x_pub_));
  json_append(out, "ed25519_pub", crypto::b64encode(e_pub_));
  json_append(out, "fingerprint", fingerprint());
  return out;
}

// Signs the bytes exactly as given and adds no prefix, so whoever verifies must rebuild the same
// bytes.
Bytes DeviceIdentity::sign(std::string_view message) const {
  return crypto::ed25519_sign(e_priv_, reinterpret_cast<const uint8_t*>(message.data()),
                              message.size());
}

// ---- Cards ----

Json verify_card(const Json& card) {
  // The version is indexed only after json_member has shown it to be an integer, since indexing a
  // const Json by a missing key is undefined. A version written as 1.0 is a float and is refused.
  if (!card.is_object() || json_member(card, "format") != DEVICE_CARD_FORMAT ||
      !(json_member(card, "version").is_number_integer() && card["version"].get<int64_t>() == 1))
    throw DeviceError("not a device card (format/version not recognized)");
  const Json& id_value = json_member(card, "device_id");
  // An id that is not a string becomes empty and fails the length test below.
  const std::string id = id_value.is_string() ? id_value.get<std::string>() : "";
  if (id.size() != 32) throw DeviceError("device card has a malformed device id");
  if (!km::is_id(id))
    throw DeviceError("device card keys are malformed: the device id is not 32 lowercase hex digits");
  const std::optional<Bytes> x = km::b64_member(card, "x25519_pub");
  const std::optional<Bytes> e = km::b64_member(card, "ed25519_pub");
  if (!x) throw DeviceError("device card keys are malformed: x25519_pub is missing or not base64");
  if (!e) throw DeviceError("device card keys are malformed: ed25519_pub is missing or not base64");
  if (x->size() != 32 || e->size() != 32)
    throw DeviceError("device card keys have the wrong length");
  // With a low-order point the X25519 result is all zeros whatever the private key is, so anything
  // encrypted to this device would rest on a secret everyone can compute.
  if (km::x25519_low_order(*x))
    throw DeviceError("device card keys are malformed: the X25519 key is a low-order point");
  // Computed from the decoded keys and only compared with the card's own text, so a card whose key
  // was swapped under an old fingerprint is refused.
  const std::string fp = device_fingerprint(*x, *e);
  if (json_member(card, "fingerprint") != fp)
    throw DeviceError("device card fingerprint does not match its keys — refuse it");
  const std::string label = json_text(json_member(card, "label"));
  if (const std::optional<std::string> refusal = km::label_refusal("device card", label))
    throw DeviceError(*refusal + " — refuse it");
  // A new object with the checked members only; anything else on the card is dropped and never
  // reaches the registry. The keys are encoded again from their bytes, which gives equal keys
  // equal text, as same_device_keys needs when it compares strings.
  Json out = Json::object();
  json_append(out, "device_id", id);
  json_append(out, "label", label);
  json_append(out, "x25519_pub", crypto::b64encode(*x));
  json_append(out, "ed25519_pub", crypto::b64encode(*e));
  json_append(out, "fingerprint", fp);
  return out;
}

// ---- The registry ----

Json enroll_device(Tarnu& vault, const Json& card) {
  require_human(vault, kManage);
  Json record = verify_card(card);
  const std::string id = record["device_id"].get<std::string>();
  const Json& registry = tarnu::registry(vault, Registry::devices);
  // The id is looked up before the keys, so a card enrolled twice is reported by its own id. A
  // revoked id stays taken for good.
  if (registry.contains(id)) {
    if (revoked(registry[id]))
      throw DeviceError(
          "this device id was revoked and can never be re-enrolled; the device must generate a "
          "fresh identity (device-init)");
    throw DeviceError("device already enrolled: " + id);
  }
  // A device that lost trust must not return under a new id with its old keys.
  for (const std::string& other : km::sorted_ids(registry)) {
    // One shared key is enough for a refusal, so a new identity cannot reuse half of an old one.
    // The first match in the order of sorted_ids decides which message is given.
    if (!same_device_keys(registry[other], record)) continue;
    if (revoked(registry[other]))
      throw DeviceError("these keys belong to revoked device " + other +
                        " and can never be re-enrolled; the device must generate a fresh "
                        "identity (device-init)");
    throw DeviceError("these keys are already enrolled as device " + other);
  }
  json_append(record, "enrolled_at", _now());
  // An explicit null is what revoked() reads as active; revoke_device later replaces it with a
  // time.
  json_append(record, "revoked_at", nullptr);
  change_registry(vault, Registry::devices, [&](Json& devices) { devices[id] = record; });
  return record;
}

// Marks the device in the registry first and then writes the file beside the vault. If the second
// step fails the device is still revoked in the vault, and a repeated call completes the file.
Json revoke_device(Tarnu& vault, const std::string& device_id) {
  require_human(vault, kManage);
  const Json& registry = tarnu::registry(vault, Registry::devices);
  if (!registry.is_object() || !registry.contains(device_id))
    throw DeviceError("no such device: " + device_id);
  if (revoked(registry[device_id])) {
    // A run that saved the revocation but could not write the record beside
    // the vault is repaired by the retry it asked for.
    const RevocationRecord side = read_revocation_record(vault.vault_file());
    // A file that already lists the device is left untouched. Otherwise it is written from the
    // stored record, which keeps the original revocation time when that is an integer.
    if (side.damaged || !side.revoked.contains(device_id)) {
      try {
        record_revocation(vault.vault_file(), registry[device_id], registry);
      } catch (const std::exception&) {  // still refused below; the record stays as it was
      }
    }
    throw DeviceError("device already revoked: " + device_id);
  }
  // A copy, because the registry is const here and changes go through change_registry.
  Json record = registry[device_id];
  record["revoked_at"] = _now();
  change_registry(vault, Registry::devices, [&](Json& devices) { devices[device_id] = record; });
  try {
    // The registry is fetched again after the change, so the file is built from the state that
    // includes this revocation.
    record_revocation(vault.vault_file(), record, tarnu::registry(vault, Registry::devices));
  } catch (const std::exception& e) {
    // This error does not undo the revocation: callers must treat the device as revoked although
    // the call threw.
    throw DeviceError("device " + device_id +
                      " is revoked in the vault, but the revocation record beside it could not "
                      "be written (" + e.what() + ") — run device-revoke again to write it");
  }
  return record;
}

std::vector<Json> list_devices(Tarnu& vault) {
  require_human(vault, kManage);
  const Json& registry = tarnu::registry(vault, Registry::devices);
  std::vector<Json> out;
  for (const std::string& id : km::sorted_ids(registry)) {
    const Json& r = registry[id];
    Json row = Json::object();
    json_append(row, "device_id", id);
    json_append(row, "label", json_str(r, "label"));
    json_append(row, "fingerprint", json_str(r, "fingerprint"));
    const std::optional<Bytes> e_pub = km::b64_member(r, "ed25519_pub");
    // Empty when the stored key is missing, undecodable or not 32 bytes, so one bad record does
    // not stop the whole listing.
    json_append(row, "signing_fingerprint",
                e_pub && e_pub->size() == 32 ? signing_key_fingerprint(*e_pub) : std::string());
    json_append(row, "enrolled_at", json_member(r, "enrolled_at"));
    json_append(row, "revoked_at", json_member(r, "revoked_at"));
    out.push_back(std::move(row));
  }
  return out;
}

// Returns a copy with revoked devices included, and an empty object when the registry is not an
// object.
Json device_registry(Tarnu& vault) {
  require_human(vault, kManage);
  const Json& registry = tarnu::registry(vault, Registry::devices);
  return registry.is_object() ? registry : Json::object();
}

// Full records keyed by id, with each device that revoked() reports left out.
Json active_devices(Tarnu& vault) {
  const Json& registry = tarnu::registry(vault, Registry::devices);
  Json out = Json::object();
  for (const std::string& id : km::sorted_ids(registry))
    if (!revoked(registry[id])) json_append(out, id, registry[id]);
  return out;
}

// ---- The revocation record ----

std::string revocation_record_path(const std::string& vault_path) {
  return vault_files::revocations(vault_path);
}

// Does not throw for a bad file but reports it in the result, so that record_revocation can go on
// to replace it. Callers have to look at damaged before they rely on revoked, which is empty in
// that case too.
RevocationRecord read_revocation_record(const std::string& vault_path) {
  RevocationRecord out;
  const std::string path = revocation_record_path(vault_path);
  auto damaged = [&](const std::string& why) {
    // Cleared so that a damaged record never hands out a partial list.
    out.revoked = Json::object();
    out.damaged = true;
    out.reason = why;
    return out;
  };
  std::optional<std::string> text;
  try {
    // A larger limit than for a single key file, since this one gains an entry with each revoked
    // device.
    text = read_file(path, MAX_KEY_FILE_BYTES * 16);
  } catch (const FileError& e) {
    return damaged(e.reason());
  }
  // No text and no error means nothing has been recorded yet, which is not damage.
  if (!text) return out;
  Json doc;
  try {
    if (!is_valid_utf8(*text)) return damaged("not valid UTF-8");
    doc = json_loads(*text);
  } catch (const std::exception& e) {
    return damaged(std::string("not JSON: ") + e.what());
  }
  if (!doc.is_object()) return damaged("not a JSON object");
  const Json& revoked_map = json_member(doc, "revoked");
  if (revoked_map.is_null()) return out;
  if (!revoked_map.is_object()) return damaged("its revoked member is not an object");
  // One bad entry condemns the whole file; skipping it would make a revoked device look active.
  for (const auto& [id, entry] : revoked_map.items())
    if (!entry.is_object()) return damaged("its entry for " + id + " is not an object");
  out.revoked = revoked_map;
  return out;
}

// Throws on a damaged record instead of returning its empty map, which would read as nobody being
// revoked.
Json read_revocations(const std::string& vault_path) {
  RevocationRecord r = read_revocation_record(vault_path);
  if (r.damaged)
    throw DeviceError("the revocation record " + revocation_record_path(vault_path) +
                      " is damaged (" + r.reason +
                      ") — refusing to decide which devices are revoked; the next device-revoke "
                      "moves it aside and rebuilds it from the vault registry");
  return r.revoked;
}

// Merges three sources: the entries already in the file, revoked devices in the registry that the
// file lacks, and the given record. With A in the file, A and B revoked in the registry and C as
// the record, the result lists A, B and C, and A keeps its old entry.
void record_revocation(const std::string& vault_path, const Json& record, const Json& registry) {
  const std::string path = revocation_record_path(vault_path);
  RevocationRecord current = read_revocation_record(vault_path);
  if (current.damaged) {
    // Kept for whoever looks into it: it may list revocations that no
    // registry copy here remembers.
    struct stat st {};
    // lstat and rename both act on a symbolic link itself, so a link is moved aside and its target
    // stays where it is.
    if (::lstat(path.c_str(), &st) == 0) {
      const std::string base = vault_files::suspect(path, _now());
      std::string aside = base;
      // rename would replace an existing file, so a free name is sought first: base, then base-2,
      // base-3 and so on. This keeps earlier damaged copies.
      for (int n = 2; ::lstat(aside.c_str(), &st) == 0; ++n) aside = base + "-" + std::to_string(n);
      if (::rename(path.c_str(), aside.c_str()) != 0)
        throw FileError(errno, "cannot move " + path + " aside");
    }
  }
  // Empty after damage, so the map is then rebuilt from the registry and the record alone.
  Json revoked_map = current.revoked;
  auto add = [&](const Json& r) {
    const std::string id = json_str(r, "device_id");
    if (id.empty()) return;
    const Json& when = json_member(r, "revoked_at");
    Json entry = Json::object();
    json_append(entry, "fingerprint", json_str(r, "fingerprint"));
    // revoked() also accepts values that are not times, such as true; those get the current time.
    json_append(entry, "revoked_at", when.is_number_integer() ? when.get<int64_t>() : _now());
    revoked_map[id] = std::move(entry);
  };
  if (registry.is_object())
    for (const std::string& id : km::sorted_ids(registry))
      if (revoked(registry[id]) && !revoked_map.contains(id)) add(registry[id]);
  // Comes last and replaces an entry with the same id, so the record passed in wins over what the
  // file held.
  add(record);
  Json doc = Json::object();
  json_append(doc, "format", REVOCATIONS_FORMAT);
  json_append(doc, "version", 1);
  json_append(doc, "revoked", std::move(revoked_map));
  _atomic_write_json(path, doc);
}

// Reads the file on each call and throws when it is damaged. False means only that the id is not
// listed, so an unknown id gives false as well.
bool is_revoked(const std::string& vault_path, const std::string& device_id) {
  return read_revocations(vault_path).contains(device_id);
}

// ---- Pins ----

void set_pin_refresher(PinRefresher refresher) { g_pin_refresher = refresher; }

// Gives nullopt both on success and when no refresher is set. A failure comes back as text, not as
// an exception, so the vault change made before it still counts as done and the caller can pass on
// the message.
std::optional<std::string> refresh_pins_after_change(Tarnu& vault) {
  if (g_pin_refresher == nullptr) return std::nullopt;
  try {
    g_pin_refresher(vault);
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

}  // namespace tarnu
