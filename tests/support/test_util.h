// Helpers shared by the test executables: a scratch directory per test and a
// runner for the built tarnu_cli.
#pragma once

#include <gtest/gtest.h>

#include <sys/types.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/json.h"

namespace tarnu::test {

// A fresh directory under the system temp dir, removed afterwards.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

struct CliResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the built tarnu_cli with `args`, feeding `input` on standard input (a
// pipe, so secrets are read as piped lines), in working directory `cwd`. Extra
// environment variables may be set; TZ defaults to UTC.
CliResult run_cli(const std::vector<std::string>& args, const std::string& input = "",
                  const std::string& cwd = ".",
                  const std::map<std::string, std::string>& env = {});
// The same for another program of the build (a test helper such as the agent
// driver).
CliResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const std::string& input = "", const std::string& cwd = ".",
                      const std::map<std::string, std::string>& env = {});

// Runs tarnu_cli like a person at a pipe: writes `first`, then reads standard
// output and, once `respond` returns an answer for what has been printed so
// far, writes it and closes standard input.
CliResult run_cli_dialogue(
    const std::vector<std::string>& args, const std::string& cwd, const std::string& first,
    const std::function<std::optional<std::string>(const std::string&)>& respond);

// Everything left on `fd` until end of file; closes it.
std::string drain(int fd);
// Lowercase hex SHA-256 of `data`, by a plain OpenSSL call.
std::string sha256_hex(const std::string& data);
// A pid that belonged to a process which has exited and been reaped.
pid_t dead_pid();

std::optional<std::string> slurp(const std::string& path);
// A vault file as a JSON document, and the ids of its slots in order.
Json read_doc(const std::string& path);
std::vector<std::string> slot_ids(const Json& doc);
// The lines of a program's output, without their newlines.
std::vector<std::string> lines(const std::string& text);
// Every file under a folder with its bytes: "nothing local changed" means
// this map is the same before and after.
std::map<std::string, std::string> file_tree(const std::string& root);

// The message of the `E` that `f` throws, or "<no error>".
template <class E, class F>
std::string message_of(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  return "<no error>";
}
void write_file(const std::string& path, const std::string& data);
// Octal permission bits of a file (e.g. 0600).
int file_mode(const std::string& path);

// A master password long enough for the engine.
inline const std::string kPassword = "correct horse battery";

}  // namespace tarnu::test
