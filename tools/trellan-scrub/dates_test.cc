/*
 * Checks date shifting with fixed inputs and outputs: precision and time of day kept, malformed
 * values refused, intervals preserved, and birth dates of people over 89 folded to an age of 90.
 */
#include "tools/trellan-scrub/dates.h"

#include <gtest/gtest.h>

namespace scrub {
namespace {

TEST(ShiftDate, KeepsEachPrecision) {
  struct Case {
    const char* in;
    int days;
    const char* out;
  };
  // Coarse values can stay the same or jump: 15 January less 14 days is still January, while 2
  // July 2024 plus 200 days is 18 January 2025, so 2024 becomes 2025.
  const Case cases[] = {
      {"20240115", 10, "20240125"},
      {"20240115", -20, "20231226"},
      {"20240228", 1, "20240229"},  // leap year
      {"20230228", 1, "20230301"},
      {"20240115093000", 30, "20240214093000"},
      {"20240115093000.1234", 1, "20240116093000.1234"},
      {"20240115093000-0500", 365, "20250114093000-0500"},
      {"202401150930+0100", -1, "202401140930+0100"},
      {"2024011509", 2, "2024011709"},
      {"202401", 20, "202402"},  // the 15th stands for the month
      {"202401", -14, "202401"},
      {"2024", 200, "2025"},  // 2 July stands for the year
      {"2024", -100, "2024"},
      {"2024+0000", -200, "2023+0000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::optional<std::string> got = ShiftDate(c.in, c.days);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.out);
  }
}

TEST(ShiftDate, RefusesWhatIsNoDate) {
  // Includes near misses: seven digits, second 61 (60 is allowed), a two-digit offset, offset hour
  // 24 and a five-digit fraction.
  for (const char* v : {"", "20241301", "20240230", "2024011", "abc", "20240115 0930", "2024011525",
                        "20240115093061", "20240115093000.", "20240115+05", "202401150930+2400",
                        "1234567890123", "20240115093000.12345"}) {
    SCOPED_TRACE(v);
    EXPECT_FALSE(ShiftDate(v, 5).has_value());
  }
}

TEST(ShiftDate, KeepsIntervals) {
  const int shift = -137;
  std::optional<Day> a = DayOf(*ShiftDate("20231230", shift));
  std::optional<Day> b = DayOf(*ShiftDate("20240302", shift));
  ASSERT_TRUE(a && b);
  // 30 Dec 2023 to 2 Mar 2024 is 63 days; after the shift it still is.
  EXPECT_EQ(*ShiftDate("20231230", 63), "20240302");
  // Moving the shifted first date on by the same 63 days must land on the shifted second date.
  EXPECT_EQ(*ShiftDate(*ShiftDate("20231230", shift), 63), *ShiftDate("20240302", shift));
}

TEST(ShiftBirthDate, FoldsAgesOver89To90) {
  const Day ref{2024, 6, 10};
  struct Case {
    const char* name;
    const char* in;
    int days;
    const char* out;
  };
  // On 10 June 2024 someone born 11 June 1934 is still 89. Folding starts from the shifted
  // reference, 20 June 2024, less 90 years. At year precision 1934 would stand for 2 July, less
  // than 90 years before, so 1933 is written.
  const Case cases[] = {
      {"young: shifted", "19800101", 10, "19800111"},
      {"89: shifted", "19340611", 10, "19340621"},
      {"90 on the day: folded", "19340610", 10, "19340620"},
      {"101: folded", "19230101", 10, "19340620"},
      {"folded, time kept", "192301011230", -10, "193405311230"},
      {"folded, month precision", "192301", 10, "193406"},
      {"folded, year precision", "1923", 10, "1933"},
      {"folded, not shifted", "19000101", 0, "19340610"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string> got = ShiftBirthDate(c.in, c.days, ref);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.out);
  }
  // 29 February 2024 less 90 years is a year without one.
  EXPECT_EQ(*ShiftBirthDate("19000101", 0, Day{2024, 2, 29}), "19340228");
}

}  // namespace
}  // namespace scrub
