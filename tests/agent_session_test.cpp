// Agent guard and agent sessions: the back-off windows and the guard file;
// authentication step by step (message, audit record or its absence, guard
// effect); listing with URL cleaning, reading, submitting, and how a session
// follows the human's changes to the file.

#include <chrono>
#include <cmath>

#include "support/agent_vault.h"
#include "agents/internal.h"
#include "tarnu/key_slots.h"

using namespace tarnu;
using namespace tarnu::test;

namespace {

double now_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// ---------------------------------------------------------------- guard

class Guard : public ::testing::Test {
 protected:
  TempDir dir;
  std::string vault = dir.file("v.tarnu");
  std::string path = vault + ".agentguard.json";
  AgentGuard guard{vault};
  Json state() { return json_loads(*slurp(path)); }
};

TEST_F(Guard, WindowsDoubleToTheCapAndNeverBeyond) {
  EXPECT_EQ(guard.path(), path);
  const double expected[] = {5, 10, 20, 40, 80, 160, 320, 640, 900, 900};
  for (double want : expected) EXPECT_DOUBLE_EQ(guard.record_failure("bot"), want);
  EXPECT_EQ(state()["bot"]["failures"], 10);
  // However large the count, the window is the cap and the arithmetic holds.
  for (int64_t n : {int64_t{64}, int64_t{1} << 40, std::numeric_limits<int64_t>::max()})
    EXPECT_DOUBLE_EQ(guard.window_for(n), 900.0) << n;
  write_file(path, R"({"bot": {"failures": 9223372036854775807, "not_before": 0, "refusals": 0}})");
  EXPECT_DOUBLE_EQ(guard.record_failure("bot"), 900.0);
  EXPECT_EQ(state()["bot"]["failures"], std::numeric_limits<int64_t>::max());
  EXPECT_LE(guard.backoff_remaining("bot"), 900.0);
  EXPECT_GT(guard.backoff_remaining("bot"), 899.0);
}

TEST_F(Guard, RecordsRefusalsAndResets) {
  // A first failure writes a record with its members in order.
  const double before = now_seconds();
  guard.record_failure("bot");
  const Json rec = state()["bot"];
  std::vector<std::string> members;
  for (const auto& [k, v] : rec.items()) members.push_back(k);
  EXPECT_EQ(members, (std::vector<std::string>{"failures", "not_before", "refusals"}));
  EXPECT_NEAR(rec["not_before"].get<double>(), before + 5.0, 1.0);
  EXPECT_EQ(file_mode(path), 0600);
  EXPECT_TRUE(guard.is_locked("bot"));
  EXPECT_FALSE(guard.is_locked("other"));

  // Refusals count but leave the window alone.
  guard.record_refusal("bot");
  guard.record_refusal("bot");
  EXPECT_EQ(state()["bot"]["not_before"], rec["not_before"]);
  EXPECT_EQ(guard.pop_refusals("bot"), 2);
  EXPECT_EQ(state()["bot"]["refusals"], 0);
  EXPECT_EQ(guard.pop_refusals("bot"), 0);
  guard.reset("bot");
  EXPECT_FALSE(state().contains("bot"));

  // Nothing to pop or reset: the file is not written.
  ::unlink(path.c_str());
  EXPECT_EQ(guard.pop_refusals("ghost"), 0);
  guard.reset("ghost");
  EXPECT_FALSE(slurp(path).has_value());
}

TEST_F(Guard, DamagedOrHostileFilesCannotLockAnIdOutForGood) {
  struct Case {
    const char* text;
    double max_left;
  };
  const double far = now_seconds() + 1e9;
  const std::string far_text = std::to_string(far);
  const std::vector<std::pair<std::string, double>> cases = {
      {"not json", 0.0},
      {"[1, 2]", 0.0},
      {R"({"bot": {"failures": 1, "not_before": ")" + far_text + R"(", "refusals": 0}})", 0.0},  // text
      {R"({"bot": {"failures": 1, "not_before": null}})", 0.0},
      {R"({"bot": 7})", 0.0},
      // A window far in the future (an edited file, a clock set back) is cut to the cap.
      {R"({"bot": {"failures": 1, "not_before": )" + far_text + R"(, "refusals": 0}})", 900.0},
      {R"({"bot": {"failures": 1, "not_before": 1e308, "refusals": 0}})", 900.0},
  };
  for (const auto& [text, max_left] : cases) {
    write_file(path, text);
    const double left = guard.backoff_remaining("bot");
    EXPECT_LE(left, max_left) << text;
    EXPECT_GE(left, max_left == 0.0 ? 0.0 : max_left - 1.0) << text;
  }
  // A damaged file is replaced by the next write.
  write_file(path, "garbage");
  guard.record_failure("bot");
  EXPECT_EQ(state()["bot"]["failures"], 1);
}

// ---------------------------------------------------------------- authentication

class Sessions : public AgentVault {
 protected:
  std::string token;
  void SetUp() override {
    AgentVault::SetUp();
    token = enroll("bot", Json{"list", "get:github", "write"});
  }
  // The token's id with a secret that is not the agent's.
  std::string wrong_secret(const std::string& id) {
    return std::string(_build_token(id, SecretBytes(32, 0x42)).view());
  }
};

// One row per step: what the file (or the guard) looks like, and what the
// attempt must give: the message, the audit record (or none), whether the
// guard counted a failure.
TEST_F(Sessions, AuthenticationStepByStep) {
  const std::string good_vault = *slurp(vault);
  const Json good_doc = doc();
  const Json good_bundle = bundle_of("bot");
  struct Row {
    std::string name;
    std::function<std::string()> prepare;  // returns the token to present
    std::string message;
    std::string author;  // "" with reason "": no record
    std::string reason;
    bool counted;
  };
  const auto with_slot = [&](const std::function<void(Json&)>& edit) {
    Json d = good_doc;
    for (Json& slot : d["slots"])
      if (slot["id"] == "agent:bot") edit(slot);
    put(d);
    return token;
  };
  const std::vector<Row> rows = {
      {"malformed", [&] { return std::string("tnag1.bot.short"); }, "invalid agent token", "unknown",
       "malformed token", false},
      {"missing vault", [&] { ::unlink(vault.c_str()); return token; }, "vault unavailable", "bot",
       "vault missing", true},
      {"not json", [&] { write_file(vault, "{nope"); return token; }, "vault unavailable", "bot", "vault corrupt",
       true},
      {"not a vault", [&] { write_file(vault, R"({"format": "X"})"); return token; }, "vault unavailable", "bot",
       "vault corrupt", true},
      {"older vault", [&] { write_file(vault, R"({"format": "TNVLT", "version": 2})"); return token; },
       "this vault predates Vault v3 — a human must unlock it once to migrate it before agents can use it", "", "",
       false},
      {"unknown agent", [&] { return wrong_secret("ghost"); }, "unknown agent", "ghost", "unknown agent", true},
      {"memory below floor", [&] { return with_slot([](Json& s) { s["memory_cost"] = 16384; }); },
       "agent credential damaged", "bot", "slot damaged", true},
      {"parameter missing", [&] { return with_slot([](Json& s) { s.erase("parallelism"); }); },
       "agent credential damaged", "bot", "slot damaged", true},
      // Above the ceilings: refused before any derivation (this row would
      // otherwise run for hours or take 4 TiB).
      {"time above ceiling", [&] { return with_slot([](Json& s) { s["time_cost"] = 100000000; }); },
       "agent credential damaged", "bot", "slot damaged", true},
      {"memory above ceiling", [&] { return with_slot([](Json& s) { s["memory_cost"] = int64_t{1} << 32; }); },
       "agent credential damaged", "bot", "slot damaged", true},
      // The ceilings of an agent slot: enrolment writes t=3, 64 MiB, p=4, and
      // a slot may ask for twice each and no more. A planted slot at the
      // master slot's ceilings would hold the vault lock for half a minute
      // and take 2 GiB per call; one just above these costs nothing either.
      {"time above the agent ceiling", [&] { return with_slot([](Json& s) { s["time_cost"] = 7; }); },
       "agent credential damaged", "bot", "slot damaged", true},
      {"memory above the agent ceiling", [&] { return with_slot([](Json& s) { s["memory_cost"] = 131073; }); },
       "agent credential damaged", "bot", "slot damaged", true},
      {"lanes above the agent ceiling", [&] { return with_slot([](Json& s) { s["parallelism"] = 9; }); },
       "agent credential damaged", "bot", "slot damaged", true},
      // At the ceilings the derivation runs (it gives another key, so the
      // slot does not open).
      {"at the agent ceilings",
       [&] {
         return with_slot([](Json& s) {
           s["time_cost"] = 6;
           s["memory_cost"] = 131072;
           s["parallelism"] = 8;
         });
       },
       "agent token does not match", "bot", "bad token", true},
      {"salt not base64", [&] { return with_slot([](Json& s) { s["salt"] = "!!"; }); }, "agent credential damaged",
       "bot", "slot damaged", true},
      {"wrong secret", [&] { return wrong_secret("bot"); }, "agent token does not match", "bot", "bad token", true},
      {"no bundle",
       [&] {
         Json d = good_doc;
         d["bundles"].erase("bot");
         put(d);
         return token;
       },
       "agent is disabled, expired or revoked", "bot", "no bundle", false},
      {"bundle damaged",
       [&] {
         Json d = good_doc;
         d["bundles"]["bot"]["ciphertext"] = d["slots"][0]["ciphertext"];
         put(d);
         return token;
       },
       "agent bundle cannot be opened", "bot", "bundle damaged", true},
      {"bundle of another vault",
       [&] {
         Json b = good_bundle;
         b["vault_id"] = std::string(32, 'f');
         forge_bundle("bot", b);
         return token;
       },
       "agent bundle is not valid for this vault", "bot", "bundle mismatch", true},
      {"expired",
       [&] {
         Json b = good_bundle;
         b["expires_at"] = _now() - 1;
         forge_bundle("bot", b);
         return token;
       },
       "agent bot token has expired", "bot", "expired", false},
      {"broken chain",
       [&] {
         std::string text = *slurp(log);
         text.replace(text.find("\"reason\": \"\""), 12, "\"reason\": \"x\"");
         write_file(log, text);
         return token;
       },
       "audit log integrity failure — a human must inspect this vault", "", "", false},
      {"issued head gone",
       [&] {
         Json b = good_bundle;
         b["audit_head"] = std::string(64, 'a');
         forge_bundle("bot", b);
         return token;
       },
       "audit log no longer contains the head this agent was issued against — a human must inspect this vault", "",
       "", false},
  };
  // One good authentication first, so the log has a record to break.
  open_agent_session(vault, token);
  const std::string good_log = *slurp(log);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    write_file(vault, good_vault);
    write_file(log, good_log);
    ::unlink(guard_file.c_str());
    const std::string presented = row.prepare();
    const std::size_t records_before = audit().size();
    try {
      open_agent_session(vault, presented);
      ADD_FAILURE() << "authenticated";
    } catch (const AgentAuthError& e) {
      EXPECT_EQ(e.what(), row.message);
      EXPECT_EQ(dynamic_cast<const AgentLockedError*>(&e), nullptr);
    }
    const std::vector<Json> after = audit();
    if (row.author.empty()) {
      EXPECT_EQ(after.size(), records_before);
    } else {
      ASSERT_EQ(after.size(), records_before + 1);
      const Json& rec = after.back();
      EXPECT_EQ(rec["agent"], row.author);
      EXPECT_EQ(rec["action"], "auth");
      EXPECT_EQ(rec["result"], "deny");
      EXPECT_EQ(rec["reason"], row.reason);
      EXPECT_FALSE(rec.contains("mac"));
    }
    const std::string id = row.author.empty() ? "bot" : row.author;
    EXPECT_EQ(guard_failures(id), row.counted ? 1 : 0);
  }
}

