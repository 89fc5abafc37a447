/*
 * Drives the generator with made-up clock readings and compares the IDs as text, so the stepping
 * and the base 36 digits are checked together.
 */
#include "hl7/control_id.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace hl7 {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

TEST(ControlIDs, CountUpFromTheClockAndNeverRepeat) {
  struct Case {
    const char* name;
    int64_t first;
    std::vector<int64_t> clock;
    std::vector<std::string> want;
  };
  // With the clock at 100, 5, 101 the numbers are 100, 101, 102: 5 is behind the last number, and
  // by then 101 is no longer past it. 100 is 2 * 36 + 28, hence "2S".
  const std::vector<Case> cases = {
      {"the clock moves on", 1, {36, 71, 1296}, {"ID10", "ID1Z", "ID100"}},
      {"the clock stands still", 1, {35, 35, 35}, {"IDZ", "ID10", "ID11"}},
      {"the clock steps back", 1, {100, 5, 101}, {"ID2S", "ID2T", "ID2U"}},
      {"no clock: counts from the first", 36, {-1, -1, -1}, {"ID10", "ID11", "ID12"}},
      {"stays at the largest",
       1,
       {kMax, kMax, 0},
       {"ID1Y2P0IJ32E8E7", "ID1Y2P0IJ32E8E7", "ID1Y2P0IJ32E8E7"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ControlIDs ids("ID", c.first);
    std::vector<std::string> got;
    for (int64_t now : c.clock) got.push_back(ids.Next(now));
    EXPECT_EQ(got, c.want);
  }
  std::string out = "x";
  AppendControlID(out, "MS", -35);
  EXPECT_EQ(out, "xMS-Z");
}

}  // namespace
}  // namespace hl7
