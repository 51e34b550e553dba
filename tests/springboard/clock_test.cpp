// The device's clock: reading and writing its times, and running with the main queue's clock.
#include "dispatch/device_clock.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "dispatch/dispatch.h"

namespace {

namespace clock = dispatch::device_clock;

// Checks the device clock from both sides: its text form, turned into a count of seconds and back,
// and its running time. The text tests need no queue. The running ones bind the main queue to the
// test's thread first, then move time by hand with advance, so no test waits for real minutes.
// They also rely on the clock not having been read before in their process.
TEST(DeviceClock, ReadsAndShowsTimes) {
  struct Case {
    const char* text;
    const char* time;
    const char* date;
  };
  // The rows take in a leap day, a midnight and a year before 1970, so weekday and month must hold
  // on both sides of that year.
  const Case cases[] = {
      {"2026-12-18T09:41", "09:41", "Friday, 18 December"},
      {"2024-02-29T23:59", "23:59", "Thursday, 29 February"},
      {"2000-01-01T00:00", "00:00", "Saturday, 1 January"},
      {"1969-07-20T20:17", "20:17", "Sunday, 20 July"},
  };
  for (const Case& c : cases) {
    auto time = clock::parse(c.text);
    ASSERT_TRUE(time) << c.text;
    EXPECT_EQ(clock::isoText(*time), c.text);
    EXPECT_EQ(clock::timeText(*time), c.time) << c.text;
    EXPECT_EQ(clock::dateText(*time), c.date) << c.text;
  }
  EXPECT_EQ(clock::isoText(clock::startTime()), "2026-12-18T09:41");
}

TEST(DeviceClock, RefusesTextThatIsNoTime) {
  // Several of these have the right 16 characters, such as "2026-12-18T9:410", so a check of the
  // length alone would let them through.
  for (const char* text : {"", "2026-12-18", "2026-12-18 09:41", "2026-12-18T09:41:00", "2026-13-01T10:00",
                           "2026-02-29T10:00", "2026-12-32T10:00", "2026-12-18T24:00", "2026-12-18T09:60",
                           "2026-12-1xT09:41", "+026-12-18T09:41", "2026-12-18T9:410"})
    EXPECT_FALSE(clock::parse(text)) << '"' << text << '"';
}

// A date that does not exist was once refused as text of another form; the calendar runs from year 1 to 9999.
TEST(DeviceClock, TellsADateThatDoesNotExistFromAnotherForm) {
  struct Case {
    const char* text;
    bool otherForm;
    const char* why;  // for a date that does not exist
  };
  // A field out of range still has the right form and gets a reason: year 0000 has its four
  // digits, while 10000 has five and counts as another form, with no reason.
  const Case cases[] = {
      {"2026-02-30T10:00", false, "February 2026 has 28 days"},
      {"2024-02-30T10:00", false, "February 2024 has 29 days"},
      {"2026-04-31T10:00", false, "April 2026 has 30 days"},
      {"2026-12-00T10:00", false, "December 2026 has 31 days"},
      {"2026-13-01T10:00", false, "months go from 01 to 12"},
      {"2026-12-18T24:00", false, "hours go from 00 to 23"},
      {"2026-12-18T09:60", false, "minutes go from 00 to 59"},
      {"0000-01-01T00:00", false, "years go from 0001 to 9999"},
      {"2026-12-18 09:41", true, ""},
      {"+026-12-18T09:41", true, ""},
      {"10000-01-01T00:00", true, ""},
  };
  for (const Case& c : cases) {
    auto reading = clock::read(c.text);
    EXPECT_FALSE(reading.time) << c.text;
    EXPECT_EQ(reading.otherForm, c.otherForm) << c.text;
    EXPECT_EQ(reading.why, c.why) << c.text;
  }
  EXPECT_EQ(clock::parse("0001-01-01T00:00"), clock::kFirst);
  // kEnd is the first second past the calendar, so the last whole minute starts 60 seconds before
  // it.
  EXPECT_EQ(clock::parse("9999-12-31T23:59"), clock::kEnd - 60);
  EXPECT_EQ(clock::isoText(clock::kEnd - 1).substr(0, 10), "9999-12-31");
}

TEST(DeviceClock, StartsAt0941AndRunsWithTheMainQueue) {
  dispatch::main::bindToCurrentThread();
  EXPECT_EQ(clock::now(), clock::startTime());
  // On a whole minute the answer is the full 60 seconds, not 0, so a timer set by it waits for the
  // next minute.
  EXPECT_DOUBLE_EQ(clock::untilNextMinute(), 60.0);
  dispatch::main::advance(59.5);
  EXPECT_EQ(clock::timeText(clock::now()), "09:41");
  EXPECT_DOUBLE_EQ(clock::untilNextMinute(), 0.5);
  dispatch::main::advance(0.5);
  EXPECT_EQ(clock::timeText(clock::now()), "09:42");

  clock::set(*clock::parse("2026-12-31T23:59"));
  EXPECT_EQ(clock::isoText(clock::now()), "2026-12-31T23:59");
  dispatch::main::advance(60);
  EXPECT_EQ(clock::isoText(clock::now()), "2027-01-01T00:00");
  EXPECT_EQ(clock::dateText(clock::now()), "Friday, 1 January");
}

TEST(DeviceClock, AProcessStartedByTheDeviceTakesTheDevicesTime) {
  // Each test runs in its own process: this is the first reading of the clock here.
  std::string time = std::to_string(*clock::parse("2027-03-01T08:15") + 30);
  // The variable holds seconds as decimal text and must be set before the clock is first read.
  ASSERT_EQ(::setenv(clock::kVariable, time.c_str(), 1), 0);
  dispatch::main::bindToCurrentThread();
  // The text form drops the 30 seconds added above; only the wait below, 60 - 30, shows that they
  // were kept.
  EXPECT_EQ(clock::isoText(clock::now()), "2027-03-01T08:15");
  EXPECT_DOUBLE_EQ(clock::untilNextMinute(), 30.0);
}

}  // namespace
