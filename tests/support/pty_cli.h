// tarnu_cli at a terminal: a run on a pseudo-terminal that the test reads and
// types into as a person would, for the prompts that behave differently when
// a person (not a script) is typing.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace tarnu::test {

// Reads what is available on `fd` into `into` until `want` appears in it or
// `seconds` pass; true when it appeared.
bool read_until(int fd, std::string& into, const std::string& want, double seconds = 30);

class PtyCli {
 public:
  // Starts the built tarnu_cli with `args` in `cwd`, its standard streams on
  // one pseudo-terminal (TZ=UTC).
  PtyCli(const std::vector<std::string>& args, const std::string& cwd);
  ~PtyCli();  // kills a run the test left behind
  PtyCli(const PtyCli&) = delete;
  PtyCli& operator=(const PtyCli&) = delete;

  // Waits until `text` has appeared after what earlier calls consumed; true
  // when it did. Everything shown so far is in seen().
  bool expect(const std::string& text, double seconds = 30);
  // Waits for echo to be off (a hidden prompt is ready), then types `line`
  // and Enter.
  void type_hidden(const std::string& line);
  // Types `line` and Enter at a visible prompt.
  void type(const std::string& line);
  // Reads to the end and returns the exit status (128 + signal when killed).
  int finish();
  const std::string& seen() const { return seen_; }

 private:
  pid_t pid_ = -1;
  int master_ = -1;
  std::string seen_;
  std::size_t consumed_ = 0;
};

}  // namespace tarnu::test
