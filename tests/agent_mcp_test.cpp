// The pieces under agent-run and the MCP server that the end-to-end tests
// cannot reach at their edges: how the secret is taken out of captured
// output (also where the capture cut it), a program that outlives its time
// or writes more than is kept, the JSON-RPC answers to every malformed
// message, and the line reader's bound and end of input.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "agents/mcp_server.h"
#include "agents/secret_child.h"
#include "support/test_util.h"

using namespace tarnu;
using namespace tarnu::test;

namespace {

TEST(RedactSecret, EveryOccurrenceAndACutOffStart) {
  struct Case {
    const char* text;
    const char* secret;
    bool cut;
    const char* want;
  };
  const Case cases[] = {
      {"pw=abc", "abc", false, "pw=[REDACTED]"},
      {"abcabc-abc", "abc", false, "[REDACTED][REDACTED]-[REDACTED]"},
      {"aaaa", "aa", false, "[REDACTED][REDACTED]"},
      {"no secret here", "abc", false, "no secret here"},
      {"anything", "", false, "anything"},
      // The capture ended inside the secret: the part that was kept goes too.
      {"pw=ab", "abc", true, "pw=[REDACTED]"},
      {"pw=a", "abc", true, "pw=[REDACTED]"},
      {"pw=ab", "abc", false, "pw=ab"},
      {"pw=abc", "abc", true, "pw=[REDACTED]"},
      {"pw=x", "abc", true, "pw=x"},
  };
  for (const Case& c : cases) EXPECT_EQ(redact_secret(c.text, c.secret, c.cut), c.want) << c.text;
}

TEST(SecretChild, NamesAndCommandsAreCheckedBeforeAnythingStarts) {
  for (const char* good : {"TARNU_SECRET", "_x", "DB_PASSWORD2"}) EXPECT_NO_THROW(check_secret_env_name(good)) << good;
  for (const std::string& bad : std::vector<std::string>{"", "2X", "A-B", "A=B", "TARNU_AGENT_KEY", std::string(129, 'A')})
    EXPECT_THROW(check_secret_env_name(bad), ValueError) << bad;
  EXPECT_THROW(check_command({}), ValueError);
  EXPECT_THROW(check_command({""}), ValueError);
  EXPECT_THROW(check_command({"echo", std::string("a\0b", 3)}), ValueError);
  EXPECT_EQ(command_reason("run: ", {std::string(70, 'x')}), "run: " + std::string(64, 'x'));
  // Cut at a character boundary: 63 ASCII bytes, then a two-byte character.
  EXPECT_EQ(command_reason("", {std::string(63, 'x') + "é"}), std::string(63, 'x'));
}

TEST(SecretChild, CaptureKeepsABoundedShareAndStopsAtTheTimeLimit) {
  const SecretString secret("s3cret");
  CapturedRun run = run_with_secret_captured(
      {"sh", "-c", "printf '%s' \"$TARNU_SECRET\"; echo oops >&2; head -c 300000 /dev/zero | tr '\\0' x; exit 5"},
      DEFAULT_SECRET_ENV, secret, 30);
  EXPECT_EQ(run.status, 5);
  EXPECT_EQ(run.out.size(), MAX_CAPTURED_BYTES);
  EXPECT_TRUE(run.out_cut);
  EXPECT_EQ(run.out.rfind("s3cret", 0), 0u);
  EXPECT_EQ(run.err, "oops\n");
  EXPECT_FALSE(run.err_cut);
  EXPECT_FALSE(run.timed_out);

  // A program still running at the limit is killed with what it started.
  const auto start = std::chrono::steady_clock::now();
  run = run_with_secret_captured({"sh", "-c", "sleep 30 & echo started; wait"}, DEFAULT_SECRET_ENV, secret, 1);
  EXPECT_TRUE(run.timed_out);
  EXPECT_EQ(run.status, 128 + 9);
  EXPECT_EQ(run.out, "started\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// One answer as JSON; an empty object for a line that gets none.
Json answer(McpServer& server, const std::string& line) {
  const std::optional<std::string> text = server.handle_line(line);
  return text ? json_loads(*text) : Json::object();
}

TEST(McpProtocol, MalformedMessagesGetJsonRpcErrors) {
  McpServer server("/nonexistent/vault.tarnu", SecretString("tnag1.x.invalid"));
  struct Case {
    const char* what;
    std::string line;
    int code;  // 0: no answer at all
    Json id;
  };
  const std::vector<Case> cases = {
      {"not JSON", "{\"jsonrpc\": \"2.0\", ", -32700, nullptr},
      {"a batch", "[{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}]", -32600, nullptr},
      {"not an object", "42", -32600, nullptr},
      {"no jsonrpc", "{\"id\":1,\"method\":\"ping\"}", -32600, 1},
      {"an id of another type", "{\"jsonrpc\":\"2.0\",\"id\":{},\"method\":\"ping\"}", -32600, nullptr},
      {"no method", "{\"jsonrpc\":\"2.0\",\"id\":2}", -32600, 2},
      {"unknown method", "{\"jsonrpc\":\"2.0\",\"id\":\"a\",\"method\":\"resources/list\"}", -32601, "a"},
      {"params not an object", "{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"tools/list\",\"params\":[1]}", -32602, 3},
      {"initialize without a version", "{\"jsonrpc\":\"2.0\",\"id\":4,\"method\":\"initialize\",\"params\":{}}",
       -32602, 4},
      {"unknown tool",
       "{\"jsonrpc\":\"2.0\",\"id\":5,\"method\":\"tools/call\",\"params\":{\"name\":\"get_password\"}}", -32602, 5},
      {"a tool's unknown argument",
       "{\"jsonrpc\":\"2.0\",\"id\":6,\"method\":\"tools/call\",\"params\":{\"name\":\"list_entries\","
       "\"arguments\":{\"all\":true}}}",
       -32602, 6},
      {"a command that is not a list",
       "{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"tools/call\",\"params\":{\"name\":\"run_with_secret\","
       "\"arguments\":{\"service\":\"x\",\"command\":\"rm -rf /\"}}}",
       -32602, 7},
      {"a timeout out of range",
       "{\"jsonrpc\":\"2.0\",\"id\":8,\"method\":\"tools/call\",\"params\":{\"name\":\"run_with_secret\","
       "\"arguments\":{\"service\":\"x\",\"command\":[\"true\"],\"timeout_seconds\":0}}}",
       -32602, 8},
      {"a notification", "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}", 0, nullptr},
      {"an unknown notification", "{\"jsonrpc\":\"2.0\",\"method\":\"whatever\"}", 0, nullptr},
  };
  for (const Case& c : cases) {
    const Json a = answer(server, c.line);
    if (c.code == 0) {
      EXPECT_EQ(a, Json::object()) << c.what;
      continue;
    }
    EXPECT_EQ(a["jsonrpc"], "2.0") << c.what;
    EXPECT_EQ(a["id"], c.id) << c.what;
    EXPECT_EQ(a["error"]["code"], c.code) << c.what << ": " << dumps(a);
    EXPECT_TRUE(a["error"]["message"].is_string()) << c.what;
  }
}

TEST(McpProtocol, InitializeNegotiatesTheRevisionAndToolsFailAsResults) {
  TempDir dir;
  McpServer server(dir.file("vault.tarnu"), SecretString("tnag1.x.invalid"));
  const auto init = [&](const std::string& version) {
    return answer(server, "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{\"protocolVersion\":\"" +
                              version + "\",\"capabilities\":{},\"clientInfo\":{\"name\":\"t\",\"version\":\"1\"}}}");
  };
  Json a = init("2025-06-18");
  EXPECT_EQ(a["result"]["protocolVersion"], "2025-06-18");
  EXPECT_TRUE(a["result"]["capabilities"]["tools"].is_object());
  EXPECT_EQ(a["result"]["serverInfo"]["name"], "tarnu");
  EXPECT_EQ(init("1999-01-01")["result"]["protocolVersion"], MCP_PROTOCOL_VERSION);

  // A token that is refused: the tool fails, the server does not.
  a = answer(server, "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/call\",\"params\":{\"name\":\"list_entries\"}}");
  EXPECT_EQ(a["result"]["isError"], true) << dumps(a);
  EXPECT_EQ(a["result"]["content"][0]["text"], "invalid agent token");
  EXPECT_EQ(answer(server, "{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"ping\"}")["result"], Json::object());
}

// serve_mcp over pipes with `input` written and closed; the answer lines.
std::vector<Json> serve(const std::string& input, int* status) {
  int in[2], out[2];
  EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
  std::thread writer([&] {
    std::size_t at = 0;
    while (at < input.size()) {
      const ssize_t n = ::write(in[1], input.data() + at, input.size() - at);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    ::close(in[1]);
  });
  std::string text;
  std::thread reader([&] { text = drain(out[0]); });
  *status = serve_mcp(in[0], out[1], "/nonexistent/vault.tarnu", SecretString("tnag1.x.invalid"));
  ::close(out[1]);
  writer.join();
  reader.join();
  ::close(in[0]);
  std::vector<Json> answers;
  for (const std::string& line : lines(text)) answers.push_back(json_loads(line));
  return answers;
}

TEST(McpProtocol, TheLineReaderRefusesAnOverlongLineAndEndsAtEndOfInput) {
  int status = -1;
  const std::string ping = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}";
  // An overlong line, refused once; the lines around it are answered; blank
  // lines and CRLF are fine; the last line needs no line end.
  const std::string input = ping + "\r\n\n   \n" + std::string(MCP_MAX_LINE_BYTES + 10, 'x') + "\n" + ping +
                            "\n" + "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"ping\"}";
  const std::vector<Json> got = serve(input, &status);
  EXPECT_EQ(status, 0);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0]["id"], 1);
  EXPECT_EQ(got[1]["error"]["code"], -32600);
  EXPECT_TRUE(got[1]["id"].is_null());
  EXPECT_EQ(got[2]["id"], 1);
  EXPECT_EQ(got[3]["id"], 2);

  // Nothing at all: a clean end.
  EXPECT_TRUE(serve("", &status).empty());
  EXPECT_EQ(status, 0);
}

}  // namespace
