// The snapshots a person chooses from, with what tells them apart: when each
// was taken, by which device and how many entries it holds. The count comes
// from the vault file's plain structure (its list of records), so nothing is
// decrypted and a snapshot of another master password still counts.
#include <cstdlib>
#include <filesystem>

#include "base/fileio.h"
#include "sync/state.h"
#include "sync/vault_sync.h"
#include "vaultfile/vault_files.h"

namespace tarnu {
namespace fs = std::filesystem;

namespace {

// Committed entries of a verified bundle's vault; null when it does not read.
Json entry_count(const std::optional<std::vector<uint8_t>>& vault) {
  if (!vault) return nullptr;
  try {
    const Json doc = json_loads(std::string_view(reinterpret_cast<const char*>(vault->data()), vault->size()));
    int64_t n = 0;
    for (const Json& rec : json_member(doc, "entries"))
      if (json_member(rec, "pending").is_null()) ++n;
    return n;
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace

Json VaultSync::snapshot_details() const {
  const Json listing = list_snapshots();
  Json out = Json::object();
  Json folder = Json::array();
  std::optional<FolderProvider> provider;
  if (const std::optional<Json> state = load_state(vault_path_)) provider.emplace(_provider(*state));
  for (const Json& c : listing["provider"]) {
    Json row = c;
    Json entries = nullptr;
    const std::string h = json_str(c, "bundle_hash");
    if (provider && is_bundle_hash(Json(h)) && provider->exists(bundle_name(h))) {
      try {
        entries = entry_count(_fetch_bundle(*provider, h).bytes[0]);
      } catch (const SyncError&) {
      }
    }
    json_append(row, "entries", std::move(entries));
    folder.push_back(std::move(row));
  }
  json_append(out, "provider", std::move(folder));
  Json local = Json::array();
  const std::string dir = vault_files::snapshots_dir(sidecar_base(vault_path_));
  for (const Json& name : listing["local"]) {
    const std::string n = name.get<std::string>();
    Json row = Json::object();
    json_append(row, "name", n);
    const std::size_t dash = n.find('-');
    json_append(row, "ts", dash == std::string::npos ? Json(nullptr)
                                                     : Json(std::strtoll(n.substr(0, dash).c_str(), nullptr, 10)));
    Json entries = nullptr;
    try {
      if (const std::optional<std::string> text = read_file_nofollow(dir + "/" + n, MAX_BUNDLE_FILE_BYTES)) {
        Fetched f;
        f.bundle = _strict_loads(*text, "snapshot");
        verify_bundle(f.bundle, &f.bytes);
        entries = entry_count(f.bytes[0]);
      }
    } catch (const std::exception&) {
    }
    json_append(row, "entries", std::move(entries));
    json_append(row, "identifier", dash == std::string::npos ? std::string() : n.substr(dash + 1, 12));
    local.push_back(std::move(row));
  }
  json_append(out, "local", std::move(local));
  return out;
}

}  // namespace tarnu
