// The agent audit log, its seal in the core and the anchor file: the chain and
// MACs against plain OpenSSL, verification, every refusal of the unlock with
// the damage it names, recovery, and the reset. (Saves beside agents and the
// locked file routines: audit_saves_test.cpp.)

#include "support/audit_trail_fixture.h"

using namespace tarnu;
using namespace tarnu::test;
using namespace tarnu::test::audit_support;

namespace {

// ---------------------------------------------------------------- independent references

TEST_F(AuditTrail, ChainHashesLinesAndMacsMatchPlainOpenSsl) {
  // The fixture's key is 32 times the letter, which is why the reference below can use
  // std::string(32, 'k').
  const SecretBytes key = key32('k');
  // One sample of each escaping case: a two-byte character, one above U+FFFF, a quote, a
  // backslash, two short escapes and a control character without one.
  const std::string tricky = "caf\xC3\xA9 \xF0\x9F\x98\x80 \"q\" \\ \n\t\x01";
  // No key is passed, so this record is written without a mac; the next one gets a key and carries
  // it.
  const std::string h1 = append_audit(vault, "unknown", "auth", "", "deny", "malformed token");
  const std::string h2 = append_audit(vault, "bot", "get", tricky, "allow", "", &key);
  const std::vector<std::string> lines = lines_of(*slurp(log));
  ASSERT_EQ(lines.size(), 2u);
  const Json r1 = json_loads(lines[0]), r2 = json_loads(lines[1]);
  // The time is taken from the written record, since the test cannot know the second in which the
  // append ran.
  const std::string ts1 = std::to_string(r1["ts"].get<int64_t>());
  const std::string ts2 = std::to_string(r2["ts"].get<int64_t>());

  // The first record hashes its compact sorted JSON alone.
  const std::string body1 = R"({"action":"auth","agent":"unknown","prev":"","reason":"malformed token",)"
                            R"("result":"deny","service":"","ts":)" + ts1 + "}";
  EXPECT_EQ(h1, openssl_sha256(body1));
  // The line on disk has spaces after its commas and colons, while the hashed text has none. The
  // hash is in the line but not in the text it covers. Changing either form would break the logs
  // already written.
  EXPECT_EQ(lines[0], R"({"action": "auth", "agent": "unknown", "hash": ")" + h1 +
                          R"(", "prev": "", "reason": "malformed token", "result": "deny", "service": "", "ts": )" +
                          ts1 + "}");

  // Non-ASCII as \u escapes (a surrogate pair above U+FFFF), the short escapes,
  // and the previous hash both in front and as `prev`.
  const std::string escaped = R"(caf\u00e9 \ud83d\ude00 \"q\" \\ \n\t\u0001)";
  const std::string body2 = R"({"action":"get","agent":"bot","prev":")" + h1 +
                            R"(","reason":"","result":"allow","service":")" + escaped + R"(","ts":)" + ts2 + "}";
  // The previous hash enters twice, as hex text in front of the body and as its prev member, so a
  // record cannot be moved behind another one without changing its hash.
  EXPECT_EQ(h2, openssl_sha256(h1 + body2));
  // The MAC covers the 64 hex characters of the record's hash, not the record's text. It therefore
  // binds the whole chain up to this record as well.
  const std::string mac = openssl_hmac_hex(std::string(32, 'k'), h2);
  EXPECT_EQ(lines[1], R"({"action": "get", "agent": "bot", "hash": ")" + h2 + R"(", "mac": ")" + mac +
                          R"(", "prev": ")" + h1 + R"(", "reason": "", "result": "allow", "service": ")" +
                          escaped + R"(", "ts": )" + ts2 + "}");
  EXPECT_EQ(file_mode(log), 0600);
}

