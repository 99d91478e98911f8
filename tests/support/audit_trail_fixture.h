// The audit tests' shared pieces: plain OpenSSL digests and MACs, a log's
// lines taken apart and put back with the chain rebuilt, and a fixture vault
// (PBKDF2, for quick unlocks) with an agent that appends MACed records.
#pragma once

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "agents/agents.h"
#include "agents/internal.h"
#include "support/test_util.h"
#include "tarnu/audit_log.h"
#include "tarnu/internal.h"
#include "tarnu/tarnu.h"
#include "vaultfile/vault_lock.h"

namespace tarnu::test::audit_support {

namespace fs = std::filesystem;


inline std::string hex_of(const unsigned char* p, std::size_t n) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += d[p[i] >> 4];
    out += d[p[i] & 15];
  }
  return out;
}

inline std::string openssl_sha256(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return hex_of(md, n);
}

inline std::string openssl_hmac_raw(const std::string& key, const std::string& msg) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), md, &n);
  return std::string(reinterpret_cast<const char*>(md), n);
}

inline std::string openssl_hmac_hex(const std::string& key, const std::string& msg) {
  const std::string raw = openssl_hmac_raw(key, msg);
  return hex_of(reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

inline std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

inline SecretBytes key32(char fill) { return SecretBytes(32, static_cast<uint8_t>(fill)); }

// Rewrites a log from record `from` on: each record changed by `edit`, then
// rehashed onto the previous one, so the unkeyed chain stays intact (what an
// attacker who can write the file can do).
inline void rebuild_chain(const std::string& log, std::size_t from, const std::function<void(Json&)>& edit) {
  std::vector<Json> records = read_audit_records(log);
  std::string prev = from == 0 ? "" : records[from - 1]["hash"].get<std::string>();
  for (std::size_t i = from; i < records.size(); ++i) {
    edit(records[i]);
    records[i]["prev"] = prev;
    records[i]["hash"] = audit_chain_hash(prev, records[i]);
    prev = records[i]["hash"];
  }
  std::string text;
  for (const Json& r : records) text += audit_line(r) + "\n";
  write_file(log, text);
}

class AuditTrail : public ::testing::Test {
 protected:
  TempDir dir;
  std::string vault = dir.file("vault.tarnu");
  std::string log = vault + ".audit.jsonl";
  std::string anchor = vault + ".audit-anchor.json";

  // PBKDF2 keeps the many unlocks of these tests quick; the audit checks do
  // not depend on the key derivation.
  std::unique_ptr<Tarnu> open(const std::string& path = "") {
    return std::make_unique<Tarnu>(kPassword, "pbkdf2", path.empty() ? vault : path);
  }
  std::unique_ptr<Tarnu> make_vault() {
    auto t = open();
    t->add_entry(make_entry("github", {{"password", "pw-1"}}));
    return t;
  }
  // An agent's record, MACed under its key like an agent session would.
  std::string agent_append(const std::string& action, const std::string& service = "",
                           const std::string& result = "allow", const std::string& reason = "") {
    const SecretBytes key = key32('a');
    return _locked(vault, [&] { return append_audit(vault, "bot", action, service, result, reason, &key); });
  }
  Json anchor_json() { return json_loads(*slurp(anchor)); }
  std::string unlock_error(Tarnu& t) {
    try {
      t.unlock();
    } catch (const AuditAnchorError& e) {
      return e.what();
    }
    return "(opened)";
  }
};

}  // namespace tarnu::test::audit_support