TEST_F(Sessions, BackOffRefusesWithoutDerivingAndIsClearedBySuccessOrHumanUnlock) {
  // A wrong secret opens a 5-second window.
  EXPECT_THROW(open_agent_session(vault, wrong_secret("bot")), AgentAuthError);
  const std::size_t records = audit().size();
  const Json window = guard_state()["bot"];
  const double not_before = window["not_before"].get<double>();
  for (int i = 0; i < 3; ++i) {
    // The seconds left, rounded up, as they stand while the call runs: 5 on
    // a quick machine, fewer where a sanitizer build under load is slow.
    const double from = now_seconds();
    try {
      open_agent_session(vault, token);  // even the right token waits
      ADD_FAILURE();
    } catch (const AgentLockedError& e) {
      const double to = now_seconds();
      const std::string prefix = "agent bot is in progressive backoff — retry in ";
      const std::string text = e.what();
      ASSERT_EQ(text.rfind(prefix, 0), 0u) << text;
      const int shown = std::stoi(text.substr(prefix.size()));
      EXPECT_EQ(text, prefix + std::to_string(shown) + "s");
      EXPECT_LE(shown, 5);
      EXPECT_GE(shown, static_cast<int>(std::ceil(not_before - to)));
      EXPECT_LE(shown, static_cast<int>(std::ceil(not_before - from)));
    }
  }
  EXPECT_EQ(audit().size(), records);  // refusals write no record
  EXPECT_EQ(guard_state()["bot"]["not_before"], window["not_before"]);
  EXPECT_EQ(guard_state()["bot"]["refusals"], 3);

  // A fraction of a second left counts as a whole one (4.6 reads as 5, with
  // room for a slow sanitizer run to reach the check).
  Json g = guard_state();
  g["bot"]["not_before"] = now_seconds() + 4.6;
  write_file(guard_file, dumps(g));
  try {
    open_agent_session(vault, token);
  } catch (const AgentLockedError& e) {
    EXPECT_EQ(std::string(e.what()), "agent bot is in progressive backoff — retry in 5s");
  }

  // The window passes: the success carries the count and clears the record.
  g = guard_state();
  g["bot"]["not_before"] = now_seconds() - 1;
  write_file(guard_file, dumps(g));
  open_agent_session(vault, token);
  EXPECT_EQ(last_audit()["reason"], "4 backoff refusal(s) since last success");
  EXPECT_TRUE(last_audit().contains("mac"));
  EXPECT_FALSE(guard_state().contains("bot"));
  open_agent_session(vault, token);
  EXPECT_EQ(last_audit()["reason"], "");

  // Ids that are not enrolled are throttled alike; a human unlock clears all.
  EXPECT_THROW(open_agent_session(vault, wrong_secret("ghost")), AgentAuthError);
  EXPECT_THROW(open_agent_session(vault, wrong_secret("ghost")), AgentLockedError);
  reopen_human();
  EXPECT_FALSE(slurp(guard_file).has_value());
  EXPECT_THROW(open_agent_session(vault, wrong_secret("ghost")), AgentAuthError);
  EXPECT_EQ(guard_failures("ghost"), 1);
}

