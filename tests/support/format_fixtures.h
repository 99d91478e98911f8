// The frozen fixtures under tests/fixtures that more than one test opens:
// where they lie, the secrets of the source vault that the backup packages
// and the sync folder carry, and the device and pairing keys that sign and
// receive them. tests/fixtures/*/README.md says how each file was made.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "support/test_util.h"

namespace tarnu::test::fixtures {

// TARNU_FIXTURES_DIR + "/" + relative.
std::string path(const std::string& relative);
// The fixture's bytes; throws when it is missing, so the test fails there.
std::string text(const std::string& relative);
// A key file copied into `dir` with mode 0600: git keeps files as 0644, which
// the key file readers rightly refuse. Returns the copy's path.
std::string private_copy(const std::string& relative, const TempDir& dir);
// `text` with the character `offset` places after the end of the first
// `anchor` changed to another of its kind (a digit to a digit, a lowercase
// hex letter to another, any other letter to 'A' or 'B', '+' and '/' to each
// other), so the file still parses and only the value changes. Throws when
// there is no such place.
std::string one_char_changed(std::string text, std::string_view anchor, std::size_t offset);

// The source vault (tests/fixtures/backup/README.md).
inline const std::string kSourcePassword = "fixture source password";
inline const std::string kSourcePhrase =
    "adult soft beach brand rabbit announce wealth remind example hybrid burden silver";
inline const std::string kSourceVaultId = "33ccca1a1e724c0eb1e762e5d80ae071";
// Its entries as the engine lists them, in vault order: the first push held
// the first two; the second push and both packages hold all three.
std::vector<Json> source_entries(std::size_t count = 3);

// The device that exported the packages and signed the commits, and the
// pairing target the version 2 package is sealed to
// (tests/fixtures/devices/README.md).
inline const std::string kDeviceId = "3502ddd56453da5263645f9687d7301a";
inline const std::string kDeviceFingerprint = "ba35:2121:f4d0:2e9b:d26a:a30d:ed7c:a598";
inline const std::string kDeviceX25519Priv =
    "af7bbd512be0535f26ae3df296dae414c95c15ed11fc6ca60e62dbaa7f1b18d7";
inline const std::string kDeviceEd25519Priv =
    "7cd1aabab8081ebe8feab80392f0121e221e7e3522de26e8b2048c5921c8393d";
inline const std::string kPairingTargetId = "2c9c251914796284964a28d6a63432d6";
inline const std::string kPairingFingerprint = "775b:bbf8:ea9f:0ac4:441e:b2a7:8b3c:c8a2";

}  // namespace tarnu::test::fixtures
