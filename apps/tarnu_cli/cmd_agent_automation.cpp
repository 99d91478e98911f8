// The agent actions for automation, each with the token in TARNU_AGENT_KEY
// and never the master password: agent-add submits a login for the human's
// review, agent-run starts a command with a password in its environment
// (never on a command line, in a file or on the terminal), and agent-mcp
// serves the same to an AI assistant over the Model Context Protocol.

#include <unistd.h>

#include <cerrno>

#include "agents/agents.h"
#include "agents/mcp_server.h"
#include "agents/secret_child.h"
#include "cli.h"

namespace tarnu::cli {
namespace {

// The token and --service, or nullopt after the status-2 line for the first
// that is missing.
std::optional<SecretString> token_and_service(const Options& o) {
  std::optional<SecretString> token = agent_token();
  if (!token) return std::nullopt;
  if (!o.service) {
    fail_line("--service required");
    return std::nullopt;
  }
  return token;
}

int cmd_agent_add(Context& ctx) {
  const Options& o = ctx.opts;
  const std::optional<SecretString> token = token_and_service(o);
  if (!token) return 2;
  check_service_text(*o.service);
  // The password before the session: the vault lock is never held while
  // someone types.
  SecretString password;
  if (o.generate) {
    password = Tarnu::generate_password(o.len);
  } else {
    std::optional<SecretString> line = _prompt_secret_line("Password for " + shown(*o.service) + ": ");
    if (!line || line->empty()) {
      fail_line("no password on standard input — give it as one line, or use --generate");
      return 2;
    }
    password = std::move(*line);
  }
  AgentSession session = open_agent_session(o.vault, token->view());
  Json entry = Json::object();
  json_append(entry, "service", *o.service);
  json_append(entry, "username", o.username);
  json_append(entry, "url", o.url);
  json_append(entry, "notes", o.notes);
  submit_with_password(session, std::move(entry), password);
  std::cout << "💾 Submitted " << shown(*o.service) << " (" << shown(o.username)
            << ") for review — it joins the vault at the next human unlock.\n";
  // A generated password is shown this once; a typed one never.
  if (o.generate) std::cout << "✨ Generated: " << password.view() << "\n";
  return 0;
}

int cmd_agent_run(Context& ctx) {
  const Options& o = ctx.opts;
  const std::optional<SecretString> token = token_and_service(o);
  if (!token) return 2;
  if (o.command.empty()) {
    fail_line("a command is required after -- (agent-run --service S -- COMMAND [ARGS…])");
    return 2;
  }
  const std::string env_name = o.env.value_or(DEFAULT_SECRET_ENV);
  try {
    check_secret_env_name(env_name);
    check_command(o.command);
  } catch (const ValueError& e) {
    fail_line(e.what());
    return 2;
  }
  AgentSession session = open_agent_session(o.vault, token->view());
  std::optional<Json> read = read_for_agent(session, o, command_reason("agent-run: ", o.command));
  if (!read) return 1;
  Json& e = *read;
  const Json& pw = json_member(e, "password");
  SecretString secret(pw.is_string() ? std::string_view(pw.get_ref<const std::string&>()) : std::string_view());
  wipe_entry_secrets(e);
  // Whatever this run has written goes out before the command writes its own.
  if (!flush_output()) {
    output_failed();
    return 1;
  }
  int start_error = 0;
  try {
    return run_with_secret_env(o.command, env_name, std::move(secret), &start_error);
  } catch (const std::runtime_error& x) {
    fail_line(x.what());
    // As a shell says it: 127 for a program that is not there, 126 for one
    // that cannot be run.
    return start_error == ENOENT ? 127 : 126;
  }
}

int cmd_agent_mcp(Context& ctx) {
  const std::optional<SecretString> token = agent_token();
  if (!token) return 2;
  // Standard output is the protocol's: nothing else may be written there.
  return serve_mcp(STDIN_FILENO, STDOUT_FILENO, ctx.opts.vault, *token);
}

}  // namespace

TARNU_CLI_ACTION("agent-add", cmd_agent_add);
TARNU_CLI_ACTION("agent-run", cmd_agent_run);
TARNU_CLI_ACTION("agent-mcp", cmd_agent_mcp);

}  // namespace tarnu::cli
