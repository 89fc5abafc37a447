#include "platform/flags.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>

namespace platform {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// The reason of a failed read, or "ok".
template <typename T>
std::string reason(const ErrorOr<T>& r) {
  return r ? "ok" : r.error().text();
}

TEST(ParseInt64, ReadsBasesSignsAndUnderscores) {
  struct Case {
    const char* in;
    int64_t want;
  };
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
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ParseInt64, TellsIllFormedFromOutOfRange) {
  struct Case {
    const char* in;
    const char* want;
  };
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
  for (const char* in : {"nan", "NaN", "NAN", "-nan", "+NaN"}) {
    SCOPED_TRACE(in);
    ErrorOr<double> got = ParseFloat64(in);
    ASSERT_TRUE(got);
    EXPECT_TRUE(std::isnan(*got));
  }
  ErrorOr<double> negativeZero = ParseFloat64("-0");
  ASSERT_TRUE(negativeZero);
  EXPECT_TRUE(std::signbit(*negativeZero));
}

TEST(ParseFloat64, TellsIllFormedFromOutOfRange) {
  struct Case {
    const char* in;
    const char* want;
  };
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
    EXPECT_EQ(reason(ParseDuration(in)), "parse error");
  }
}

TEST(ParseDuration, ReadsBackItsOwnText) {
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
  for (const char* in : {"", "yes", "tRUE", "maybe", " true", "2"}) {
    SCOPED_TRACE(in);
    EXPECT_EQ(reason(ParseBool(in)), "parse error");
  }
}

// One flag of each kind, and a usage function that leaves a mark.
struct TestFlags {
  std::ostringstream out;
  FlagSet flags{"prog", out};
  std::string s;
  bool b = false;
  int64_t n = 0;
  double f = 0;
  Nanos d{};
  int usageCalls = 0;

  TestFlags() {
    flags.String(&s, "s", "", "a text");
    flags.Bool(&b, "b", false, "a switch");
    flags.Int64(&n, "n", 0, "a count");
    flags.Float64(&f, "f", 0, "a ratio");
    flags.Duration(&d, "d", 0s, "a wait");
    flags.SetUsage([this] {
      usageCalls++;
      out << "USAGE\n";
    });
  }
};

TEST(FlagSet, FollowsTheArgumentRules) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> positional;
    std::string s;
    bool b;
    int64_t n;
  };
  const Case cases[] = {
      {"nothing", {}, {}, "", false, 0},
      {"empty argument stops", {"-b", "", "-n", "3"}, {"", "-n", "3"}, "", true, 0},
      {"dash alone stops", {"-b", "-", "-n", "3"}, {"-", "-n", "3"}, "", true, 0},
      {"word stops", {"x", "-b"}, {"x", "-b"}, "", false, 0},
      {"double dash consumed", {"-b", "--", "-n", "3"}, {"-n", "3"}, "", true, 0},
      {"two dashes", {"--n", "3", "--b"}, {}, "", true, 3},
      {"attached value", {"-n=3", "--s=a=b"}, {}, "a=b", false, 3},
      {"attached empty text", {"-s=x", "-s="}, {}, "", false, 0},
      {"next argument whatever it looks like", {"-s", "-h"}, {}, "-h", false, 0},
      {"next argument empty", {"-s", "", "-n", "1"}, {}, "", false, 1},
      {"boolean takes no next argument", {"-b", "false"}, {"false"}, "", true, 0},
      {"boolean attached false", {"-b", "-b=false"}, {}, "", false, 0},
      {"boolean attached word", {"-b=T"}, {}, "", true, 0},
      {"last value wins", {"-n", "1", "-n", "2", "-n=0x10"}, {}, "", false, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestFlags t;
    ParseResult got = t.flags.Parse(c.args);
    EXPECT_EQ(got.outcome, ParseOutcome::kOk);
    EXPECT_EQ(got.positional, c.positional);
    EXPECT_EQ(t.s, c.s);
    EXPECT_EQ(t.b, c.b);
    EXPECT_EQ(t.n, c.n);
    EXPECT_EQ(t.out.str(), "");
    EXPECT_EQ(t.usageCalls, 0);
  }
}

