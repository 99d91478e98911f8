// Using a secret without showing it: a program started with the password in
// one environment variable of its own, never on a command line (which every
// user of the machine can read in /proc) or in a file, and without the agent
// token of the process that starts it. agent-run passes the program's
// standard streams through; the MCP server captures them and takes the
// secret out of what it hands back.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/secret.h"

namespace tarnu {

// The variable a program gets its secret in unless it asks for another.
inline constexpr const char* DEFAULT_SECRET_ENV = "TARNU_SECRET";
// What replaces every occurrence of the secret in captured output.
inline constexpr const char* REDACTED_TEXT = "[REDACTED]";
// The most of each stream a capture keeps; the rest is read and dropped.
inline constexpr std::size_t MAX_CAPTURED_BYTES = 256 * 1024;

// ValueError unless `name` can be an environment variable a shell could read:
// [A-Za-z_][A-Za-z0-9_]*, at most 128 characters, and not TARNU_AGENT_KEY
// (the token never goes to the program).
void check_secret_env_name(const std::string& name);
// ValueError unless `argv` names a program: at least one word, the first not
// empty, none with a NUL, at most 1024 words and 128 KiB in all.
void check_command(const std::vector<std::string>& argv);

// The text the audit record of a secret's use names the command by: the
// first word, cut to 64 bytes at a character boundary.
std::string command_reason(const std::string& prefix, const std::vector<std::string>& argv);

// Starts argv (the program looked up in PATH, no shell) with this process's
// environment minus TARNU_AGENT_KEY and any earlier `env_name`, plus
// env_name=secret; standard input, output and error are this process's.
// Waits for it and returns its exit status, 128 + the signal's number when a
// signal ended it. While it runs, SIGTERM and SIGHUP sent to this process
// are passed on to it, and SIGINT and SIGQUIT (which a terminal sends to
// both) are left to it. RuntimeError "cannot run {argv[0]!r}: {reason}" when
// it cannot be started; `start_error` (if not null) is then set to the errno.
// `secret` is wiped once the program has started (or failed to), not kept
// for as long as it runs.
int run_with_secret_env(const std::vector<std::string>& argv, const std::string& env_name, SecretString secret,
                        int* start_error = nullptr);

struct CapturedRun {
  int status = 0;  // as run_with_secret_env returns it
  std::string out, err;
  bool out_cut = false, err_cut = false;  // more was written than was kept
  bool timed_out = false;                 // killed at the time limit
};
// The same with standard input from /dev/null and standard output and error
// captured, each cut to MAX_CAPTURED_BYTES. A program still running after
// `timeout_seconds` is killed with its whole process group. The secret is
// not yet taken out of the texts (redact_secret does that).
CapturedRun run_with_secret_captured(const std::vector<std::string>& argv, const std::string& env_name,
                                     const SecretString& secret, int timeout_seconds);

// `text` with every occurrence of `secret` replaced by REDACTED_TEXT; when
// `was_cut`, also an ending that is the start of the secret (the rest of it
// was cut off). An empty secret changes nothing.
std::string redact_secret(std::string_view text, std::string_view secret, bool was_cut = false);

}  // namespace tarnu
