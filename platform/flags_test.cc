/*
 * Checks the flag parser at two levels. The FlagSet tests call Parse and look at the outcome, the
 * bound variables and the text meant for the user; the Command tests run the whole start of a tool
 * and compare its status, both output streams and the arguments it kept. Tables carry most of the
 * rules, and their loops build fresh variables for each case, so a value left by one case cannot
 * satisfy the next. SCOPED_TRACE names the failing case, since the expectations inside a loop
 * share their lines.
 */
#include "platform/flags.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

namespace platform {
namespace {

using namespace std::chrono_literals;

// What a caller writes for the parse: WriteParseText's text.
std::string written(const ParseResult& got, std::string_view prefix = {}) {
  std::ostringstream out;
  WriteParseText(out, got, prefix);
  return out.str();
}

// One flag of each kind, and a usage function that leaves a mark.
struct TestFlags {
  // The set keeps pointers to the members below and the usage lambda captures `this`, so a
  // TestFlags has to stay where it was built. FlagSet's deleted copy constructor ensures that, as
  // it makes this struct uncopyable too.
  FlagSet flags{"prog"};
  std::string s;
  bool b = false;
  int64_t n = 0;
  double f = 0;
  Nanos d{};
  // Counts the runs of the usage function, so a test can tell usage that was never built from
  // usage that was built and dropped.
  int usageCalls = 0;

  TestFlags() {
    flags.String(&s, "s", "", "a text");
    flags.Bool(&b, "b", false, "a switch");
    flags.Int64(&n, "n", 0, "a count");
    flags.Float64(&f, "f", 0, "a ratio");
    flags.Duration(&d, "d", 0s, "a wait");
    flags.SetUsage([this] {
      usageCalls++;
      return std::string("USAGE\n");
    });
  }
};

// Each case is a command line that parses, with the arguments left over and the values of -s, -b
// and -n afterwards. -f and -d are not looked at here.
TEST(FlagSet, FollowsTheArgumentRules) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> positional;
    std::string s;
    bool b;
    int64_t n;
  };
  // An attached value is split at the first "=" only, so "--s=a=b" stores "a=b". A text or integer
  // flag takes the next argument even when it looks like a flag, so "-s -h" stores "-h" and asks
  // for no help. A boolean never does: in "-b false" the switch becomes true and "false" is left
  // as the first positional argument. The 16 in the last case is 0x10, read as hexadecimal.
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
    // A parse that succeeds has nothing for the user, and the usage function must not even have
    // run.
    EXPECT_EQ(got.text, "");
    EXPECT_EQ(written(got), "");
    EXPECT_EQ(t.usageCalls, 0);
  }
}

// The five are bad syntax, an undefined flag, a bad boolean, a missing argument and an invalid
// value. A syntax error repeats the argument as typed, while the others name the flag with a
// single dash: "--s" is reported as "-s".
TEST(FlagSet, WritesTheFiveMessagesThenUsage) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  // Names are case-sensitive, so "--Help" is an unknown flag and no request for help. "-b=" is an
  // error although "-b" alone is fine, because an attached empty value still counts as a value.
  // 9223372036854775808 is one more than the largest int64_t, hence "value out of range" instead
  // of "parse error"; a duration that is too large does give "parse error", as does one without a
  // unit. Refused values are quoted with escapes, as the last case shows.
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
    EXPECT_EQ(got.text, "USAGE\n");
    // The message itself has no line end; WriteParseText adds it. The prefix goes before the
    // message only and is not repeated before the usage.
    EXPECT_EQ(written(got), std::string(c.message) + "\nUSAGE\n");
    EXPECT_EQ(written(got, "prog: "), "prog: " + std::string(c.message) + "\nUSAGE\n");
    // One call although the text was written twice: Parse stores the usage in the result, and
    // writing only reads it from there.
    EXPECT_EQ(t.usageCalls, 1);
  }
}

// Covers an unknown flag, a refused value and a missing value, then a help request on a set that
// has a hint as well.
TEST(FlagSet, AnErrorHintTakesThePlaceOfUsageOnErrorsOnly) {
  const std::vector<std::string> errors[] = {{"-x"}, {"-n", "abc"}, {"-n"}};
  for (const std::vector<std::string>& args : errors) {
    SCOPED_TRACE(args.front());
    TestFlags t;
    t.flags.SetErrorHint([] { return std::string("HINT\n"); });
    ParseResult got = t.flags.Parse(args);
    EXPECT_EQ(got.outcome, ParseOutcome::kError);
    ASSERT_TRUE(got.err);
    EXPECT_EQ(written(got), got.err.text() + "\nHINT\n");
    // The hint replaces the usage before it is built, so the usage function is not called at all.
    EXPECT_EQ(t.usageCalls, 0);
  }
  TestFlags help;
  help.flags.SetErrorHint([] { return std::string("HINT\n"); });
  ParseResult got = help.flags.Parse({"-h"});
  EXPECT_EQ(got.outcome, ParseOutcome::kHelp);
  // The prefix belongs to error messages: it is passed here and must not show up in front of the
  // help.
  EXPECT_EQ(written(got, "prog: "), "USAGE\n");
}

