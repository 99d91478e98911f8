// The vault reader leaves the agents' bundles out of its parse (an unlock has
// no use for them). Leaving them out must never change what the rest of the
// document reads as, and must never let a text through that the full parse
// refuses.

#include <gtest/gtest.h>

#include <optional>

#include "base/text.h"
#include "json/json.h"
#include "tarnu/vault_document.h"

namespace tarnu {
namespace {

using Bundles = VaultDocument::Bundles;

constexpr const char* kEntries =
    R"("entries": [{"id": "a1", "meta": {"nonce": "bm9uY2U=", "ciphertext": "Y3Q="}, "secret": null, "totp": null}])";

// The header of a document read both ways, with `bundles` taken out.
struct Read {
  Json full, left_out;
};

Read read_both(const std::string& text) {
  VaultDocument whole(text, Bundles::Read);
  VaultDocument lean(text, Bundles::LeaveOut);
  EXPECT_EQ(whole.records().size(), lean.records().size());
  if (!whole.records().empty() && !lean.records().empty()) {
    EXPECT_EQ(whole.record_json(0), lean.record_json(0));
  }
  EXPECT_EQ(lean.full(), whole.full()) << "full() is always the whole text";
  EXPECT_EQ(lean.bytes(), text);
  return {whole.header(), lean.header()};
}

TEST(VaultDocumentBundles, LeftOutWhenTheyHaveTheWrittenShape) {
  const std::string cases[] = {
      std::string(R"({"version": 3, )") + kEntries +
          R"(, "bundles": {"agent-1": {"nonce": "AAAA", "ciphertext": "QUJD+/=="}, "b": {"nonce": "x", "ciphertext": "y"}}})",
      // Bundles first, odd spacing, an empty bundle object, an empty blob.
      std::string("{ \"bundles\" :\n{ \"a\" : { } ,\"b\":{\"nonce\":\"n\"} } ,\t\"version\": 3, ") + kEntries + "}\n",
      // Two `bundles` members: both go; the rest keeps its order.
      std::string(R"({"bundles": {"a": {"n": "1"}}, "version": 3, "bundles": {}, )") + kEntries + "}",
  };
  for (const std::string& text : cases) {
    const Read r = read_both(text);
    ASSERT_TRUE(r.left_out.contains("bundles")) << text;
    EXPECT_EQ(r.left_out["bundles"], Json::object()) << text;
    Json rest = r.full;
    rest["bundles"] = Json::object();
    EXPECT_EQ(r.left_out, rest) << text;
  }
}

TEST(VaultDocumentBundles, AnyOtherShapeIsParsedInFull) {
  // Escapes, non-ASCII, numbers, nested values: not what this program writes,
  // so nothing is left out and the header reads exactly as before.
  const std::string shapes[] = {
      R"({"a": {"nonce": "x\"y", "ciphertext": "z"}})",
      R"({"a": {"nonce": "\u0041", "ciphertext": "z"}})",
      R"({"a": {"nonce": "é", "ciphertext": "z"}})",
      R"({"a": {"nonce": 1}})",
      R"({"a": {"nonce": {"deep": "x"}}})",
      R"(["a"])",
      R"(null)",
  };
  for (const std::string& bundles : shapes) {
    const std::string text = std::string(R"({"version": 3, )") + kEntries + R"(, "bundles": )" + bundles + "}";
    const Read r = read_both(text);
    EXPECT_EQ(r.left_out, r.full) << bundles;
    EXPECT_EQ(r.left_out["bundles"], json_loads(bundles)) << bundles;
  }
}

TEST(VaultDocumentBundles, TextTheFullParseRefusesIsRefusedEitherWay) {
  const std::string bad[] = {
      // Broken inside the bundles.
      std::string(R"({"version": 3, "bundles": {"a": {"nonce": "x",}}, )") + kEntries + "}",
      std::string(R"({"version": 3, "bundles": {"a": {"nonce": "x"}}})") + "}",
      std::string("{\"version\": 3, \"bundles\": {\"a\": {\"nonce\": \"tab\there\"}}}"),
      // Broken outside them, with well-formed bundles beside.
      std::string(R"({"version": 3 3, "bundles": {"a": {"nonce": "x"}}})"),
      std::string(R"({"version": 3, "bundles": {"a": {"nonce": "x"}}} trailing)"),
      std::string(R"({"version": "unterminated, "bundles": {"a": {"nonce": "x"}}})"),
      std::string(R"({"version": 3, "bundles": {"a": {"nonce": "x"}}, })"),
      std::string("{\"version\": 3, \"bundles\": {\"a\": {\"nonce\": \"x\"}}, \"bad\": \"\xff\"}"),
  };
  for (const std::string& text : bad) {
    EXPECT_THROW(VaultDocument(text, Bundles::Read), JsonParseError) << text;
    EXPECT_THROW(VaultDocument(text, Bundles::LeaveOut), JsonParseError) << text;
  }
}

// A large bundle text (well past the eight-byte steps of the check) with one
// byte out of place at every position near both ends and the middle: the
// shape check must notice each.
TEST(VaultDocumentBundles, EveryBytePositionOfALongTextIsChecked) {
  const std::string blob(1000, 'Q');
  const auto text_with = [&](const std::string& ct) {
    return std::string(R"({"version": 3, "bundles": {"a": {"nonce": "n", "ciphertext": ")") + ct + "\"}}}";
  };
  EXPECT_EQ(VaultDocument(text_with(blob), Bundles::LeaveOut).header()["bundles"], Json::object());
  for (std::size_t at : {0, 1, 7, 8, 9, 499, 500, 991, 992, 998, 999}) {
    for (const char* odd : {"\x1f", "\x7f", "\\\\", "\xc3\xa9"}) {
      std::string ct = blob;
      ct.replace(at, 1, odd);
      const std::string text = text_with(ct);
      std::optional<Json> expected;
      try {
        expected = VaultDocument(text, Bundles::Read).header();
      } catch (const JsonParseError&) {
      }
      if (expected)
        EXPECT_EQ(VaultDocument(text, Bundles::LeaveOut).header(), *expected) << at;
      else
        EXPECT_THROW(VaultDocument(text, Bundles::LeaveOut), JsonParseError) << at;
    }
  }
}

}  // namespace
}  // namespace tarnu

namespace tarnu {
namespace {

// The byte check behind both the bundle shape and the audit line writer: a
// byte the JSON writer would escape, or one that is not printable ASCII, is
// found at every position of the eight-byte steps and of the tail.
TEST(PlainJsonText, FindsEveryByteTheWriterWouldEscape) {
  EXPECT_TRUE(plain_json_text(""));
  EXPECT_TRUE(plain_json_text(" ~09AZaz+/=-_.:{}[],"));
  const std::string base(19, 'a');
  for (std::size_t at = 0; at < base.size(); ++at) {
    for (const char odd : {'\x00', '\x1f', '\x7f', '"', '\\', '\x80', '\xc3', '\xff'}) {
      std::string text = base;
      text[at] = odd;
      EXPECT_FALSE(plain_json_text(text)) << "byte " << int(static_cast<unsigned char>(odd)) << " at " << at;
    }
  }
}

}  // namespace
}  // namespace tarnu