TEST_F(AuditTrail, AnchorAndHumanKeysMatchPlainOpenSsl) {
  auto t = make_vault();
  // With no log to archive the reset returns no name, yet it still writes the first record of a
  // new chain.
  ASSERT_FALSE(reset_audit(*t).has_value());
  const EngineState& s = state_of(*t);
  const std::string vk(s.data.vault_key->begin(), s.data.vault_key->end());

  const Json reset = read_audit(vault).at(0);
  // Human records are not MACed with the vault key itself but with a key derived from it, by an
  // HMAC over a fixed label. The anchor uses another label, so its MACs and those of the log never
  // share a key.
  const std::string human_key = openssl_hmac_raw(vk, "wwkud-qzp-zbvbl-i4");
  EXPECT_EQ(reset["mac"], openssl_hmac_hex(human_key, reset["hash"].get<std::string>()));
  EXPECT_EQ(reset["reason"], "previous log archived: (none existed)");

  const Json a = anchor_json();
  // The authenticated text is compact JSON with its keys sorted, and it leaves out version and
  // hmac. The file itself keeps another order, checked below, so the MAC cannot be taken over the
  // file's bytes.
  const std::string body = R"({"count":1,"head":")" + reset["hash"].get<std::string>() + R"(","seq":)" +
                           std::to_string(a["seq"].get<int64_t>()) + R"(,"vault_id":")" +
                           s.data.core.vault_id + R"("})";
  EXPECT_EQ(a["hmac"], openssl_hmac_hex(openssl_hmac_raw(vk, "audit-anchor-key-v3"), body));
  std::vector<std::string> members;
  for (const auto& [k, v] : a.items()) members.push_back(k);
  EXPECT_EQ(members, (std::vector<std::string>{"version", "vault_id", "seq", "head", "count", "hmac"}));
  EXPECT_EQ(file_mode(anchor), 0600);
}

// ---------------------------------------------------------------- verification

