// The vault reader leaves the agents' bundles out of its parse (an unlock has
// no use for them). Leaving them out must never change what the rest of the
// document reads as, and must never let a text through that the full parse
// refuses.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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

// ---- Bundles left out while the file is read ----
//
// The unlock reads the file through BundleDropper, which keeps every byte
// but the bundles. What it keeps must read exactly as the whole text read
// with the bundles left out (the same header, records and generation
// digest), however the bytes arrive; and where it gives up, or what it kept
// does not parse, the whole file is read instead.

// What the dropper keeps of `text` fed `step` bytes at a time; nullopt when
// it gave up.
std::optional<std::string> kept_of(const std::string& text, std::size_t step) {
  BundleDropper dropper;
  std::string kept;
  for (std::size_t at = 0; at < text.size(); at += step)
    if (!dropper.feed(std::string_view(text).substr(at, step), kept)) return std::nullopt;
  return kept;
}

// Checks the rule above for `text`; returns what was kept.
std::optional<std::string> expect_kept_reads_as_whole(const std::string& text) {
  const std::optional<std::string> kept = kept_of(text, text.size() + 1);
  for (std::size_t step : {1, 2, 3, 7, 64}) EXPECT_EQ(kept_of(text, step), kept) << "step " << step << ": " << text;
  if (!kept) return kept;
  std::unique_ptr<VaultDocument> whole;
  try {
    whole = std::make_unique<VaultDocument>(text, Bundles::LeaveOut);
  } catch (const JsonParseError&) {
  }
  if (!whole) {
    EXPECT_THROW(VaultDocument(*kept, Bundles::LeaveOut), JsonParseError) << text;
    return kept;
  }
  const VaultDocument lean(*kept, Bundles::LeaveOut);
  EXPECT_EQ(lean.header(), whole->header()) << text;
  EXPECT_EQ(lean.generation_digest(), whole->generation_digest()) << text;
  EXPECT_EQ(lean.generation_digest(), generation_digest(text)) << text;
  EXPECT_EQ(lean.records().size(), whole->records().size()) << text;
  for (std::size_t i = 0; i < lean.records().size() && i < whole->records().size(); ++i)
    EXPECT_EQ(lean.record_json(i), whole->record_json(i)) << text;
  return kept;
}

TEST(BundleDropper, KeepsWhatTheWholeTextReadsAsAndNoBundle) {
  const std::string shaped = R"({"a": {"nonce": "c2hhcGVk", "ciphertext": "QUJD+/=="}, "b": {}})";
  const std::string cases[] = {
      std::string(R"({"version": 3, )") + kEntries + R"(, "bundles": )" + shaped + "}",
      std::string("{ \"bundles\" :\n{ \"a\" : { } ,\"b\":{\"nonce\":\"n\"} } ,\t\"version\": 3, ") + kEntries + "}\n",
      std::string(R"({"bundles": )") + shaped + R"(, "version": 3, "bundles": {}, )" + kEntries + "}",
      // "bundles" that is no top-level member: a value, a nested member, a
      // name spelt with an escape, a longer name; texts with escaped quotes
      // and backslashes just before their closing quote.
      std::string(R"({"x": "bundles", "y": {"bundles": )") + shaped + R"(}, "bund\u006ces": )" + shaped +
          R"(, "bundlesX": )" + shaped + R"(, "q": "a\"b\\", "r": "\\\"", )" + kEntries + "}",
      std::string(R"({"note": "}]\"{[", "bundles": )") + shaped + R"(, "list": [{"bundles": 1}], )" + kEntries + "}",
  };
  for (const std::string& text : cases) {
    const std::optional<std::string> kept = expect_kept_reads_as_whole(text);
    ASSERT_TRUE(kept) << text;
    // Only top-level members named exactly so are left out.
    if (&text == &cases[3])
      EXPECT_EQ(*kept, text);
    else
      EXPECT_EQ(kept->find("c2hhcGVk"), std::string::npos) << "a top-level bundle was kept: " << *kept;
  }
}

