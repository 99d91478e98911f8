// The agent's own actions, agent-get and agent-list, which authenticate with
// the token in TARNU_AGENT_KEY and never ask for the master password; and the
// human's agent administration: agents, agent-enroll, agent-revoke,
// agent-disable, agent-enable and the submissions left pending
// (agent-pending, agent-pending-drop, agent-pending-accept), for which the
// vault is unlocked and the vault lock held by the frame before they run.

#include <cctype>
#include <cstdlib>
#include <ctime>

#include "cli.h"
#include "json_output.h"
#include "agents/agents.h"

namespace tarnu::cli {
namespace {

std::string join(const Json& items, const std::string& sep) {
  std::string out;
  if (!items.is_array()) return out;
  for (const Json& item : items) {
    if (!out.empty()) out += sep;
    // Scopes are the human's own text, but may hold anything after "get:".
    out += shown(item.is_string() ? item.get<std::string>() : dumps(item));
  }
  return out;
}

std::string raw_time(const Json& t) {
  if (!t.is_number_integer() || t.get<int64_t>() == 0) return "never";
  return std::to_string(t.get<int64_t>());
}

// "list" when --scopes is empty; items split at commas, trimmed, empty ones dropped.
Json scopes_from(const std::string& text) {
  const std::string spec = text.empty() ? "list" : text;
  Json out = Json::array();
  std::size_t start = 0;
  while (start <= spec.size()) {
    std::size_t end = spec.find(',', start);
    if (end == std::string::npos) end = spec.size();
    std::size_t a = start, b = end;
    while (a < b && std::isspace(static_cast<unsigned char>(spec[a]))) ++a;
    while (b > a && std::isspace(static_cast<unsigned char>(spec[b - 1]))) --b;
    if (b > a) out.push_back(spec.substr(a, b - a));
    start = end + 1;
  }
  return out;
}

// The --agent-id value, or nullopt after "❌ --agent-id required".
std::optional<std::string> agent_id_of(const Context& ctx) {
  if (!ctx.opts.agent_id || ctx.opts.agent_id->empty()) {
    fail_line("--agent-id required");
    return std::nullopt;
  }
  return *ctx.opts.agent_id;
}

int cmd_agent_list(Context& ctx) {
  const std::optional<SecretString> token = agent_token();
  if (!token) return 2;
  AgentSession session = open_agent_session(ctx.opts.vault, token->view());
  for (const Json& meta : session.list_metadata()) _print_entry(meta);
  return 0;
}

int cmd_agent_get(Context& ctx) {
  const std::optional<SecretString> token = agent_token();
  if (!token) return 2;
  AgentSession session = open_agent_session(ctx.opts.vault, token->view());
  if (!ctx.opts.service) {
    fail_line("--service required");
    return 2;
  }
  std::optional<Json> read = read_for_agent(session, ctx.opts);
  if (!read) return 1;
  Json& e = *read;
  const Json& password = json_member(e, "password");
  const std::string_view pw = password.is_string() ? std::string_view(password.get_ref<const std::string&>()) : "";
  // The password exactly as stored: with --raw alone on its line, for a
  // script to take as it is whatever the service or username hold.
  if (!ctx.opts.raw)
    std::cout << "🔑 " << shown(json_str(e, "service")) << " (" << shown(json_str(e, "username")) << "): ";
  std::cout.write(pw.data(), static_cast<std::streamsize>(pw.size()));
  std::cout << "\n";
  wipe_entry_secrets(e);
  return 0;
}

// agents --json: each record with its times in UTC; a time never set is null.
Json agent_json(const Json& a) {
  Json row = Json::object();
  json_append(row, "agent_id", json_str(a, "agent_id"));
  json_append(row, "enabled", json_member(a, "enabled") == true);
  const Json& scopes = json_member(a, "scopes");
  json_append(row, "scopes", scopes.is_array() ? scopes : Json::array());
  for (const char* key : {"created_at", "expires_at", "last_used_at"}) {
    // 0 is how an older registry wrote "never".
    const Json& t = json_member(a, key);
    json_append(row, key, t == 0 ? Json(nullptr) : iso_time(t));
  }
  return row;
}

int cmd_agents(Context& ctx) {
  if (ctx.opts.json) {
    print_list_json("agents", list_agents(ctx.vault()), agent_json);
    return 0;
  }
  std::string out;
  for (const Json& a : list_agents(ctx.vault())) {
    const std::string scopes = join(a["scopes"], ",");
    out += "- " + shown(a["agent_id"].get<std::string>()) + "  [" +
           (a["enabled"] == true ? "enabled" : "DISABLED") + "]  scopes=" +
           (scopes.empty() ? std::string("-") : scopes) + "  expires=" + raw_time(a["expires_at"]) +
           "  last_used=" + raw_time(a["last_used_at"]) + "\n";
  }
  std::cout << out;
  return 0;
}

int cmd_agent_enroll(Context& ctx) {
  const std::optional<std::string> id = agent_id_of(ctx);
  if (!id) return 2;
  Tarnu& vault = ctx.vault();
  const Json expires = ctx.opts.expires_days ? Json(*ctx.opts.expires_days) : Json();
  const SecretString token = enroll_agent(vault, *id, scopes_from(ctx.opts.scopes), expires);
  Json recorded = Json::object();
  for (const Json& a : list_agents(vault))
    if (a["agent_id"] == *id) recorded = a;
  const std::string scopes = join(json_member(recorded, "scopes"), ", ");
  const Json& at = json_member(recorded, "expires_at");
  const std::optional<int64_t> expires_at =
      at.is_number_integer() ? std::optional<int64_t>(at.get<int64_t>()) : std::nullopt;
  std::cout << "🤖 Agent '" << *id << "' enrolled.\n"
            << "   Scopes: " << (scopes.empty() ? std::string("-") : scopes) << "\n"
            << "   Expires: " << _fmt_expires(expires_at) << "\n"
            << "Token (shown ONCE, store it in the agent's environment as TARNU_AGENT_KEY):\n";
  // Straight from wiping memory to the stream; the token is written nowhere else.
  std::cout.write(token.data(), static_cast<std::streamsize>(token.size()));
  std::cout << "\n";
  return 0;
}

int cmd_agent_revoke(Context& ctx) {
  const std::optional<std::string> id = agent_id_of(ctx);
  if (!id) return 2;
  revoke_agent(ctx.vault(), *id);
  std::cout << "🗑 Agent '" << *id << "' revoked — its token is dead.\n";
  return 0;
}

int set_enabled(Context& ctx, bool enabled) {
  const std::optional<std::string> id = agent_id_of(ctx);
  if (!id) return 2;
  set_agent_enabled(ctx.vault(), *id, enabled);
  if (enabled)
    std::cout << "▶️ Agent '" << *id << "' enabled.\n";
  else
    std::cout << "⏸ Agent '" << *id << "' disabled.\n";
  return 0;
}

int cmd_agent_disable(Context& ctx) { return set_enabled(ctx, false); }
int cmd_agent_enable(Context& ctx) { return set_enabled(ctx, true); }

// "-" for what a record does not say.
std::string or_dash(const std::optional<std::string>& text) {
  return text && !text->empty() ? shown(*text) : std::string("-");
}

// The local time "%Y-%m-%d %H:%M", or "-".
std::string local_minute(const std::optional<int64_t>& when) {
  if (!when) return "-";
  const std::time_t t = static_cast<std::time_t>(*when);
  struct tm local {};
  if (localtime_r(&t, &local) == nullptr) return "-";
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &local);
  return buf;
}

int cmd_agent_pending(Context& ctx) {
  const std::vector<PendingSubmission> pending = list_pending(ctx.vault());
  if (pending.empty()) {
    std::cout << "No agent submissions are pending.\n";
    return 0;
  }
  // Everything but the reason is the agent's text (or a forger's): escaped.
  std::string out;
  for (const PendingSubmission& p : pending)
    out += "- " + or_dash(p.id.substr(0, 8)) + "  author=" + or_dash(p.author) + "  service=" +
           or_dash(p.service) + "  user=" + or_dash(p.username) + "  submitted=" + local_minute(p.submitted_at) +
           "  why=" + p.why + "\n";
  std::cout << out;
  return 0;
}

int cmd_agent_pending_drop(Context& ctx) {
  if (ctx.opts.all == ctx.opts.id.has_value()) {
    fail_line(ctx.opts.all ? "give --id or --all, not both" : "--id or --all required");
    return 2;
  }
  const std::size_t dropped = drop_pending(ctx.vault(), ctx.opts.all ? std::nullopt : ctx.opts.id);
  std::cout << "🗑 " << dropped << " agent submission(s) dropped.\n";
  return 0;
}

int cmd_agent_pending_accept(Context& ctx) {
  if (!ctx.opts.id) {
    fail_line("--id required");
    return 2;
  }
  const Json entry = accept_pending(ctx.vault(), *ctx.opts.id);
  std::cout << "✅ Agent submission accepted: " << shown(json_str(entry, "service")) << " ("
            << shown(json_str(entry, "username")) << ").\n";
  return 0;
}

}  // namespace

