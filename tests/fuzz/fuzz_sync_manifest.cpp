// Fuzzes the sync manifest reader and the commit chain check: the manifest
// comes from a shared folder anyone with access to it may have written.
//
// The reader may refuse its input only with SyncCorrupt; the chain check never
// throws, and a chain it accepts holds exactly the promised shape: every
// generation its position, every parent the previous bundle hash, every bundle
// hash 64 lowercase hex digits.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/errors.h"
#include "sync/folder.h"
#include "sync/manifest.h"

using namespace tarnu;

namespace {

[[noreturn]] void finding(const char* what) {
  std::fprintf(stderr, "fuzz finding: %s\n", what);
  std::abort();
}

// A pin for the device id most seeds use, so the pinned-key path runs too.
const Json& pins() {
  static const Json p = Json::parse(
      R"({"5bd4a3b68f634b0db5b31f5d5829b72c": {"ed25519_pub": "2IQrhA3ACCo59TZ4js+UFYONuvh/QrTugYs/GDOw4Lk=", "revoked_at": 1797351137}})");
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Json manifest;
  try {
    manifest = _parse_manifest(text);
  } catch (const SyncCorrupt&) {
    return 0;
  } catch (...) {
    finding("the manifest reader threw something other than SyncCorrupt");
  }
  for (const int64_t accepted : {int64_t{0}, int64_t{1}, int64_t{1} << 40}) {
    ChainCheck check;
    try {
      check = check_chain(manifest, accepted == 0 ? Json::object() : pins(), Json::object(), accepted);
    } catch (...) {
      finding("check_chain threw");
    }
    if (!check.error.empty()) continue;
    std::string parent;
    int64_t n = 0;
    for (const Json& c : manifest["commits"]) {
      ++n;
      if (!c.is_object() || c["generation"] != n) finding("accepted a generation gap");
      if (!is_bundle_hash(c["bundle_hash"])) finding("accepted a malformed bundle hash");
      if (json_str(c, "parent") != parent) finding("accepted a broken parent link");
      parent = c["bundle_hash"].get<std::string>();
    }
  }
  return 0;
}
