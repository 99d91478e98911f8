// The core record: the vault's registries and keys, encrypted under VK as one
// blob. Every member is listed once, in the order it is written; the list
// drives both directions, so writing and reading cannot drift apart.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/crypto.h"
#include "json/json.h"
#include "tarnu/keyring.h"
#include "tarnu/tarnu.h"

namespace tarnu {

// The core's members other than the per-entry maps (which the Keyring holds).
// A plain value: a copy is a snapshot.
struct VaultCore {
  Json agents = Json::object();
  std::string audit_head;
  std::optional<SecretBytes> kmeta;
  std::optional<SecretBytes> inbox_priv;
  std::string vault_id;
  int64_t anchor_seq = 0;
  Json retired_audit_keys = Json::object();
  Json retired_pending_keys = Json::object();
  int64_t audit_mac_since = 0;
  Json devices = Json::object();
  Json pairings = Json::object();
  std::optional<Bytes> backup_recovery_pub;
  Json settings = Json{{"default_rotate_days", DEFAULT_ROTATE_DAYS}};
  // Ids of the pending records the last human unlock left for a reason an
  // agent cannot see for itself (a bad MAC, contents that do not open, a
  // service and username already taken, an author that may not submit now),
  // in file order. Every bundle carries it, so agents do not count those
  // records against the inbox's cap. Written only when not empty.
  std::vector<std::string> pending_left;
};

// The core record as written (default JSON form input).
Json core_to_json(const VaultCore& core, const Keyring& keyring);
// dumps(core_to_json(core, keyring)) appended to `out`, written straight as
// text: the per-entry maps of a large vault are most of a save's core and
// need no JSON value of their own. The text holds keys; the caller wipes it.
void core_text_into(std::string& out, const VaultCore& core, const Keyring& keyring);
// Reads a core record. Missing registries read as empty; missing keys are a
// ValueError.
void core_from_json(const Json& record, VaultCore& core, Keyring& keyring);
// The same from the core's plaintext. The per-entry maps, which hold three
// members per entry, are read from the parsed text straight into the keyring
// when they have the shape this program writes. No copy of the text, or of a
// key in it, is freed unwiped. JsonParseError for bad JSON.
void core_from_text(std::string_view text, VaultCore& core, Keyring& keyring);
// The same for a text of `size` bytes at the start of `padded`, which holds
// the parser's padding after it. The text is given up (wiped and freed) once
// parsed, so the keyring built next can take its memory.
void core_from_padded_text(SecretBytes&& padded, std::size_t size, VaultCore& core, Keyring& keyring);

}  // namespace tarnu
