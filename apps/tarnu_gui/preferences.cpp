#include "preferences.h"

#include <algorithm>
#include <cstdint>
#include <vector>
#include <filesystem>

#include "base/fileio.h"
#include "clipboard_guard/clipboard_guard.h"

namespace tarnu::gui {

int clamp_auto_lock_minutes(const Json& value) {
  if (!value.is_number_integer()) return AUTO_LOCK_DEFAULT_MINUTES;
  const int64_t m = value.get<int64_t>();
  if (m < AUTO_LOCK_MIN_MINUTES) return AUTO_LOCK_MIN_MINUTES;
  if (m > AUTO_LOCK_MAX_MINUTES) return AUTO_LOCK_MAX_MINUTES;
  return static_cast<int>(m);
}

int load_auto_lock_minutes(const std::optional<std::string>& path) {
  const Json prefs = load_preferences(path);
  auto it = prefs.find(AUTO_LOCK_PREFERENCE);
  return it == prefs.end() ? AUTO_LOCK_DEFAULT_MINUTES : clamp_auto_lock_minutes(*it);
}

namespace {

// Sets one member of the preferences file, keeping the others. The same
// owner-only directory and atomic, mode-0600 replace as the clipboard delay's
// save, so the settings of one file are never written two different ways.
void store_preference(const char* key, Json value, const std::optional<std::string>& path) {
  const std::string target = path.value_or(default_preferences_path());
  Json prefs = load_preferences(target);
  prefs[key] = std::move(value);
  make_private_dirs(std::filesystem::path(target).parent_path().string());
  atomic_replace(target, dumps(prefs));
}

bool is_entry_id(const std::string& id) {
  if (id.size() != 32) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The stored ids in the order they were added.
std::vector<std::string> opened_in_order(const Json& prefs) {
  std::vector<std::string> out;
  auto it = prefs.find(AGENT_ENTRIES_OPENED_PREFERENCE);
  if (it == prefs.end() || !it->is_array()) return out;
  for (const Json& id : *it)
    if (id.is_string() && is_entry_id(id.get_ref<const std::string&>())) out.push_back(id.get<std::string>());
  return out;
}

}  // namespace

int save_auto_lock_minutes(int minutes, const std::optional<std::string>& path) {
  const int value = clamp_auto_lock_minutes(Json(minutes));
  store_preference(AUTO_LOCK_PREFERENCE, value, path);
  return value;
}

std::set<std::string> load_opened_agent_entries(const std::optional<std::string>& path) {
  const std::vector<std::string> ids = opened_in_order(load_preferences(path));
  return std::set<std::string>(ids.begin(), ids.end());
}

void save_opened_agent_entry(const std::string& entry_id, const std::optional<std::string>& path) {
  std::vector<std::string> ids = opened_in_order(load_preferences(path.value_or(default_preferences_path())));
  if (std::find(ids.begin(), ids.end(), entry_id) != ids.end()) return;
  ids.push_back(entry_id);
  if (ids.size() > AGENT_ENTRIES_OPENED_MAX)
    ids.erase(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(ids.size() - AGENT_ENTRIES_OPENED_MAX));
  store_preference(AGENT_ENTRIES_OPENED_PREFERENCE, Json(ids), path);
}

}  // namespace tarnu::gui
