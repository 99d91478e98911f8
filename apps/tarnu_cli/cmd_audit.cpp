// The agent audit log: agent-audit and agent-audit-reset.

#include "cli.h"
#include "tarnu/audit_log.h"

namespace tarnu::cli {
namespace {

// Fields agents chose (service, reason, their id) are escaped like every other
// stored text, so a record cannot print a line of its own such as "Chain: OK".
std::string field(const Json& rec, const char* key) { return shown(json_text(json_member(rec, key))); }

int cmd_agent_audit(Context& ctx) {
  Tarnu& vault = ctx.vault();
  const AuditVerification result = verify_vault_audit(vault);
  for (const Json& rec : read_audit(vault.vault_file())) {
    const std::string service = field(rec, "service");
    const std::string reason = field(rec, "reason");
    std::string line = field(rec, "ts") + "  " + field(rec, "agent") + "  " + field(rec, "action") +
                       " " + (service.empty() ? std::string("-") : service) + "  " + field(rec, "result");
    if (!reason.empty()) line += " (" + reason + ")";
    std::cout << line << "\n";
  }
  std::cout << "Chain: " << (result.ok ? std::string("OK") : "BROKEN — " + shown(result.error)) << " ("
            << result.count << " records)\n";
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

TARNU_CLI_ACTION("agent-audit", cmd_agent_audit);
TARNU_CLI_ACTION("agent-audit-reset", cmd_agent_audit_reset);

}  // namespace tarnu::cli
