#include "tools/trellan-scrub/dates.h"

#include <chrono>

namespace scrub {

namespace {

// A value taken apart: the day (to its precision) and the bytes after it, kept as they are.
struct Parsed {
  int digits = 0;  // 4, 6 or 8: the date's own precision
  Day day;
  std::string_view rest;  // the time of day, fraction and offset
};

bool allDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return !s.empty();
}

int number(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

bool validDay(int y, int m, int d) {
  using namespace std::chrono;
  return year_month_day{year{y}, month{static_cast<unsigned>(m)}, day{static_cast<unsigned>(d)}}
      .ok();
}

// The time after the date: HH[MM[SS[.S{1,4}]]], then +/-ZZZZ; or only the offset.
bool validRest(std::string_view r) {
  size_t sign = r.find_first_of("+-");
  std::string_view time = r.substr(0, sign);
  if (sign != std::string_view::npos) {
    std::string_view zone = r.substr(sign + 1);
    if (zone.size() != 4 || !allDigits(zone) || number(zone.substr(0, 2)) > 23 ||
        number(zone.substr(2)) > 59) {
      return false;
    }
  }
  size_t dot = time.find('.');
  std::string_view whole = time.substr(0, dot);
  if (dot != std::string_view::npos) {
    std::string_view frac = time.substr(dot + 1);
    if (whole.size() != 6 || frac.empty() || frac.size() > 4 || !allDigits(frac)) return false;
  }
  if (whole.empty()) return true;
  if (!allDigits(whole) || (whole.size() != 2 && whole.size() != 4 && whole.size() != 6)) {
    return false;
  }
  if (number(whole.substr(0, 2)) > 23) return false;
  if (whole.size() >= 4 && number(whole.substr(2, 2)) > 59) return false;
  if (whole.size() == 6 && number(whole.substr(4, 2)) > 60) return false;
  return true;
}

std::optional<Parsed> parse(std::string_view v) {
  size_t n = 0;
  while (n < v.size() && n < 8 && v[n] >= '0' && v[n] <= '9') ++n;
  if (n != 4 && n != 6 && n != 8) return std::nullopt;
  Parsed p{.digits = static_cast<int>(n), .rest = v.substr(n)};
  p.day.year = number(v.substr(0, 4));
  p.day.month = n >= 6 ? number(v.substr(4, 2)) : 7;
  p.day.day = n == 8 ? number(v.substr(6, 2)) : (n == 6 ? 15 : 2);
  if (!validDay(p.day.year, p.day.month, p.day.day)) return std::nullopt;
  // A time of day follows only a whole date; a zone may follow any precision.
  if (!p.rest.empty() && n != 8 && p.rest[0] != '+' && p.rest[0] != '-') return std::nullopt;
  if (!validRest(p.rest)) return std::nullopt;
  return p;
}

Day moved(Day d, int days) {
  using namespace std::chrono;
  sys_days at = sys_days{year_month_day{year{d.year}, month{static_cast<unsigned>(d.month)},
                                        day{static_cast<unsigned>(d.day)}}} +
                std::chrono::days{days};
  year_month_day ymd{at};
  return Day{static_cast<int>(ymd.year()), static_cast<int>(static_cast<unsigned>(ymd.month())),
             static_cast<int>(static_cast<unsigned>(ymd.day()))};
}

void appendPadded(std::string& out, int v, int width) {
  std::string digits = std::to_string(v);
  if (static_cast<int>(digits.size()) < width) out.append(width - digits.size(), '0');
  out += digits;
}

std::string write(const Parsed& p, Day d) {
  std::string out;
  if (d.year < 0 || d.year > 9999) d.year = d.year < 0 ? 0 : 9999;  // stays four digits
  appendPadded(out, d.year, 4);
  if (p.digits >= 6) appendPadded(out, d.month, 2);
  if (p.digits == 8) appendPadded(out, d.day, 2);
  out += p.rest;
  return out;
}

}  // namespace

std::optional<Day> DayOf(std::string_view v) {
  std::optional<Parsed> p = parse(v);
  if (!p || p->digits != 8) return std::nullopt;
  return p->day;
}

std::optional<std::string> ShiftDate(std::string_view v, int days) {
  std::optional<Parsed> p = parse(v);
  if (!p) return std::nullopt;
  return write(*p, moved(p->day, days));
}

std::optional<std::string> ShiftBirthDate(std::string_view v, int days, Day reference) {
  std::optional<Parsed> p = parse(v);
  if (!p) return std::nullopt;
  // Age in whole years on the reference day; at year or month precision, the value's own
  // middle stands for the day.
  int age = reference.year - p->day.year;
  if (reference.month < p->day.month ||
      (reference.month == p->day.month && reference.day < p->day.day)) {
    --age;
  }
  if (age <= 89) return write(*p, moved(p->day, days));
  // Born exactly 90 years before the shifted reference day; the 29th of February of a year
  // that has none becomes the 28th.
  Day ref = moved(reference, days);
  Day born{ref.year - 90, ref.month, ref.day};
  if (born.month == 2 && born.day == 29 && !validDay(born.year, 2, 29)) born.day = 28;
  if (p->digits == 8) return write(*p, born);
  // At a coarser precision the value's middle day stands for it, so move back far enough that
  // the middle of the written month or year is at least 90 years before.
  Day coarse = born;
  if (p->digits == 6 && coarse.day < 15) coarse = moved(Day{coarse.year, coarse.month, 1}, -1);
  if (p->digits == 4 && (coarse.month < 7 || (coarse.month == 7 && coarse.day < 2))) --coarse.year;
  return write(*p, coarse);
}

}  // namespace scrub
