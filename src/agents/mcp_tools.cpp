// The MCP server's tools. Each is one of the agent's own actions through its
// session, so the token's scopes gate it and the audit log records it exactly
// as the command-line actions do; arguments are checked against the tool's
// schema before anything runs.

#include <exception>

#include "agents/agents.h"
#include "agents/mcp_server.h"
#include "agents/secret_child.h"
#include "tarnu/tarnu.h"

namespace tarnu {

namespace {

// The length of the passwords add_entry generates.
constexpr int64_t kGeneratedLength = 24;
// The longest text an argument may be (a service, a URL, notes).
constexpr std::size_t kMaxArgumentText = 16 * 1024;

Json schema_text(const char* description) {
  Json s = Json::object();
  json_append(s, "type", "string");
  json_append(s, "description", description);
  return s;
}

// Extra properties are declared as not allowed, which mirrors check_known. The properties named
// here and the lists in mcp_call_tool must change together, or clients will be offered arguments
// that are then refused.
Json object_schema(Json properties, std::vector<std::string> required) {
  Json s = Json::object();
  json_append(s, "type", "object");
  json_append(s, "properties", std::move(properties));
  if (!required.empty()) json_append(s, "required", Json(required));
  json_append(s, "additionalProperties", false);
  return s;
}

Json tool(const char* name, const char* title, const char* description, Json schema, bool read_only) {
  Json annotations = Json::object();
  json_append(annotations, "title", title);
  json_append(annotations, "readOnlyHint", read_only);
  json_append(annotations, "destructiveHint", false);
  Json t = Json::object();
  json_append(t, "name", name);
  json_append(t, "title", title);
  json_append(t, "description", description);
  json_append(t, "inputSchema", std::move(schema));
  json_append(t, "annotations", std::move(annotations));
  return t;
}

// Tools with structured data pass it as dumps(...), so the client receives a JSON document inside
// a text item. `is_error` marks a failure of the tool, as opposed to a JSON-RPC error.
Json text_result(const std::string& text, bool is_error) {
  Json item = Json::object();
  json_append(item, "type", "text");
  json_append(item, "text", text);
  Json result = Json::object();
  json_append(result, "content", Json::array({std::move(item)}));
  json_append(result, "isError", is_error);
  return result;
}

// The arguments a tool may have, each a text unless listed otherwise.
void check_known(const Json& args, std::initializer_list<const char*> known) {
  // The schema only informs the client, so the names are checked again here. With an empty `known`
  // list, as for list_entries, a single argument is enough to refuse the call.
  for (const auto& [key, value] : args.items()) {
    bool found = false;
    for (const char* k : known) found = found || key == k;
    if (!found) throw McpParamsError("unknown argument: " + key);
  }
}

// An explicit null counts as missing. With `required` true the result always holds a value,
// because a missing argument throws; callers rely on this when they dereference it directly.
std::optional<std::string> text_arg(const Json& args, const char* key, bool required) {
  const Json& v = json_member(args, key);
  if (v.is_null()) {
    if (required) throw McpParamsError(std::string("missing argument: ") + key);
    return std::nullopt;
  }
  if (!v.is_string()) throw McpParamsError(std::string(key) + " must be a text");
  const std::string& s = v.get_ref<const std::string&>();
  // The limit counts bytes, not characters: 16384 ASCII letters fit, but only 8192 letters of two
  // bytes each.
  if (s.size() > kMaxArgumentText) throw McpParamsError(std::string(key) + " is too long");
  // JSON can carry a NUL as an escape, and anything that takes the text as a C string would stop
  // reading there.
  if (s.find('\0') != std::string::npos) throw McpParamsError(std::string(key) + " contains a NUL character");
  return s;
}

std::vector<std::string> command_arg(const Json& args) {
  const Json& v = json_member(args, "command");
  if (!v.is_array() || v.empty()) throw McpParamsError("command must be a list of texts: the program, then its arguments");
  std::vector<std::string> argv;
  for (const Json& word : v) {
    if (!word.is_string()) throw McpParamsError("command must be a list of texts: the program, then its arguments");
    argv.push_back(word.get<std::string>());
  }
  try {
    // The rules for a command live in check_command. Its ValueError is translated so that the
    // client sees a parameter error and not a failed tool.
    check_command(argv);
  } catch (const ValueError& e) {
    throw McpParamsError(e.what());
  }
  return argv;
}

int timeout_arg(const Json& args) {
  const Json& v = json_member(args, "timeout_seconds");
  if (v.is_null()) return MCP_DEFAULT_RUN_SECONDS;
  // The type is tested first, so a number held as a float is refused even when it is whole. An
  // unsigned value too large for int64_t reads as negative and fails the lower bound. What passes
  // is at most MCP_MAX_RUN_SECONDS, so the cast to int loses nothing.
  if (!v.is_number_integer() || v.get<int64_t>() < 1 || v.get<int64_t>() > MCP_MAX_RUN_SECONDS)
    throw McpParamsError("timeout_seconds must be a whole number from 1 to " + std::to_string(MCP_MAX_RUN_SECONDS));
  return static_cast<int>(v.get<int64_t>());
}

// Output for a JSON text: invalid UTF-8 bytes become U+FFFD.
std::string as_utf8(std::string_view bytes) {
  // Works through the bytes from the left, copying each valid sequence whole. The bytes 41 E2 82
  // 42 give "A", two replacement characters and "B": E2 announces three bytes but 42 does not
  // continue them, and 82 cannot start a sequence.
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t n = 1;
    const auto c = static_cast<unsigned char>(bytes[i]);
    // The lead byte tells the length. C0, C1, F5 and above, and continuation bytes keep n at 1 and
    // are replaced below.
    if (c >= 0xC2 && c <= 0xDF) n = 2;
    else if (c >= 0xE0 && c <= 0xEF) n = 3;
    else if (c >= 0xF0 && c <= 0xF4) n = 4;
    // The length test comes before the slice is judged, so a sequence cut off at the end of the
    // output is replaced and not read past.
    if (c < 0x80 || (n > 1 && i + n <= bytes.size() && is_valid_utf8(bytes.substr(i, n)))) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so a valid character right after a broken sequence is still
      // found.
      ++i;
    }
  }
  return out;
}

