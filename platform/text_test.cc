#include "platform/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace platform {
namespace {

using namespace std::chrono_literals;

TEST(Trim, RemovesUnicodeWhiteSpaceOnly) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"ascii blanks", " \t\r\n\v\fAA \t", "AA"},
      {"next line and no-break space",
       "\xc2\x85\xc2\xa0"
       "AA\xc2\xa0",
       "AA"},
      {"ideographic and em space", "\xe3\x80\x80x\xe2\x80\x83", "x"},
      {"separators are not white", "\x1c\x1d AA \x1e\x1f", "\x1c\x1d AA \x1e\x1f"},
      {"invalid byte is not white", "\xa0 AA \xc2", "\xa0 AA \xc2"},
      {"truncated no-break space at end", "AA \xc2", "AA \xc2"},
      {"all blank", " \t\xc2\xa0 ", ""},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Trim(c.in), c.want);
  }
  EXPECT_TRUE(IsBlank(" \r\n\xc2\xa0"));
  EXPECT_FALSE(IsBlank(" \x1c "));
}

TEST(TrimLeftBytes, RemovesOnlyTheNamedSet) {
  EXPECT_EQ(TrimLeftBytes(" \t\vMSA", " \t\v"), "MSA");
  EXPECT_EQ(TrimLeftBytes("\fMSA", " \t\v"), "\fMSA");
  EXPECT_EQ(TrimLeftBytes(" \t", " \t"), "");
}

TEST(AppendPrefixedLines, PutsThePrefixBeforeEveryLine) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {{"", ""},
                        {"one\n", "> one\n"},
                        {"one\ntwo\n", "> one\n> two\n"},
                        {"one\nlast", "> one\n> last"},
                        {"\n\n", "> \n> \n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string out = "kept ";
    AppendPrefixedLines(out, c.text, "> ");
    EXPECT_EQ(out, std::string("kept ") + c.want);
  }
}

TEST(ToUpper, MapsLettersBeyondAscii) {
  EXPECT_EQ(ToUpper("aa"), "AA");
  EXPECT_EQ(ToUpper("ack^a01"), "ACK^A01");
  EXPECT_EQ(ToUpper("\xc3\xa9t\xc3\xa9"), "\xc3\x89T\xc3\x89");  // été
  EXPECT_EQ(ToUpper("\xce\xb1\xd0\xb1"), "\xce\x91\xd0\x91");    // Greek alpha, Cyrillic be
  EXPECT_EQ(ToUpper("a\xff"
                    "b"),
            "A\xff"
            "B");  // invalid byte kept
}

TEST(SplitAll, KeepsEmptyPieces) {
  EXPECT_EQ(SplitAll("MSA|AA||", '|'), (std::vector<std::string_view>{"MSA", "AA", "", ""}));
  EXPECT_EQ(SplitAll("", '|'), (std::vector<std::string_view>{""}));
}

TEST(DurationText, WritesLargestUnitsWithShortestFraction) {
  struct Case {
    Nanos in;
    const char* want;
  };
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1500ns, "1.5\u00b5s"},
      {500ms, "500ms"},
      {1500us, "1.5ms"},
      {35s, "35s"},
      {1500ms, "1.5s"},
      {90s, "1m30s"},
      {1h + 5s, "1h0m5s"},
      {2h + 45min, "2h45m0s"},
      {-2s, "-2s"},
      {Nanos(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {Nanos(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(DurationText(c.in), c.want);
  }
}

TEST(UtcTime, WritesRfc3339WithTheFractionCutDown) {
  using std::chrono::microseconds;
  using std::chrono::nanoseconds;
  using std::chrono::system_clock;
  struct Case {
    system_clock::time_point t;
    int digits;
    const char* text;
  };
  const system_clock::time_point at{nanoseconds(1797422971123456789)};
  const Case cases[] = {
      {at, 0, "2026-12-16T12:09:31Z"},
      {at, 3, "2026-12-16T12:09:31.123Z"},
      {at, 6, "2026-12-16T12:09:31.123456Z"},
      {at, 9, "2026-12-16T12:09:31.123456789Z"},
      {system_clock::time_point{}, 6, "1970-01-01T00:00:00.000000Z"},
      // Before 1970 the time is still cut down towards the past.
      {system_clock::time_point{microseconds(-1)}, 6, "1969-12-31T23:59:59.999999Z"},
      {system_clock::time_point{microseconds(-1)}, 0, "1969-12-31T23:59:59Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(UtcTime(c.t, c.digits), c.text);
  }
}

TEST(FormatFloat, UsesShortestForm) {
  struct Case {
    double in;
    const char* want;
  };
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

TEST(Quote, EscapesWhatDoesNotPrint) {
  EXPECT_EQ(Quote("abc"), "\"abc\"");
  EXPECT_EQ(Quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(Quote("\t\r\n\v\x01\x7f"), "\"\\t\\r\\n\\v\\x01\\x7f\"");
  EXPECT_EQ(Quote("\xff"), "\"\\xff\"");
  EXPECT_EQ(Quote("\xc2\xa0\xc3\xa9"), "\"\\u00a0\xc3\xa9\"");
  EXPECT_EQ(Quote("  "), "\"  \"");
}

TEST(AppendJSONString, EscapesWhatJSONRequiresAndKeepsUtf8) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"ADT^A01|x", R"("ADT^A01|x")"},
      {"q\"b\\s", R"("q\"b\\s")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x0b\x1c\x1f\x7f", 6), R"("\u0000\u0001\u000b\u001c\u001f\u007f")"},
      // Valid UTF-8 stays as it is, also characters that do not print.
      {"\xc3\xa9\xc2\xa0\xe2\x80\xa8\xf0\x9f\x98\x80",
       "\"\xc3\xa9\xc2\xa0\xe2\x80\xa8\xf0\x9f\x98\x80\""},
      // Each byte that is not UTF-8 is the Latin-1 character of its number.
      {"\xff", R"("\u00ff")"},
      {"a\xc3", R"("a\u00c3")"},
      {"\xe2\x80z", R"("\u00e2\u0080z")"},
      {"\xed\xa0\x80", R"("\u00ed\u00a0\u0080")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Quote(c.in));
    std::string out = "[";
    AppendJSONString(out, c.in);
    EXPECT_EQ(out, "[" + c.want);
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

TEST(Base36, WritesEveryNumberAsTheDigitByDigitRuleDoes) {
  // The digits one division at a time, the plain rule that the faster form must match.
  auto byDigits = [](uint64_t v) {
    std::string out;
    do {
      out.insert(out.begin(), "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"[v % 36]);
      v /= 36;
    } while (v != 0);
    return out;
  };
  std::vector<uint64_t> values = {UINT64_MAX, UINT64_MAX - 1, 1ull << 63};
  for (uint64_t power = 1; power <= UINT64_MAX / 36; power *= 36) {
    for (uint64_t v : {power - 1, power, power + 1, 36 * power - 1}) values.push_back(v);
  }
  for (uint64_t v = 0; v < 50000; v++) values.push_back(v);
  for (uint64_t v : values) {
    ASSERT_EQ(Base36(v), byDigits(v)) << v;
  }
  std::string out = "MS";
  AppendBase36(out, 46656);
  EXPECT_EQ(out, "MS1000");
}

}  // namespace
}  // namespace platform
