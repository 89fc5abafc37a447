/*
 * Runs the character set decoder over short byte strings and compares both the UTF-8 it writes and
 * the number of bytes it calls invalid. Sets are reached by name, by the automatic choice and
 * through MSH-18 of a parsed message. The last test joins escape decoding to the charset step,
 * where the order of the two shows in the result.
 */
#include "hl7/charset.h"

#include <gtest/gtest.h>

#include <string>

namespace hl7 {
namespace {

// A refused name records a failure with the error's text and yields the automatic set, so the
// calling test goes on to its other cases.
Charset named(const char* name) {
  platform::ErrorOr<Charset> cs = Charset::Named(name);
  EXPECT_TRUE(cs) << cs.error().text();
  return cs ? *cs : Charset();
}

TEST(Charset, DecodesEachSetToUTF8AndNamesInvalidBytes) {
  struct Case {
    const char* set;
    std::string bytes;
    std::string want;
    size_t invalid;
  };
  // Some literals are cut before a "d" because a hex escape takes in each hex digit after it:
  // "\xf3d" would be one escape. The invalid count is in input bytes, so the three-byte surrogate
  // counts 3.
  const Case cases[] = {
      {"8859/1", "M\xfcller", "M\xc3\xbcller", 0},
      {"8859/2",
       "\xa3\xf3"
       "d\xbc",
       "\xc5\x81\xc3\xb3"
       "d\xc5\xba",
       0},                                                          // Łódź
      {"8859/5", "\xbc\xd8\xe0", "\xd0\x9c\xd0\xb8\xd1\x80", 0},    // Мир
      {"8859/7", "\xc1", "\xce\x91", 0},                            // Α
      {"8859/7", "\xff", "<xFF>", 1},                               // not a character
      {"8859/15", "\xa4", "\xe2\x82\xac", 0},                       // €
      {"Windows-1252", "\x80\x93", "\xe2\x82\xac\xe2\x80\x9c", 0},  // € “
      {"cp1252", "\x81", "<x81>", 1},
      {"ASCII", "M\xfcller", "M<xFC>ller", 1},
      {"UNICODE UTF-8", "M\xc3\xbcller", "M\xc3\xbcller", 0},
      {"unicode utf-8", "M\xfcller \xc3", "M<xFC>ller <xC3>", 2},
      {"UTF-8", "\xed\xa0\x80", "<xED><xA0><x80>", 3},  // a surrogate
      {"UTF-8", "\xc0\xaf", "<xC0><xAF>", 2},           // overlong
      {"UTF-8", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.set) + " " + c.want);
    std::string got;
    EXPECT_EQ(named(c.set).AppendUTF8(got, c.bytes), c.invalid);
    EXPECT_EQ(got, c.want);
  }
}

// A lone 0xFC begins no valid UTF-8 sequence, so the second input is read as ISO 8859-1 and gives
// the same text, with no byte counted as invalid.
TEST(Charset, AutomaticTakesUTF8WhereValidElseLatin1) {
  Charset automatic;
  std::string got;
  EXPECT_EQ(automatic.AppendUTF8(got, "M\xc3\xbcller"), 0u);
  EXPECT_EQ(got, "M\xc3\xbcller");
  got.clear();
  EXPECT_EQ(automatic.AppendUTF8(got, "M\xfcller"), 0u);
  EXPECT_EQ(got, "M\xc3\xbcller");
}

TEST(Charset, ReadsNamesInAnyCaseAndRefusesOthers) {
  for (const char* n : {"ascii", "8859/1", "8859/10", "8859/15", "Unicode UTF-8", "WINDOWS-1252",
                        "Cp1252", " 8859/1 "}) {
    SCOPED_TRACE(n);
    EXPECT_TRUE(Charset::Named(n));
  }
  EXPECT_EQ(named("cp1252").name(), "Windows-1252");
  EXPECT_EQ(named("8859/9").name(), "8859/9");
  for (const char* n : {"8859/12", "8859/16", "latin1", "", "UNICODE UTF-16"}) {
    SCOPED_TRACE(n);
    platform::ErrorOr<Charset> cs = Charset::Named(n);
    // Must stop the test here when the name is accepted, since the next check reads the error.
    ASSERT_FALSE(cs);
    EXPECT_EQ(cs.error().text(),
              "the character set \"" + std::string(n) +
                  "\" is not ASCII, 8859/1 to 8859/15, UNICODE UTF-8 or Windows-1252");
  }
}

TEST(Charset, TakesTheDeclaredSetFromMsh18) {
  struct Case {
    std::string msh18;
    const char* want;
  };
  const Case cases[] = {{"8859/1", "8859/1"},
                        {"8859/1~UNICODE UTF-8", "8859/1"},
                        {"", ""},
                        {"ISO IR87", ""},
                        {"unicode utf-8", "UNICODE UTF-8"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.msh18);
    // MSH-1 is the separator itself, so MSH-18 is piece 17: the six separators after "2.5" lead
    // from piece 11 to it.
    std::string bytes = "MSH|^~\\&|A|B|C|D|20260101||ADT^A01|1|P|2.5||||||" + c.msh18 + "\r";
    platform::ErrorOr<Message> m = Message::Parse(bytes);
    ASSERT_TRUE(m);
    EXPECT_EQ(Charset::Declared(*m).name(), c.want);
  }
}

TEST(AppendShownText, DecodesEscapesThenTheCharset) {
  std::string bytes = "MSH|^~\\&|A\rPID|1||M\xfcller\\S\\\\XE9\\\r";
  platform::ErrorOr<Message> m = Message::Parse(bytes);
  ASSERT_TRUE(m);
  std::string got;
  AppendShownText(got, *m, m->Field(m->FindSegment("PID"), 3), named("8859/1"));
  EXPECT_EQ(got, "M\xc3\xbcller^\xc3\xa9");
}

}  // namespace
}  // namespace hl7
