// The entry record codec on its own, without a vault: what it seals opens to the
// same entry, and any change to a sealed record is caught by the hash or the tag.

#include <gtest/gtest.h>

#include "crypto/crypto.h"
#include "json/json.h"
#include "tarnu/entry_record.h"
#include "tarnu/record_codec.h"
#include "tarnu/vault_document.h"

namespace tarnu {
namespace {

// Keeps a sealed record together with its plain entry and the keys needed to open it. The default
// initialisers draw new random keys for every instance, so no two seals share keys by accident.
struct Sealed {
  EntryKeys keys{crypto::random_key(32), crypto::random_key(32)};
  SecretBytes kmeta = crypto::random_key(32);
  Json entry;
  SealedRecord sealed;
};

Sealed seal(const Json& fields) {
  Sealed s;
  s.entry = make_entry("example.org", fields);
  s.sealed = seal_entry_record(s.entry, s.keys, s.kmeta);
  return s;
}

// Opens a record the way the vault reader sees it: through a parsed document.
Json open(const Json& record, const std::string& hash, const Sealed& s,
          const EntryKeys* keys = nullptr) {
  // Dumping and reparsing means the codec gets the record from document text. The document is a
  // local that outlives the call, so what records() hands out can be used here.
  VaultDocument doc(dumps(Json{{"entries", Json::array({record})}}));
  return open_entry_record(doc.records().at(0), &hash, keys ? keys : &s.keys, s.kmeta);
}

TEST(RecordCodec, SealedRecordsOpenToTheSameEntry) {
  const Json cases[] = {
      Json{{"username", "ann"}, {"password", "pw \"q\" \\ é 😀"}, {"notes", "line\nline"},
           {"tags", Json::array({"a", "b"})}, {"favourite", true}},
      Json{{"password", "x"}, {"totp_secret", "JBSWY3DPEHPK3PXP"}},
      Json{{"password", ""}},
  };
  for (const Json& fields : cases) {
    Sealed s = seal(fields);
    EXPECT_EQ(open(s.sealed.record, s.sealed.hash, s), s.entry) << dumps(fields);
    // Fresh nonces every time: the same entry never seals to the same bytes.
    SealedRecord again = seal_entry_record(s.entry, s.keys, s.kmeta);
    EXPECT_NE(again.record["secret"], s.sealed.record["secret"]);
    EXPECT_NE(again.hash, s.sealed.hash);
  }
}

TEST(RecordCodec, AnyChangedRecordIsRefused) {
  Sealed s = seal(Json{{"password", "pw"}, {"totp_secret", "JBSWY3DPEHPK3PXP"}});
  const std::string corrupted =
      "entry " + s.entry["id"].get<std::string>() +
      " ciphertext does not match the hash sealed in the vault core — it was changed outside a "
      "human session";
  const std::string undecryptable = "entry " + s.entry["id"].get<std::string>() + " failed to decrypt";
  struct Case {
    const char* what;
    std::function<void(Json&, std::string&, EntryKeys&)> change;
    std::string message;
  };
  const Case cases[] = {
      {"swapped ciphertexts",
       [](Json& r, std::string&, EntryKeys&) { std::swap(r["meta"], r["secret"]); }, corrupted},
      {"dropped TOTP record", [](Json& r, std::string&, EntryKeys&) { r["totp"] = nullptr; },
       corrupted},
      {"no sealed hash", [](Json&, std::string& h, EntryKeys&) { h.clear(); }, corrupted},
      {"malformed blob", [](Json& r, std::string&, EntryKeys&) { r["meta"] = "x"; }, corrupted},
      {"wrong data key",
       [](Json&, std::string&, EntryKeys& k) { k.pw = crypto::random_key(32); }, undecryptable},
      {"TOTP key missing", [](Json&, std::string&, EntryKeys& k) { k.totp.reset(); },
       undecryptable},
  };
  for (const Case& c : cases) {
    Json record = s.sealed.record;
    std::string hash = s.sealed.hash;
    EntryKeys keys = s.keys;
    c.change(record, hash, keys);
    try {
      open(record, hash, s, &keys);
      ADD_FAILURE() << c.what << " was accepted";
    } catch (const VaultCorrupt& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.what;
    }
  }
}

TEST(RecordCodec, ATotpSecretWithoutAKeyIsNotSealed) {
  Sealed s;
  // Dropping the key while the entry holds a TOTP secret must raise an error, not produce a record
  // that silently lacks the secret.
  s.keys.totp.reset();
  EXPECT_THROW(seal_entry_record(make_entry("x", Json{{"totp_secret", "AAAA"}}), s.keys, s.kmeta),
               TarnuError);
}

// A lookup of one entry compares the metadata alone; what it cannot read
// there (a metadata blob that does not open) is left to the whole record.
TEST(RecordCodec, MetadataMatchReadsOnlyTheMetadata) {
  Sealed s = seal(Json{{"username", "ann"}, {"password", "pw"}});
  VaultDocument doc(dumps(Json{{"entries", Json::array({s.sealed.record})}}));
  const RecordView& rec = doc.records().at(0);
  const SecretBytes other_kmeta = crypto::random_key(32);
  struct Case {
    const char* service;
    std::optional<std::string> username;
    const SecretBytes* kmeta;
    MetadataMatch expected;
  };
  const Case cases[] = {
      {"example.org", std::nullopt, &s.kmeta, MetadataMatch::Yes},
      {"example.org", "ann", &s.kmeta, MetadataMatch::Yes},
      {"example.org", "bob", &s.kmeta, MetadataMatch::No},
      {"example.org", "", &s.kmeta, MetadataMatch::No},
      {"example.or", std::nullopt, &s.kmeta, MetadataMatch::No},
      {"other.org", "ann", &s.kmeta, MetadataMatch::No},
      {"example.org", std::nullopt, &other_kmeta, MetadataMatch::Unknown},
  };
  for (const Case& c : cases)
    EXPECT_EQ(match_entry_metadata(rec, *c.kmeta, c.service, c.username), c.expected)
        << c.service << " / " << c.username.value_or("(any)");
  // The two halves of opening give what opening at once gives.
  check_entry_record(rec, &s.sealed.hash);
  EXPECT_EQ(open_checked_entry_record(rec, record_keys(&s.keys), s.kmeta), s.entry);
}

}  // namespace
}  // namespace tarnu