TEST(BundleDropper, GivesUpOnOtherShapesAndNeverPassesABrokenText) {
  // Bundles of another shape: the whole file is read instead.
  const std::string other[] = {R"({"a": {"nonce": "x\"y"}})", R"({"a": {"nonce": "\u0041"}})", R"({"a": {"nonce": 1}})",
                               R"(["a"])", R"(null)", "{\"a\": {\"nonce\": \"tab\there\"}}"};
  for (const std::string& bundles : other) {
    // After a bundles value that was left out, so nothing is missing from a
    // reading that gives up.
    const std::string text = std::string(R"({"bundles": {"a": {}}, "version": 3, )") + kEntries +
                             R"(, "bundles": )" + bundles + "}";
    BundleDropper dropper;
    std::string kept;
    bool followed = true;
    for (std::size_t at = 0; followed && at < text.size(); at += 3)
      followed = dropper.feed(std::string_view(text).substr(at, 3), kept);
    EXPECT_FALSE(followed) << text;
    EXPECT_FALSE(dropper.dropped()) << text;
  }
  // Texts the parser refuses stay refused, whatever was left out of them.
  const std::string bad[] = {
      std::string(R"({"version": 3 3, "bundles": {"a": {"nonce": "x"}}})"),
      std::string(R"({"version": 3, "bundles": {"a": {"nonce": "x"}}} trailing)"),
      std::string(R"({"version": 3, "bundles": {"a": {"nonce": "x"}}, })"),
      std::string(R"({"version": 3, "bundles": {"a": {"nonce": "x"}})"),
      std::string(R"({"version": 3, "bundles": {"a": {"nonce": "x"}}}})"),
      std::string(R"({"version": 3, "bundles": {"a": {"nonce": "x")"),
      std::string("{\"version\": 3, \"bundles\": {\"a\": {\"nonce\": \"x\"}}, \"bad\": \"\xff\"}"),
  };
  for (const std::string& text : bad) expect_kept_reads_as_whole(text);
}

// ---- Records read in place ----
//
// Committed records in the written layout are read where they stand, without
// a parse tree; everything else goes through the parser. Both ways must read
// the same document: the header without `entries`, each record's view and
// value, and the same refusals.

constexpr const char* kCommitted =
    R"({"id": "0123abcd", "meta": {"nonce": "bm9uY2U=", "ciphertext": "bWV0YQ=="}, )"
    R"("secret": {"nonce": "c2Vj", "ciphertext": "cmV0"}, "totp": null, "pending": null})";
constexpr const char* kWithTotp =
    R"({"id": "ffee", "meta": {"nonce": "AA==", "ciphertext": "BB=="}, "secret": {"nonce": "CC==", )"
    R"("ciphertext": "DD=="}, "totp": {"nonce": "EE==", "ciphertext": "FF=="}, "pending": null})";
constexpr const char* kPending =
    R"({"id": "9999", "meta": null, "secret": {"nonce": "n", "ciphertext": "c"}, "totp": null, )"
    R"("pending": {"origin_agent": "bot", "meta": {"nonce": "a", "ciphertext": "b", "ephemeral": "e"}, "mac": "00"}})";

