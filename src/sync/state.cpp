/*
 * Loads, cleans and saves the sync state of a vault, and fills its two pin tables from the
 * registries, from first contact or from this device's own key. Loading parses strictly, insists
 * on the format marker and then strips members of the wrong type, so code that finds a member here
 * can rely on its shape. The pin functions change only the Json they are handed, and nothing
 * reaches the disk until save_state. A pin that gets rewritten carries its recorded revocation
 * along through kept_revocation. refresh_sync_pins ties the steps together under the vault lock:
 * load, refresh both tables, save.
 */
#include "sync/state.h"

#include <algorithm>
#include <limits>

#include "base/clock.h"
#include "base/fileio.h"
#include "crypto/crypto.h"
#include "devices/devices.h"
#include "devices/pairings.h"
#include "sync/folder.h"
#include "tarnu/tarnu.h"
#include "vaultfile/vault_files.h"
#include "vaultfile/vault_lock.h"

namespace tarnu {

namespace {

// True for an integer that fits int64_t. A large positive number is held as unsigned, and reading
// it as int64_t would turn 9223372036854775808 into a negative value, so it is refused here before
// anyone calls get<int64_t>().
bool whole(const Json& v) {
  return v.is_number_integer() &&
         !(v.is_number_unsigned() &&
           v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
}

// Members of the wrong type read as absent: the accepted position falls back
// to "nothing accepted" (which makes the next sync stricter, never looser) and
// pins without an object shape are dropped.
void drop_ill_typed(Json& state) {
  // The caller works out `ok` first, even for a key that is absent, and the key test then keeps a
  // missing member missing. Null passes only where the caller allows it.
  auto drop_unless = [&](const char* key, bool ok) {
    if (state.contains(key) && !ok) state.erase(key);
  };
  drop_unless("provider", json_member(state, "provider").is_object());
  drop_unless("vault_id", json_member(state, "vault_id").is_string() ||
                              json_member(state, "vault_id").is_null());
  // Generation and hash stand or fall together: generation 7 beside a malformed hash loses both,
  // and the readers then see 0 and "". An empty hash is valid because configure writes exactly
  // that pair before anything is accepted.
  const bool gen_ok = whole(json_member(state, "accepted_generation"));
  const bool hash_ok = json_member(state, "accepted_bundle_hash").is_string() &&
                       (json_member(state, "accepted_bundle_hash") == "" ||
                        is_bundle_hash(json_member(state, "accepted_bundle_hash")));
  if (!gen_ok || !hash_ok) {
    // One without the other is no position at all.
    state.erase("accepted_generation");
    state.erase("accepted_bundle_hash");
  }
  drop_unless("last_synced_vault_hash", is_bundle_hash(json_member(state, "last_synced_vault_hash")) ||
                                            json_member(state, "last_synced_vault_hash").is_null());
  drop_unless("verified_chain", json_member(state, "verified_chain").is_object());
  drop_unless("pairing_target", json_member(state, "pairing_target").is_string() ||
                                    json_member(state, "pairing_target").is_null());
  for (const char* pins : {"known_devices", "pairing_pins"}) {
    drop_unless(pins, json_member(state, pins).is_object());
    if (!state.contains(pins)) continue;
    // The surviving pins are gathered in a new object, since erasing from the one being walked
    // would disturb the iteration.
    Json kept = Json::object();
    for (auto it = state[pins].begin(); it != state[pins].end(); ++it)
      if (it.value().is_object()) json_append(kept, it.key(), it.value());
    state[pins] = std::move(kept);
  }
}

// The later revocation never wins over an earlier one, and a set one is never
// cleared: the stricter of the two stands.
Json kept_revocation(const Json& existing, const Json& incoming) {
  // Zero, null and anything that is not a whole number count as not revoked. So 500 against an
  // incoming 300 gives 300, 500 against null stays 500, and 0 against null gives null.
  const bool had = whole(existing) && existing.get<int64_t>() != 0;
  const bool has = whole(incoming) && incoming.get<int64_t>() != 0;
  if (had && has) return std::min(existing.get<int64_t>(), incoming.get<int64_t>());
  if (had) return existing;
  return has ? incoming : Json(nullptr);
}

// Gives a reference into `state`, putting an empty object where the member is missing or not an
// object. Adding or erasing top-level members of `state` while the reference is held may
// invalidate it.
Json& member_object(Json& state, const char* key) {
  if (!json_member(state, key).is_object()) state[key] = Json::object();
  return state[key];
}

}  // namespace

std::string state_path_for(const std::string& vault_path) {
  return vault_files::sync_state(sidecar_base(vault_path));
}

// A missing file means sync was not set up and gives nullopt, while a file that is present but
// unrecognized throws. Keeping the two apart stops a damaged state from passing for an
// unconfigured one.
std::optional<Json> load_state(const std::string& vault_path) {
  const std::optional<std::string> text = read_file(state_path_for(vault_path), MAX_STATE_BYTES);
  if (!text) return std::nullopt;
  Json state = _strict_loads(*text, "sync state");
  if (!state.is_object() || json_member(state, "format") != SYNC_STATE_FORMAT)
    throw SyncCorrupt("sync state has an unrecognized format");
  drop_ill_typed(state);
  return state;
}

// Stamps the caller's own object as well as the file. It takes no lock, so a caller that loads,
// edits and saves must hold the VaultLock across all three, or two such rounds could lose each
// other's changes.
void save_state(const std::string& vault_path, Json& state) {
  state["format"] = SYNC_STATE_FORMAT;
  state["version"] = 1;
  state["updated_at"] = _now();
  atomic_replace(state_path_for(vault_path), dumps(state, JsonForm::Indented));
}

void refresh_pins(Tarnu& vault, Json& state) { refresh_pins_from(device_registry(vault), state); }

// Works in two passes: the first drops strangers, the second overwrites the pin of each registry
// device. A first-contact pin whose device is enrolled thus becomes a "registry" pin with the
// registry's key, while "self" and "registry" pins missing from the registry stay.
void refresh_pins_from(const Json& registry, Json& state) {
  Json& pins = member_object(state, "known_devices");
  // First-contact pins of devices the registry never heard of go: the
  // registry is now the authority, and a stranger must not keep its trust.
  Json kept = Json::object();
  for (auto it = pins.begin(); it != pins.end(); ++it)
    if (json_str(it.value(), "source") != "tofu" || registry.contains(it.key()))
      json_append(kept, it.key(), it.value());
  pins = std::move(kept);
  for (auto it = registry.begin(); it != registry.end(); ++it) {
    const Json& r = it.value();
    Json pin = Json::object();
    json_append(pin, "ed25519_pub", json_str(r, "ed25519_pub"));
    json_append(pin, "fingerprint", json_str(r, "fingerprint"));
    json_append(pin, "source", "registry");
    // The old pin must still be in `pins` here, because its revocation is read from it; the
    // assignment below replaces it. A pin revoked at 600 and a record saying 900 give 600.
    json_append(pin, "revoked_at",
                kept_revocation(json_member(json_member(pins, it.key().c_str()), "revoked_at"),
                                json_member(r, "revoked_at")));
    pins[it.key()] = std::move(pin);
  }
}

void refresh_pairing_pins(Tarnu& vault, Json& state) {
  refresh_pairing_pins_from(pairing_registry(vault), state);
}

// Unlike the device pins, pairing pins missing from the registry are not dropped; they stay as
// they were.
void refresh_pairing_pins_from(const Json& registry, Json& state) {
  Json& pins = member_object(state, "pairing_pins");
  for (auto it = registry.begin(); it != registry.end(); ++it) {
    const Json& r = it.value();
    const Json& scopes = json_member(r, "scopes");
    const Json& enabled = json_member(r, "enabled");
    // Settled before the pin is built, because both `enabled` and `revoked_at` depend on it.
    const Json revoked_at =
        kept_revocation(json_member(json_member(pins, it.key().c_str()), "revoked_at"),
                        json_member(r, "revoked_at"));
    Json pin = Json::object();
    json_append(pin, "fingerprint", json_str(r, "fingerprint"));
    json_append(pin, "type", json_str(r, "type"));
    json_append(pin, "scopes", scopes.is_array() ? scopes : Json::array());
    // Copied as it stands. pairing_problem acts on it only when it is an integer, so null means no
    // expiry.
    json_append(pin, "expires_at", json_member(r, "expires_at"));
    // A kept revocation overrides the registry: a record saying enabled, over a pin already
    // revoked, still gives false.
    json_append(pin, "enabled", enabled.is_boolean() && enabled.get<bool>() && revoked_at.is_null());
    json_append(pin, "revoked_at", revoked_at);
    json_append(pin, "source", "registry");
    pins[it.key()] = std::move(pin);
  }
}

// `first_contact` maps device ids to public keys. The first key seen for an id stands, and a
// different one later does not replace it here. The fingerprint stays empty until a registry
// refresh supplies it.
void _pin_tofu(Json& state, const Json& first_contact) {
  Json& pins = member_object(state, "known_devices");
  for (auto it = first_contact.begin(); it != first_contact.end(); ++it) {
    if (it.key().empty() || pins.contains(it.key()) || !it.value().is_string()) continue;
    Json pin = Json::object();
    json_append(pin, "ed25519_pub", it.value());
    json_append(pin, "fingerprint", "");
    json_append(pin, "source", "tofu");
    json_append(pin, "revoked_at", nullptr);
    json_append(pins, it.key(), std::move(pin));
  }
}

// Replaces the whole pin, even one that came from the registry, with the key and fingerprint of
// the loaded identity.
void _pin_self(Json& state, const DeviceIdentity& identity) {
  Json& pins = member_object(state, "known_devices");
  const Json& before = json_member(json_member(pins, identity.device_id().c_str()), "revoked_at");
  Json pin = Json::object();
  json_append(pin, "ed25519_pub", crypto::b64encode(identity.e_pub()));
  json_append(pin, "fingerprint", identity.fingerprint());
  json_append(pin, "source", "self");
  // `before` points into the pin that the next statement overwrites, so it has to be used first.
  // Passing null as the incoming value keeps an old revocation and turns a 0 into null.
  json_append(pin, "revoked_at", kept_revocation(before, nullptr));
  pins[identity.device_id()] = std::move(pin);
}

void refresh_sync_pins(Tarnu& vault) {
  const std::string& path = vault.vault_file();
  // Under the vault lock, so a push or pull that is saving the state at the
  // same moment cannot overwrite the refreshed pins with its older copy.
  VaultLock lock(path);
  // Loaded only once the lock is held. Without a state the function leaves, so a registry change
  // never creates a state file for a vault that does not sync.
  std::optional<Json> state = load_state(path);
  if (!state) return;
  refresh_pins(vault, *state);
  refresh_pairing_pins(vault, *state);
  save_state(path, *state);
}

void install_sync_pin_refresher() { set_pin_refresher(&refresh_sync_pins); }

}  // namespace tarnu
