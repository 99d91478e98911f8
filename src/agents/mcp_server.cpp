// The JSON-RPC side of the MCP server: reading bounded message lines,
// checking each message's shape before anything in it is used, the protocol's
// own methods (initialize, ping, tools/list, tools/call) and its error codes.
// Whatever arrives, the answer is a JSON-RPC message, never a crash: the
// assistant on the other end is a program that must be able to go on.

#include "agents/mcp_server.h"

#include <unistd.h>

#include <cerrno>
#include <exception>

#include "agents/agents.h"

namespace tarnu {

namespace {

// These values are reserved by JSON-RPC 2.0, so clients may act on the number alone. kParseError
// is only for text that is not JSON; JSON of the wrong shape gets kInvalidRequest or
// kInvalidParams.
constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;
constexpr int kInternalError = -32603;

#ifdef TARNU_VERSION
constexpr const char* kServerVersion = TARNU_VERSION;
#else
constexpr const char* kServerVersion = "dev";
#endif

// The revisions this server speaks; a client asking for another is answered
// with MCP_PROTOCOL_VERSION, and decides itself whether it can go on.
constexpr const char* kSupportedVersions[] = {MCP_PROTOCOL_VERSION};

// Thrown by the method handlers and turned into an error answer by handle_line. It does not derive
// from std::exception, so it needs a catch of its own there.
struct RpcError {
  int code;
  std::string message;
};

// `kind` is "result" or "error", so a message carries exactly one of the two. serve_mcp adds the
// line end, so the text returned here must hold no raw line break.
std::string answer(const Json& id, const char* kind, Json body) {
  Json msg = Json::object();
  json_append(msg, "jsonrpc", "2.0");
  json_append(msg, "id", id);
  json_append(msg, kind, std::move(body));
  return dumps(msg);
}

// `id` is null when the request's own id could not be read or was not acceptable.
std::string error_answer(const Json& id, int code, const std::string& message) {
  Json err = Json::object();
  json_append(err, "code", code);
  json_append(err, "message", message);
  return answer(id, "error", std::move(err));
}

Json initialize_result(const Json& params) {
  const Json& asked = json_member(params, "protocolVersion");
  if (!asked.is_string()) throw RpcError{kInvalidParams, "initialize needs a protocolVersion text"};
  std::string version = MCP_PROTOCOL_VERSION;
  for (const char* v : kSupportedVersions)
    if (asked == v) version = v;
  Json tools = Json::object();
  // The tool list is fixed and the server sends no notifications of its own, so clients are told
  // not to expect changes.
  json_append(tools, "listChanged", false);
  Json capabilities = Json::object();
  json_append(capabilities, "tools", std::move(tools));
  Json info = Json::object();
  json_append(info, "name", "tarnu");
  json_append(info, "title", "Tarnu agent access");
  json_append(info, "version", kServerVersion);
  Json result = Json::object();
  json_append(result, "protocolVersion", version);
  json_append(result, "capabilities", std::move(capabilities));
  json_append(result, "serverInfo", std::move(info));
  json_append(result, "instructions",
              "Tools over one password vault, limited to what this agent token's scopes allow. "
              "No tool returns a password: use run_with_secret to run a program that needs one.");
  return result;
}

// A pipe may take only part of the text, so the rest is written from `at` onwards. A write of 0
// bytes counts as failure, which keeps the loop from spinning.
bool write_all(int fd, const std::string& text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

McpServer::McpServer(std::string vault_path, SecretString token)
    : vault_path_(std::move(vault_path)), token_(std::move(token)) {}

// Defined here because the header only declares AgentSession, and destroying the unique_ptr needs
// the complete type.
McpServer::~McpServer() = default;

// When open_agent_session throws, session_ stays empty and the next call tries again. Once set, it
// is kept for the life of the server, so the reference stays valid between calls.
AgentSession& McpServer::session() {
  if (!session_) session_ = std::make_unique<AgentSession>(open_agent_session(vault_path_, token_.view()));
  return *session_;
}

// The refused line is never parsed, so its id is unknown and the answer carries null.
std::string McpServer::too_long_answer() {
  return error_answer(nullptr, kInvalidRequest,
                      "message longer than " + std::to_string(MCP_MAX_LINE_BYTES) + " bytes");
}

Json McpServer::call_tool(const Json& params) {
  const Json& name = json_member(params, "name");
  if (!name.is_string()) throw RpcError{kInvalidParams, "tools/call needs a tool name"};
  const Json& arguments = json_member(params, "arguments");
  if (!arguments.is_null() && !arguments.is_object())
    throw RpcError{kInvalidParams, "tool arguments must be an object"};
  try {
    // The session is passed as a function, not opened here, so that mcp_call_tool can refuse bad
    // arguments before any authentication takes place.
    return mcp_call_tool(name.get<std::string>(), arguments.is_null() ? Json::object() : arguments,
                         [this]() -> AgentSession& { return session(); });
  } catch (const McpParamsError& e) {
    throw RpcError{kInvalidParams, e.what()};
  }
}

Json McpServer::dispatch(const std::string& method, const Json& params) {
  if (method == "initialize") return initialize_result(params);
  if (method == "ping") return Json::object();
  if (method == "tools/list") {
    Json result = Json::object();
    json_append(result, "tools", mcp_tool_list());
    return result;
  }
  if (method == "tools/call") return call_tool(params);
  throw RpcError{kMethodNotFound, "Method not found: " + method};
}

// The id is checked before the other members, so that later errors can be answered under it. What
// dispatch throws is turned into an error answer at the end.
std::optional<std::string> McpServer::handle_line(std::string_view line) {
  Json msg;
  try {
    msg = json_loads(line);
  } catch (const std::exception& e) {
    return error_answer(nullptr, kParseError, std::string("Parse error: ") + e.what());
  }
  if (!msg.is_object())
    return error_answer(nullptr, kInvalidRequest,
                        msg.is_array() ? "batches are not supported" : "a message must be a JSON object");
  // Presence is kept apart from the value: a message without an id is a notification, while an
  // explicit null id is refused by the next check.
  const bool has_id = msg.contains("id");
  const Json& id = json_member(msg, "id");
  if (has_id && !id.is_string() && !id.is_number_integer())
    return error_answer(nullptr, kInvalidRequest, "id must be a text or a whole number");
  const Json& method = json_member(msg, "method");
  // A missing "jsonrpc" member fails this comparison too. The check comes before the notification
  // test, so a malformed message without an id is still answered, with a null id.
  if (json_member(msg, "jsonrpc") != "2.0")
    return error_answer(has_id ? id : Json(), kInvalidRequest, "jsonrpc must be \"2.0\"");
  if (!method.is_string()) {
    // A client's answer to a request of ours (this server makes none): nothing to say.
    if (has_id && (msg.contains("result") || msg.contains("error"))) return std::nullopt;
    return error_answer(has_id ? id : Json(), kInvalidRequest, "a request needs a method");
  }
  // Notifications (initialized, cancelled, …) change nothing here and get no answer.
  if (!has_id) return std::nullopt;
  const Json& params = json_member(msg, "params");
  if (!params.is_null() && !params.is_object())
    return error_answer(id, kInvalidParams, "params must be an object");
  try {
    // The answer is also serialised inside the try, so a failure there becomes an internal error
    // under the same id.
    return answer(id, "result", dispatch(method.get<std::string>(), params.is_null() ? Json::object() : params));
  } catch (const RpcError& e) {
    return error_answer(id, e.code, e.message);
  } catch (const std::exception& e) {
    return error_answer(id, kInternalError, std::string("Internal error: ") + e.what());
  }
}

int serve_mcp(int in_fd, int out_fd, const std::string& vault_path, const SecretString& token) {
  // One server handles the whole stream, so a session opened by one tool call serves the later
  // ones.
  McpServer server(vault_path, token);
  // The start of a line whose end has not been read yet; it never grows beyond MCP_MAX_LINE_BYTES.
  std::string pending;
  bool skipping = false;  // inside a line already refused as too long
  char buf[65536];
  // Returns false only when an answer could not be written. Blank lines and messages without a
  // reply count as handled.
  const auto take = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find_first_not_of(" \t") == std::string_view::npos) return true;
    const std::optional<std::string> reply = server.handle_line(line);
    return !reply || write_all(out_fd, *reply + "\n");
  };
  for (;;) {
    const ssize_t n = ::read(in_fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return 1;
    if (n == 0) break;
    std::string_view chunk(buf, static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      const std::size_t nl = chunk.find('\n');
      // Without a line end `nl` is npos, and substr then takes the whole rest of the chunk.
      const std::string_view part = chunk.substr(0, nl);
      // Checked before appending, so memory stays bounded. With 1048570 bytes pending, a part of 6
      // just fits the 1048576 allowed; a part of 7 is refused at once, without waiting for the
      // line's end.
      if (!skipping && pending.size() + part.size() > MCP_MAX_LINE_BYTES) {
        skipping = true;
        pending.clear();
        if (!write_all(out_fd, McpServer::too_long_answer() + "\n")) return 1;
      }
      if (!skipping) pending.append(part);
      if (nl == std::string_view::npos) break;
      chunk.remove_prefix(nl + 1);
      // This line end closes the refused line, which already has its answer; reading resumes with
      // the next one.
      if (skipping) {
        skipping = false;
        continue;
      }
      // take gets a view into `pending`, so the buffer may only be cleared afterwards.
      const bool ok = take(pending);
      pending.clear();
      if (!ok) return 1;
    }
  }
  // A last message without its line end is still a message.
  if (!skipping && !pending.empty() && !take(pending)) return 1;
  return 0;
}

}  // namespace tarnu
