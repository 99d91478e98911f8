// The routines cli.h declares for every action: secret and visible prompts,
// entry lines and failure lines.

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "cli.h"
#include "devices/devices.h"
#include "vaultfile/vault_lock.h"

namespace tarnu::cli {

namespace {

// Terminal state to put back if the run is interrupted or stopped while echo
// is off, and the echo-off state to return to when a stopped run continues.
struct termios g_saved_termios;
struct termios g_hidden_termios;
volatile sig_atomic_t g_echo_off = 0;

void say_from_signal(const char* text, std::size_t size) {
  ssize_t ignored = write(STDERR_FILENO, text, size);
  (void)ignored;
}

// SIGINT, SIGTERM, SIGHUP, SIGQUIT: the terminal gets its echo back and the
// vault lock is removed before the run ends, so the next run need not wait for
// the stale rule. SIGINT ends with status 1; the others end the process by the
// signal itself, as its sender expects.
void end_run_on_signal(int sig) {
  if (g_echo_off) tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_termios);
  release_vault_locks_for_signal();
  static const char msg[] = "\n❌ Interrupted.\n";
  say_from_signal(msg, sizeof msg - 1);
  if (sig == SIGINT) _exit(1);
  signal(sig, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  raise(sig);
  _exit(128 + sig);
}

// SIGTSTP (Ctrl-Z): the terminal gets its echo back while the run is stopped
// and loses it again when the run continues at the prompt. SIGSTOP does the
// stopping, since a stop signal a process sends itself through SIGTSTP is
// dropped when its process group has no parent shell in its session.
void stop_on_signal(int) {
  const int saved_errno = errno;
  const bool hidden = g_echo_off;
  if (hidden) tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_termios);
  raise(SIGSTOP);
  if (hidden && g_echo_off) tcsetattr(STDIN_FILENO, TCSANOW, &g_hidden_termios);
  errno = saved_errno;
}

// Installs `handler` for `sig` unless the signal is ignored (nohup, a
// background job of a non-interactive shell), which stays as it is.
void handle(int sig, void (*handler)(int)) {
  struct sigaction old {};
  if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) return;
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  // A prompt reading the terminal carries on after a stop and continue.
  sa.sa_flags = SA_RESTART;
  sigaction(sig, &sa, nullptr);
}

// A standard stream that is closed at start-up gets /dev/null opened read-only
// in its place: the descriptor cannot then be handed to the vault or the lock
// file by a later open, and writing to it fails as a closed stream should.
void reserve_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int opened = open("/dev/null", O_RDONLY);
    if (opened >= 0 && opened != fd) {
      dup2(opened, fd);
      close(opened);
    }
  }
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
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  g_hidden_termios = t;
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
// nullopt when input ended before the first character.
std::optional<SecretString> read_secret_line() {
  SecretString line;
  int c = std::cin.get();
  if (c == std::char_traits<char>::eof()) return std::nullopt;
  for (; c != std::char_traits<char>::eof() && c != '\n'; c = std::cin.get())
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

std::optional<SecretString> _prompt_secret_line(const std::string& prompt) {
  std::cerr << prompt << std::flush;
  if (!isatty(STDIN_FILENO)) {
    const std::optional<SecretString> line = read_secret_line();
    if (!line) return std::nullopt;
    return without_trailing_cr(*line, true);
  }
  const bool hidden = echo_off();
  const std::optional<SecretString> line = read_secret_line();
  if (hidden) echo_back_on();
  std::cerr << "\n" << std::flush;
  if (!line) return std::nullopt;
  return without_trailing_cr(*line, false);
}

SecretString _prompt_secret(const std::string& prompt) {
  return _prompt_secret_line(prompt).value_or(SecretString());
}

void prepare_process() {
  keep_secrets_out_of_core_dumps();
  reserve_standard_streams();
  signal(SIGPIPE, SIG_IGN);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) handle(sig, end_run_on_signal);
  handle(SIGTSTP, stop_on_signal);
}

