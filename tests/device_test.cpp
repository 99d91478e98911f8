// Device identities, key files, cards and the device registry with its
// revocation record, against real files and plain OpenSSL calls.
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/clock.h"
#include "base/fileio.h"
#include "devices/devices.h"
#include "support/test_util.h"
#include "tarnu/internal.h"

using namespace tarnu;
using namespace tarnu::test;
namespace fs = std::filesystem;

namespace {

// Runs fn and turns the outcome into one string, so a test can compare the exception type and
// message together. Handlers are tried from top to bottom, so a type listed after one of its bases
// would never be reached; std::exception must stay last. A call that succeeds yields "(nothing
// thrown)", which tests also use as an expected value.
template <class Fn>
std::string error_of(Fn&& fn) {
  try {
    fn();
  } catch (const DeviceError& e) {
    return std::string("DeviceError: ") + e.what();
  } catch (const PermissionError& e) {
    return std::string("PermissionError: ") + e.what();
  } catch (const ValueError& e) {
    return std::string("ValueError: ") + e.what();
  } catch (const std::exception& e) {
    return std::string("other: ") + e.what();
  }
  return "(nothing thrown)";
}

// ---- Independent references: OpenSSL called directly ----

Bytes openssl_public(int type, const SecretBytes& priv) {
  // Loads the raw private key through OpenSSL itself, so the public key derived below does not
  // depend on the project's crypto wrapper. The type must be one with raw 32-byte keys, as X25519
  // and Ed25519 are.
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(type, nullptr, priv.data(), priv.size());
  EXPECT_NE(k, nullptr);
  Bytes pub(32);
  // len is read and written by the call: on entry it is the room in pub, on return the number of
  // bytes stored.
  std::size_t len = pub.size();
  EXPECT_EQ(EVP_PKEY_get_raw_public_key(k, pub.data(), &len), 1);
  EVP_PKEY_free(k);
  return pub;
}

// Reference fingerprint: SHA-256 of the input, cut to its first 16 bytes and written as lower-case
// hex in groups of two bytes. That makes 32 digits plus 7 colons, 39 characters in all.
std::string openssl_fingerprint(const Bytes& input) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EXPECT_EQ(EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha256(), nullptr), 1);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    // A colon goes before bytes 2, 4, up to 14, but not before byte 0, so the text neither starts
    // nor ends with one.
    if (i > 0 && i % 2 == 0) out += ':';
    // The high half of the byte comes first: 0xa7 gives 10 and 7, written as "a7".
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

// Joins a and then b. The order matters to callers, because a fingerprint over the same two keys
// swapped is a different one.
Bytes concat(const Bytes& a, const Bytes& b) {
  Bytes out(a);
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// The decoded result is dereferenced without a check, so h must be valid hex; the callers pass
// literals.
Bytes hex_bytes(const std::string& h) { return *crypto::unhex(h); }

// A card with its fingerprint recomputed for whatever keys it was given.
Json card_with(const Bytes& x, const Bytes& e, const std::string& id) {
  Json c = Json::object();
  json_append(c, "format", "TNDEV");
  json_append(c, "version", 1);
  json_append(c, "device_id", id);
  json_append(c, "label", "laptop");
  json_append(c, "x25519_pub", crypto::b64encode(x));
  json_append(c, "ed25519_pub", crypto::b64encode(e));
  // Computed from the very keys passed in, even when they are short or unusable. The card then
  // cannot fail on a fingerprint mismatch, so a refusal must come from the id or from the keys
  // themselves.
  json_append(c, "fingerprint", device_fingerprint(x, e));
  return c;
}

// Sets an environment variable for the length of a scope and puts the former state back at the
// end. A null value removes the variable, which differs from setting it to "". Nested objects for
// one name unwind correctly because they are destroyed in reverse order. The environment belongs
// to the whole process, so this suits single-threaded tests.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    // The old value is copied into a string before setenv runs, since the pointer getenv returns
    // may not survive a change to the environment.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  // A variable that did not exist before is removed again rather than left behind as an empty
  // string.
  ~EnvVar() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  // Only the pointer is kept, and the destructor still uses it, so the name must outlive the
  // object. String literals do.
  const char* name_;
  // Empty optional means the variable was not set at all; an optional holding "" means it was set
  // to nothing.
  std::optional<std::string> old_;
};

}  // namespace

// ---- Fingerprints and identities ----

