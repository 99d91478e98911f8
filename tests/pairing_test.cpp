// Pairing targets: identities and key files, payloads, scopes, expiry and the
// pairing registry.
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/clock.h"
#include "devices/pairings.h"
#include "support/test_util.h"
#include "tarnu/internal.h"

using namespace tarnu;
using namespace tarnu::test;

namespace {

// Exercises pairing from key creation to revocation, comparing exact error texts so that both the
// refusal and its reason are pinned. Generated identities are saved and reloaded as key files or
// turned into payloads, which verify_payload checks and enroll_pairing stores in a vault. The
// scope, expiry and activity rules are tested as plain calls without a vault, while the registry
// tests share a fixture that opens a fresh vault file for each test. Expected failures pass
// through one helper that turns the thrown exception into a string prefixed with its kind, so a
// wrong exception type fails as clearly as a wrong message.
template <class Fn>
std::string error_of(Fn&& fn) {
  // Handlers are tried in order, so the general std::exception one has to stay last; placed first
  // it would also catch types derived from it and lose their prefix.
  try {
    fn();
  } catch (const PairingError& e) {
    return std::string("PairingError: ") + e.what();
  } catch (const PermissionError& e) {
    return std::string("PermissionError: ") + e.what();
  } catch (const std::exception& e) {
    return std::string("other: ") + e.what();
  }
  // A call that wrongly succeeds yields this text, which matches no expected message, so the
  // comparison fails and says why.
  return "(nothing thrown)";
}

// Recomputes the fingerprint straight through OpenSSL, so the tests don't compare the library with
// itself. The first 16 digest bytes give 32 hex digits, cut into 8 groups of 4 and joined by 7
// colons, 39 characters in all.
std::string openssl_fingerprint(const Bytes& input) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EXPECT_EQ(EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha256(), nullptr), 1);
  std::string hex = crypto::hex(digest, 16), out;
  for (std::size_t i = 0; i < hex.size(); i += 4) out += (i ? ":" : "") + hex.substr(i, 4);
  return out;
}

// Builds a payload around any key bytes and id without checking them. The fingerprint is computed
// from the key passed in, so it agrees even with a bad key, and a refusal then comes from the id
// or the key itself.
Json payload_with(const Bytes& x, const std::string& id, const Json& type = "export") {
  Json p = Json::object();
  json_append(p, "format", "TNPAIR");
  json_append(p, "version", 1);
  json_append(p, "target_id", id);
  json_append(p, "label", "nas");
  json_append(p, "type", type);
  json_append(p, "x25519_pub", crypto::b64encode(x));
  json_append(p, "fingerprint", pairing_fingerprint(x));
  return p;
}

// Holds just the three members that the activity cases vary; nullptr becomes JSON null, meaning
// not revoked or no expiry.
Json record(bool enabled, const Json& revoked_at, const Json& expires_at) {
  return Json{{"enabled", enabled}, {"revoked_at", revoked_at}, {"expires_at", expires_at}};
}

}  // namespace

TEST(PairingIdentityTest, FingerprintIsSha256OfThePublicKeyGrouped) {
  const PairingTargetIdentity t = PairingTargetIdentity::generate("cloud-folder", "nas");
  EXPECT_EQ(t.fingerprint(), openssl_fingerprint(t.x_pub()));
  EXPECT_EQ(t.fingerprint().size(), 39u);
  const Json p = t.payload();
  // Comparing the collected names as a vector checks their order as well as their presence.
  std::vector<std::string> keys;
  for (const auto& [k, v] : p.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"format", "version", "target_id", "label", "type",
                                            "x25519_pub", "fingerprint"}));
  EXPECT_EQ(p["type"], "cloud-folder");
  EXPECT_EQ(verify_payload(p)["fingerprint"], t.fingerprint());
  EXPECT_EQ(error_of([] { PairingTargetIdentity::generate("printer"); }),
            "PairingError: unknown pairing type 'printer' — allowed: device, cloud-folder, export");
}

