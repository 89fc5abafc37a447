/*
 * Checks the message model on small messages written in the test itself, so that a failure points
 * at one rule of reading, splitting or decoding. Most tests name a string, hand it to `parse` and
 * walk down from segment to field to component, comparing `raw`, offsets and presence with values
 * counted by hand. The string has to stay in scope as long as the Message and its Parts, which are
 * views into it. The escape tests work on text instead: one decodes fixed sequences, the other
 * writes text with Escape and reads it back.
 */
#include "hl7/message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hl7 {
namespace {

// Several tests count on this exact shape: four segments, twelve MSH fields, two OBX segments and
// two repetitions in PID-3. At namespace scope it outlives every Message parsed from it.
const std::string kADT =
    "MSH|^~\\&|SND|SFAC|RCV|RFAC|20260101120000||ADT^A08^ADT_A01|MSG42|P|2.5.1\r"
    "PID|1||12345^^^HOSP&1.2.3&ISO^MR~OTHER^^^X||DOE^JANE^Q\\S\\R\r"
    "OBX|1|TX|||first\r"
    "OBX|2|TX|||second\r";

// The message holds views into `bytes`, which must outlive it: no temporaries.
Message parse(std::string&& bytes) = delete;

// A literal or a concatenation picks the deleted overload and does not compile, which is why
// callers build a named string first.
Message parse(const std::string& bytes) {
  platform::ErrorOr<Message> m = Message::Parse(bytes);
  EXPECT_TRUE(m) << m.error().text();
  return *m;
}

// Every part's bytes are where its offset says.
void expectInPlace(const Message& m, const Part& p) {
  // A fatal failure here leaves only this helper; the calling test goes on with its next check.
  ASSERT_TRUE(p.present);
  EXPECT_EQ(m.bytes().substr(p.offset, p.raw.size()), p.raw);
}

TEST(Message, CountsHeaderFieldsAsHl7Does) {
  Message m = parse(kADT);
  Part msh = m.Segment(0);
  EXPECT_EQ(m.SegmentName(msh), "MSH");
  struct Case {
    size_t field;
    const char* raw;
    bool literal;
  };
  // MSH-1 is the separator itself, so SND, the second value written after a bar, is field 3. The
  // empty field 8 counts too, which puts the message type at 9.
  const Case cases[] = {{1, "|", true},       {2, "^~\\&", true},
                        {3, "SND", false},    {9, "ADT^A08^ADT_A01", false},
                        {10, "MSG42", false}, {12, "2.5.1", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    Part f = m.Field(msh, c.field);
    expectInPlace(m, f);
    EXPECT_EQ(f.raw, c.raw);
    EXPECT_EQ(f.literal, c.literal);
  }
  EXPECT_FALSE(m.Field(msh, 13).present);
  EXPECT_EQ(m.FieldCount(msh), 12u);
  std::vector<Part> fields = m.Fields(msh);
  ASSERT_EQ(fields.size(), 12u);
  // Field finds one field and Fields splits them all; both must number the header the same way,
  // with element i being field i + 1.
  for (size_t i = 0; i < fields.size(); i++) {
    EXPECT_EQ(fields[i].raw, m.Field(msh, i + 1).raw);
    EXPECT_EQ(fields[i].offset, m.Field(msh, i + 1).offset);
    EXPECT_EQ(fields[i].literal, m.Field(msh, i + 1).literal);
  }
  // MSH-2 is never split, nor decoded.
  Part enc = m.Field(msh, 2);
  // Split on the declared ^, the value would give two pieces, an empty one and the rest; being
  // literal it stays one.
  ASSERT_EQ(m.Components(enc).size(), 1u);
  EXPECT_EQ(m.Text(enc), "^~\\&");
}

TEST(Message, SplitsRepetitionsComponentsAndSubcomponentsInPlace) {
  Message m = parse(kADT);
  Part pid = m.FindSegment("PID");
  Part f3 = m.Field(pid, 3);
  std::vector<Part> reps = m.Repetitions(f3);
  ASSERT_EQ(reps.size(), 2u);
  EXPECT_EQ(reps[0].raw, "12345^^^HOSP&1.2.3&ISO^MR");
  EXPECT_EQ(reps[1].raw, "OTHER^^^X");
  std::vector<Part> comps = m.Components(reps[0]);
  // Empty components keep their place: 12345, two empty ones, the HOSP group and MR make five.
  ASSERT_EQ(comps.size(), 5u);
  EXPECT_EQ(comps[3].raw, "HOSP&1.2.3&ISO");
  std::vector<Part> subs = m.Subcomponents(comps[3]);
  ASSERT_EQ(subs.size(), 3u);
  EXPECT_EQ(subs[1].raw, "1.2.3");
  for (const Part& p : {f3, reps[0], reps[1], comps[3], subs[1], subs[2]}) expectInPlace(m, p);
  // The single forms count from 1 and the vectors from 0, so this path is reps[0], comps[3],
  // subs[2].
  EXPECT_EQ(m.Subcomponent(m.Component(m.Repetition(f3, 1), 4), 3).raw, "ISO");
  EXPECT_FALSE(m.Repetition(f3, 3).present);
  EXPECT_FALSE(m.Component(reps[1], 5).present);
  EXPECT_TRUE(m.Component(reps[1], 4).present);
  EXPECT_EQ(m.Text(m.Component(m.Repetition(m.Field(pid, 5), 1), 3)), "Q^R");
}

TEST(Message, FindsEachPieceAsSplittingAllGivesIt) {
  // Fields of every length around the sixteen bytes looked at together, empty ones among them.
  std::string seg = "ZZZ";
  // Lengths run from 0 to 22: i = 1 gives 7, i = 22 gives 16, and i = 23 and 46 give empty fields.
  // Neighbours use different letters, so a field taken one place off shows up.
  for (int i = 1; i <= 60; i++)
    seg += "|" + std::string(static_cast<size_t>(i * 7 % 23), 'a' + i % 26);
  // The same values follow ZZZ and MSH. Under MSH the separator is field 1, so every value sits
  // one number higher and there are 61 fields, not 60.
  const std::string bytes = "MSH|^~\\&|A\r" + seg + "\r" + "MSH" + seg.substr(3) + "\r";
  Message m = parse(bytes);  // views into `bytes`
  for (size_t s : {1u, 2u}) {
    Part segment = m.Segment(s);
    std::vector<Part> fields = m.Fields(segment);
    ASSERT_EQ(fields.size(), m.FieldCount(segment));
    // Goes two past the last field to check that those are reported as not present.
    for (size_t n = 1; n <= fields.size() + 2; n++) {
      SCOPED_TRACE(n);
      Part f = m.Field(segment, n);
      ASSERT_EQ(f.present, n <= fields.size());
      if (!f.present) continue;
      EXPECT_EQ(f.raw, fields[n - 1].raw);
      EXPECT_EQ(f.offset, fields[n - 1].offset);
    }
  }
}

TEST(Message, FindsSegmentsByNameAndOccurrence) {
  Message m = parse(kADT);
  EXPECT_EQ(m.SegmentCount(), 4u);
  // The occurrence counts only segments of that name: the second OBX is the fourth segment of the
  // message.
  EXPECT_EQ(m.Field(m.FindSegment("OBX", 2), 5).raw, "second");
  EXPECT_FALSE(m.FindSegment("OBX", 3).present);
  EXPECT_FALSE(m.FindSegment("PV1").present);
  EXPECT_EQ(m.FindSegments("OBX").size(), 2u);
  EXPECT_FALSE(m.Segment(4).present);
}

TEST(Message, ReadsEveryLineEndAndSkipsEmptyLines) {
  for (const char* end : {"\r", "\n", "\r\n", "\r\r\n\n"}) {
    SCOPED_TRACE(testing::PrintToString(end));
    // The doubled end after PID leaves a blank line in each variant, and PV1 ends with the bytes,
    // without a line end.
    std::string bytes = std::string("MSH|^~\\&|A") + end + "PID|1||X" + end + end + "PV1|1";
    Message m = parse(bytes);
    ASSERT_EQ(m.SegmentCount(), 3u);
    EXPECT_EQ(m.Segment(1).raw, "PID|1||X");
    EXPECT_EQ(m.Segment(2).raw, "PV1|1");
    for (const Part& s : m.Segments()) expectInPlace(m, s);
  }
}

TEST(Message, TakesSeparatorsFromTheHeader) {
  struct Case {
    const char* name;
    std::string bytes;
    Encoding want;
    const char* pid3comp2;  // PID-3.2 as written
  };
  const Case cases[] = {
      {"usual", "MSH|^~\\&|A\rPID|1||X^Y&Z\r", {'|', '^', '~', '\\', '&', 0}, "Y&Z"},
      {"hash and bang", "MSH#!~\\&#A\rPID#1##X!Y\r", {'#', '!', '~', '\\', '&', 0}, "Y"},
      {"caret as field separator", "MSH^~|\\&^A\rPID^1^^X~Y\r", {'^', '~', '|', '\\', '&', 0}, "Y"},
      {"three characters", "MSH|^~\\|A\rPID|1||X^Y&Z\r", {'|', '^', '~', '\\', 0, 0}, "Y&Z"},
      {"five characters", "MSH|^~\\&#|A\rPID|1||X^Y\r", {'|', '^', '~', '\\', '&', '#'}, "Y"},
      {"two characters", "MSH|^~|A\rPID|1||X^Y\\Z\r", {'|', '^', '~', 0, 0, 0}, "Y\\Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Message m = parse(c.bytes);
    const Encoding& e = m.encoding();
    EXPECT_EQ(e.field, c.want.field);
    EXPECT_EQ(e.component, c.want.component);
    EXPECT_EQ(e.repetition, c.want.repetition);
    EXPECT_EQ(e.escape, c.want.escape);
    EXPECT_EQ(e.subcomponent, c.want.subcomponent);
    EXPECT_EQ(e.truncation, c.want.truncation);
    Part pid3 = m.Field(m.FindSegment("PID"), 3);
    // Compares the raw bytes, so the & in Y&Z stays whether or not it is declared as a separator.
    EXPECT_EQ(m.Component(m.Repetition(pid3, 1), 2).raw, c.pid3comp2);
  }
}

TEST(Message, RefusesWhatHasNoHeader) {
  for (const char* bytes : {"", "PID|1\r", "MSH\r", "MSH1^~\\&\r", "\r\n  "}) {
    SCOPED_TRACE(testing::PrintToString(bytes));
    platform::ErrorOr<Message> m = Message::Parse(bytes);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().text(), "no MSH segment with a field separator");
  }
  // Blank lines before the header are not part of it.
  const std::string padded = "\r\n MSH|^~\\&|A\r";
  Message m = parse(padded);
  // The space before MSH is passed over as well, and the fields are still counted from the M.
  EXPECT_EQ(m.Field(m.Segment(0), 3).raw, "A");
}

TEST(AppendUnescaped, DecodesTheSeparatorsHexAndLineBreaks) {
  Encoding enc{.truncation = '#'};
  struct Case {
    const char* raw;
    std::string want;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"a\\F\\b\\S\\c\\T\\d\\R\\e\\E\\f", "a|b^c&d~e\\f"},
      {"\\P\\", "#"},
      {"x\\X41\\y", "xAy"},
      {"\\X0D0A\\", "\r\n"},
      {"\\Xc3bc\\", "\xc3\xbc"},
      {"one\\.br\\two", "one\ntwo"},
      {"\\H\\bold\\N\\", "\\H\\bold\\N\\"},
      {"\\C2842\\\\M244041\\\\Zabc\\", "\\C2842\\\\M244041\\\\Zabc\\"},
      {"\\X4\\", "\\X4\\"},    // odd number of digits
      {"\\XGG\\", "\\XGG\\"},  // not hex
      {"\\X\\", "\\X\\"},
      {"open\\F", "open\\F"},  // never closed
      {"\\\\F\\", "\\|"},      // an empty sequence, then \F\ .
      {"\\", "\\"},
      {"\\.sp\\", "\\.sp\\"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    std::string got;
    AppendUnescaped(got, c.raw, enc);
    EXPECT_EQ(got, c.want);
  }
  // A separator that is not declared is not decoded.
  std::string got;
  AppendUnescaped(got, "\\T\\\\P\\", Encoding{.subcomponent = 0});
  EXPECT_EQ(got, "\\T\\\\P\\");
}

TEST(Message, EscapeGivesBackTheTextWhenRead) {
  const std::string header = "MSH|^~\\&#|A\r";
  Message m = parse(header);
  for (std::string text : {std::string("plain"), std::string("a|b^c&d~e\\f#g"),
                           std::string("line\rbreak\nagain"), std::string("\\F\\ as text"),
                           std::string("M\xfcller \xc3\xbc"), std::string("nul\0in", 6)}) {
    SCOPED_TRACE(text);
    std::string written = m.Escape(text);
    // The escape character is not in this list because the sequences themselves are written with
    // it.
    for (char c : {'|', '^', '~', '&', '#', '\r', '\n'}) {
      EXPECT_EQ(written.find(c), std::string::npos) << c;
    }
    std::string read;
    m.AppendText(read, written);
    EXPECT_EQ(read, text);
  }
  EXPECT_EQ(m.Escape("a|b"), "a\\F\\b");
}

}  // namespace
}  // namespace hl7
