/*
 * Puts text on the clipboard and takes it off again after a delay, provided the clipboard still
 * holds that text; the delay is kept in a JSON preferences file. A copy writes the clipboard,
 * remembers the value and starts a timer, whose action ends in the same compare-then-clear step
 * that an immediate clear uses. The guard and its timer actions share one mutex-protected state,
 * and a generation number in it tells a late timer that its copy has been superseded. Delays from
 * callers and from the file pass through one clamping function, so both follow the same limits.
 */
#include "clipboard_guard/clipboard_guard.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "clipboard_guard/system_clipboard.h"
#include "crypto/crypto.h"
#include "base/fileio.h"

namespace tarnu {

namespace {

void wipe(std::string& s) {
  // The wipe comes before clear(), which sets size() to 0 and would leave no bytes to overwrite.
  secure_wipe(s.data(), s.size());
  s.clear();
}

// Text that reads as a decimal number, surrounding blanks allowed ("120",
// " 60.5 ", "1e2", "inf"). Hexadecimal and trailing garbage are refused.
std::optional<double> parse_decimal(const std::string& text) {
  const char* blanks = " \t\n\r\f\v";
  std::size_t b = text.find_first_not_of(blanks);
  if (b == std::string::npos) return std::nullopt;
  std::size_t e = text.find_last_not_of(blanks);
  std::string t = text.substr(b, e - b + 1);
  // strtod would read "0x10" as 16, so an x is refused before parsing.
  if (t.find_first_of("xX") != std::string::npos) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  double d = std::strtod(t.c_str(), &end);
  // Trailing blanks were trimmed above, so a parse that stops before the terminator means garbage:
  // "60s" stops at "s" and is refused.
  if (end == t.c_str() || *end != '\0') return std::nullopt;
  return d;  // out-of-range values come back as ±HUGE_VAL and clamp below
}

std::string home_directory() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return home;
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr)
    return pw->pw_dir;
  return ".";
}


class ThreadTimer final : public ClipboardTimer {
 public:
  ThreadTimer(int seconds, std::function<void()> action)
      : shared_(std::make_shared<Shared>()), seconds_(seconds), action_(std::move(action)) {}
  ~ThreadTimer() override { cancel(); }

  void start() override {
    // The thread works on copies and never on `this`, because the timer object may be destroyed
    // while the detached thread still waits.
    auto shared = shared_;
    auto action = action_;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds_);
    // Detached: a pending clear must never hold the program open at exit.
    std::thread([shared, action, deadline] {
      std::unique_lock<std::mutex> lock(shared->mu);
      // Returns true only when cancelled, also when cancel() ran before the wait began; reaching
      // the deadline returns false and goes on to the action.
      if (shared->cv.wait_until(lock, deadline, [&] { return shared->cancelled; })) return;
      // Released before the action runs: the action may destroy this very timer, whose destructor
      // calls cancel() and locks the same mutex.
      lock.unlock();
      action();
    }).detach();
  }

  void cancel() override {
    std::lock_guard<std::mutex> lock(shared_->mu);
    shared_->cancelled = true;
    shared_->cv.notify_all();
  }

 private:
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool cancelled = false;
  };
  std::shared_ptr<Shared> shared_;
  int seconds_;
  std::function<void()> action_;
};

}  // namespace

int clamp_clipboard_clear_seconds(const Json& value) {
  double d;
  if (value.is_number()) {
    d = value.get<double>();
  } else if (value.is_string()) {
    auto parsed = parse_decimal(value.get_ref<const std::string&>());
    if (!parsed) return CLIPBOARD_CLEAR_DEFAULT_SECONDS;
    d = *parsed;
  } else {
    return CLIPBOARD_CLEAR_DEFAULT_SECONDS;  // null, booleans, lists, maps
  }
  // Infinity and NaN give the default, not a limit; the text "1e999" overflows to infinity in
  // strtod and ends here too.
  if (!std::isfinite(d)) return CLIPBOARD_CLEAR_DEFAULT_SECONDS;
  // For example, 60.5 becomes 60 and 61.5 becomes 62, before the limits apply.
  d = std::nearbyint(d);  // the default rounding mode sends exact halves to the even neighbour
  if (d < CLIPBOARD_CLEAR_MIN_SECONDS) return CLIPBOARD_CLEAR_MIN_SECONDS;
  if (d > CLIPBOARD_CLEAR_MAX_SECONDS) return CLIPBOARD_CLEAR_MAX_SECONDS;
  // The limits come first because converting a double outside int's range is undefined.
  return static_cast<int>(d);
}

std::string default_preferences_path() {
  const char* env = std::getenv(PREFERENCES_ENV);
  if (env != nullptr && *env != '\0') return env;
  return home_directory() + "/.tarnu/preferences.json";
}

Json load_preferences(const std::optional<std::string>& path) {
  try {
    auto text = read_file(path ? *path : default_preferences_path());
    if (!text) return Json::object();
    Json v = json_loads(*text);
    if (v.is_object()) return v;
  } catch (...) {
    // Preferences are a convenience: any problem means "use the defaults".
  }
  return Json::object();
}

int load_clipboard_clear_seconds(const std::optional<std::string>& path) {
  Json prefs = load_preferences(path);
  auto it = prefs.find(CLIPBOARD_CLEAR_KEY);
  return clamp_clipboard_clear_seconds(it == prefs.end() ? Json() : *it);
}

