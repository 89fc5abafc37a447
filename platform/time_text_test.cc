/*
 * Checks the duration and UTC texts against tables of fixed inputs, with both ends of the 64-bit
 * range and a time just before 1970 among them.
 */
#include "platform/time_text.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

using namespace std::chrono_literals;

TEST(DurationText, WritesLargestUnitsWithShortestFraction) {
  struct Case {
    Nanos in;
    const char* want;
  };
  // Minutes stay as 0m once there are hours, so 1h + 5s is 1h0m5s. The lowest value has a
  // magnitude one above the highest, which a signed negation could not hold.
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1500ns, "1.5\u00b5s"},
      {500ms, "500ms"},
      {1500us, "1.5ms"},
      {35s, "35s"},
      {1500ms, "1.5s"},
      {90s, "1m30s"},
      {1h + 5s, "1h0m5s"},
      {2h + 45min, "2h45m0s"},
      {-2s, "-2s"},
      {Nanos(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {Nanos(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(DurationText(c.in), c.want);
  }
}

TEST(UtcTime, WritesRfc3339WithTheFractionCutDown) {
  using std::chrono::microseconds;
  using std::chrono::nanoseconds;
  using std::chrono::system_clock;
  struct Case {
    system_clock::time_point t;
    int digits;
    const char* text;
  };
  const system_clock::time_point at{nanoseconds(1797422971123456789)};
  // Digits are cut, not rounded: .123456789 with 6 gives .123456. One microsecond before 1970
  // floors to second -1 and leaves 999999 microseconds, hence 23:59:59.999999.
  const Case cases[] = {
      {at, 0, "2026-12-16T12:09:31Z"},
      {at, 3, "2026-12-16T12:09:31.123Z"},
      {at, 6, "2026-12-16T12:09:31.123456Z"},
      {at, 9, "2026-12-16T12:09:31.123456789Z"},
      {system_clock::time_point{}, 6, "1970-01-01T00:00:00.000000Z"},
      // Before 1970 the time is still cut down towards the past.
      {system_clock::time_point{microseconds(-1)}, 6, "1969-12-31T23:59:59.999999Z"},
      {system_clock::time_point{microseconds(-1)}, 0, "1969-12-31T23:59:59Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(UtcTime(c.t, c.digits), c.text);
  }
}

}  // namespace
}  // namespace platform