// What a record's view must be, worked out from the parsed value.
void expect_view_of(const RecordView& v, const Json& rec, const std::string& where) {
  if (!rec.is_object()) {
    // Not a record at all: marked as one whose metadata is unreadable.
    EXPECT_FALSE(v.id_is_text || v.pending || v.meta.null || v.meta.valid) << where;
    EXPECT_TRUE(v.secret.null && v.totp.null) << where;
    return;
  }
  const Json& id = json_member(rec, "id");
  EXPECT_EQ(v.id_is_text, id.is_string()) << where;
  if (id.is_string()) {
    EXPECT_EQ(std::string(v.id), id.get<std::string>()) << where;
  }
  EXPECT_EQ(v.pending, !json_member(rec, "pending").is_null()) << where;
  const std::pair<const char*, const BlobView*> blobs[] = {{"meta", &v.meta}, {"secret", &v.secret}, {"totp", &v.totp}};
  for (const auto& [name, blob] : blobs) {
    const Json& b = json_member(rec, name);
    EXPECT_EQ(blob->null, b.is_null()) << where << " " << name;
    if (b.is_null()) continue;
    const bool valid = b.is_object() && json_member(b, "nonce").is_string() && json_member(b, "ciphertext").is_string();
    EXPECT_EQ(blob->valid, valid) << where << " " << name;
    if (!valid) continue;
    EXPECT_EQ(std::string(blob->nonce), b["nonce"].get<std::string>()) << where;
    EXPECT_EQ(std::string(blob->ciphertext), b["ciphertext"].get<std::string>()) << where;
  }
}

void expect_reads_as_parsed(const std::string& text) {
  const Json whole = json_loads(text);
  Json header = whole;
  header.erase("entries");
  for (Bundles mode : {Bundles::Read, Bundles::LeaveOut}) {
    VaultDocument doc(text, mode);
    Json expected = header;
    if (mode == Bundles::LeaveOut && expected.contains("bundles") && doc.header()["bundles"] == Json::object())
      expected["bundles"] = Json::object();
    EXPECT_EQ(doc.header(), expected) << text;
    const Json& records = whole["entries"];
    ASSERT_EQ(doc.records().size(), records.size()) << text;
    for (std::size_t i = 0; i < records.size(); ++i) {
      expect_view_of(doc.records()[i], records[i], text);
      EXPECT_EQ(doc.records()[i].index, i);
      EXPECT_EQ(doc.record_json(i), records[i]) << text;
    }
    EXPECT_EQ(doc.full(), whole);
    EXPECT_EQ(doc.generation_digest(), generation_digest(text)) << text;
  }
}

TEST(VaultDocumentRecords, InPlaceAndParsedRecordsReadAsTheParserReadsThem) {
  const std::string head =
      R"({"format": "TNVLT", "version": 3, "slots": [{"id": "master"}], "core": {"nonce": "bm9uY2U=", "ciphertext": "Y29yZQ=="}, "entries": )";
  const std::string bundles = R"(, "bundles": {"bot": {"nonce": "bg==", "ciphertext": "Yw=="}}})";
  const std::string lists[] = {
      "[]",
      std::string("[") + kCommitted + "]",
      std::string("[") + kCommitted + ", " + kWithTotp + ", " + kPending + "]",
      // Spacing of another writer.
      std::string("[\n  ") + kWithTotp + " ,\n" + kCommitted + "\n]",
      // Not the written layout: escapes, another member order, an extra
      // member, a blob missing a member, not an object, an empty id.
      R"([{"id": "a\u0062", "meta": null, "secret": null, "totp": null, "pending": null}])",
      R"([{"meta": {"nonce": "n", "ciphertext": "c"}, "id": "x", "secret": null, "totp": null, "pending": null}])",
      R"([{"id": "x", "meta": {"nonce": "n", "ciphertext": "c", "more": 1}, "secret": {"nonce": "n", "ciphertext": "c"}, "totp": null, "pending": null}])",
      R"([{"id": "x", "meta": {"nonce": "n"}, "secret": {"nonce": "n", "ciphertext": "c"}, "totp": null, "pending": null}])",
      R"([{"id": 7, "meta": 1, "secret": "s", "totp": [], "pending": false}, "text", null, 3])",
      R"([{"id": "", "meta": {"nonce": "", "ciphertext": ""}, "secret": {"nonce": "", "ciphertext": ""}, "totp": null, "pending": null}])",
  };
  for (const std::string& list : lists) {
    expect_reads_as_parsed(head + list + bundles);
    expect_reads_as_parsed(head + list + "}");
  }
  // Bundles ahead of the records, twice, and one of them already `{}`: the
  // records after them are read where they stand.
  const std::string first =
      R"({"bundles": {"bot": {"nonce": "bg==", "ciphertext": "Yw=="}}, "version": 3, "bundles": {}, "x": 1, "bundles": {"bot": {"nonce": "YQ==", "ciphertext": "Yg=="}}, "entries": [)";
  expect_reads_as_parsed(first + kCommitted + ", " + kWithTotp + ", " + kPending + "]}");
}

