// The agent audit log: agent-audit and agent-audit-reset.

#include <charconv>

#include "cli.h"
#include "json_output.h"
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

// --json: one JSON object per line, read back into the document once the
// report is made. The texts are the log's own (the reader checked them as
// UTF-8); the time is the record's whole seconds, in UTC.
void format_record_json(std::string& out, const AuditRecordText& rec) {
  Json row = json_object_with_room(6);
  int64_t seconds = 0;
  const char* end = rec.ts.data() + rec.ts.size();
  const auto [stop, error] = std::from_chars(rec.ts.data(), end, seconds);
  const bool whole = !rec.ts.empty() && error == std::errc() && stop == end;
  json_append(row, "ts", whole ? iso_time(Json(seconds)) : Json(nullptr));
  json_append(row, "agent", rec.agent);
  json_append(row, "action", rec.action);
  json_append(row, "service", rec.service);
  json_append(row, "result", rec.result);
  json_append(row, "reason", rec.reason);
  // Runs on the reader's threads: nothing may be thrown from here.
  try {
    dumps_into(out, row);
  } catch (const std::exception&) {
    out += "{}";
  }
  out += '\n';
}

int print_audit_json(const AuditReport& report) {
  Json records = Json::array();
  std::string_view text = report.records;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    records.push_back(json_loads(text.substr(0, end)));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  const AuditVerification& result = report.verification;
  Json doc = Json::object();
  json_append(doc, "ok", result.ok);
  json_append(doc, "count", result.count);
  json_append(doc, "error", result.ok ? Json(nullptr) : Json(result.error));
  json_append(doc, "records", std::move(records));
  print_json(doc);
  return result.ok ? 0 : 1;
}

int cmd_agent_audit(Context& ctx) {
  Tarnu& vault = ctx.vault();
  if (ctx.opts.json) return print_audit_json(audit_report(vault, format_record_json));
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
void prepare_agent_audit(Tarnu& engine, bool json) {
  prepare_audit_report(engine, json ? format_record_json : format_record);
}

TARNU_CLI_ACTION("agent-audit", cmd_agent_audit);
TARNU_CLI_ACTION("agent-audit-reset", cmd_agent_audit_reset);

}  // namespace tarnu::cli