TEST(FlagSet, WritesTheFiveMessagesThenUsage) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const Case cases[] = {
      {{"---n"}, "bad flag syntax: ---n"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-b", "-x"}, "flag provided but not defined: -x"},
      {{"-x=1"}, "flag provided but not defined: -x"},
      {{"-B"}, "flag provided but not defined: -B"},
      {{"--Help"}, "flag provided but not defined: -Help"},
      {{"-b=maybe"}, "invalid boolean value \"maybe\" for -b: parse error"},
      {{"-b="}, "invalid boolean value \"\" for -b: parse error"},
      {{"-n"}, "flag needs an argument: -n"},
      {{"-b", "--s"}, "flag needs an argument: -s"},
      {{"-n", "abc"}, "invalid value \"abc\" for flag -n: parse error"},
      {{"-n="}, "invalid value \"\" for flag -n: parse error"},
      {{"-n", "9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -n: value out of range"},
      {{"-f", "1e400"}, "invalid value \"1e400\" for flag -f: value out of range"},
      {{"-f", "x"}, "invalid value \"x\" for flag -f: parse error"},
      {{"-d", "35"}, "invalid value \"35\" for flag -d: parse error"},
      {{"-d", "99999999999h"}, "invalid value \"99999999999h\" for flag -d: parse error"},
      {{"-s", "a\tb", "-n", "\"1\""}, "invalid value \"\\\"1\\\"\" for flag -n: parse error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    TestFlags t;
    ParseResult got = t.flags.Parse(c.args);
    EXPECT_EQ(got.outcome, ParseOutcome::kError);
    ASSERT_TRUE(got.err);
    EXPECT_EQ(got.err.text(), c.message);
    EXPECT_EQ(t.out.str(), std::string(c.message) + "\nUSAGE\n");
    EXPECT_EQ(t.usageCalls, 1);
  }
}

TEST(FlagSet, AnErrorHintTakesThePlaceOfUsageOnErrorsOnly) {
  const std::vector<std::string> errors[] = {{"-x"}, {"-n", "abc"}, {"-n"}};
  for (const std::vector<std::string>& args : errors) {
    SCOPED_TRACE(args.front());
    TestFlags t;
    t.flags.SetErrorHint([&t] { t.out << "HINT\n"; });
    ParseResult got = t.flags.Parse(args);
    EXPECT_EQ(got.outcome, ParseOutcome::kError);
    ASSERT_TRUE(got.err);
    EXPECT_EQ(t.out.str(), got.err.text() + "\nHINT\n");
    EXPECT_EQ(t.usageCalls, 0);
  }
  TestFlags help;
  help.flags.SetErrorHint([&help] { help.out << "HINT\n"; });
  EXPECT_EQ(help.flags.Parse({"-h"}).outcome, ParseOutcome::kHelp);
  EXPECT_EQ(help.out.str(), "USAGE\n");
}

TEST(FlagSet, StopsAtTheFirstErrorKeepingEarlierValues) {
  TestFlags t;
  ParseResult got = t.flags.Parse({"-n", "7", "-x", "-s", "late"});
  EXPECT_EQ(got.outcome, ParseOutcome::kError);
  EXPECT_EQ(t.n, 7);
  EXPECT_EQ(t.s, "");
}

TEST(FlagSet, AnswersHelpWithUsage) {
  const std::vector<std::string> cases[] = {
      {"-h"}, {"-help"}, {"--h"}, {"--help"}, {"-h=1"}, {"--help=no"}, {"-n", "1", "-h", "-x"}};
  for (const std::vector<std::string>& args : cases) {
    SCOPED_TRACE(args.front());
    TestFlags t;
    ParseResult got = t.flags.Parse(args);
    EXPECT_EQ(got.outcome, ParseOutcome::kHelp);
    ASSERT_TRUE(got.err);
    EXPECT_EQ(got.err.text(), "help requested");
    EXPECT_EQ(t.out.str(), "USAGE\n");
  }
}

TEST(FlagSet, RegistrationStoresDefaults) {
  std::ostringstream out;
  FlagSet flags("prog", out);
  std::string s;
  bool b = false;
  int64_t n = 0;
  double f = 0;
  Nanos d{};
  flags.String(&s, "s", "x", "");
  flags.Bool(&b, "b", true, "");
  flags.Int64(&n, "n", -3, "");
  flags.Float64(&f, "f", 2.5, "");
  flags.Duration(&d, "d", 90s, "");
  EXPECT_EQ(s, "x");
  EXPECT_TRUE(b);
  EXPECT_EQ(n, -3);
  EXPECT_EQ(f, 2.5);
  EXPECT_EQ(d, 90s);
  EXPECT_EQ(flags.Parse({"-b=false"}).outcome, ParseOutcome::kOk);
  EXPECT_FALSE(b);
}

TEST(FlagSet, ListsFlagsSortedWithKindsAndDefaults) {
  std::ostringstream out;
  FlagSet flags("prog", out);
  std::string text1, text2, text3;
  bool b1 = false, b2 = false, b3 = false;
  int64_t n1 = 0, n2 = 0;
  double f1 = 0, f2 = 0;
  Nanos d1{}, d2{};
  flags.String(&text1, "zeta", "", "no default shown");
  flags.String(&text2, "quote", "a \"b\"\n", "escaped default");
  flags.String(&text3, "Upper", "x", "sorts before lower case");
  flags.Bool(&b1, "v", false, "one letter, same line");
  flags.Bool(&b2, "on", true, "shows true");
  flags.Bool(&b3, "w", true, "two lines\nof help");
  flags.Int64(&n1, "n", 0, "one-letter integer");
  flags.Int64(&n2, "count", -2, "negative");
  flags.Float64(&f1, "ratio", 0.25, "fraction");
  flags.Float64(&f2, "big", 1e6, "exponent form");
  flags.Duration(&d1, "wait", 90s, "duration text");
  flags.Duration(&d2, "idle", 0s, "zero");
  const char* want =
      "  -Upper string\n"
      "    \tsorts before lower case (default \"x\")\n"
      "  -big float\n"
      "    \texponent form (default 1e+06)\n"
      "  -count int\n"
      "    \tnegative (default -2)\n"
      "  -idle duration\n"
      "    \tzero\n"
      "  -n int\n"
      "    \tone-letter integer\n"
      "  -on\n"
      "    \tshows true (default true)\n"
      "  -quote string\n"
      "    \tescaped default (default \"a \\\"b\\\"\\n\")\n"
      "  -ratio float\n"
      "    \tfraction (default 0.25)\n"
      "  -v\tone letter, same line\n"
      "  -w\ttwo lines\n"
      "    \tof help (default true)\n"
      "  -wait duration\n"
      "    \tduration text (default 1m30s)\n"
      "  -zeta string\n"
      "    \tno default shown\n";
  EXPECT_EQ(flags.Defaults(), want);
  flags.PrintDefaults();
  EXPECT_EQ(out.str(), want);
}

TEST(FlagSet, DefaultUsageNamesTheProgram) {
  std::ostringstream out;
  FlagSet flags("prog", out);
  bool b = false;
  flags.Bool(&b, "b", false, "a switch");
  EXPECT_EQ(flags.Parse({"-help"}).outcome, ParseOutcome::kHelp);
  EXPECT_EQ(out.str(), "Usage of prog:\n  -b\ta switch\n");
}

}  // namespace
}  // namespace platform