TEST(PairingIdentityTest, KeyFileRoundTripsAndIsRefusedWhenExposedOrEdited) {
  TempDir dir;
  const std::string path = dir.file("sub/target.json");
  const PairingTargetIdentity t = PairingTargetIdentity::generate("device", "nas");
  t.save(path);
  // Snapshot of the untouched file, taken before the edits below pile up in doc.
  const Json good_file = json_loads(*slurp(path));
  EXPECT_EQ(file_mode(path), 0600);
  EXPECT_EQ(file_mode(dir.file("sub")), 0700);
  const PairingTargetIdentity back = PairingTargetIdentity::load(path);
  EXPECT_EQ(back.payload(), t.payload());
  EXPECT_EQ(back.x_priv_raw(), t.x_priv_raw());

  Json doc = json_loads(*slurp(path));
  doc["type"] = "anything at all";  // not checked when loading
  // The load that follows can succeed only if the rewritten file is still closed to group and
  // others.
  write_file(path, dumps(doc));
  EXPECT_EQ(PairingTargetIdentity::load(path).target_type(), "anything at all");

  // ASSERT ends the test here if chmod fails, since the next check would otherwise run against the
  // wrong mode.
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  EXPECT_EQ(error_of([&] { PairingTargetIdentity::load(path); }),
            "PairingError: pairing key file " + path +
                " is accessible by group/other (mode 644) — refusing to use it; chmod 600 it");
  // Restores the private mode so that the later refusals come from the file's contents; left at
  // 644, the file could be refused for its mode instead.
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  // A well-formed key from another pair: it decodes correctly, so what is left to catch is that it
  // doesn't belong to the stored private key.
  doc["x25519_pub"] = crypto::b64encode(crypto::x25519_generate().pub);
  write_file(path, dumps(doc));
  EXPECT_EQ(error_of([&] { PairingTargetIdentity::load(path); }),
            "PairingError: pairing key file is inconsistent: stored public key or fingerprint "
            "does not match the private key");
  // A member that is not there is a malformed file, not an edited one.
  for (const auto& [member, message] : {std::pair<std::string, std::string>{"x25519_pub", "x25519_pub is missing or not base64"},
                                        {"fingerprint", "fingerprint is missing"}}) {
    SCOPED_TRACE(member);
    // Starts from the snapshot and not from doc, which now holds the foreign key, so the missing
    // member is the one fault in the file.
    Json missing = good_file;
    missing.erase(member);
    write_file(path, dumps(missing));
    EXPECT_EQ(error_of([&] { PairingTargetIdentity::load(path); }),
              "PairingError: pairing key file is malformed: " + message);
  }
  // doc still carries the foreign public key, yet the format error is expected, so the version is
  // checked before the keys are compared.
  doc["version"] = 3;
  write_file(path, dumps(doc));
  EXPECT_EQ(error_of([&] { PairingTargetIdentity::load(path); }),
            "PairingError: pairing key file has an unsupported format");
  write_file(path, "nope");
  // The text after the prefix depends on the parser, so it isn't compared. With position 0, rfind
  // can match only at the very start and returns 0 or npos.
  EXPECT_EQ(error_of([&] { PairingTargetIdentity::load(path); }).rfind(
                "PairingError: pairing key file is unreadable: ", 0),
            0u);
  EXPECT_EQ(error_of([&] { PairingTargetIdentity::load(dir.file("none")); }),
            "PairingError: no pairing target key at " + dir.file("none"));
}

TEST(PairingChecksTest, ScopesAreNormalisedDeduplicatedAndSorted) {
  // Trimming and lower-casing come before duplicates are dropped: \" Push \" and \"push\" both
  // become \"push\", so three entries shrink to two.
  EXPECT_EQ(pairing::validate_scopes(Json::array({" Push ", "push", "EXPORT"})), Json::array({"export", "push"}));
  EXPECT_EQ(pairing::validate_scopes(Json::array({"pull", "push", "export"})),
            Json::array({"export", "pull", "push"}));
  struct Case {
    Json scopes;
    std::string expected;
  } cases[] = {
      {Json::array(), "a pairing needs at least one scope"},
      {nullptr, "a pairing needs at least one scope"},
      {Json::array({"read"}), "unknown pairing scope 'read' — allowed: push, pull, export"},
      {Json::array({"push", ""}), "unknown pairing scope '' — allowed: push, pull, export"},
  };
  // An empty list and null share one message, while an empty string counts as an unknown scope.
  // The dumped input identifies the failing case.
  for (const Case& c : cases)
    EXPECT_EQ(error_of([&] { pairing::validate_scopes(c.scopes); }), "PairingError: " + c.expected)
        << c.scopes.dump();
}

