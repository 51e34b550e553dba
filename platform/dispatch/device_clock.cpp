// The device's clock, over the main queue's clock.
#include "dispatch/device_clock.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "base/never_destroyed.h"
#include "base/thread_safety.h"
#include "dispatch/dispatch.h"

namespace dispatch::device_clock {
namespace {

using namespace std::chrono;

// The clock keeps no ticking value: the time is worked out on demand as `base` plus what the main
// queue's clock has advanced since `setAt`. With `setAt` at 0, the starting time counts from the
// main queue's zero, so a start of 1000 reads as 1005 when that clock shows 5.
struct State {
  explicit State(double start) : base(start) {}
  base::Mutex lock;
  double base VITREO_GUARDED_BY(lock);       // the device's time when it was set, in seconds
  double setAt VITREO_GUARDED_BY(lock) = 0;  // the main queue's reading then
};

// The time the device was started with: the environment's, when the device handed one over.
double initialTime() {
  const char* text = std::getenv(kVariable);
  if (text && *text) {
    char* end = nullptr;
    double value = std::strtod(text, &end);
    // The whole text has to be one finite number; "12x", "nan" or "inf" falls through to the
    // built-in start.
    if (end && *end == '\0' && std::isfinite(value)) return value;
  }
  return static_cast<double>(startTime());
}

// Built with the time the device was started with; never destroyed, as a thread may read the clock at exit.
State& state() {
  static base::NeverDestroyed<State> s(initialTime());
  return *s;
}

double exactNow() {
  State& s = state();
  base::MutexLock hold(s.lock);
  return s.base + (dispatch::main::now() - s.setAt);
}

sys_seconds asTime(Seconds time) {
  return sys_seconds(seconds(time));
}

// The caller must have checked that `from + count` lies within the text. Signs and spaces are
// refused, since only '0' to '9' pass.
bool digits(std::string_view text, size_t from, size_t count, int& value) {
  value = 0;
  for (size_t i = from; i < from + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

}  // namespace

Seconds startTime() {
  return sys_days(year(2026) / December / 18).time_since_epoch().count() * 86400 + 9 * 3600 + 41 * 60;
}

Reading read(std::string_view text) {
  Reading reading;
  int y, mo, d, h, mi;
  // The length test comes first, as the fixed positions after it are read without bounds checks.
  // Text of another shape sets `otherForm` and leaves `why` alone, which is kept for well-shaped
  // text with a value out of range.
  if (text.size() != 16 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      !digits(text, 0, 4, y) || !digits(text, 5, 2, mo) || !digits(text, 8, 2, d) ||
      !digits(text, 11, 2, h) || !digits(text, 14, 2, mi)) {
    reading.otherForm = true;
    return reading;
  }
  static const char* const months[] = {"January", "February", "March",     "April",   "May",      "June",
                                       "July",    "August",   "September", "October", "November", "December"};
  // Built before its parts are checked, so `ok()` is asked only once the month is known to be 1 to
  // 12; that also keeps `months[mo - 1]` in bounds. "2026-02-30T10:00" gets "February 2026 has 28
  // days".
  year_month_day date{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  if (y < 1)
    reading.why = "years go from 0001 to 9999";
  else if (mo < 1 || mo > 12)
    reading.why = "months go from 01 to 12";
  else if (!date.ok()) {
    auto days =
        static_cast<unsigned>(year_month_day_last(year(y) / month(static_cast<unsigned>(mo)) / last).day());
    reading.why =
        std::string(months[mo - 1]) + " " + std::to_string(y) + " has " + std::to_string(days) + " days";
  } else if (h > 23)
    reading.why = "hours go from 00 to 23";
  else if (mi > 59)
    reading.why = "minutes go from 00 to 59";
  else
    reading.time = sys_days(date).time_since_epoch().count() * Seconds{86400} + h * 3600 + mi * 60;
  return reading;
}

std::optional<Seconds> parse(std::string_view text) {
  return read(text).time;
}

std::string isoText(Seconds time) {
  sys_seconds t = asTime(time);
  // `floor` rounds towards the past even before 1970, so -60 gives 1969-12-31T23:59 rather than a
  // negative time of day.
  auto day = floor<days>(t);
  year_month_day date(day);
  hh_mm_ss clock(t - day);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02ld:%02ld", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<long>(clock.hours().count()), static_cast<long>(clock.minutes().count()));
  return text;
}

Seconds now() {
  return static_cast<Seconds>(std::floor(exactNow()));
}

// Both fields change under one lock, so `exactNow` can't pair a new base with an old reading.
void set(Seconds time) {
  State& s = state();
  base::MutexLock hold(s.lock);
  s.base = static_cast<double>(time);
  s.setAt = dispatch::main::now();
}

double untilNextMinute() {
  double t = exactNow();
  // On an exact minute this gives a full 60, never 0, so a timer armed with it can't fire again at
  // once. At 125.5 the next minute is 180, leaving 54.5.
  double next = (std::floor(t / 60) + 1) * 60;
  return next - t;
}

std::string timeText(Seconds time) {
  // Skips the 11 characters of "2026-12-18T", leaving "09:41".
  return isoText(time).substr(11);
}

std::string dateText(Seconds time) {
  static const char* const weekdays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                         "Thursday", "Friday", "Saturday"};
  static const char* const months[] = {"January", "February", "March",     "April",   "May",      "June",
                                       "July",    "August",   "September", "October", "November", "December"};
  auto day = floor<days>(asTime(time));
  year_month_day date(day);
  // `c_encoding` counts from Sunday as 0, matching the table, while months count from 1 and need
  // the shift.
  return std::string(weekdays[weekday(day).c_encoding()]) + ", " +
         std::to_string(static_cast<unsigned>(date.day())) + " " +
         months[static_cast<unsigned>(date.month()) - 1];
}

}  // namespace dispatch::device_clock
