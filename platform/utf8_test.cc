/*
 * Checks the platform's text helpers on exact bytes: trimming, upper-casing, quoting for display
 * and escaping for JSON. Inputs beyond ASCII are written as hex escapes, so a case can hold
 * well-formed UTF-8 or a broken sequence. Each test stands alone.
 */
#include "platform/utf8.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(Trim, RemovesUnicodeWhiteSpaceOnly) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // A lone a0 byte stays although U+00A0 is trimmed: that character is the pair c2 a0, so a match
  // on single bytes would fail here.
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
  // Form feed is white space to Trim but not in this set, so it stops the trimming at once.
  EXPECT_EQ(TrimLeftBytes("\fMSA", " \t\v"), "\fMSA");
  EXPECT_EQ(TrimLeftBytes(" \t", " \t"), "");
}

TEST(ToUpper, MapsLettersBeyondAscii) {
  EXPECT_EQ(ToUpper("aa"), "AA");
  EXPECT_EQ(ToUpper("ack^a01"), "ACK^A01");
  EXPECT_EQ(ToUpper("\xc3\xa9t\xc3\xa9"), "\xc3\x89T\xc3\x89");  // été
  EXPECT_EQ(ToUpper("\xce\xb1\xd0\xb1"), "\xce\x91\xd0\x91");    // Greek alpha, Cyrillic be
  // The literal is split because "\xffb" would be read as one hex escape.
  EXPECT_EQ(ToUpper("a\xff"
                    "b"),
            "A\xff"
            "B");  // invalid byte kept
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
  // The explicit length 6 keeps the leading NUL, which would otherwise end the string. The bytes
  // ed a0 80 would encode a surrogate, which UTF-8 forbids, so they become three escapes.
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
    // The bracket shows that the call appends and keeps what was there.
    std::string out = "[";
    AppendJSONString(out, c.in);
    EXPECT_EQ(out, "[" + c.want);
  }
}

}  // namespace
}  // namespace platform
