// The agent audit log: agent-audit and agent-audit-reset.

#include "cli.h"
#include "agents/agents.h"

namespace tarnu::cli {
namespace {

// Fields agents chose (service, reason, their id) are escaped like every other
// stored text, so a record cannot print a line of its own such as "Chain: OK".
void format_record(std::string& out, const AuditRecordText& rec) {
  append_shown(out, rec.ts);
  out += "  ";
  append_shown(out, rec.agent);
  out += "  ";
  append_shown(out, rec.action);
  out += ' ';
  if (rec.service.empty()) out += '-';
  else append_shown(out, rec.service);
  out += "  ";
  append_shown(out, rec.result);
  if (!rec.reason.empty()) {
    out += " (";
    append_shown(out, rec.reason);
    out += ')';
  }
  out += '\n';
}

int cmd_agent_audit(Context& ctx) {
  Tarnu& vault = ctx.vault();
  const AuditReport report = audit_report(vault, format_record);
  const AuditVerification& result = report.verification;
  std::cout << report.records;
  std::string out = "Chain: " + (result.ok ? std::string("OK") : "BROKEN — " + shown(result.error)) + " (" +
         std::to_string(result.count) + " records)\n";
  std::cout << out;
  return result.ok ? 0 : 1;
}

int cmd_agent_audit_reset(Context& ctx) {
  Tarnu& vault = *ctx.engine;
  vault.hold_vault_lock();
  try {
    vault.unlock();
  } catch (const AuditAnchorError&) {
    // The log or its anchor fails its checks, which is why a person resets
    // it: open once more in the mode that moves the suspect files aside.
    vault.set_anchor_recovery(true);
    vault.unlock();
  }
  report_migration(vault);
  const std::optional<std::string> archive = reset_audit(vault);
  std::cout << "🧾 Audit log reset. Suspect log preserved at: "
            << (archive ? shown(*archive) : std::string("(none existed)")) << "\n";
  return 0;
}

}  // namespace

// Runs before the frame's unlock: the unlock then reads the log once for its
// own checks and this report.
void prepare_agent_audit(Tarnu& engine) { prepare_audit_report(engine, format_record); }

TARNU_CLI_ACTION("agent-audit", cmd_agent_audit);
TARNU_CLI_ACTION("agent-audit-reset", cmd_agent_audit_reset);

}  // namespace tarnu::cli