TEST(PairingChecksTest, ExpiryMustBeAWholeNumberOfAtLeastOneDay) {
  // Null passes through as null and stands for no expiry; 1 is the smallest accepted number.
  EXPECT_TRUE(pairing::_validate_expires_days(nullptr).is_null());
  EXPECT_EQ(pairing::_validate_expires_days(1), 1);
  for (const Json& bad : {Json(0), Json(-3)})
    EXPECT_EQ(error_of([&] { pairing::_validate_expires_days(bad); }),
              "PairingError: expiry must be at least 1 day — omit the flag for no expiry");
  // These fail on type, not on range: true isn't taken as 1, 1.5 isn't rounded and the string
  // \"7\" isn't parsed.
  for (const Json& bad : {Json(true), Json(1.5), Json("7")})
    EXPECT_EQ(error_of([&] { pairing::_validate_expires_days(bad); }),
              "PairingError: expiry must be a whole number of days or unset");
}

TEST(PairingChecksTest, VerifyPayloadRefusesEveryMalformedPayload) {
  const PairingTargetIdentity t = PairingTargetIdentity::generate();
  const Json good = t.payload();
  const std::string id = t.target_id();
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  // An id made up entirely of digits has no letter to raise and would still be valid, so its first
  // digit is replaced: one starting \"12\" would start \"A2\". The length stays the same, leaving
  // the letter case as the fault.
  if (upper == id) upper[0] = 'A';
  // Copies the good payload and replaces one member. The fingerprint isn't recomputed, so cases
  // that need a different key with a matching fingerprint use payload_with instead.
  auto with = [&](const char* key, Json v) {
    Json p = good;
    p[key] = std::move(v);
    return p;
  };
  Json printer_with_bad_key = with("type", "printer");
  printer_with_bad_key["x25519_pub"] = "???";
  struct Case {
    std::string name;
    Json payload;
    std::string expected;
  };
  // Some rows reveal the order of checks or sit on a limit. The 33-byte key comes with its own
  // matching fingerprint, so its length is what gets refused, and the 65-character label is one
  // over the limit of 64.
  const std::vector<Case> cases = {
      {"not an object", "TNPAIR", "not a pairing payload (format/version not recognized)"},
      {"device card", with("format", "TNDEV"), "not a pairing payload (format/version not recognized)"},
      {"short id", with("target_id", "12"), "pairing payload has a malformed target id"},
      // The type is refused before the key is looked at.
      {"printer", printer_with_bad_key, "pairing payload has an unknown type 'printer'"},
      {"no type", [&] { Json p = good; p.erase("type"); return p; }(),
       "pairing payload has an unknown type None"},
      {"upper-case id", payload_with(t.x_pub(), upper),
       "pairing payload key is malformed: the target id is not 32 lowercase hex digits"},
      {"bad base64", with("x25519_pub", "%%"),
       "pairing payload key is malformed: x25519_pub is missing or not base64"},
      {"long key", payload_with(Bytes(33, 7), id), "pairing payload key has the wrong length"},
      {"all-zero key", payload_with(Bytes(32, 0), id),
       "pairing payload key is malformed: the X25519 key is a low-order point"},
      {"other fingerprint", with("fingerprint", pairing_fingerprint(crypto::x25519_generate().pub)),
       "pairing payload fingerprint does not match its key — refuse it"},
      {"65-character label", with("label", std::string(65, 'x')),
       "pairing payload label is longer than 64 characters (65) — refuse it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of([&] { verify_payload(c.payload); }), "PairingError: " + c.expected);
  }
  // A label that isn't a string is accepted and converted to text: 7 comes back as \"7\".
  Json numbered = with("label", 7);
  EXPECT_EQ(verify_payload(numbered)["label"], "7");
}

TEST(PairingChecksTest, ActiveMeansEnabledUnrevokedAndNotPastItsExpiry) {
  // The current time is passed in as a fixed value, so the boundary cases don't depend on the
  // clock.
  const int64_t t = 1'800'000'000;
  EXPECT_TRUE(pairing_active(record(true, nullptr, nullptr), t));
  EXPECT_TRUE(pairing_active(record(true, nullptr, t), t));  // the very second it expires
  // Together with the line above this fixes the boundary: a record expiring at t is active at t
  // and inactive one second later.
  EXPECT_FALSE(pairing_active(record(true, nullptr, t), t + 1));
  EXPECT_FALSE(pairing_active(record(false, nullptr, nullptr), t));
  // The enabled flag is still true here, so a revocation time is enough by itself to make a record
  // inactive.
  EXPECT_FALSE(pairing_active(record(true, t - 5, nullptr), t));
  EXPECT_FALSE(pairing_active(Json{{"revoked_at", nullptr}}, t));  // no enabled flag
  // An expiry that isn't a number counts as inactive instead of as no expiry, and a null record
  // gives false without throwing.
  EXPECT_FALSE(pairing_active(record(true, nullptr, "soon"), t));
  EXPECT_FALSE(pairing_active(nullptr, t));
}

// Gives each test its own vault file in a temporary directory; tests also read that file directly
// to see what was written.
class PairingRegistry : public ::testing::Test {
 protected:
  void SetUp() override { vault = std::make_unique<Tarnu>(kPassword, "argon2id", dir.file("v.tarnu")); }
  // Declared before the vault because members are destroyed in reverse order: the vault goes
  // first, while its directory object still exists.
  TempDir dir;
  std::unique_ptr<Tarnu> vault;
};

TEST_F(PairingRegistry, EnrollStoresScopesAndExpiryAndRefusesKnownTargets) {
  const PairingTargetIdentity t = PairingTargetIdentity::generate("device", "nas");
  const Json rec = enroll_pairing(*vault, t.payload(), Json::array({"Push", "export"}), 1);
  std::vector<std::string> keys;
  for (const auto& [k, v] : rec.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"target_id", "label", "type", "x25519_pub", "fingerprint",
                                            "scopes", "enrolled_at", "expires_at", "enabled",
                                            "revoked_at"}));
  EXPECT_EQ(rec["scopes"], Json::array({"export", "push"}));
  // Compared with the record's own enrolment time, not a second clock reading, so a slow run can't
  // break it. One day adds 86400 seconds.
  EXPECT_EQ(rec["expires_at"].get<int64_t>(), rec["enrolled_at"].get<int64_t>() + 86400);
  EXPECT_EQ(rec["enabled"], true);
  EXPECT_EQ(error_of([&] { enroll_pairing(*vault, t.payload(), Json::array({"pull"})); }),
            "PairingError: target already paired: " + t.target_id());
  // Same key under a new random id, which shows that duplicates are found by key as well as by id.
  Json moved = payload_with(t.x_pub(), crypto::uuid4_hex());
  EXPECT_EQ(error_of([&] { enroll_pairing(*vault, moved, Json::array({"pull"})); }),
            "PairingError: this key is already paired as target " + t.target_id());
  // Checks run in order, before anything is written: expiry, payload, scopes.
  const std::string before = *slurp(dir.file("v.tarnu"));
  const PairingTargetIdentity u = PairingTargetIdentity::generate();
  // The three calls carry three, two and one faults in turn. Each message names the earliest
  // failing check, and that is how the order is proved.
  EXPECT_EQ(error_of([&] { enroll_pairing(*vault, "junk", Json::array({"nope"}), 0); }),
            "PairingError: expiry must be at least 1 day — omit the flag for no expiry");
  EXPECT_EQ(error_of([&] { enroll_pairing(*vault, "junk", Json::array({"nope"})); }),
            "PairingError: not a pairing payload (format/version not recognized)");
  EXPECT_EQ(error_of([&] { enroll_pairing(*vault, u.payload(), Json::array({"nope"})); }),
            "PairingError: unknown pairing scope 'nope' — allowed: push, pull, export");
  EXPECT_EQ(*slurp(dir.file("v.tarnu")), before);
  const Json none = enroll_pairing(*vault, u.payload(), Json::array({"pull"}));
  EXPECT_TRUE(none["expires_at"].is_null());
  // A second vault object opened on the same file sees both enrolments, so they reached the disk
  // and not just the first object's memory.
  Tarnu again(kPassword, "argon2id", dir.file("v.tarnu"));
  EXPECT_EQ(list_pairings(again).size(), 2u);
}

