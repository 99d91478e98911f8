// The sync state beside a vault (V.sync.json): which folder the vault syncs
// with, the last chain position this installation accepted, and the pins —
// the signer keys and pairing states it trusts. Sync never unlocks the vault,
// so a human-unlocked session copies the device and pairing registries into
// the pins; until then signers are trusted on first contact only while
// nothing has been accepted. The file is local: never synced, bundled or
// packaged. Besides the members every installation reads, the state keeps
// `verified_chain` {count, digest}: the chain prefix whose signatures this
// installation has verified, so that a long history is not re-verified
// signature by signature at every status (every other rule still is).
#pragma once

#include <optional>
#include <string>

#include "json/json.h"

namespace tarnu {

class DeviceIdentity;
class Tarnu;

constexpr const char* SYNC_STATE_FORMAT = "TNSYN";

// V.sync.json for the vault at `vault_path` (beside the file a link names).
std::string state_path_for(const std::string& vault_path);
// The state, or nullopt when there is none. SyncCorrupt "sync state: …" for a
// repeated key or invalid JSON, "sync state has an unrecognized format" for
// anything but a TNSYN object; members of the wrong type are dropped as if
// absent, so a damaged state can only forget, never grant.
std::optional<Json> load_state(const std::string& vault_path);
// Sets format, version and updated_at, then writes the whole file (indented
// form, 0600, exclusive temporary and rename).
void save_state(const std::string& vault_path, Json& state);

// Copies every device registry record (revoked ones included) into
// `known_devices` as "registry" pins. A pin's revocation is never undone or
// moved later (a rolled-back registry must not re-trust a device), and a
// first-contact pin whose device is not in the registry is dropped. The engine
// must have been unlocked by a human. Changes `state` in memory only.
void refresh_pins(Tarnu& vault, Json& state);
// Copies every pairing registry record into `pairing_pins`; a revocation is
// kept the same way.
void refresh_pairing_pins(Tarnu& vault, Json& state);
// The same from registries a human-unlocked engine produced (a merge's).
void refresh_pins_from(const Json& device_registry, Json& state);
void refresh_pairing_pins_from(const Json& pairing_registry, Json& state);
// Pins the first-contact signers of the last chain check as "tofu"; existing
// pins and empty ids are left alone.
void _pin_tofu(Json& state, const Json& first_contact);
// Pins this installation's own key as "self". A revocation already recorded
// for this device stays.
void _pin_self(Json& state, const DeviceIdentity& identity);

// What the devices code calls after a registry change: under the vault lock,
// load the state of the engine's vault and, when sync is configured, refresh
// both kinds of pins and save. Nothing when sync is not configured.
void refresh_sync_pins(Tarnu& vault);
// Installs refresh_sync_pins as the devices code's pin refresher.
void install_sync_pin_refresher();

}  // namespace tarnu
