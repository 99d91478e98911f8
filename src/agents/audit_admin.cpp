// The human's side of the audit log: verifying it (chain, seal and every
// author's MAC), the report both front ends show, and the reset that archives
// a log that no longer verifies.

#include <sys/stat.h>
#include <unistd.h>

#include "agents/agents.h"
#include "agents/internal.h"
#include "base/fileio.h"
#include "tarnu/audit_log.h"
#include "tarnu/internal.h"
#include "vaultfile/vault_files.h"
#include "vaultfile/vault_lock.h"

namespace tarnu {

namespace {

AuditVerification verify_pass(const AuditLogPass& pass, const std::optional<std::string>& expected_head) {
  AuditVerification out;
  out.count = static_cast<int64_t>(pass.checks.size());
  const AuditDigest* prev = nullptr;
  auto fail = [&](std::string error) {
    out.ok = false;
    out.head = prev == nullptr ? std::string() : _digest_hex(*prev);
    out.error = std::move(error);
    return out;
  };
  for (std::size_t i = 0; i < pass.checks.size(); ++i) {
    const AuditRecordCheck& c = pass.checks[i];
    const bool linked = prev == nullptr ? c.prev_empty : (c.prev_ok && c.prev == *prev);
    if (!linked || !c.hash_ok) return fail("chain broken — a record was edited or removed");
    if (c.mac == AuditRecordCheck::Mac::UnknownAuthor)
      return fail("record " + std::to_string(i) + " has an unknown author (" + c.author_repr +
                  ") — cannot verify");
    if (c.mac == AuditRecordCheck::Mac::Bad)
      return fail("record " + std::to_string(i) + " failed MAC verification — it was forged or edited");
    prev = &c.hash;
  }
  out.head = prev == nullptr ? std::string() : _digest_hex(*prev);
  if (expected_head && !expected_head->empty() && out.head != *expected_head) {
    out.ok = false;
    out.error = "chain head does not match the head sealed in the vault (log may have been truncated)";
  }
  return out;
}

}  // namespace

AuditVerification verify_audit(const std::string& vault_path,
                               const std::optional<std::string>& expected_head,
                               const AuditMacKeys* keys, int64_t mac_since) {
  AuditLogPass pass;
  try {
    pass = _read_audit_log(audit_path_for(vault_path), keys, mac_since, nullptr);
  } catch (const std::exception& e) {
    return AuditVerification{false, 0, "", std::string("unreadable: ") + e.what()};
  }
  return verify_pass(pass, expected_head);
}

SecretBytes human_audit_mac_key(Tarnu& vault) {
  VaultData& data = _require_unlocked(state_of(vault));
  if (!data.vault_key) throw TarnuError("vault is locked");
  return _human_audit_mac_key(*data.vault_key);
}

AuditMacKeys audit_mac_keys(Tarnu& vault) {
  VaultData& data = _require_unlocked(state_of(vault));
  if (!data.vault_key) throw TarnuError("vault is locked");
  return _audit_mac_keys(data);
}

AuditVerification verify_vault_audit(Tarnu& vault) {
  const AuditMacKeys keys = audit_mac_keys(vault);
  const VaultCore& core = state_of(vault).data.core;
  return verify_audit(vault.vault_file(), core.audit_head, &keys, core.audit_mac_since);
}

void prepare_audit_report(Tarnu& vault, AuditRecordFormat format) {
  state_of(vault).audit_report_format = std::move(format);
}

AuditReport audit_report(Tarnu& vault, const AuditRecordFormat& format) {
  EngineState& s = state_of(vault);
  _require_unlocked(s);
  const VaultCore& core = s.data.core;
  const std::string log = audit_path_for(vault.vault_file());
  AuditReport report;
  // The reading the unlock made for this report, while the log is still the
  // file it read (the caller holds the vault lock, so it is).
  if (s.audit_report_pass) {
    bool exists_now = false, same_file = false;
    try {
      if (const std::optional<FileIdentity> now = file_identity(log)) {
        exists_now = true;
        same_file = s.audit_report_identity && *now == *s.audit_report_identity;
      }
    } catch (const FileError&) {
      exists_now = true;  // something is there that cannot be looked at: read it afresh
    }
    const bool same = s.audit_report_pass->exists ? same_file : !exists_now;
    if (same) {
      report.verification = verify_pass(*s.audit_report_pass, core.audit_head);
      report.records = std::move(s.audit_report_pass->text);
      s.audit_report_pass.reset();
      return report;
    }
    s.audit_report_pass.reset();
  }
  const AuditMacKeys keys = _audit_mac_keys(s.data);
  AuditLogPass pass;
  try {
    pass = _read_audit_log(log, &keys, core.audit_mac_since, &format);
  } catch (const std::exception& e) {
    report.verification = AuditVerification{false, 0, "", std::string("unreadable: ") + e.what()};
    return report;
  }
  report.verification = verify_pass(pass, core.audit_head);
  report.records = std::move(pass.text);
  return report;
}

std::optional<std::string> reset_audit(Tarnu& vault) {
  EngineState& s = state_of(vault);
  _require_human_vault(vault);
  return _locked(s.vault_file, [&]() -> std::optional<std::string> {
    // A save that would be refused must be known before the log is moved, or
    // the vault would be left sealing a head that is no longer beside it.
    _require_disk_generation(s);
    const std::string log = audit_path_for(s.vault_file);
    std::optional<std::string> archive;
    struct stat st {};
    if (::lstat(log.c_str(), &st) == 0)
      archive = move_aside(log, vault_files::suspect(log, _now()));
    else
      archive = s.audit_log_set_aside;  // this unlock's recovery already moved it
    ::unlink(vault_files::audit_anchor(sidecar_base(s.vault_file)).c_str());  // errors ignored: it may not exist
    _commit(s, [](VaultData& data) {
      data.core.audit_head.clear();
      data.core.audit_mac_since = 0;
      data.core.anchor_seq = 0;
      data.anchored_head.clear();
    });
    const SecretBytes human_key = _human_audit_mac_key(*s.data.vault_key);
    const std::string head =
        append_audit(s.vault_file, "human", "audit-reset", "", "allow",
                     "previous log archived: " + (archive ? *archive : std::string("(none existed)")),
                     &human_key);
    _commit(s, [&](VaultData& data) { data.core.audit_head = head; });
    return archive;
  });
}

}  // namespace tarnu
