// Submits N entries as an agent, for the benchmark of a human unlock that
// accepts pending records:
//   TARNU_AGENT_KEY=... make_pending PATH N
#include <cstdlib>
#include <iostream>

#include "agents/agents.h"

int main(int argc, char** argv) {
  const char* token = std::getenv("TARNU_AGENT_KEY");
  if (argc != 3 || token == nullptr) {
    std::cerr << "usage: TARNU_AGENT_KEY=... make_pending PATH N\n";
    return 2;
  }
  try {
    tarnu::AgentSession session = tarnu::open_agent_session(argv[1], token);
    const long n = std::atol(argv[2]);
    for (long i = 0; i < n; ++i)
      session.add_entry({{"service", "pending-" + std::to_string(i) + ".example.com"},
                         {"username", "agent"},
                         {"password", "pw-" + std::to_string(i)},
                         {"url", "https://pending-" + std::to_string(i) + ".example.com/"}});
  } catch (const std::exception& e) {
    std::cerr << "make_pending: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
