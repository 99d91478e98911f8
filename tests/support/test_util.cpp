/*
 * Provides scratch directories, file and text helpers, and runners that start a program on three
 * pipes and collect its output and exit status. Each runner spawns the child, serves its streams
 * while it runs, and reaps it only after its output has been read. Standard error gets a thread of
 * its own, since a child blocked on a full pipe would otherwise stall the test. Starting a program
 * sets SIGPIPE to ignored for the whole test process.
 */
#include "support/test_util.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace tarnu::test {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tarnu-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's, so it needs a writable buffer ending in a null
  // byte.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  // A test may have taken write permission from the directory, which would stop the removal.
  // Errors go to `ec` because a destructor must not throw.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

std::string sha256_hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) out += {d[md[i] >> 4], d[md[i] & 15]};
  return out;
}

std::string drain(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  close(fd);
  return out;
}

pid_t dead_pid() {
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  int st = 0;
  // Reaping matters: an exited child that nobody waited for still holds its pid.
  waitpid(pid, &st, 0);
  return pid;
}

namespace {

struct CliProcess {
  pid_t pid;
  int in, out, err;  // our ends of its standard streams
};

// Tests spawn several programs at once from several threads, so everything the
// child needs is made before fork (after it, only async-signal-safe calls: a
// lock another thread held at fork time, such as the allocator's, is never
// released in the child), and every pipe is close-on-exec, so one test's child
// cannot keep another's pipe open and hold back its end of input.
CliProcess spawn_cli(const std::vector<std::string>& args, const std::string& cwd,
                     const std::map<std::string, std::string>& env,
                     const std::string& program = TARNU_CLI_PATH) {
  signal(SIGPIPE, SIG_IGN);  // the program may exit before reading all input
  std::string prog = program;
  std::vector<std::string> arg_copy = args;
  std::vector<char*> argv{prog.data()};
  // The pointers borrow from `arg_copy`, so that vector must not change before exec; the same
  // holds for `envp` and `env_entries`.
  for (auto& a : arg_copy) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Later writes win: the UTC default yields to a TZ inherited from the test process, and both
  // yield to `env`.
  std::map<std::string, std::string> vars = {{"TZ", "UTC"}};
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::size_t eq = entry.find('=');
    if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [k, v] : env) vars[k] = v;
  std::vector<std::string> env_entries;
  for (const auto& [k, v] : vars) env_entries.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_entries) envp.push_back(e.data());
  envp.push_back(nullptr);

  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) || pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC))
    throw std::runtime_error("pipe failed");
  pid_t pid = fork();
  if (pid == 0) {
    // dup2 clears close-on-exec on the copies; the originals close at exec.
    if (dup2(in_pipe[0], 0) < 0 || dup2(out_pipe[1], 1) < 0 || dup2(err_pipe[1], 2) < 0) _exit(127);
    if (chdir(cwd.c_str()) != 0) _exit(127);
    execve(prog.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  // The parent must drop the child's ends. If it kept a write end open, drain() would never see
  // end of file.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (pid < 0) {
    for (int fd : {in_pipe[1], out_pipe[0], err_pipe[0]}) close(fd);
    throw std::runtime_error("fork failed");
  }
  return {pid, in_pipe[1], out_pipe[0], err_pipe[0]};
}

// One write may take only part of the data, so it loops; false means the reader has gone or the
// write failed.
bool write_whole(int fd, const std::string& data) {
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n <= 0) return false;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

int wait_status(pid_t pid) {
  int st = 0;
  waitpid(pid, &st, 0);
  // A normal exit gives its own code; death by signal 9 gives 137.
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

}  // namespace

CliResult run_cli(const std::vector<std::string>& args, const std::string& input,
                  const std::string& cwd, const std::map<std::string, std::string>& env) {
  return run_program(TARNU_CLI_PATH, args, input, cwd, env);
}

CliResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const std::string& input, const std::string& cwd,
                      const std::map<std::string, std::string>& env) {
  CliProcess proc = spawn_cli(args, cwd, env, program);
  // Input is fed from a thread because a large input and a large output could each fill a pipe
  // while both sides wait. Closing `proc.in` gives the child its end of input.
  std::thread writer([&] {
    write_whole(proc.in, input);
    close(proc.in);
  });
  CliResult r;
  std::thread err_reader([&] { r.err = drain(proc.err); });
  r.out = drain(proc.out);
  err_reader.join();
  writer.join();
  r.status = wait_status(proc.pid);
  return r;
}

CliResult run_cli_dialogue(
    const std::vector<std::string>& args, const std::string& cwd, const std::string& first,
    const std::function<std::optional<std::string>(const std::string&)>& respond) {
  CliProcess proc = spawn_cli(args, cwd, {});
  CliResult r;
  std::thread err_reader([&] { r.err = drain(proc.err); });
  if (!write_whole(proc.in, first)) ADD_FAILURE() << "could not write the first input";
  bool answered = false;
  for (;;) {
    pollfd p{proc.out, POLLIN, 0};
    // Two minutes without output or end of file ends the dialogue.
    if (poll(&p, 1, 120000) <= 0) break;  // never hang the suite
    char buf[4096];
    ssize_t n = read(proc.out, buf, sizeof buf);
    if (n <= 0) break;
    r.out.append(buf, static_cast<std::size_t>(n));
    if (!answered) {
      // The callback gets the whole output so far, since a prompt can arrive split over two reads.
      // Once it has answered it is not called again.
      if (auto answer = respond(r.out)) {
        if (!write_whole(proc.in, *answer)) ADD_FAILURE() << "could not write the answer";
        close(proc.in);
        answered = true;
      }
    }
  }
  if (!answered) close(proc.in);
  close(proc.out);
  err_reader.join();
  r.status = wait_status(proc.pid);
  return r;
}

std::optional<std::string> slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  // A file that cannot be opened gives nullopt, while an empty one gives an empty string.
  if (!f) return std::nullopt;
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The file must exist, as the optional is dereferenced untested.
Json read_doc(const std::string& path) { return json_loads(*slurp(path)); }

std::vector<std::string> slot_ids(const Json& doc) {
  std::vector<std::string> ids;
  for (const auto& s : doc["slots"]) ids.push_back(s["id"]);
  return ids;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    // An unfinished last line counts as a line, but a final newline adds none: "a\n\nb\n" gives
    // "a", "" and "b".
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// Keys are paths including `root`, so maps of two different roots never match unless both are
// empty. Empty folders leave no trace, and "?" marks a file that could not be read.
std::map<std::string, std::string> file_tree(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root))
    if (e.is_regular_file()) out[e.path().string()] = slurp(e.path().string()).value_or("?");
  return out;
}

void write_file(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

int file_mode(const std::string& path) {
  struct stat st {};
  // Follows links; -1 means the file could not be examined, which no real mode equals.
  if (stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

}  // namespace tarnu::test