TEST_F(Sessions, ExpiryAtTheSecondAndAfter) {
  Json b = bundle_of("bot");
  b["expires_at"] = _now() + 2;  // still valid for this second and the next
  forge_bundle("bot", b);
  AgentSession s = open_agent_session(vault, token);
  b["expires_at"] = _now() - 1;
  forge_bundle("bot", b);
  try {
    s.list_metadata();
    ADD_FAILURE();
  } catch (const AgentAuthError& e) {
    EXPECT_EQ(std::string(e.what()), "agent bot token has expired");
  }
}

// ---------------------------------------------------------------- listing and reading

TEST(AgentUrls, Cleaning) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"https://alice:secret@GitHub.com:8443/login?next=1#top", "https://github.com:8443/login"},
      {"https://example.com:0/x", "https://example.com/x"},
      {"http://EXAMPLE.com", "http://example.com"},
      {"https://[2001:DB8::1]:8080/p?q", "https://[2001:db8::1]:8080/p"},  // brackets kept
      {"https://[::1]/", "https://[::1]/"},
      {"https://example.com:99999/", ""},
      {"https://example.com:http/", ""},
      {"https://[::1/", ""},
      {"example.com/path?x=1", "example.com/path"},
      {"mailto:someone@example.com", "mailto:someone@example.com"},
      {"https://user@host.example/", "https://host.example/"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(_sanitize_url(in), out) << in;
}

