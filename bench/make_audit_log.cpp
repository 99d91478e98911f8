// Gives a benchmark vault an agent audit log of N records, as an agent "bench"
// would have written them (MACed under its key, which goes into the registry):
//   make_audit_log VAULT N PASSWORD
// The records are chained in memory and written once, instead of N appends
// that each rewrite the whole log. The next human unlock seals the new head.
#include <cstdlib>
#include <iostream>

#include "base/fileio.h"
#include "crypto/crypto.h"
#include "tarnu/internal.h"

int main(int argc, char** argv) {
  using namespace tarnu;
  if (argc != 4) {
    std::cerr << "usage: make_audit_log VAULT N PASSWORD\n";
    return 2;
  }
  try {
    Tarnu vault(argv[3], "argon2id", argv[1]);
    const SecretBytes key = crypto::random_key(32);
    vault.unlock();
    _commit(state_of(vault), [&](VaultData& d) {
      d.core.agents["bench"] = Json{{"audit_mac_key", crypto::b64encode(key)}};
    });
    const long n = std::atol(argv[2]);
    const char* actions[] = {"auth", "list", "get", "get"};
    std::string text, prev;
    for (long i = 0; i < n; ++i) {
      Json rec = Json::object();
      json_append(rec, "ts", int64_t{1765000000} + i);
      json_append(rec, "agent", "bench");
      json_append(rec, "action", actions[i % 4]);
      json_append(rec, "service", i % 4 >= 2 ? "service-" + std::to_string(i % 10000) + ".example.com" : "");
      json_append(rec, "result", "allow");
      json_append(rec, "reason", i % 4 == 1 ? "10000 entries visible" : "");
      json_append(rec, "prev", prev);
      prev = audit_chain_hash(prev, rec);
      json_append(rec, "hash", prev);
      json_append(rec, "mac", _record_mac(key, prev));
      text += audit_line(rec) + "\n";
    }
    atomic_replace(audit_path_for(argv[1]), text);
  } catch (const std::exception& e) {
    std::cerr << "make_audit_log: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
