// A Model Context Protocol server for an AI assistant that holds an agent
// token: JSON-RPC 2.0 messages, one per line, over a pair of file
// descriptors (the assistant starts `tarnu_cli agent-mcp` and talks to it on
// its standard input and output).
//
// Its tools are the agent's own actions and are gated and audited exactly as
// they are: list_entries (metadata), run_with_secret (a program started with a
// password in its environment, whose captured output comes back with the
// password taken out) and add_entry (a submission with a generated password).
// No tool ever returns a password: a model gets the use of a secret, not its
// value.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <stdexcept>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/secret.h"
#include "json/json.h"

namespace tarnu {

class AgentSession;

// The protocol revision this server speaks.
inline constexpr const char* MCP_PROTOCOL_VERSION = "2025-06-18";
// The longest message line read; a longer one is refused whole.
inline constexpr std::size_t MCP_MAX_LINE_BYTES = 1024 * 1024;
// How long run_with_secret lets a program run unless the call asks for less
// (or for more, up to MCP_MAX_RUN_SECONDS).
inline constexpr int MCP_DEFAULT_RUN_SECONDS = 60;
inline constexpr int MCP_MAX_RUN_SECONDS = 600;

class McpServer {
 public:
  McpServer(std::string vault_path, SecretString token);
  ~McpServer();
  McpServer(const McpServer&) = delete;
  McpServer& operator=(const McpServer&) = delete;

  // The answer to one message line (without its line end), or nullopt for a
  // notification, which gets none. Never throws.
  std::optional<std::string> handle_line(std::string_view line);
  // The answer for a line longer than MCP_MAX_LINE_BYTES.
  static std::string too_long_answer();

 private:
  Json dispatch(const std::string& method, const Json& params);
  Json call_tool(const Json& params);
  // The session, authenticated at the first tool call that needs it (and
  // again after a refusal, so a fixed vault or an unlocked guard is seen).
  AgentSession& session();

  std::string vault_path_;
  SecretString token_;
  std::unique_ptr<AgentSession> session_;
};

// Reads message lines from `in_fd` and writes each answer as one line to
// `out_fd` until end of input. Returns 0 at end of input, 1 when an answer
// could not be written or the input could not be read.
int serve_mcp(int in_fd, int out_fd, const std::string& vault_path, const SecretString& token);

// ---- The tools (mcp_tools.cpp) ----

// The tools/list result: name, description and JSON Schema of each tool.
Json mcp_tool_list();
// A tools/call result {content: [{type: "text", text}], isError}. A failure
// of the tool itself (a refused scope, a program that does not start) is a
// result with isError true; McpParamsError for arguments that do not fit the
// tool's schema and for an unknown tool.
class McpParamsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
Json mcp_call_tool(const std::string& name, const Json& arguments,
                   const std::function<AgentSession&()>& session);

}  // namespace tarnu
