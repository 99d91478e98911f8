// TOTP codes against the published RFC 6238 / RFC 4226 vectors, and the reading
// of stored secrets (bare base32 and otpauth URIs).
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "crypto/crypto.h"
#include "base/errors.h"
#include "totp/totp.h"

using tarnu::ValueError;
using tarnu::totp::_decode_secret;
using tarnu::totp::otpauth_uri;
using tarnu::totp::totp_now;
using tarnu::totp::totp_params;
using tarnu::totp::TotpParams;

namespace {

// base32 of the ASCII text "12345678901234567890", the RFC 6238 SHA-1 seed.
const std::string kRfcSecret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

std::string hex_of(const tarnu::SecretBytes& b) { return tarnu::crypto::hex(b.data(), b.size()); }

TEST(Totp, Rfc6238Sha1VectorsWithEightDigitsAndTheirLastSix) {
  struct Case {
    double time;
    const char* code8;
  };
  const Case cases[] = {{59, "94287082"},         {1111111109, "07081804"},
                        {1111111111, "14050471"}, {1234567890, "89005924"},
                        {2000000000, "69279037"}, {20000000000, "65353130"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.time);
    EXPECT_EQ(totp_now(kRfcSecret, c.time, TotpParams{"SHA1", 8, 30}), c.code8);
    EXPECT_EQ(totp_now(kRfcSecret, c.time), std::string(c.code8).substr(2));
  }
}

TEST(Totp, Rfc4226CountersFollowThirtySecondStepsAndBoundariesStartTheNewStep) {
  // HOTP values for counters 0..9 of the same seed (RFC 4226 appendix D).
  const char* hotp[] = {"755224", "287082", "359152", "969429", "338314",
                        "254676", "287922", "162583", "399871", "520489"};
  for (int counter = 0; counter < 10; ++counter) {
    SCOPED_TRACE(counter);
    EXPECT_EQ(totp_now(kRfcSecret, counter * 30.0), hotp[counter]);       // first second of the step
    EXPECT_EQ(totp_now(kRfcSecret, counter * 30.0 + 29.999), hotp[counter]);  // fraction of its last
  }
}

TEST(Totp, LeadingZerosArePadded) {
  // 1111111109 gives 07081804 with eight digits and 081804 with six.
  EXPECT_EQ(totp_now(kRfcSecret, 1111111109), "081804");
}

TEST(Totp, SecretCleanUpGivesTheSameKey) {
  // Expected bytes from an independent base32 decoder.
  const std::string hello = "48656c6c6f21deadbeef";
  const char* same[] = {"JBSWY3DPEHPK3PXP", "jbswy3dpehpk3pxp", "jbsw y3dp ehpk 3pxp",
                        "  JBSWY3DPEHPK3PXP\n", "\tJBSW Y3DP EHPK 3PXP  "};
  for (const char* s : same) EXPECT_EQ(hex_of(_decode_secret(s)), hello) << s;
  EXPECT_EQ(totp_now("jbsw y3dp ehpk 3pxp", 1767225600), totp_now("JBSWY3DPEHPK3PXP", 1767225600));
}

TEST(Totp, PaddingIsOptionalWhereBase32AllowsIt) {
  struct Case {
    const char* bare;
    const char* padded;
    const char* hex;
  };
  // Lengths leaving remainders 0, 2, 4, 5 and 7 modulo 8.
  const Case cases[] = {{"JBSWY3DPEHPK3PXP", "JBSWY3DPEHPK3PXP", "48656c6c6f21deadbeef"},
                        {"MY", "MY======", "66"},
                        {"MZXW", "MZXW====", "666f"},
                        {"MZXW6", "MZXW6===", "666f6f"},
                        {"MZXW6YQ", "MZXW6YQ=", "666f6f62"}};
  for (const auto& c : cases) {
    EXPECT_EQ(hex_of(_decode_secret(c.bare)), c.hex) << c.bare;
    EXPECT_EQ(hex_of(_decode_secret(c.padded)), c.hex) << c.padded;
  }
}

TEST(Totp, TextsThatAreNotBase32AreRefused) {
  const char* bad[] = {
      "A",                   // remainder 1
      "ABC",                 // remainder 3
      "ABCDEF",              // remainder 6
      "JBSWY3DPEHPK3PX1",    // 1 is not in the alphabet
      "JBSWY3DPEHPK3PX0",    // nor 0
      "JBSWY3DPEHPK3PX8",    // nor 8
      "JBSW=Y3DPEHPK3PXP",   // padding in the middle
      "JBSWY3DPEHPK3PXP========",  // a whole group of padding
      "JBSWY3DP-EHPK3PXP",   // punctuation
      "JBSWY3DPÉHPK3PXP",    // non-ASCII
  };
  for (const char* s : bad) {
    SCOPED_TRACE(s);
    EXPECT_THROW(_decode_secret(s), ValueError);
    EXPECT_THROW(totp_now(s, 59), ValueError);
  }
  try {
    _decode_secret("JBSWY3DPEHPK3PX1");
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()),
              "TOTP secret is not valid base32: it has a character outside A-Z and 2-7");
  }
}

