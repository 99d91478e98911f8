// An unlocked vault keeps its records sealed until they are read: a lookup of
// one entry must find what a search of the opened list finds (the first match
// in vault order, across both halves the records are split into), leave the
// other records sealed, and still refuse a vault in which any record was
// changed.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/fileio.h"
#include "tarnu/internal.h"
#include "tarnu/sealed_entries.h"
#include "support/test_util.h"

namespace tarnu {
namespace {

using test::TempDir;

const char* const kPassword = "correct horse battery staple";
// Above the size at which an unlock splits its records over two threads.
constexpr std::size_t kEntries = 1200;

// The service and username of the generated entry at `i`: duplicates of one
// service in both halves, one service only in the second half, a TOTP entry.
std::pair<std::string, std::string> names_of(std::size_t i) {
  if (i == 5 || i == 1000) return {"dup.example", "ann"};
  if (i == 900) return {"dup.example", "bob"};
  if (i == 1100) return {"late.example", "zoe"};
  if (i == 700) return {"totp.example", "tim"};
  return {"service-" + std::to_string(i) + ".example", "user" + std::to_string(i)};
}

void write_vault(const std::string& path) {
  Tarnu vault(SecretString(kPassword), "argon2id", path);
  EngineState& state = state_of(vault);
  EntryList& entries = _require_unlocked(state).entries;
  for (std::size_t i = 0; i < kEntries; ++i) {
    const auto [service, username] = names_of(i);
    Json fields = {{"username", username}, {"password", "pw-" + std::to_string(i)}};
    if (i == 700) fields["totp_secret"] = "JBSWY3DPEHPK3PXP";
    Json e = make_entry(service, fields);
    _register_new_entry(state, e);
    entries.push_back(std::move(e));
  }
  _persist(state);
}

// The first entry of an opened list with that service (and username), or null.
Json first_in_list(const std::vector<Json>& list, const std::string& service,
                   const std::optional<std::string>& username) {
  for (const Json& e : list)
    if (e["service"] == service && (!username || e["username"] == *username)) return e;
  return nullptr;
}

TEST(SealedEntries, LookupsFindWhatTheOpenedListHolds) {
  TempDir dir;
  const std::string path = dir.file("v.tarnu");
  write_vault(path);
  Tarnu opened(SecretString(kPassword), "argon2id", path);
  const std::vector<Json>& list = opened.unlock();
  ASSERT_EQ(list.size(), kEntries);

  Tarnu vault(SecretString(kPassword), "argon2id", path);
  struct Case {
    std::string service;
    std::optional<std::string> username;
  };
  const Case cases[] = {
      {"dup.example", std::nullopt},            // first half's first of three
      {"dup.example", "bob"},                   // only in the second half
      {"dup.example", "ann"},                   // in both halves
      {"late.example", std::nullopt},           // only in the second half
      {"service-0.example", std::nullopt},      // the very first record
      {"service-1199.example", "user1199"},     // the very last
      {"service-3.example", "user4"},           // service and username of two different entries
      {"absent.example", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    const Json expected = first_in_list(list, c.service, c.username);
    if (expected.is_null()) {
      EXPECT_THROW(vault.get_entry(c.service, c.username), NotFoundError) << c.service;
    } else {
      EXPECT_EQ(vault.get_entry(c.service, c.username), expected) << c.service;
    }
  }
  EXPECT_EQ(vault.totp_for("totp.example", std::nullopt, 1'700'000'000),
            opened.totp_for("totp.example", std::nullopt, 1'700'000'000));
  EXPECT_EQ(vault.get_password("late.example"), "pw-1100");
  // Telling an entry from its namesakes finds every one of them, in order.
  for (const Case& c : cases) {
    std::vector<Json> expected;
    for (const Json& e : list)
      if (e["service"] == c.service && (!c.username || e["username"] == *c.username)) expected.push_back(e);
    EXPECT_EQ(vault.matching_entries(c.service, c.username), expected) << c.service;
  }
  // By id: the prefix and the entry, as the opened list holds them.
  const Json& far = list[1100];
  const std::string far_id = far["id"].get<std::string>();
  EXPECT_EQ(vault.resolve_entry_id(far_id.substr(0, 10)), far_id);
  EXPECT_EQ(vault.get_entry_by_id(far_id), far);
  EXPECT_EQ(vault.totp_for_id(list[700]["id"].get<std::string>(), 1'700'000'000),
            opened.totp_for("totp.example", std::nullopt, 1'700'000'000));
  EXPECT_THROW(vault.get_entry_by_id(std::string(32, 'f')), NotFoundError);
  // Nothing above needed the whole list: it is still sealed, and opened now
  // it is the list the other instance opened at once.
  ASSERT_NE(state_of(vault).data.entries.sealed(), nullptr);
  EXPECT_EQ(vault.unlock(), list);
  EXPECT_EQ(state_of(vault).data.entries.sealed(), nullptr);
}

TEST(SealedEntries, AChangedRecordRefusesALookupOfAnother) {
  TempDir dir;
  const std::string path = dir.file("v.tarnu");
  write_vault(path);
  Json doc = json_loads(*read_file(path));
  // A record far from the one looked up, in the other half.
  Json& record = doc["entries"][1150];
  std::string& ct = record["secret"]["ciphertext"].get_ref<std::string&>();
  ct[0] = ct[0] == 'A' ? 'B' : 'A';
  write_private_file(path, dumps(doc));
  Tarnu vault(SecretString(kPassword), "argon2id", path);
  try {
    vault.get_entry("service-0.example");
    ADD_FAILURE() << "a changed record was accepted";
  } catch (const VaultCorrupt& e) {
    EXPECT_EQ(std::string(e.what()), "entry " + record["id"].get<std::string>() +
                                         " ciphertext does not match the hash sealed in the vault "
                                         "core — it was changed outside a human session");
  }
}

}  // namespace
}  // namespace tarnu
