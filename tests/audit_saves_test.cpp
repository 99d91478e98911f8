// Saves beside agents: pending records another process appended are carried
// into the next save and any other change on disk refuses it; the locked file
// routines agents' code uses, and a vault reached through a link sharing one
// log, anchor and lock.
#include "support/audit_trail_fixture.h"

using namespace tarnu;
using namespace tarnu::test;
using namespace tarnu::test::audit_support;

namespace {

// ---------------------------------------------------------------- saves beside agents

// What an agent's submission does to the vault file, in a real second process.
void in_child(const std::function<void()>& fn) {
  // The child gets a copy of the test's memory, so what it does reaches the parent only through
  // the files on disk.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    try {
      fn();
    } catch (...) {
      // Both ways out of the child use _exit, which runs no destructors or exit handlers. A normal
      // return would carry on with the test in two processes, and the child would clean up the
      // temporary folder under the parent.
      _exit(1);
    }
    _exit(0);
  }
  int status = 0;
  // Waiting here means the child's write is complete before the test's own instance saves.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A record of this shape has null meta, secret and totp and a filled pending member. The sealed
// text need not open, since the saves here are expected to carry it over unread.
Json pending_record(const std::string& id) {
  Json rec = Json::object();
  json_append(rec, "id", id);
  json_append(rec, "meta", nullptr);
  json_append(rec, "secret", nullptr);
  json_append(rec, "totp", nullptr);
  json_append(rec, "pending", Json{{"origin_agent", "bot"}, {"sealed", "AAAA"}});
  return rec;
}

TEST_F(AuditTrail, ASaveCarriesOverPendingRecordsAnotherProcessAppended) {
  auto t = make_vault();
  t->unlock();
  in_child([&] {
    // Load, change and write happen inside one _locked call, so no other save can fall between the
    // read and the write.
    _locked(vault, [&] {
      Json doc = _load_vault_file(vault);
      doc["entries"].push_back(pending_record("a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1"));
      doc["entries"].push_back(pending_record("a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1"));
      _write_vault_file(vault, doc);
    });
  });
  const std::string with_pending = *slurp(vault);
  t->add_entry(make_entry("gitlab"));
  // The backup is the file the save replaced, so it already holds the pending records, byte for
  // byte.
  EXPECT_EQ(*slurp(vault + ".bak"), with_pending);
  Json doc = json_loads(*slurp(vault));
  // Four entries: github from the fixture, the new gitlab, then the two pending ones. Committed
  // records stay in front, and the repeated id is not collapsed into one.
  ASSERT_EQ(doc["entries"].size(), 4u);
  EXPECT_EQ(doc["entries"][2], pending_record("a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1"));
  EXPECT_EQ(doc["entries"][3], pending_record("a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1"));
  // The instance keeps them too: its next save does not drop them.
  t->add_entry(make_entry("gitea"));
  EXPECT_EQ(json_loads(*slurp(vault))["entries"].size(), 5u);
  // Of the five records on disk only the three committed ones are listed.
  EXPECT_EQ(open()->list_entries().size(), 3u);
}

