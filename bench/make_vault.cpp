// Writes a vault with N realistic entries for the benchmarks:
//   make_vault PATH N PASSWORD [AGENTS]
// With AGENTS, that many agents with the scope "get:*" are enrolled too, so
// every later save issues each of them a bundle of every entry's key.
// The entries go in with one save, so building a 10,000-entry vault costs one
// key derivation instead of ten thousand.
#include <cstdlib>
#include <iostream>

#include "crypto/crypto.h"
#include "agents/agents.h"
#include "tarnu/internal.h"

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::cerr << "usage: make_vault PATH N PASSWORD [AGENTS]\n";
    return 2;
  }
  try {
    tarnu::Tarnu vault(argv[3], "argon2id", argv[1]);
    tarnu::EngineState& state = tarnu::state_of(vault);
    tarnu::EntryList& entries = tarnu::_require_unlocked(state).entries;
    long n = std::atol(argv[2]);
    for (long i = 0; i < n; ++i) {
      std::string s = "service-" + std::to_string(i) + ".example.com";
      tarnu::Json fields = {{"username", "user" + std::to_string(i) + "@example.com"},
                            {"password", tarnu::crypto::b64encode(tarnu::crypto::random_bytes(15))},
                            {"url", "https://" + s + "/login"},
                            {"notes", "Account number " + std::to_string(i * 7919) + "."},
                            {"tags", tarnu::Json::array({"work", "bench"})}};
      tarnu::Json e = tarnu::make_entry(s, fields);
      tarnu::_register_new_entry(state, e);
      entries.push_back(std::move(e));
    }
    tarnu::_persist(state);
    const long agents = argc == 5 ? std::atol(argv[4]) : 0;
    for (long i = 0; i < agents; ++i)
      tarnu::enroll_agent(vault, "bench-agent-" + std::to_string(i), tarnu::Json{"get:*"});
  } catch (const std::exception& e) {
    std::cerr << "make_vault: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