std::optional<SecretString> agent_token() {
  const char* env = std::getenv("TARNU_AGENT_KEY");
  if (env == nullptr || *env == '\0') {
    fail_line("TARNU_AGENT_KEY is not set — an agent token is required (the human enrolls one with "
              "agent-enroll).");
    return std::nullopt;
  }
  return SecretString(std::string_view(env));
}

std::optional<Json> read_for_agent(AgentSession& session, const Options& o, const std::string& use) {
  try {
    return session.get(*o.service, o.username_or_any(), use);
  } catch (const NotFoundError&) {
    // Missing and out of scope look the same, so an agent cannot probe for
    // the names of entries it may not read.
  } catch (const AgentScopeError&) {
  }
  fail_line("Not available for this agent.");
  return std::nullopt;
}

void report_pending_left(const Tarnu& engine) {
  // Entries join the vault only at a human unlock: the human is told which,
  // and from whom, every time one does.
  for (const AcceptedFromAgent& a : accepted_at_unlock(engine)) {
    std::string line = "ℹ️  Accepted " + std::to_string(a.entries.size()) +
                       (a.entries.size() == 1 ? " entry" : " entries") + " from agent " + shown(a.agent) + ": ";
    for (std::size_t i = 0; i < a.entries.size(); ++i) {
      if (i != 0) line += ", ";
      line += shown(a.entries[i].first) + " (" + shown(a.entries[i].second) + ")";
    }
    std::cerr << line << "\n";
  }
  const PendingNotice notice = pending_left_at_unlock(engine);
  if (notice.total == 0) return;
  std::string line = "ℹ️  " + std::to_string(notice.total) + " agent submission(s) left pending: ";
  for (std::size_t i = 0; i < notice.reasons.size(); ++i) {
    if (i != 0) line += ", ";
    line += std::to_string(notice.reasons[i].second) + " " + notice.reasons[i].first;
  }
  line += " (see agent-pending).\n";
  std::cerr << line;
}

TARNU_CLI_ACTION("agent-get", cmd_agent_get);
TARNU_CLI_ACTION("agent-list", cmd_agent_list);
TARNU_CLI_ACTION("agents", cmd_agents);
TARNU_CLI_ACTION("agent-enroll", cmd_agent_enroll);
TARNU_CLI_ACTION("agent-revoke", cmd_agent_revoke);
TARNU_CLI_ACTION("agent-disable", cmd_agent_disable);
TARNU_CLI_ACTION("agent-enable", cmd_agent_enable);
TARNU_CLI_ACTION("agent-pending", cmd_agent_pending);
TARNU_CLI_ACTION("agent-pending-drop", cmd_agent_pending_drop);
TARNU_CLI_ACTION("agent-pending-accept", cmd_agent_pending_accept);

}  // namespace tarnu::cli