TEST_F(AuditTrail, AnyOtherChangeOnDiskStillRefusesTheSave) {
  const std::string refused = VAULT_CHANGED_MESSAGE;
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
  };
  // Only pending records added at the very end, with all else unchanged, may be carried over. Each
  // case breaks one part of that: the position, the kind of record, the rest of the document or
  // the existing entries.
  const std::vector<Case> cases = {
      {"a pending record inserted before a committed one",
       [](Json& doc) { doc["entries"].insert(doc["entries"].begin(), pending_record("b2")); }},
      {"a committed record appended", [](Json& doc) { Json r = doc["entries"][0]; doc["entries"].push_back(r); }},
      {"a pending record appended and a slot changed",
       [](Json& doc) {
         doc["entries"].push_back(pending_record("c3"));
         doc["slots"][0]["salt"] = "AAAA";
       }},
      {"a committed record removed", [](Json& doc) { doc["entries"].erase(0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The folder is emptied first so that make_vault starts anew and not from the file the last
    // case changed.
    for (const auto& e : fs::directory_iterator(dir.path())) fs::remove(e.path());
    auto t = make_vault();
    in_child([&] {
      _locked(vault, [&] {
        Json doc = _load_vault_file(vault);
        c.change(doc);
        _write_vault_file(vault, doc);
      });
    });
    const std::string changed = *slurp(vault);
    try {
      t->add_entry(make_entry("gitlab"));
      ADD_FAILURE() << "saved over another process's change";
    } catch (const VaultChanged& e) {
      EXPECT_EQ(e.what(), refused);
    }
    // Besides throwing, the refused save must leave the other process's bytes in place.
    EXPECT_EQ(*slurp(vault), changed);
  }
}

// ---------------------------------------------------------------- locked file routines

TEST_F(AuditTrail, LockedFileRoutinesReadWriteAndAlignTheBackup) {
  EXPECT_THROW(_load_vault_file(vault), VaultMissing);
  write_file(vault, "{");
  try {
    _load_vault_file(vault);
    ADD_FAILURE();
  } catch (const VaultCorrupt& e) {
    EXPECT_EQ(std::string(e.what()).rfind("vault file is not readable JSON: ", 0), 0u) << e.what();
  }
  for (const char* text : {R"({"format": "OTHER", "version": 3})", "[]"}) {
    write_file(vault, text);
    try {
      _load_vault_file(vault);
      ADD_FAILURE();
    } catch (const VaultCorrupt& e) {
      EXPECT_STREQ(e.what(), "not a Tarnu vault file");
    }
  }
  // The format is right and only the version is old, so this is an AgentAuthError telling a human
  // what to do, not a VaultCorrupt.
  write_file(vault, R"({"format": "TNVLT", "version": 2})");
  try {
    _load_vault_file(vault);
    ADD_FAILURE();
  } catch (const AgentAuthError& e) {
    EXPECT_STREQ(e.what(),
                 "this vault predates Vault v3 — a human must unlock it once to migrate it before agents can use it");
  }
  fs::remove(vault);

  make_vault();
  fs::remove(vault + ".bak");
  // The routine only brings an existing backup level; it never creates one.
  _sync_backup(vault);
  EXPECT_FALSE(fs::exists(vault + ".bak")) << "a backup was made where there was none";
  const std::string first = *slurp(vault);
  const Json doc = _load_vault_file(vault);
  // The write must reproduce the same bytes, and it leaves the previous file as .bak, which is why
  // the backup exists again.
  _write_vault_file(vault, doc);
  EXPECT_EQ(*slurp(vault), first) << "a document read and written back changed";
  EXPECT_EQ(*slurp(vault + ".bak"), first);
  // An ordinary save leaves the backup one save behind, which gives the next _sync_backup
  // something to align.
  open()->add_entry(make_entry("gitlab"));
  EXPECT_NE(*slurp(vault + ".bak"), *slurp(vault));
  _sync_backup(vault);
  EXPECT_EQ(*slurp(vault + ".bak"), *slurp(vault));
  EXPECT_EQ(file_mode(vault + ".bak"), 0600);
}

TEST_F(AuditTrail, AVaultReachedThroughALinkSharesOneLogAnchorAndLock) {
  fs::create_directory(dir.file("real"));
  const std::string real = dir.file("real/vault.tarnu");
  const std::string link = dir.file("link.tarnu");
  std::make_unique<Tarnu>(kPassword, "pbkdf2", real)->add_entry(make_entry("github"));
  ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
  auto t = std::make_unique<Tarnu>(kPassword, "pbkdf2", link);
  // This save goes in through the link and must land in the real file, which the reopening by the
  // real path confirms by finding both entries.
  t->add_entry(make_entry("gitlab"));
  EXPECT_FALSE(fs::exists(link + ".audit-anchor.json"));
  EXPECT_EQ(std::make_unique<Tarnu>(kPassword, "pbkdf2", real)->list_entries().size(), 2u);
  // The log's name comes from the resolved path. Derived from the link's own name, there would be
  // two logs for one vault, each with its own chain.
  EXPECT_EQ(audit_path_for(link), real + ".audit.jsonl");
}

}  // namespace