TEST(DeviceIdentityTest, FingerprintMatchesPlainOpenSslRecomputation) {
  const DeviceIdentity id = DeviceIdentity::generate("laptop");
  // Public keys derived by OpenSSL itself from the raw private keys.
  const Bytes x = openssl_public(EVP_PKEY_X25519, id.x_priv_raw());
  // Each private key goes with its own algorithm id. Both are 32 raw bytes, so swapping them would
  // raise no error and simply give a different public key.
  const Bytes e = openssl_public(EVP_PKEY_ED25519, id.e_priv_raw());
  EXPECT_EQ(x, id.x_pub());
  EXPECT_EQ(e, id.e_pub());
  const std::string expected = openssl_fingerprint(concat(x, e));
  const Json card = id.card();
  EXPECT_EQ(card["fingerprint"], expected);
  EXPECT_EQ(id.fingerprint(), expected);
  EXPECT_EQ(verify_card(card)["fingerprint"], expected);
  // Asserted rather than expected, because the loop below relies on this length. Colons fall at 4,
  // 9, 14, 19, 24, 29 and 34, the indexes with i % 5 == 4; the other places must be lower-case hex
  // digits.
  ASSERT_EQ(expected.size(), 39u);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (i % 5 == 4) EXPECT_EQ(expected[i], ':');
    else EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(expected[i])) && !std::isupper(expected[i]));
  }
  // The X25519 key always comes first.
  EXPECT_NE(device_fingerprint(e, x), expected);
  // The function hashes its arguments in the order given and does not sort them, so putting X25519
  // first is the caller's duty.
  EXPECT_EQ(device_fingerprint(e, x), openssl_fingerprint(concat(e, x)));
}

TEST(DeviceIdentityTest, GeneratedIdentityHasFreshIdAndSignsWithItsKey) {
  const DeviceIdentity a = DeviceIdentity::generate();
  const DeviceIdentity b = DeviceIdentity::generate();
  EXPECT_NE(a.device_id(), b.device_id());
  EXPECT_EQ(a.device_id().size(), 32u);
  EXPECT_EQ(a.label(), "");
  // Allows five seconds either way between creating the identity and reading the clock here, so a
  // slow run does not fail.
  EXPECT_LE(std::abs(a.created_at() - _now()), 5);
  const Bytes sig = a.sign("commit");
  ASSERT_EQ(sig.size(), 64u);
  const std::string msg = "commit";
  EXPECT_TRUE(crypto::ed25519_verify(a.e_pub(), reinterpret_cast<const uint8_t*>(msg.data()),
                                     msg.size(), sig));
  // The same message and signature must fail under the other identity's key. Without this, a
  // verifier that accepted everything would pass the check above.
  EXPECT_FALSE(crypto::ed25519_verify(b.e_pub(), reinterpret_cast<const uint8_t*>(msg.data()),
                                      msg.size(), sig));
}

TEST(DeviceKeyFileTest, SaveWritesOwnerOnlyFileAndCreatesOnlyItsOwnDirectoryPrivate) {
  TempDir dir;
  // An existing directory (a home or working directory) keeps its mode.
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  // Two directory levels are missing here, so save has to create both. The mode checks below cover
  // each one, not just the innermost.
  const std::string path = dir.file("new/sub/device-keys.json");
  const DeviceIdentity id = DeviceIdentity::generate("desk");
  EXPECT_EQ(id.save(path), path);
  EXPECT_EQ(file_mode(path), 0600);
  EXPECT_EQ(file_mode(dir.file("new/sub")), 0700);
  EXPECT_EQ(file_mode(dir.file("new")), 0700);
  EXPECT_EQ(file_mode(dir.path()), 0755);
  // Nothing but the key file is left in its directory.
  std::vector<std::string> names;
  // Listing the directory would reveal a temporary file that save wrote and failed to rename or
  // remove.
  for (const auto& e : fs::directory_iterator(dir.file("new/sub"))) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"device-keys.json"});

  const Json doc = json_loads(*slurp(path));
  std::vector<std::string> keys;
  // The names are collected in document order and compared as a list, so reordering the members of
  // the key file fails this test as much as adding or dropping one.
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"format", "version", "device_id", "label", "created_at",
                                            "x25519_priv", "x25519_pub", "ed25519_priv",
                                            "ed25519_pub", "fingerprint"}));
  EXPECT_EQ(*slurp(path), dumps(doc));  // the default form, no trailing newline
  const DeviceIdentity back = DeviceIdentity::load(path);
  EXPECT_EQ(back.device_id(), id.device_id());
  EXPECT_EQ(back.label(), "desk");
  EXPECT_EQ(back.created_at(), id.created_at());
  EXPECT_EQ(back.fingerprint(), id.fingerprint());
  // The card is built from the keys and label read back from disk, so equality shows that the
  // public side of the identity survived the round trip.
  EXPECT_EQ(back.card(), id.card());

  // Saving into an existing directory of another mode leaves its mode alone.
  ASSERT_EQ(chmod(dir.file("new").c_str(), 0750), 0);
  // This time "new" already exists, so only the file is created and the 0750 set above must
  // remain.
  DeviceIdentity::generate().save(dir.file("new/other.json"));
  EXPECT_EQ(file_mode(dir.file("new")), 0750);
}