TEST_F(AuditTrail, VerificationFindsEditsTruncationForgeriesAndUnknownAuthors) {
  const SecretBytes bot = key32('a');
  AuditMacKeys keys;
  // Each author has a list of keys, not a single one.
  keys["bot"].push_back(key32('a'));
  append_audit(vault, "unknown", "auth", "", "deny", "malformed token");   // 0: exempt
  append_audit(vault, "bot", "auth", "", "deny", "bad token");             // 1: exempt
  const std::string h2 = append_audit(vault, "bot", "get", "github", "allow", "", &bot);
  const std::string h3 = append_audit(vault, "bot", "get", "mail", "deny", "scope", &bot);
  const std::string clean = *slurp(log);

  // The baseline: the undamaged log passes with the sealed head and the MACs both checked, so each
  // refusal below comes from its own damage.
  AuditVerification v = verify_audit(vault, h3, &keys);
  EXPECT_TRUE(v.ok) << v.error;
  EXPECT_EQ(v.count, 4);
  EXPECT_EQ(v.head, h3);

  // expected_head is the head sealed in the vault, if one is to be compared, and mac_since is the
  // index of the first record whose MAC is checked. An empty error on a refused case means that
  // only the "unreadable: " prefix is compared.
  struct Case {
    const char* name;
    std::function<void()> damage;
    std::optional<std::string> expected_head;
    int64_t mac_since;
    bool ok;
    std::string error;
    std::string head;  // "" = don't check
  };
  const std::string broken = "chain broken — a record was edited or removed";
  const std::vector<Case> cases = {
      {"ts edited", [&] { auto l = lines_of(clean); auto r = json_loads(l[2]); r["ts"] = 1; l[2] = audit_line(r); write_file(log, join_lines(l)); },
       std::nullopt, 0, false, broken, ""},
      {"service edited", [&] { auto l = lines_of(clean); auto r = json_loads(l[3]); r["service"] = "x"; l[3] = audit_line(r); write_file(log, join_lines(l)); },
       std::nullopt, 0, false, broken, h2},
      {"record removed from the middle", [&] { auto l = lines_of(clean); l.erase(l.begin() + 2); write_file(log, join_lines(l)); },
       std::nullopt, 0, false, broken, ""},
      {"last record removed, sealed head was it", [&] { auto l = lines_of(clean); l.pop_back(); write_file(log, join_lines(l)); },
       h3, 0, false, "chain head does not match the head sealed in the vault (log may have been truncated)", h2},
      {"forged record with a rebuilt chain", [&] { write_file(log, clean); rebuild_chain(log, 3, [](Json& r) { r["result"] = "allow"; }); },
       std::nullopt, 0, false, "record 3 failed MAC verification — it was forged or edited", h2},
      {"forged record before the MAC starting point", [&] { write_file(log, clean); rebuild_chain(log, 3, [](Json& r) { r["result"] = "allow"; }); },
       std::nullopt, 4, true, "", ""},
      {"get/deny without a mac", [&] { write_file(log, clean); rebuild_chain(log, 3, [](Json& r) { r.erase("mac"); }); },
       std::nullopt, 0, false, "record 3 failed MAC verification — it was forged or edited", ""},
      {"unknown author", [&] { write_file(log, clean); rebuild_chain(log, 2, [](Json& r) { r["agent"] = "eve"; }); },
       std::nullopt, 0, false, "record 2 has an unknown author ('eve') — cannot verify", ""},
      {"blank lines are skipped", [&] { write_file(log, "\n  \n" + clean + "\t\n"); },
       h3, 0, true, "", h3},
      {"a line that is not JSON", [&] { write_file(log, clean + "{not json\n"); },
       std::nullopt, 0, false, "", ""},
      {"a line that is JSON but no object", [&] { write_file(log, clean + "[1, 2]\n"); },
       std::nullopt, 0, false, "unreadable: line 5 is not a JSON object", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the clean log, whatever the one before left behind.
    write_file(log, clean);
    c.damage();
    v = verify_audit(vault, c.expected_head, &keys, c.mac_since);
    EXPECT_EQ(v.ok, c.ok);
    if (!c.error.empty()) {
      EXPECT_EQ(v.error, c.error);
    } else if (!c.ok) {
      EXPECT_EQ(v.error.rfind("unreadable: ", 0), 0u) << v.error;
    }
    if (!c.head.empty()) {
      EXPECT_EQ(v.head, c.head);
    }
  }

  // A rebuilt chain fools the unkeyed check; only the MACs catch it.
  write_file(log, clean);
  rebuild_chain(log, 3, [](Json& r) { r["result"] = "allow"; });
  // This check is given the log's own path and no keys, so it can only tell whether the hashes fit
  // together.
  EXPECT_TRUE(audit_chain_state(log).ok);
  write_file(log, clean + "[1]\n");
  const AuditChainState st = audit_chain_state(log);
  EXPECT_FALSE(st.ok);
  EXPECT_EQ(st.error.rfind("unreadable: ", 0), 0u);
  // A new record needs the hash of the last one, so an append to a log that cannot be read has to
  // fail. The check below makes sure it fails before it writes.
  EXPECT_THROW(append_audit(vault, "bot", "list", "", "allow"), std::exception);
  EXPECT_EQ(*slurp(log), clean + "[1]\n") << "a failed append changed the log";
}

// ---------------------------------------------------------------- the unlock's checks

TEST_F(AuditTrail, AVaultWithoutLogAnchorsAnEmptyChainAndAgentRecordsMoveTheSeal) {
  // Creating the vault already writes an anchor, with sequence 1, an empty head and count 0,
  // though no log file exists yet.
  make_vault();
  Json a = anchor_json();
  EXPECT_EQ(a["seq"], 1);
  EXPECT_EQ(a["head"], "");
  EXPECT_EQ(a["count"], 0);
  EXPECT_FALSE(fs::exists(log));

  // Agents' appends change the log only. The seal in the core stays empty until a human unlock
  // takes it forward to the newest record.
  agent_append("auth");
  agent_append("list");
  const std::string head = agent_append("get", "github");
  const std::string before = *slurp(vault);
  auto t = open();
  t->unlock();
  EXPECT_EQ(state_of(*t).data.core.audit_head, head);
  EXPECT_NE(*slurp(vault), before) << "the new seal was not saved";
  a = anchor_json();
  EXPECT_EQ(a["count"], 3);
  EXPECT_EQ(a["head"], head);
  EXPECT_GT(a["seq"].get<int64_t>(), 1);

  // Nothing new: the next unlock writes nothing at all.
  const std::string vault_bytes = *slurp(vault), anchor_bytes = *slurp(anchor);
  // An unlock with nothing to seal must not rewrite its files, or each look into the vault would
  // replace the backup and use up an anchor step.
  open()->unlock();
  EXPECT_EQ(*slurp(vault), vault_bytes);
  EXPECT_EQ(*slurp(anchor), anchor_bytes);
}

// Two passes over one table: first each damage must refuse the unlock and leave the vault file as
// it was, then the same damage must be recoverable with the damaged files kept.
TEST_F(AuditTrail, EveryDamageIsRefusedWithItsMessageAndRecoveryMovesTheFilesAside) {
  struct Case {
    const char* name;
    std::function<void()> damage;
    std::string message;
  };
  // Each case starts from a vault sealed at record 1 with two more records
  // anchored by a later save of the same instance (the seal not moved).
  std::string h1, h3;
  // Built once, then copied back before every case.
  make_vault();
  h1 = agent_append("auth");
  {
    auto t = open();
    t->unlock();  // seals h1
    ASSERT_EQ(state_of(*t).data.core.audit_head, h1);
    agent_append("list");
    h3 = agent_append("get", "github");
    t->add_entry(make_entry("gitlab"));  // anchors count 3, seal stays h1
  }
  // The whole table rests on this state: the seal at record 1 of 3 and the anchor at all 3. It
  // lets the seal and the anchor be contradicted separately.
  ASSERT_EQ(anchor_json()["count"], 3);
  const std::string good_vault = *slurp(vault), good_log = *slurp(log), good_anchor = *slurp(anchor);
  const Json good = anchor_json();

  // Another vault's authentic anchor, and an older authentic one of this vault.
  std::string foreign;
  {
    TempDir other;
    // The same password makes no difference: the other vault has its own vault key and id, so its
    // genuine anchor cannot authenticate here.
    auto o = std::make_unique<Tarnu>(kPassword, "pbkdf2", other.file("v.tarnu"));
    o->add_entry(make_entry("x"));
    foreign = *slurp(other.file("v.tarnu.audit-anchor.json"));
  }
  std::string older;
  {
    auto t = open();
    t->unlock();  // saves: the seal moves to h3 and the anchor is refreshed
    // This anchor stays authentic for good, so its MAC cannot show that it is old. Only the
    // sequence in the core can, which is why two more saves follow: the first moves the anchor,
    // the second stores the new sequence in the core.
    older = *slurp(anchor);
    agent_append("list");
    t->add_entry(make_entry("gitea"));  // anchor seq+1
    t->add_entry(make_entry("gogs"));   // core carries the new seq
  }
  const std::string newer_vault = *slurp(vault), newer_log = *slurp(log), newer_anchor = *slurp(anchor);

  // The returned function runs long after this call has ended, so it takes key and value by copy.
  // The hmac is left as it was, which is what makes the edited numbers fail authentication.
  auto edit_anchor = [&](const char* key, Json value) {
    return [this, key, value] {
      Json a = anchor_json();
      a[key] = value;
      write_file(anchor, dumps(a));
    };
  };
  const std::string auth = "audit anchor failed authentication — it was edited or belongs to another vault";
  // The log cases show what each layer adds. An empty log lacks the sealed record 1. With only the
  // last record gone, the chain and the seal still hold, but 2 records are fewer than the 3
  // anchored. With record 2 rewritten and rehashed the count fits too, and only the anchored head
  // differs. The edited seq and count split in two: a wrong type is unreadable, while a whole
  // number of the wrong value fails authentication.
  const std::vector<Case> cases = {
      {"a record edited", [&] { auto l = lines_of(good_log); auto r = json_loads(l[1]); r["service"] = "x"; l[1] = audit_line(r); write_file(log, join_lines(l)); },
       "audit chain integrity failure: chain broken"},
      {"a line that is not an object", [&] { write_file(log, good_log + "7\n"); },
       "audit chain integrity failure: unreadable: line 4 is not a JSON object"},
      {"the sealed head removed", [&] { write_file(log, ""); },
       "audit log was rolled back behind the head sealed in the vault — recover with agent-audit-reset"},
      {"the last record removed after anchoring", [&] { auto l = lines_of(good_log); l.pop_back(); write_file(log, join_lines(l)); },
       "audit log is shorter than its anchor — it was rolled back"},
      {"the records behind the anchor rewritten", [&] { rebuild_chain(log, 2, [](Json& r) { r["service"] = "other"; }); },
       "audit log head does not match its anchor — the log was rolled back or rewritten behind the anchor"},
      {"the anchor deleted after anchoring", [&] { fs::remove(anchor); },
       "audit anchor file is missing but this vault has anchored before — the log may have been rolled back; recover with agent-audit-reset"},
      {"the anchor not JSON", [&] { write_file(anchor, "{"); }, ""},
      {"the anchor a list", [&] { write_file(anchor, "[]"); }, "audit anchor is unreadable: not a JSON object"},
      {"seq as text", edit_anchor("seq", "1"), "audit anchor is unreadable: seq is not a whole number"},
      {"count a fraction", edit_anchor("count", 2.5), "audit anchor is unreadable: count is not a whole number"},
      {"count edited", edit_anchor("count", 2), auth},
      {"head edited", edit_anchor("head", h1), auth},
      {"seq edited", edit_anchor("seq", good["seq"].get<int64_t>() + 5), auth},
      {"vault id edited", edit_anchor("vault_id", "0123"), auth},
      {"hmac missing", [&] { Json a = anchor_json(); a.erase("hmac"); write_file(anchor, dumps(a)); }, auth},
      {"another vault's anchor", [&] { write_file(anchor, foreign); }, auth},
  };
  for (bool recovery : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (recovery ? " (recovery)" : ""));
      // Suspect files and backups of the last case must go as well, since the recovery pass counts
      // whatever was set aside.
      for (const auto& e : fs::directory_iterator(dir.path())) fs::remove(e.path());
      write_file(vault, good_vault);
      write_file(log, good_log);
      write_file(anchor, good_anchor);
      c.damage();
      // Taken after the damage, because this is what recovery has to keep. A deleted file gives no
      // value here and so adds nothing to the expected list.
      const std::optional<std::string> damaged_log = slurp(log), damaged_anchor = slurp(anchor);
      auto t = open();
      if (!recovery) {
        const std::string got = unlock_error(*t);
        // An empty message stands for the case whose ending is the JSON parser's own wording, so
        // only the fixed beginning is compared.
        if (c.message.empty()) {
          EXPECT_EQ(got.rfind("audit anchor is unreadable: ", 0), 0u) << got;
        } else {
          EXPECT_EQ(got, c.message);
        }
        EXPECT_FALSE(t->is_unlocked());
        // The refusal has to come before the unlock's own save; a vault saved with a new seal
        // would have accepted the damaged log.
        EXPECT_EQ(*slurp(vault), good_vault) << "a refused unlock wrote the vault";
        continue;
      }
      t->set_anchor_recovery(true);
      // The entries themselves are untouched by the damage: github and gitlab both come back.
      ASSERT_EQ(t->unlock().size(), 2u);
      // Recovery starts over: an empty seal, no log, and an anchor at sequence 1 with count 0.
      EXPECT_EQ(state_of(*t).data.core.audit_head, "");
      EXPECT_FALSE(fs::exists(log));
      const Json a = anchor_json();
      EXPECT_EQ(a["seq"], 1);
      EXPECT_EQ(a["count"], 0);
      // Whatever was there is kept under a .suspect- name, never deleted.
      std::vector<std::string> suspects;
      for (const auto& e : fs::directory_iterator(dir.path()))
        if (e.path().filename().string().find(".suspect-") != std::string::npos)
          suspects.push_back(*slurp(e.path().string()));
      // A folder is listed in no fixed order, so both lists are sorted before they are compared.
      std::sort(suspects.begin(), suspects.end());
      std::vector<std::string> expected;
      for (const auto& moved : {damaged_log, damaged_anchor})
        if (moved) expected.push_back(*moved);
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(suspects, expected);
      // The recovered vault opens normally afterwards.
      EXPECT_EQ(open()->unlock().size(), 2u);
    }
  }

  // An older authentic anchor than the core knows.
  for (const auto& e : fs::directory_iterator(dir.path())) fs::remove(e.path());
  write_file(vault, newer_vault);
  write_file(log, newer_log);
  write_file(anchor, older);
  auto t = open();
  // The anchor is genuine, but its sequence is lower than the one the core has stored, and an
  // anchor only ever moves forward.
  EXPECT_EQ(unlock_error(*t), "audit anchor was rolled back behind the vault core");
  write_file(anchor, newer_anchor);
  // With the matching anchor back, the same vault and log open with all four entries, so the
  // refusal was due to the older anchor alone.
  EXPECT_EQ(open()->unlock().size(), 4u);
}

