#pragma once

// HL7 dates and times (DT, DTM: YYYY[MM[DD[HH[MM[SS[.S[S[S[S]]]]]]]]][+/-ZZZZ]) moved by whole
// days, each value keeping the precision it is written with.

#include <optional>
#include <string>
#include <string_view>

namespace scrub {

// A calendar day.
struct Day {
  int year = 0;
  int month = 0;  // 1-12
  int day = 0;    // 1-31
  friend bool operator==(const Day&, const Day&) = default;
};

// The day of a value written at least to the day (YYYYMMDD...), or nothing when it is not a
// valid DT or DTM or holds less.
std::optional<Day> DayOf(std::string_view v);

// `v` moved by `days`, written to the same precision, its time of day, fraction and offset
// kept. A value of year precision moves as its middle (2 July) does, one of month precision as
// its 15th. Nothing when `v` is not a valid DT or DTM.
std::optional<std::string> ShiftDate(std::string_view v, int days);

// A date of birth moved by `days`, as ShiftDate; when the person was older than 89 on
// `reference` (the day of the message, not shifted), it becomes the date that makes them
// exactly 90 on the shifted reference day, at the value's own precision, so no age over 90
// can be read from it. Nothing when `v` is not a valid DT or DTM.
std::optional<std::string> ShiftBirthDate(std::string_view v, int days, Day reference);

}  // namespace scrub
