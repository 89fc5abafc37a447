/*
 * Pins both time formats to fixed UTC instants, so a change in rounding, time zone or calendar
 * arithmetic shows as a different string.
 */
#include "hl7/timestamp.h"

#include <gtest/gtest.h>

namespace hl7 {
namespace {

TEST(Timestamp, IsUtcToTheSecond) {
  using namespace std::chrono;
  system_clock::time_point t = sys_days(year(2026) / 3 / 4) + hours(5) + minutes(6) + seconds(7);
  EXPECT_EQ(Timestamp(t + milliseconds(999)), "20260304050607");
}

TEST(LineTime, IsUtcToTheMillisecondCutDown) {
  using std::chrono::milliseconds;
  using std::chrono::system_clock;
  struct Case {
    system_clock::time_point t;
    const char* text;
  };
  // The last two instants lie 8 ms apart, 951782399999 and 951782400007, and cross midnight into
  // the leap day of 2000, a century year that has one.
  const Case cases[] = {
      {system_clock::time_point{}, "1970-01-01T00:00:00.000Z"},
      {system_clock::time_point{milliseconds(1797422971123) + std::chrono::microseconds(999)},
       "2026-12-16T12:09:31.123Z"},
      {system_clock::time_point{milliseconds(951782399999)}, "2000-02-28T23:59:59.999Z"},
      {system_clock::time_point{milliseconds(951782400007)}, "2000-02-29T00:00:00.007Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(LineTime(c.t), c.text);
  }
}

}  // namespace
}  // namespace hl7
