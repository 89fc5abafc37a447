/*
 * Checks the formatter's output as exact strings, so padding, quotes and exponent digits all
 * count. The number cases run from a table, the verbs one call at a time, and the results of
 * Errorf and Prefixed are compared through their text.
 */
#include "platform/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace platform {
namespace {

using namespace std::chrono_literals;

TEST(FormatFloat, UsesShortestForm) {
  struct Case {
    double in;
    const char* want;
  };
  // The table straddles both changes to an exponent: 0.0001 stays plain but 1e-05 does not, and
  // 123456 stays plain but 1e6 becomes 1e+06. A third needs all sixteen digits to read back as the
  // same double.
  const Case cases[] = {
      {5, "5"},
      {0.5, "0.5"},
      {2.5, "2.5"},
      {100, "100"},
      {1e-05, "1e-05"},
      {0.0001, "0.0001"},
      {123456, "123456"},
      {1e6, "1e+06"},
      {0.1, "0.1"},
      {-3.25, "-3.25"},
      {1.0 / 3, "0.3333333333333333"},
      {1.5e300, "1.5e+300"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {std::nan(""), "NaN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatFloat(c.in), c.want);
  }
}

TEST(Sprintf, FillsEveryVerb) {
  EXPECT_EQ(Sprintf("%-4s%s  %s", "AA", "42", "Message accepted"), "AA  42  Message accepted");
  EXPECT_EQ(Sprintf("%-4s|", "--"), "--  |");
  EXPECT_EQ(Sprintf("%4s|", "ab"), "  ab|");
  EXPECT_EQ(Sprintf("#%d rejected: %s", int64_t{3}, "x"), "#3 rejected: x");
  EXPECT_EQ(Sprintf("invalid value %q for flag -%s: %v", "abc", "port", "parse error"),
            "invalid value \"abc\" for flag -port: parse error");
  EXPECT_EQ(Sprintf("at %g/s", 0.5), "at 0.5/s");
  EXPECT_EQ(Sprintf("after %s", Nanos(90s)), "after 1m30s");
  EXPECT_EQ(Sprintf("cannot read %s: %v", "f", Error::New("no such file or directory")),
            "cannot read f: no such file or directory");
  EXPECT_EQ(Sprintf("100%% %d", 7), "100% 7");
  // A verb left without an argument writes a marker in its place, and the text before it is kept.
  EXPECT_EQ(Sprintf("%s and %s", "one"), "one and %!s(MISSING)");
  EXPECT_EQ(Errorf("-port must be 1-65535, got %d", int64_t{-1}).text(),
            "-port must be 1-65535, got -1");
}

TEST(Error, CarriesTextAndPrefix) {
  Error none;
  EXPECT_FALSE(none);
  Error err = Error::New("refused");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Prefixed("not sent: ").text(), "not sent: refused");
}

}  // namespace
}  // namespace platform
