#include "preferences.h"

#include <cstdint>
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

int save_auto_lock_minutes(int minutes, const std::optional<std::string>& path) {
  const std::string target = path.value_or(default_preferences_path());
  const int value = clamp_auto_lock_minutes(Json(minutes));
  Json prefs = load_preferences(target);
  prefs[AUTO_LOCK_PREFERENCE] = value;
  // The same owner-only directory and atomic, mode-0600 replace as the
  // clipboard delay's save, so the two settings of one file are never written
  // two different ways.
  make_private_dirs(std::filesystem::path(target).parent_path().string());
  atomic_replace(target, dumps(prefs));
  return value;
}

}  // namespace tarnu::gui
