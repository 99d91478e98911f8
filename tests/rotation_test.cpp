// Rotation reminders: the status rules and their boundaries, the shared line,
// period validation, and the vault-level operations.
#include <cstdlib>
#include <ctime>

#include "support/test_util.h"
#include "tarnu/tarnu.h"

using namespace tarnu;
using tarnu::test::TempDir;
using tarnu::test::kPassword;
using tarnu::test::slurp;

namespace {

constexpr int64_t kDay = 86400;
constexpr int64_t kT = 1767312000;  // 2026-01-02 00:00:00 UTC

// Overwrites both rotation fields of a fresh entry, so the tests control them fully. Null is a
// real value for either one: no recorded date, or follow the vault default.
Json entry_with(const Json& set_at, const Json& rotate_days) {
  Json e = make_entry("svc");
  e["password_set_at"] = set_at;
  e["rotate_days"] = rotate_days;
  return e;
}

// Sets TZ for one test and puts the old value back afterwards.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    // Copies the text, because the pointer from getenv may no longer be valid once setenv has
    // changed the variable.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // Makes the C library reread TZ; the destructor needs the same call after putting the value
    // back.
    tzset();
  }
  ~ScopedTz() {
    // A variable that was not set before is removed again, which differs from setting it to an
    // empty string.
    if (old_) setenv("TZ", old_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(RotationStatus, BoundariesOfA180DayPeriod) {
  struct Case {
    int64_t offset;
    const char* state;
    int64_t days_left;
  };
  // The days left are rounded down, not toward zero: one second past the due date gives -1, and
  // one day and a second gives -2. The state is decided in seconds, not from that number: at 166
  // days less one second and at exactly 166 days it is 14 both times, but the state goes from ok
  // to due_soon.
  const Case cases[] = {
      {0, "ok", 180},
      {166 * kDay - 1, "ok", 14},
      {166 * kDay, "due_soon", 14},  // exactly 14 days before is due soon
      {180 * kDay - 1, "due_soon", 0},
      {180 * kDay, "overdue", 0},  // the very second of the due date
      {180 * kDay + 1, "overdue", -1},
      {181 * kDay, "overdue", -1},
      {181 * kDay + 1, "overdue", -2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    // The entry's own period is null, so the 180 comes from the vault default argument.
    Json s = rotation_status(entry_with(kT, nullptr), 180, kT + c.offset);
    EXPECT_EQ(s["state"], c.state);
    EXPECT_EQ(s["days_left"], c.days_left);
    EXPECT_EQ(s["due_at"], kT + 180 * kDay);
    EXPECT_EQ(s["rotate_days"], 180);
    EXPECT_EQ(s["password_set_at"], kT);
  }
}

TEST(RotationStatus, MembersInOrder) {
  Json s = rotation_status(entry_with(kT, 30), 180, kT);
  std::vector<std::string> keys;
  for (const auto& item : s.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"password_set_at", "rotate_days", "due_at",
                                            "days_left", "state"}));
}

TEST(RotationStatus, EffectivePeriodAndOffStates) {
  struct Case {
    Json set_at, entry_days, vault_default;
    const char* state;
    Json effective;
  };
  const int64_t old = kT - 400 * kDay;
  // The entry's period applies unless it is null, and then the default does. Set 400 days ago, a
  // 500-day period has 100 days left, while a 30-day period ran out long before. A period of 0 or
  // null gives "off" even when the date is missing, so "unknown" needs a real period without a
  // date.
  const Case cases[] = {
      {old, 0, 180, "off", 0},              // 0 on the entry: never, whatever the default
      {old, nullptr, 180, "overdue", 180},  // null follows the default
      {old, nullptr, nullptr, "off", nullptr},
      {old, nullptr, 0, "off", 0},
      {old, 500, 180, "ok", 500},  // the entry's own period wins
      {old, 30, nullptr, "overdue", 30},
      {nullptr, nullptr, 180, "unknown", 180},
      {nullptr, 0, 180, "off", 0},
      {nullptr, nullptr, nullptr, "off", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(dumps(Json::array({c.set_at, c.entry_days, c.vault_default})));
    Json s = rotation_status(entry_with(c.set_at, c.entry_days), c.vault_default, kT);
    EXPECT_EQ(s["state"], c.state);
    EXPECT_EQ(s["rotate_days"], c.effective);
    // Neither state has a due date, so both derived members must be null rather than 0, which
    // would read as due today.
    if (std::string(c.state) == "off" || std::string(c.state) == "unknown") {
      EXPECT_TRUE(s["due_at"].is_null());
      EXPECT_TRUE(s["days_left"].is_null());
    }
  }
}

TEST(RotationStatus, HugeStoredPeriodsDoNotOverflow) {
  // A period that bypassed validation (older data) must still give an answer.
  Json s = rotation_status(entry_with(kT, INT64_MAX / 2), nullptr, kT);
  EXPECT_EQ(s["state"], "ok");
  // The period in seconds, INT64_MAX / 2 times 86400, does not fit in 64 bits. The due date is
  // capped at the largest value instead of wrapping to a negative one, which would look overdue.
  EXPECT_EQ(s["due_at"], INT64_MAX);
  // The line also has to cope with a due date that far away and still return some text.
  EXPECT_FALSE(rotation_line(entry_with(kT, INT64_MAX / 2), nullptr, kT).empty());
}

TEST(RotationLine, TextsInUtc) {
  // The dates are printed in local time, so the zone is fixed to keep the expected days the same
  // on any machine.
  ScopedTz tz("UTC");
  EXPECT_EQ(rotation_line(entry_with(kT, nullptr), 180, kT),
            "Password set 02 Jan 2026 \u00b7 change by 01 Jul 2026");
  EXPECT_EQ(rotation_line(entry_with(kT, 0), 180, kT), "Password set 02 Jan 2026 \u00b7 change date off");
  EXPECT_EQ(rotation_line(entry_with(kT, nullptr), nullptr, kT),
            "Password set 02 Jan 2026 \u00b7 change date off");
  // Overdue and due-soon lines name the due day just the same.
  EXPECT_EQ(rotation_line(entry_with(kT, 30), nullptr, kT + 400 * kDay),
            "Password set 02 Jan 2026 \u00b7 change by 01 Feb 2026");
  // Without a recorded date the text is the same whether reminders are on or off, although
  // rotation_status tells "unknown" and "off" apart for these two entries.
  EXPECT_EQ(rotation_line(entry_with(nullptr, nullptr), 180, kT), "Password date not recorded");
  EXPECT_EQ(rotation_line(entry_with(nullptr, 0), 180, kT), "Password date not recorded");
  // Month names are English whatever the day: every month once.
  const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const int64_t jan15 = 1768435200;  // 2026-01-15
  for (int m = 0; m < 12; ++m) {
    // Steps of 31 days from 15 January drift slowly through the month but skip none: 15 February,
    // 18 March and so on to 22 December. The period of 0 keeps a second date, with its own month
    // name, out of the line.
    std::string line = rotation_line(entry_with(jan15 + m * 31 * kDay, 0), nullptr, kT);
    EXPECT_NE(line.find(std::string(" ") + months[m] + " 2026"), std::string::npos) << line;
  }
}

TEST(RotationLine, DaysFollowTheLocalTimeZone) {
  const int64_t noon_utc_jan1 = 1767268800;  // 2026-01-01 12:00 UTC
  {
    ScopedTz tz("UTC");
    EXPECT_EQ(rotation_line(entry_with(noon_utc_jan1, 0), nullptr, kT),
              "Password set 01 Jan 2026 \u00b7 change date off");
  }
  {
    // In a POSIX TZ string the sign is reversed, so -13 lies east of Greenwich. Noon UTC plus 13
    // hours is 01:00 on the next day; in the block below, noon minus 13 hours is 23:00 on the day
    // before.
    ScopedTz tz("XXT-13");  // UTC+13: already the 2nd
    EXPECT_EQ(rotation_line(entry_with(noon_utc_jan1, 0), nullptr, kT),
              "Password set 02 Jan 2026 \u00b7 change date off");
  }
  {
    ScopedTz tz("YYT+13");  // UTC−13: still the 31st
    EXPECT_EQ(rotation_line(entry_with(noon_utc_jan1, 0), nullptr, kT),
              "Password set 31 Dec 2025 \u00b7 change date off");
  }
}

TEST(ValidateRotateDays, AcceptedAndRefusedValues) {
  EXPECT_TRUE(_validate_rotate_days(nullptr).is_null());
  EXPECT_EQ(_validate_rotate_days(0), 0);
  EXPECT_EQ(_validate_rotate_days(30), 30);
  // A floating-point value is accepted when it has no fraction, and compares equal to the integer.
  EXPECT_EQ(_validate_rotate_days(30.0), 30);
  // The upper limit itself is allowed; 1000001 is the first value refused.
  EXPECT_EQ(_validate_rotate_days(1000000), 1000000);

  const std::string what = "entry rotation period";
  struct Bad {
    Json value;
    std::string message;
  };
  // The type check comes before the range check. -0.5 is reported as not whole although it is also
  // negative, while -30.0 counts as whole and fails on its sign. Booleans are refused, so false
  // does not pass as 0, and a numeric string is not parsed.
  const Bad bad[] = {
      {true, what + " must be a whole number of days or unset"},
      {false, what + " must be a whole number of days or unset"},
      {1.5, what + " must be a whole number of days or unset"},
      {-0.5, what + " must be a whole number of days or unset"},
      {"30", what + " must be a whole number of days or unset"},
      {Json::array({30}), what + " must be a whole number of days or unset"},
      {-1, what + " must be 0 (never) or a positive number of days"},
      {-30.0, what + " must be 0 (never) or a positive number of days"},
      {1000001, what + " must be at most 1000000 days"},
      {INT64_MAX, what + " must be at most 1000000 days"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(dumps(b.value));
    try {
      // The second argument is the name that opens the message; without it, as in the call after
      // the loop, the text starts with "rotation period".
      _validate_rotate_days(b.value, what);
      ADD_FAILURE() << "accepted";
    } catch (const ValueError& e) {
      EXPECT_EQ(e.what(), b.message);
    }
  }
  try {
    _validate_rotate_days(-1);
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "rotation period must be 0 (never) or a positive number of days");
  }
}

// ---- vault-level operations

class RotationVault : public ::testing::Test {
 protected:
  // The order of these three members matters: path is built from dir, and vault opens the file at
  // path. In reverse, the vault is destroyed before the directory.
  TempDir dir;
  std::string path = dir.file("vault.tarnu");
  Tarnu vault{kPassword, "argon2id", path};

  void add(const std::string& service, const Json& set_at, const Json& rotate_days = nullptr,
           const std::string& username = "") {
    // Gives the date and period explicitly, so an entry can look years old without waiting or
    // faking a clock.
    vault.add_entry(Json{{"service", service},
                         {"username", username},
                         {"password_set_at", set_at},
                         {"rotate_days", rotate_days}});
  }
  // A file that cannot be read becomes an empty string, so a before-and-after comparison never
  // dereferences an empty optional.
  std::string bytes() { return slurp(path).value_or(""); }
};

TEST_F(RotationVault, SettingsDefaultAndChanges) {
  EXPECT_EQ(vault.vault_settings(), (Json{{"default_rotate_days", 180}}));
  EXPECT_EQ(vault.set_default_rotate_days(90), (Json{{"default_rotate_days", 90}}));
  EXPECT_EQ(vault.set_default_rotate_days(0), (Json{{"default_rotate_days", 0}}));
  // Null and 0 both leave entries without a default reminder, but they are stored as different
  // values and must come back as given.
  EXPECT_EQ(vault.set_default_rotate_days(nullptr), (Json{{"default_rotate_days", nullptr}}));
  EXPECT_EQ(vault.set_default_rotate_days(45), (Json{{"default_rotate_days", 45}}));

  // Refused values leave the vault file and the setting as they were.
  const std::string before = bytes();
  // One value for each way to fail: negative, fractional, boolean and string.
  for (const Json& bad : {Json(-1), Json(2.5), Json(true), Json("7")}) {
    SCOPED_TRACE(dumps(bad));
    EXPECT_THROW(vault.set_default_rotate_days(bad), ValueError);
  }
  try {
    vault.set_default_rotate_days(-1);
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()),
              "default rotation period must be 0 (never) or a positive number of days");
  }
  // None of the refused values may have reached the file, not even as a rewrite of the old
  // setting.
  EXPECT_EQ(bytes(), before);
  EXPECT_EQ(vault.vault_settings()["default_rotate_days"], 45);

  // The setting, null included, survives a reopen.
  vault.set_default_rotate_days(nullptr);
  Tarnu again(kPassword, "argon2id", path);
  // A stored null has to stay null on reopening and must not fall back to the 180 that a new vault
  // starts with.
  EXPECT_TRUE(again.vault_settings()["default_rotate_days"].is_null());
}

