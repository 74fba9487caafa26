/*
 * Checks time formatting and parsing against tables of cases. The expected times come from at,
 * which uses the standard calendar types, so a mistake in the code under test cannot hide in its
 * own expectation. Accepted and refused text are tested apart, and the local-time test sets TZ
 * itself.
 */
#include "base/timefmt.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>

#include "base/text.h"
#include "testsupport/env_testing.h"

namespace base {
namespace {

using namespace std::chrono;

// Builds a UTC time without calling timefmt: sys_days counts days from 1970-01-01, and the rest is
// added as durations.
SysTime at(int y, unsigned mo, unsigned d, int h, int mi, int s, long long ns = 0) {
  return SysTime(sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s) + nanoseconds(ns));
}

// The last case lies one nanosecond before the epoch, so it needs the second borrowed in
// splitTime. The 100 ns case must keep its leading zeros.
TEST(TimeFormat, RFC3339NanoTrimsTrailingZeros) {
  struct Case {
    SysTime t;
    std::string nano, whole;
  } cases[] = {
      {at(2026, 12, 15, 20, 13, 1, 500000000), "2026-12-15T20:13:01.5Z", "2026-12-15T20:13:01Z"},
      {at(2026, 12, 15, 20, 13, 1), "2026-12-15T20:13:01Z", "2026-12-15T20:13:01Z"},
      {at(2026, 1, 2, 3, 4, 5, 123456789), "2026-01-02T03:04:05.123456789Z", "2026-01-02T03:04:05Z"},
      {at(2026, 1, 2, 3, 4, 5, 120000000), "2026-01-02T03:04:05.12Z", "2026-01-02T03:04:05Z"},
      {at(2026, 1, 2, 3, 4, 5, 1), "2026-01-02T03:04:05.000000001Z", "2026-01-02T03:04:05Z"},
      {at(2024, 2, 29, 23, 59, 59, 100), "2024-02-29T23:59:59.0000001Z", "2024-02-29T23:59:59Z"},
      {SysTime(), "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {SysTime() - nanoseconds(1), "1969-12-31T23:59:59.999999999Z", "1969-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339Nano(c.t), c.nano);
    EXPECT_EQ(FormatRFC3339(c.t), c.whole);
    // The nano form loses nothing, so parsing it must give back the same time.
    auto back = ParseRFC3339(c.nano);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, c.t) << c.nano;
  }
}

// Taking off an offset can cross a day or a year: 00:30 on 2026-01-01 at +23:59 is 00:31 on
// 2025-12-31 in UTC. The last case is the largest time a signed 64-bit nanosecond count can hold.
TEST(TimeParse, AcceptsOffsetsAndFractions) {
  struct Case {
    std::string in;
    SysTime want;
  } cases[] = {
      {"2026-12-15T20:13:01Z", at(2026, 12, 15, 20, 13, 1)},
      {"2026-12-15T20:13:01.5Z", at(2026, 12, 15, 20, 13, 1, 500000000)},
      {"2026-12-15T21:13:01+01:00", at(2026, 12, 15, 20, 13, 1)},
      {"2026-12-15T14:43:01.25-05:30", at(2026, 12, 15, 20, 13, 1, 250000000)},
      {"2026-12-16T00:13:01+04:00", at(2026, 12, 15, 20, 13, 1)},
      {"2026-12-15T20:13:01.123456789123Z", at(2026, 12, 15, 20, 13, 1, 123456789)},  // past 9 digits: cut
      {"2026-12-15T20:13:01.000Z", at(2026, 12, 15, 20, 13, 1)},
      {"2024-02-29T00:00:00Z", at(2024, 2, 29, 0, 0, 0)},
      {"2000-02-29T00:00:00Z", at(2000, 2, 29, 0, 0, 0)},
      {"2026-01-01T00:30:00+23:59", at(2025, 12, 31, 0, 31, 0)},
      {"1678-01-01T00:00:00Z", at(1678, 1, 1, 0, 0, 0)},
      {"2262-04-11T23:47:16.854775807Z", SysTime::max()},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.in);
    ASSERT_TRUE(t) << c.in << ": " << t.error().message();
    EXPECT_EQ(*t, c.want) << c.in << " read as " << FormatRFC3339Nano(*t);
  }
}