TEST(DeviceKeyFileTest, SaveRefusesALinkAtThePath) {
  TempDir dir;
  write_file(dir.file("victim"), "keep me");
  ASSERT_EQ(symlink(dir.file("victim").c_str(), dir.file("keys.json").c_str()), 0);
  // Save must fail outright instead of writing through the link; the check below shows that the
  // link's target kept its content.
  EXPECT_THROW(DeviceIdentity::generate().save(dir.file("keys.json")), FileError);
  EXPECT_EQ(*slurp(dir.file("victim")), "keep me");
}

TEST(DeviceKeyFileTest, DefaultPathHonoursANonEmptyEnvironmentVariable) {
  // Fixes HOME so that the expected default path is the same on each machine. It stays in force
  // for the three cases below.
  EnvVar home("HOME", "/home/someone");
  {
    // Set but empty counts as not set, so the path falls back to the one under HOME.
    EnvVar keys("TARNU_DEVICE_KEYS", "");
    EXPECT_EQ(default_device_keys_path(), "/home/someone/.tarnu/device-keys.json");
  }
  {
    // A non-empty value is returned exactly as written: it is neither made absolute nor placed
    // under HOME.
    EnvVar keys("TARNU_DEVICE_KEYS", "relative/keys.json");
    EXPECT_EQ(default_device_keys_path(), "relative/keys.json");
  }
  EnvVar keys("TARNU_DEVICE_KEYS", nullptr);
  EXPECT_EQ(default_device_keys_path(), "/home/someone/.tarnu/device-keys.json");
}

