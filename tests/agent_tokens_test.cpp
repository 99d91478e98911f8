// Agent tokens: the token text and its parser, scope validation, expiry
// periods and the coverage rule, all without a vault. The token hash is
// checked against a plain OpenSSL digest.

#include <openssl/evp.h>

#include <limits>

#include "agents/agents.h"
#include "support/test_util.h"
#include "tarnu/agent_rules.h"
#include "tarnu/internal.h"
#include "tarnu/tarnu.h"

using namespace tarnu;
using namespace tarnu::test;

namespace {

// ---------------------------------------------------------------- tokens, scopes, expiry

TEST(AgentToken, BuildParseAndHash) {
  // The byte 0xfb repeated encodes as "-_v7" over and over, so the text holds both characters in
  // which the URL alphabet differs from the standard one. The swap further down would change
  // nothing with most other fill bytes.
  const SecretBytes secret(32, 0xfb);
  const std::string token(_build_token("bot-1", secret).view());
  // The 50 is "tnag1." (6), the dot after the id (1) and 43 characters of secret: 32 bytes are 256
  // bits, which take 43 characters of 6 bits when the "=" padding is left off.
  EXPECT_EQ(token.size(), std::string("bot-1").size() + 50);
  const std::string part = token.substr(token.rfind('.') + 1);
  EXPECT_EQ(part.size(), 43u);
  EXPECT_EQ(part.find('='), std::string::npos);
  EXPECT_EQ(token.rfind("tnag1.bot-1.", 0), 0u);
  const ParsedToken parsed = parse_token(token);
  EXPECT_EQ(parsed.agent_id, "bot-1");
  EXPECT_EQ(parsed.secret, secret);
  EXPECT_EQ(_token_hash(token), sha256_hex(token));

  // The lenient reading: "+" "/" for "-" "_", and stray ASCII (line breaks a
  // mail client added) skipped.
  std::string std_alphabet = token;
  // Starting after the last dot keeps the hyphen inside "bot-1" as it is; swapped too, it would
  // change the id and not just the spelling of the secret.
  for (std::size_t i = token.rfind('.') + 1; i < std_alphabet.size(); ++i)
    std_alphabet[i] = std_alphabet[i] == '-' ? '+' : std_alphabet[i] == '_' ? '/' : std_alphabet[i];
  EXPECT_EQ(parse_token(std_alphabet).secret, secret);
  // The prefix and id take 12 characters, so a cut at 30 puts the line break and the space 18
  // characters into the secret, the one part where stray characters are tolerated.
  const std::string wrapped = token.substr(0, 30) + "\n " + token.substr(30);
  EXPECT_EQ(parse_token(wrapped).secret, secret);
}

// One message for every cause means a caller cannot learn from the refusal which check a token
// failed. A new check in the parser has to keep that text.
TEST(AgentToken, EveryMalformationGivesTheOneMessage) {
  const std::string good(_build_token("bot", SecretBytes(32, 7)).view());
  const std::string secret = good.substr(good.rfind('.') + 1);
  // Both decode cleanly, to one byte too few and one too many, so only a check of the decoded
  // length can refuse them.
  const std::string b31 = std::string(_build_token("bot", SecretBytes(31, 7)).view());
  const std::string b33 = std::string(_build_token("bot", SecretBytes(33, 7)).view());
  const std::vector<std::string> bad = {
      "",
      "tnag1.bot",                             // two pieces
      "tnag1.bot." + secret + ".x",            // four
      "tnag2.bot." + secret,                   // prefix
      "tnag1.Bot." + secret,                   // capital in id
      "tnag1.-bot." + secret,                  // leading hyphen
      "tnag1.bot\n." + secret,                 // line break in id
      "tnag1." + std::string(33, 'a') + "." + secret,
      b31, b33,
      "tnag1.bot." + secret.substr(0, 42) + "\xc3\xa9",  // non-ASCII
      "tnag1.bot." + secret.substr(0, 41) + "!",         // cut short: a lone last character
      "tnag1.bot.",
  };
  // ADD_FAILURE does not stop the test, so one wrongly accepted token still lets the rest of the
  // table run.
  for (const std::string& t : bad) {
    try {
      parse_token(t);
      ADD_FAILURE() << "accepted: " << t;
    } catch (const AgentAuthError& e) {
      EXPECT_STREQ(e.what(), "invalid agent token") << t;
    }
  }
  // The longest id allowed: 32 characters pass here, 33 are refused in the table above.
  EXPECT_NO_THROW(parse_token("tnag1." + std::string(32, 'a') + "." + secret));
}

TEST(AgentScopes, ValidationExpiryAndCoverage) {
  EXPECT_TRUE(validate_scopes(nullptr).empty());
  EXPECT_TRUE(validate_scopes(Json::array()).empty());
  // The list comes back as given, with its order and the repeated "list" kept. "get:tag:" with
  // nothing behind it is valid, unlike the bare "get:" below.
  EXPECT_EQ(validate_scopes(Json{"list", "list", "get:tag:", "write", "get:*", "get:x y"}),
            (std::vector<std::string>{"list", "list", "get:tag:", "write", "get:*", "get:x y"}));
  // Braces build an array and parentheses a plain string, so the last case is a scope that was not
  // put in a list.
  for (const Json& bad : {Json{"get:"}, Json{"list", "read"}, Json{"GET:x"}, Json{1}, Json("list")}) {
    try {
      validate_scopes(bad);
      ADD_FAILURE() << bad.dump();
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()).rfind("invalid agent scope: ", 0), 0u) << e.what();
    }
  }
  try {
    validate_scopes(Json{"list", "get:"});
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "invalid agent scope: 'get:'");
  }

  EXPECT_EQ(_validate_expires_days(nullptr), std::nullopt);
  EXPECT_EQ(_validate_expires_days(1), 1);
  struct Bad {
    Json days;
    const char* message;
  };
  const std::string type_msg = "expiry must be a whole number of days or unset";
  const std::string min_msg = "expiry must be at least 1 day — omit the flag for no expiry";
  // The max / 86400 case is 106751991167300 days. Their seconds alone still fit 64 bits with 55807
  // to spare, and adding the present time is what overflows, so checking the multiplication by
  // itself would not be enough.
  for (const Bad& b : std::vector<Bad>{{0, min_msg.c_str()},
                                       {-1, min_msg.c_str()},
                                       {1.5, type_msg.c_str()},
                                       {true, type_msg.c_str()},
                                       {"3", type_msg.c_str()},
                                       // Expiries beyond a 64-bit time: refused, never wrapped.
                                       {std::numeric_limits<int64_t>::max(), type_msg.c_str()},
                                       {std::numeric_limits<int64_t>::max() / 86400, type_msg.c_str()},
                                       {std::numeric_limits<uint64_t>::max(), type_msg.c_str()}}) {
    try {
      _validate_expires_days(b.days);
      ADD_FAILURE() << b.days.dump();
    } catch (const ValueError& e) {
      EXPECT_EQ(e.what(), std::string(b.message)) << b.days.dump();
    }
  }
  EXPECT_EQ(_validate_expires_days(1000000), 1000000);

  const Json github = make_entry("github", {{"tags", Json{"work"}}});
  const Json untagged = make_entry("tag:x", Json::object());
  const Json empty_tag = make_entry("z", {{"tags", Json{""}}});
  // The entry is held by reference, so the three entries above must outlive the table.
  struct Cover {
    std::vector<std::string> scopes;
    const Json& entry;
    bool covered;
  };
  // Names and tags match exactly, case included, and one covering scope in the list is enough. The
  // entry named "tag:x" shows that "get:tag:x" is read as a tag only.
  for (const Cover& c : std::vector<Cover>{{{"get:*"}, github, true},
                                           {{"get:github"}, github, true},
                                           {{"get:GitHub"}, github, false},
                                           {{"get:tag:work"}, github, true},
                                           {{"get:tag:Work"}, github, false},
                                           {{"list", "write"}, github, false},
                                           {{}, github, false},
                                           {{"get:tag:x"}, untagged, false},  // never read as a service
                                           {{"get:tag:"}, empty_tag, true},
                                           {{"get:tag:"}, github, false},
                                           {{"list", "get:nope", "get:tag:work"}, github, true}}) {
    EXPECT_EQ(_scope_covers(c.scopes, c.entry), c.covered)
        << ::testing::PrintToString(c.scopes) << " " << c.entry["service"];
    // The same rule reached with the scopes as JSON has to give the same answer.
    EXPECT_EQ(_scope_covers_entry(Json(c.scopes), c.entry), c.covered);
  }
}

}  // namespace
