// Fuzzes the bundle reader: a bundle file from the shared sync folder, read
// with the strict reader and verified. Refusals must be SyncError (or its
// kinds); a bundle that verifies must give back components whose digests are
// the ones it states, and a bundle hash recomputed from them.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/errors.h"
#include "crypto/crypto.h"
#include "sync/folder.h"

using namespace tarnu;

namespace {

[[noreturn]] void finding(const char* what) {
  std::fprintf(stderr, "fuzz finding: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Json bundle;
  std::string hash;
  try {
    bundle = _strict_loads(text, "synced bundle");
    hash = verify_bundle(bundle);
  } catch (const SyncError&) {
    return 0;
  } catch (...) {
    finding("the bundle reader threw something other than SyncError");
  }
  if (!is_bundle_hash(Json(hash)) || bundle["bundle_hash"] != hash) finding("verified hash is not the stated one");
  Json components = Json::object();
  for (const std::string& name : bundle_component_names()) {
    std::optional<std::string> bytes;
    try {
      bytes = bundle_component(bundle, name);
    } catch (...) {
      finding("a verified bundle's component cannot be read");
    }
    if (name == "vault" && !bytes) finding("a verified bundle has no vault");
    if (!bytes) {
      components[name] = nullptr;
      continue;
    }
    components[name] = Json{{"sha256", _sha(*bytes)}};
  }
  if (bundle_hash_of(components) != hash) finding("components do not give the bundle hash");
  return 0;
}
