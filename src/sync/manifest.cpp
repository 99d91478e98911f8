/*
 * Builds, stores and checks a chain of signed commits kept in one JSON file. A push reads the file
 * through the folder provider, and a new commit is signed over its canonical JSON before the
 * signature member is added. The checker rebuilds those same bytes, walks the list once from the
 * front and stops at the first refusal, reporting it as text in its result instead of throwing.
 * Parsing looks only at the outer shape, so commits count as unchecked until that walk has
 * accepted them.
 */
#include "sync/manifest.h"

#include <algorithm>
#include <limits>

#include "base/clock.h"
#include "crypto/crypto.h"
#include "devices/devices.h"

namespace tarnu {

namespace {

// A whole number that fits in int64, or nullopt (floats, booleans, texts and
// integers beyond 2^63 are not generations or times).
std::optional<int64_t> whole_number(const Json& v) {
  // The unsigned test comes first because is_number_integer is also true for unsigned values, and
  // reading 2^63 as int64 would wrap to a negative number. Here 2^63 - 1 passes and 2^63 gives
  // nullopt.
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  return std::nullopt;
}

// Text, or empty text when absent or null; nullopt for any other type.
std::optional<std::string> text_or_empty(const Json& v) {
  if (v.is_null()) return std::string();
  if (v.is_string()) return v.get<std::string>();
  return std::nullopt;
}

// A revocation time as the pins and the revocation record hold it: a whole
// number, 0 when unset.
int64_t revoked_time(const Json& holder) {
  const std::optional<int64_t> t = whole_number(json_member(holder, "revoked_at"));
  return t ? *t : 0;
}

}  // namespace

// Copies every member except the signature, known or not, so a member added to a commit later on
// breaks its signature.
Json _commit_body(const Json& commit) {
  Json body = Json::object();
  for (auto it = commit.begin(); it != commit.end(); ++it)
    if (it.key() != "sig") json_append(body, it.key(), it.value());
  return body;
}

// Neither the generation nor the parent is checked here. For check_chain to accept the result, the
// caller passes the list length plus one and the last commit's bundle hash, or 1 and an empty
// parent for the first commit.
Json sign_commit(const DeviceIdentity& identity, int64_t generation,
                 const std::string& bundle_hash, const std::string& parent,
                 const std::string& kind) {
  Json c = Json::object();
  json_append(c, "generation", generation);
  json_append(c, "bundle_hash", bundle_hash);
  json_append(c, "parent", parent);
  json_append(c, "device_id", identity.device_id());
  json_append(c, "signer_pub", crypto::b64encode(identity.e_pub()));
  json_append(c, "ts", _now());
  json_append(c, "kind", kind);
  // Signed while `c` has no sig yet, so these bytes match what _commit_body yields during
  // checking. A member appended after this line would invalidate the signature.
  const Bytes sig = identity.sign(_canonical(c));
  json_append(c, "sig", crypto::b64encode(sig));
  return c;
}

std::optional<Json> load_manifest(const FolderProvider& provider) {
  const std::optional<std::string> text = provider.read(MANIFEST_NAME, MAX_MANIFEST_BYTES);
  if (!text) return std::nullopt;
  return _parse_manifest(*text);
}

Json _parse_manifest(std::string_view text) {
  Json m = _strict_loads(text, "sync manifest");
  const Json& version = json_member(m, "version");
  if (!m.is_object() || json_member(m, "format") != MANIFEST_FORMAT ||
      !(version.is_number_integer() && version.get<int64_t>() == 1) ||
      !(json_member(m, "vault_id").is_null() || json_member(m, "vault_id").is_string()))
    throw SyncCorrupt("sync manifest has an unrecognized format");
  if (!json_member(m, "commits").is_array()) throw SyncCorrupt("sync manifest has no commit list");
  return m;
}

void save_manifest(const FolderProvider& provider, const Json& manifest) {
  // Indentation is harmless: signatures and digests are taken over the canonical form of the
  // parsed commits, not over the file text.
  provider.write_atomic(MANIFEST_NAME, dumps(manifest, JsonForm::Indented));
}

std::string chain_digest(const Json& commits, std::size_t count) {
  crypto::Sha256 h;
  // A count beyond the list is silently cut to its length, so check_chain compares the count with
  // the size before relying on the digest.
  for (std::size_t i = 0; i < count && i < commits.size(); ++i) {
    h.update(_canonical(commits[i]));
    h.update("\n");
  }
  return crypto::hex(h.finish());
}

ChainCheck check_chain(const Json& manifest, const Json& known_devices, const Json& revoked,
                       int64_t accepted_generation, const Json& verified) {
  ChainCheck out;
  const Json& commits = json_member(manifest, "commits");
  if (!commits.is_array()) return out;
  // Signatures already verified over these exact bytes need no second look.
  int64_t already_verified = 0;
  const std::optional<int64_t> count = whole_number(json_member(verified, "count"));
  // A remembered count of 5 against a chain of 3 commits fails here, and then every signature is
  // verified afresh.
  if (count && *count > 0 && static_cast<std::size_t>(*count) <= commits.size()) {
    bool shaped = true;
    for (int64_t i = 0; i < *count && shaped; ++i) shaped = commits[i].is_object();
    if (shaped && json_str(verified, "digest") ==
                      chain_digest(commits, static_cast<std::size_t>(*count)))
      already_verified = *count;
  }
  // Starts empty, so the first commit must have an empty, null or absent parent.
  std::string expected_parent;
  int64_t n = 0;
  for (const Json& commit : commits) {
    ++n;
    const std::string at = std::to_string(n);
    if (!commit.is_object()) {
      out.error = "manifest commit " + at + " is not an object";
      return out;
    }
    const std::optional<int64_t> generation = whole_number(json_member(commit, "generation"));
    if (!generation || *generation != n) {
      out.error = "manifest generation gap at commit " + at;
      return out;
    }
    const std::optional<std::string> parent = text_or_empty(json_member(commit, "parent"));
    if (!parent || *parent != expected_parent) {
      out.error = "manifest commit " + at + " does not link to its parent";
      return out;
    }
    // Types first: a bundle hash becomes a file name and a time is compared,
    // so neither is used in any other form than the one written.
    if (!is_bundle_hash(json_member(commit, "bundle_hash"))) {
      out.error = "manifest commit " + at + " has a malformed bundle hash";
      return out;
    }
    const Json& ts_member = json_member(commit, "ts");
    const std::optional<int64_t> ts = ts_member.is_null() ? 0 : whole_number(ts_member);
    const std::optional<std::string> device = text_or_empty(json_member(commit, "device_id"));
    const std::optional<std::string> carried = text_or_empty(json_member(commit, "signer_pub"));
    const std::optional<std::string> sig_text = text_or_empty(json_member(commit, "sig"));
    if (!ts || !device || !carried || !sig_text) {
      out.error = "manifest commit " + at + " has a malformed member";
      return out;
    }
    const std::string& d = *device;
    const Json& pin = json_member(known_devices, d.c_str());
    const std::string pinned = json_str(pin, "ed25519_pub");
    std::string key;
    if (!pinned.empty()) {
      // This runs for the already verified prefix too, so a pin added since the last check still
      // refuses a commit carrying another key.
      if (*carried != pinned) {
        out.error = "manifest commit " + at + ": signer key for device " + d +
                    " does not match the key pinned from the vault registry";
        return out;
      }
      key = pinned;
    } else if (out.first_contact.contains(d)) {
      if (*carried != out.first_contact[d].get<std::string>()) {
        out.error = "manifest commit " + at + ": device " + d + " changed its signer key mid-chain";
        return out;
      }
      key = *carried;
    } else {
      if (carried->empty()) {
        out.error = "manifest commit " + at + " carries no signer key";
        return out;
      }
      // Later commits by this device must carry the same key. The entry is recorded before the
      // signature is verified, so it can remain in a result that reports an error.
      json_append(out.first_contact, d, *carried);
      key = *carried;
    }
    std::optional<Bytes> pub, sig;
    std::string body;
    if (n > already_verified) {
      // Left empty for the verified prefix; the test below checks the position first and so never
      // dereferences them there.
      pub = crypto::b64decode(key);
      sig = crypto::b64decode(*sig_text);
      body = _canonical(_commit_body(commit));
    }
    if (n > already_verified &&
        (!pub || pub->size() != 32 || !sig ||
         !crypto::ed25519_verify(*pub, reinterpret_cast<const uint8_t*>(body.data()), body.size(),
                                 *sig))) {
      out.error = "manifest commit " + at + " has an invalid signature for device " + d;
      return out;
    }
    const int64_t revoked_at =
        std::max(revoked_time(json_member(revoked, d.c_str())), revoked_time(pin));
    // With revoked_at 1000 and accepted_generation 5, commit 4 at time 900 passes, commit 5 at
    // time 1001 fails on time, and commit 6 at time 900 fails on position. With
    // accepted_generation 0, every commit by a revoked device is refused.
    if (revoked_at != 0 && (*ts > revoked_at || n > accepted_generation)) {
      out.error = "manifest commit " + at + " was signed by device " + d + " AFTER it was revoked";
      out.revoked_from = static_cast<std::size_t>(n);
      return out;
    }
    expected_parent = json_member(commit, "bundle_hash").get<std::string>();
  }
  // Reached only once every commit has passed. An empty list yields count 0, which the next check
  // ignores.
  out.verified = Json::object();
  json_append(out.verified, "count", commits.size());
  json_append(out.verified, "digest", chain_digest(commits, commits.size()));
  return out;
}

}  // namespace tarnu
