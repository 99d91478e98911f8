// A test-only agent process: authenticates with the token in TARNU_AGENT_KEY
// and, until the deadline passes, submits entries, reads and lists through
// one session of the real engine, the way an automated agent linked against
// the library would. The concurrency test starts several of these beside
// human runs of tarnu_cli.
//
// Usage: agent_driver VAULT PREFIX SECONDS
// Output, one line each, flushed at once so that a process killed at any
// moment has told everything it completed:
//   submitted <service>      the submission's write and audit record are done
//   op <microseconds>        how long one session call took, lock wait included
//   full                     the pending queue was full (the human drains it)
//   error <message>          a call failed
// Between rounds the process pauses 100 ms, as an agent doing other work would.
// Exit status 0, or 1 when any call failed.
//
// Usage: agent_driver VAULT --add N SERVICE USERNAME
// Submits N entries with that service and username through one session and
// stops at the first refusal: "submitted <id>" for each, then "refused
// <message>" if one was refused. Exit status 0 when all N were submitted.

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <thread>

#include "agents/agents.h"

using namespace tarnu;

namespace {

int64_t micros_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
}

int submit(const std::string& vault, const char* token, int count, const std::string& service,
           const std::string& username) {
  try {
    AgentSession session = open_agent_session(vault, token);
    for (int i = 0; i < count; ++i) {
      const Json rec = session.add_entry({{"service", service}, {"username", username}, {"password", "pw"}});
      std::printf("submitted %s\n", rec["id"].get<std::string>().c_str());
      std::fflush(stdout);
    }
  } catch (const std::exception& e) {
    std::printf("refused %s\n", e.what());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[2]) == "--add") {
    const char* token = std::getenv("TARNU_AGENT_KEY");
    if (token == nullptr) return 2;
    return submit(argv[1], token, std::atoi(argv[3]), argv[4], argv[5]);
  }
  if (argc != 4) {
    std::fprintf(stderr, "usage: agent_driver VAULT PREFIX SECONDS\n");
    return 2;
  }
  const std::string vault = argv[1];
  const std::string prefix = argv[2];
  const double seconds = std::atof(argv[3]);
  const char* token = std::getenv("TARNU_AGENT_KEY");
  if (token == nullptr) return 2;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  int failures = 0;
  int n = 0;
  try {
    AgentSession session = open_agent_session(vault, token);
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string service = prefix + "-" + std::to_string(n++);
      auto start = std::chrono::steady_clock::now();
      bool added = false;
      try {
        session.add_entry({{"service", service}, {"username", "u"}, {"password", "pw-" + service}});
        std::printf("submitted %s\nop %lld\n", service.c_str(), static_cast<long long>(micros_since(start)));
        added = true;
      } catch (const std::exception& e) {
        // A full queue is the human's to drain, not a fault of this run.
        if (std::string(e.what()).find("too many unprocessed") == std::string::npos) {
          ++failures;
          std::printf("error %s\n", e.what());
        } else {
          std::printf("full\n");
        }
      }
      std::fflush(stdout);
      start = std::chrono::steady_clock::now();
      try {
        session.get(added ? service : std::string("github"));
        session.list_metadata();
        std::printf("op %lld\n", static_cast<long long>(micros_since(start) / 2));
      } catch (const std::exception& e) {
        ++failures;
        std::printf("error %s\n", e.what());
      }
      std::fflush(stdout);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  } catch (const std::exception& e) {
    std::printf("error %s\n", e.what());
    std::fflush(stdout);
    return 1;
  }
  return failures == 0 ? 0 : 1;
}
