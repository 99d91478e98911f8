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
    const Json package = backup::_parse_package(fuzz::as_text(data, size));
    std::string fingerprint;
    try {
      fingerprint = backup::_source_fingerprint(package);
    } catch (const BackupRefused&) {
    }
    bool signed_ok = true;
    try {
      backup::_verify_signature(package);
    } catch (const BackupRefused&) {
      signed_ok = false;
    }
    backup::ImportRequest req;
    req.identity = &setup.identity;
    req.pairing_private_key = setup.pairing_key;
    req.expected_fingerprint = fingerprint;
    (void)backup::_check_import(package, setup.target, req);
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