TEST_F(Sessions, ListingShowsWhatTheScopesAllowWithCleanUrls) {
  AgentSession s = open_agent_session(vault, token);
  const std::vector<Json> listed = s.list_metadata();
  ASSERT_EQ(listed.size(), 4u);
  EXPECT_EQ(listed[0]["service"], "github");
  EXPECT_EQ(listed[0]["url"], "https://github.com:8443/login");
  std::vector<std::string> members;
  for (const auto& [k, v] : listed[0].items()) members.push_back(k);
  EXPECT_EQ(members, AGENT_METADATA_FIELDS);
  for (const Json& m : listed) {
    EXPECT_FALSE(m.contains("password"));
    EXPECT_FALSE(m.contains("totp_secret"));
  }
  EXPECT_EQ(last_audit()["action"], "list");
  EXPECT_EQ(last_audit()["reason"], "4 entries visible");

  // Without "list", only the entries the get scopes cover.
  const std::string getter = enroll("getter", Json{"get:github"});
  AgentSession g = open_agent_session(vault, getter);
  const std::vector<Json> only = g.list_metadata();
  ASSERT_EQ(only.size(), 1u);
  EXPECT_EQ(only[0]["service"], "github");
  EXPECT_EQ(last_audit()["reason"], "1 entries visible");
}

