// The pieces that let a backup package of many megabytes be read and written
// through one buffer: the strict reader that leaves long texts in the parser,
// the writer that leaves one text out, base64 and AES-GCM in place, and the
// vault header probe. Each is held to the plain path it stands in for.
#include <openssl/evp.h>

#include <functional>

#include "backup/backup_internal.h"
#include "json/json_dom.h"
#include "support/test_util.h"
#include "tarnu/vault_document.h"

using namespace tarnu;

namespace {

// Turns a call into one comparable text: "ok", or the kind of error and its message. SyncCorrupt
// is told apart by a dynamic_cast inside the SyncError handler, so two readers that refuse with
// the same words but different types still compare unequal. Other standard exceptions share the
// prefix "other: " and differ only by message.
template <class Fn>
std::string outcome(Fn&& fn) {
  try {
    fn();
  } catch (const SyncError& e) {
    return std::string(dynamic_cast<const SyncCorrupt*>(&e) ? "SyncCorrupt: " : "SyncError: ") +
           e.what();
  } catch (const std::exception& e) {
    return std::string("other: ") + e.what();
  }
  return "ok";
}

// `v` with the member at `path` (keys from the top) set to an empty text,
// when it is a text there.
void blank(Json& v, const std::vector<std::string>& path) {
  Json* at = &v;
  // The contains check comes before the index on purpose: a path that is missing, or that runs
  // through something other than an object, ends the walk with `v` unchanged instead of adding a
  // member to it.
  for (const std::string& key : path) {
    if (!at->is_object() || !at->contains(key)) return;
    at = &(*at)[key];
  }
  if (at->is_string()) *at = "";
}

}  // namespace

// ---- The lifting strict reader ----

TEST(StrictLifting, RefusesWhatTheStrictReaderRefusesAndReadsTheRestAlike) {
  // The texts mix valid packages, repeated keys inside and outside the lifted members, lifted
  // paths that hold something other than a text, and input that is no JSON. None states its
  // expected result; the plain reader supplies that below.
  const std::vector<std::string> docs = {
      R"({"a": 1, "content": {"ciphertext": "QUJD", "nonce": "x"}, "z": [1, {"k": null}]})",
      R"({"content": {"ciphertext": "QUJD", "ciphertext": "RUZH"}})",  // repeated lifted key
      R"({"content": {"nonce": 1, "nonce": 2, "ciphertext": "QUJD"}})",
      R"({"content": {"ciphertext": "QUJD"}, "content": {}})",
      R"({"x": {"y": 1, "y": 2}, "content": {"ciphertext": "QUJD"}})",  // a repeat before it
      R"({"content": {"ciphertext": "QUJD", "deep": {"a": 1, "a": 1}}})",
      R"({"content": {"ciphertext": 5}})",            // not a text: read as usual
      R"({"content": {"ciphertext": {"ciphertext": "x"}}})",
      R"({"content": "ciphertext"})",
      R"({"content": {"ciphertext": "\u0041\/\n"}})",  // escapes: the value, not the raw text
      R"({"vault": "", "audit": null, "anchor": "QQ=="})",
      R"([{"content": {"ciphertext": "QUJD"}}])",     // only members from the top are lifted
      R"({"content": {"ciphertext": "QUJD"})",        // not JSON
      "{\"content\": {\"ciphertext\": \"\xff\"}}",     // not UTF-8
      "",
      "\"text\"",
  };
  // Objects of more than sixteen members are checked for repeats through an index.
  std::string wide = "{";
  // The loop writes k0 to k19, so with `content` the object has 21 members and passes the limit of
  // sixteen.
  for (int i = 0; i < 20; ++i) wide += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
  std::vector<std::string> all = docs;
  all.push_back(wide + R"("content": {"ciphertext": "QUJD"}})");
  // `k3` is already among the twenty members, so this wide text must be refused, while the one
  // before it must be read.
  all.push_back(wide + R"("k3": 0, "content": {"ciphertext": "QUJD"}})");
  // Each path names its keys from the top, joined by '/'. The position in this list is also the
  // position in `texts`, and `paths` below must keep the same order.
  const std::vector<std::string_view> lifted = {"content/ciphertext", "vault", "anchor"};
  for (const std::string& doc : all) {
    Json plain;
    const std::string plain_outcome = outcome([&] { plain = _strict_loads(doc, "backup package"); });
    simdjson::dom::parser parser;
    // Views filled by the lifting reader. They point at text it did not copy into `value`, so the
    // parser is declared outside the lambda and outlives the comparisons.
    std::vector<std::optional<std::string_view>> texts;
    Json value;
    const std::string lifted_outcome = outcome([&] {
      value = _strict_loads_lifting(parser, doc, false, "backup package", lifted, texts);
    });
    // Type and message must both agree, so a document may not be refused by one reader and
    // accepted by the other, nor refused for another reason.
    EXPECT_EQ(lifted_outcome, plain_outcome) << doc;
    // A refused document leaves no value worth comparing; the agreement on the refusal was the
    // whole check.
    if (plain_outcome != "ok") continue;
    ASSERT_EQ(texts.size(), 3u);
    // What was lifted is exactly the text the plain reader read there.
    const std::vector<std::vector<std::string>> paths = {{"content", "ciphertext"}, {"vault"}, {"anchor"}};
    // Starts as the plain value and loses one lifted text per turn of the loop, which gives what
    // the lifting reader should have returned: the same tree with empty texts in those places.
    Json expected = plain;
    for (std::size_t i = 0; i < paths.size(); ++i) {
      const Json* at = &plain;
      for (const std::string& key : paths[i])
        if (at != nullptr) at = at->is_object() && at->contains(key) ? &(*at)[key] : nullptr;
      // Only a member that is a text can be lifted. With "ciphertext": 5 the entry stays empty and
      // the number stays in the value, where the final comparison finds it.
      if (at != nullptr && at->is_string()) {
        ASSERT_TRUE(texts[i].has_value()) << doc;
        EXPECT_EQ(std::string(*texts[i]), at->get<std::string>()) << doc;
      } else {
        EXPECT_FALSE(texts[i].has_value()) << doc;
      }
      blank(expected, paths[i]);
    }
    // Comparing the written form checks member order along with the values.
    EXPECT_EQ(dumps(value), dumps(expected)) << doc;
  }
}