TEST_F(AuditTrail, AnAnchorTwoStepsAheadOfTheCoreReadIsARollbackOnlyWhileThatFileIsStillTheVault) {
  make_vault();  // core and anchor level: nothing was ever logged
  const std::string read_then = *slurp(vault);
  // An unlock that has read the vault file and not yet the anchor.
  auto reader = open();
  // This instance now holds the core as it was before the saves below. Keeping it open stands for
  // an unlock that was overtaken between its two reads.
  reader->unlock();
  EngineState& s = state_of(*reader);
  // Meanwhile an open vault saves twice beside an agent: two anchor steps.
  {
    auto writer = open();
    writer->unlock();
    agent_append("auth");
    // Each of the two saves follows a new agent record, so each moves the anchor by one. A single
    // step ahead is the ordinary state after such a save, because the core stores the new sequence
    // only with the next one.
    writer->add_entry(make_entry("gitlab"));
    agent_append("get", "github");
    writer->add_entry(make_entry("gitea"));
  }
  // The core that was read says 1 and the anchor now says 3.
  ASSERT_EQ(anchor_json()["seq"].get<int64_t>(), s.data.core.anchor_seq + 2);
  struct Case {
    const char* name;
    std::function<void()> then;
    std::string message;
  };
  // The cases share one folder and their order matters: the first needs the newer vault in place,
  // the second overwrites it. The gap of two steps is the same in both, and what decides is
  // whether the vault on disk is still the file that was read.
  const std::vector<Case> cases = {
      {"the saves replaced the file it read: a newer vault, not a rollback", [] {}, VAULT_CHANGED_MESSAGE},
      {"the file it read was put back over them",
       [&] { write_file(vault, read_then); },
       "vault file was rolled back behind its audit anchor (an older copy was put back) — restore the "
       "newest copy of the vault (its newest .bak or a snapshot), or run agent-audit-reset to accept the "
       "older vault knowingly"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.then();
    const std::string vault_before = *slurp(vault), anchor_before = *slurp(anchor);
    try {
      // The check is called directly on the stale state, since a new unlock would read the vault
      // and the anchor afresh and the gap would not arise.
      _verify_audit_at_unlock(s);
      ADD_FAILURE() << "accepted";
    } catch (const TarnuError& e) {
      EXPECT_EQ(e.what(), c.message);
    }
    // Neither outcome may write anything: the state is stale, and saving it would undo the other
    // instance's work.
    EXPECT_EQ(*slurp(vault), vault_before);
    EXPECT_EQ(*slurp(anchor), anchor_before);
  }
}

TEST_F(AuditTrail, AMissingAnchorWithoutLogOrSealIsWrittenAgainWithTheNextSequence) {
  auto t = make_vault();
  t->add_entry(make_entry("gitlab"));
  const int64_t seq = anchor_json()["seq"];
  fs::remove(anchor);
  // With no log and an empty seal there are no records that the missing anchor could have vouched
  // for, so the unlock writes a new one. In the damage table above the seal was set, and the same
  // loss is refused.
  open()->unlock();
  // The sequence goes on from the old one instead of starting at 1. A restart would put the anchor
  // behind the core, which counts as a rollback.
  EXPECT_EQ(anchor_json()["seq"], seq + 1);
}

TEST_F(AuditTrail, CreatingAVaultSetsAsideALogAndAnchorLeftByAnEarlierOne) {
  make_vault();
  agent_append("auth");
  const std::string old_log = *slurp(log), old_anchor = *slurp(anchor);
  // Only the vault and its backup go; the log and the anchor stay behind and belong to a vault key
  // that no longer exists.
  fs::remove(vault);
  fs::remove(vault + ".bak");

  auto t = make_vault();
  EXPECT_FALSE(fs::exists(log));
  // The new vault counts from 1 and does not continue the sequence of the one before it.
  EXPECT_EQ(anchor_json()["seq"], 1);
  std::vector<std::string> kept;
  for (const auto& e : fs::directory_iterator(dir.path()))
    if (e.path().filename().string().find(".suspect-") != std::string::npos) kept.push_back(*slurp(e.path().string()));
  std::sort(kept.begin(), kept.end());
  std::vector<std::string> expected{old_log, old_anchor};
  std::sort(expected.begin(), expected.end());
  // Both old files are kept with their bytes unchanged, under other names.
  EXPECT_EQ(kept, expected);
  EXPECT_EQ(open()->list_entries().size(), 1u);
}

// ---------------------------------------------------------------- the reset

TEST_F(AuditTrail, ResetArchivesTheLogUnderAFreeNameAndStartsAnAuthenticatedChain) {
  auto t = make_vault();
  agent_append("auth");
  agent_append("list");
  const std::string old_log = *slurp(log);
  // Names a reset in this second (or the next) would want are taken already.
  const int64_t now = _now();
  // Two seconds are blocked because the clock may move on between reading it here and the reset.
  for (int64_t s : {now, now + 1}) write_file(log + ".suspect-" + std::to_string(s), "earlier");

  const std::optional<std::string> archive = reset_audit(*t);
  ASSERT_TRUE(archive.has_value());
  EXPECT_NE(archive->find(".suspect-"), std::string::npos);
  // The plain name with the time is taken, so the first free number is added: ".suspect-" plus the
  // seconds, then ".1".
  EXPECT_EQ(archive->substr(archive->size() - 2), ".1");
  EXPECT_EQ(*slurp(*archive), old_log);
  EXPECT_EQ(file_mode(*archive), 0600);
  // The earlier archives must not be overwritten, as a plain rename onto a taken name would do.
  for (int64_t s : {now, now + 1}) EXPECT_EQ(*slurp(log + ".suspect-" + std::to_string(s)), "earlier");

  const std::vector<Json> records = read_audit(vault);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["agent"], "human");
  EXPECT_EQ(records[0]["action"], "audit-reset");
  EXPECT_EQ(records[0]["reason"], "previous log archived: " + *archive);
  // The reset also moves the seal and the anchor to its own record. Left at the old head, they
  // would refuse the next unlock, since that record is no longer in the log.
  EXPECT_EQ(state_of(*t).data.core.audit_head, records[0]["hash"]);
  EXPECT_TRUE(verify_vault_audit(*t).ok);
  EXPECT_EQ(anchor_json()["count"], 1);

  // A fresh instance agrees: seal, anchor and MACs.
  auto again = open();
  // The instance that did the reset could agree with itself from memory; a new one has only the
  // files to go by.
  again->unlock();
  const AuditVerification v = verify_vault_audit(*again);
  EXPECT_TRUE(v.ok) << v.error;
  EXPECT_EQ(v.count, 1);
}