TEST_F(Sessions, ALargeListingKeepsVaultOrderAndLeavesOutARecordThatDoesNotOpen) {
  // Enough entries that their metadata is opened on two threads: the listing
  // still follows the vault's order, and a record whose metadata does not
  // open is left out where it falls, in either half.
  std::vector<Json> many;
  for (int i = 0; i < 700; ++i) many.push_back(make_entry("svc-" + std::to_string(i), {{"password", "p"}}));
  t->import_entries(many);
  std::vector<std::string> want;
  for (const Json& e : t->unlock()) want.push_back(e["service"].get<std::string>());
  ASSERT_EQ(want.size(), 704u);
  Json d = doc();
  for (std::size_t at : {std::size_t{100}, std::size_t{600}}) {
    std::string ct = d["entries"][at]["meta"]["ciphertext"].get<std::string>();
    ct[0] = ct[0] == 'A' ? 'B' : 'A';
    d["entries"][at]["meta"]["ciphertext"] = ct;
  }
  put(d);
  want.erase(want.begin() + 600);
  want.erase(want.begin() + 100);
  AgentSession s = open_agent_session(vault, token);
  std::vector<std::string> got;
  for (const Json& m : s.list_metadata()) got.push_back(m["service"].get<std::string>());
  EXPECT_EQ(got, want);
  EXPECT_EQ(last_audit()["reason"], "702 entries visible");
}