// What a program wrote, as the model may see it: the secret taken out before
// and after the repair of its bytes.
std::string shown_output(const std::string& raw, const SecretString& secret, bool cut) {
  // The inner pass sees the bytes as the program wrote them, before the repair could alter a
  // secret that is not valid UTF-8. The outer pass catches a match the repair itself creates, as
  // when the secret contains U+FFFD where the output had a bad byte. `cut` goes with the inner
  // pass, while the tail is still as captured.
  return redact_secret(as_utf8(redact_secret(raw, secret.view(), cut)), secret.view());
}

Json list_entries(AgentSession& session) {
  Json out = Json::object();
  json_append(out, "entries", Json(session.list_metadata()));
  return text_result(dumps(out), false);
}

// Takes the password through the session, runs the program with it and returns the redacted
// output. Exceptions not caught here become tool failures in mcp_call_tool.
Json run_with_secret(AgentSession& session, const Json& args) {
  const std::string service = *text_arg(args, "service", true);
  const std::optional<std::string> username = text_arg(args, "username", false);
  const std::vector<std::string> argv = command_arg(args);
  const std::string env = text_arg(args, "env", false).value_or(DEFAULT_SECRET_ENV);
  const int timeout = timeout_arg(args);
  Json entry;
  try {
    // An empty username means the same as none. The reason passed along names this tool and the
    // command.
    entry = session.get(service, username && !username->empty() ? username : std::nullopt,
                        command_reason("mcp run_with_secret: ", argv));
  } catch (const NotFoundError&) {
    // The same text as for a refused scope below, so the model cannot learn from the answer
    // whether an entry exists outside its scopes.
    return text_result("Not available for this agent.", true);
  } catch (const AgentScopeError&) {
    return text_result("Not available for this agent.", true);
  }
  const Json& pw = json_member(entry, "password");
  // `pw` refers into `entry`, so the secret must be built before the entry is wiped, and `pw` must
  // not be used after that. A password member that is not a text leaves the secret empty.
  const SecretString secret(pw.is_string() ? std::string_view(pw.get_ref<const std::string&>()) : std::string_view());
  wipe_entry_secrets(entry);
  CapturedRun run = run_with_secret_captured(argv, env, secret, timeout);
  // The raw output may contain the password, so both buffers are wiped on every way out,
  // exceptions included. The guards are declared after `run` and therefore act before it is
  // destroyed.
  const auto wipe_out = wipe_on_exit(run.out);
  const auto wipe_err = wipe_on_exit(run.err);
  Json out = Json::object();
  json_append(out, "exit_status", run.status);
  json_append(out, "timed_out", run.timed_out);
  json_append(out, "stdout", shown_output(run.out, secret, run.out_cut));
  json_append(out, "stderr", shown_output(run.err, secret, run.err_cut));
  json_append(out, "stdout_truncated", run.out_cut);
  json_append(out, "stderr_truncated", run.err_cut);
  // A program that ran but failed or timed out is not a tool error: isError stays false, and the
  // model reads exit_status and timed_out instead.
  return text_result(dumps(out), false);
}

Json add_entry(AgentSession& session, const Json& args) {
  Json entry = Json::object();
  json_append(entry, "service", *text_arg(args, "service", true));
  // Optional members left out are stored as empty texts, so the submitted entry always has all of
  // them.
  for (const char* k : {"username", "url", "notes"})
    json_append(entry, k, text_arg(args, k, false).value_or(""));
  // The password goes straight from the generator into the submission. Only the id, service and
  // username of `added` are copied into the answer, never the whole object.
  const Json added = submit_with_password(session, std::move(entry), Tarnu::generate_password(kGeneratedLength));
  Json out = Json::object();
  json_append(out, "submitted", true);
  json_append(out, "id", json_str(added, "id"));
  json_append(out, "service", json_str(added, "service"));
  json_append(out, "username", json_str(added, "username"));
  json_append(out, "note",
              "A generated password was stored and is not shown; the entry joins the vault at the "
              "human's next unlock. run_with_secret can use it now.");
  return text_result(dumps(out), false);
}

}  // namespace