TEST_F(AuditTrail, AResetWithoutALogNamesTheNewestLogAnEarlierOneSetAside) {
  // A reset cut short after it had moved the log leaves none behind.
  auto t = make_vault();
  for (const char* kept : {".suspect-99.7", ".suspect-100", ".suspect-100.2", ".suspect-100.10"})
    write_file(log + kept, "kept");
  // Names not of that form, a link and a folder are passed over.
  for (const char* other : {".suspect-101x", ".suspect-102.", ".suspect-+103", ".suspect-104.1.1"})
    write_file(log + other, "other");
  // Both the link and the folder carry higher numbers than any real archive here, so they would
  // win if only the names were looked at.
  ASSERT_EQ(symlink((log + ".suspect-99.7").c_str(), (log + ".suspect-300").c_str()), 0);
  fs::create_directory(log + ".suspect-400");
  std::map<std::string, std::string> before = file_tree(dir.path());
  // Only the set-aside files are compared afterwards, since the reset rightly changes the vault,
  // the log and the anchor.
  std::erase_if(before, [](const auto& file) { return file.first.find(".suspect-") == std::string::npos; });

  // The names are ordered by number, first the time and then the suffix: 100 beats 99, and 100.10
  // beats 100.2. Compared as text, both would come out the other way round.
  EXPECT_EQ(reset_audit(*t), log + ".suspect-100.10");
  EXPECT_EQ(read_audit(vault).at(0)["reason"], "previous log archived: " + log + ".suspect-100.10");
  for (const auto& [path, text] : before) EXPECT_EQ(slurp(path), text) << path;  // named, not moved
}

