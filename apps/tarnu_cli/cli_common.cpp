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

}  // namespace

std::optional<std::string> read_line() {
  std::string line;
  if (!std::getline(std::cin, line)) {
    if (line.empty()) return std::nullopt;
  }
  return strip_line_end(line);
}

std::string _prompt_secret(const std::string& prompt) {
  if (isatty(STDIN_FILENO)) {
    std::cerr << prompt << std::flush;
    struct termios t {};
    bool hidden = tcgetattr(STDIN_FILENO, &t) == 0;
    if (hidden) {
      g_saved_termios = t;
      struct sigaction sa {};
      sa.sa_handler = restore_terminal_and_exit;
      sigaction(SIGINT, &sa, nullptr);
      t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      g_echo_off = 1;
      tcsetattr(STDIN_FILENO, TCSAFLUSH, &t);
    }
    std::string line;
    bool got = static_cast<bool>(std::getline(std::cin, line));
    if (hidden) {
      tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_saved_termios);
      g_echo_off = 0;
    }
    std::cerr << "\n" << std::flush;
    if (!got && line.empty()) return "";
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }
  std::cerr << prompt << std::flush;
  std::string line;
  if (!std::getline(std::cin, line) && line.empty()) return "";
  return strip_line_end(line);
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