// The caller promises here, by the `true` argument, that the buffer has readable room behind the
// text. The parser may then read past the end of the text instead of copying it first.
TEST(StrictLifting, ParsesAPaddedBufferWhereItLies) {
  std::string doc = R"({"content": {"ciphertext": "QUJDRA=="}})";
  // simdjson reads in wide blocks and needs SIMDJSON_PADDING allocated bytes after the last
  // character. The reserve must come before the parse, and the string must not grow or move while
  // the parser or the view is in use.
  doc.reserve(doc.size() + simdjson::SIMDJSON_PADDING);
  simdjson::dom::parser parser;
  std::vector<std::optional<std::string_view>> texts;
  const Json v = _strict_loads_lifting(parser, doc, true, "x", {"content/ciphertext"}, texts);
  EXPECT_EQ(dumps(v), R"({"content": {"ciphertext": ""}})");
  EXPECT_EQ(texts[0].value(), "QUJDRA==");
}

// ---- Writing with one text left out ----

TEST(JsonSplit, EveryFormReassemblesToTheWholeText) {
  const Json v = Json::parse(R"({"z": 1, "content": {"nonce": "n", "ciphertext": "big/+text=="},
                                 "list": ["a", {"b": "é"}], "a": null})");
  const std::string escaped = "quote \" back \\ tab \t é \x7f 😀";
  // The forms differ in spacing, member order and escaping, so the place of the hole has to be
  // right for each of them separately.
  for (const JsonForm form : {JsonForm::Default, JsonForm::Canonical, JsonForm::Indented, JsonForm::AuditLine}) {
    // Three bodies go through the same hole: one that needs no escaping, one with quotes, a
    // backslash, control characters and text beyond ASCII, and an empty one, where prefix and rest
    // must already form the whole.
    for (const std::string& text : {std::string("big/+text=="), escaped, std::string()}) {
      Json whole = v;
      whole["content"]["ciphertext"] = text;
      Json holed = v;
      holed["content"]["ciphertext"] = "";
      // The second argument is a reference into `holed` itself: the hole is named by which object
      // it is, not by a path or a value.
      const JsonSplit split = dumps_split(holed, holed["content"]["ciphertext"], form);
      std::string joined = split.text.substr(0, split.at);
      // `split.at` falls between the two quotes of the emptied text. The body is therefore
      // appended escaped but without quotes of its own, and the rest begins with the closing
      // quote.
      append_json_text_body(joined, text);
      joined += split.text.substr(split.at);
      EXPECT_EQ(joined, dumps(whole, form)) << static_cast<int>(form) << " " << text;
    }
  }
  // The hole must be a text inside the value.
  const Json other = "x";
  // `other` is a value of its own and no part of `v`, so there is no place for the hole and the
  // call must throw rather than return a text without one.
  EXPECT_THROW((void)_canonical_split(v, other), ValueError);
  // Here the chosen text is not empty beforehand: `nonce` holds "n". The result equals the
  // canonical text with an empty nonce, so the split drops whatever the chosen text holds.
  EXPECT_EQ(_canonical_split(v, v["content"]["nonce"]).text, _canonical(Json::parse(
      R"({"z": 1, "content": {"nonce": "", "ciphertext": "big/+text=="}, "list": ["a", {"b": "é"}], "a": null})")));
}