// Describes to clients what mcp_call_tool enforces. A new tool or argument has to be added in both
// places, and the required names must match the text_arg calls that pass true.
Json mcp_tool_list() {
  Json run_props = Json::object();
  json_append(run_props, "service", schema_text("The entry's service name (any letter case when no username is given)."));
  json_append(run_props, "username", schema_text("The entry's username, when several entries share the service."));
  Json words = Json::object();
  json_append(words, "type", "array");
  json_append(words, "items", Json::object({{"type", "string"}}));
  json_append(words, "minItems", 1);
  json_append(words, "description", "The program (looked up in PATH) and its arguments. No shell reads them.");
  json_append(run_props, "command", std::move(words));
  Json env = schema_text("The environment variable that holds the password (default TARNU_SECRET).");
  // Lets a client catch a bad name such as "1PASS" early; check_secret_env_name decides on the
  // server.
  json_append(env, "pattern", "^[A-Za-z_][A-Za-z0-9_]*$");
  json_append(run_props, "env", std::move(env));
  Json timeout = Json::object();
  json_append(timeout, "type", "integer");
  json_append(timeout, "minimum", 1);
  json_append(timeout, "maximum", MCP_MAX_RUN_SECONDS);
  // The default is written out in this text, so it must be edited along with
  // MCP_DEFAULT_RUN_SECONDS; the maximum above follows its constant.
  json_append(timeout, "description", "Seconds before the program is killed (default 60).");
  json_append(run_props, "timeout_seconds", std::move(timeout));

  // There is no password property, so a caller cannot choose one: check_known refuses "password"
  // as an unknown argument.
  Json add_props = Json::object();
  json_append(add_props, "service", schema_text("The new entry's service name."));
  json_append(add_props, "username", schema_text("Its username."));
  json_append(add_props, "url", schema_text("Its web address."));
  json_append(add_props, "notes", schema_text("Its notes."));

  Json tools = Json::array();
  tools.push_back(tool("list_entries", "List vault entries",
                       "Lists the entries this agent may see: service, username, URL (without credentials "
                       "or query), tags, favourite flag and dates. Never a password.",
                       object_schema(Json::object(), {}), true));
  tools.push_back(tool("run_with_secret", "Run a program with a password",
                       "Runs a program, without a shell, with one entry's password in an environment "
                       "variable; standard input is empty. Returns its exit status and its output, "
                       "in which every occurrence of the password is replaced by [REDACTED]. The "
                       "password itself is never returned.",
                       object_schema(std::move(run_props), {"service", "command"}), false));
  tools.push_back(tool("add_entry", "Submit a new entry",
                       "Submits a new login with a generated password, which is never shown. The "
                       "vault's owner sees it at their next unlock; needs the write scope.",
                       object_schema(std::move(add_props), {"service"}), false));
  return tools;
}

// Works in two stages. What is wrong with the name or arguments is thrown as McpParamsError before
// session() is called; what fails afterwards comes back as a result with isError true.
Json mcp_call_tool(const std::string& name, const Json& arguments,
                   const std::function<AgentSession&()>& session) {
  // Arguments first: a call that could never run is a protocol error, and
  // costs no authentication.
  if (name == "list_entries") check_known(arguments, {});
  else if (name == "run_with_secret")
    check_known(arguments, {"service", "username", "command", "env", "timeout_seconds"});
  else if (name == "add_entry") check_known(arguments, {"service", "username", "url", "notes"});
  else throw McpParamsError("Unknown tool: " + name);
  if (name == "run_with_secret") {
    // These calls are made only for what they throw; their results are dropped, and the tool reads
    // the arguments again when it runs.
    text_arg(arguments, "service", true);
    text_arg(arguments, "username", false);
    command_arg(arguments);
    timeout_arg(arguments);
    if (const std::optional<std::string> env = text_arg(arguments, "env", false)) {
      try {
        check_secret_env_name(*env);
      } catch (const ValueError& e) {
        throw McpParamsError(e.what());
      }
    }
  } else if (name == "add_entry") {
    // Only "service" is required. The name is compared as a std::string because comparing the
    // pointers would not compare the texts.
    for (const char* k : {"service", "username", "url", "notes"}) text_arg(arguments, k, std::string(k) == "service");
  }
  try {
    // Opening the session may authenticate and be refused. It happens inside the try so that the
    // model gets the refusal as a tool result.
    AgentSession& s = session();
    if (name == "list_entries") return list_entries(s);
    if (name == "run_with_secret") return run_with_secret(s, arguments);
    // Unknown names were refused above, so only add_entry is left here. A further tool needs its
    // own branch before this line.
    return add_entry(s, arguments);
  } catch (const McpParamsError&) {
    // McpParamsError is itself a std::exception, so without this earlier catch it would be
    // reported as a tool failure and not as invalid parameters.
    throw;
  } catch (const std::exception& e) {
    // The session's refusals (token, scope, back-off, a full inbox) and a
    // program that does not start: the tool failed, and the model is told why.
    return text_result(e.what(), true);
  }
}

}  // namespace tarnu