TEST(VaultDocumentRecords, TextTheFullParseRefusesIsRefusedWithRecordsToo) {
  const std::string head = R"({"version": 3, "entries": [)";
  const std::string bad[] = {
      head + kCommitted + ",]}",
      head + kCommitted + "]",
      head + kCommitted + " " + kCommitted + "]}",
      head + R"({"id": "x", "meta": null, "secret": null, "totp": null, "pending": nul}]})",
      head + R"({"id": "x", "meta": null, "secret": null, "totp": null, "pending": null,}]})",
      head + "{\"id\": \"tab\there\", \"meta\": null, \"secret\": null, \"totp\": null, \"pending\": null}]}",
      head + "{\"id\": \"x\", \"pending\": {\"note\": \"\xff\"}}]}",
      head + kCommitted + R"(], "version": 3 3})",
      head + kCommitted + R"(], "entries": []})",
      // A repeated core, and one of another shape: as the parser reads them.
      head + kCommitted + R"(], "core": {"nonce": "a", "ciphertext": "b"}, "core": {"nonce": "c", "ciphertext": "d"}})",
      head + kCommitted + R"(], "core": {"ciphertext": "b", "nonce": "a", "more": [1]}})",
      head + kCommitted + R"(], "core": {"nonce": "a", "ciphertext": "b"} "x": 1})",
      head + kCommitted + "]} trailing",
      // Nested deeper than the parser takes, inside a record.
      head + std::string(1100, '[') + std::string(1100, ']') + "]}",
  };
  for (const std::string& text : bad) {
    std::optional<std::string> full_error;
    try {
      (void)json_loads(text);
    } catch (const JsonParseError& e) {
      full_error = e.what();
    }
    if (!full_error) {
      // A repeated `entries`: the parser takes it (the last one wins), and so
      // must the reader.
      expect_reads_as_parsed(text);
      continue;
    }
    EXPECT_THROW(VaultDocument(text, Bundles::Read), JsonParseError) << text;
    EXPECT_THROW(VaultDocument(text, Bundles::LeaveOut), JsonParseError) << text;
  }
}

TEST(VaultDocumentRecords, EachAgentsBundleIsFoundWhetherOrNotTheyWereLeftOut) {
  const std::string text = std::string(R"({"version": 3, "entries": [)") + kCommitted +
                           R"(], "bundles": {"a": {"nonce": "1", "ciphertext": "2"}, "b": {"nonce": "3", "ciphertext": "4"}, "a": {"nonce": "5", "ciphertext": "6"}}})";
  for (Bundles mode : {Bundles::Read, Bundles::LeaveOut}) {
    VaultDocument doc(text, mode);
    EXPECT_EQ(doc.bundle("a"), json_loads(R"({"nonce": "5", "ciphertext": "6"})")) << "the last one counts";
    EXPECT_EQ(doc.bundle("b"), json_loads(R"({"nonce": "3", "ciphertext": "4"})"));
    EXPECT_TRUE(doc.bundle("c").is_null());
    EXPECT_FALSE(doc.bundle_view("c"));
    const std::optional<BlobView> a = doc.bundle_view("a");
    // Read where it stands only when the bundles were left out.
    ASSERT_EQ(a.has_value(), mode == Bundles::LeaveOut);
    if (a) {
      EXPECT_EQ(a->nonce, "5");
      EXPECT_EQ(a->ciphertext, "6");
    }
  }
  // A blob of another shape is read as JSON only.
  const std::string odd = std::string(R"({"version": 3, "entries": [], "bundles": {"a": {"ciphertext": "2", "nonce": "1"}}})");
  VaultDocument doc(odd, Bundles::LeaveOut);
  EXPECT_FALSE(doc.bundle_view("a"));
  EXPECT_EQ(doc.bundle("a"), json_loads(R"({"ciphertext": "2", "nonce": "1"})"));
}

}  // namespace
}  // namespace tarnu

