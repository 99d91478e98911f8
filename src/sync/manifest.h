// The manifest: the sync folder's history as an append-only chain of commits,
// each naming the bundle it publishes and its parent, signed with the pushing
// device's Ed25519 key over the canonical JSON of the commit without `sig`.
// Any installation checks the whole chain without the master password; the
// keys it trusts come from the pins of its local sync state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "json/json.h"
#include "sync/folder.h"

namespace tarnu {

class DeviceIdentity;

constexpr const char* MANIFEST_FORMAT = "TNMFT";
constexpr const char* MANIFEST_NAME = "manifest.json";

// The commit without its `sig`: what the signature covers (canonical form).
Json _commit_body(const Json& commit);
// {generation, bundle_hash, parent, device_id, signer_pub, ts, kind, sig}.
Json sign_commit(const DeviceIdentity& identity, int64_t generation,
                 const std::string& bundle_hash, const std::string& parent,
                 const std::string& kind);

// The manifest from its file text; the refusals of load_manifest.
Json _parse_manifest(std::string_view text);
// The manifest, or nullopt when the folder has none. SyncCorrupt for a
// repeated key or invalid JSON ("sync manifest: …"), another format, a
// `vault_id` that is not text, or a `commits` member that is not a list.
std::optional<Json> load_manifest(const FolderProvider& provider);
// Indented form, through the provider's atomic write.
void save_manifest(const FolderProvider& provider, const Json& manifest);

// SHA-256 over the canonical form of the first `count` commits, each
// followed by a line feed: names the exact bytes of a chain prefix,
// signatures included.
std::string chain_digest(const Json& commits, std::size_t count);

// What check_chain found.
struct ChainCheck {
  Json first_contact = Json::object();  // device id → signer key, in order first met
  std::string error;                    // empty when the chain is acceptable
  Json verified = nullptr;              // {count, digest} of the whole chain when acceptable
  // The position (from 1) of the first commit refused because its device was
  // revoked, 0 otherwise: the commits before it passed every rule.
  std::size_t revoked_from = 0;
};

// Checks every commit in order: generation equal to its position, parent
// equal to the previous bundle hash, members of the right types (whole
// numbers, 64-hex bundle hashes) before any signature or path use, the signer
// key against its pin (or first contact), the Ed25519 signature, and
// revocation. A device revoked by the pins or by `revoked` is refused for a
// commit signed after its revocation time and, whatever time the commit
// claims, for any commit above `accepted_generation` (a revoked device still
// holds its key and can backdate). Never throws for a bad chain.
//
// `verified` is what an earlier check returned ({count, digest}): when the
// chain's first `count` commits still have exactly that digest, their
// signatures, already verified over those very bytes with the keys they carry,
// are not verified again. Every other rule runs on every commit, every time.
ChainCheck check_chain(const Json& manifest, const Json& known_devices, const Json& revoked,
                       int64_t accepted_generation = 0, const Json& verified = nullptr);

}  // namespace tarnu