bool flush_output() {
  // Output longer than the stream's buffer is partly written before this
  // flush; a write that failed then left its reason in errno, and the stream
  // stays failed, so the flush below tries nothing and learns nothing.
  const int earlier = errno;
  const bool failed_before = !std::cout || std::ferror(stdout);
  errno = 0;
  std::cout.flush();
  const int flush_errno = errno;
  const bool c_lost = std::fflush(stdout) != 0 || std::ferror(stdout);
  const bool lost = failed_before || !std::cout || c_lost;
  if (lost && errno == 0) errno = flush_errno != 0 ? flush_errno : (failed_before ? earlier : 0);
  return !lost;
}

void output_failed(const std::string& consequence) {
  static bool reported = false;
  const int error = errno;
  if (reported) return;
  reported = true;
  fail_line(std::string("cannot write output: ") +
            (error != 0 ? std::strerror(error) : "write error") + consequence);
}

void append_shown(std::string& out, std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  // Nearly every text is printable ASCII or UTF-8 without C1 controls: such a
  // text goes out as it is, in one piece.
  const bool plain = std::none_of(text.begin(), text.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c < 0x20 || c == 0x7f || c == 0xc2;
  });
  if (plain) {
    out += text;
    return;
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      // U+0080..U+009F: C1 controls, which many terminals obey like ESC [.
      const auto c1 = static_cast<unsigned char>(text[++i]);
      out += "\\u00";
      out += kHex[c1 >> 4];
      out += kHex[c1 & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
}

std::string shown(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_shown(out, text);
  return out;
}

void check_service_text(const std::string& service) {
  if (service.find('\0') != std::string::npos)
    throw ValueError("a service name cannot contain a NUL character");
}

void report_migration(const Tarnu& engine) {
  if (engine.migrated_from())
    std::cerr << "ℹ️  Vault migrated from format v" << *engine.migrated_from()
              << " to v3 on this unlock. Agent enrollments were retired — re-enroll agents; "
                 "if you migrated with the master password, set up the recovery phrase again "
                 "too.\n";
  // The old file's copy normally sits at the vault path + ".v2.bak"; when a
  // different file already had that name, the copy went elsewhere.
  const std::optional<std::string> kept = engine.migration_backup();
  static constexpr std::string_view kUsual = ".v2.bak";
  if (engine.migrated_from() && kept &&
      (kept->size() < kUsual.size() || kept->compare(kept->size() - kUsual.size(), kUsual.size(), kUsual) != 0))
    std::cerr << "ℹ️  A different file already had the name of the migration backup and was left "
                 "as it was; the format-v2 file was kept as "
              << shown(*kept) << ".\n";
}

Tarnu& Context::vault() {
  if (step == Step::Everyday) engine->hold_vault_lock();
  return *engine;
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

void _print_entry(const Json& entry, const std::optional<Json>& status, bool with_id) {
  auto text = [&](const char* k) { return json_str(entry, k); };
  std::string line = "- " + shown(text("service"));
  std::string user = shown(text("username"));
  std::string url = shown(text("url"));
  line += "  user=" + (user.empty() ? std::string("-") : user);
  line += "  url=" + (url.empty() ? std::string("-") : url);
  if (with_id) line += "  id=" + text("id").substr(0, 12) + "…";
  if (entry.contains("favourite") && entry["favourite"] == true) line += "  ★";
  if (status) {
    std::string state = json_str(*status, "state");
    if (state == "overdue") line += "  ⚠️ password change overdue";
    else if (state == "due_soon") line += "  ⏰ password change due soon";
  }
  std::cout << line << "\n";
}

void fail_line(const std::string& message) { std::cerr << "❌ " << message << "\n" << std::flush; }

std::string device_keys_path(const Options& o) {
  return o.device_keys && !o.device_keys->empty() ? *o.device_keys : default_device_keys_path();
}

std::optional<DeviceIdentity> _load_identity(const Options& o) {
  try {
    return DeviceIdentity::load(device_keys_path(o));
  } catch (const DeviceError& e) {
    fail_line(e.what());
    return std::nullopt;
  }
}

}  // namespace tarnu::cli