// ---- Base64 and AES-GCM where the bytes lie ----

TEST(InPlaceCodecs, Base64DecodeIntoAgreesWithDecodeAndWorksInPlace) {
  // Beside well-formed texts the list has misplaced or missing '=', a space, a line break and
  // unusual last characters. Whether such a text is accepted is decided by b64decode; the other
  // two functions have to follow it.
  const std::vector<std::string> texts = {"", "QQ==", "QUI=", "QUJD", "QUJDRA==", "QUJDREVG",
                                          "QR==", "QUJ=", "Q===", "QQ=", "QUJ", "QU JD", "QUJD\n",
                                          "=QUJ", "QUJDRA=A", "////", "+/+/"};
  for (const std::string& text : texts) {
    const std::optional<Bytes> reference = crypto::b64decode(text);
    // The length is worked out from the text alone, before decoding. For a valid text it must be
    // exact, because callers size the output by it.
    const std::optional<std::size_t> length = crypto::b64decoded_length(text);
    if (reference) {
      ASSERT_TRUE(length.has_value()) << text;
      EXPECT_EQ(*length, reference->size()) << text;
    }
    // One byte more than needed, so the buffer is never empty, even for a length of zero or a text
    // that has no length at all.
    std::string out(length.value_or(0) + 1, '\0');
    // The test of `length` comes first and keeps the decoder from running without a sized output.
    // A text may pass the length check and still be refused by the decoder itself.
    const bool ok = length && crypto::b64decode_into(text, reinterpret_cast<uint8_t*>(out.data()));
    EXPECT_EQ(ok, reference.has_value()) << text;
    if (ok) {
      EXPECT_EQ(out.substr(0, *length), to_string(*reference)) << text;
    }
    // Decoded over the text itself.
    std::string in_place = text;
    // Four characters become at most three bytes, so the write position never passes the read
    // position: the eight characters of "QUJDRA==" shrink to four bytes at the front. Only valid
    // texts are tried this way.
    if (reference && !text.empty()) {
      ASSERT_TRUE(crypto::b64decode_into(in_place, reinterpret_cast<uint8_t*>(in_place.data())));
      EXPECT_EQ(in_place.substr(0, *length), to_string(*reference)) << text;
    }
  }
  // Large, decoded to the front of the same buffer it lies in, behind a prefix.
  const Bytes data = crypto::random_bytes(100001);
  std::string buffer = "prefix:" + crypto::b64encode(data);
  // The view skips the seven characters of "prefix:". It points into `buffer`, which must not be
  // resized from here on. Output starts seven bytes before the input, so the writes stay behind
  // the reads.
  const std::string_view text(buffer.data() + 7, buffer.size() - 7);
  ASSERT_TRUE(crypto::b64decode_into(text, reinterpret_cast<uint8_t*>(buffer.data())));
  EXPECT_EQ(buffer.substr(0, data.size()), to_string(data));
}

