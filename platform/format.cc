/*
 * Builds text from a %-style format and typed arguments. FormatList walks the format and lets the
 * next argument render itself through Append, then pads the piece to the width. The argument's
 * stored kind decides how it looks, with floating-point values going through FormatFloat. Mistakes
 * in a format do not fail: they leave a mark starting with "%!" in the output.
 */
#include "platform/format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "platform/utf8.h"

namespace platform {

std::string FormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // -0.0 equals 0 and is not below it, so only signbit can tell that the minus is due.
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  // The shortest digits that read back as v, and the decimal exponent.
  char buf[64];
  // The sign is taken off here and put back by `out` below. The shortest form of a double has at
  // most 17 digits, so 64 bytes are enough.
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  std::string out = v < 0 ? "-" : "";
  // Plain notation covers exponents -4 to 5: 0.0001 and 123456 stay plain, while 1000000 becomes
  // "1e+06".
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) out.append(1, '.').append(digits, 1);
    char ebuf[16];
    std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    return out + ebuf;
  }
  int point = exp + 1;  // digits before the decimal point
  // For 0.0025 the digits are "25" and exp is -3, so point is -2 and two zeros follow "0.".
  if (point <= 0) {
    return out + "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  }
  // For 1200 the digits are "12" and point is 4, so two zeros are appended.
  if (static_cast<size_t>(point) >= digits.size()) {
    return out + digits + std::string(static_cast<size_t>(point) - digits.size(), '0');
  }
  return out + digits.substr(0, static_cast<size_t>(point)) + "." +
         digits.substr(static_cast<size_t>(point));
}

std::string FmtArg::defaultText() const {
  switch (kind_) {
    case Kind::kInt:
      return std::to_string(int_);
    case Kind::kBool:
      return int_ ? "true" : "false";
    case Kind::kFloat:
      return FormatFloat(float_);
    case Kind::kText:
      return std::string(text_);
    case Kind::kDuration:
      return DurationText(Nanos(int_));
  }
  return {};
}

// The verbs d, s, v and g are interchangeable, and q quotes numbers as well. An unknown verb keeps
// the value visible: x with 5 gives "%!x(5)".
void FmtArg::Append(std::string& out, char verb) const {
  switch (verb) {
    case 'q':
      out += Quote(kind_ == Kind::kText ? std::string(text_) : defaultText());
      return;
    case 'd':
    case 's':
    case 'v':
    case 'g':
      if (kind_ == Kind::kText) {
        out.append(text_);
      } else {
        out += defaultText();
      }
      return;
    default:
      out += "%!";
      out += verb;
      out += '(';
      out += defaultText();
      out += ')';
  }
}

std::string FormatList(std::string_view format, std::initializer_list<FmtArg> args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  auto next = args.begin();
  for (size_t i = 0; i < format.size(); i++) {
    char c = format[i];
    if (c != '%' || i + 1 == format.size()) {
      out += c;
      continue;
    }
    ++i;
    if (format[i] == '%') {
      out += '%';
      continue;
    }
    bool left = false;
    if (format[i] == '-') {
      left = true;
      ++i;
    }
    size_t width = 0;
    while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
      width = width * 10 + static_cast<size_t>(format[i] - '0');
      ++i;
    }
    // The format ended after the "-" or the width, as in "%5".
    if (i == format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = format[i];
    if (next == args.end()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    std::string piece;
    next->Append(piece, verb);
    ++next;
    // Width counts characters, not bytes.
    size_t chars = 0;
    // At least one byte is removed each time, so the loop ends whatever size is decoded.
    for (std::string_view rest = piece; !rest.empty(); chars++) {
      rest.remove_prefix(static_cast<size_t>(std::max(1, DecodeRune(rest).size)));
    }
    // Compared before subtracting, since the unsigned difference would wrap for a piece wider than
    // the width; such a piece is not cut.
    std::string pad(width > chars ? width - chars : 0, ' ');
    out += left ? piece + pad : pad + piece;
  }
  return out;
}

}  // namespace platform