TEST(DeviceKeyFileTest, LoadRefusesEveryDamagedOrExposedFile) {
  TempDir dir;
  const std::string good_path = dir.file("good.json");
  const DeviceIdentity id = DeviceIdentity::generate();
  id.save(good_path);
  const Json good = json_loads(*slurp(good_path));
  // A well-formed key of the right length that belongs to another private key. Decoding and length
  // checks pass, so only deriving the public key again from the private one can expose it.
  const std::string other_x = crypto::b64encode(crypto::x25519_generate().pub);

  struct Case {
    std::string name;
    // A null function leaves the good document unchanged, which is what the cases about file modes
    // need.
    std::function<Json(Json)> edit;  // applied to the good document
    std::string text;                // used instead when not empty
    int mode;
    std::string expected;  // "" = loads
  };
  // One path serves the whole table because the expected messages about modes contain it.
  const std::string p = dir.file("k.json");
  // Some cases also fix the order of the checks. The version 2 document has an undecodable private
  // key as well, yet it must be reported as an unsupported format, so format and version are
  // judged before the keys.
  const std::vector<Case> cases = {
      {"mode 600", nullptr, "", 0600, ""},
      {"mode 400", nullptr, "", 0400, ""},
      {"mode 640", nullptr, "", 0640,
       "device key file " + p + " is accessible by group/other (mode 640) — refusing to use it; chmod 600 it"},
      {"mode 604", nullptr, "", 0604,
       "device key file " + p + " is accessible by group/other (mode 604) — refusing to use it; chmod 600 it"},
      {"not JSON", nullptr, "{not json", 0600, "device key file is unreadable: "},
      {"a list", nullptr, "[]", 0600, "device key file has an unsupported format"},
      {"version 2 with broken keys",
       [](Json d) { d["version"] = 2; d["x25519_priv"] = "!!"; return d; }, "", 0600,
       "device key file has an unsupported format"},
      {"edited fingerprint",
       [](Json d) { d["fingerprint"] = "0000:0000:0000:0000:0000:0000:0000:0000"; return d; }, "",
       0600, "device key file fingerprint mismatch — file was edited"},
      {"other public key", [&](Json d) { d["x25519_pub"] = other_x; return d; }, "", 0600,
       "device key file is inconsistent: stored public keys do not match the private keys"},
      {"bad base64", [](Json d) { d["ed25519_priv"] = "abc"; return d; }, "", 0600,
       "device key file is malformed: "},
      {"short key", [](Json d) { d["x25519_priv"] = crypto::b64encode(Bytes(16, 1)); return d; },
       "", 0600, "device key file is malformed: "},
      {"no device id", [](Json d) { d.erase("device_id"); return d; }, "", 0600,
       "device key file is malformed: "},
      // A member that is not there is a malformed file, not an edited one.
      {"no x25519_pub", [](Json d) { d.erase("x25519_pub"); return d; }, "", 0600,
       "device key file is malformed: x25519_pub is missing or not base64"},
      {"no ed25519_pub", [](Json d) { d.erase("ed25519_pub"); return d; }, "", 0600,
       "device key file is malformed: ed25519_pub is missing or not base64"},
      {"no fingerprint", [](Json d) { d.erase("fingerprint"); return d; }, "", 0600,
       "device key file is malformed: fingerprint is missing"},
      {"fingerprint not text", [](Json d) { d["fingerprint"] = 7; return d; }, "", 0600,
       "device key file is malformed: fingerprint is missing"},
      {"upper-case device id",
       [](Json d) {
         // Ids are random, so one could consist of digits alone and have no upper-case form. In
         // that case an "A" is appended, giving 33 characters, so the document is malformed either
         // way. An id such as "3f..." simply becomes "3F...".
         std::string upper = d["device_id"];
         for (char& c : upper) c = static_cast<char>(std::toupper(c));
         d["device_id"] = upper + (upper == d["device_id"] ? "A" : "");
         return d;
       },
       "", 0600, "device key file is malformed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the file of the previous case first. The 0400 case leaves one that its owner may not
    // open for writing, so the next write would fail for an ordinary user.
    unlink(p.c_str());
    // Literal text wins when there is any; otherwise the edited document is written, or the good
    // one when there is no edit.
    write_file(p, c.text.empty() ? dumps(c.edit ? c.edit(good) : good) : c.text);
    // The mode is set explicitly after writing, so the umask of the test run cannot change what
    // load sees.
    ASSERT_EQ(chmod(p.c_str(), c.mode), 0);
    const std::string got = error_of([&] { DeviceIdentity::load(p); });
    if (c.expected.empty()) EXPECT_EQ(got, "(nothing thrown)");
    else EXPECT_EQ(got.rfind("DeviceError: " + c.expected, 0), 0u) << got;
  }
  EXPECT_EQ(error_of([&] { DeviceIdentity::load(dir.file("none.json")); }),
            "DeviceError: no device identity at " + dir.file("none.json") +
                " — run device-init first");
  // A link at the key path is not trusted, nor is a FIFO waited on.
  ASSERT_EQ(symlink(good_path.c_str(), dir.file("link.json").c_str()), 0);
  EXPECT_EQ(error_of([&] { DeviceIdentity::load(dir.file("link.json")); }),
            "DeviceError: device key file " + dir.file("link.json") +
                " is a symbolic link — refusing to use it");
  // Opening a FIFO for reading normally blocks until a writer appears. No writer ever comes here,
  // so a load that opened it that way would hang the test instead of failing it.
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
  EXPECT_EQ(error_of([&] { DeviceIdentity::load(dir.file("fifo")); }),
            "DeviceError: device key file " + dir.file("fifo") +
                " is not a regular file — refusing to use it");
}

TEST(DeviceKeyFileTest, ReplacedKeyFileIsKeptUnderANameNoEarlierCopyHolds) {
  TempDir dir;
  const std::string path = dir.file("keys.json");
  // With no file at the path there is nothing to keep, and the result is empty rather than an
  // error.
  EXPECT_EQ(keep_replaced_key_file(path), std::nullopt);
  write_file(path, "first");
  const std::optional<std::string> a = keep_replaced_key_file(path);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->rfind(path + ".replaced-", 0), 0u);
  // The rename puts a new file at the path and does not write into the old one. That is how the
  // copy kept under the first name can go on reading "first" after both replacements below.
  atomic_replace(path, "second");  // as a save replaces it: a new file renamed over
  const std::optional<std::string> b = keep_replaced_key_file(path);
  ASSERT_TRUE(b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(*slurp(*a), "first");
  EXPECT_EQ(*slurp(path), "second");  // still in place until replaced
  atomic_replace(path, "third");
  EXPECT_EQ(*slurp(*a), "first");
  EXPECT_EQ(*slurp(*b), "second");
}

TEST(DeviceKeyFileTest, SameFileSeesThroughSpellingsAndLinks) {
  TempDir dir;
  write_file(dir.file("keys.json"), "k");
  ASSERT_EQ(symlink(dir.file("keys.json").c_str(), dir.file("alias").c_str()), 0);
  EXPECT_TRUE(same_file(dir.file("keys.json"), dir.path() + "/./keys.json"));
  EXPECT_TRUE(same_file(dir.file("alias"), dir.file("keys.json")));
  // card.json does not exist, and a missing path is reported as a different file rather than as an
  // error.
  EXPECT_FALSE(same_file(dir.file("card.json"), dir.file("keys.json")));
}

// ---- Cards ----

TEST(DeviceCardTest, VerifyRefusesEveryMalformedCard) {
  const DeviceIdentity id = DeviceIdentity::generate("laptop");
  const Json good = id.card();
  const Bytes x = id.x_pub(), e = id.e_pub();
  const std::string fid = id.device_id();
  std::string upper = fid;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  // An id made of digits alone has no upper-case form, so its first character is replaced. The
  // length stays 32, which makes the lower-case rule the one that refuses it, not the length rule.
  if (upper == fid) upper[0] = 'A';
  struct Case {
    std::string name;
    Json card;
    std::string expected;
  };
  // Changes one member in a copy of the good card and leaves the fingerprint as it was. Cases that
  // need a matching fingerprint use card_with instead.
  auto with = [&](const char* key, Json v) {
    Json c = good;
    c[key] = std::move(v);
    return c;
  };
  // The expected texts are compared in full, so each case also shows which check spoke first. A
  // wrong id or an undecodable key is reported as such even though the fingerprint may no longer
  // match either.
  const std::vector<Case> cases = {
      {"not an object", Json::array(), "not a device card (format/version not recognized)"},
      {"other format", with("format", "TNPAIR"), "not a device card (format/version not recognized)"},
      {"version 2", with("version", 2), "not a device card (format/version not recognized)"},
      {"short id", with("device_id", "abc"), "device card has a malformed device id"},
      {"no id", [&] { Json c = good; c.erase("device_id"); return c; }(),
       "device card has a malformed device id"},
      {"not hex", with("device_id", std::string(32, 'z')),
       "device card keys are malformed: the device id is not 32 lowercase hex digits"},
      // One device must not get a second record under another spelling.
      {"upper-case id", card_with(x, e, upper),
       "device card keys are malformed: the device id is not 32 lowercase hex digits"},
      {"bad base64", with("x25519_pub", "not base64!"),
       "device card keys are malformed: x25519_pub is missing or not base64"},
      {"missing key", [&] { Json c = good; c.erase("ed25519_pub"); return c; }(),
       "device card keys are malformed: ed25519_pub is missing or not base64"},
      {"short key", card_with(Bytes(31, 9), e, fid), "device card keys have the wrong length"},
      {"fingerprint of other keys",
       with("fingerprint", device_fingerprint(crypto::x25519_generate().pub, e)),
       "device card fingerprint does not match its keys — refuse it"},
      {"no fingerprint", [&] { Json c = good; c.erase("fingerprint"); return c; }(),
       "device card fingerprint does not match its keys — refuse it"},
      // The label is not covered by the fingerprint; 64 characters of two
      // bytes each are within the cap, one more is not.
      {"65-character label", with("label", std::string(65, 'x')),
       "device card label is longer than 64 characters (65) — refuse it"},
      {"label of 5,000 characters", with("label", std::string(5000, 'x')),
       "device card label is longer than 64 characters (5000) — refuse it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of([&] { verify_card(c.card); }), "DeviceError: " + c.expected);
  }
}

TEST(DeviceCardTest, LowOrderX25519KeysAreRefused) {
  // The all-zero key and the other small-order points of Curve25519 (RFC 7748
  // section 6.1 asks that they be rejected): sealing to one gives a secret
  // anyone can compute, and the library refuses the agreement outright.
  const Bytes e = DeviceIdentity::generate().e_pub();
  for (const std::string& h :
       {std::string(64, '0'),
        std::string("0100000000000000000000000000000000000000000000000000000000000000"),
        std::string("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800"),
        std::string("5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157"),
        std::string("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f")}) {
    SCOPED_TRACE(h);
    // Each string is 64 hex digits, so the key passes the length check, and card_with gives it a
    // matching fingerprint. What remains to refuse the card is the low-order check.
    EXPECT_EQ(error_of([&] { verify_card(card_with(hex_bytes(h), e, crypto::uuid4_hex())); }),
              "DeviceError: device card keys are malformed: the X25519 key is a low-order point");
  }
}

TEST(DeviceCardTest, NormalisedRecordRecomputesAndTurnsTheLabelIntoText) {
  const DeviceIdentity id = DeviceIdentity::generate("laptop");
  Json card = id.card();
  const Json rec = verify_card(card);
  std::vector<std::string> keys;
  for (const auto& [k, v] : rec.items()) keys.push_back(k);
  // The normalised record drops format and version and keeps five members in this order.
  EXPECT_EQ(keys, (std::vector<std::string>{"device_id", "label", "x25519_pub", "ed25519_pub",
                                            "fingerprint"}));
  EXPECT_EQ(rec["label"], "laptop");
  // The card still verifies after this edit because the label is not part of the fingerprint. A
  // number becomes its text, while null and a missing label both become the empty string.
  card["label"] = 42;
  EXPECT_EQ(verify_card(card)["label"], "42");
  card["label"] = nullptr;
  EXPECT_EQ(verify_card(card)["label"], "");
  card.erase("label");
  EXPECT_EQ(verify_card(card)["label"], "");
}

// ---- The registry ----

class DeviceRegistry : public ::testing::Test {
 protected:
  void SetUp() override { vault = std::make_unique<Tarnu>(kPassword, "argon2id", dir.file("v.tarnu")); }
  // The refresher is shared by the whole process, so one installed by a test, such as the throwing
  // one below, would otherwise run in later tests too.
  void TearDown() override { set_pin_refresher(nullptr); }
  std::unique_ptr<Tarnu> reopen() {
    // Opens the same file through a second object while the first still exists, so tests can see
    // what was really saved and not just what the first object holds in memory.
    return std::make_unique<Tarnu>(kPassword, "argon2id", dir.file("v.tarnu"));
  }
  std::string sidecar() const { return dir.file("v.tarnu.revocations.json"); }

  // Declared before vault on purpose of order: members are destroyed in reverse, so the vault goes
  // before the directory its file lives in.
  TempDir dir;
  std::unique_ptr<Tarnu> vault;
};

TEST_F(DeviceRegistry, EnrollStoresTheRecordAndRefusesTheSameDeviceTwice) {
  const DeviceIdentity id = DeviceIdentity::generate("laptop");
  const Json rec = enroll_device(*vault, id.card());
  std::vector<std::string> keys;
  for (const auto& [k, v] : rec.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"device_id", "label", "x25519_pub", "ed25519_pub",
                                            "fingerprint", "enrolled_at", "revoked_at"}));
  EXPECT_TRUE(rec["revoked_at"].is_null());
  EXPECT_EQ(error_of([&] { enroll_device(*vault, id.card()); }),
            "DeviceError: device already enrolled: " + id.device_id());
  // The same keys under another id are the same device.
  Json other_id = id.card();
  // The fingerprint covers only the keys, so the card still verifies under the new id. The refusal
  // has to come from comparing its keys with the enrolled records.
  other_id["device_id"] = crypto::uuid4_hex();
  EXPECT_EQ(error_of([&] { enroll_device(*vault, other_id); }),
            "DeviceError: these keys are already enrolled as device " + id.device_id());
  // Saved into the vault file.
  auto again = reopen();
  const std::vector<Json> listed = list_devices(*again);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["device_id"], id.device_id());
  EXPECT_EQ(listed[0]["fingerprint"], id.fingerprint());
  EXPECT_EQ(listed[0]["enrolled_at"], rec["enrolled_at"]);
}