// The raw bytes lie at the end of a buffer sized for the encoded text, and encoding fills it from
// the front. For n = 5 the text takes 8 characters and the bytes start at offset 3: the first
// group reads 3 to 5 and writes 0 to 3, the second reads 6 and 7 and writes 4 to 7. It works only
// if each group is read before it is written.
TEST(InPlaceCodecs, Base64EncodeFromTheBackOfItsOwnBuffer) {
  // The sizes cover no input, each remainder by three, the lengths around 300 and one long input
  // with two bytes left over.
  for (std::size_t n : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 299u, 300u, 301u, 65537u}) {
    const Bytes data = crypto::random_bytes(n);
    std::string buffer(crypto::b64_length(n), '\0');
    // memcpy must not be given a null pointer even for zero bytes, and an empty vector may return
    // one.
    if (n != 0) std::memcpy(buffer.data() + buffer.size() - n, data.data(), n);
    crypto::b64encode_into(reinterpret_cast<const uint8_t*>(buffer.data() + buffer.size() - n), n,
                           buffer.data());
    EXPECT_EQ(buffer, crypto::b64encode(data)) << n;
  }
}

// A sealed buffer is the ciphertext followed by a 16-byte tag. Opening in place puts the plaintext
// over the ciphertext, so only the first n bytes are meaningful afterwards. With n = 0 the buffer
// is the tag alone and must still open.
TEST(InPlaceCodecs, AesGcmOpenInPlaceMatchesOpenAndRefusesATamperedTag) {
  const SecretBytes key = crypto::random_key(32);
  const Bytes nonce = crypto::random_bytes(12);
  const std::string aad = "tnbak:v2:vault";
  for (std::size_t n : {0u, 1u, 16u, 1000u, 70000u}) {
    const Bytes plain = crypto::random_bytes(n);
    const Bytes sealed = crypto::aes_gcm_seal(key.data(), 32, nonce, plain.data(), n,
                                              reinterpret_cast<const uint8_t*>(aad.data()), aad.size());
    Bytes buffer = sealed;
    ASSERT_TRUE(crypto::aes_gcm_open_in_place(key, nonce, buffer.data(), buffer.size(),
                                              reinterpret_cast<const uint8_t*>(aad.data()), aad.size()));
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<long>(n)), plain);
    Bytes tampered = sealed;
    // The last byte belongs to the tag, so one flipped bit there leaves the ciphertext intact and
    // must still make the opening fail.
    tampered.back() ^= 1;
    EXPECT_FALSE(crypto::aes_gcm_open_in_place(key, nonce, tampered.data(), tampered.size(),
                                               reinterpret_cast<const uint8_t*>(aad.data()), aad.size()));
    Bytes wrong_aad = sealed;
    // Ciphertext, tag, key and nonce are all right here; only the associated data is left out, and
    // that alone has to be enough for a refusal.
    EXPECT_FALSE(crypto::aes_gcm_open_in_place(key, nonce, wrong_aad.data(), wrong_aad.size(), nullptr, 0));
  }
  // Fifteen bytes cannot hold a tag. The function has to notice before it subtracts 16 from the
  // size, which would wrap around.
  Bytes short_input(15, 0);
  EXPECT_FALSE(crypto::aes_gcm_open_in_place(key, nonce, short_input.data(), short_input.size(), nullptr, 0));
}

// ---- The vault header probe ----