TEST_F(AuditTrail, AResetThatCouldNotSaveArchivesNothing) {
  auto t = make_vault();
  agent_append("auth");
  // This makes t stale: its picture of the vault file no longer matches the disk, so its next save
  // is refused.
  open()->add_entry(make_entry("elsewhere"));  // another instance's save
  const std::string log_before = *slurp(log);
  // The save must be tried before the log is moved. The other way round, a refused reset would
  // leave a vault whose seal names a record in a log that is no longer in its place.
  EXPECT_THROW(reset_audit(*t), VaultChanged);
  EXPECT_EQ(*slurp(log), log_before);
  for (const auto& e : fs::directory_iterator(dir.path()))
    EXPECT_EQ(e.path().filename().string().find(".suspect-"), std::string::npos) << e.path();
}

TEST_F(AuditTrail, RecordsWrittenBeforeAVaultKeyRotationStillVerify) {
  auto t = make_vault();
  reset_audit(*t);  // a human record under the first vault key
  // An enrolled agent's key (the registry record as enrolment makes it).
  state_of(*t).data.core.agents["bot"] = Json{{"audit_mac_key", crypto::b64encode(key32('a'))}};
  // The agent's key was set only in memory; this save puts it into the core, where the instances
  // opened later find it.
  t->add_entry(make_entry("gitlab"));
  agent_append("get", "github");
  // The human unlock moves the seal over the agent's record.
  t = open();
  t->unlock();
  // The state before the rotation has to verify, or a failure afterwards would prove nothing about
  // the rotation.
  ASSERT_TRUE(verify_vault_audit(*t).ok) << verify_vault_audit(*t).error;

  t->rotate_vault_key();
  // The human record was MACed under a key derived from the first vault key, which the rotation
  // replaces, and the agent's record under the agent's own key. Both must still verify.
  const AuditVerification v = verify_vault_audit(*t);
  EXPECT_TRUE(v.ok) << v.error;
  EXPECT_EQ(v.count, 2);
  auto again = open();
  // A new instance has to verify the old records too, so whatever that takes must be saved with
  // the vault and not just held by the instance that rotated.
  again->unlock();
  EXPECT_TRUE(verify_vault_audit(*again).ok);

  // And a reset after the rotation is MACed under the new key.
  reset_audit(*again);
  EXPECT_TRUE(verify_vault_audit(*again).ok);
}

}  // namespace