TEST_F(DeviceRegistry, RevocationIsFinalForTheIdAndForTheKeys) {
  const DeviceIdentity a = DeviceIdentity::generate("a");
  const DeviceIdentity b = DeviceIdentity::generate("b");
  enroll_device(*vault, a.card());
  enroll_device(*vault, b.card());
  EXPECT_EQ(error_of([&] { revoke_device(*vault, "0123"); }), "DeviceError: no such device: 0123");
  const Json revoked = revoke_device(*vault, a.device_id());
  ASSERT_TRUE(revoked["revoked_at"].is_number_integer());
  EXPECT_EQ(error_of([&] { revoke_device(*vault, a.device_id()); }),
            "DeviceError: device already revoked: " + a.device_id());
  // Same id with fresh keys: never again.
  const DeviceIdentity fresh = DeviceIdentity::generate();
  // A valid card in itself, with fresh keys and a matching fingerprint. Only the revoked id can
  // cause the refusal, which shows that revocation holds for the id independently of the keys.
  Json same_id = card_with(fresh.x_pub(), fresh.e_pub(), a.device_id());
  EXPECT_EQ(error_of([&] { enroll_device(*vault, same_id); }),
            "DeviceError: this device id was revoked and can never be re-enrolled; the device "
            "must generate a fresh identity (device-init)");
  // Old keys under a new id: never again either.
  Json new_id = a.card();
  new_id["device_id"] = crypto::uuid4_hex();
  EXPECT_EQ(error_of([&] { enroll_device(*vault, new_id); }),
            "DeviceError: these keys belong to revoked device " + a.device_id() +
                " and can never be re-enrolled; the device must generate a fresh identity "
                "(device-init)");
  // The registry keeps both records; only one is active.
  const Json active = active_devices(*vault);
  ASSERT_EQ(active.size(), 1u);
  EXPECT_TRUE(active.contains(b.device_id()));
  const std::vector<Json> all = list_devices(*vault);
  ASSERT_EQ(all.size(), 2u);
  // Ids are random and unrelated to the order of enrolment, so this checks that the list is sorted
  // by id.
  EXPECT_LT(all[0]["device_id"].get<std::string>(), all[1]["device_id"].get<std::string>());
  // The sidecar lists the revocation with the registry's time, owner-only.
  EXPECT_EQ(file_mode(sidecar()), 0600);
  const Json side = json_loads(*slurp(sidecar()));
  EXPECT_EQ(side["format"], "TNREV");
  EXPECT_EQ(side["version"], 1);
  EXPECT_EQ(side["revoked"][a.device_id()]["revoked_at"], revoked["revoked_at"]);
  EXPECT_EQ(side["revoked"][a.device_id()]["fingerprint"], a.fingerprint());
  EXPECT_TRUE(is_revoked(dir.file("v.tarnu"), a.device_id()));
  EXPECT_FALSE(is_revoked(dir.file("v.tarnu"), b.device_id()));
  // And the vault file holds the revocation.
  auto again = reopen();
  EXPECT_EQ(error_of([&] { revoke_device(*again, a.device_id()); }),
            "DeviceError: device already revoked: " + a.device_id());
}

