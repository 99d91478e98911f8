/*
 * Runs the CLI as the child of a pseudo-terminal and drives it through the master end. Output
 * collects in one buffer, and a consumed offset marks how far earlier expectations have matched,
 * so each expectation searches only newer text. A test alternates expecting and typing, then calls
 * finish once, which drains the rest and reaps the child.
 */
#include "support/pty_cli.h"

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>

namespace tarnu::test {

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

bool read_until(int fd, std::string& into, const std::string& want, double seconds) {
  const auto start = Clock::now();
  while (into.find(want) == std::string::npos) {
    if (seconds_since(start) > seconds) return false;
    pollfd p{fd, POLLIN, 0};
    // Waits in slices of 100 ms so the deadline above is checked even when the child prints
    // nothing.
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return into.find(want) != std::string::npos;
    into.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

PtyCli::PtyCli(const std::vector<std::string>& args, const std::string& cwd) {
  pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
  if (pid_ == 0) {
    // An ignored SIGPIPE would survive exec, and spawn_cli sets exactly that in the test process.
    signal(SIGPIPE, SIG_DFL);
    if (chdir(cwd.c_str()) != 0) _exit(127);
    setenv("TZ", "UTC", 1);
    std::vector<std::string> copy = args;
    std::string prog = TARNU_CLI_PATH;
    std::vector<char*> argv{prog.data()};
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(prog.c_str(), argv.data());
    _exit(127);
  }
}

PtyCli::~PtyCli() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (master_ >= 0) close(master_);
}

bool PtyCli::expect(const std::string& text, double seconds) {
  std::string rest = seen_.substr(consumed_);
  const bool found = read_until(master_, rest, text, seconds);
  seen_ = seen_.substr(0, consumed_) + rest;
  // Moves past the match only, so text already read behind it still counts for the next call.
  if (found) consumed_ += rest.find(text) + text.size();
  return found;
}

void PtyCli::type_hidden(const std::string& line) {
  const auto start = Clock::now();
  for (;;) {
    struct termios t {};
    // Typing before echo is off would show the secret in the output.
    if (tcgetattr(master_, &t) == 0 && (t.c_lflag & ECHO) == 0) break;
    if (seconds_since(start) > 10) break;  // the expectations that follow will say what went wrong
    usleep(10000);
  }
  type(line);
}

void PtyCli::type(const std::string& line) {
  const std::string text = line + "\n";
  ssize_t n = write(master_, text.data(), text.size());
  (void)n;
}

int PtyCli::finish() {
  // The terminal's end of the output: read until the child closes its side.
  for (;;) {
    pollfd p{master_, POLLIN, 0};
    if (poll(&p, 1, 30000) <= 0) break;
    char buf[4096];
    ssize_t n = read(master_, buf, sizeof buf);
    if (n <= 0) break;
    seen_.append(buf, static_cast<std::size_t>(n));
  }
  int st = 0;
  waitpid(pid_, &st, 0);
  // Keeps the destructor from signalling a pid the system may have reused.
  pid_ = -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

}  // namespace tarnu::test