TEST_F(PairingRegistry, DisableEnableAndRevoke) {
  const PairingTargetIdentity t = PairingTargetIdentity::generate();
  const std::string id = t.target_id();
  enroll_pairing(*vault, t.payload(), Json::array({"push", "pull"}));
  EXPECT_EQ(active_pairings(*vault).size(), 1u);
  EXPECT_EQ(active_pairings(*vault, "export").size(), 0u);  // active, but without the scope
  EXPECT_EQ(active_pairings(*vault, "pull").size(), 1u);

  EXPECT_EQ(set_pairing_enabled(*vault, id, false)["enabled"], false);
  EXPECT_EQ(active_pairings(*vault).size(), 0u);
  // The record returned by enrolment has no \"active\" member; the listing supplies it, and here
  // it follows the enabled flag down and back up.
  const Json row = list_pairings(*vault)[0];
  EXPECT_EQ(row["enabled"], false);
  EXPECT_EQ(row["active"], false);
  EXPECT_EQ(set_pairing_enabled(*vault, id, true)["enabled"], true);
  EXPECT_EQ(list_pairings(*vault)[0]["active"], true);

  EXPECT_EQ(error_of([&] { revoke_pairing(*vault, "abc"); }), "PairingError: no such pairing target: abc");
  EXPECT_EQ(error_of([&] { set_pairing_enabled(*vault, "abc", true); }),
            "PairingError: no such pairing target: abc");
  // Revoking also clears the enabled flag. Unlike disabling, it can't be undone: the calls below
  // refuse a second revoke, re-enabling and a new enrolment.
  const Json revoked = revoke_pairing(*vault, id);
  EXPECT_TRUE(revoked["revoked_at"].is_number_integer());
  EXPECT_EQ(revoked["enabled"], false);
  EXPECT_EQ(error_of([&] { revoke_pairing(*vault, id); }),
            "PairingError: pairing target already revoked: " + id);
  EXPECT_EQ(error_of([&] { set_pairing_enabled(*vault, id, true); }),
            "PairingError: a revoked pairing cannot be re-enabled — enroll a fresh target "
            "identity instead");
  EXPECT_EQ(error_of([&] { enroll_pairing(*vault, t.payload(), Json::array({"push"})); }),
            "PairingError: this target id was revoked and can never be re-enrolled; the target "
            "must generate a fresh identity (pairing-keygen)");
  // Its old key under a new id is the same target.
  Json moved = payload_with(t.x_pub(), crypto::uuid4_hex());
  // The message names the original id, not the new one in the payload, because the match is made
  // on the key.
  EXPECT_EQ(error_of([&] { enroll_pairing(*vault, moved, Json::array({"push"})); }),
            "PairingError: this key belongs to revoked pairing target " + id +
                " and can never be re-enrolled; the target must generate a fresh identity "
                "(pairing-keygen)");
  EXPECT_EQ(list_pairings(*vault).size(), 1u);  // never removed
  EXPECT_EQ(active_pairings(*vault).size(), 0u);
  // No revocation record is written for pairings.
  EXPECT_FALSE(slurp(dir.file("v.tarnu.revocations.json")));
}

TEST_F(PairingRegistry, AnAgentPrincipalCannotManagePairings) {
  vault->unlock();
  // Sets the principal directly on the vault's internal state, so the test needs no real agent
  // session.
  state_of(*vault).principal = "agent:bot";
  const PairingTargetIdentity t = PairingTargetIdentity::generate();
  EXPECT_EQ(error_of([&] { enroll_pairing(*vault, t.payload(), Json::array({"push"})); }),
            "PermissionError: agent sessions cannot perform manage pairings");
  // Reading the list is refused too, not just changing it.
  EXPECT_EQ(error_of([&] { list_pairings(*vault); }),
            "PermissionError: agent sessions cannot perform manage pairings");
  // The enrolment above was refused, so this id isn't in the registry. Getting the permission
  // error instead of \"no such pairing target\" shows that the principal is checked before the
  // lookup.
  EXPECT_EQ(error_of([&] { revoke_pairing(*vault, t.target_id()); }),
            "PermissionError: agent sessions cannot perform manage pairings");
}