TEST_F(DeviceRegistry, RefusedChangesLeaveTheVaultFileAsItWas) {
  enroll_device(*vault, DeviceIdentity::generate().card());
  // Taken after one successful enrolment, so the comparison below covers a vault that already has
  // a registry.
  const std::string before = *slurp(dir.file("v.tarnu"));
  Json bad = DeviceIdentity::generate().card();
  bad["fingerprint"] = "0000:0000:0000:0000:0000:0000:0000:0000";
  EXPECT_THROW(enroll_device(*vault, bad), DeviceError);
  EXPECT_THROW(revoke_device(*vault, "ffff"), DeviceError);
  EXPECT_EQ(*slurp(dir.file("v.tarnu")), before);
  // A refused revocation must not create the record beside the vault either.
  EXPECT_FALSE(path_exists(sidecar()));
}

TEST_F(DeviceRegistry, AnAgentPrincipalCannotManageDevices) {
  vault->unlock();
  // Set directly in the unlocked state to act as an agent session without going through an agent
  // login.
  state_of(*vault).principal = "agent:bot";
  const DeviceIdentity id = DeviceIdentity::generate();
  const std::string before = *slurp(dir.file("v.tarnu"));
  EXPECT_EQ(error_of([&] { enroll_device(*vault, id.card()); }),
            "PermissionError: agent sessions cannot perform manage devices");
  EXPECT_EQ(error_of([&] { revoke_device(*vault, id.device_id()); }),
            "PermissionError: agent sessions cannot perform manage devices");
  // Reading the list is refused too, not only the calls that change it.
  EXPECT_EQ(error_of([&] { list_devices(*vault); }),
            "PermissionError: agent sessions cannot perform manage devices");
  EXPECT_EQ(*slurp(dir.file("v.tarnu")), before);
}

