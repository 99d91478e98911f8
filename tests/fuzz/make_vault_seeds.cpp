// Writes the seed corpus of fuzz_vault: vault files made by the engine itself and
// then saved under the fixed vault key (so the fuzzer starts past AES-GCM), and
// the core and entry plaintexts of its structure-aware modes.
//
//   make_vault_seeds <output directory>
//
// Each seed starts with the mode byte fuzz_vault reads ('D', 'C' or 'E').
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "base/fileio.h"
#include "tarnu/internal.h"
#include "vault_fixture.h"

using namespace tarnu;
using namespace tarnu::fuzz;

namespace {

std::string g_out;

void write_seed(const std::string& name, char mode, std::string_view body) {
  std::ofstream f(g_out + "/" + name, std::ios::binary | std::ios::trunc);
  f << mode << body;
  if (!f) {
    std::fprintf(stderr, "cannot write %s\n", name.c_str());
    std::exit(1);
  }
}

std::string nul_joined(std::initializer_list<std::string_view> parts) {
  std::string out;
  bool first = true;
  for (std::string_view p : parts) {
    if (!first) out += '\0';
    first = false;
    out += p;
  }
  return out;
}

// Re-keys a live vault to the fixed vault key behind a fixed master slot and
// saves it through the engine's one writer; later saves keep that key.
void move_to_fixed_key(Tarnu& t) {
  EngineState& s = state_of(t);
  s.data.vault_key = vault_key();
  s.data.slots = Json::array({fixed_master_slot()});
  _persist(s);
}

void vault_seeds() {
  char dir_template[] = "/tmp/tarnu-vault-seeds-XXXXXX";
  const char* dir = ::mkdtemp(dir_template);
  if (dir == nullptr) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  const std::string vault = std::string(dir) + "/vault.tarnu";
  {
    Tarnu t(SecretString("fuzzing master password"), "pbkdf2", vault);
    t.unlock();
    move_to_fixed_key(t);
    write_seed("vault-empty.json", 'D', *read_file(vault));

    t.add_entry(Json{{"service", "example.org"}, {"username", "ada"}, {"password", "correct horse"}});
    write_seed("vault-one.json", 'D', *read_file(vault));

    t.add_entry(Json{{"service", "mail.example"},
                     {"username", "ada@example.org"},
                     {"password", "p\u00e4ss \"w\u00f6rd\"\\"},
                     {"url", "https://mail.example/login"},
                     {"notes", "line one\nline two \U0001F511"},
                     {"totp_secret", "JBSWY3DPEHPK3PXP"},
                     {"tags", Json::array({"work", "mail"})},
                     {"favourite", true}});
    t.add_entry(Json{{"service", "bank"}, {"password", ""}, {"tags", Json::array()}});
    t.update_entry("bank", std::nullopt, Json{{"rotate_days", 30}});
    write_seed("vault-three.json", 'D', *read_file(vault));

    // A record an agent submitted stays as it was until the human accepts it.
    EngineState& s = state_of(t);
    Json pending = Json::object();
    json_append(pending, "id", "a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1");
    json_append(pending, "meta", nullptr);
    json_append(pending, "secret", nullptr);
    json_append(pending, "totp", nullptr);
    json_append(pending, "pending", Json{{"agent", "agent-1"}, {"sealed", "AAAA"}});
    s.data.raw_pending.push_back(pending);
    _persist(s);
    write_seed("vault-pending.json", 'D', *read_file(vault));

    // The core of that vault on its own.
    write_seed("core-real.json", 'C', dumps(core_to_json(s.data.core, s.data.keyring)));
  }
  std::filesystem::remove_all(dir);
}

void fixture_seeds() {
  const SealedRecord rec = written_fixed_record();
  const std::string core = fixed_core_text(rec.hash);
  write_seed("fixed-document.json", 'D', dumps(fixed_document(core, Json::array({rec.record}))));
  write_seed("fixed-core.json", 'C', core);

  const std::string meta =
      R"({"service":"example.org","username":"ada","url":"https://example.org","tags":["work"],)"
      R"("favourite":true,"created":1700000000,"updated":1700000100})";
  const std::string secret =
      R"({"password":"correct horse","notes":"first line\nsecond","password_set_at":1700000000,)"
      R"("rotate_days":90})";
  write_seed("entry-written.bin", 'E',
             nul_joined({meta, secret, R"({"totp_secret":"JBSWY3DPEHPK3PXP"})"}));
  write_seed("entry-no-totp.bin", 'E', nul_joined({meta, secret}));
  // Shapes only the general reader takes: a missing password date, numbers as
  // texts and floats, tags that are not texts, an extra member.
  write_seed("entry-general.bin", 'E',
             nul_joined({R"({"service":"s","username":null,"tags":[1,true,"x"],"favourite":"yes",)"
                         R"("created":1.5e9,"updated":"1700000000","extra":{"a":[]}})",
                         R"({"password":"pw","password_set_at":null,"rotate_days":"  30 "})"}));
  write_seed("entry-sparse.bin", 'E', nul_joined({R"({"service":"only"})", "{}"}));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_vault_seeds <output directory>\n");
    return 2;
  }
  g_out = argv[1];
  try {
    fixture_seeds();
    vault_seeds();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make_vault_seeds: %s\n", e.what());
    return 1;
  }
  return 0;
}