// A flag that must not be empty refuses "" however it is given, takes any other text, and is
// listed as any text flag is.
TEST(FlagSet, ANonEmptyTextFlagRefusesAnEmptyValue) {
  FlagSet flags("prog");
  std::string cert;
  flags.NonEmptyString(&cert, "cert", "", "a certificate");
  // The empty value comes as the next argument, attached, and after two dashes. The first element
  // spells out its type because the list's element type is deduced from it; the bare braces then
  // convert to that type.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-cert", ""}, {"-cert="}, {"--cert", ""}}) {
    SCOPED_TRACE(args.size());
    ParseResult got = flags.Parse(args);
    EXPECT_EQ(got.outcome, ParseOutcome::kError);
    ASSERT_TRUE(got.err);
    EXPECT_EQ(got.err.text(), "invalid value \"\" for flag -cert: must not be empty");
  }
  // The check applies to a value that is given, not to the default: with the flag left out, the
  // empty default stands and the parse succeeds.
  EXPECT_EQ(flags.Parse({}).outcome, ParseOutcome::kOk);
  EXPECT_EQ(cert, "");
  // One space is not empty, and it is stored untrimmed.
  EXPECT_EQ(flags.Parse({"-cert", " "}).outcome, ParseOutcome::kOk);
  EXPECT_EQ(cert, " ");
  EXPECT_EQ(flags.Defaults(), "  -cert string\n    \ta certificate\n");
}

// Values are stored as they are read and are not rolled back: -n is already 7 when -x fails, and
// -s after it is never reached. A caller must not take the variables for untouched after an error.
TEST(FlagSet, StopsAtTheFirstErrorKeepingEarlierValues) {
  TestFlags t;
  ParseResult got = t.flags.Parse({"-n", "7", "-x", "-s", "late"});
  EXPECT_EQ(got.outcome, ParseOutcome::kError);
  EXPECT_EQ(t.n, 7);
  EXPECT_EQ(t.s, "");
}

// A value attached to the help flag is ignored, so even "--help=no" asks for help. In the last
// case -h ends the parse before the undefined -x is seen.
TEST(FlagSet, AnswersHelpWithUsage) {
  const std::vector<std::string> cases[] = {
      {"-h"}, {"-help"}, {"--h"}, {"--help"}, {"-h=1"}, {"--help=no"}, {"-n", "1", "-h", "-x"}};
  for (const std::vector<std::string>& args : cases) {
    SCOPED_TRACE(args.front());
    TestFlags t;
    ParseResult got = t.flags.Parse(args);
    EXPECT_EQ(got.outcome, ParseOutcome::kHelp);
    // `err` is set on a help request too, so it is `outcome` that tells help from a failure.
    ASSERT_TRUE(got.err);
    EXPECT_EQ(got.err.text(), "help requested");
    EXPECT_EQ(written(got), "USAGE\n");
  }
}

// The variables start out different from the defaults being registered, so the values checked
// before the first Parse can only come from the registration.
TEST(FlagSet, RegistrationStoresDefaults) {
  FlagSet flags("prog");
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
  // A boolean whose default is true can be switched off only by the attached form, as "-b false"
  // would leave "false" as a positional argument.
  EXPECT_EQ(flags.Parse({"-b=false"}).outcome, ParseOutcome::kOk);
  EXPECT_FALSE(b);
}

// Flags are registered out of order to show the sorting, which goes by character code: "Upper"
// comes before "big". "  -v" has four characters, so its help follows on the same line after a
// TAB; "  -on" has five and pushes its help to the next line. A line break inside a help text is
// followed by the same indent. Defaults that are zero values are left out, and a text default is
// shown quoted and escaped.
TEST(FlagSet, ListsFlagsSortedWithKindsAndDefaults) {
  FlagSet flags("prog");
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
}