TEST_F(Sessions, ReadingAndItsDenials) {
  const std::string getter = enroll("getter", Json{"get:github", "get:mail"});
  AgentSession g = open_agent_session(vault, getter);
  Json e = g.get("GitHub");  // any letter case through the bundle's services
  EXPECT_EQ(e["password"], "gh-pw");
  EXPECT_EQ(e["notes"], "n1");
  EXPECT_EQ(e["url"], "https://alice:secret@GitHub.com:8443/login?next=1#top");  // not cleaned here
  EXPECT_FALSE(e.contains("totp_secret"));
  EXPECT_TRUE(e.contains("password_set_at"));
  EXPECT_EQ(last_audit()["service"], "GitHub");  // as asked, not as stored
  EXPECT_EQ(last_audit()["result"], "allow");
  EXPECT_EQ(g.get("mail", std::string("a"))["password"], "mail-a");
  // With a username the match is exact only.
  EXPECT_THROW(g.get("MAIL", std::string("a")), NotFoundError);
  // Out of its get scopes and without "list": not found, never a scope denial.
  try {
    g.get("bank");
    ADD_FAILURE();
  } catch (const NotFoundError& err) {
    EXPECT_EQ(std::string(err.what()), "no entry for service: bank");
  }
  EXPECT_EQ(last_audit()["reason"], "not found");
  EXPECT_TRUE(last_audit().contains("mac"));

  // "list" alone finds the entry and is refused it.
  const std::string lister = enroll("lister", Json{"list"});
  AgentSession l = open_agent_session(vault, lister);
  try {
    l.get("bank");
    ADD_FAILURE();
  } catch (const AgentScopeError& err) {
    EXPECT_EQ(std::string(err.what()), "agent lister has no get scope for bank");
  }
  EXPECT_EQ(last_audit()["reason"], "scope");

  // A secret that no longer opens under the bundle's key.
  Json d = doc();
  Json b = bundle_of("getter");
  const std::string gh = b["services"]["github"].get<std::string>();
  b["targets"][gh]["dek_pw"] = _b64e(crypto::random_key(32));
  forge_bundle("getter", b);
  try {
    g.get("github");
    ADD_FAILURE();
  } catch (const AgentAuthError& err) {
    EXPECT_EQ(std::string(err.what()), "entry cannot be decrypted");
  }
  EXPECT_EQ(last_audit()["reason"], "decrypt failed");
}

// ---------------------------------------------------------------- submitting

TEST_F(Sessions, SubmittedEntriesAreVisibleToTheirSessionOnly) {
  AgentSession s = open_agent_session(vault, token);
  const Json rec = s.add_entry({{"service", "new"}, {"username", "u"}, {"password", "p1"}, {"notes", "nn"},
                                {"url", "https://x:y@new.example/a?b"}, {"totp_secret", "JBSWY3DPEHPK3PXP"},
                                {"id", std::string(32, 'a')}});
  EXPECT_NE(rec["id"], std::string(32, 'a'));  // the id is the session's, not the caller's
  EXPECT_EQ(rec["totp_secret"], "");
  EXPECT_EQ(last_audit()["action"], "add");
  EXPECT_EQ(last_audit()["service"], "new");
  ASSERT_EQ(pending_records().size(), 1u);
  const Json p = pending_records()[0];
  EXPECT_EQ(p["id"], rec["id"]);
  EXPECT_EQ(p["meta"], nullptr);
  EXPECT_EQ(p["totp"], nullptr);
  std::vector<std::string> members;
  for (const auto& [k, v] : p["pending"].items()) members.push_back(k);
  EXPECT_EQ(members, (std::vector<std::string>{"origin_agent", "meta", "dek_pw", "dek_totp", "mac"}));
  // Visible to this session before any unlock, without the TOTP secret.
  const Json got = s.get("new");
  EXPECT_EQ(got["password"], "p1");
  EXPECT_FALSE(got.contains("totp_secret"));
  const std::vector<Json> listed = s.list_metadata();
  EXPECT_EQ(listed.back()["service"], "new");
  EXPECT_EQ(listed.back()["url"], "https://new.example/a");
  // Not to another session of the same agent.
  AgentSession other = open_agent_session(vault, token);
  EXPECT_THROW(other.get("new"), NotFoundError);
}

