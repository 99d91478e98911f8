// The routines cli.h declares for every action: secret and visible prompts,
// entry lines and failure lines.

#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <ctime>

#include "cli.h"

namespace tarnu::cli {

namespace {

// Terminal state to put back if the run is interrupted while echo is off.
struct termios g_saved_termios;
volatile sig_atomic_t g_echo_off = 0;

void restore_terminal_and_exit(int) {
  if (g_echo_off) tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_termios);
  static const char msg[] = "\n❌ Interrupted.\n";
  ssize_t ignored = write(STDERR_FILENO, msg, sizeof msg - 1);
  (void)ignored;
  _exit(1);
}

std::string strip_line_end(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// Turns echo off on the terminal, putting it back if the run is interrupted.
// False when standard input has no terminal settings to change.
bool echo_off() {
  struct termios t {};
  if (tcgetattr(STDIN_FILENO, &t) != 0) return false;
  g_saved_termios = t;
  struct sigaction sa {};
  sa.sa_handler = restore_terminal_and_exit;
  sigaction(SIGINT, &sa, nullptr);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  g_echo_off = 1;
  tcsetattr(STDIN_FILENO, TCSAFLUSH, &t);
  return true;
}

void echo_back_on() {
  tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_saved_termios);
  g_echo_off = 0;
}

// One line of standard input without its '\n', read a character at a time
// straight into wiping memory; a std::string (getline) would leave the secret
// in freed heap blocks as it grows.
SecretString read_secret_line() {
  SecretString line;
  for (int c = std::cin.get(); c != std::char_traits<char>::eof() && c != '\n'; c = std::cin.get())
    line.push_back(static_cast<char>(c));
  return line;
}

// `line` without trailing carriage returns: a terminal leaves at most one,
// piped input (a CRLF file, CRs doubled by a tool) loses all of them.
SecretString without_trailing_cr(const SecretString& line, bool every_one) {
  std::string_view text = line;
  while (!text.empty() && text.back() == '\r') {
    text.remove_suffix(1);
    if (!every_one) break;
  }
  return SecretString(text);
}

}  // namespace

std::optional<std::string> read_line() {
  std::string line;
  if (!std::getline(std::cin, line)) {
    if (line.empty()) return std::nullopt;
  }
  return strip_line_end(line);
}

SecretString _prompt_secret(const std::string& prompt) {
  std::cerr << prompt << std::flush;
  if (!isatty(STDIN_FILENO)) return without_trailing_cr(read_secret_line(), true);
  const bool hidden = echo_off();
  const SecretString line = read_secret_line();
  if (hidden) echo_back_on();
  std::cerr << "\n" << std::flush;
  return without_trailing_cr(line, false);
}

std::string _fmt_expires(const std::optional<int64_t>& when) {
  if (!when || *when == 0) return "never";
  std::time_t t = static_cast<std::time_t>(*when);
  struct tm local {};
  localtime_r(&t, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &local);
  return buf;
}

void _print_entry(const Json& entry, const std::optional<Json>& status) {
  auto text = [&](const char* k) { return json_str(entry, k); };
  std::string line = "- " + text("service");
  std::string user = text("username");
  std::string url = text("url");
  line += "  user=" + (user.empty() ? std::string("-") : user);
  line += "  url=" + (url.empty() ? std::string("-") : url);
  if (entry.contains("favourite") && entry["favourite"] == true) line += "  ★";
  if (status) {
    std::string state = json_str(*status, "state");
    if (state == "overdue") line += "  ⚠️ password change overdue";
    else if (state == "due_soon") line += "  ⏰ password change due soon";
  }
  std::cout << line << "\n";
}

void fail_line(const std::string& message) { std::cerr << "❌ " << message << "\n" << std::flush; }

}  // namespace tarnu::cli