// ---- The revocation record ----

TEST_F(DeviceRegistry, RevocationRecordReadsMissingAndUnrelatedFilesAsEmpty) {
  const std::string v = dir.file("v.tarnu");
  EXPECT_EQ(revocation_record_path(v), v + ".revocations.json");
  EXPECT_EQ(read_revocations(v), Json::object());
  // An object with no "revoked" member reads as an empty record. It counts as damaged only when it
  // cannot be parsed, is not an object, or holds a "revoked" of the wrong shape, as the next test
  // shows.
  write_file(sidecar(), R"({"something": "else"})");
  EXPECT_EQ(read_revocations(v), Json::object());
  EXPECT_FALSE(is_revoked(v, std::string(32, 'a')));
}

TEST_F(DeviceRegistry, DamagedRevocationRecordFailsClosedAndIsRebuiltNotReplaced) {
  const std::string v = dir.file("v.tarnu");
  const DeviceIdentity a = DeviceIdentity::generate("a");
  const DeviceIdentity b = DeviceIdentity::generate("b");
  enroll_device(*vault, a.card());
  enroll_device(*vault, b.card());
  revoke_device(*vault, a.device_id());
  // Four kinds of damage: text that does not parse, a top level that is not an object, a "revoked"
  // that is not an object, and an entry inside it that is not an object.
  for (const std::string& damage : {std::string("{truncated"), std::string("[1, 2]"),
                                    std::string(R"({"revoked": [1]})"),
                                    std::string(R"({"revoked": {"x": 1}})")}) {
    SCOPED_TRACE(damage);
    write_file(sidecar(), damage);
    EXPECT_TRUE(read_revocation_record(v).damaged);
    // Nobody decides who is revoked from a file that cannot be read.
    EXPECT_EQ(error_of([&] { is_revoked(v, a.device_id()); }).rfind(
                  "DeviceError: the revocation record " + sidecar() + " is damaged", 0),
              0u);
  }
  // Written afresh so that the content looked for in the file moved aside is known.
  write_file(sidecar(), "{truncated");
  // Damage stops the question of who is revoked from being answered, but it must not stop a new
  // revocation. The record is rebuilt from the registry, which is why device a appears in it
  // again.
  revoke_device(*vault, b.device_id());
  // The damaged file was moved aside, and the new file lists every revoked
  // registry record, not only the newest.
  const Json side = read_revocations(v);
  EXPECT_TRUE(side.contains(a.device_id()));
  EXPECT_TRUE(side.contains(b.device_id()));
  std::vector<std::string> aside;
  for (const auto& e : fs::directory_iterator(dir.path()))
    if (e.path().filename().string().rfind("v.tarnu.revocations.json.suspect-", 0) == 0)
      aside.push_back(e.path());
  // Exactly one, because the reads in the loop above must leave a damaged file where it is; only
  // the revocation moves it aside.
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(*slurp(aside[0]), "{truncated");
}

