#include "platform/text.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace platform {
namespace {

bool isWhiteSpace(int32_t r) {
  switch (r) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// The last character of `s`: its code point (or -1 when the tail is not valid UTF-8) and
// its length in bytes.
Rune lastRune(std::string_view s) {
  if (s.empty()) return {-1, 0};
  size_t start = s.size() - 1;
  size_t limit = s.size() >= 4 ? s.size() - 4 : 0;
  while (start > limit && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  Rune r = DecodeRune(s.substr(start));
  if (r.code < 0 || start + static_cast<size_t>(r.size) != s.size()) return {-1, 1};
  return r;
}

void appendRune(std::string& out, int32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

int32_t upperRune(int32_t r) {
  if (r >= 'a' && r <= 'z') return r - 0x20;
  if (r < 0x80) return r;
  if (r == 0xB5) return 0x39C;
  if (r >= 0xE0 && r <= 0xFE && r != 0xF7) return r - 0x20;
  if (r == 0xFF) return 0x178;
  if (r == 0x131) return 'I';
  if (r == 0x17F) return 'S';
  if ((r >= 0x100 && r <= 0x12F) || (r >= 0x132 && r <= 0x137) || (r >= 0x14A && r <= 0x177)) {
    return (r & 1) ? r - 1 : r;
  }
  if ((r >= 0x139 && r <= 0x148) || (r >= 0x179 && r <= 0x17E)) return (r & 1) ? r : r - 1;
  if (r >= 0x3B1 && r <= 0x3C9) return r == 0x3C2 ? 0x3A3 : r - 0x20;
  if (r == 0x3AC) return 0x386;
  if (r >= 0x3AD && r <= 0x3AF) return r - 0x25;
  if (r == 0x3CC) return 0x38C;
  if (r == 0x3CD || r == 0x3CE) return r - 0x3F;
  if (r >= 0x430 && r <= 0x44F) return r - 0x20;
  if (r >= 0x450 && r <= 0x45F) return r - 0x50;
  if ((r >= 0x460 && r <= 0x481) || (r >= 0x48A && r <= 0x4BF)) return (r & 1) ? r - 1 : r;
  if (r >= 0xFF41 && r <= 0xFF5A) return r - 0x20;
  return r;
}

// Whether a character prints as itself inside a quoted text.
bool isPrintable(int32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r <= 0xA0 || r == 0xAD) return false;
  if (r == 0x1680 || r == 0x180E || r == 0x3000 || r == 0xFEFF) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if ((r & 0xFFFE) == 0xFFFE) return false;  // non-characters
  if (r >= 0xF0000) return false;            // private use planes
  return true;
}

void appendHex(std::string& out, const char* prefix, uint32_t v, int digits) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%0*x", digits, v);
  out += prefix;
  out += buf;
}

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

Rune DecodeRune(std::string_view s) {
  if (s.empty()) return {-1, 0};
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) return {c, 1};
  int n;
  int32_t r;
  int32_t min;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, r = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, r = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, r = c & 0x07, min = 0x10000;
  } else {
    return {-1, 1};
  }
  if (s.size() < static_cast<size_t>(n)) return {-1, 1};
  for (int i = 1; i < n; i++) {
    if ((b(i) & 0xC0) != 0x80) return {-1, 1};
    r = (r << 6) | (b(i) & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {-1, 1};
  return {r, n};
}

std::string_view Trim(std::string_view s) {
  while (!s.empty()) {
    Rune r = DecodeRune(s);
    if (r.code < 0 || !isWhiteSpace(r.code)) break;
    s.remove_prefix(static_cast<size_t>(r.size));
  }
  while (!s.empty()) {
    Rune r = lastRune(s);
    if (r.code < 0 || !isWhiteSpace(r.code)) break;
    s.remove_suffix(static_cast<size_t>(r.size));
  }
  return s;
}

bool IsBlank(std::string_view s) { return Trim(s).empty(); }

std::string_view TrimLeftBytes(std::string_view s, std::string_view set) {
  size_t i = s.find_first_not_of(set);
  return i == std::string_view::npos ? std::string_view() : s.substr(i);
}

std::string ToUpper(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    Rune r = DecodeRune(s);
    if (r.code < 0) {
      out += s[0];
    } else {
      appendRune(out, upperRune(r.code));
    }
    s.remove_prefix(static_cast<size_t>(r.size));
  }
  return out;
}

std::vector<std::string_view> SplitAll(std::string_view s, char sep) {
  std::vector<std::string_view> pieces;
  for (;;) {
    size_t at = s.find(sep);
    if (at == std::string_view::npos) break;
    pieces.push_back(s.substr(0, at));
    s.remove_prefix(at + 1);
  }
  pieces.push_back(s);
  return pieces;
}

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

std::string FormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  // The shortest digits that read back as v, and the decimal exponent.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  std::string out = v < 0 ? "-" : "";
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) out.append(1, '.').append(digits, 1);
    char ebuf[16];
    std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    return out + ebuf;
  }
  int point = exp + 1;  // digits before the decimal point
  if (point <= 0) {
    return out + "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  }
  if (static_cast<size_t>(point) >= digits.size()) {
    return out + digits + std::string(static_cast<size_t>(point) - digits.size(), '0');
  }
  return out + digits.substr(0, static_cast<size_t>(point)) + "." +
         digits.substr(static_cast<size_t>(point));
}

