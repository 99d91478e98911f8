// The JSON writer's four forms, byte for byte, and the two readers.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "json/json_dom.h"

using namespace tarnu;

namespace {

TEST(JsonWriter, DefaultFormKeepsInsertionOrderAndSeparators) {
  Json v = Json::object();
  // The keys go in as z, a, m, e, so a writer that sorted them would fail; the empty object and
  // the empty array must close up with nothing between their brackets.
  v["z"] = 1;
  v["a"] = Json::array({true, false, nullptr, -7, "x"});
  v["m"] = Json::object();
  v["e"] = Json::array();
  EXPECT_EQ(dumps(v), R"({"z": 1, "a": [true, false, null, -7, "x"], "m": {}, "e": []})");
}

TEST(JsonWriter, CanonicalFormSortsKeysAtEveryDepthWithoutSpaces) {
  Json v = Json::object();
  // A braced list of pairs that start with a string becomes an object. The deepest one, d before
  // c, sits inside an array, so the sort has to reach through arrays as well.
  v["b"] = Json{{"y", 1}, {"x", Json::array({Json{{"d", 2}, {"c", 3}}})}};
  v["a"] = "/";
  v["\u00e9"] = 0;  // sorts after ASCII
  v["B"] = 0;
  // Keys sort by code, so B (0x42) comes before a (0x61). In the raw string the é is six ASCII
  // characters, the escape itself.
  EXPECT_EQ(_canonical(v), R"({"B":0,"a":"/","b":{"x":[{"c":3,"d":2}],"y":1},"\u00e9":0})");
}

TEST(JsonWriter, AuditLineSortsWithSpacedSeparators) {
  Json v = Json{{"seq", 2}, {"op", "get"}};
  EXPECT_EQ(dumps(v, JsonForm::AuditLine), R"({"op": "get", "seq": 2})");
}

TEST(JsonWriter, IndentedFormUsesOneBlankPerLevel) {
  Json v = Json::object();
  v["format"] = "TNX";
  v["list"] = Json::array({1, Json::object()});
  v["obj"] = Json{{"k", "v"}};
  EXPECT_EQ(dumps(v, JsonForm::Indented),
            "{\n \"format\": \"TNX\",\n \"list\": [\n  1,\n  {}\n ],\n \"obj\": {\n  \"k\": \"v\"\n }\n}");
}

TEST(JsonWriter, EscapesEverythingOutsidePrintableAscii) {
  // The two control-character cases give their length, because a plain "\0" literal would arrive
  // as an empty string. The surrogate pair follows from 0x1F511 - 0x10000 = 0xF511: its high ten
  // bits 0x3D give d83d, its low ten bits 0x111 give dd11.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "\"plain\""},
      {"q\"b\\s/", "\"q\\\"b\\\\s/\""},
      {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
      {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\\u007f\""},
      {std::string("\0", 1), "\"\\u0000\""},
      {"\u00e9\u2014", "\"\\u00e9\\u2014\""},
      {"\U0001F511", "\"\\ud83d\\udd11\""},  // key emoji: a surrogate pair
      {"\uFFFF", "\"\\uffff\""},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(dumps(Json(in)), out);
    EXPECT_EQ(_canonical(Json(in)), out);
    EXPECT_EQ(json_loads(out), Json(in)) << out;
  }
}

TEST(JsonWriter, RefusesInvalidUtf8) {
  // A byte UTF-8 never uses, a lead byte without its continuation, an encoded surrogate (U+D800)
  // and an overlong slash.
  for (std::string bad : {std::string("\xff"), std::string("\xc3"), std::string("\xed\xa0\x80"),
                          std::string("\xc0\xaf")})
    EXPECT_THROW(dumps(Json(bad)), ValueError);
}

TEST(JsonWriter, NumbersAsTheReferenceWritesThem) {
  // The largest uint64_t would not fit a signed 64-bit integer. Whole doubles keep ".0"; the
  // exponent form begins between 1e15 and 1e16 at the top, and between 0.0001 and 1.5e-05 at the
  // bottom.
  const std::pair<Json, std::string> cases[] = {
      {Json(0), "0"},         {Json(-1), "-1"},
      {Json(uint64_t(18446744073709551615ULL)), "18446744073709551615"},
      {Json(1.0), "1.0"},     {Json(0.5), "0.5"},
      {Json(1e16), "1e+16"},  {Json(1e15), "1000000000000000.0"},
      {Json(1.5e-5), "1.5e-05"}, {Json(0.0001), "0.0001"},
      {Json(123.456), "123.456"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(dumps(v), text);
}

TEST(JsonReader, LenientReaderKeepsLastOfRepeatedKeysInFirstPlace) {
  Json v = json_loads(R"({"a": 1, "b": 2, "a": 3})");
  EXPECT_EQ(dumps(v), R"({"a": 3, "b": 2})");
}

TEST(JsonReader, LenientReaderReportsSyntaxErrors) {
  for (const char* bad : {"", "{", "{\"a\":}", "[1,]", "nul", "{} x", "\"\xff\""})
    EXPECT_THROW(json_loads(bad), JsonParseError) << bad;
}

TEST(JsonReader, StrictReaderRefusesRepeatedKeysAtAnyDepth) {
  // The message is compared too, hence try and catch; FAIL() covers the case where nothing is
  // thrown.
  try {
    _strict_loads(R"({"x": [{"k": 1, "k": 2}]})", "sync manifest");
    FAIL();
  } catch (const SyncCorrupt& e) {
    EXPECT_STREQ(e.what(), "sync manifest: duplicate key 'k'");
  }
  try {
    _strict_loads("{\"a\": ", "backup package");
    FAIL();
  } catch (const SyncCorrupt& e) {
    // rfind with position 0 is a starts-with test; the parser's own wording after the prefix is
    // left open.
    EXPECT_EQ(std::string(e.what()).rfind("backup package: not valid JSON: ", 0), 0u) << e.what();
  }
  // The same key at two depths is no repeat.
  EXPECT_EQ(_strict_loads(R"({"a": {"a": 1}})", "x")["a"]["a"], 1);
}

TEST(JsonReader, StrictReaderRefusesInvalidUtf8AndDeepNesting) {
  EXPECT_THROW(_strict_loads("\"\xc3\x28\"", "snapshot"), SyncCorrupt);
  // The brackets balance, so the depth is the reason to refuse this text.
  EXPECT_THROW(_strict_loads(std::string(5000, '[') + std::string(5000, ']'), "snapshot"), SyncCorrupt);
}

// A parser's copy of the strings it read is wiped where it lies, also past
// the capacity the parser reports: many short strings take more room in that
// copy (a length and a NUL each) than in the text.
TEST(WipeOnExit, WipesEveryStringAParserCopied) {
  std::string text = "[";
  // Each string takes four bytes of text plus a comma, but seven in the copy: a four-byte length,
  // two characters and a NUL. The text is 1501 bytes long, while the last string starts at 299 * 7
  // + 4 = 2097.
  for (int i = 0; i < 300; ++i) text += std::string(i ? "," : "") + "\"k" + std::to_string(i % 10) + "\"";
  text += "]";
  simdjson::dom::parser parser;
  std::vector<std::string_view> copies;
  {
    // The wipe runs when this inner scope ends, while the parser outside it still owns the buffer,
    // so the views can be read afterwards.
    const auto wipe = wipe_on_exit(parser);
    simdjson::dom::array list;
    ASSERT_FALSE(parser.parse(text).get(list));
    for (simdjson::dom::element e : list) {
      std::string_view copy;
      ASSERT_FALSE(e.get(copy));
      copies.push_back(copy);
    }
    const auto* start = reinterpret_cast<const char*>(parser.doc.string_buf.get());
    ASSERT_GT(static_cast<std::size_t>(copies.back().data() - start), parser.doc.capacity());
  }
  for (std::string_view copy : copies) EXPECT_EQ(copy, std::string(copy.size(), '\0'));
}

TEST(DisplayText, FollowsTheReferenceReprRules) {
  Json v = Json::object();
  v["ok"] = true;
  v["n"] = nullptr;
  v["list"] = Json::array({"a", 1, false});
  EXPECT_EQ(display_text(v), "{'ok': True, 'n': None, 'list': ['a', 1, False]}");
  // A string on its own comes out bare, whereas repr, and a string inside a container, puts quotes
  // around it.
  EXPECT_EQ(display_text(Json("text")), "text");
  EXPECT_EQ(repr(Json("text")), "'text'");
  EXPECT_EQ(repr(Json(4)), "4");
}

}  // namespace
