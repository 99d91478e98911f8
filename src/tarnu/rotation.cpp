// Password rotation reminders: advice only. Nothing is ever changed or blocked
// because a password is overdue; these functions only compute and report.

#include <time.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "tarnu/envelope.h"
#include "tarnu/internal.h"
#include "base/text.h"

namespace tarnu {

namespace {

// Every day counts as exactly 86400 seconds, so a due moment is the set time plus a multiple of
// this, whatever the local clock does at a daylight-saving change.
constexpr int64_t kDay = 86400;
// Longest accepted period (about 2700 years). Anything longer is a typing
// mistake, and it keeps every due date a representable calendar day.
constexpr int64_t kMaxRotateDays = 1000000;

// Null, and whatever _as_int_or_null turns into null, comes back as nullopt, so callers test for a
// missing value in one way.
std::optional<int64_t> opt_int(const Json& v) {
  Json n = _as_int_or_null(v);
  if (n.is_null()) return std::nullopt;
  return n.get<int64_t>();
}

// a + b·86400 clamped to the int64 range, so a stored period that no
// validation ever saw cannot overflow.
int64_t add_days(int64_t start, int64_t days) {
  // The product of two int64 values can exceed 64 bits, so the sum is formed in 128 bits and
  // clamped before it is narrowed.
  __int128 v = static_cast<__int128>(start) + static_cast<__int128>(days) * kDay;
  if (v > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (v < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

// (a − b) / 86400 rounded toward negative infinity.
int64_t floor_days_between(int64_t a, int64_t b) {
  __int128 d = static_cast<__int128>(a) - static_cast<__int128>(b);
  __int128 q = d / kDay;
  // C++ division truncates toward zero, so a negative remainder needs one step down: -1 second
  // gives 0 and becomes -1, while exactly -86400 has no remainder and stays -1.
  if (d % kDay != 0 && d < 0) --q;
  return static_cast<int64_t>(q);
}

// Civil date of a day count since 1970-01-01 (proleptic Gregorian); used only
// when the C library cannot represent the moment in local time.
void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  // Shifts the count to start at 1 March of year 0, which puts the leap day at the end of each
  // counted year. Day 0 traces as z 719468, era 4, doe 135080, yoe 369, doy 306, mp 10, giving day
  // 1, month 1 and year 1969, which the last line raises to 1970.
  z += 719468;
  // Eras are 400-year blocks of 146097 days. Subtracting 146096 first makes the division round
  // down for negative counts, so z = -1 falls in era -1 and doe stays within 0 to 146096.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0, and any five in a row from there span 153 days. January and
  // February come out as 10 and 11, hence the year correction at the end.
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

// "02 Jan 2026" in the local time zone. The month names are spelled out here
// rather than taken from strftime, so a desktop locale cannot translate them.
std::string format_day(int64_t when) {
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  int64_t year;
  unsigned month, day;
  struct tm local {};
  time_t t = static_cast<time_t>(when);
  // Fails when the year does not fit tm_year, which a clamped due date can cause; the fallback
  // then gives the UTC day.
  if (localtime_r(&t, &local) != nullptr) {
    year = static_cast<int64_t>(local.tm_year) + 1900;
    month = static_cast<unsigned>(local.tm_mon) + 1;
    day = static_cast<unsigned>(local.tm_mday);
  } else {
    // Rounds down for moments before 1970: -1 divides to 0, is lowered to -1 and prints as 31 Dec
    // 1969.
    int64_t days = when / kDay - ((when % kDay) < 0 ? 1 : 0);
    civil_from_days(days, year, month, day);
  }
  char buf[64];
  snprintf(buf, sizeof buf, "%02u %s %04lld", day, kMonths[month - 1],
           static_cast<long long>(year));
  return buf;
}

// Sort key for rotation_report, most urgent first. Anything not named here, "off" included, goes
// last.
int state_rank(const std::string& state) {
  if (state == "overdue") return 0;
  if (state == "due_soon") return 1;
  if (state == "unknown") return 2;
  if (state == "ok") return 3;
  return 4;
}

}  // namespace

// Gives null or a signed integer from 0 to kMaxRotateDays, and throws ValueError for everything
// else.
Json _validate_rotate_days(const Json& value, const std::string& what) {
  if (value.is_null()) return nullptr;
  const std::string not_whole = what + " must be a whole number of days or unset";
  const std::string negative = what + " must be 0 (never) or a positive number of days";
  const std::string too_long =
      what + " must be at most " + std::to_string(kMaxRotateDays) + " days";
  // Must come before the signed test, which also accepts unsigned values: one above the int64
  // range would wrap to a negative number there and get the wrong message.
  if (value.is_number_unsigned()) {
    if (value.get<uint64_t>() > static_cast<uint64_t>(kMaxRotateDays)) throw ValueError(too_long);
    return static_cast<int64_t>(value.get<uint64_t>());
  }
  if (value.is_number_integer()) {
    const int64_t n = value.get<int64_t>();
    if (n < 0) throw ValueError(negative);
    if (n > kMaxRotateDays) throw ValueError(too_long);
    return n;
  }
  if (value.is_number_float()) {
    // 30.0 is a whole number of days; 30.5 is not.
    const double d = value.get<double>();
    // NaN and the infinities are refused here, and the range checks below come before the cast,
    // because converting an out-of-range double to an integer is undefined.
    if (!std::isfinite(d) || std::trunc(d) != d) throw ValueError(not_whole);
    if (d < 0) throw ValueError(negative);
    if (d > static_cast<double>(kMaxRotateDays)) throw ValueError(too_long);
    return static_cast<int64_t>(d);
  }
  // Booleans, texts, lists and maps.
  throw ValueError(not_whole);
}

Json rotation_status(const Json& entry, const Json& vault_default, std::optional<int64_t> now) {
  const int64_t t = now ? *now : _now();
  const std::optional<int64_t> set_at = opt_int(json_member(entry, "password_set_at"));
  std::optional<int64_t> period = opt_int(json_member(entry, "rotate_days"));
  // Only an unset period falls back to the vault default. An entry's own 0 is kept, so it stays
  // "off" even when the vault has a default.
  if (!period) period = opt_int(vault_default);

  Json status = Json::object();
  json_append(status, "password_set_at", set_at ? Json(*set_at) : Json(nullptr));
  json_append(status, "rotate_days", period ? Json(*period) : Json(nullptr));
  Json due_at = nullptr, days_left = nullptr;
  std::string state = "off";
  // A missing, zero or negative period leaves the state "off" with due_at and days_left null; a
  // period without a set date gives "unknown", also with both null.
  if (period && *period > 0) {
    if (!set_at) {
      state = "unknown";
    } else {
      const int64_t due = add_days(*set_at, *period);
      due_at = due;
      // With a set time of 0 and 90 days, due is 7776000. One second earlier days_left is 0, at
      // that second it is still 0 though the state is "overdue", and one second later it is -1.
      days_left = floor_days_between(due, t);
      if (t >= due)
        state = "overdue";  // the very second of the due date is already overdue
      else if (static_cast<__int128>(due) - t <= static_cast<__int128>(ROTATION_DUE_SOON_DAYS) * kDay)
        state = "due_soon";
      else
        state = "ok";
    }
  }
  json_append(status, "due_at", std::move(due_at));
  json_append(status, "days_left", std::move(days_left));
  json_append(status, "state", state);
  return status;
}

std::string rotation_line(const Json& entry, const Json& vault_default, std::optional<int64_t> now) {
  const Json status = rotation_status(entry, vault_default, now);
  const Json& set_at = status["password_set_at"];
  if (set_at.is_null()) return "Password date not recorded";
  std::string line = "Password set " + format_day(set_at.get<int64_t>());
  if (status["state"] == "off") return line + " \u00b7 change date off";
  // due_at is a number here: the set date is known, which rules out "unknown", and "off" has
  // already returned.
  return line + " \u00b7 change by " + format_day(status["due_at"].get<int64_t>());
}

Json Tarnu::vault_settings() {
  const VaultData& data = _require_unlocked(*_s);
  Json settings = Json::object();
  json_append(settings, "default_rotate_days", json_member(data.core.settings, "default_rotate_days"));
  return settings;
}

Json Tarnu::set_default_rotate_days(const Json& value) {
  _require_human(*_s, "change vault settings");
  _require_unlocked(*_s);
  // Validated before the commit, so a bad value throws with the settings untouched.
  Json days = _validate_rotate_days(value, "default rotation period");
  _commit(*_s, [&](VaultData& data) {
    data.core.settings = Json::object();
    json_append(data.core.settings, "default_rotate_days", std::move(days));
  });
  return vault_settings();
}

namespace {

Json mark_changed_at(EngineState& s, std::size_t i, std::optional<int64_t> when) {
  // Read once, so the password date and the update time are the same second.
  const int64_t t = when ? *when : _now();
  _commit(s, [&](VaultData& data) {
    Json& entry = data.entries.edit(i);
    entry["password_set_at"] = t;
    entry["updated"] = t;
  });
  return s.data.entries[i];
}

}  // namespace

Json Tarnu::mark_password_changed(const std::string& service,
                                  const std::optional<std::string>& username,
                                  std::optional<int64_t> when) {
  const long found = _find_index(*_s, service, username);
  if (found < 0) throw NotFoundError("no entry for service: " + service);
  return mark_changed_at(*_s, static_cast<std::size_t>(found), when);
}

Json Tarnu::mark_password_changed_by_id(const std::string& id, std::optional<int64_t> when) {
  return mark_changed_at(*_s, _require_id_index(*_s, id), when);
}

std::vector<Json> Tarnu::rotation_report(std::optional<int64_t> now) {
  const VaultData& data = _require_unlocked(*_s);
  const EntryList& entries = data.entries;
  // Fixed once for the whole report, so all rows are judged at the same moment.
  const int64_t t = now ? *now : _now();
  const Json vault_default = json_member(data.core.settings, "default_rotate_days");

  struct Row {
    int rank;
    std::string service_key;
    Json row;
  };
  std::vector<Row> rows;
  rows.reserve(entries.size());
  for (const Json& e : entries) {
    Json row = Json::object();
    json_append(row, "service", json_member(e, "service"));
    json_append(row, "username", json_member(e, "username"));
    json_append(row, "id", json_member(e, "id"));
    Json status = rotation_status(e, vault_default, t);
    // Copied out before the loop below moves the status members into the row.
    const std::string state = status["state"].get<std::string>();
    for (auto& kv : status.get_ref<Json::object_t&>()) json_append(row, kv.first, std::move(kv.second));
    rows.push_back(Row{state_rank(state), unicode_lower(json_str(e, "service")), std::move(row)});
  }
  // Orders by urgency, then by lowercased service name; the stable sort leaves equal rows in entry
  // order.
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    return a.service_key < b.service_key;
  });
  std::vector<Json> out;
  out.reserve(rows.size());
  for (auto& r : rows) out.push_back(std::move(r.row));
  return out;
}

// Counts from the full report, so it unlocks as that does; "unknown", "ok" and "off" rows are not
// counted.
int64_t Tarnu::rotation_due_count(std::optional<int64_t> now) {
  int64_t n = 0;
  for (const Json& row : rotation_report(now)) {
    const std::string state = json_str(row, "state");
    if (state == "overdue" || state == "due_soon") ++n;
  }
  return n;
}

}  // namespace tarnu