namespace tarnu {
namespace {

// The byte check behind both the bundle shape and the audit line writer: a
// byte the JSON writer would escape, or one that is not printable ASCII, is
// found at every position of the sixteen-byte steps and of the tail.
TEST(PlainJsonText, FindsEveryByteTheWriterWouldEscape) {
  EXPECT_TRUE(plain_json_text(""));
  EXPECT_TRUE(plain_json_text(" ~09AZaz+/=-_.:{}[],"));
  EXPECT_TRUE(plain_json_text(std::string(1000, '~') + std::string(1000, ' ')));
  for (const std::size_t size : {std::size_t{19}, std::size_t{333}}) {
    const std::string base(size, 'a');
    for (std::size_t at = 0; at < base.size(); ++at) {
      for (const char odd : {'\x00', '\x1f', '\x7f', '"', '\\', '\x80', '\xc3', '\xff'}) {
        std::string text = base;
        text[at] = odd;
        EXPECT_FALSE(plain_json_text(text)) << "byte " << int(static_cast<unsigned char>(odd)) << " at " << at;
        EXPECT_EQ(plain_json_run(text.data(), text.data() + text.size()), at);
      }
    }
  }
}

// The sixteen-byte steps and the byte loop (all there is without SSE2) give
// the same run on the same texts: every length around a few steps, each
// starting at every offset of a step, with any of the bytes the scan must stop
// at (controls, DEL, quotes, backslashes, each byte of UTF-8 sequences) at
// every position, alone or after a second one.
TEST(PlainJsonText, TheVectorStepsAndTheByteLoopAgree) {
  const std::vector<std::string> odd = {"\x00", "\x01", "\t", "\n", "\x1f", "\x7f", "\"", "\\",
                                        "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\x80", "\xff"};
  const std::string plain = " !#[]~09AZaz+/=-_.:{},";
  std::string buffer(16 + 80, 'x');
  // `what`: which odd text stands where (-1: none), for the message only.
  const auto agree = [&](std::size_t from, std::size_t size, int what, std::size_t at, bool second) {
    const char* p = buffer.data() + from;
    const std::size_t want = plain_json_run_bytewise(p, p + size);
    EXPECT_EQ(plain_json_run(p, p + size), want)
        << "odd text " << what << " at " << at << (second ? " and a quote later" : "") << ", offset " << from
        << ", length " << size;
    EXPECT_EQ(plain_json_text(std::string_view(p, size)), want == size);
  };
  for (std::size_t from = 0; from < 16; ++from) {
    for (std::size_t size = 0; size <= 64; ++size) {
      for (std::size_t i = 0; i < size; ++i) buffer[from + i] = plain[(i * 7 + size) % plain.size()];
      agree(from, size, -1, 0, false);
      for (std::size_t at = 0; at < size; ++at) {
        for (std::size_t k = 0; k < odd.size(); ++k) {
          const std::string& o = odd[k];
          const std::size_t fits = std::min(o.size(), size - at);
          const std::string before = buffer.substr(from + at, fits);
          buffer.replace(from + at, fits, o, 0, fits);
          agree(from, size, static_cast<int>(k), at, false);
          if (at + fits + 3 < size) {
            char& later = buffer[from + size - 2];
            const char was = later;
            later = '"';
            agree(from, size, static_cast<int>(k), at, true);
            later = was;
          }
          buffer.replace(from + at, fits, before);
        }
      }
    }
  }
}

}  // namespace
}  // namespace tarnu
