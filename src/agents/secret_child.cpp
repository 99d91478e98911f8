// Starting a program with a secret in its environment. posix_spawnp rather
// than a shell: the words the agent gives are the program and its arguments
// exactly, so nothing in them is ever read as shell syntax.

#include "agents/secret_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "base/errors.h"
#include "json/json.h"

// Runs a command with a secret in one environment variable, either on this process's own standard
// streams or with its output captured, and replaces the secret in text. Both ways of running go
// through spawn, which checks the command and the variable name, builds the child's environment
// for that one call and returns the pid; wait_for then turns the wait status into an exit number.
// The streaming run keeps the pid in a process-wide variable for its signal handler, while the
// capturing run reads two pipes against a deadline. Captured text still contains the secret until
// the caller passes it through redact_secret, along with that stream's cut flag.
extern char** environ;

namespace tarnu {

namespace {

// Used twice: ChildEnvironment leaves this variable out of what the child inherits, and
// check_secret_env_name refuses it as the name for the secret.
constexpr std::string_view kTokenVariable = "TARNU_AGENT_KEY";

// The byte after the name is read only when the whole name matched, so it lies within the entry,
// at worst on its ending NUL. Requiring '=' there keeps longer names apart: PATH matches
// "PATH=/bin" but not "PATHS=/bin".
bool starts_with_assignment(const char* entry, std::string_view name) {
  return std::strncmp(entry, name.data(), name.size()) == 0 && entry[name.size()] == '=';
}

// This process's environment for the child: without the token and without an
// earlier value of the variable, then the variable with the secret. The
// pointers into `assignment` are valid while it lives; it wipes itself.
struct ChildEnvironment {
  SecretString assignment;
  std::vector<char*> envp;

