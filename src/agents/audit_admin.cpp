// The human's side of the audit log: verifying it (chain, seal and every
// author's MAC), the report both front ends show, and the reset that archives
// a log that no longer verifies.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string_view>
#include <utility>

#include "agents/agents.h"
#include "agents/internal.h"
#include "base/fileio.h"
#include "tarnu/audit_log.h"
#include "tarnu/internal.h"
#include "vaultfile/vault_files.h"
#include "vaultfile/vault_lock.h"

namespace tarnu {

namespace {

// A whole number of decimal digits only (no sign, no space), as a file name
// this program made holds it.
std::optional<int64_t> decimal(std::string_view text) {
  if (text.empty() || text.size() > 18) return std::nullopt;
  int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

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

// The newest log set aside beside `log` ("{log}.suspect-{seconds}", then
// ".1", ".2", … for a taken name), spelt as `log` is; nullopt when there is
// none. Only regular files of that form count.
std::optional<std::string> newest_suspect_log(const std::string& log) {
  namespace fs = std::filesystem;
  const fs::path path(log);
  const std::string base = path.filename().string();
  const std::string prefix = base + ".suspect-";
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  std::optional<std::pair<std::pair<int64_t, int64_t>, std::string>> newest;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    const std::string_view rest = std::string_view(name).substr(prefix.size());
    const std::size_t dot = rest.find('.');
    const std::optional<int64_t> seconds = decimal(rest.substr(0, dot));
    const std::optional<int64_t> n = dot == std::string_view::npos ? 0 : decimal(rest.substr(dot + 1));
    if (!seconds || !n) continue;
    std::error_code type_ec;
    if (!fs::is_regular_file(it->symlink_status(type_ec)) || type_ec) continue;
    const std::pair<int64_t, int64_t> key{*seconds, *n};
    if (!newest || key > newest->first) newest.emplace(key, log + name.substr(base.size()));
  }
  if (!newest) return std::nullopt;
  return newest->second;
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
    if (::lstat(log.c_str(), &st) == 0) {
      // In this order, so that a run killed between any two steps leaves a
      // vault that opens: the core stops sealing the log before the log goes
      // (a seal with no log beside it reads as a rolled-back log); the anchor
      // then vouches for no records, which neither the log nor its absence
      // contradicts; only then is the log moved. The anchor sequence goes on
      // counting: a core sequence far behind its anchor reads as a vault put
      // back from an older copy.
      const int64_t sealed_seq = s.data.core.anchor_seq;  // what this save writes into the core
      _commit(s, [](VaultData& data) {
        data.core.audit_head.clear();
        data.core.audit_mac_since = 0;
      });
      _anchor_empty_chain(s, sealed_seq + 1);
      archive = move_aside(log, vault_files::suspect(log, _now()));
    } else {
      // This unlock's recovery already moved it, or an earlier reset that was
      // cut short did.
      archive = s.audit_log_set_aside ? s.audit_log_set_aside : newest_suspect_log(log);
    }
    const SecretBytes human_key = _human_audit_mac_key(*s.data.vault_key);
    const std::string head =
        append_audit(s.vault_file, "human", "audit-reset", "", "allow",
                     "previous log archived: " + (archive ? *archive : std::string("(none existed)")),
                     &human_key);
    _commit(s, [&](VaultData& data) {
      data.core.audit_head = head;
      data.core.audit_mac_since = 0;
    });
    return archive;
  });
}

}  // namespace tarnu
