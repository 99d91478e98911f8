/*
 * Reads and writes single settings kept as JSON members: the idle lock time, the agent entries
 * already opened and the recent vaults. All writes go through store_preference, which loads the
 * whole object, replaces one member and writes everything back. The list loaders drop unusable
 * items and the savers build on what is left, so such items vanish from the file at the next
 * write. The recent vaults take the same route into a second file in the same directory.
 */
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
  // Tested before the lower bound, which would otherwise turn 0 into 1 and switch the idle lock
  // on. Of the other values, -5 becomes 1 and 500 becomes 240.
  if (m == AUTO_LOCK_OFF) return AUTO_LOCK_OFF;
  if (m < AUTO_LOCK_MIN_MINUTES) return AUTO_LOCK_MIN_MINUTES;
  if (m > AUTO_LOCK_MAX_MINUTES) return AUTO_LOCK_MAX_MINUTES;
  return static_cast<int>(m);
}

int load_auto_lock_minutes(const std::optional<std::string>& path) {
  const Json prefs = load_preferences(path);
  auto it = prefs.find(AUTO_LOCK_PREFERENCE);
  return it == prefs.end() ? AUTO_LOCK_DEFAULT_MINUTES : clamp_auto_lock_minutes(*it);
}

// The same owner-only directory and atomic, mode-0600 replace as the
// clipboard delay's save, so the settings of one file are never written two
// different ways.
void store_preference(const char* key, Json value, const std::optional<std::string>& path) {
  // Resolved once, so the load and the replace work on the same file.
  const std::string target = path.value_or(default_preferences_path());
  Json prefs = load_preferences(target);
  prefs[key] = std::move(value);
  // On a first save the directory may not exist yet, and the new file needs it in place.
  make_private_dirs(std::filesystem::path(target).parent_path().string());
  atomic_replace(target, dumps(prefs));
}

namespace {

bool is_entry_id(const std::string& id) {
  if (id.size() != 32) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The stored ids in the order they were added.
std::vector<std::string> opened_in_order(const Json& prefs) {
  // Order matters to save_opened_agent_entry, which drops the oldest ids from the front; a set
  // would sort them and lose their age.
  std::vector<std::string> out;
  auto it = prefs.find(AGENT_ENTRIES_OPENED_PREFERENCE);
  if (it == prefs.end() || !it->is_array()) return out;
  for (const Json& id : *it)
    if (id.is_string() && is_entry_id(id.get_ref<const std::string&>())) out.push_back(id.get<std::string>());
  return out;
}

void store_recent_vaults(const std::vector<std::string>& list, const std::optional<std::string>& path) {
  Json stored = Json::array();
  for (const std::string& v : list) stored.push_back(v);
  store_preference(RECENT_VAULTS_PREFERENCE, std::move(stored), recent_vaults_file(path));
}

}  // namespace

int save_auto_lock_minutes(int minutes, const std::optional<std::string>& path) {
  const int value = clamp_auto_lock_minutes(Json(minutes));
  store_preference(AUTO_LOCK_PREFERENCE, value, path);
  // May differ from the argument (500 gives 240), so a caller should go on with the returned
  // value.
  return value;
}

std::set<std::string> load_opened_agent_entries(const std::optional<std::string>& path) {
  const std::vector<std::string> ids = opened_in_order(load_preferences(path));
  return std::set<std::string>(ids.begin(), ids.end());
}

void save_opened_agent_entry(const std::string& entry_id, const std::optional<std::string>& path) {
  std::vector<std::string> ids = opened_in_order(load_preferences(path.value_or(default_preferences_path())));
  // A known id keeps its place and causes no write, so opening an entry again does not make it
  // count as newer.
  if (std::find(ids.begin(), ids.end(), entry_id) != ids.end()) return;
  ids.push_back(entry_id);
  // With 4096 ids stored, the new one makes 4097 and one is erased at the front. A longer list
  // found in the file is cut to the limit in the same step.
  if (ids.size() > AGENT_ENTRIES_OPENED_MAX)
    ids.erase(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(ids.size() - AGENT_ENTRIES_OPENED_MAX));
  store_preference(AGENT_ENTRIES_OPENED_PREFERENCE, Json(ids), path);
}

std::string recent_vaults_file(const std::optional<std::string>& preferences_path) {
  const std::filesystem::path prefs(preferences_path.value_or(default_preferences_path()));
  // For example, /a/b/prefs.json gives /a/b/recent-vaults.json.
  return (prefs.parent_path() / "recent-vaults.json").string();
}

std::vector<std::string> load_recent_vaults(const std::optional<std::string>& path) {
  std::vector<std::string> out;
  const Json prefs = load_preferences(recent_vaults_file(path));
  const auto it = prefs.find(RECENT_VAULTS_PREFERENCE);
  if (it == prefs.end() || !it->is_array()) return out;
  for (const Json& item : *it) {
    // Counts accepted paths, so dropped items do not use up places.
    if (out.size() == RECENT_VAULTS_MAX) break;
    if (!item.is_string()) continue;
    const std::string& p = item.get_ref<const std::string&>();
    if (p.empty() || p.size() > RECENT_VAULT_PATH_MAX || p.front() != '/' ||
        p.find('\0') != std::string::npos)
      continue;
    // The first of several equal paths stays; in a newest-first list that is the latest one.
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  }
  return out;
}

std::vector<std::string> remember_recent_vault(const std::string& vault,
                                               const std::optional<std::string>& path) {
  std::vector<std::string> list = load_recent_vaults(path);
  // Opening the same vault again leaves the file untouched.
  if (!list.empty() && list.front() == vault) return list;
  // Removing before inserting moves a known vault to the front without a repeat: a, b, c with c
  // opened becomes c, a, b. A ninth vault pushes the last one out.
  list.erase(std::remove(list.begin(), list.end(), vault), list.end());
  list.insert(list.begin(), vault);
  if (list.size() > RECENT_VAULTS_MAX) list.resize(RECENT_VAULTS_MAX);
  store_recent_vaults(list, path);
  return list;
}

void forget_recent_vault(const std::string& vault, const std::optional<std::string>& path) {
  std::vector<std::string> list = load_recent_vaults(path);
  const auto end = std::remove(list.begin(), list.end(), vault);
  // No match, so there is nothing to write.
  if (end == list.end()) return;
  list.erase(end, list.end());
  store_recent_vaults(list, path);
}

}  // namespace tarnu::gui
