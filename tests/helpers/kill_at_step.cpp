// Preloaded (LD_PRELOAD) into a real tarnu_cli run by the crash-point tests:
// the process SIGKILLs itself just before its Nth call that changes which
// files a folder holds (rename, link, unlink and their *at forms), N taken
// from TARNU_KILL_AT. Every state another process can see between two of the
// run's steps is then one value of N; a run that ends on its own with status 0
// has shown them all. Without TARNU_KILL_AT it only passes the calls on.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace {

long kill_at = 0;
// The writer thread of a save renames too: one count for every thread.
std::atomic<long> steps{0};

__attribute__((constructor)) void read_setting() {
  const char* at = std::getenv("TARNU_KILL_AT");
  kill_at = at != nullptr ? std::atol(at) : 0;
}

void step() {
  if (steps.fetch_add(1) + 1 == kill_at) ::kill(::getpid(), SIGKILL);
}

template <class F>
F next(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

// The C library's own declarations say these never throw; so do these.
extern "C" {

int rename(const char* from, const char* to) noexcept {
  step();
  return next<int (*)(const char*, const char*)>("rename")(from, to);
}
int renameat(int from_dir, const char* from, int to_dir, const char* to) noexcept {
  step();
  return next<int (*)(int, const char*, int, const char*)>("renameat")(from_dir, from, to_dir, to);
}
int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) noexcept {
  step();
  return next<int (*)(int, const char*, int, const char*, unsigned int)>("renameat2")(from_dir, from, to_dir,
                                                                                     to, flags);
}
int link(const char* from, const char* to) noexcept {
  step();
  return next<int (*)(const char*, const char*)>("link")(from, to);
}
int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) noexcept {
  step();
  return next<int (*)(int, const char*, int, const char*, int)>("linkat")(from_dir, from, to_dir, to, flags);
}
int unlink(const char* path) noexcept {
  step();
  return next<int (*)(const char*)>("unlink")(path);
}
int unlinkat(int dir, const char* path, int flags) noexcept {
  step();
  return next<int (*)(int, const char*, int)>("unlinkat")(dir, path, flags);
}

}  // extern "C"
