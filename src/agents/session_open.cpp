// Agent authentication, and the session's reading of the vault file and of
// its bundle, which every session call repeats when the file was replaced.

#include <cmath>
#include <exception>
#include <functional>

#include "agents/agents.h"
#include "agents/internal.h"
#include "base/clock.h"
#include "json/json_dom.h"
#include "tarnu/agent_rules.h"
#include "tarnu/audit_log.h"
#include "tarnu/envelope.h"
#include "tarnu/internal.h"
#include "tarnu/key_slots.h"
#include "tarnu/vault_document.h"
#include "vaultfile/vault_lock.h"

namespace tarnu {

namespace {

const Json& member(const Json& obj, const char* key) { return json_member(obj, key); }

// The ceilings of an agent slot. Only enrolment writes one, always with
// today's defaults (t=3, 64 MiB, p=4); twice each leaves room for a later
// default. The master slot's ceilings (32 passes, 2 GiB) stand far above
// anything a machine would choose: in an agent slot, which anyone who can
// write the file can plant, they would let each agent call hold the vault
// lock for half a minute and take 2 GiB, and every other process time out.
constexpr uint64_t AGENT_ARGON2_MAX_TIME_COST = 2 * ARGON2_TIME_COST;
constexpr uint64_t AGENT_ARGON2_MAX_MEMORY_COST = 2 * ARGON2_MEMORY_COST;  // KiB
constexpr uint64_t AGENT_ARGON2_MAX_PARALLELISM = 2 * ARGON2_PARALLELISM;
static_assert(AGENT_ARGON2_MAX_TIME_COST <= ARGON2_MAX_TIME_COST &&
              AGENT_ARGON2_MAX_MEMORY_COST <= ARGON2_MAX_MEMORY_COST &&
              AGENT_ARGON2_MAX_PARALLELISM <= ARGON2_MAX_PARALLELISM);

// The derivation parameters of an agent slot, checked before anything is
// derived: every one present, at least the floor and at most the agent
// ceiling, so a planted slot cannot make a process that holds the vault lock
// run for long or take much memory.
bool slot_params_sound(const Json& slot) {
  struct Bound {
    const char* name;
    int64_t min;
    uint64_t max;
  };
  for (const Bound& b : {Bound{"time_cost", 2, AGENT_ARGON2_MAX_TIME_COST},
                         Bound{"memory_cost", 32768, AGENT_ARGON2_MAX_MEMORY_COST},
                         Bound{"parallelism", 1, AGENT_ARGON2_MAX_PARALLELISM}}) {
    const Json& v = member(slot, b.name);
    if (v.is_boolean() || !v.is_number_integer()) return false;
    if (v.is_number_unsigned()) {
      if (v.get<uint64_t>() > b.max || v.get<uint64_t>() < static_cast<uint64_t>(b.min)) return false;
    } else if (v.get<int64_t>() < b.min || static_cast<uint64_t>(v.get<int64_t>()) > b.max) {
      return false;
    }
  }
  const Json& algo = member(slot, "algo");
  return algo.is_null() || algo == "argon2id";
}

std::string ceil_seconds(double seconds) {
  return std::to_string(static_cast<int64_t>(std::ceil(seconds)));
}

}  // namespace

AgentBundleMaps::~AgentBundleMaps() {
  // The parsed texts hold the entries' password keys (and the copy can reach
  // past the capacity the parser reports).
  wipe_parser_strings(parser);
}

BundleBlob _bundle_blob(const VaultDocument& file, const std::string& agent_id) {
  BundleBlob out;
  out.view = file.bundle_view(agent_id);
  if (!out.view) out.json = file.bundle(agent_id);
  return out;
}

// The bundle under the session's key, or nullopt when it does not open, is
// not a JSON object or lacks a key the session needs.
std::optional<OpenedBundle> _open_bundle(const SecretBytes& bundle_key, const BundleBlob& blob,
                                        const std::string& agent_id) {
  try {
    const Bytes aad = _aad("bundle", agent_id);
    SecretBytes text = blob.view ? _dec(bundle_key, blob.view->nonce, blob.view->ciphertext, aad)
                                 : _dec(bundle_key, blob.json, aad);
    // The parser reads in blocks past the end: room for it here, so it does
    // not make a copy of its own that nobody wipes.
    SecretBytes padded;
    padded.reserve(text.size() + simdjson::SIMDJSON_PADDING);
    padded.assign(text.begin(), text.end());
    text = SecretBytes();
    auto maps = std::make_shared<AgentBundleMaps>();
    simdjson::dom::element root;
    if (maps->parser.parse(padded.data(), padded.size(), false).get(root)) return std::nullopt;
    simdjson::dom::object top;
    if (root.get_object().get(top)) return std::nullopt;
    OpenedBundle out;
    out.head = Json::object();
    const auto index = [](simdjson::dom::element el, auto& into) {
      into.clear();
      simdjson::dom::object obj;
      if (el.get_object().get(obj)) return;
      for (simdjson::dom::key_value_pair kv : obj) into.insert_or_assign(kv.key, kv.value);
    };
    for (simdjson::dom::key_value_pair kv : top) {
      if (kv.key == "targets") {
        index(kv.value, maps->targets);
      } else if (kv.key == "services") {
        index(kv.value, maps->services);
      } else {
        Json value = json_from_dom(kv.value);
        auto it = out.head.find(std::string(kv.key));
        if (it != out.head.end()) *it = std::move(value);
        else json_append(out.head, std::string(kv.key), std::move(value));
      }
    }
    const Json& bundle = out.head;
    for (const char* k : {"pending_mac_key", "audit_mac_key", "inbox_pub"})
      if (!_b64_key32(member(bundle, k))) return std::nullopt;
    if (!member(bundle, "agent_id").is_string() || !member(bundle, "vault_id").is_string())
      return std::nullopt;
    out.maps = std::move(maps);
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Whether the bundle's expiry has passed: absent, null or 0 never expires;
// anything but a whole number counts as passed.
bool _bundle_expired(const Json& bundle) {
  const Json& at = member(bundle, "expires_at");
  if (at.is_null()) return false;
  if (at.is_boolean() || !at.is_number_integer()) return true;
  const int64_t when = at.get<int64_t>();
  return when != 0 && _now() > when;
}

std::vector<std::string> _scopes_of(const Json& bundle) {
  std::vector<std::string> out;
  const Json& scopes = member(bundle, "scopes");
  if (scopes.is_array())
    for (const Json& s : scopes)
      if (s.is_string()) out.push_back(s.get<std::string>());
  return out;
}

std::unique_ptr<VaultDocument> _load_agent_vault(const std::string& path, FileIdentity& identity,
                                          const std::function<void(std::string_view)>& before_parse) {
  // `before_parse` (a key derivation) sees the file's first bytes before the
  // whole file is read, so the text lands in the memory it gave back.
  std::optional<std::string> text =
      read_file_after_head(path, MAX_VAULT_FILE_BYTES, &identity, VAULT_HEAD_SCAN_BYTES, before_parse);
  if (!text) throw VaultMissing("no vault file at " + path);
  std::unique_ptr<VaultDocument> file;
  try {
    file = std::make_unique<VaultDocument>(std::move(*text), VaultDocument::Bundles::LeaveOut);
  } catch (const JsonParseError& e) {
    throw VaultCorrupt(std::string("vault file is not readable JSON: ") + e.what());
  }
  _check_agent_readable(file->header());
  return file;
}

// ---------------------------------------------------------------- authentication

AgentSession open_agent_session(const std::string& vault_path, std::string_view token, AgentGuard* guard) {
  std::optional<AgentGuard> own;
  if (guard == nullptr) guard = &own.emplace(vault_path);
  return _locked(vault_path, [&]() -> AgentSession {
    ParsedToken parsed;
    try {
      parsed = parse_token(token);
    } catch (const AgentAuthError&) {
      append_audit(vault_path, "unknown", "auth", "", "deny", "malformed token");
      throw;
    }
    const std::string& id = parsed.agent_id;
    const auto deny = [&](const char* reason, const std::string& message, bool counted) {
      if (counted) guard->record_failure(id);
      append_audit(vault_path, id, "auth", "", "deny", reason);
      return AgentAuthError(message);
    };

    const double left = guard->backoff_remaining(id);
    if (left > 0.0) {
      guard->record_refusal(id);
      throw AgentLockedError("agent " + id + " is in progressive backoff — retry in " + ceil_seconds(left) + "s");
    }

    // The slot's derivation runs before the file is parsed (its 64 MiB are
    // then given back before the parse needs memory) when the slot can be
    // found in the text ahead of it; it counts only when the parsed file
    // gives that very slot, and what it raised waits for its turn.
    struct Early {
      Json slot;
      SecretBytes wrapping;
      std::exception_ptr failure;
    };
    std::optional<Early> early;
    const std::string slot_id = "agent:" + id;
    const auto derive = [&](const Json& slot) {
      const Json& salt = member(slot, "salt");
      if (!salt.is_string()) throw ValueError("no salt");
      return _derive_with_secret(
          std::string_view(reinterpret_cast<const char*>(parsed.secret.data()), parsed.secret.size()),
          _b64d(salt.get_ref<const std::string&>()), "argon2id", slot);
    };
    const auto derive_early = [&](std::string_view text) {
      const std::optional<HeaderSpans> spans = scan_vault_header(text);
      if (!spans) return;
      try {
        const Json slots = json_loads(spans->slots);
        const Json* slot = find_slot(slots, slot_id);
        if (slot == nullptr || !slot_params_sound(*slot)) return;
        early.emplace(Early{*slot, {}, {}});
      } catch (const JsonParseError&) {
        return;
      }
      try {
        early->wrapping = derive(early->slot);
      } catch (...) {
        early->failure = std::current_exception();
      }
    };

    std::unique_ptr<VaultDocument> file;
    FileIdentity identity;
    try {
      file = _load_agent_vault(vault_path, identity, derive_early);
    } catch (const VaultMissing&) {
      throw deny("vault missing", "vault unavailable", true);
    } catch (const VaultCorrupt&) {
      throw deny("vault corrupt", "vault unavailable", true);
    } catch (const FileError&) {
      throw deny("vault corrupt", "vault unavailable", true);
    }

    const Json& doc = file->header();
    const Json* slot = find_slot(document_slots(doc), "agent:" + id);
    if (slot == nullptr) throw deny("unknown agent", "unknown agent", true);
    if (!slot_params_sound(*slot)) throw deny("slot damaged", "agent credential damaged", true);
    SecretBytes wrapping;
    try {
      if (early && early->slot == *slot) {
        if (early->failure) std::rethrow_exception(early->failure);
        wrapping = std::move(early->wrapping);
      } else {
        wrapping = derive(*slot);
      }
    } catch (const std::exception&) {
      throw deny("slot damaged", "agent credential damaged", true);
    }
    early.reset();
    std::optional<SecretBytes> bundle_key;
    try {
      bundle_key = _unwrap_slot(*slot, wrapping);
    } catch (const std::exception&) {
      // A nonce or ciphertext that is not even well-formed: the slot is
      // damaged, which is not the same as a wrong token.
      throw deny("slot damaged", "agent credential damaged", true);
    }
    if (!bundle_key) throw deny("bad token", "agent token does not match", true);

    const BundleBlob blob = _bundle_blob(*file, id);
    if (!blob.present()) throw deny("no bundle", "agent is disabled, expired or revoked", false);
    std::optional<OpenedBundle> opened = _open_bundle(*bundle_key, blob, id);
    if (!opened) throw deny("bundle damaged", "agent bundle cannot be opened", true);
    const Json* bundle = &opened->head;
    if (member(*bundle, "agent_id") != id || member(*bundle, "vault_id") != member(doc, "vault_id"))
      throw deny("bundle mismatch", "agent bundle is not valid for this vault", true);
    if (_bundle_expired(*bundle)) throw deny("expired", "agent " + id + " token has expired", false);

    const AuditScan scan = _scan_audit_log(audit_path_for(vault_path));
    if (!scan.state.ok) throw AgentAuthError("audit log integrity failure — a human must inspect this vault");
    const Json& head = member(*bundle, "audit_head");
    if (head.is_string() && !head.get_ref<const std::string&>().empty()) {
      const std::optional<AuditDigest> digest = _digest_of(head.get<std::string>());
      bool present = false;
      if (digest)
        for (const AuditDigest& h : scan.hashes) present = present || h == *digest;
      if (!present)
        throw AgentAuthError(
            "audit log no longer contains the head this agent was issued against — a human must inspect this vault");
    } else if (!head.is_null() && !head.is_string()) {
      throw AgentAuthError(
          "audit log no longer contains the head this agent was issued against — a human must inspect this vault");
    }

    const int64_t refusals = guard->pop_refusals(id);
    guard->reset(id);
    AgentSession session(vault_path, id, std::move(*bundle_key));
    session.bundle_ = std::move(opened->head);
    session.maps_ = std::move(opened->maps);
    session.scopes_ = _scopes_of(session.bundle_);
    session.file_ = std::move(file);
    session.doc_identity_ = identity;
    session.append("auth", "", "allow",
                   refusals != 0 ? std::to_string(refusals) + " backoff refusal(s) since last success" : "");
    return session;
  });
}

}  // namespace tarnu