// Each input either breaks the format or has a field or time out of range.
// 2262-04-11T23:47:16.854775808Z is one nanosecond past the largest time, so it overflows only
// when the fraction is added.
TEST(TimeParse, RefusesGarbage) {
  for (std::string bad :
       {"", "2026-12-15", "2026-12-15T20:13:01", "2026-12-15 20:13:01Z", "2026-12-15T20:13Z", "2026-12-15T20:13:01.Z",
        "2026-12-15T20:13:01.5.5Z", "2026-12-15T20:13:01Zjunk", " 2026-12-15T20:13:01Z", "2026-12-15T20:13:01Z ",
        "026-12-15T20:13:01Z", " 026-12-15T20:13:01Z", "2026-+1-15T20:13:01Z", "2026-12-15T20:13:-1Z",
        "2026-12-15T+1:13:01Z", "2026-1a-15T20:13:01Z", "2026-12-15T20:13:01+01:0", "2026-12-15T20:13:01+0100",
        "2026-12-15T20:13:01+ab:cd", "2026-12-15T20:13:01+-1:00", "2026-12-15T20:13:01 +01:00",
        "2026-12-15T20:13:01+01:00:00", "2026-12-15T20:13:01UTC",
        // Fields out of range.
        "2026-13-01T00:00:00Z", "2026-00-01T00:00:00Z", "2026-12-00T00:00:00Z", "2026-12-32T00:00:00Z",
        "2026-02-29T00:00:00Z", "1900-02-29T00:00:00Z", "2026-04-31T00:00:00Z", "2026-12-15T24:00:00Z",
        "2026-12-15T20:60:00Z", "2026-12-15T20:13:60Z", "2026-12-15T20:13:01+24:00", "2026-12-15T20:13:01+01:60",
        // Outside what SysTime holds (Go's zero time among them).
        "0001-01-01T00:00:00Z", "1677-01-01T00:00:00Z", "2262-04-11T23:47:16.854775808Z", "9999-12-31T23:59:59Z"}) {
    auto t = ParseRFC3339(bad);
    EXPECT_FALSE(t) << Quote(bad) << " read as " << (t ? FormatRFC3339Nano(*t) : "");
    if (!t) {
      // The parser quotes with QuoteShort and this looks for the text of Quote, so an input added
      // to the list must be one that both write alike.
      EXPECT_NE(t.error().message().find(Quote(bad)), std::string::npos) << t.error().message();
    }
  }
}

// The two int64_t extremes check the sign handling: the lowest has a magnitude one above the
// highest, hence the endings 808 and 807.
TEST(TimeFormat, DurationsAsGoWritesThem) {
  struct Case {
    nanoseconds d;
    std::string want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1us, "1\xc2\xb5s"},  // U+00B5, as Go writes it
      {2us, "2\xc2\xb5s"},
      {1500ns, "1.5\xc2\xb5s"},
      {1500us, "1.5ms"},
      {150ms, "150ms"},
      {1ms + 1ns, "1.000001ms"},
      {1s, "1s"},
      {1s + 1ns, "1.000000001s"},
      {59s + 999999999ns, "59.999999999s"},
      {60s, "1m0s"},
      {65s, "1m5s"},
      {1h, "1h0m0s"},
      {1h + 2min + 3500ms, "1h2m3.5s"},
      {100h + 1s, "100h0m1s"},
      {-1s, "-1s"},
      {-1500us, "-1.5ms"},
      {-1ns, "-1ns"},
      {nanoseconds(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

TEST(TimeFormat, LocalLayouts) {
  {
    // env lives in the inner block, so it is gone before the last tzset, which makes the C library
    // read TZ afresh for later tests.
    testsupport::ScopedEnv env;
    env.Set("TZ", "UTC");
    ::tzset();
    // Milliseconds are cut, not rounded: 987654321 ns must show as .987.
    SysTime t = at(2026, 12, 15, 20, 13, 1, 987654321);
    EXPECT_EQ(FormatLocalMillis(t), "2026-12-15 20:13:01.987");
    EXPECT_EQ(FormatLocal(t, "%Y-%m-%d %H:%M"), "2026-12-15 20:13");
    env.Set("TZ", "America/New_York");  // falls back to UTC when the zone data is missing
    ::tzset();
    // Any other zone name skips the check. EST is five hours behind UTC, so 20:13 reads 15:13.
    if (FormatLocal(t, "%Z") == "EST") {
      EXPECT_EQ(FormatLocalMillis(t), "2026-12-15 15:13:01.987");
    }
  }
  ::tzset();
}

}  // namespace
}  // namespace base
