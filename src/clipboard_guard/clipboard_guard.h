// The clipboard guard: a password copied from the desktop program clears itself
// from the clipboard after a bounded delay, without ever destroying something
// the user copied afterwards; and the per-user preferences file in which that
// delay persists between runs.
//
// The guard itself knows no widget toolkit. The clipboard and the timer are
// functions handed in at construction; the defaults (system_clipboard.h) use the
// Qt clipboard and hand every expiry to the GUI thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "json/json.h"

namespace tarnu {

constexpr int CLIPBOARD_CLEAR_DEFAULT_SECONDS = 60;
constexpr int CLIPBOARD_CLEAR_MIN_SECONDS = 60;
constexpr int CLIPBOARD_CLEAR_MAX_SECONDS = 300;
inline constexpr const char* PREFERENCES_ENV = "TARNU_PREFERENCES_FILE";
inline constexpr const char* CLIPBOARD_CLEAR_KEY = "clipboard_clear_seconds";

// The single validation point for a delay. Null (absent) and booleans give 60;
// numbers and texts that read as decimal numbers are rounded half-to-even and
// clamped into 60–300; anything else, NaN and infinities give 60.
int clamp_clipboard_clear_seconds(const Json& value);

// $TARNU_PREFERENCES_FILE when set and non-empty, else ~/.tarnu/preferences.json.
std::string default_preferences_path();
// The JSON object in the preferences file; an empty object when the file is
// missing, unreadable, not JSON or not an object. Never fails.
Json load_preferences(const std::optional<std::string>& path = std::nullopt);
// The clamped "clipboard_clear_seconds" of the preferences (60 when missing).
int load_clipboard_clear_seconds(const std::optional<std::string>& path = std::nullopt);
// Clamps `seconds`, stores it with every other member kept, and returns the
// stored value. The file is replaced atomically with mode 0600, creating its
// directory when missing. Write failures propagate (FileError); the previous
// file then stays intact.
int save_clipboard_clear_seconds(const Json& seconds,
                                 const std::optional<std::string>& path = std::nullopt);

// A one-shot timer. cancel() after the timer fired, or twice, is harmless, and
// it never waits for a running action (the action may take the guard's lock).
class ClipboardTimer {
 public:
  virtual ~ClipboardTimer() = default;
  virtual void start() = 0;
  virtual void cancel() = 0;
};

// Writes text to the clipboard; throws on failure.
using ClipboardWrite = std::function<void(const std::string& text)>;
// Reads the clipboard's text; throws on failure.
using ClipboardRead = std::function<std::string()>;
// Makes an unstarted timer that runs `action` once, `seconds` after start().
using TimerFactory =
    std::function<std::unique_ptr<ClipboardTimer>(int seconds, std::function<void()> action)>;

// A timer on its own detached background thread, which never keeps the
// process alive; the action runs on that thread.
std::unique_ptr<ClipboardTimer> make_thread_timer(int seconds, std::function<void()> action);

struct ClipboardGuardOptions {
  ClipboardWrite write;          // default: the system clipboard
  ClipboardRead read;            // default: the system clipboard
  TimerFactory timer_factory;    // default: a background timer handing off to the GUI thread
  Json clear_seconds = nullptr;  // clamped; null gives 60
};

class ClipboardGuard {
 public:
  explicit ClipboardGuard(ClipboardGuardOptions options = {});
  // Cancels an armed timer; a pending secret is left alone (call clear_now()).
  ~ClipboardGuard();
  ClipboardGuard(const ClipboardGuard&) = delete;
  ClipboardGuard& operator=(const ClipboardGuard&) = delete;

  int clear_seconds() const;
  // Clamps, stores and returns the delay. It applies from the next copy on; an
  // armed timer keeps the delay it was started with.
  int set_clear_seconds(const Json& seconds);

  // Puts `value` on the clipboard and (re)starts the countdown for it. A failed
  // clipboard write propagates and leaves the guard as it was.
  void copy(const std::string& value);
  // Clears a pending secret at once, if the clipboard still holds it.
  void clear_now();

  // Whether a copied secret is still waiting to be cleared.
  bool has_pending() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tarnu