// No usage function is set here, so this is the built-in one.
TEST(FlagSet, DefaultUsageNamesTheProgram) {
  FlagSet flags("prog");
  bool b = false;
  flags.Bool(&b, "b", false, "a switch");
  ParseResult got = flags.Parse({"-help"});
  EXPECT_EQ(got.outcome, ParseOutcome::kHelp);
  EXPECT_EQ(written(got), "Usage of prog:\n  -b\ta switch\n");
}

// The reader turns a value into its length, so "a", "bcd" and "ef" give 1, 3 and 2; that order
// also shows that nothing is sorted.
TEST(FlagSet, ARepeatedFlagKeepsEachValueReadInOrder) {
  FlagSet flags("prog");
  std::vector<int64_t> got;
  flags.Repeated<int64_t>(&got, "n", "a number, repeatable", [](std::string_view v) {
    // Both branches name ErrorOr<int64_t>, as the conditional needs one common type.
    return v == "0" ? ErrorOr<int64_t>(Fail(Error::New("zero is refused")))
                    : ErrorOr<int64_t>(static_cast<int64_t>(v.size()));
  });
  EXPECT_EQ(flags.Parse({"-n", "a", "-n=bcd", "-n", "ef"}).outcome, ParseOutcome::kOk);
  EXPECT_EQ(got, (std::vector<int64_t>{1, 3, 2}));
  ParseResult refused = flags.Parse({"-n", "0"});
  EXPECT_EQ(refused.err.text(), "invalid value \"0\" for flag -n: zero is refused");
  // A refused value adds nothing, and those collected by the earlier parse remain: a new Parse
  // does not clear the vector.
  EXPECT_EQ(got.size(), 3u);
  EXPECT_EQ(flags.Defaults(), "  -n value\n    \ta number, repeatable\n");
}

