/*
 * Feeds tables of text to the four parsers and compares the value, or the reason of the failure,
 * with the one expected. Accepted and refused inputs are in separate tests, and many rows sit
 * right at a limit, one step inside or one step outside. SCOPED_TRACE names the input in a failure
 * message, since the loops share their assertions. A new rule in a parser needs a row on both
 * sides of it.
 */
#include "platform/parse.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace platform {
namespace {

using namespace std::chrono_literals;

// The two limits differ in magnitude by one, which is why the tables test the positive and the
// negative edge separately.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// The reason of a failed read, or "ok".
template <typename T>
std::string reason(const ErrorOr<T>& r) {
  // The error is read only when there is no value.
  return r ? "ok" : r.error().text();
}

TEST(ParseInt64, ReadsBasesSignsAndUnderscores) {
  struct Case {
    const char* in;
    int64_t want;
  };
  // A leading 0 changes the base: 2575 is decimal, but 02575 is octal, 2*512 + 5*64 + 7*8 + 5 =
  // 1405. The magnitude 2^63 is accepted only with a minus sign, as kMin.
  const Case cases[] = {
      {"2575", 2575},
      {"+5", 5},
      {"-5", -5},
      {"0", 0},
      {"-0", 0},
      {"00", 0},
      {"0x9ff", 2559},
      {"0X9FF", 2559},
      {"0o17", 15},
      {"0O17", 15},
      {"017", 15},
      {"02575", 1405},
      {"0b101", 5},
      {"0B101", 5},
      {"-0x10", -16},
      {"1_000", 1000},
      {"0x_ff", 255},
      {"0b_1_0", 2},
      {"0_7", 7},
      {"9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
      {"0x7fffffffffffffff", kMax},
      {"-0x8000000000000000", kMin},
      {"0777777777777777777777", kMax},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    ErrorOr<int64_t> got = ParseInt64(c.in);
    // Leaves the whole test at the first refused input, because the next line may not dereference
    // an error.
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ParseInt64, TellsIllFormedFromOutOfRange) {
  struct Case {
    const char* in;
    const char* want;
  };
  // The digits are checked before the value is built, so a long number ending in x is ill-formed,
  // not out of range. 9223372036854775808 still fits the unsigned accumulator and fails the final
  // int64 limit, while 18446744073709551616 is 2^64 and overflows the accumulator itself. "0x" is
  // too short to count as a prefix, so it is read as octal and fails on the x.
  const Case cases[] = {
      {"", "parse error"},
      {"+", "parse error"},
      {"-", "parse error"},
      {"08", "parse error"},
      {"0o8", "parse error"},
      {"0b2", "parse error"},
      {"0x", "parse error"},
      {"0b", "parse error"},
      {"0o", "parse error"},
      {"0xg", "parse error"},
      {"abc", "parse error"},
      {"12a", "parse error"},
      {" 1", "parse error"},
      {"1 ", "parse error"},
      {"_1", "parse error"},
      {"1_", "parse error"},
      {"1__0", "parse error"},
      {"0x_", "parse error"},
      {"0_", "parse error"},
      {"1.0", "parse error"},
      {"1e3", "parse error"},
      {"+-1", "parse error"},
      {"--1", "parse error"},
      {"99999999999999999999x", "parse error"},
      {"9223372036854775808", "value out of range"},
      {"-9223372036854775809", "value out of range"},
      {"0x8000000000000000", "value out of range"},
      {"18446744073709551616", "value out of range"},
      {"99999999999999999999999999", "value out of range"},
      {"1_000_000_000_000_000_000_000", "value out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(reason(ParseInt64(c.in)), c.want);
  }
}

TEST(ParseFloat64, ReadsDecimalAndHexadecimalNotation) {
  struct Case {
    const char* in;
    double want;
  };
  // The p exponent is a power of two: 0X1.8P1 is 1.5 * 2 = 3. For 1e-400 the conversion reports a
  // range error, and isLarge gets 1 - 400, which is negative, so the result is zero and not a
  // failure.
  const Case cases[] = {
      {"2", 2},
      {"0.5", 0.5},
      {"2.5e1", 25},
      {".5", 0.5},
      {"5.", 5},
      {"1E3", 1000},
      {"1e+3", 1000},
      {"1e-3", 0.001},
      {"-2.5", -2.5},
      {"+3", 3},
      {"007", 7},
      {"1_000.5", 1000.5},
      {"1e1_0", 1e10},
      {"0x1p-2", 0.25},
      {"0X1.8P1", 3},
      {"0x_1p0", 1},
      {"-0x10p0", -16},
      {"0x.8p1", 1},
      {"0x1.fffffffffffffp1023", std::numeric_limits<double>::max()},
      {"1.7976931348623157e308", std::numeric_limits<double>::max()},
      {"4.9e-324", std::numeric_limits<double>::denorm_min()},
      {"1e-400", 0},
      {"0x1p-1080", 0},
      {"0e99999", 0},
      {"inf", INFINITY},
      {"+Inf", INFINITY},
      {"-INF", -INFINITY},
      {"infinity", INFINITY},
      {"-InFiNiTy", -INFINITY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    ErrorOr<double> got = ParseFloat64(c.in);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
  // Kept out of the table because NaN compares unequal even to itself.
  for (const char* in : {"nan", "NaN", "NAN", "-nan", "+NaN"}) {
    SCOPED_TRACE(in);
    ErrorOr<double> got = ParseFloat64(in);
    ASSERT_TRUE(got);
    EXPECT_TRUE(std::isnan(*got));
  }
  ErrorOr<double> negativeZero = ParseFloat64("-0");
  ASSERT_TRUE(negativeZero);
  // -0 equals 0 in a comparison, so only the sign bit shows that the sign was kept.
  EXPECT_TRUE(std::signbit(*negativeZero));
}

TEST(ParseFloat64, TellsIllFormedFromOutOfRange) {
  struct Case {
    const char* in;
    const char* want;
  };
  // An underscore beside the point or at the end is refused, as is one right after the e. In the
  // last row the first nonzero digit lies five zeros behind the point, giving position -5; the
  // saturated exponent outweighs it, so the number is too large rather than too small.
  const Case cases[] = {
      {"", "parse error"},
      {"+", "parse error"},
      {".", "parse error"},
      {"e5", "parse error"},
      {"1e", "parse error"},
      {"1e+", "parse error"},
      {"1e_5", "parse error"},
      {"1x", "parse error"},
      {"0x1", "parse error"},  // hexadecimal needs its exponent
      {"0x1.8", "parse error"},
      {"0xp1", "parse error"},
      {"0x", "parse error"},
      {"0x1p", "parse error"},
      {"infin", "parse error"},
      {"infx", "parse error"},
      {"nanx", "parse error"},
      {"in f", "parse error"},
      {"1_", "parse error"},
      {"_1", "parse error"},
      {"1__0", "parse error"},
      {"1._5", "parse error"},
      {"1_.5", "parse error"},
      {"1e5_", "parse error"},
      {"1.2.3", "parse error"},
      {" 1", "parse error"},
      {"1 ", "parse error"},
      {"1,5", "parse error"},
      {"--1", "parse error"},
      {"1e309", "value out of range"},
      {"-1e309", "value out of range"},
      {"1.7976931348623159e308", "value out of range"},
      {"0x1p1024", "value out of range"},
      {"1e99999999999999999999", "value out of range"},
      {"0.000001e99999999999999999999", "value out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(reason(ParseFloat64(c.in)), c.want);
  }
}

TEST(ParseDuration, ReadsPiecesOfEveryUnit) {
  struct Case {
    const char* in;
    Nanos want;
  };
  // Fractions are truncated, not rounded: 1.9ns gives 1ns, and 0.000000000001h is 3.6ns and gives
  // 3ns. In -1.5us the sign applies to the finished sum, 1000 + 500. A unit may repeat, as in
  // 1h1h.
  const Case cases[] = {
      {"35s", 35s},
      {"0", 0s},
      {"+0", 0s},
      {"-0", 0s},
      {"0s", 0s},
      {"1m30s", 90s},
      {"1.5h", 5400s},
      {"250ms", 250ms},
      {"1us", 1us},
      {"1\u00b5s", 1us},  // micro sign
      {"1\u03bcs", 1us},  // Greek mu
      {"7ns", 7ns},
      {"2h", 2h},
      {"-2s", -2s},
      {"+2s", 2s},
      {".5s", 500ms},
      {"1.s", 1s},
      {"1h0m5s", 3605s},
      {"1h1h", 2h},
      {"1s1ms1us1ns", 1001001001ns},
      {"1.000000001s", 1000000001ns},
      {"1.9ns", 1ns},
      {"0.1ns", 0ns},
      {"-1.5us", -1500ns},
      // Fractions of large units stay exact to the nanosecond.
      {"0.333333333333333333333333h", 1199999999999ns},
      {"0.99999999999999999999999999999h", 3599999999999ns},
      {"1.0000000000000000000000001h", 3600s},
      {"0.000000000001h", 3ns},
      {"2562047h47m16.854775807s", Nanos(kMax)},
      {"-2562047h47m16.854775808s", Nanos(kMin)},
      {"9223372036854775807ns", Nanos(kMax)},
      {"-9223372036854775808ns", Nanos(kMin)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    ErrorOr<Nanos> got = ParseDuration(c.in);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->count(), c.want.count());
  }
}

TEST(ParseDuration, RefusesMalformedAndTooLarge) {
  // Only a lone 0 may go without a unit, so 00 and 0.0 fail. 2562047 is the largest whole number
  // of hours that fits, hence the refusal of 2562048h. The two pieces of 9223372036854775808ns
  // each fit as a magnitude, but their sum is 2^64, which would wrap to 0 if it were not checked
  // before adding. \xc2 is the first byte of the micro sign without its second.
  const char* cases[] = {
      "",
      "35",
      "-",
      "+",
      "s",
      ".s",
      "-.s",
      "1.5",
      "00",
      "0.0",
      "1x",
      "1sm",
      "1S",
      "1H",
      "1e3s",
      "1 s",
      " 1s",
      "1s ",
      "--1s",
      "1s-1s",
      "1.2.3s",
      "1\xc2s",
      "9223372036854775808ns",
      "-9223372036854775809ns",
      "2562047h47m16.854775808s",
      "2562048h",
      "99999999999999999999ns",
      "9223372036854775807ns1ns",
      "-9223372036854775808ns9223372036854775808ns",
      "5124095576030431h",
  };
  for (const char* in : cases) {
    SCOPED_TRACE(in);
    // Overflow gives the same reason as bad syntax here, unlike for integers and floats.
    EXPECT_EQ(reason(ParseDuration(in)), "parse error");
  }
}

TEST(ParseDuration, ReadsBackItsOwnText) {
  // Includes both ends of the range: the magnitude of kMin has no positive int64, so it reads back
  // only if the sign is applied after the unsigned sum.
  const Nanos cases[] = {0ns,          1ns,         999ns,       1us,         1500ns,
                         1ms,          1500us,      500ms,       1s,          1500ms,
                         35s,          90s,         3605s,       9900s,       -2s,
                         -1ns,         123456789ns, Nanos(kMax), Nanos(kMin), Nanos(kMax - 1),
                         100000h + 1ns};
  for (Nanos d : cases) {
    SCOPED_TRACE(DurationText(d));
    ErrorOr<Nanos> got = ParseDuration(DurationText(d));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->count(), d.count());
  }
}

TEST(ParseBool, ReadsTheTwelveWords) {
  for (const char* in : {"1", "t", "T", "TRUE", "true", "True"}) {
    SCOPED_TRACE(in);
    ErrorOr<bool> got = ParseBool(in);
    ASSERT_TRUE(got);
    EXPECT_TRUE(*got);
  }
  for (const char* in : {"0", "f", "F", "FALSE", "false", "False"}) {
    SCOPED_TRACE(in);
    ErrorOr<bool> got = ParseBool(in);
    ASSERT_TRUE(got);
    EXPECT_FALSE(*got);
  }
  // The words are matched exactly and not by folding case, so tRUE fails although TRUE and true
  // pass.
  for (const char* in : {"", "yes", "tRUE", "maybe", " true", "2"}) {
    SCOPED_TRACE(in);
    EXPECT_EQ(reason(ParseBool(in)), "parse error");
  }
}

}  // namespace
}  // namespace platform