TEST_F(Sessions, SubmissionRefusals) {
  struct Row {
    std::string name;
    std::function<void()> prepare;
    Json entry;
    std::string message;
    std::string reason;  // "" for no record
  };
  const std::string reader = enroll("reader", Json{"list"});
  const std::vector<Row> rows = {
      {"no service", [] {}, {{"username", "u"}}, "entry service must be non-empty", ""},
      {"empty service", [] {}, {{"service", ""}}, "entry service must be non-empty", ""},
      {"too large metadata", [] {}, {{"service", "big"}, {"url", std::string(70000, 'u')}},
       "entry is too large to submit", ""},
      {"too large secret", [] {}, {{"service", "big"}, {"notes", std::string(70000, 'n')}},
       "entry is too large to submit", ""},
      {"inbox key replaced",
       [&] {
         Json d = doc();
         d["inbox_pub"] = _b64e(crypto::x25519_generate().pub);
         put(d);
       },
       {{"service", "x"}},
       "vault inbox key does not match the bundle — refusing to seal to an unauthenticated key",
       "inbox key mismatch"},
  };
  const std::string good = *slurp(vault);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    write_file(vault, good);
    AgentSession s = open_agent_session(vault, token);
    row.prepare();
    const std::string before = *slurp(vault);
    const std::size_t records = audit().size();
    try {
      s.add_entry(row.entry);
      ADD_FAILURE();
    } catch (const std::exception& e) {
      EXPECT_EQ(e.what(), row.message);
    }
    EXPECT_EQ(*slurp(vault), before);
    if (row.reason.empty()) {
      EXPECT_EQ(audit().size(), records);
    } else {
      EXPECT_EQ(audit().size(), records + 1);
      EXPECT_EQ(last_audit()["reason"], row.reason);
    }
  }
  write_file(vault, good);
  AgentSession r = open_agent_session(vault, reader);
  try {
    r.add_entry({{"service", "x"}});
    ADD_FAILURE();
  } catch (const AgentScopeError& e) {
    EXPECT_EQ(std::string(e.what()), "agent has no write scope");
  }
  EXPECT_EQ(last_audit()["reason"], "no write scope");
}

TEST_F(Sessions, TheSixtyFifthPendingSubmissionIsRefused) {
  AgentSession s = open_agent_session(vault, token);
  for (int i = 0; i < 64; ++i) s.add_entry({{"service", "svc" + std::to_string(i)}, {"password", "p"}});
  const std::string before = *slurp(vault);
  try {
    s.add_entry({{"service", "one-more"}});
    ADD_FAILURE();
  } catch (const AgentAuthError& e) {
    EXPECT_EQ(std::string(e.what()),
              "too many unprocessed agent entries — a human must unlock the vault to process them");
  }
  EXPECT_EQ(last_audit()["reason"], "pending queue full");
  EXPECT_EQ(*slurp(vault), before);
}

// ---------------------------------------------------------------- following the human's changes

TEST_F(Sessions, ASessionFollowsTheFile) {
  AgentSession s = open_agent_session(vault, token);
  EXPECT_EQ(s.get("github")["password"], "gh-pw");
  // A scope change reaches the next call.
  set_agent_scopes(*t, "bot", Json{"get:mail"});
  EXPECT_THROW(s.get("github"), NotFoundError);
  EXPECT_EQ(s.scopes(), (std::vector<std::string>{"get:mail"}));
  // Disabling and revoking: refused, with no record and no guard entry.
  for (const std::function<void()>& change :
       std::vector<std::function<void()>>{[&] { set_agent_enabled(*t, "bot", false); },
                                          [&] { set_agent_enabled(*t, "bot", true); revoke_agent(*t, "bot"); }}) {
    change();
    const std::size_t records = audit().size();
    try {
      s.get("mail");
      ADD_FAILURE();
    } catch (const AgentAuthError& e) {
      EXPECT_EQ(std::string(e.what()), "agent bot is no longer authorized (revoked, disabled or expired)");
    }
    EXPECT_EQ(audit().size(), records);
    EXPECT_FALSE(slurp(guard_file).has_value());
  }
  // Enrolled again: the old session's bundle key opens nothing.
  enroll("bot", Json{"list"});
  try {
    s.list_metadata();
    ADD_FAILURE();
  } catch (const AgentAuthError& e) {
    EXPECT_EQ(std::string(e.what()), "agent bundle cannot be opened");
  }
}

TEST_F(Sessions, EveryRecordASessionWritesVerifiesUnderItsKey) {
  AgentSession s = open_agent_session(vault, token);
  s.list_metadata();
  s.get("github");
  EXPECT_THROW(s.get("nothing-here"), NotFoundError);
  s.add_entry({{"service", "x"}});
  EXPECT_THROW(open_agent_session(vault, wrong_secret("bot")), AgentAuthError);
  reopen_human();
  const AuditVerification v = verify_vault_audit(*t);
  EXPECT_TRUE(v.ok) << v.error;
  EXPECT_EQ(v.count, 6);
}

}  // namespace
