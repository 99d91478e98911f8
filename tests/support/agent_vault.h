// A vault with entries and enrolled agents for the agent-session and inbox
// tests, with the few file edits those tests make by hand (a forged bundle
// under the agent's real bundle key, a header member changed, a record
// appended) and readers of the audit log and the guard file.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/test_util.h"
#include "agents/agents.h"
#include "agents/internal.h"
#include "tarnu/agent_rules.h"
#include "tarnu/audit_log.h"
#include "tarnu/envelope.h"
#include "tarnu/internal.h"
#include "tarnu/tarnu.h"

namespace tarnu::test {

class AgentVault : public ::testing::Test {
 protected:
  TempDir dir;
  std::string vault = dir.file("vault.tarnu");
  std::string log = vault + ".audit.jsonl";
  std::string guard_file = vault + ".agentguard.json";
  std::unique_ptr<Tarnu> t = std::make_unique<Tarnu>(kPassword, "pbkdf2", vault);

  void SetUp() override {
    t->add_entry(make_entry("github", {{"password", "gh-pw"}, {"notes", "n1"}, {"tags", Json{"work"}},
                                       {"url", "https://alice:secret@GitHub.com:8443/login?next=1#top"}}));
    t->add_entry(make_entry("mail", {{"username", "a"}, {"password", "mail-a"}}));
    t->add_entry(make_entry("Mail", {{"username", "b"}, {"password", "mail-b"}}));
    t->add_entry(make_entry("bank", {{"password", "bank-pw"}, {"totp_secret", "JBSWY3DPEHPK3PXP"}}));
  }

  EngineState& st() { return state_of(*t); }
  Json doc() { return json_loads(*slurp(vault)); }
  void put(const Json& d) { write_file(vault, dumps(d)); }

  std::string enroll(const std::string& id, const Json& scopes, const Json& days = nullptr) {
    return std::string(enroll_agent(*t, id, scopes, days).view());
  }
  // A fresh human engine on the same file (the first one's view is stale once
  // the file was edited by hand or by an agent).
  void reopen_human() { t = std::make_unique<Tarnu>(kPassword, "pbkdf2", vault); t->unlock(); }

  SecretBytes key_of(const std::string& agent, const char* member) {
    return to_secret(*crypto::b64decode(st().data.core.agents[agent][member].get<std::string>()));
  }
  // The agent's bundle as the file holds it, opened with its real bundle key.
  Json bundle_of(const std::string& agent) {
    const SecretBytes text = _dec(key_of(agent, "bundle_key"), doc()["bundles"][agent], _aad("bundle", agent));
    return json_loads(std::string(text.begin(), text.end()));
  }
  // Replaces the agent's bundle by `bundle`, sealed under its real key.
  void forge_bundle(const std::string& agent, const Json& bundle) {
    Json d = doc();
    d["bundles"][agent] = _enc(key_of(agent, "bundle_key"), dumps(bundle), _aad("bundle", agent));
    put(d);
  }

  std::vector<Json> audit() { return read_audit_records(log); }
  Json last_audit() {
    std::vector<Json> r = audit();
    return r.empty() ? Json() : r.back();
  }
  Json guard_state() {
    std::optional<std::string> text = slurp(guard_file);
    return text ? json_loads(*text) : Json::object();
  }
  int64_t guard_failures(const std::string& id) {
    const Json g = guard_state();
    return g.contains(id) ? g[id]["failures"].get<int64_t>() : 0;
  }
  // Every record of `entries` whose `pending` is not null, in file order.
  std::vector<Json> pending_records() {
    std::vector<Json> out;
    const Json d = doc();
    for (const Json& rec : d["entries"])
      if (!rec["pending"].is_null()) out.push_back(rec);
    return out;
  }
};

}  // namespace tarnu::test
