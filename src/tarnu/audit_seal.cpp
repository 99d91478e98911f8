// The audit seal and the anchor file: the human side's checks of the agent audit
// log at unlock, and the anchor refreshed after every save.
//
// Agents append to the log without the vault key, so someone who can write the
// directory could cut the log back to hide what an agent did. Two references
// only the vault-key holder can make defend it: the seal (the chain head in the
// encrypted core) and the anchor file (head, count and a sequence number under
// a MAC), refreshed on every human save.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/fileio.h"
#include "tarnu/internal.h"
#include "vaultfile/vault_files.h"

namespace tarnu {

namespace {

constexpr char kAnchorKeyLabel[] = "audit-anchor-key-v3";
// An anchor is six short members; anything near this size is not one.
constexpr std::size_t kMaxAnchorBytes = 64 * 1024;

SecretBytes anchor_key(const SecretBytes& vault_key) {
  return crypto::hmac_sha256(vault_key.data(), vault_key.size(),
                             reinterpret_cast<const uint8_t*>(kAnchorKeyLabel),
                             sizeof kAnchorKeyLabel - 1);
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A whole number member: absent or null reads as 0; anything else that is not
// an integer makes the anchor unreadable.
int64_t whole_number(const Json& anchor, const char* key) {
  const Json& v = json_member(anchor, key);
  if (v.is_null()) return 0;
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_unsigned()) throw AuditAnchorError(std::string("audit anchor is unreadable: ") + key + " is out of range");
  throw AuditAnchorError(std::string("audit anchor is unreadable: ") + key + " is not a whole number");
}

// A text member for the MAC: absent or null reads as empty; another type can
// never have been MACed by this program, so it fails authentication.
std::optional<std::string> text_or_empty(const Json& anchor, const char* key) {
  const Json& v = json_member(anchor, key);
  if (v.is_null()) return std::string();
  if (v.is_string()) return v.get<std::string>();
  return std::nullopt;
}

const char kAuthFailed[] = "audit anchor failed authentication — it was edited or belongs to another vault";
const char kVaultRolledBack[] =
    "vault file was rolled back behind its audit anchor (an older copy was put back) — restore the "
    "newest copy of the vault (its newest .bak or a snapshot), or run agent-audit-reset to accept "
    "the older vault knowingly";

// Writes the anchor for the chain at `head` with `count` records under `seq`;
// the core's anchor sequence and the anchored head follow it.
void write_anchor(EngineState& s, int64_t seq, const std::string& head, int64_t count) {
  VaultData& data = s.data;
  Json anchor = Json::object();
  json_append(anchor, "version", 1);
  json_append(anchor, "vault_id", data.core.vault_id);
  json_append(anchor, "seq", seq);
  json_append(anchor, "head", head);
  json_append(anchor, "count", count);
  json_append(anchor, "hmac", _anchor_mac(*data.vault_key, data.core.vault_id, seq, head, count));
  atomic_replace(vault_files::audit_anchor(sidecar_base(s.vault_file)), dumps(anchor));
  data.core.anchor_seq = seq;
  data.anchored_head = head;
}

void recover(EngineState& s) {
  _move_audit_files_aside(s);
  s.data.core.audit_head.clear();
  s.data.core.audit_mac_since = 0;
  s.data.core.anchor_seq = 0;
  s.data.anchored_head.clear();
}

}  // namespace

void _move_audit_files_aside(EngineState& s) {
  const int64_t now = _now();
  // Moved, never deleted: suspect files are the evidence of what happened.
  const std::string log = vault_files::audit_log(sidecar_base(s.vault_file));
  if (exists(log)) s.audit_log_set_aside = move_aside(log, vault_files::suspect(log, now));
  const std::string anchor = vault_files::audit_anchor(sidecar_base(s.vault_file));
  if (exists(anchor)) move_aside(anchor, vault_files::suspect(anchor, now));
}

std::string _anchor_mac(const SecretBytes& vault_key, const std::string& vault_id, int64_t seq,
                        const std::string& head, int64_t count) {
  Json body = Json::object();
  json_append(body, "count", count);
  json_append(body, "head", head);
  json_append(body, "seq", seq);
  json_append(body, "vault_id", vault_id);
  const std::string text = _canonical(body);
  const SecretBytes key = anchor_key(vault_key);
  const SecretBytes mac = crypto::hmac_sha256(key.data(), key.size(),
                                              reinterpret_cast<const uint8_t*>(text.data()), text.size());
  return crypto::hex(mac.data(), mac.size());
}

void _verify_anchor(EngineState& s, const AuditScan& scan) {
  VaultData& data = s.data;
  if (!scan.state.ok) throw AuditAnchorError("audit chain integrity failure: " + scan.state.error);
  const std::string path = vault_files::audit_anchor(sidecar_base(s.vault_file));
  std::optional<std::string> text;
  try {
    text = read_file(path, kMaxAnchorBytes);
  } catch (const std::exception& e) {
    throw AuditAnchorError(std::string("audit anchor is unreadable: ") + e.what());
  }
  if (!text) {
    if (data.core.anchor_seq > 0 && (scan.exists || !data.core.audit_head.empty()))
      throw AuditAnchorError(
          "audit anchor file is missing but this vault has anchored before — the log may have "
          "been rolled back; recover with agent-audit-reset");
    data.anchored_head = scan.state.head;
    return;
  }
  Json anchor;
  try {
    anchor = json_loads(*text);
  } catch (const std::exception& e) {
    throw AuditAnchorError(std::string("audit anchor is unreadable: ") + e.what());
  }
  if (!anchor.is_object()) throw AuditAnchorError("audit anchor is unreadable: not a JSON object");
  const int64_t seq = whole_number(anchor, "seq");
  const int64_t count = whole_number(anchor, "count");
  const std::optional<std::string> vault_id = text_or_empty(anchor, "vault_id");
  const std::optional<std::string> head = text_or_empty(anchor, "head");
  const std::optional<std::string> mac = text_or_empty(anchor, "hmac");
  if (!vault_id || !head || !mac || *vault_id != data.core.vault_id) throw AuditAnchorError(kAuthFailed);
  const std::string expected = _anchor_mac(*data.vault_key, *vault_id, seq, *head, count);
  if (!crypto::ct_equal(*mac, expected)) throw AuditAnchorError(kAuthFailed);
  if (seq < data.core.anchor_seq) throw AuditAnchorError("audit anchor was rolled back behind the vault core");
  // A save writes the core with the anchor's sequence, and the checkpoint
  // after it takes the anchor one step further; a crash in between leaves
  // them level. An unlock that anchors without saving finds the anchor
  // missing or behind the sealed head, which only a checkpoint that never
  // happened leaves, so that core too is level with its anchor. Two steps or
  // more mean a core older than the last save: the vault file was put back
  // from an earlier copy (anyone who can write the folder can do that, agents
  // included).
  if (seq > 1 && data.core.anchor_seq < seq - 1) {
    // Unless a save replaced the file between this unlock's reading of the
    // vault and of the anchor: then the vault is newer than what was read.
    _require_disk_generation(s);
    throw AuditAnchorError(kVaultRolledBack);
  }
  if (count < 0 || count > static_cast<int64_t>(scan.hashes.size()))
    throw AuditAnchorError("audit log is shorter than its anchor — it was rolled back");
  const std::string at = count == 0 ? std::string() : _digest_hex(scan.hashes[static_cast<std::size_t>(count - 1)]);
  if (at != *head)
    throw AuditAnchorError(
        "audit log head does not match its anchor — the log was rolled back or rewritten behind "
        "the anchor");
  data.core.anchor_seq = seq;
  data.anchored_head = *head;
}

AuditAtUnlock _verify_audit_at_unlock(EngineState& s) {
  VaultData& data = s.data;
  const std::string log = vault_files::audit_log(sidecar_base(s.vault_file));
  AuditScan scan;
  s.audit_report_pass.reset();
  if (s.audit_report_format && !s.migrated_from) {
    // An audit report was asked for: one reading serves this check and it.
    try {
      const AuditMacKeys keys = _audit_mac_keys(data);
      FileIdentity identity;
      AuditLogPass pass = _read_audit_log(log, &keys, data.core.audit_mac_since, &*s.audit_report_format,
                                          &identity);
      scan = _scan_from_pass(pass);
      if (pass.exists) s.audit_report_identity = identity;
      s.audit_report_pass = std::move(pass);
    } catch (const std::exception& e) {
      scan.state = AuditChainState{false, "", 0, std::string("unreadable: ") + e.what()};
    }
  } else {
    scan = _scan_audit_log(log);
  }
  try {
    if (!scan.state.ok) throw AuditAnchorError("audit chain integrity failure: " + scan.state.error);
    const std::string& sealed = data.core.audit_head;
    const std::optional<AuditDigest> seal = _digest_of(sealed);
    if (!sealed.empty() && (!seal || std::find(scan.hashes.begin(), scan.hashes.end(), *seal) == scan.hashes.end()))
      throw AuditAnchorError(
          "audit log was rolled back behind the head sealed in the vault — recover with "
          "agent-audit-reset");
    // Records written before a migration predate MACs.
    if (s.migrated_from) data.core.audit_mac_since = scan.state.count;
    _verify_anchor(s, scan);
  } catch (const AuditAnchorError&) {
    if (!s.anchor_recovery) throw;
    recover(s);
    return AuditAtUnlock{"", 0, true, AuditScan{}};
  }
  const std::string head = scan.state.head;
  const int64_t count = scan.state.count;
  return AuditAtUnlock{head, count, false, std::move(scan)};
}

void _anchor_checkpoint(EngineState& s, const AuditScan* known) {
  VaultData& data = s.data;
  if (!s.principal || *s.principal != "human" || !data.vault_key) return;
  std::optional<AuditScan> fresh;
  if (known == nullptr) fresh = _scan_audit_log(vault_files::audit_log(sidecar_base(s.vault_file)));
  const AuditScan& scan = known != nullptr ? *known : *fresh;
  // A broken chain is the next unlock's to report; the anchor must not vouch
  // for it.
  if (!scan.state.ok) return;
  const std::string path = vault_files::audit_anchor(sidecar_base(s.vault_file));
  if (scan.state.head == data.anchored_head && exists(path)) return;
  write_anchor(s, data.core.anchor_seq + 1, scan.state.head, scan.state.count);
}

void _anchor_empty_chain(EngineState& s, int64_t seq) {
  if (!s.principal || *s.principal != "human" || !s.data.vault_key) throw TarnuError("vault is locked");
  write_anchor(s, seq, "", 0);
}

}  // namespace tarnu
