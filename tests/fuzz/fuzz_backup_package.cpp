// The backup package reader: parsing, inspection (source fingerprint,
// signature) and every check an import makes before its first write, against
// a fresh target that never exists, so nothing is ever written. The expected
// fingerprint is taken from the input itself so that mutations get past the
// provenance check to the signature and the opening ways; a pairing key is
// offered (a cheap X25519 opening), the recovery phrase is not (each try would
// cost a memory-hard derivation). A refusal is any TarnuError or ValueError;
// any other exception, crash, leak or sanitizer report is a finding.
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>

#include "backup/backup_internal.h"
#include "devices/devices.h"
#include "backup_fixture.h"
#include "fuzz_common.h"

using namespace tarnu;

namespace {

struct Setup {
  DeviceIdentity identity = fuzz_backup_identity();
  SecretBytes pairing_key = fuzz_backup_pairing_key();
  std::string target = "/nonexistent-tarnu-fuzz-dir/" + std::to_string(::getpid()) + "/v.tarnu";
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Setup setup;
  try {
    // Read as a package file is: with room past its end, so the signed
    // message is laid out where the text lies whenever it fits.
    std::string text;
    text.reserve(size + simdjson::SIMDJSON_PADDING);
    text.assign(fuzz::as_text(data, size));
    // The reader that keeps the ciphertext out of the value refuses exactly
    // what the plain strict reader refuses, with the same message.
    std::string plain_refusal, lifted_refusal;
    std::optional<Json> plain;
    try {
      plain = backup::_parse_package(text);
    } catch (const std::exception& e) {
      plain_refusal = e.what();
    }
    std::optional<backup::LoadedPackage> loaded;
    try {
      loaded.emplace(text);
    } catch (const std::exception& e) {
      lifted_refusal = e.what();
    }
    if (plain_refusal != lifted_refusal) fuzz::finding("the two package readers disagree");
    if (!loaded) return 0;
    const Json& package = loaded->value;
    std::string fingerprint;
    try {
      fingerprint = backup::_source_fingerprint(package);
    } catch (const BackupRefused&) {
    }
    // The signed message laid out around the ciphertext is the canonical
    // form of the whole package.
    auto verdict = [](auto&& verify) -> std::string {
      try {
        verify();
      } catch (const std::exception& e) {
        return e.what();
      }
      return "";
    };
    std::string plain_bytes, lifted_bytes;
    const std::string plain_made = verdict([&] { plain_bytes = backup::signed_bytes(*plain); });
    const std::string lifted_made =
        verdict([&] { lifted_bytes = std::string(loaded->signed_message()); });
    if (plain_made != lifted_made || plain_bytes != lifted_bytes)
      fuzz::finding("the signed message differs from the canonical package");
    const std::string plain_verdict = verdict([&] { backup::_verify_signature(*plain); });
    const std::string lifted_verdict = verdict([&] { backup::_verify_signature(*loaded); });
    if (plain_verdict != lifted_verdict) fuzz::finding("the two signature checks disagree");
    const bool signed_ok = lifted_verdict.empty();
    backup::ImportRequest req;
    req.identity = &setup.identity;
    req.pairing_private_key = setup.pairing_key;
    req.expected_fingerprint = fingerprint;
    (void)backup::_check_import(*loaded, setup.target, req);
    // The seeds made by make_backup_seeds pass, signed by the fixed identity
    // and sealed to the fixed pairing key; nothing unsigned may.
    if (!signed_ok) fuzz::finding("a package passed every import check without a valid signature");
  } catch (const TarnuError&) {
  } catch (const ValueError&) {
  } catch (const std::exception& e) {
    std::fprintf(stderr, "unexpected exception: %s\n", e.what());
    fuzz::finding("unexpected exception kind");
  }
  return 0;
}
