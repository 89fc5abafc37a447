#include "platform/parse.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace platform {
namespace {

constexpr uint64_t kMagnitudeLimit = uint64_t{1} << 63;  // |INT64_MIN|

Error parseError() { return Error::New("parse error"); }
Error rangeError() { return Error::New("value out of range"); }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexLetter(char c) { return lower(c) >= 'a' && lower(c) <= 'f'; }

// Whether every underscore in a number stands between two digits, or between a base prefix
// and a digit. `s` may begin with a sign.
bool underscoreOK(std::string_view s) {
  // What came last: '^' the start, '0' a digit or base prefix, '_' an underscore, '!' other.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); i++) {
    if (isDigit(s[i]) || (hex && isHexLetter(s[i]))) {
      saw = '0';
      continue;
    }
    if (s[i] == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

int digitValue(char c) {
  if (isDigit(c)) return c - '0';
  if (lower(c) >= 'a' && lower(c) <= 'z') return lower(c) - 'a' + 10;
  return 99;
}

// Case-insensitive comparison with an ASCII word in lower case.
bool equalFold(std::string_view s, std::string_view word) {
  if (s.size() != word.size()) return false;
  for (size_t i = 0; i < s.size(); i++) {
    if (lower(s[i]) != word[i]) return false;
  }
  return true;
}

// The infinities and not-a-number, with an optional sign.
bool special(std::string_view s, double& out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (equalFold(s, "inf") || equalFold(s, "infinity")) {
    out = neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    return true;
  }
  if (equalFold(s, "nan")) {
    out = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  return false;
}

// Whether a mantissa (digits and at most one point) times base^exponent is at least 1 in
// magnitude, for a number too large or too small for a double: tells overflow from underflow.
bool isLarge(std::string_view mantissa, int64_t exponent, int digitWeight) {
  size_t point = mantissa.find('.');
  if (point == std::string_view::npos) point = mantissa.size();
  size_t first = mantissa.find_first_not_of("0.");
  if (first == std::string_view::npos) return false;
  int64_t position = first < point ? static_cast<int64_t>(point - first)
                                   : -static_cast<int64_t>(first - point - 1);
  return position * digitWeight + exponent > 0;
}

// A unit of duration and its length in nanoseconds.
struct Unit {
  std::string_view name;
  uint64_t nanos;
};
// Microseconds are written "us", with the micro sign U+00B5, or with the Greek mu U+03BC.
constexpr Unit kUnits[] = {
    {"ns", 1},         {"us", 1'000},        {"\u00b5s", 1'000},    {"\u03bcs", 1'000},
    {"ms", 1'000'000}, {"s", 1'000'000'000}, {"m", 60'000'000'000}, {"h", 3'600'000'000'000}};

}  // namespace

ErrorOr<int64_t> ParseInt64(std::string_view s) {
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body.empty()) return Fail(parseError());
  std::string_view number = body;  // with its base prefix, for the underscore rule
  int base = 10;
  if (body[0] == '0') {
    char p = body.size() >= 3 ? lower(body[1]) : '\0';
    if (p == 'x' || p == 'o' || p == 'b') {
      base = p == 'x' ? 16 : p == 'o' ? 8 : 2;
      body.remove_prefix(2);
    } else {
      base = 8;  // a plain leading 0; the 0 itself is a digit
      body.remove_prefix(1);
    }
  }
  bool underscores = false;
  for (char c : body) {
    if (c == '_') {
      underscores = true;
    } else if (digitValue(c) >= base) {
      return Fail(parseError());
    }
  }
  if (underscores && !underscoreOK(number)) return Fail(parseError());

  uint64_t n = 0;
  bool overflow = false;
  for (char c : body) {
    if (c == '_') continue;
    auto d = static_cast<uint64_t>(digitValue(c));
    if (n > (std::numeric_limits<uint64_t>::max() - d) / static_cast<uint64_t>(base)) {
      overflow = true;
      break;
    }
    n = n * static_cast<uint64_t>(base) + d;
  }
  if (overflow || n > (neg ? kMagnitudeLimit : kMagnitudeLimit - 1)) return Fail(rangeError());
  if (neg) return static_cast<int64_t>(0 - n);  // two's complement; covers INT64_MIN
  return static_cast<int64_t>(n);
}

ErrorOr<double> ParseFloat64(std::string_view s) {
  double value = 0;
  if (special(s, value)) return value;

  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    neg = s[i] == '-';
    i++;
  }
  bool hex = false;
  char expChar = 'e';
  if (i + 2 < s.size() && s[i] == '0' && lower(s[i + 1]) == 'x') {
    hex = true;
    expChar = 'p';
    i += 2;
  }
  // The number without sign, prefix and underscores, as the conversion reads it.
  std::string mantissa;
  bool underscores = false;
  bool sawDot = false;
  bool sawDigits = false;
  for (; i < s.size(); i++) {
    char c = s[i];
    if (c == '_') {
      underscores = true;
    } else if (c == '.' && !sawDot) {
      sawDot = true;
      mantissa += c;
    } else if (isDigit(c) || (hex && isHexLetter(c))) {
      sawDigits = true;
      mantissa += c;
    } else {
      break;
    }
  }
  if (!sawDigits) return Fail(parseError());
  int64_t exponent = 0;
  std::string exponentText;
  if (i < s.size() && lower(s[i]) == expChar) {
    i++;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) exponentText += s[i++];
    if (i >= s.size() || !isDigit(s[i])) return Fail(parseError());
    for (; i < s.size() && (isDigit(s[i]) || s[i] == '_'); i++) {
      if (s[i] == '_') {
        underscores = true;
        continue;
      }
      exponentText += s[i];
      // Saturates far beyond any double, so the sign of the magnitude stays right.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (s[i] - '0');
    }
    if (exponentText[0] == '-') exponent = -exponent;
  } else if (hex) {
    return Fail(parseError());  // a hexadecimal number needs its p exponent
  }
  if (i != s.size()) return Fail(parseError());
  if (underscores && !underscoreOK(s)) return Fail(parseError());

  std::string text = mantissa;
  if (!exponentText.empty()) text += (hex ? "p" : "e") + exponentText;
  const char* end = text.data() + text.size();
  std::from_chars_result r = std::from_chars(
      text.data(), end, value, hex ? std::chars_format::hex : std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    if (isLarge(mantissa, exponent, hex ? 4 : 1)) return Fail(rangeError());
    value = 0;  // too small for the smallest double: rounds to zero
  } else if (r.ec != std::errc() || r.ptr != end) {
    return Fail(parseError());
  }
  return neg ? -value : value;
}

ErrorOr<Nanos> ParseDuration(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Nanos(0);
  if (s.empty()) return Fail(parseError());
  uint64_t total = 0;  // magnitude, at most 2^63
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return Fail(parseError());
    // The whole part; at most 2^63 of any unit before the unit is applied.
    uint64_t whole = 0;
    size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); i++) {
      auto d = static_cast<uint64_t>(s[i] - '0');
      if (whole > (kMagnitudeLimit - d) / 10) return Fail(parseError());
      whole = whole * 10 + d;
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    std::string_view fraction;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      while (j < s.size() && isDigit(s[j])) j++;
      fraction = s.substr(0, j);
      s.remove_prefix(j);
    }
    if (!pre && fraction.empty()) return Fail(parseError());  // ".s", "-.s"
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !isDigit(s[u])) u++;
    std::string_view unitName = s.substr(0, u);
    s.remove_prefix(u);
    const Unit* unit = std::find_if(std::begin(kUnits), std::end(kUnits),
                                    [&](const Unit& k) { return k.name == unitName; });
    if (unit == std::end(kUnits)) return Fail(parseError());  // missing or unknown unit
    if (whole > kMagnitudeLimit / unit->nanos) return Fail(parseError());
    uint64_t piece = whole * unit->nanos;
    // The fraction times the unit, truncated, in exact integer arithmetic: from the last digit
    // to the first, each step keeps the whole nanoseconds carried into the next place.
    uint64_t carry = 0;
    for (size_t k = fraction.size(); k-- > 0;) {
      carry = (static_cast<uint64_t>(fraction[k] - '0') * unit->nanos + carry) / 10;
    }
    if (carry > kMagnitudeLimit - piece) return Fail(parseError());
    piece += carry;
    if (piece > kMagnitudeLimit - total) return Fail(parseError());
    total += piece;
  }
  if (neg) return Nanos(static_cast<int64_t>(0 - total));  // two's complement; covers INT64_MIN
  if (total > kMagnitudeLimit - 1) return Fail(parseError());
  return Nanos(static_cast<int64_t>(total));
}

ErrorOr<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return Fail(parseError());
}

}  // namespace platform
