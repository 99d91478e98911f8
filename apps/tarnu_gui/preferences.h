// The window's own setting in the per-user preferences file: how many idle
// minutes pass before it locks. The file is the one the clipboard guard keeps
// its delay in (clipboard_guard.h), so both are read and written the same way
// and a save of one keeps the other.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "json/json.h"

namespace tarnu::gui {

// Auto-lock after this many idle minutes unless the preferences say otherwise.
constexpr int AUTO_LOCK_DEFAULT_MINUTES = 5;
constexpr int AUTO_LOCK_MIN_MINUTES = 1;
// Stored as the idle time, 0 turns the idle lock off (the screen locker and
// Ctrl+L still lock).
constexpr int AUTO_LOCK_OFF = 0;
constexpr int AUTO_LOCK_MAX_MINUTES = 240;
// Its key in the preferences file shared with the clipboard delay.
inline constexpr const char* AUTO_LOCK_PREFERENCE = "auto_lock_minutes";

// Sets one member of the preferences file (`path` nullopt: the default one),
// keeping every other member. Write failures propagate (FileError) and leave
// the old file as it was.
void store_preference(const char* key, Json value, const std::optional<std::string>& path);

// A stored value as an idle time: 0 (off) as it is, other whole numbers
// clamped into the bounds, anything else the default.
int clamp_auto_lock_minutes(const Json& value);
// The idle time stored in the preferences file (the default when unusable).
// `path` nullopt: default_preferences_path().
int load_auto_lock_minutes(const std::optional<std::string>& path);
// Stores it (clamped), keeping every other member of the file; returns it.
// Write failures propagate (FileError) and leave the old file as it was.
int save_auto_lock_minutes(int minutes, const std::optional<std::string>& path);

// The entries from agents the human has opened once in this program, by
// entry id (ids are random and never shared between vaults): until then the
// list marks them. Kept in the same file; the oldest are forgotten beyond
// the limit.
inline constexpr const char* AGENT_ENTRIES_OPENED_PREFERENCE = "agent_entries_opened";
constexpr std::size_t AGENT_ENTRIES_OPENED_MAX = 4096;
// The ids stored (texts of 32 lowercase hex digits only; anything else in the
// member is ignored).
std::set<std::string> load_opened_agent_entries(const std::optional<std::string>& path);
// Adds `entry_id`, keeping every other member of the file. Write failures
// propagate (FileError) and leave the old file as it was.
void save_opened_agent_entry(const std::string& entry_id, const std::optional<std::string>& path);

// The vaults opened last, newest first, for Open recent. They are kept in a
// file of their own beside the preferences file (recent-vaults.json), which
// every unlock may write: the preferences themselves change only when the
// user changes a setting. `path` below is the preferences file's.
inline constexpr const char* RECENT_VAULTS_PREFERENCE = "recent_vaults";
std::string recent_vaults_file(const std::optional<std::string>& preferences_path);
constexpr std::size_t RECENT_VAULTS_MAX = 8;
// Longer paths than this in the file are not paths this program wrote.
constexpr std::size_t RECENT_VAULT_PATH_MAX = 4096;
// The list as stored, keeping only what this program could have written:
// absolute paths (texts without NUL, at most RECENT_VAULT_PATH_MAX long), no
// repeats, at most RECENT_VAULTS_MAX of them; anything else is dropped.
std::vector<std::string> load_recent_vaults(const std::optional<std::string>& path);
// Puts `vault` first (an absolute path), keeping the list's bound, and
// stores the list when it changed. Write failures propagate (FileError).
std::vector<std::string> remember_recent_vault(const std::string& vault,
                                               const std::optional<std::string>& path);
// Drops `vault` from the list (it could not be opened any more).
void forget_recent_vault(const std::string& vault, const std::optional<std::string>& path);

}  // namespace tarnu::gui
