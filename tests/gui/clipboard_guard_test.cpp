/*
 * Tests the guard that wipes a copied secret from the clipboard after a delay, and the preferences
 * file that stores this delay. The guard runs against a fake clipboard and hand-fired timers, so
 * no test waits for a real countdown; one separate test runs the real thread timer with zero
 * delay. Delays must end up between 60 and 300 seconds whether they arrive by constructor, setter,
 * JSON value or file. The preferences tests use a temporary directory and put back the environment
 * variables they change.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <limits>

#include "clipboard_guard/clipboard_guard.h"
#include "support/test_util.h"
#include "base/errors.h"

namespace tarnu {
namespace {

using test::TempDir;

// A clipboard the test owns; either direction can be made to fail.
struct FakeClipboard {
  // Tests also assign this directly, to play another program that copies something.
  std::string text;
  bool fail_write = false;
  bool fail_read = false;
  // Counts successful writes only, as a failing write throws before the increment.
  int writes = 0;
};

// Timers that fire only when the test says so.
struct FakeTimer {
  int seconds = 0;
  std::function<void()> action;
  bool started = false;
  // Only recorded: cancelling does not stop fire(), so a test can play a timer that was cancelled
  // too late.
  bool cancelled = false;
  // A real timer may already be running its action when it is cancelled; fire()
  // runs the action whatever the state, to show the guard copes with that.
  void fire() const { action(); }
};

// The callbacks capture the fixture, whose clipboard and timers outlive the guard each test holds
// as a local variable.
class GuardTest : public ::testing::Test {
 protected:
  // A null delay, the default argument, selects the guard's own default of 60 seconds.
  std::unique_ptr<ClipboardGuard> make_guard(Json delay = nullptr) {
    ClipboardGuardOptions o;
    o.write = [this](const std::string& t) {
      if (clip.fail_write) throw std::runtime_error("clipboard is locked");
      clip.text = t;
      ++clip.writes;
    };
    o.read = [this] {
      if (clip.fail_read) throw std::runtime_error("clipboard unreadable");
      return clip.text;
    };
    o.timer_factory = [this](int seconds, std::function<void()> action) {
      // The record is shared between the guard's handle and `timers`, so a test can still inspect
      // and fire it after the guard has dropped the handle.
      auto t = std::make_shared<FakeTimer>();
      t->seconds = seconds;
      t->action = std::move(action);
      timers.push_back(t);
      struct Handle : ClipboardTimer {
        std::shared_ptr<FakeTimer> t;
        void start() override { t->started = true; }
        void cancel() override { t->cancelled = true; }
      };
      auto h = std::make_unique<Handle>();
      h->t = t;
      return h;
    };
    o.clear_seconds = std::move(delay);
    return std::make_unique<ClipboardGuard>(std::move(o));
  }

  FakeClipboard clip;
  std::vector<std::shared_ptr<FakeTimer>> timers;
};

TEST_F(GuardTest, CopyPutsTheValueOnTheClipboardAndClearsItWhenTheTimerFires) {
  auto guard = make_guard();
  guard->copy("s3cret");
  EXPECT_EQ(clip.text, "s3cret");
  ASSERT_EQ(timers.size(), 1u);
  EXPECT_EQ(timers[0]->seconds, 60);
  EXPECT_TRUE(timers[0]->started);
  EXPECT_TRUE(guard->has_pending());

  timers[0]->fire();
  EXPECT_EQ(clip.text, "");
  EXPECT_FALSE(guard->has_pending());
  // A second firing of the same timer finds nothing pending.
  clip.text = "s3cret";
  // The text equals the copied secret again, so comparing values is not enough to spare it; the
  // guard must remember that nothing is pending.
  timers[0]->fire();
  EXPECT_EQ(clip.text, "s3cret");
}

TEST_F(GuardTest, ANewerCopyRestartsTheCountdownAndTheOldTimerDoesNothing) {
  auto guard = make_guard();
  guard->copy("A");
  guard->copy("B");
  ASSERT_EQ(timers.size(), 2u);
  EXPECT_TRUE(timers[0]->cancelled);
  timers[0]->fire();  // A's timer fired anyway (it was already running)
  // The late timer may neither clear B nor end B's countdown, so a firing has to be matched to the
  // copy that started it.
  EXPECT_EQ(clip.text, "B");
  EXPECT_TRUE(guard->has_pending());
  timers[1]->fire();
  EXPECT_EQ(clip.text, "");
}

TEST_F(GuardTest, SomethingCopiedAfterwardsIsNeverCleared) {
  auto guard = make_guard();
  guard->copy("A");
  clip.text = "C from another program";
  timers[0]->fire();
  EXPECT_EQ(clip.text, "C from another program");
  // Finding other content still ends the pending state; the guard does not wait for the secret to
  // return.
  EXPECT_FALSE(guard->has_pending());
}

TEST_F(GuardTest, ClearNowClearsAPendingSecretAtOnceAndDisarmsTheTimer) {
  auto guard = make_guard();
  guard->copy("A");
  guard->clear_now();
  EXPECT_EQ(clip.text, "");
  EXPECT_TRUE(timers[0]->cancelled);
  // The user copies A again from elsewhere; the late timer must leave it alone.
  clip.text = "A";
  timers[0]->fire();
  EXPECT_EQ(clip.text, "A");
  // Nothing pending: a second clear_now touches nothing.
  const int writes = clip.writes;
  // The write count shows that the second call does not write at all, which the text alone could
  // not show if the same value were written back.
  guard->clear_now();
  EXPECT_EQ(clip.writes, writes);
  EXPECT_EQ(clip.text, "A");
}

TEST_F(GuardTest, ClearNowLeavesOtherClipboardContentAlone) {
  auto guard = make_guard();
  guard->copy("A");
  clip.text = "C";
  guard->clear_now();
  EXPECT_EQ(clip.text, "C");
}

TEST_F(GuardTest, ANewDelayAppliesFromTheNextCopyOn) {
  auto guard = make_guard(90);
  EXPECT_EQ(guard->clear_seconds(), 90);
  guard->copy("A");
  EXPECT_EQ(guard->set_clear_seconds(120), 120);
  // The countdown already running keeps its 90 seconds and is not restarted by the new setting.
  EXPECT_EQ(timers[0]->seconds, 90);
  EXPECT_FALSE(timers[0]->cancelled);
  guard->copy("B");
  EXPECT_EQ(timers[1]->seconds, 120);
  // The return value is the delay in force after clamping: 5 is raised to 60, and the text "1000"
  // is read as a number and lowered to 300.
  EXPECT_EQ(guard->set_clear_seconds(5), 60);
  EXPECT_EQ(guard->set_clear_seconds("1000"), 300);
  EXPECT_EQ(guard->clear_seconds(), 300);
}

TEST_F(GuardTest, ConstructionClampsTheDelay) {
  EXPECT_EQ(make_guard()->clear_seconds(), 60);
  EXPECT_EQ(make_guard(30)->clear_seconds(), 60);
  EXPECT_EQ(make_guard(301)->clear_seconds(), 300);
  EXPECT_EQ(make_guard(true)->clear_seconds(), 60);
}

TEST_F(GuardTest, AFailedCopyPropagatesAndChangesNothing) {
  auto guard = make_guard();
  guard->copy("A");
  clip.fail_write = true;
  // The clipboard write has to succeed before the guard gives up A. If it cancelled first, a
  // failed copy would leave A on the clipboard with no countdown.
  EXPECT_THROW(guard->copy("B"), std::runtime_error);
  EXPECT_EQ(timers.size(), 1u);
  EXPECT_FALSE(timers[0]->cancelled);
  clip.fail_write = false;
  timers[0]->fire();  // A's countdown still runs and still clears A
  EXPECT_EQ(clip.text, "");
}

TEST_F(GuardTest, ClipboardFailuresDuringAClearAreSwallowed) {
  auto guard = make_guard();
  guard->copy("A");
  clip.fail_read = true;
  // The action normally runs on a timer thread, where an escaping exception would end the process.
  // The secret counts as no longer pending even though it could not be checked, so there is no
  // retry.
  EXPECT_NO_THROW(timers[0]->fire());
  EXPECT_EQ(clip.text, "A");
  EXPECT_FALSE(guard->has_pending());

  clip.fail_read = false;
  guard->copy("B");
  // Now reading works and clearing fails, which covers the second clipboard call of a clear.
  clip.fail_write = true;
  EXPECT_NO_THROW(guard->clear_now());
  EXPECT_EQ(clip.text, "B");
}

TEST_F(GuardTest, ALateTimerAfterTheGuardIsGoneDoesNothing) {
  auto guard = make_guard();
  guard->copy("A");
  guard.reset();
  EXPECT_TRUE(timers[0]->cancelled);
  // The action outlives the guard here, so it must notice that the guard is gone before touching
  // it. A stays in place: destroying the guard cancels the timer but does not clear the clipboard.
  EXPECT_NO_THROW(timers[0]->fire());
  EXPECT_EQ(clip.text, "A");
}

TEST(ThreadTimer, RunsItsActionOnItsOwnThread) {
  // Declared before the timer so that it is destroyed after it, as the timer's action refers to
  // it.
  std::promise<std::thread::id> ran;
  auto timer = make_thread_timer(0, [&] { ran.set_value(std::this_thread::get_id()); });
  timer->start();
  auto f = ran.get_future();
  // The ten seconds are only an upper bound that keeps a broken timer from hanging the run.
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(f.get() != std::this_thread::get_id());
  EXPECT_NO_THROW(timer->cancel());  // after it fired
  EXPECT_NO_THROW(timer->cancel());
}

// ---------------------------------------------------------------- clamping

TEST(Clamp, ValuesFromPreferences) {
  const double inf = std::numeric_limits<double>::infinity();
  // Halves round to the even number: 60.5 gives 60, 61.5 and 62.5 both give 62. Text may have
  // spaces around it but must be a plain number, so "0x80" and "120s" fall back to 60. Null,
  // booleans, arrays, objects, NaN and both infinities also give 60, while a huge finite 1e300 is
  // clamped to 300.
  const struct {
    Json value;
    int expected;
  } cases[] = {
      {nullptr, 60},       {true, 60},           {false, 60},        {"120", 120},
      {" 150 ", 150},      {"61.5", 62},         {"abc", 60},        {"", 60},
      {"0x80", 60},        {"120s", 60},         {59, 60},           {301, 300},
      {60.5, 60},          {61.5, 62},           {62.5, 62},         {300.4, 300},
      {299.5, 300},        {-5, 60},             {120, 120},         {1e300, 300},
      {std::nan(""), 60},  {inf, 60},            {-inf, 60},         {"nan", 60},
      {"inf", 60},         {Json::array({120}), 60}, {Json::object({{"a", 1}}), 60},
  };
  for (const auto& c : cases)
    EXPECT_EQ(clamp_clipboard_clear_seconds(c.value), c.expected) << c.value.dump();
}

// ---------------------------------------------------------------- preferences

class PreferencesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An unset variable is stored as nullopt, apart from one set to an empty text, so TearDown can
    // restore either state exactly.
    for (const char* name : {"HOME", PREFERENCES_ENV}) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
  }
  // GoogleTest calls this after a failed assertion as well, so changed variables do not leak into
  // later tests.
  void TearDown() override {
    for (const auto& [name, v] : saved_) {
      if (v) setenv(name.c_str(), v->c_str(), 1);
      else unsetenv(name.c_str());
    }
  }
  TempDir dir;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(PreferencesTest, FileContentsGiveTheClampedDelay) {
  const std::string path = dir.file("prefs.json");
  EXPECT_EQ(load_clipboard_clear_seconds(path), 60) << "missing file";
  // Damaged or unsuitable contents must give the default instead of an error: a missing member, an
  // array around the object, text that is not JSON, an empty file and bytes that are not UTF-8.
  const struct {
    const char* content;
    int expected;
  } cases[] = {
      {R"({"clipboard_clear_seconds": 120})", 120},
      {R"({"clipboard_clear_seconds": "120"})", 120},
      {R"({"clipboard_clear_seconds": true})", 60},
      {R"({"clipboard_clear_seconds": 59})", 60},
      {R"({"clipboard_clear_seconds": 301})", 300},
      {R"({"clipboard_clear_seconds": 60.5})", 60},
      {R"({"clipboard_clear_seconds": 61.5})", 62},
      {R"({"clipboard_clear_seconds": [90]})", 60},
      {R"({"other": 1})", 60},
      {R"([{"clipboard_clear_seconds": 120}])", 60},
      {"not json", 60},
      {"", 60},
      {"\xff\xfe", 60},
  };
  // The same path is rewritten each time, so a result remembered from an earlier load would fail
  // here.
  for (const auto& c : cases) {
    test::write_file(path, c.content);
    EXPECT_EQ(load_clipboard_clear_seconds(path), c.expected) << c.content;
  }
  EXPECT_EQ(load_preferences(dir.path()), Json::object()) << "a directory is unreadable";
}

TEST_F(PreferencesTest, PathComesFromTheEnvironmentOrTheHomeDirectory) {
  setenv("HOME", dir.path().c_str(), 1);
  unsetenv(PREFERENCES_ENV);
  EXPECT_EQ(default_preferences_path(), dir.path() + "/.tarnu/preferences.json");
  setenv(PREFERENCES_ENV, "", 1);  // empty counts as unset
  EXPECT_EQ(default_preferences_path(), dir.path() + "/.tarnu/preferences.json");
  setenv(PREFERENCES_ENV, dir.file("elsewhere.json").c_str(), 1);
  EXPECT_EQ(default_preferences_path(), dir.file("elsewhere.json"));

  // The path-less calls follow it.
  EXPECT_EQ(save_clipboard_clear_seconds(200), 200);
  EXPECT_EQ(test::slurp(dir.file("elsewhere.json")), R"({"clipboard_clear_seconds": 200})");
  EXPECT_EQ(load_clipboard_clear_seconds(), 200);
}

TEST_F(PreferencesTest, SavingKeepsOtherMembersAndWritesTheExactForm) {
  const std::string path = dir.file("prefs.json");
  // The input is compact with a raw non-ASCII letter. Saving must write a space after each comma
  // and colon and escape that letter, while the members keep their order.
  test::write_file(path, R"({"theme":"dark","name":"Zoë","clipboard_clear_seconds":90,"z":[1,2]})");
  // 30 is clamped first, so 60 is both returned and stored.
  EXPECT_EQ(save_clipboard_clear_seconds(30, path), 60);
  EXPECT_EQ(test::slurp(path),
            R"({"theme": "dark", "name": "Zo\u00eb", "clipboard_clear_seconds": 60, "z": [1, 2]})");
  EXPECT_EQ(test::file_mode(path), 0600);

  // A file that is not an object starts again from an empty map; the key goes last.
  test::write_file(path, "[1, 2]");
  // The text "121.5" is rounded to the even 122 and stored as a number, not as text.
  EXPECT_EQ(save_clipboard_clear_seconds(Json("121.5"), path), 122);
  EXPECT_EQ(test::slurp(path), R"({"clipboard_clear_seconds": 122})");
  test::write_file(path, R"({"a": 1})");
  save_clipboard_clear_seconds(100, path);
  EXPECT_EQ(test::slurp(path), R"({"a": 1, "clipboard_clear_seconds": 100})");
}

TEST_F(PreferencesTest, SavingCreatesMissingDirectoriesOwnerOnly) {
  // HOME is an empty temporary directory, so the save has to create .tarnu itself.
  setenv("HOME", dir.path().c_str(), 1);
  unsetenv(PREFERENCES_ENV);
  EXPECT_EQ(save_clipboard_clear_seconds(150), 150);
  EXPECT_EQ(test::slurp(dir.path() + "/.tarnu/preferences.json"),
            R"({"clipboard_clear_seconds": 150})");
  struct stat st {};
  ASSERT_EQ(stat((dir.path() + "/.tarnu").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: full access for the owner and
  // none for others.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(test::file_mode(dir.path() + "/.tarnu/preferences.json"), 0600);
}

TEST_F(PreferencesTest, AFailedSavePropagatesAndLeavesTheOldFile) {
  // The parent "directory" is a file, so nothing can be written below it.
  test::write_file(dir.file("blocker"), "x");
  EXPECT_ANY_THROW(save_clipboard_clear_seconds(120, dir.file("blocker") + "/prefs.json"));
  EXPECT_EQ(test::slurp(dir.file("blocker")), "x");

  // A target that is a directory cannot be replaced; no temporary file is left.
  const std::string target = dir.file("prefs.json");
  ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
  // A file cannot be renamed over a directory, so the failure can come after the new content was
  // already written under a temporary name.
  EXPECT_ANY_THROW(save_clipboard_clear_seconds(120, target));
  EXPECT_EQ(load_clipboard_clear_seconds(target), 60);
  int leftovers = 0;
  // Looks beside the target, where a .tmp file would remain if the failed save did not remove it.
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    if (e.path().extension() == ".tmp") ++leftovers;
  EXPECT_EQ(leftovers, 0);
}

}  // namespace
}  // namespace tarnu
