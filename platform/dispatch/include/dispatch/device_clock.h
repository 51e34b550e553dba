// The device's clock: the date and time the status bar and the lock screen show.
//
// The device's time starts at 09:41 on Friday 18 December 2026 and runs with the main queue's clock, so
// `wait` moves it as it moves everything else, and minutes roll over. Setting it (the simulator's `clock`
// command) makes the time given the time now; it runs on from there. A process started by the device takes
// the device's time from the environment variable below, so a restarted SpringBoard shows the same time as
// before.
//
// Times are whole seconds counted from 1970-01-01T00:00 of the device's own calendar (it has no time zones).
// The time is read and set on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dispatch::device_clock {

inline constexpr const char* kVariable = "VITREO_DEVICE_TIME";

using Seconds = int64_t;

// 2026-12-18T09:41.
Seconds startTime();
// The device's calendar runs from 0001-01-01T00:00 to the end of 9999: its times lie in [kFirst, kEnd).
inline constexpr Seconds kFirst = -62135596800;
inline constexpr Seconds kEnd = 253402300800;  // 10000-01-01T00:00

// "YYYY-MM-DDTHH:MM" read as a time, or why it is none: text of another form (`otherForm`), or a date or time
// that does not exist (2026-02-30, 24:00, the year 0), which `why` names ("February 2026 has 28 days").
struct Reading {
  std::optional<Seconds> time;
  bool otherForm = false;
  std::string why;
};
Reading read(std::string_view text);
// read(text).time.
std::optional<Seconds> parse(std::string_view text);
// The time as "YYYY-MM-DDTHH:MM".
std::string isoText(Seconds time);

// The device's time now, to the second.
Seconds now();
// From now on the device's time is `time` plus the main queue's seconds since this call.
void set(Seconds time);
// Main-queue seconds until the minute shown next begins (above 0, at most 60).
double untilNextMinute();

// What the screen shows of a time: "09:41", and "Friday, 18 December".
std::string timeText(Seconds time);
std::string dateText(Seconds time);

}  // namespace dispatch::device_clock