  ChildEnvironment(const std::string& name, const SecretString& secret) {
    // Room for name, '=' and secret at once, so the appends need not move a half-built text
    // holding the secret to a larger buffer.
    assignment.reserve(name.size() + 1 + secret.size());
    assignment += name;
    assignment += '=';
    assignment += secret.view();
    for (char** e = environ; e != nullptr && *e != nullptr; ++e)
      if (!starts_with_assignment(*e, kTokenVariable) && !starts_with_assignment(*e, name)) envp.push_back(*e);
    // Taken only after the last append, since growing the text could move it and leave this
    // pointer dangling. The other pointers are borrowed from environ, not copied.
    envp.push_back(assignment.data());
    envp.push_back(nullptr);
  }
};

// The result borrows the characters of argv, which must outlive it unchanged. The const_cast only
// fits the parameter type of posix_spawnp, and the closing null marks the end of the list.
std::vector<char*> argv_pointers(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  out.reserve(argv.size() + 1);
  for (const std::string& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

// Every signal back to its default and none blocked in the child: this
// process ignores SIGPIPE, and an ignored signal would stay ignored across
// the exec.
struct SpawnAttributes {
  posix_spawnattr_t attr{};
  explicit SpawnAttributes(bool own_group) {
    posix_spawnattr_init(&attr);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (own_group) {
      flags |= POSIX_SPAWN_SETPGROUP;
      // Group 0 means a new group numbered by the child's own pid, which is what lets
      // run_with_secret_captured kill the whole group through -pid.
      posix_spawnattr_setpgroup(&attr, 0);
    }
    // The values set above take effect only through these flags.
    posix_spawnattr_setflags(&attr, flags);
  }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attr); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
};

struct FileActions {
  posix_spawn_file_actions_t fa{};
  FileActions() { posix_spawn_file_actions_init(&fa); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
};

// Needs a non-empty argv, which check_command has ensured by the time spawn calls it. The error
// number is stored before the throw, so a caller that catches the exception can still read it.
[[noreturn]] void cannot_run(const std::vector<std::string>& argv, int err, int* start_error) {
  if (start_error != nullptr) *start_error = err;
  throw std::runtime_error("cannot run " + repr(argv.front()) + ": " + std::strerror(err));
}

pid_t spawn(const std::vector<std::string>& argv, const std::string& env_name, const SecretString& secret,
            const posix_spawn_file_actions_t* actions, const posix_spawnattr_t* attr, int* start_error) {
  // Both checks come before anything is built or started. Their ValueError leaves start_error
  // untouched, as that is set only for a failed start.
  check_command(argv);
  check_secret_env_name(env_name);
  std::vector<char*> args = argv_pointers(argv);
  pid_t pid = -1;
  int rc = 0;
  {
    // The environment with the secret exists only for the spawn: the child
    // has its own copy once it starts, and this one is wiped here.
    ChildEnvironment env(env_name, secret);
    rc = posix_spawnp(&pid, args[0], actions, attr, args.data(), env.envp.data());
  }
  // posix_spawnp returns the error number itself, so rc is passed on and not errno.
  if (rc != 0) cannot_run(argv, rc, start_error);
  return pid;
}

// The shell's convention: exit code 3 gives 3, and death by SIGKILL (9) gives 128 + 9 = 137.
int status_of(int wstatus) {
  if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
  return 1;
}

int wait_for(pid_t pid) {
  int wstatus = 0;
  // The handler of ForwardSignals is installed without SA_RESTART, so passing on a signal can
  // interrupt this wait with EINTR; the loop then goes on waiting for the same child.
  while (waitpid(pid, &wstatus, 0) < 0) {
    if (errno != EINTR) return 1;
  }
  return status_of(wstatus);
}

// A signal handler gets no argument of ours, so the pid is kept here, in a type it may read at any
// moment. There is one for the process, so only one ForwardSignals may exist at a time.
volatile sig_atomic_t g_child = 0;

void pass_on(int sig) {
  const pid_t pid = static_cast<pid_t>(g_child);
  // Zero means no child; kill with pid 0 would signal this process's own group.
  if (pid > 0) kill(pid, sig);
}

// While the child runs: termination requests reach it, and a terminal's
// interrupt (which it gets itself) does not end this process first.
class ForwardSignals {
 public:
  explicit ForwardSignals(pid_t child) {
    // Set before the handlers go in, and cleared only after the old ones are back, so pass_on
    // finds the pid whenever it can run.
    g_child = static_cast<sig_atomic_t>(child);
    struct sigaction fwd {};
    fwd.sa_handler = pass_on;
    sigemptyset(&fwd.sa_mask);
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    sigaction(SIGTERM, &fwd, &old_[0]);
    sigaction(SIGHUP, &fwd, &old_[1]);
    sigaction(SIGINT, &ign, &old_[2]);
    sigaction(SIGQUIT, &ign, &old_[3]);
  }
  ~ForwardSignals() {
    sigaction(SIGTERM, &old_[0], nullptr);
    sigaction(SIGHUP, &old_[1], nullptr);
    sigaction(SIGINT, &old_[2], nullptr);
    sigaction(SIGQUIT, &old_[3], nullptr);
    g_child = 0;
  }
  ForwardSignals(const ForwardSignals&) = delete;
  ForwardSignals& operator=(const ForwardSignals&) = delete;

 private:
  // The previous actions in the order SIGTERM, SIGHUP, SIGINT, SIGQUIT; constructor and destructor
  // must use the same indexes.
  struct sigaction old_[4] {};
};

bool env_name_char(char c, bool first) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_') return true;
  return !first && c >= '0' && c <= '9';
}

// Sole owner of a descriptor, with -1 for none. It cannot be copied, so no descriptor is closed
// twice, and reset may be called again without effect.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

struct Pipe {
  Fd read, write;
};

Pipe make_pipe() {
  int fds[2];
  // Close-on-exec keeps the original pipe ends out of the started program; the copies that dup2
  // makes as 1 and 2 do not carry the flag.
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("cannot make a pipe: ") + std::strerror(errno));
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

}  // namespace

void check_secret_env_name(const std::string& name) {
  bool ok = !name.empty() && name.size() <= 128;
  for (std::size_t i = 0; ok && i < name.size(); ++i) ok = env_name_char(name[i], i == 0);
  if (!ok) throw ValueError("environment variable name must be letters, digits and _, not starting with a digit");
  if (name == kTokenVariable) throw ValueError("the secret cannot go into TARNU_AGENT_KEY");
}

void check_command(const std::vector<std::string>& argv) {
  if (argv.empty() || argv.front().empty()) throw ValueError("a command to run is required");
  if (argv.size() > 1024) throw ValueError("the command has too many words");
  std::size_t total = 0;
  for (const std::string& a : argv) {
    if (a.find('\0') != std::string::npos) throw ValueError("a command word contains a NUL character");
    // One extra byte a word for its ending NUL: "ls" and "-l" count as 6.
    total += a.size() + 1;
  }
  if (total > 128 * 1024) throw ValueError("the command is too long");
}

std::string command_reason(const std::string& prefix, const std::vector<std::string>& argv) {
  std::string word = argv.empty() ? std::string() : argv.front();
  if (word.size() > 64) {
    // The word is longer than 64 bytes, so word[64] exists. If a three-byte character fills bytes
    // 63 to 65, word[64] is a continuation byte, the cut steps back to 63 and the character is
    // dropped whole.
    std::size_t cut = 64;
    // Back to the start of a UTF-8 character.
    while (cut > 0 && (static_cast<unsigned char>(word[cut]) & 0xC0) == 0x80) --cut;
    word.resize(cut);
  }
  if (!is_valid_utf8(word)) word = "(not UTF-8)";
  return prefix + word;
}

int run_with_secret_env(const std::vector<std::string>& argv, const std::string& env_name, SecretString secret,
                        int* start_error) {
  // No group of its own: the child stays in this process's group and so gets a terminal's
  // interrupt itself.
  SpawnAttributes attr(false);
  pid_t pid = -1;
  try {
    pid = spawn(argv, env_name, secret, nullptr, &attr.attr, start_error);
  } catch (...) {
    secret = SecretString();
    throw;
  }
  // The child has its copy; this process keeps none while it waits.
  secret = SecretString();
  ForwardSignals forward(pid);
  return wait_for(pid);
}

CapturedRun run_with_secret_captured(const std::vector<std::string>& argv, const std::string& env_name,
                                     const SecretString& secret, int timeout_seconds) {
  Pipe out = make_pipe(), err = make_pipe();
  FileActions fa;
  posix_spawn_file_actions_addopen(&fa.fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa.fa, out.write.get(), 1);
  posix_spawn_file_actions_adddup2(&fa.fa, err.write.get(), 2);
  SpawnAttributes attr(true);
  const pid_t pid = spawn(argv, env_name, secret, &fa.fa, &attr.attr, nullptr);
  // While this process held a write end, the reads below would never see the end of the stream.
  out.write.reset();
  err.write.reset();

  CapturedRun run;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  Fd* fds[2] = {&out.read, &err.read};
  std::string* texts[2] = {&run.out, &run.err};
  bool* cut[2] = {&run.out_cut, &run.err_cut};
  char buf[16384];
  while (out.read.get() >= 0 || err.read.get() >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      run.timed_out = true;
      // The child has not been waited for yet, so its pid cannot have been reused.
      kill(-pid, SIGKILL);
      break;
    }
    pollfd p[2];
    for (int i = 0; i < 2; ++i) p[i] = pollfd{fds[i]->get(), POLLIN, 0};
    // Waits at most a second at a time, which keeps the value within int; with 30000 ms left it
    // waits up to 1000 and the deadline is checked again.
    const int n = poll(p, 2, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < 2 && n > 0; ++i) {
      // A finished stream has descriptor -1, which poll ignores. A hangup is still read, because
      // the pipe may hold unread data; only a read of 0 or an error closes the stream.
      if (fds[i]->get() < 0 || (p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t got = ::read(fds[i]->get(), buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        fds[i]->reset();
        continue;
      }
      // Never below zero, as no append exceeds the room. With 262000 bytes kept, a read of 16384
      // finds room for 144, keeps those and sets the cut flag. Later reads keep nothing but still
      // empty the pipe, so the program does not block on a full one.
      const std::size_t room = MAX_CAPTURED_BYTES - texts[i]->size();
      const std::size_t take = std::min(room, static_cast<std::size_t>(got));
      texts[i]->append(buf, take);
      if (take < static_cast<std::size_t>(got)) *cut[i] = true;
    }
  }
  std::memset(buf, 0, sizeof buf);
  // After a failed poll the program may still be writing; with the read ends closed it cannot hang
  // on a full pipe while wait_for waits.
  out.read.reset();
  err.read.reset();
  run.status = wait_for(pid);
  return run;
}

std::string redact_secret(std::string_view text, std::string_view secret, bool was_cut) {
  // An empty secret would be found at every position without moving forward, so the loop below
  // would not end.
  if (secret.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  for (std::size_t hit = text.find(secret); hit != std::string_view::npos; hit = text.find(secret, at)) {
    out.append(text.substr(at, hit - at));
    out += REDACTED_TEXT;
    at = hit + secret.size();
  }
  std::string_view rest = text.substr(at);
  if (was_cut) {
    // The longest ending of what was kept that the secret starts with.
    for (std::size_t n = std::min(rest.size(), secret.size() - 1); n > 0; --n)
      if (rest.substr(rest.size() - n) == secret.substr(0, n)) {
        out.append(rest.substr(0, rest.size() - n));
        out += REDACTED_TEXT;
        return out;
      }
  }
  out.append(rest);
  return out;
}

}  // namespace tarnu
