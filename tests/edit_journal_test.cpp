// An edit that fails to save is taken back whole: the entry list and the
// keyring return to exactly what they were, order included, which is what the
// next save writes into the core.

#include <gtest/gtest.h>

#include "crypto/crypto.h"
#include "tarnu/entry_list.h"
#include "tarnu/entry_record.h"
#include "tarnu/keyring.h"

namespace tarnu {
namespace {

std::vector<std::string> ids_of(const OrderedMap<std::string>& m) {
  std::vector<std::string> out;
  for (const auto& [id, v] : m) out.push_back(id);
  return out;
}

// Each part is a vector, so comparing two snapshots also compares order. Of origins and hashes
// only the ids are held, not the values.
struct Snapshot {
  std::vector<Json> entries;
  std::vector<std::pair<std::string, std::pair<SecretBytes, std::optional<SecretBytes>>>> deks;
  std::vector<std::string> origins, hashes;
  bool operator==(const Snapshot&) const = default;
};

class EditJournal : public ::testing::Test {
 public:
  void SetUp() override {
    std::vector<Json> entries;
    for (const char* s : {"a", "b", "c", "d"}) {
      Json e = make_entry(s, Json{{"password", std::string("pw-") + s}});
      // Only b passes true here, which gives the cases both states to flip: one calls match_totp
      // with false on b, another with true on c.
      keyring.add(e["id"].get<std::string>(), s[0] == 'b', "human");
      keyring.set_hash(e["id"].get<std::string>(), std::string("hash-") + s);
      entries.push_back(std::move(e));
    }
    list = EntryList(std::move(entries));
  }
  Snapshot snapshot() const {
    Snapshot s{list.items(), {}, ids_of(keyring.origins()), ids_of(keyring.hashes())};
    for (const auto& [id, k] : keyring.deks()) s.deks.push_back({id, {k.pw, k.totp}});
    return s;
  }
  std::string id(std::size_t i) const { return list[i]["id"].get<std::string>(); }

  EntryList list;
  Keyring keyring;
};

TEST_F(EditJournal, EveryKindOfEditIsUndoneExactly) {
  struct Case {
    const char* what;
    std::function<void(EditJournal&)> edit;
  };
  const Case cases[] = {
      {"append", [](EditJournal& t) {
         Json e = make_entry("e");
         t.keyring.add(e["id"].get<std::string>(), true, "agent:x");
         t.list.push_back(e);
       }},
      {"edit twice", [](EditJournal& t) {
         t.list.edit(1)["password"] = "changed";
         t.list.edit(1)["password"] = "changed again";
         t.keyring.match_totp(t.id(1), false);
       }},
      {"erase from the middle, then edit a later record", [](EditJournal& t) {
         // The id is copied first because index 1 means c once b is gone. The later edit(1)
         // therefore hits the record that began at index 2, and undo has to put b back in front of
         // it.
         const std::string gone = t.id(1);
         t.list.erase(1);
         t.keyring.remove(gone);
         t.list.edit(1)["notes"] = "x";
         t.keyring.match_totp(t.id(1), true);
       }},
      {"erase everything", [](EditJournal& t) {
         while (!t.list.empty()) {
           // The key goes before the entry because id(0) reads the list; after the erase it would
           // name the next entry.
           t.keyring.remove(t.id(0));
           t.list.erase(0);
         }
       }},
      {"re-key", [](EditJournal& t) {
         t.keyring.reset({{t.id(0), false}});
         t.keyring.rotate({t.id(0)});
       }},
      {"bulk merge", [](EditJournal& t) {
         // bulk() hands out the vector itself, so the changes are reported by hand: the old record
         // 2, copied before it is altered, and index 4, where f lands behind the four seeded
         // entries.
         std::vector<Json>& all = t.list.bulk();
         Json before = all[2];
         all[2]["password"] = "merged";
         all.push_back(make_entry("f"));
         t.list.note_edited(2, before);
         t.list.note_appended_from(4);
       }},
  };
  for (const Case& c : cases) {
    // SetUp replaces the list but only adds to the keyring, so without this line ids from the
    // previous case would stay in it.
    keyring = Keyring();
    SetUp();
    const Snapshot before = snapshot();
    list.start_edit();
    keyring.start_edit();
    c.edit(*this);
    // Without this check an edit that did nothing would pass the undo check below.
    EXPECT_NE(snapshot(), before) << c.what;
    list.undo_edit();
    keyring.undo_edit();
    EXPECT_EQ(snapshot(), before) << c.what;
  }
}

TEST_F(EditJournal, AKeptEditStaysAndIsNotUndoneLater) {
  list.start_edit();
  keyring.start_edit();
  list.edit(0)["password"] = "kept";
  keyring.remove(id(3));
  list.erase(3);
  list.keep_edit();
  keyring.keep_edit();
  const Snapshot kept = snapshot();
  // keep_edit must drop what was recorded; otherwise these calls would bring back d and the old
  // password.
  list.undo_edit();
  keyring.undo_edit();
  EXPECT_EQ(snapshot(), kept);
}

}  // namespace
}  // namespace tarnu
