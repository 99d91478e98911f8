// Every file name beside a vault V comes from here; nobody else appends a
// suffix to a vault path.
#pragma once

#include <cstdint>
#include <string>

namespace tarnu::vault_files {

// V.bak — the previous generation, refreshed by every save.
inline std::string rolling_backup(const std::string& v) { return v + ".bak"; }
// V.lock — the cross-process vault lock, created exclusively.
inline std::string lock(const std::string& v) { return v + ".lock"; }
// V.audit.jsonl — the agent audit log.
inline std::string audit_log(const std::string& v) { return v + ".audit.jsonl"; }
// V.audit-anchor.json — the anchor of the audit chain, MACed under VK.
inline std::string audit_anchor(const std::string& v) { return v + ".audit-anchor.json"; }
// Where a re-key sets the old anchor aside until the new vault is on disk.
inline std::string audit_anchor_aside(const std::string& v) { return audit_anchor(v) + ".rekey"; }
// V.agentguard.json — the agent back-off state.
inline std::string agent_guard(const std::string& v) { return v + ".agentguard.json"; }
// V.v2.bak — the vault as it was before a migration from format 2.
inline std::string migration_backup(const std::string& v) { return v + ".v2.bak"; }
// V.revocations.json — devices revoked on this machine.
inline std::string revocations(const std::string& v) { return v + ".revocations.json"; }
// V.sync.json — sync state and signer pins.
inline std::string sync_state(const std::string& v) { return v + ".sync.json"; }
// V.snapshots/ — local snapshots taken before a sync overwrite.
inline std::string snapshots_dir(const std::string& v) { return v + ".snapshots"; }
// V.sync-bases/ — accepted sync bundles kept as the common ground of a merge.
inline std::string merge_bases_dir(const std::string& v) { return v + ".sync-bases"; }
// V.merge-{random}/ — the private folder a merge works in, removed when it ends.
inline std::string merge_work_template(const std::string& v) { return v + ".merge-XXXXXX"; }
// V.backup-state.json — the newest backup package time seen.
inline std::string backup_state(const std::string& v) { return v + ".backup-state.json"; }
// V.pre-import-{seconds} — a vault replaced by a backup import.
inline std::string pre_import(const std::string& v, int64_t seconds) {
  return v + ".pre-import-" + std::to_string(seconds);
}
// {file}.suspect-{seconds} — an audit log or anchor moved aside as untrusted.
inline std::string suspect(const std::string& file, int64_t seconds) {
  return file + ".suspect-" + std::to_string(seconds);
}

}  // namespace tarnu::vault_files
