#pragma once

// Readers of the values a command line gives as text: integers, floating-point numbers,
// durations and booleans. FlagSet reads its flags' values with them.

#include <cstdint>
#include <string_view>

#include "platform/error.h"
#include "platform/text.h"

namespace platform {

// Each returns the value or an error whose text is the reason: "parse error", or for numbers
// "value out of range".

// An optional sign, then digits in base 10, or base 16 after "0x", base 8 after "0o" or a
// plain leading 0, base 2 after "0b" (prefix letters in either case). Underscores may stand
// between digits and after a base prefix. A well-formed number beyond int64 is out of range.
ErrorOr<int64_t> ParseInt64(std::string_view s);

// Decimal notation with optional fraction and exponent, hexadecimal notation ("0x1.8p3", the
// p exponent required), and "inf", "infinity", "nan" in any case with an optional sign.
// Underscores as for integers. A finite number whose magnitude is beyond the largest double
// is out of range; one too small for the smallest rounds to zero.
ErrorOr<double> ParseFloat64(std::string_view s);

// An optional sign and one or more pieces of a decimal number with optional fraction and a
// unit (h, m, s, ms, us, "µs" U+00B5, "μs" U+03BC, ns), as in "1m30s" or "1.5h"; "0" alone
// (after an optional sign) is zero. Fractions are exact to the nanosecond (truncated). Every
// failure, overflow of int64 nanoseconds included, is a "parse error".
ErrorOr<Nanos> ParseDuration(std::string_view s);

// "1", "t", "T", "TRUE", "true", "True" and "0", "f", "F", "FALSE", "false", "False".
ErrorOr<bool> ParseBool(std::string_view s);

}  // namespace platform
