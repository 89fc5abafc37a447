#pragma once

// The printf-style formatter behind Sprintf, Errorf and Fprintf, and the shortest text of a
// floating-point number it writes for %g.

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/time_text.h"

namespace platform {

// A floating-point number in its shortest form: 5, 0.5, 2.5, 1e-05, 1e+06, NaN, +Inf.
std::string FormatFloat(double v);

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
