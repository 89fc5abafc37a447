#include "platform/time_text.h"

#include <algorithm>
#include <cstdio>

namespace platform {
namespace {

// The last `prec` decimal digits of v as a fraction without trailing zeros (".5", or empty
// when they are all zero); leaves v divided by 10^prec.
std::string fraction(uint64_t& v, int prec) {
  char digits[20];
  int n = 0;  // digits kept, from the first non-zero one on the right
  for (int i = 0; i < prec; i++) {
    int digit = static_cast<int>(v % 10);
    v /= 10;
    if (n > 0 || digit != 0) digits[n++] = static_cast<char>('0' + digit);
  }
  std::string out;
  if (n == 0) return out;
  out.reserve(static_cast<size_t>(n) + 1);
  out += '.';
  while (n > 0) out += digits[--n];
  return out;
}

}  // namespace

std::string DurationText(Nanos d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  std::string out = n < 0 ? "-" : "";
  // The magnitude as unsigned, so the most negative value has one too.
  uint64_t u = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  if (u < 1'000'000'000) {
    const char* unit = "ms";
    int prec = 6;
    if (u < 1'000) {
      unit = "ns", prec = 0;
    } else if (u < 1'000'000) {
      unit = "\u00b5s", prec = 3;
    }
    std::string frac = fraction(u, prec);
    return out.append(std::to_string(u)).append(frac).append(unit);
  }
  std::string frac = fraction(u, 9);
  uint64_t seconds = u % 60, minutes = u / 60 % 60, hours = u / 3600;
  if (hours > 0) out.append(std::to_string(hours)).append(1, 'h');
  if (hours > 0 || minutes > 0) out.append(std::to_string(minutes)).append(1, 'm');
  return out.append(std::to_string(seconds)).append(frac).append(1, 's');
}

std::string UtcTime(std::chrono::system_clock::time_point t, int fractionDigits) {
  using namespace std::chrono;
  sys_seconds secs = floor<seconds>(t);
  sys_days day = floor<days>(secs);
  year_month_day ymd(day);
  hh_mm_ss<seconds> hms(secs - day);
  char buf[48];
  int n =
      std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                    static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                    static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                    static_cast<int>(hms.seconds().count()));
  std::string out(buf, static_cast<size_t>(n));
  int digits = std::clamp(fractionDigits, 0, 9);
  if (digits > 0) {
    int64_t frac = duration_cast<nanoseconds>(t - secs).count();
    for (int i = digits; i < 9; i++) frac /= 10;
    std::snprintf(buf, sizeof buf, ".%0*lld", digits, static_cast<long long>(frac));
    out += buf;
  }
  return out + "Z";
}

}  // namespace platform