// Merges the clamped value into the preferences already stored, so other keys survive; a file that
// cannot be loaded counts as an empty object. Failures to create the folder or replace the file
// reach the caller.
int save_clipboard_clear_seconds(const Json& seconds, const std::optional<std::string>& path) {
  const std::string target = path ? *path : default_preferences_path();
  const int value = clamp_clipboard_clear_seconds(seconds);
  Json prefs = load_preferences(target);
  prefs[CLIPBOARD_CLEAR_KEY] = value;
  make_private_dirs(std::filesystem::path(target).parent_path().string());
  atomic_replace(target, dumps(prefs));
  return value;
}

std::unique_ptr<ClipboardTimer> make_thread_timer(int seconds, std::function<void()> action) {
  return std::make_unique<ThreadTimer>(seconds, std::move(action));
}

// Everything a timer's action may touch lives here, shared with the actions by
// weak pointer: an expiry that arrives after the guard is gone does nothing.
struct ClipboardGuard::State {
  mutable std::mutex mu;
  int delay = CLIPBOARD_CLEAR_DEFAULT_SECONDS;
  std::optional<std::string> pending;
  std::unique_ptr<ClipboardTimer> timer;
  // Raised by each copy, clear_now and the destructor. If a first copy gets 1 and a second gets 2,
  // a late expiry carrying 1 finds 2 and leaves the second value alone.
  uint64_t generation = 0;
  ClipboardWrite write;
  ClipboardRead read;
  TimerFactory timer_factory;

  // Clears the clipboard only while it still holds exactly `value`, so anything
  // copied since — from this program or any other — survives. Runs outside the
  // lock; clipboard failures during a clear are ignored.
  void clear_if_current(std::string& value) {
    try {
      std::string current = read();
      bool same = current == value;
      wipe(current);
      if (same) write(std::string());
    } catch (...) {
    }
    // Reached after a clipboard failure as well, so the remembered value is wiped either way.
    wipe(value);
  }

  static void expire(const std::weak_ptr<State>& weak, uint64_t g) {
    std::shared_ptr<State> self = weak.lock();
    if (!self) return;
    std::string value;
    // Declared outside the locked block so that the timer is destroyed after the state's mutex is
    // released.
    std::unique_ptr<ClipboardTimer> spent;
    {
      std::lock_guard<std::mutex> lock(self->mu);
      if (g != self->generation || !self->pending) return;
      value = std::move(*self->pending);
      self->pending.reset();
      spent = std::move(self->timer);
    }
    self->clear_if_current(value);
  }
};

ClipboardGuard::ClipboardGuard(ClipboardGuardOptions options) : state_(std::make_shared<State>()) {
  state_->write = options.write ? std::move(options.write) : ClipboardWrite(system_clipboard_write);
  state_->read = options.read ? std::move(options.read) : ClipboardRead(system_clipboard_read);
  state_->timer_factory =
      options.timer_factory ? std::move(options.timer_factory) : gui_thread_timer_factory();
  state_->delay = clamp_clipboard_clear_seconds(options.clear_seconds);
}

// Forgets the pending value without touching the clipboard; a caller that wants the text gone
// calls clear_now first.
ClipboardGuard::~ClipboardGuard() {
  std::unique_ptr<ClipboardTimer> timer;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    ++state_->generation;
    timer = std::move(state_->timer);
    if (state_->pending) wipe(*state_->pending);
    state_->pending.reset();
  }
  if (timer) {
    try {
      timer->cancel();
    } catch (...) {
    }
  }
}

int ClipboardGuard::clear_seconds() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->delay;
}

// Applies from the next copy on; a timer already running keeps the delay it was made with.
int ClipboardGuard::set_clear_seconds(const Json& seconds) {
  const int value = clamp_clipboard_clear_seconds(seconds);
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->delay = value;
  return value;
}

bool ClipboardGuard::has_pending() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->pending.has_value();
}

void ClipboardGuard::copy(const std::string& value) {
  state_->write(value);  // outside the lock; a failure leaves the state as it was
  std::lock_guard<std::mutex> lock(state_->mu);
  const uint64_t g = ++state_->generation;
  if (state_->pending) wipe(*state_->pending);
  state_->pending = value;
  if (state_->timer) {
    try {
      state_->timer->cancel();
    } catch (...) {
    }
    state_->timer.reset();
  }
  // Weak because the state owns the timer and the timer holds this action: a shared pointer here
  // would form a cycle.
  std::weak_ptr<State> weak = state_;
  // The factory and start() run with the mutex held, so a timer must not call its action from
  // inside start(): expire would lock the same mutex again.
  state_->timer = state_->timer_factory(state_->delay, [weak, g] { State::expire(weak, g); });
  state_->timer->start();
}

void ClipboardGuard::clear_now() {
  std::optional<std::string> value;
  std::unique_ptr<ClipboardTimer> timer;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    ++state_->generation;  // a timer already firing now finds a newer generation
    value = std::move(state_->pending);
    // A moved-from optional still counts as holding a value, so without the reset has_pending
    // would go on returning true.
    state_->pending.reset();
    timer = std::move(state_->timer);
  }
  if (timer) {
    try {
      timer->cancel();
    } catch (...) {
    }
  }
  // With nothing pending the clipboard is neither read nor written.
  if (value) state_->clear_if_current(*value);
}

}  // namespace tarnu
