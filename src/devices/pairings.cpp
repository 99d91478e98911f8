/*
 * Creates key identities for pairing targets, reads and writes their key files, and keeps the
 * vault's registry of enrolled targets. An identity comes from generate or load, and its payload()
 * carries the public half to enroll_pairing, which runs verify_payload and the scope and expiry
 * checks before it stores a record. Later changes copy a record, edit the copy and put it back
 * under the same id through change_registry. Readers decide whether a record counts through
 * pairing_active, so revocation, the enabled flag and expiry are judged in one place.
 */
#include "devices/pairings.h"

#include <algorithm>
#include <cctype>

#include "base/clock.h"
#include "devices/devices.h"
#include "devices/key_material.h"
#include "tarnu/registry.h"

namespace tarnu {

namespace km = key_material;

namespace {

const char* const kManage = "manage pairings";

// The separator goes in front of a word once out holds text, so {"push", "pull", "export"} becomes
// "push, pull, export" with nothing trailing.
template <std::size_t N>
std::string joined(const std::array<const char*, N>& words) {
  std::string out;
  for (const char* w : words) out += (out.empty() ? "" : ", ") + std::string(w);
  return out;
}

// With w a std::string, == compares the characters and not the pointers. The match is exact, so
// callers must fold case beforehand where they want to accept it.
template <std::size_t N>
bool one_of(const std::array<const char*, N>& words, const std::string& w) {
  return std::any_of(words.begin(), words.end(), [&](const char* x) { return w == x; });
}

// Null and false mean not revoked. Any other value counts as revoked, even 0 or an empty string,
// so a damaged mark keeps a target out rather than letting it back in.
bool revoked(const Json& record) {
  const Json& r = json_member(record, "revoked_at");
  return !r.is_null() && !(r.is_boolean() && !r.get<bool>());
}

std::string trimmed_lower(const std::string& s) {
  const char* blanks = " \t\r\n\f\v";
  const std::size_t b = s.find_first_not_of(blanks);
  // Text made of blanks alone ends here; substr would throw if it were given npos as its start.
  if (b == std::string::npos) return "";
  // For "  Push\n" b is 2 and the last non-blank is at 5, so the length is 5 - 2 + 1 = 4 and the
  // result is "push".
  std::string out = s.substr(b, s.find_last_not_of(blanks) - b + 1);
  // tolower is undefined for negative values, which a plain char can hold for bytes above 127;
  // hence the cast to unsigned char first.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The record under `target_id`, after the gate. PairingError when unknown.
const Json& existing_record(Tarnu& vault, const std::string& target_id) {
  const Json& registry = tarnu::registry(vault, Registry::pairings);
  // The lookup below runs only for a key known to be present. The result refers into the registry
  // itself, so callers that edit a record take a copy first.
  if (!registry.is_object() || !registry.contains(target_id))
    throw PairingError("no such pairing target: " + target_id);
  return registry[target_id];
}

}  // namespace

// The identity and verify_payload both come through here, so the text a target shows and the text
// recomputed at enrollment agree for the same key.
std::string pairing_fingerprint(const Bytes& x_pub) { return _grouped_fingerprint(x_pub); }

// ---- The identity ----

PairingTargetIdentity::PairingTargetIdentity(std::string target_id, std::string label,
                                             std::string target_type, int64_t created_at,
                                             const SecretBytes& x_priv)
    : target_id_(std::move(target_id)),
      label_(std::move(label)),
      target_type_(std::move(target_type)),
      created_at_(created_at),
      x_priv_(x_priv) {
  // The length is checked before the public key is derived from it. When load triggers this error,
  // its handler adds the "malformed" prefix.
  if (x_priv_.size() != 32) throw PairingError("X25519 private key must be 32 bytes");
  x_pub_ = crypto::x25519_public_from_private(x_priv_);
}

PairingTargetIdentity PairingTargetIdentity::generate(const std::string& target_type,
                                                      const std::string& label) {
  // Unlike scopes, a type is neither trimmed nor lower-cased: "Export" is refused.
  if (!one_of(PAIRING_TYPES, target_type))
    throw PairingError("unknown pairing type " + repr(target_type) +
                       " — allowed: " + joined(PAIRING_TYPES));
  if (const std::optional<std::string> refusal = km::label_refusal("pairing target", label))
    throw PairingError(*refusal + " — choose a shorter one");
  const crypto::X25519KeyPair x = crypto::x25519_generate();
  // The id is random and not derived from the key, so one key could turn up under two ids. That is
  // why enroll_pairing compares keys as well as ids.
  return PairingTargetIdentity(crypto::uuid4_hex(), label, target_type, _now(), x.priv);
}

std::string PairingTargetIdentity::save(const std::string& path) const {
  Json out = Json::object();
  json_append(out, "format", PAIRING_KEYS_FORMAT);
  json_append(out, "version", 1);
  json_append(out, "target_id", target_id_);
  json_append(out, "label", label_);
  json_append(out, "type", target_type_);
  json_append(out, "created_at", created_at_);
  json_append(out, "x25519_priv", crypto::b64encode(x_priv_));
  json_append(out, "x25519_pub", crypto::b64encode(x_pub_));
  json_append(out, "fingerprint", fingerprint());
  _atomic_write_json(path, out);
  // A reference, not a copy, so that the wipe overwrites the base64 private key held in the
  // document itself.
  std::string& t = out["x25519_priv"].get_ref<std::string&>();
  secure_wipe(t.data(), t.size());
  return path;
}

PairingTargetIdentity PairingTargetIdentity::load(const std::string& path) {
  // This call stands outside the try block, so its errors reach the caller with their own wording,
  // without the "malformed" prefix.
  Json doc = km::load_key_document<PairingError>(path, "pairing key file", PAIRING_KEYS_FORMAT,
                                                       "no pairing target key at " + path);
  // Optional because the class has no default constructor and the value must outlive the try
  // block.
  std::optional<PairingTargetIdentity> identity;
  try {
    const Json& id = json_member(doc, "target_id");
    if (!id.is_string()) throw PairingError("target_id is missing");
    if (!km::is_id(id.get<std::string>()))
      throw PairingError("target_id is not 32 lowercase hex digits");
    std::optional<Bytes> x = km::b64_member(doc, "x25519_priv");
    if (!x) throw PairingError("x25519_priv is missing or not base64");
    // The key moves on in a SecretBytes, and the plain buffer it was decoded into is wiped at
    // once.
    const SecretBytes xs = to_secret(*x);
    secure_wipe(x->data(), x->size());
    const Json& type = json_member(doc, "type");
    // A file without a type loads as "export", and one without created_at gets 0. The constructor
    // derives the public key from the private one, which the comparison further down relies on.
    identity.emplace(id.get<std::string>(), json_text(json_member(doc, "label")),
                     type.is_null() ? std::string("export") : json_text(type),
                     km::int_member(doc, "created_at", 0), xs);
    // A member that is not there is a malformed file, not an edited one.
    if (!km::b64_member(doc, "x25519_pub")) throw PairingError("x25519_pub is missing or not base64");
    if (!json_member(doc, "fingerprint").is_string()) throw PairingError("fingerprint is missing");
    // The stored public key and fingerprint are compared with values derived from the private key,
    // so changing one of the three without the others is caught here.
    if (km::b64_member(doc, "x25519_pub") != identity->x_pub() ||
        json_member(doc, "fingerprint") != identity->fingerprint())
      throw PairingError(
          "pairing key file is inconsistent: stored public key or fingerprint does not match the "
          "private key");
  } catch (const PairingError& e) {
    const std::string m = e.what();
    // rfind with position 0 tests for a prefix. The "inconsistent" message already names the key
    // file and passes unchanged, while "target_id is missing" becomes "pairing key file is
    // malformed: target_id is missing".
    if (m.rfind("pairing key file", 0) == 0) throw;
    throw PairingError("pairing key file is malformed: " + m);
  } catch (const std::exception& e) {
    throw PairingError(std::string("pairing key file is malformed: ") + e.what());
  }
  if (json_member(doc, "x25519_priv").is_string()) {
    std::string& t = doc["x25519_priv"].get_ref<std::string&>();
    secure_wipe(t.data(), t.size());
  }
  return std::move(*identity);
}

// The private key and created_at stay behind. The format and version written here are the ones
// verify_payload insists on, so the two must change together.
Json PairingTargetIdentity::payload() const {
  Json out = Json::object();
  json_append(out, "format", PAIRING_PAYLOAD_FORMAT);
  json_append(out, "version", 1);
  json_append(out, "target_id", target_id_);
  json_append(out, "label", label_);
  json_append(out, "type", target_type_);
  json_append(out, "x25519_pub", crypto::b64encode(x_pub_));
  json_append(out, "fingerprint", fingerprint());
  return out;
}

// ---- Checks ----

Json pairing::validate_scopes(const Json& scopes) {
  std::vector<std::string> kept;
  if (scopes.is_array()) {
    for (const Json& item : scopes) {
      const std::string scope = trimmed_lower(json_text(item));
      if (!one_of(PAIRING_SCOPES, scope))
        throw PairingError("unknown pairing scope " + repr(scope) +
                           " — allowed: " + joined(PAIRING_SCOPES));
      // ["Push", " push ", "export"] keeps "push" once and, after the sort, gives ["export",
      // "push"], so the stored list does not depend on the order or spelling of the input.
      if (std::find(kept.begin(), kept.end(), scope) == kept.end()) kept.push_back(scope);
    }
  } else if (!scopes.is_null()) {
    throw PairingError("pairing scopes must be a list");
  }
  // A null input passes the type check above and is refused here, just like an empty list.
  if (kept.empty()) throw PairingError("a pairing needs at least one scope");
  std::sort(kept.begin(), kept.end());
  return Json(kept);
}

Json verify_payload(const Json& payload) {
  // The version must be the integer 1; 1.0, "1" and true are refused.
  if (!payload.is_object() || json_member(payload, "format") != PAIRING_PAYLOAD_FORMAT ||
      !(json_member(payload, "version").is_number_integer() &&
        payload["version"].get<int64_t>() == 1))
    throw PairingError("not a pairing payload (format/version not recognized)");
  const Json& id_value = json_member(payload, "target_id");
  // An id that is not a string becomes empty text and fails the length check that follows.
  const std::string id = id_value.is_string() ? id_value.get<std::string>() : "";
  if (id.size() != 32) throw PairingError("pairing payload has a malformed target id");
  const Json& type = json_member(payload, "type");
  if (!type.is_string() || !one_of(PAIRING_TYPES, type.get<std::string>()))
    throw PairingError("pairing payload has an unknown type " + repr(type));
  // Reached with 32 characters of the wrong kind, such as upper-case hex digits.
  if (!km::is_id(id))
    throw PairingError(
        "pairing payload key is malformed: the target id is not 32 lowercase hex digits");
  const std::optional<Bytes> x = km::b64_member(payload, "x25519_pub");
  if (!x) throw PairingError("pairing payload key is malformed: x25519_pub is missing or not base64");
  if (x->size() != 32) throw PairingError("pairing payload key has the wrong length");
  // With a low-order point the X25519 shared secret is all zeros whatever private key is used, so
  // nothing encrypted to it would be secret.
  if (km::x25519_low_order(*x))
    throw PairingError("pairing payload key is malformed: the X25519 key is a low-order point");
  // The fingerprint is recomputed from the key, and the one in the payload must equal it.
  const std::string fp = pairing_fingerprint(*x);
  if (json_member(payload, "fingerprint") != fp)
    throw PairingError("pairing payload fingerprint does not match its key — refuse it");
  const std::string label = json_text(json_member(payload, "label"));
  if (const std::optional<std::string> refusal = km::label_refusal("pairing payload", label))
    throw PairingError(*refusal + " — refuse it");
  // The result is built anew from the checked values, so extra members of the payload never reach
  // the registry. Encoding the decoded key again gives it one spelling, which lets enroll_pairing
  // compare keys as text.
  Json out = Json::object();
  json_append(out, "target_id", id);
  json_append(out, "label", label);
  json_append(out, "type", type.get<std::string>());
  json_append(out, "x25519_pub", crypto::b64encode(*x));
  json_append(out, "fingerprint", fp);
  return out;
}

Json pairing::_validate_expires_days(const Json& days) {
  if (days.is_null()) return nullptr;
  // A fractional type is refused even when its value is whole, so 30 passes and 30.0 does not.
  if (!days.is_number_integer()) throw PairingError("expiry must be a whole number of days or unset");
  if (days.get<int64_t>() < 1)
    throw PairingError("expiry must be at least 1 day — omit the flag for no expiry");
  // Beyond this the expiry time would not fit the time type; a century is
  // no expiry in practice.
  if (days.get<int64_t>() > 36500) throw PairingError("expiry must be at most 36500 days");
  return days;
}

bool pairing_active(const Json& record, std::optional<int64_t> now) {
  if (!record.is_object()) return false;
  const Json& enabled = json_member(record, "enabled");
  // A missing or non-boolean flag counts as disabled.
  if (!(enabled.is_boolean() && enabled.get<bool>())) return false;
  if (revoked(record)) return false;
  const Json& expires = json_member(record, "expires_at");
  if (expires.is_null()) return true;
  if (!expires.is_number()) return false;  // a damaged expiry never widens access
  const int64_t t = now ? *now : _now();
  // The expiry second itself still counts: with expires_at 1000 the record is active at 1000 and
  // inactive at 1001. A fractional expiry is compared as a double so that it is not cut to a whole
  // second.
  return expires.is_number_integer() ? t <= expires.get<int64_t>()
                                     : static_cast<double>(t) <= expires.get<double>();
}

// ---- The registry ----

Json enroll_pairing(Tarnu& vault, const Json& payload, const Json& scopes,
                    const Json& expires_days) {
  // The gate comes before any check of the input, and all checks come before the single change at
  // the end, so a refused enrollment leaves the registry as it was.
  require_human(vault, kManage);
  const Json days = pairing::_validate_expires_days(expires_days);
  Json record = verify_payload(payload);
  const Json kept = pairing::validate_scopes(scopes);
  const std::string id = record["target_id"].get<std::string>();
  const Json& registry = tarnu::registry(vault, Registry::pairings);
  if (registry.contains(id)) {
    if (revoked(registry[id]))
      throw PairingError(
          "this target id was revoked and can never be re-enrolled; the target must generate a "
          "fresh identity (pairing-keygen)");
    throw PairingError("target already paired: " + id);
  }
  // A target that lost trust must not return under a new id with its old key.
  for (const std::string& other : km::sorted_ids(registry)) {
    const Json& r = registry[other];
    // Either match is enough: a record whose key text differs is still found by its fingerprint.
    const bool same = json_str(r, "x25519_pub") == record["x25519_pub"].get<std::string>() ||
                      json_str(r, "fingerprint") == record["fingerprint"].get<std::string>();
    if (!same) continue;
    if (revoked(r))
      throw PairingError("this key belongs to revoked pairing target " + other +
                         " and can never be re-enrolled; the target must generate a fresh "
                         "identity (pairing-keygen)");
    throw PairingError("this key is already paired as target " + other);
  }
  const int64_t now = _now();
  json_append(record, "scopes", kept);
  json_append(record, "enrolled_at", now);
  // Days become seconds on top of the enrollment time: 30 days add 2,592,000. The product is
  // 64-bit, as the largest allowed value, 36500 days, gives 3,153,600,000 and would overflow 32
  // bits.
  json_append(record, "expires_at", days.is_null() ? Json(nullptr) : Json(now + days.get<int64_t>() * 86400));
  json_append(record, "enabled", true);
  json_append(record, "revoked_at", nullptr);
  change_registry(vault, Registry::pairings, [&](Json& pairings) { pairings[id] = record; });
  return record;
}

Json revoke_pairing(Tarnu& vault, const std::string& target_id) {
  require_human(vault, kManage);
  // A copy, so the registry stays untouched until change_registry puts the edited record back.
  Json record = existing_record(vault, target_id);
  // Refusing a second revocation keeps the first revoked_at time.
  if (revoked(record)) throw PairingError("pairing target already revoked: " + target_id);
  record["revoked_at"] = _now();
  record["enabled"] = false;
  change_registry(vault, Registry::pairings, [&](Json& pairings) { pairings[target_id] = record; });
  return record;
}

Json set_pairing_enabled(Tarnu& vault, const std::string& target_id, bool enabled) {
  require_human(vault, kManage);
  Json record = existing_record(vault, target_id);
  // This refuses disabling a revoked target as well as enabling it. For other targets, setting the
  // value already held is accepted and written again.
  if (revoked(record))
    throw PairingError(
        "a revoked pairing cannot be re-enabled — enroll a fresh target identity instead");
  record["enabled"] = enabled;
  change_registry(vault, Registry::pairings, [&](Json& pairings) { pairings[target_id] = record; });
  return record;
}

std::vector<Json> list_pairings(Tarnu& vault) {
  require_human(vault, kManage);
  const Json& registry = tarnu::registry(vault, Registry::pairings);
  std::vector<Json> out;
  // One time serves all rows, so two records with the same expiry cannot differ in "active" within
  // one listing.
  const int64_t now = _now();
  for (const std::string& id : km::sorted_ids(registry)) {
    const Json& r = registry[id];
    const Json& scopes = json_member(r, "scopes");
    const Json& enabled = json_member(r, "enabled");
    Json row = Json::object();
    json_append(row, "target_id", id);
    json_append(row, "label", json_str(r, "label"));
    json_append(row, "type", json_str(r, "type"));
    json_append(row, "fingerprint", json_str(r, "fingerprint"));
    // A damaged scopes member is shown as an empty list, so callers can rely on an array.
    json_append(row, "scopes", scopes.is_array() ? scopes : Json::array());
    json_append(row, "enrolled_at", json_member(r, "enrolled_at"));
    json_append(row, "expires_at", json_member(r, "expires_at"));
    json_append(row, "enabled", enabled.is_boolean() && enabled.get<bool>());
    json_append(row, "revoked_at", json_member(r, "revoked_at"));
    // This can be false while "enabled" is true, namely once the expiry has passed.
    json_append(row, "active", pairing_active(r, now));
    out.push_back(std::move(row));
  }
  return out;
}

Json pairing_registry(Tarnu& vault) {
  require_human(vault, kManage);
  const Json& registry = tarnu::registry(vault, Registry::pairings);
  // Returned by value, so edits by the caller do not reach the vault; a registry that is not an
  // object reads as empty.
  return registry.is_object() ? registry : Json::object();
}

Json active_pairings(Tarnu& vault, const std::optional<std::string>& scope) {
  const Json& registry = tarnu::registry(vault, Registry::pairings);
  Json out = Json::object();
  const int64_t now = _now();
  for (const std::string& id : km::sorted_ids(registry)) {
    const Json& r = registry[id];
    if (!pairing_active(r, now)) continue;
    if (scope) {
      const Json& scopes = json_member(r, "scopes");
      // The scope is matched exactly against the lower-case stored text, so "Push" finds nothing.
      // A record without a scopes list is left out here, but is still returned when no scope is
      // asked for.
      if (!scopes.is_array() || std::find(scopes.begin(), scopes.end(), Json(*scope)) == scopes.end())
        continue;
    }
    json_append(out, id, r);
  }
  return out;
}

}  // namespace tarnu