namespace {

// The short escape of a control character that both Go-style quoting and JSON have ("\\n"),
// or null.
const char* commonEscape(int32_t code) {
  switch (code) {
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default:
      return nullptr;
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    Rune r = DecodeRune(s);
    if (r.code < 0) {
      appendHex(out, "\\x", static_cast<unsigned char>(s[0]), 2);
    } else if (r.code == '"' || r.code == '\\') {
      out += '\\';
      out += static_cast<char>(r.code);
    } else if (isPrintable(r.code)) {
      out.append(s.substr(0, static_cast<size_t>(r.size)));
    } else if (const char* e = commonEscape(r.code)) {
      out += e;
    } else if (r.code == '\a' || r.code == '\v') {
      out += r.code == '\a' ? "\\a" : "\\v";
    } else if (r.code < 0x80) {
      appendHex(out, "\\x", static_cast<uint32_t>(r.code), 2);
    } else if (r.code < 0x10000) {
      appendHex(out, "\\u", static_cast<uint32_t>(r.code), 4);
    } else {
      appendHex(out, "\\U", static_cast<uint32_t>(r.code), 8);
    }
    s.remove_prefix(static_cast<size_t>(r.size));
  }
  return out + "\"";
}

void AppendPrefixedLines(std::string& out, std::string_view text, std::string_view prefix) {
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    end = end == std::string_view::npos ? text.size() : end + 1;
    out += prefix;
    out.append(text, start, end - start);
    start = end;
  }
}

void AppendJSONString(std::string& out, std::string_view s) {
  out += '"';
  while (!s.empty()) {
    // Printable ASCII other than the quote and the backslash goes as it is, in one piece.
    size_t plain = 0;
    while (plain < s.size() && s[plain] >= 0x20 && s[plain] < 0x7f && s[plain] != '"' &&
           s[plain] != '\\') {
      plain++;
    }
    if (plain > 0) {
      out.append(s.substr(0, plain));
      s.remove_prefix(plain);
      continue;
    }
    Rune r = DecodeRune(s);
    if (r.code < 0) {
      // Not UTF-8: the byte as the Latin-1 character of the same number.
      appendHex(out, "\\u", static_cast<unsigned char>(s[0]), 4);
      s.remove_prefix(1);
      continue;
    }
    if (r.code == '"' || r.code == '\\') {
      out += '\\';
      out += static_cast<char>(r.code);
    } else if (const char* e = commonEscape(r.code)) {
      out += e;
    } else if (r.code < 0x20 || r.code == 0x7f) {
      appendHex(out, "\\u", static_cast<uint32_t>(r.code), 4);
    } else {
      out.append(s.substr(0, static_cast<size_t>(r.size)));
    }
    s.remove_prefix(static_cast<size_t>(r.size));
  }
  out += '"';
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
    for (std::string_view rest = piece; !rest.empty(); chars++) {
      rest.remove_prefix(static_cast<size_t>(std::max(1, DecodeRune(rest).size)));
    }
    std::string pad(width > chars ? width - chars : 0, ' ');
    out += left ? piece + pad : pad + piece;
  }
  return out;
}

namespace {

constexpr char kBase36Digits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";

// The two digits of every number below 36 * 36, so that a number is taken apart two digits a
// division: the divisions depend on each other, and control IDs are some fourteen digits long.
constexpr std::array<char, 2 * 36 * 36> kBase36Pairs = [] {
  std::array<char, 2 * 36 * 36> pairs{};
  for (size_t i = 0; i < 36 * 36; i++) {
    pairs[2 * i] = kBase36Digits[i / 36];
    pairs[2 * i + 1] = kBase36Digits[i % 36];
  }
  return pairs;
}();

}  // namespace

void AppendBase36(std::string& out, uint64_t v) {
  char buf[16];
  size_t at = sizeof buf;
  while (v >= 36 * 36) {
    size_t pair = 2 * static_cast<size_t>(v % (36 * 36));
    v /= 36 * 36;
    buf[--at] = kBase36Pairs[pair + 1];
    buf[--at] = kBase36Pairs[pair];
  }
  if (v >= 36) {
    buf[--at] = kBase36Pairs[2 * v + 1];
    buf[--at] = kBase36Pairs[2 * v];
  } else {
    buf[--at] = kBase36Digits[v];
  }
  out.append(buf + at, sizeof buf - at);
}

std::string Base36(uint64_t v) {
  std::string out;
  AppendBase36(out, v);
  return out;
}

}  // namespace platform