// Every tool's run starts the same way: what it says and the status it ends with, or the
// arguments it goes on with.
TEST(Command, StartsARunAsEveryToolDoes) {
  // Asked of the command itself, so the expected line fits whatever version and platform the test
  // is built for.
  const std::string version = Command{.name = "prog"}.Version();
  struct Case {
    const char* name;
    Command command;
    std::vector<std::string> args;
    // No value means the run goes on, which is different from 0, where it ends in success.
    std::optional<int> status;
    std::string out, err;
    std::vector<std::string> taken;  // when the run goes on
  };
  const Command plain{.name = "prog"};
  const Command files{.name = "prog", .arguments = SIZE_MAX, .flagsAfterArguments = true};
  // In "a -v - b -x 2 c" the 2 belongs to -x, and the runs "a", "- b" and "c" join into the
  // arguments. Only the first "--" is dropped; a later one is an ordinary argument. "-version
  // extra" succeeds because the version is answered before the arguments are counted. Messages of
  // the parser carry the tool's name only when errorPrefix supplies it, while usage errors found
  // after the parse have it in front anyway.
  const Case cases[] = {
      {"nothing", plain, {}, std::nullopt, "", "", {}},
      {"help",
       plain,
       {"-x", "1", "-h"},
       0,
       "",
       "USAGE\n  -v\tverbose\n  -version\n    \tprint the "
       "version and exit\n  -x int\n    \ta number\n",
       {}},
      {"parse error",
       plain,
       {"-y"},
       2,
       "",
       "flag provided but not defined: -y\nRun prog -h for "
       "help.\n",
       {}},
      {"parse error, prefixed",
       Command{.name = "prog", .errorPrefix = "prog: "},
       {"-x", "q"},
       2,
       "",
       "prog: invalid value \"q\" for flag -x: parse error\nRun prog -h for help.\n",
       {}},
      {"version, whatever follows", plain, {"-version", "extra"}, 0, version, "", {}},
      {"an argument where none is taken",
       plain,
       {"extra"},
       2,
       "",
       "prog: unexpected argument \"extra\"\nRun prog -h for help.\n",
       {}},
      {"the unexpected text of the tool",
       Command{.name = "prog", .unexpected = "unexpected argument %q: use -f"},
       {"a"},
       2,
       "",
       "prog: unexpected argument \"a\": use -f\nRun prog -h for help.\n",
       {}},
      {"two taken, the third unexpected",
       Command{.name = "prog", .arguments = 2},
       {"a", "b", "c"},
       2,
       "",
       "prog: unexpected argument \"c\"\nRun prog -h for help.\n",
       {}},
      {"two taken",
       Command{.name = "prog", .arguments = 2},
       {"-v", "a", "b"},
       std::nullopt,
       "",
       "",
       {"a", "b"}},
      {"flags end at the first argument",
       Command{.name = "prog", .arguments = SIZE_MAX},
       {"a", "-v"},
       std::nullopt,
       "",
       "",
       {"a", "-v"}},
      {"flags after the arguments",
       files,
       {"a", "-v", "-", "b", "-x", "2", "c"},
       std::nullopt,
       "",
       "",
       {"a", "-", "b", "c"}},
      {"after --, everything is an argument",
       files,
       {"a", "--", "-v", "b"},
       std::nullopt,
       "",
       "",
       {"a", "-v", "b"}},
      {"-- among the flags after them",
       files,
       {"a", "-v", "--", "-x"},
       std::nullopt,
       "",
       "",
       {"a", "-x"}},
      {"-- first", files, {"--", "-v", "a"}, std::nullopt, "", "", {"-v", "a"}},
      {"a second -- is an argument", files, {"--", "a", "--"}, std::nullopt, "", "", {"a", "--"}},
      {"an error in the flags after them",
       files,
       {"a", "-y"},
       2,
       "",
       "flag provided but not defined: -y\nRun prog -h for help.\n",
       {}},
      {"the tool's own check",
       plain,
       {"-x", "-1"},
       2,
       "",
       "prog: -x must not be negative\nRun prog -h for help.\n",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t x = 0;
    bool verbose = false, showVersion = false;
    std::vector<std::string> taken;
    bool validated = false;
    std::ostringstream out, err;
    // `showVersion` goes in by reference and is read after the parse. It has to be the variable
    // DefineVersion binds below, or -version would be parsed without effect. `taken` may be null
    // only for a command that takes no arguments.
    std::optional<int> status = c.command.Start(
        c.args,
        [&](FlagSet& flags) {
          flags.Int64(&x, "x", 0, "a number");
          flags.Bool(&verbose, "v", false, "verbose");
          c.command.DefineVersion(flags, &showVersion);
          c.command.SetHelp(flags, "USAGE\n");
        },
        showVersion, c.command.arguments > 0 ? &taken : nullptr, out, err,
        [&]() -> Error {
          validated = true;
          // Checked inside the callback because Start promises to fill `taken` before it calls
          // this; a check afterwards would not show the order.
          EXPECT_EQ(taken, c.taken);  // the arguments are there to check
          return x < 0 ? Error::New("-x must not be negative") : Error();
        });
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(out.str(), c.out);
    EXPECT_EQ(err.str(), c.err);
    EXPECT_EQ(taken, c.taken);
    // The tool's own check runs when the run goes on or when that check is what ends it, and not
    // after help, version, a parse error or a surplus argument. The string_view makes this a
    // comparison of text, not of pointers.
    EXPECT_EQ(validated, !status || std::string_view(c.name) == "the tool's own check");
  }
}

// Both kinds of error return 2, but only the usage error is followed by the hint. The version line
// is checked at its two ends, since what lies between depends on the build.
TEST(Command, WritesTheErrorsThatEndARun) {
  const Command command{.name = "prog"};
  std::ostringstream usage, setup;
  EXPECT_EQ(command.UsageError(usage, Error::New("-a and -b go together")), 2);
  EXPECT_EQ(usage.str(), "prog: -a and -b go together\nRun prog -h for help.\n");
  EXPECT_EQ(command.SetupError(setup, Error::New("cannot open x: no such file or directory")), 2);
  EXPECT_EQ(setup.str(), "prog: cannot open x: no such file or directory\n");
  EXPECT_EQ(command.Hint(), "Run prog -h for help.\n");
  EXPECT_TRUE(command.Version().starts_with("prog ")) << command.Version();
  EXPECT_TRUE(command.Version().ends_with(")\n")) << command.Version();
}

TEST(Command, AVersionLineNobodyTakesIsNotASuccess) {
  // A standard output on a full disk or a closed pipe: every write and flush fails.
  struct Refusing : std::streambuf {
    // No buffer is ever set up, so the first character written already lands here, and the
    // end-of-file result puts the stream into a failed state.
    int_type overflow(int_type) override { return traits_type::eof(); }
    int sync() override { return -1; }
  } refusing;
  std::ostream out(&refusing);
  std::ostringstream err;
  const Command command{.name = "prog"};
  bool showVersion = false;
  // The same command line gives 0 on a working stream. Here it has to be 2, with the reason on
  // `err`, the only stream that still takes text.
  EXPECT_EQ(command.Start(
                {"-version"}, [&](FlagSet& flags) { command.DefineVersion(flags, &showVersion); },
                showVersion, nullptr, out, err, [] { return Error(); }),
            2);
  EXPECT_EQ(err.str(), "prog: cannot write standard output\n");
}

}  // namespace
}  // namespace platform
