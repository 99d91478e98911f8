// Frozen device cards, pairing payloads and their key files
// (tests/fixtures/devices), written by an earlier build. People exchange cards
// and payloads between installations of different versions, and the backup
// and sync fixtures are sealed to and signed by these very keys, so the files
// are never regenerated: a failure here means the format changed. Every
// fingerprint and public key is also worked out with plain OpenSSL calls.
#include <gtest/gtest.h>

#include <functional>

#include "crypto/crypto.h"
#include "devices/devices.h"
#include "devices/pairings.h"
#include "support/format_fixtures.h"
#include "support/legacy_vaults.h"
#include "support/plain_crypto.h"
#include "support/test_util.h"

using namespace tarnu;
using namespace tarnu::test;
namespace fx = tarnu::test::fixtures;
namespace legacy = tarnu::test::legacy;

namespace {

struct SharedFileCase {
  const char* file;  // under tests/fixtures/devices
  std::function<Json(const Json&)> verify;
  // The normalised record the verifier returns, as text.
  std::string record;
  // What the fingerprint is the digest of: the public keys named, in order.
  std::vector<const char*> fingerprinted_keys;
};

const SharedFileCase kSharedFiles[] = {
    {"device-card.json", [](const Json& j) { return verify_card(j); },
     R"({"device_id": "3502ddd56453da5263645f9687d7301a", "label": "Zo\u00eb's laptop", )"
     R"("x25519_pub": "q4K17L4/au/nNa1VzoDiTCcpSfRUJcpCvN2BN6NB12Q=", )"
     R"("ed25519_pub": "vdfLc8vVi7Fr2qmfKhOdQJZGHsYuHf+3DkN2z43zH4o=", )"
     R"("fingerprint": "ba35:2121:f4d0:2e9b:d26a:a30d:ed7c:a598"})",
     {"x25519_pub", "ed25519_pub"}},
    {"pairing-payload.json", [](const Json& j) { return verify_payload(j); },
     R"({"target_id": "2c9c251914796284964a28d6a63432d6", "label": "offsite disk", "type": "export", )"
     R"("x25519_pub": "6Lhl3AilgtzHxgp0ZAzzGZGmqQlm/yLw9PO3AkcjI0g=", )"
     R"("fingerprint": "775b:bbf8:ea9f:0ac4:441e:b2a7:8b3c:c8a2"})",
     {"x25519_pub"}},
};

Json shared_file(const char* name) { return json_loads(fx::text(std::string("devices/") + name)); }

TEST(DeviceFixtures, CardAndPayloadVerifyToTheirRecordsAndFingerprints) {
  for (const SharedFileCase& c : kSharedFiles) {
    SCOPED_TRACE(c.file);
    const std::string text = fx::text(std::string("devices/") + c.file);
    // What device-card and pairing-payload write: indented, one final line feed.
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(text, dumps(json_loads(text), JsonForm::Indented) + "\n");

    const Json file = json_loads(text);
    EXPECT_EQ(dumps(c.verify(file)), c.record);
    std::string digest_input;
    for (const char* key : c.fingerprinted_keys) {
      const legacy::B raw = legacy::unb64(file[key].get<std::string>());
      EXPECT_EQ(raw.size(), 32u) << key;
      digest_input.append(raw.begin(), raw.end());
    }
    EXPECT_EQ(file["fingerprint"], plain::grouped_fingerprint(digest_input));
  }
}

TEST(DeviceFixtures, KeyFilesLoadToTheKeysTheirCardAndPayloadShow) {
  TempDir dir;
  const DeviceIdentity device = DeviceIdentity::load(fx::private_copy("devices/device-keys.json", dir));
  EXPECT_EQ(dumps(device.card()), dumps(shared_file("device-card.json")));
  EXPECT_EQ(device.created_at(), 1767225600);
  // The public keys are those of the private keys the README records.
  EXPECT_EQ(plain::hex(legacy::B(device.x_priv_raw().begin(), device.x_priv_raw().end())),
            fx::kDeviceX25519Priv);
  EXPECT_EQ(plain::hex(legacy::B(device.e_priv_raw().begin(), device.e_priv_raw().end())),
            fx::kDeviceEd25519Priv);
  EXPECT_EQ(crypto::b64encode(plain::x25519_public(plain::unhex(fx::kDeviceX25519Priv))),
            shared_file("device-card.json")["x25519_pub"]);
  EXPECT_EQ(crypto::b64encode(plain::ed25519_public(plain::unhex(fx::kDeviceEd25519Priv))),
            shared_file("device-card.json")["ed25519_pub"]);
  // A signature by the loaded identity verifies under the card's key.
  const Bytes sig = device.sign("fixture message");
  EXPECT_TRUE(plain::ed25519_verify(legacy::unb64(shared_file("device-card.json")["ed25519_pub"]),
                                    "fixture message", legacy::B(sig.begin(), sig.end())));

  const PairingTargetIdentity target =
      PairingTargetIdentity::load(fx::private_copy("devices/pairing-keys.json", dir));
  EXPECT_EQ(dumps(target.payload()), dumps(shared_file("pairing-payload.json")));
  EXPECT_EQ(target.created_at(), 1767225600);
  const Json key_file = json_loads(fx::text("devices/pairing-keys.json"));
  EXPECT_EQ(crypto::b64encode(plain::x25519_public(legacy::unb64(key_file["x25519_priv"]))),
            shared_file("pairing-payload.json")["x25519_pub"]);
}

// Cards and payloads carry no signature: their fingerprint, compared out of
// band, is what binds them. Any change to a key or to the fingerprint must
// be refused; the id and label are not covered by it (enrolment refuses a
// second record for the same keys instead).
TEST(DeviceFixtures, AChangedKeyOrFingerprintIsRefused) {
  struct Case {
    const char* file;
    const char* anchor;
    std::size_t offset;
    std::string message;
  };
  const std::string card_mismatch = "device card fingerprint does not match its keys — refuse it";
  const std::string payload_mismatch = "pairing payload fingerprint does not match its key — refuse it";
  const Case cases[] = {
      {"device-card.json", "\"x25519_pub\": \"", 10, card_mismatch},
      {"device-card.json", "\"ed25519_pub\": \"", 20, card_mismatch},
      {"device-card.json", "\"fingerprint\": \"", 3, card_mismatch},
      {"pairing-payload.json", "\"x25519_pub\": \"", 5, payload_mismatch},
      {"pairing-payload.json", "\"fingerprint\": \"", 38, payload_mismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " after " + c.anchor);
    const Json changed =
        json_loads(fx::one_char_changed(fx::text(std::string("devices/") + c.file), c.anchor, c.offset));
    if (std::string(c.file) == "device-card.json") {
      EXPECT_EQ(message_of<DeviceError>([&] { verify_card(changed); }), c.message);
    } else {
      EXPECT_EQ(message_of<PairingError>([&] { verify_payload(changed); }), c.message);
    }
  }
}

}  // namespace