TEST(Totp, EmptySecretDecodesToNoKeyButGivesNoCode) {
  EXPECT_TRUE(_decode_secret("").empty());
  EXPECT_TRUE(_decode_secret("   ").empty());
  // A code from an empty key would be accepted by no server.
  EXPECT_THROW(totp_now("", 59), ValueError);
  EXPECT_THROW(totp_now("otpauth://totp/x?issuer=y", 59), ValueError);
}

TEST(Totp, OtpauthUrisReadTheirSecretParameter) {
  const std::string bare = totp_now(kRfcSecret, 1234567890);
  const std::string uris[] = {
      "otpauth://totp/ACME:bob@example.com?secret=" + kRfcSecret + "&issuer=ACME",
      // Parameters that name the defaults change nothing.
      "otpauth://totp/ACME?secret=" + kRfcSecret + "&digits=6&algorithm=SHA1&period=30",
      // The scheme is matched without regard to case.
      "OTPAUTH://TOTP/ACME?issuer=ACME&secret=" + kRfcSecret,
      // Percent-escapes, "+" as a blank (blanks are then dropped), lower case.
      "otpauth://totp/x?secret=GEZDGNBV%47Y3TQOJQ+gezdgnbvgy3tqojq",
      "otpauth://totp/x?%73ecret=" + kRfcSecret,
      // Empty values are dropped, so the first non-empty secret counts.
      "otpauth://totp/x?secret=&secret=" + kRfcSecret + "&secret=AAAAAAAA",
      // A fragment is not part of the query.
      "otpauth://totp/x?secret=" + kRfcSecret + "#secret=AAAAAAAA&digits=8",
      "  otpauth://totp/x?secret=" + kRfcSecret + "  ",
  };
  for (const auto& uri : uris) EXPECT_EQ(totp_now(uri, 1234567890), bare) << uri;
  EXPECT_EQ(hex_of(_decode_secret("otpauth://totp/x?secret=MY")), "66");
  EXPECT_TRUE(_decode_secret("otpauth://totp/x?issuer=ACME").empty());
  EXPECT_THROW(_decode_secret("otpauth://totp/x?secret=NOT-BASE32"), ValueError);
}

// RFC 6238 appendix B: the SHA-256 seed is 32 bytes, the SHA-512 seed 64, both
// the ASCII digits repeated; every vector has 8 digits and a 30-second step.
TEST(Totp, Rfc6238Sha256AndSha512Vectors) {
  const std::string seed256 = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZA====";
  const std::string seed512 =
      "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNA=";
  struct Case {
    double time;
    const char* sha256;
    const char* sha512;
  };
  const Case cases[] = {{59, "46119246", "90693936"},
                        {1111111109, "68084774", "25091201"},
                        {1111111111, "67062674", "99943326"},
                        {1234567890, "91819424", "93441116"},
                        {2000000000, "90698825", "38618901"},
                        {20000000000, "77737706", "47863826"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.time);
    EXPECT_EQ(totp_now(seed256, c.time, TotpParams{"SHA256", 8, 30}), c.sha256);
    EXPECT_EQ(totp_now(seed512, c.time, TotpParams{"SHA512", 8, 30}), c.sha512);
    // The same through a URI that asks for them.
    EXPECT_EQ(totp_now("otpauth://totp/x?secret=" + seed256 + "&algorithm=SHA256&digits=8", c.time),
              c.sha256);
    EXPECT_EQ(totp_now("otpauth://totp/x?algorithm=sha512&digits=8&secret=" + seed512, c.time),
              c.sha512);
  }
}

