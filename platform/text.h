#pragma once

// Text helpers shared by every part: Unicode trimming and upper-casing of UTF-8, splitting,
// the duration, time and floating-point texts, quoting, and the printf-style formatter behind
// Sprintf, Errorf and Fprintf.

#include <chrono>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace platform {

using Nanos = std::chrono::nanoseconds;

// Removes Unicode White_Space from both ends of UTF-8 text (space, TAB, LF, VT, FF, CR, NEL,
// no-break space and the other spaces of Unicode). FS, GS, RS, US and bytes that are not valid
// UTF-8 are not white space. The result is a view into `s`.
std::string_view Trim(std::string_view s);

// True when `s` is empty or holds nothing but Unicode white space.
bool IsBlank(std::string_view s);

// Removes leading bytes that occur in `set`, and nothing else.
std::string_view TrimLeftBytes(std::string_view s, std::string_view set);

// Upper-cases UTF-8 text with Unicode simple case mapping (Latin, Greek, Cyrillic and the
// full-width Latin letters); bytes that are not valid UTF-8 pass through unchanged.
std::string ToUpper(std::string_view s);

// Splits on every occurrence of `sep`; empty pieces stay. Views point into `s`.
std::vector<std::string_view> SplitAll(std::string_view s, char sep);

// The number in base 36 with the digits 0-9 and A-Z, most significant first, no leading zeros.
std::string Base36(uint64_t v);

// The same, appended to `out`.
void AppendBase36(std::string& out, uint64_t v);

// The duration text: "0s", "1.5ms", "350µs", "35s", "1m30s", "1h0m5s", "-2s".
std::string DurationText(Nanos d);

// The time in UTC as RFC 3339 writes it, with `fractionDigits` (0 to 9) digits of the second,
// cut down (towards the past, also before 1970): "2026-12-16T10:00:00Z" with 0,
// "2026-12-16T10:00:00.123Z" with 3, "2026-12-16T10:00:00.123456Z" with 6.
std::string UtcTime(std::chrono::system_clock::time_point t, int fractionDigits);

// A floating-point number in its shortest form: 5, 0.5, 2.5, 1e-05, 1e+06, NaN, +Inf.
std::string FormatFloat(double v);

// The text in double quotes, with backslash escapes for the quote, the backslash, control
// characters, bytes that are not valid UTF-8 and characters that do not print.
std::string Quote(std::string_view s);

// Appends `text` to `out` with `prefix` in front of each of its lines (a last one without LF
// too): a time stamp at the start of every line a tool writes, say.
void AppendPrefixedLines(std::string& out, std::string_view text, std::string_view prefix);

// Appends the text as a JSON string, quotes included: the quote, the backslash and control
// characters escaped, valid UTF-8 as it is, and each byte that is not valid UTF-8 as the
// Latin-1 character of the same number ("\u00ff"), so that the output is always valid JSON.
void AppendJSONString(std::string& out, std::string_view s);

// Decodes one UTF-8 character at the start of `s`. Returns its code point and length, or
// {-1, 1} for a byte that does not begin a valid sequence (and {-1, 0} for empty input).
struct Rune {
  int32_t code;
  int size;
};
Rune DecodeRune(std::string_view s);

// One argument of the formatter: an integer, a floating-point number, a text, an error,
// a duration or a boolean. Holds views: it lives only as long as the call it is passed to.
class FmtArg {
 public:
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  FmtArg(T v) : kind_(Kind::kInt), int_(static_cast<int64_t>(v)) {}
  FmtArg(bool v) : kind_(Kind::kBool), int_(v ? 1 : 0) {}
  FmtArg(double v) : kind_(Kind::kFloat), float_(v) {}
  FmtArg(std::string_view v) : kind_(Kind::kText), text_(v) {}
  FmtArg(const char* v) : kind_(Kind::kText), text_(v) {}
  FmtArg(const std::string& v) : kind_(Kind::kText), text_(v) {}
  FmtArg(const Error& e) : kind_(Kind::kText), text_(e ? std::string_view(e.text()) : "<nil>") {}
  FmtArg(Nanos d) : kind_(Kind::kDuration), int_(d.count()) {}

  // Appends the argument formatted by one verb (d s v q g) to `out`.
  void Append(std::string& out, char verb) const;

 private:
  enum class Kind { kInt, kBool, kFloat, kText, kDuration };
  std::string defaultText() const;
  Kind kind_;
  int64_t int_ = 0;
  double float_ = 0;
  std::string_view text_;
};

// Formats with %d (integer), %s (text unchanged), %v (default form of any argument: an
// error's text, a duration's text), %q (quoted text), %g (shortest float), a width with an
// optional "-" for left alignment (%-4s), and %%.
std::string FormatList(std::string_view format, std::initializer_list<FmtArg> args);

template <typename... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  return FormatList(format, {FmtArg(args)...});
}

template <typename... Args>
Error Errorf(std::string_view format, const Args&... args) {
  return Error::New(FormatList(format, {FmtArg(args)...}));
}

// Writes the formatted text; a failing stream is ignored, as every write to the standard
// streams is.
template <typename... Args>
void Fprintf(std::ostream& out, std::string_view format, const Args&... args) {
  std::string text = FormatList(format, {FmtArg(args)...});
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // namespace platform