TEST_F(DeviceRegistry, ARevocationWhoseRecordCouldNotBeWrittenSaysSoAndTheRetryWritesIt) {
  const std::string v = dir.file("v.tarnu");
  const DeviceIdentity a = DeviceIdentity::generate();
  enroll_device(*vault, a.card());
  // A dangling link at the record's path makes writing the record fail while the vault file itself
  // stays writable.
  ASSERT_EQ(symlink("/nonexistent/elsewhere", sidecar().c_str()), 0);
  const std::string got = error_of([&] { revoke_device(*vault, a.device_id()); });
  // Only the start and the end of the message are compared, since the reason between the brackets
  // comes from the failed write.
  EXPECT_EQ(got.rfind("DeviceError: device " + a.device_id() +
                          " is revoked in the vault, but the revocation record beside it could "
                          "not be written (",
                      0),
            0u)
      << got;
  EXPECT_NE(got.find(") — run device-revoke again to write it"), std::string::npos);
  ASSERT_EQ(unlink(sidecar().c_str()), 0);
  auto again = reopen();
  // The retry still reports the device as already revoked, but it writes the missing record before
  // doing so, as the last check shows. Throwing before that write would leave the record absent
  // for good.
  EXPECT_EQ(error_of([&] { revoke_device(*again, a.device_id()); }),
            "DeviceError: device already revoked: " + a.device_id());
  EXPECT_TRUE(is_revoked(v, a.device_id()));
}

TEST_F(DeviceRegistry, RecordingMergesWithWhatAReadableFileAlreadyLists) {
  const std::string v = dir.file("v.tarnu");
  // A revocation made from a copy of the vault that this registry no longer
  // remembers (a rolled-back core) stays listed.
  write_file(sidecar(), R"({"format": "TNREV", "version": 1, "revoked": {")" + std::string(32, 'c') +
                            R"(": {"fingerprint": "", "revoked_at": 5}}})");
  // This registry has no device with the id made of "c", so that entry can survive the next write
  // only if the existing file is merged in.
  const DeviceIdentity a = DeviceIdentity::generate();
  enroll_device(*vault, a.card());
  revoke_device(*vault, a.device_id());
  const Json side = read_revocations(v);
  EXPECT_EQ(side[std::string(32, 'c')]["revoked_at"], 5);
  EXPECT_TRUE(side.contains(a.device_id()));
}

// ---- Sync pins ----

TEST_F(DeviceRegistry, PinRefreshFailureAfterASavedChangeIsAWarningNotAnError) {
  EXPECT_EQ(refresh_pins_after_change(*vault), std::nullopt);  // nothing installed yet
  // Stands for a sync state that cannot be read. Enrolling and revoking below must still succeed,
  // and the failure comes back as text from refresh_pins_after_change instead of as an exception.
  set_pin_refresher([](Tarnu&) { throw SyncError("sync state is unreadable"); });
  const DeviceIdentity a = DeviceIdentity::generate();
  enroll_device(*vault, a.card());
  revoke_device(*vault, a.device_id());
  EXPECT_EQ(refresh_pins_after_change(*vault), "sync state is unreadable");
  // Reopening shows that the revocation reached the file although the refresher fails.
  auto again = reopen();
  EXPECT_FALSE(list_devices(*again)[0]["revoked_at"].is_null());
}

// ---- Id prefixes ----

TEST(IdPrefixTest, OnlyAnExactOrUniqueMatchResolves) {
  const std::vector<std::string> ids = {"abcd1111", "abcd2222", "ef00"};
  EXPECT_EQ(resolve_id_prefix(ids, "abcd1", "device"), "abcd1111");
  EXPECT_EQ(resolve_id_prefix(ids, "ef00", "device"), "ef00");
  // A prefix that matches nothing is returned unchanged, so the caller's own lookup reports the
  // unknown id.
  EXPECT_EQ(resolve_id_prefix(ids, "99", "device"), "99");
  EXPECT_EQ(error_of([&] { resolve_id_prefix(ids, "abcd", "device"); }),
            "ValueError: the device id prefix abcd matches 2 devices — give more of the id; "
            "nothing was changed");
  // "ab" is also a prefix of "abc", but an exact match wins, so a full id is never ambiguous.
  EXPECT_EQ(error_of([&] { resolve_id_prefix({"ab", "abc"}, "ab", "device"); }), "(nothing thrown)");
}