// Codes that oathtool (an independent implementation) gives for the same key,
// made with:  oathtool --totp=ALG -d DIGITS -s PERIOD -b -N @1767225600 KEY
TEST(Totp, UriParametersMatchOathtool) {
  struct Case {
    std::string uri;
    const char* code;
  };
  const Case cases[] = {
      {"otpauth://totp/Bank:dave?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZA"
       "&algorithm=SHA256&digits=8&period=60&issuer=Bank",
       "30962343"},
      {"otpauth://totp/Jira:bob?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ&period=60&digits=8", "10680438"},
      {"otpauth://totp/VPN?secret=JBSWY3DPEHPK3PXP&algorithm=SHA256&digits=8&period=60", "81193177"},
      {"otpauth://totp/Bank?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZA%3D%3D%3D%3D"
       "&period=30&digits=8&algorithm=SHA256",
       "83594141"},
      {"otpauth://totp/x?secret=JBSWY3DPEHPK3PXP&algorithm=SHA512&digits=7&period=45", "2265058"},
      {"JBSWY3DPEHPK3PXP", "260025"},
  };
  for (const auto& c : cases) EXPECT_EQ(totp_now(c.uri, 1767225600), c.code) << c.uri;
  // 59 seconds into the minute is still the same 60-second step; 60 is the next.
  const std::string bank = cases[0].uri;
  EXPECT_EQ(totp_now(bank, 1767225659), "30962343");
  EXPECT_EQ(totp_now(bank, 1767225660), "31207750");
}

// The same against oathtool itself, run now, at moments the recorded table
// does not hold (step edges included): skipped, with a message, without it.
TEST(Totp, CodesMatchOathtoolRunNow) {
  if (std::system("command -v oathtool >/dev/null 2>&1") != 0) GTEST_SKIP() << "oathtool is not installed";
  struct Case {
    const char* key;  // base32
    const char* algorithm;
    int digits, period;
  };
  const Case cases[] = {{"JBSWY3DPEHPK3PXP", "SHA1", 6, 30},
                        {"GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ", "SHA1", 8, 60},
                        {"GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZA", "SHA256", 8, 60},
                        {"JBSWY3DPEHPK3PXP", "SHA512", 7, 45}};
  const int64_t moments[] = {1, 59, 60, 1111111109, 1767225599, 1767225600, 2000000000};
  for (const Case& c : cases)
    for (int64_t t : moments) {
      std::string lower = c.algorithm;
      for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      const std::string cmd = std::string("oathtool --totp=") + lower + " -d " + std::to_string(c.digits) +
                              " -s " + std::to_string(c.period) + " -b -N @" + std::to_string(t) + " " + c.key;
      FILE* pipe = popen(cmd.c_str(), "r");
      ASSERT_NE(pipe, nullptr);
      char buf[64] = {};
      const bool read = std::fgets(buf, sizeof buf, pipe) != nullptr;
      ASSERT_EQ(pclose(pipe), 0) << cmd;
      ASSERT_TRUE(read) << cmd;
      std::string expected(buf);
      while (!expected.empty() && (expected.back() == '\n' || expected.back() == '\r')) expected.pop_back();
      const std::string uri = std::string("otpauth://totp/x?secret=") + c.key + "&algorithm=" + c.algorithm +
                              "&digits=" + std::to_string(c.digits) + "&period=" + std::to_string(c.period);
      EXPECT_EQ(totp_now(uri, static_cast<double>(t)), expected) << cmd;
    }
}

