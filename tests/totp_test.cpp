// TOTP codes against the published RFC 6238 / RFC 4226 vectors, and the reading
// of stored secrets (bare base32 and otpauth URIs).
#include <gtest/gtest.h>

#include "crypto/crypto.h"
#include "base/errors.h"
#include "totp/totp.h"

using tarnu::ValueError;
using tarnu::totp::_decode_secret;
using tarnu::totp::totp_now;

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
    EXPECT_EQ(totp_now(kRfcSecret, c.time, 30, 8), c.code8);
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

TEST(Totp, OtpauthUrisUseOnlyTheirSecretParameter) {
  const std::string bare = totp_now(kRfcSecret, 1234567890);
  const std::string uris[] = {
      "otpauth://totp/ACME:bob@example.com?secret=" + kRfcSecret + "&issuer=ACME",
      // digits, algorithm and period in the URI change nothing.
      "otpauth://totp/ACME?secret=" + kRfcSecret + "&digits=8&algorithm=SHA256&period=60",
      // The scheme is matched without regard to case.
      "OTPAUTH://TOTP/ACME?issuer=ACME&secret=" + kRfcSecret,
      // Percent-escapes, "+" as a blank (blanks are then dropped), lower case.
      "otpauth://totp/x?secret=GEZDGNBV%47Y3TQOJQ+gezdgnbvgy3tqojq",
      "otpauth://totp/x?%73ecret=" + kRfcSecret,
      // Empty values are dropped, so the first non-empty secret counts.
      "otpauth://totp/x?secret=&secret=" + kRfcSecret + "&secret=AAAAAAAA",
      // A fragment is not part of the query.
      "otpauth://totp/x?secret=" + kRfcSecret + "#secret=AAAAAAAA",
      "  otpauth://totp/x?secret=" + kRfcSecret + "  ",
  };
  for (const auto& uri : uris) EXPECT_EQ(totp_now(uri, 1234567890), bare) << uri;
  EXPECT_EQ(hex_of(_decode_secret("otpauth://totp/x?secret=MY")), "66");
  EXPECT_TRUE(_decode_secret("otpauth://totp/x?issuer=ACME").empty());
  EXPECT_THROW(_decode_secret("otpauth://totp/x?secret=NOT-BASE32"), ValueError);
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