TEST_F(RotationVault, ReportOrderCountAndMarkChanged) {
  // All ages are counted back from this fixed moment, which is also passed to the report, so the
  // states do not change with the real date.
  const int64_t now = kT + 1000 * kDay;
  add("zeta", now - 200 * kDay);            // overdue
  add("Alpha", now - 190 * kDay);           // overdue
  add("mid", now - 170 * kDay);             // due soon
  add("never", now - 900 * kDay, 0);        // off
  add("beta", now - 10 * kDay);             // ok
  add("nodate", nullptr);                   // unknown
  add("alpha", now - 181 * kDay, nullptr, "second");  // overdue, same key as "Alpha"
  add("Alpha", now - 10 * kDay, 365, "third");        // ok

  std::vector<Json> report = vault.rotation_report(now);
  std::vector<std::string> order;
  for (const Json& row : report)
    order.push_back(json_str(row, "service") + "/" + json_str(row, "state"));
  // Rows are grouped by state: overdue, due soon, unknown, ok, off. Within a group they follow the
  // service name without regard to case, not the urgency: zeta is 20 days overdue and still comes
  // after alpha, which is one day over.
  EXPECT_EQ(order, (std::vector<std::string>{"Alpha/overdue", "alpha/overdue", "zeta/overdue",
                                             "mid/due_soon", "nodate/unknown", "Alpha/ok",
                                             "beta/ok", "never/off"}));
  std::vector<std::string> keys;
  for (const auto& item : report[0].items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"service", "username", "id", "password_set_at",
                                            "rotate_days", "due_at", "days_left", "state"}));
  // The row shows the period in force: 365 from the entry itself here, and 180 from the vault
  // default for "mid" below, whose own value is null.
  EXPECT_EQ(report[5]["rotate_days"], 365);  // the effective period
  EXPECT_EQ(report[3]["rotate_days"], 180);
  // Three overdue plus one due soon. The entry without a date is not counted.
  EXPECT_EQ(vault.rotation_due_count(now), 4);

  // Marking a change at an explicit time stores it and clears the overdue state.
  Json marked = vault.mark_password_changed("zeta", std::nullopt, now - 5);
  EXPECT_EQ(marked["password_set_at"], now - 5);
  // The modification time takes the explicit time too, not the current one.
  EXPECT_EQ(marked["updated"], now - 5);
  // zeta is now five seconds into its period, so the count drops by one.
  EXPECT_EQ(vault.rotation_due_count(now), 3);
  EXPECT_EQ(rotation_status(vault.get_entry("zeta"), 180, now)["state"], "ok");

  // Without a time it is now; the password is untouched; username picks the entry.
  const std::string password = vault.get_entry("alpha")["password"];
  // Read before the call, so it is a lower bound; the clock may tick in between, hence the
  // comparison with GE and not EQ.
  const int64_t before = _now();
  marked = vault.mark_password_changed("alpha", "second");
  EXPECT_GE(marked["password_set_at"].get<int64_t>(), before);
  EXPECT_EQ(marked["password"], password);
  EXPECT_EQ(marked["username"], "second");

  // A miss changes nothing.
  const std::string bytes_before = bytes();
  EXPECT_THROW(vault.mark_password_changed("missing"), NotFoundError);
  // The service exists but the username does not, so the lookup must fail rather than fall back to
  // the one zeta entry.
  EXPECT_THROW(vault.mark_password_changed("zeta", "nobody"), NotFoundError);
  EXPECT_EQ(bytes(), bytes_before);

  // Saved: a second instance sees the marks.
  Tarnu again(kPassword, "argon2id", path);
  EXPECT_EQ(again.get_entry("zeta")["password_set_at"], now - 5);
}

TEST_F(RotationVault, RefusedSaveLeavesMemoryAsItWas) {
  add("svc", kT);
  // Another process replaced the file: the save is refused and nothing changes.
  std::string other = bytes() + " ";
  // One extra space keeps the text valid JSON but changes the bytes, which is enough for the vault
  // to see a file it did not write.
  tarnu::test::write_file(path, other);
  EXPECT_THROW(vault.mark_password_changed("svc", std::nullopt, kT + 5), VaultChanged);
  // The new date must be undone in memory after the failed save, or this instance would show a
  // change that is not on disk.
  EXPECT_EQ(vault.get_entry("svc")["password_set_at"], kT);
  // The first refusal does not make the vault accept the foreign file, so a second save is refused
  // as well.
  EXPECT_THROW(vault.set_default_rotate_days(7), VaultChanged);
  EXPECT_EQ(vault.vault_settings()["default_rotate_days"], 180);
  // The other writer's content is still there byte for byte, so neither refused save overwrote it.
  EXPECT_EQ(bytes(), other);
}

}  // namespace