TEST(Totp, ParametersOfAStoredSecret) {
  struct Case {
    std::string secret;
    TotpParams params;
  };
  const Case cases[] = {
      {"JBSWY3DPEHPK3PXP", {"SHA1", 6, 30}},
      {"otpauth://totp/x?secret=JBSWY3DPEHPK3PXP", {"SHA1", 6, 30}},
      {"otpauth://totp/x?secret=JBSWY3DPEHPK3PXP&digits=8&period=60", {"SHA1", 8, 60}},
      {"otpauth://totp/x?secret=JBSWY3DPEHPK3PXP&algorithm=sha-256&digits=7", {"SHA256", 7, 30}},
      {"otpauth://totp/x?algorithm=SHA512&secret=JBSWY3DPEHPK3PXP&algorithm=MD5", {"SHA512", 6, 30}},
      // An empty value is no value.
      {"otpauth://totp/x?secret=JBSWY3DPEHPK3PXP&digits=&period=", {"SHA1", 6, 30}},
  };
  for (const auto& c : cases) EXPECT_EQ(totp_params(c.secret), c.params) << c.secret;

  // A code the service would not accept is worse than no code.
  const std::string refused[] = {
      "otpauth://totp/x?secret=JBSWY3DPEHPK3PXP&digits=5",
      "otpauth://totp/x?secret=JBSWY3DPEHPK3PXP&digits=9",
      "otpauth://totp/x?secret=JBSWY3DPEHPK3PXP&digits=eight",
      "otpauth://totp/x?secret=JBSWY3DPEHPK3PXP&digits=-6",
      "otpauth://totp/x?secret=JBSWY3DPEHPK3PXP&period=0",
      "otpauth://totp/x?secret=JBSWY3DPEHPK3PXP&period=86401",
      "otpauth://totp/x?secret=JBSWY3DPEHPK3PXP&period=99999999999999999999",
      "otpauth://totp/x?secret=JBSWY3DPEHPK3PXP&algorithm=MD5",
      "otpauth://hotp/x?secret=JBSWY3DPEHPK3PXP&counter=1",
  };
  for (const auto& s : refused) {
    EXPECT_THROW(totp_params(s), ValueError) << s;
    EXPECT_THROW(totp_now(s, 59), ValueError) << s;
  }
  EXPECT_THROW(totp_now("JBSWY3DPEHPK3PXP", 59, TotpParams{"SHA1", 10, 30}), ValueError);
}

TEST(Totp, UriBuiltFromSeparateFieldsGivesTheSameCodes) {
  const TotpParams p{"SHA256", 8, 60};
  const std::string uri = otpauth_uri("Legacy VPN:eve", "jbsw y3dp ehpk 3pxp", p);
  EXPECT_EQ(uri, "otpauth://totp/Legacy%20VPN%3Aeve?secret=JBSWY3DPEHPK3PXP&algorithm=SHA256&digits=8&period=60");
  EXPECT_EQ(totp_params(uri), p);
  EXPECT_EQ(totp_now(uri, 1767225600), "81193177");
  EXPECT_EQ(otpauth_uri("x", "JBSWY3DPEHPK3PXP", TotpParams{}), "otpauth://totp/x?secret=JBSWY3DPEHPK3PXP");
  // A hostile key field cannot smuggle in a parameter.
  EXPECT_EQ(totp_params(otpauth_uri("x", "JBSW&digits=8", TotpParams{})), TotpParams{});
}

TEST(Totp, TimeBeforeTheEpochIsRefused) {
  EXPECT_THROW(totp_now(kRfcSecret, -1), ValueError);
}

TEST(Totp, CurrentTimeIsUsedWhenNoneIsGiven) {
  // Compare with the explicit clock, allowing for a step change in between.
  const double now = static_cast<double>(time(nullptr));
  const std::string code = totp_now(kRfcSecret);
  EXPECT_TRUE(code == totp_now(kRfcSecret, now) || code == totp_now(kRfcSecret, now + 30)) << code;
  EXPECT_EQ(code.size(), 6u);
}

}  // namespace