// What the probe answered when it went through the engine's vault reader:
// the reference its direct reading must agree with, message for message.
std::string reference_probe(const std::string& bytes) {
  Json header;
  try {
    // Whatever the engine's reader throws is turned into SyncCorrupt with its message kept, so the
    // probe has to reproduce the reader's own wording too.
    header = VaultDocument(bytes).header();
  } catch (const std::exception& e) {
    throw SyncCorrupt(std::string("vault file is not readable JSON: ") + e.what());
  }
  // The checks run in a fixed order: shape and format, then version, then id. A file with several
  // faults is reported for the first of them.
  if (!header.is_object() || json_member(header, "format") != VAULT_FORMAT)
    throw SyncCorrupt("not a vault file (bad format token)");
  const Json& version = json_member(header, "version");
  // The type is tested before the value is read, so 3.0 and "3" are refused although they look
  // like 3. This is a plain SyncError and not SyncCorrupt: the file is sound, only too old or too
  // new for sync.
  if (!(version.is_number_integer() && version.get<int64_t>() == 3))
    throw SyncError("sync supports Vault v3 files only — a human must unlock this vault once to migrate it");
  if (json_str(header, "vault_id").empty()) throw SyncCorrupt("vault file has no vault id");
  return json_str(header, "vault_id");
}

// The list covers wrong types, repeated keys, faults in `entries`, which the probe does not report
// on, broken JSON, bad UTF-8 and a byte order mark. The expected result for each comes from
// reference_probe, so a change in the engine's reader shows up here.
TEST(VaultProbe, AgreesWithTheEngineReaderOnEveryShape) {
  const std::vector<std::string> files = {
      R"({"format": "TNVLT", "version": 3, "vault_id": "abc", "entries": []})",
      R"({"format": "TNVLT", "version": 2, "vault_id": "abc"})",
      R"({"format": "TNVLT", "version": 3.0, "vault_id": "abc"})",
      R"({"format": "TNVLT", "version": "3", "vault_id": "abc"})",
      R"({"format": "TNVLT", "version": 18446744073709551615, "vault_id": "abc"})",
      R"({"format": "TNVLT", "version": 3, "vault_id": ""})",
      R"({"format": "TNVLT", "version": 3, "vault_id": 7})",
      R"({"format": "TNVLT", "version": 3})",
      R"({"format": "TNVLB", "version": 3, "vault_id": "abc"})",
      R"({"version": 3, "vault_id": "abc"})",
      R"({"format": "X", "format": "TNVLT", "version": 3, "vault_id": "abc"})",  // the last one counts
      R"({"format": "TNVLT", "format": "X", "version": 3, "vault_id": "abc"})",
      R"({"format": "TNVLT", "version": 2, "version": 3, "vault_id": "a", "vault_id": "b"})",
      R"({"format": "TNVLT", "version": 3, "vault_id": "abc", "entries": 5})",
      R"({"format": "TNVLT", "version": 3, "vault_id": "abc", "entries": [{"id": 1}, 2]})",
      R"({"format": "TNVLT", "version": 3, "vault_id": "abc", "entries": [})",
      R"(["format", "TNVLT"])",
      "\"TNVLT\"",
      "",
      "{\"format\": \"TNVLT\", \"version\": 3, \"vault_id\": \"\xc3\"}",
      "\xef\xbb\xbf{\"format\": \"TNVLT\", \"version\": 3, \"vault_id\": \"abc\"}",
  };
  for (const std::string& file : files) {
    // Both ids stay empty when the call throws, so the comparison below also holds for refused
    // files.
    std::string expected_id, probed_id;
    const std::string expected = outcome([&] { expected_id = reference_probe(file); });
    EXPECT_EQ(outcome([&] { probed_id = backup::probe_vault_id(file); }), expected) << file;
    EXPECT_EQ(probed_id, expected_id) << file;
    // The same through a kept parser over a padded buffer.
    std::string padded = file;
    // The reserve gives the room that the `true` argument promises to the parser. It follows the
    // copy, since a copied string need not keep any spare capacity.
    padded.reserve(file.size() + simdjson::SIMDJSON_PADDING);
    simdjson::dom::parser parser;
    EXPECT_EQ(outcome([&] { (void)backup::probe_vault_id(parser, padded, true); }), expected) << file;
  }
}
