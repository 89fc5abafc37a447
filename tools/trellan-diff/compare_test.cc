/*
 * Checks the comparison of two messages on short HL7 texts. Each test parses its texts, runs the
 * comparison and turns the resulting differences into plain lines, so that a case states its
 * expected result as a list of strings in report order. The larger tests are tables of named cases
 * run by one loop. Path naming, ignore patterns and message type matching are also tested on their
 * own, without a message, because the comparison cases depend on all three.
 */
#include "tools/trellan-diff/compare.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace diff {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A difference as one line: "PATH  "b" -> "c"", "PATH  only in baseline: "b"".
std::vector<std::string> lines(const std::vector<Difference>& ds) {
  std::vector<std::string> out;
  for (const Difference& d : ds) {
    switch (d.kind) {
      // Values are put in as they are, without escaping, so an expected line for a changed segment
      // end holds the real carriage return and line feed.
      case Difference::Kind::kValue:
        out.push_back(d.path + "  \"" + d.baseline + "\" -> \"" + d.candidate + "\"");
        break;
      case Difference::Kind::kOnlyBaseline:
        out.push_back(d.path + "  only in baseline: \"" + d.baseline + "\"");
        break;
      case Difference::Kind::kOnlyCandidate:
        out.push_back(d.path + "  only in candidate: \"" + d.candidate + "\"");
        break;
    }
  }
  return out;
}

// With `type` empty the ignore holds for every message type. Fields of `where` that a case leaves
// out stay 0, which reads as "not written".
Ignore ignore(std::string type, Where where) { return {.type = std::move(type), .where = where}; }

// Each side is read in the character set its own message declares. The type handed over is fixed
// and not taken from MSH-9, so the cases with a typed ignore are matched against ADT^A08^ADT_A01
// whatever header they use.
std::vector<std::string> compare(const std::string& b, const std::string& c,
                                 const CompareConfig& config = {}) {
  platform::ErrorOr<hl7::Message> mb = hl7::Message::Parse(b);
  platform::ErrorOr<hl7::Message> mc = hl7::Message::Parse(c);
  EXPECT_TRUE(mb.has_value() && mc.has_value());
  // EXPECT_TRUE records a failure but lets the function go on, so this return keeps the empty
  // results from being dereferenced below.
  if (!mb || !mc) return {"(does not parse)"};
  return lines(Compare(*mb, *mc, config, hl7::Charset::Declared(*mb), hl7::Charset::Declared(*mc),
                       "ADT^A08^ADT_A01"));
}

// Ends with its own segment end, so a case can append segments directly. Cases that need other
// separators, another MSH-7 or a character set write the whole header themselves.
const std::string kMsh = "MSH|^~\\&|APP|FAC|RCV|RF|20260101120000||ADT^A08^ADT_A01|MSG1|P|2.5\r";

TEST(Compare, SaysWhatDiffers) {
  struct Case {
    const char* name;
    std::string baseline, candidate;
    CompareConfig config;
    std::vector<std::string> want;
  };
  // In the PV1 case, "PV1|1|I" ends in field 2 and the 42 separators that follow lead to field 44,
  // which the pattern names. In the case of an ignored component, the pattern writes no repetition
  // and so takes the first: PID-3.2 is left out, while the same change in PID-3[2].2 is still
  // reported. In the strict case, "123^^" has components 2 and 3 where "123" has none, and the
  // final separator gives the candidate a field 4.
  const Case cases[] = {
      {"the same bytes", kMsh + "PID|1||123\r", kMsh + "PID|1||123\r", {}, {}},
      {"trailing empty fields, components, repetitions, subcomponents",
       kMsh + "PID|1||123^^^H&&~||DOE^JOHN^^\r",
       kMsh + "PID|1||123^^^H~||DOE^JOHN|||||\r",
       {},
       {}},
      {"segment ends",
       kMsh + "PID|1||123\rPV1|1|I\r",
       "MSH|^~\\&|APP|FAC|RCV|RF|20260101120000||"
       "ADT^A08^ADT_A01|MSG1|P|2.5\r\nPID|1||123\nPV1|1|I",
       {},
       {}},
      {"escapes decoded",
       kMsh + "PID|1||A\\S\\B||O\\T\\BRIEN\r",
       "MSH|#~\\&|APP|FAC|RCV|RF|20260101120000||ADT#A08#ADT_A01|MSG1|P|2.5\rPID|1||A^B||"
       "O\\X26\\BRIEN\r",
       {},
       {}},
      {"MSH-7 is ignored",
       kMsh + "PID|1\r",
       "MSH|^~\\&|APP|FAC|RCV|RF|20270202||ADT^A08^ADT_A01|MSG1|P|2.5\rPID|1\r",
       {},
       {}},
      {"a changed component",
       kMsh + "PID|1||123||MULLER^HANS\r",
       kMsh + "PID|1||123||MILLER^HANS\r",
       {},
       {"PID-5.1  \"MULLER\" -> \"MILLER\""}},
      {"a changed subcomponent",
       kMsh + "PID|1||123||VAN&DER&BERG^J\r",
       kMsh + "PID|1||123||VAN&DEN&BERG^J\r",
       {},
       {"PID-5.1.2  \"DER\" -> \"DEN\""}},
      {"a field without components",
       kMsh + "PID|1||123|||||M\r",
       kMsh + "PID|1||123|||||F\r",
       {},
       {"PID-8  \"M\" -> \"F\""}},
      {"a moved repetition",
       kMsh + "PID|1||A^^^H~B^^^H\r",
       kMsh + "PID|1||B^^^H~A^^^H\r",
       {},
       {"PID-3.1  \"A\" -> \"B\"", "PID-3[2].1  \"B\" -> \"A\""}},
      {"a repetition more",
       kMsh + "PID|1||A\r",
       kMsh + "PID|1||A~B\r",
       {},
       {"PID-3[2]  \"\" -> \"B\""}},
      {"the second OBX",
       kMsh + "OBX|1|NM|X||1\rOBX|2|NM|Y||2\r",
       kMsh + "OBX|1|NM|X||1\rOBX|2|NM|Y||3\r",
       {},
       {"OBX[2]-5  \"2\" -> \"3\""}},
      {"a segment missing in the middle",
       kMsh + "PID|1\rOBX|1||A\rOBX|2||B\rOBX|3||C\rNTE|1\r",
       kMsh + "PID|1\rOBX|1||A\rOBX|2||B\rNTE|1\r",
       {},
       {"OBX[3]  only in baseline: \"OBX|3||C\""}},
      {"a segment only in the candidate",
       kMsh + "PID|1\r",
       kMsh + "PID|1\rZPD|1|X\r",
       {},
       {"ZPD  only in candidate: \"ZPD|1|X\""}},
      {"the value shown in its character set",
       "MSH|^~\\&|A|B|C|D|1||ADT^A08|M|P|2.5||||||8859/1\rPID|1||1||M\xdcLLER\r",
       "MSH|^~\\&|A|B|C|D|1||ADT^A08|M|P|2.5||||||8859/1\rPID|1||1||MULLER\r",
       {},
       {"PID-5  \"M\xc3\x9cLLER\" -> \"MULLER\""}},
      {"the same text in two character sets",
       "MSH|^~\\&|A|B|C|D|1||ADT^A08|M|P|2.5||||||8859/1\rPID|1||1||M\xdcLLER\r",
       "MSH|^~\\&|A|B|C|D|1||ADT^A08|M|P|2.5||||||UNICODE UTF-8\rPID|1||1||M\xc3\x9cLLER\r",
       {},
       {"MSH-18  \"8859/1\" -> \"UNICODE UTF-8\""}},
      {"-ignore a field",
       kMsh + "PID|1||1\rPV1|1|I" + std::string(42, '|') + "X\r",
       kMsh + "PID|1||2\rPV1|1|I" + std::string(42, '|') + "Y\r",
       {.ignores = {ignore("", {.segment = "PV1", .field = 44})}},
       {"PID-3  \"1\" -> \"2\""}},
      {"-ignore for this message type",
       kMsh + "PID|1||1\r",
       kMsh + "PID|1||2\r",
       {.ignores = {ignore("ADT^A08", {.segment = "PID", .field = 3})}},
       {}},
      {"-ignore for another message type",
       kMsh + "PID|1||1\r",
       kMsh + "PID|1||2\r",
       {.ignores = {ignore("ADT^A01", {.segment = "PID", .field = 3})}},
       {"PID-3  \"1\" -> \"2\""}},
      {"-ignore every OBX-5",
       kMsh + "OBX|1||A||1\rOBX|2||B||2\r",
       kMsh + "OBX|1||A||9\rOBX|2||C||9\r",
       {.ignores = {ignore("", {.segment = "OBX", .occurrence = Where::kAny, .field = 5})}},
       {"OBX[2]-3  \"B\" -> \"C\""}},
      {"-ignore a component of the first repetition",
       kMsh + "PID|1||A^X~B^X\r",
       kMsh + "PID|1||A^Y~B^Y\r",
       {.ignores = {ignore("", {.segment = "PID", .field = 3, .component = 2})}},
       {"PID-3[2].2  \"X\" -> \"Y\""}},
      {"-strict: trailing empties",
       kMsh + "PID|1||123^^\r",
       kMsh + "PID|1||123|\r",
       {.strict = true},
       {"PID-3.2  only in baseline: \"\"", "PID-3.3  only in baseline: \"\"",
        "PID-4  only in candidate: \"\""}},
      {"-strict: segment ends and MSH-7",
       kMsh + "PID|1\r",
       "MSH|^~\\&|APP|FAC|RCV|RF|2027||ADT^A08^ADT_A01|MSG1|P|2.5\r\nPID|1\r",
       {.strict = true},
       {"MSH  \"\r\" -> \"\r\n\"", "MSH-7  \"20260101120000\" -> \"2027\""}},
      {"-strict: MSH-2",
       kMsh + "PID|1||A\\S\\B\r",
       "MSH|#~\\&|APP|FAC|RCV|RF|20260101120000||ADT#A08#ADT_A01|MSG1|P|2.5\rPID|1||A^B\r",
       {.strict = true},
       {"MSH-2  \"^~\\&\" -> \"#~\\&\""}},
  };
  for (const Case& c : cases) {
    // All cases fail at the same EXPECT_EQ, so the trace is what tells which of them it was.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(compare(c.baseline, c.candidate, c.config), c.want);
  }
}

TEST(Compare, AMessageEqualsItself) {
  // The text has repetitions, components, subcomponents, an escaped escape character and two
  // segments of one name, so that each level is walked even under the strict rules.
  const std::string m = kMsh + "PID|1||A~B||X^Y&Z\\E\\\rOBX|1\rOBX|2\r";
  EXPECT_THAT(compare(m, m, {.strict = true}), IsEmpty());
}

// A null text stands for a side without an ACK. Any other text has to parse, since the result is
// dereferenced at once.
std::vector<std::string> compareAcks(const char* b, const char* c,
                                     const CompareConfig& config = {}) {
  std::optional<hl7::Message> mb, mc;
  if (b != nullptr) mb = *hl7::Message::Parse(b);
  if (c != nullptr) mc = *hl7::Message::Parse(c);
  // The optionals own the messages, so the pointers stay valid for the whole call. Both sides get
  // the same default character set, hence values compare as bytes.
  return lines(CompareAcks(mb ? &*mb : nullptr, mc ? &*mc : nullptr, config, hl7::Charset(),
                           hl7::Charset()));
}

TEST(CompareAcks, ComparesMsa1Msa3AndErr) {
  const char* aa = "MSH|^~\\&|R|F|A|F|1||ACK|A1|P|2.5\rMSA|AA|MSG1|ok\r";
  const char* aaOtherID = "MSH|^~\\&|R|F|A|F|2||ACK|A9|P|2.5\rMSA|AA|OTHER|ok\r";
  const char* ar =
      "MSH|^~\\&|R|F|A|F|1||ACK|A1|P|2.5\rMSA|AR|MSG1|unknown patient\rERR|||204^Unknown "
      "key^HL70357|E\r";
  EXPECT_THAT(compareAcks(aa, aaOtherID), IsEmpty());  // MSA-2 and the header do not count
  // An ERR segment on one side is a single difference that shows the whole segment; its fields are
  // not listed one by one.
  EXPECT_THAT(compareAcks(aa, ar),
              ElementsAre("ACK:MSA-1  \"AA\" -> \"AR\"", "ACK:MSA-3  \"ok\" -> \"unknown patient\"",
                          "ACK:ERR  only in candidate: \"ERR|||204^Unknown key^HL70357|E\""));
  // When one whole ACK is absent, the value shown is the MSA segment of the side that has it. Two
  // absent ACKs, as in the next line, are no difference.
  EXPECT_THAT(compareAcks(aa, nullptr), ElementsAre("ACK  only in baseline: \"MSA|AA|MSG1|ok\""));
  EXPECT_THAT(compareAcks(nullptr, nullptr), IsEmpty());
  // The type "ACK" limits the first pattern to acknowledgements, and the second, without a type,
  // covers them as well. Together they leave MSA-1 as the one difference of the three found above.
  CompareConfig ignoreText{.ignores = {ignore("ACK", {.segment = "MSA", .field = 3}),
                                       ignore("", {.segment = "ERR", .occurrence = Where::kAny})}};
  EXPECT_THAT(compareAcks(aa, ar, ignoreText), ElementsAre("ACK:MSA-1  \"AA\" -> \"AR\""));
}

TEST(PathText, NamesTheSmallestPart) {
  struct Case {
    Where at;
    const char* want;
  };
  // Occurrence 1 is not written. Repetition 1 is left out when a component follows, as in PID-5.2,
  // but is written when the place is the repetition's whole value, as in PID-3[1]. Repetition 0
  // with no component gives the plain field, as in OBX[2]-5.
  const Case cases[] = {
      {{.segment = "PID", .occurrence = 1}, "PID"},
      {{.segment = "OBX", .occurrence = 4}, "OBX[4]"},
      {{.segment = "PID", .occurrence = 1, .field = 5, .repetition = 1, .component = 2}, "PID-5.2"},
      {{.segment = "PID", .occurrence = 1, .field = 3, .repetition = 2, .component = 1},
       "PID-3[2].1"},
      {{.segment = "OBX", .occurrence = 2, .field = 5}, "OBX[2]-5"},
      {{.segment = "PID", .occurrence = 1, .field = 5, .component = 1, .subcomponent = 2},
       "PID-5.1.2"},
      {{.segment = "PID", .occurrence = 1, .field = 3, .repetition = 1}, "PID-3[1]"},
  };
  for (const Case& c : cases) EXPECT_EQ(PathText(c.at), c.want);
}

TEST(Covers, MatchesAsThePathSyntaxReads) {
  // The places carry real indexes, as a difference does, while the patterns below leave unwritten
  // parts at 0. What is tested is how such a 0 reads: the first occurrence, the first repetition
  // once a component is named, or the whole field or segment.
  const Where pid31{.segment = "PID", .occurrence = 1, .field = 3, .repetition = 1, .component = 1};
  const Where pid3r2c1{
      .segment = "PID", .occurrence = 1, .field = 3, .repetition = 2, .component = 1};
  // This place has no component, as for a field whose value is not divided. Such a value counts as
  // its own first component, so a pattern for component 1 covers it and one for component 2 does
  // not.
  const Where obx2f5{.segment = "OBX", .occurrence = 2, .field = 5};
  struct Case {
    const char* name;
    Where pattern, at;
    bool want;
  };
  const Case cases[] = {
      {"the whole field", {.segment = "PID", .field = 3}, pid3r2c1, true},
      {"the whole segment", {.segment = "PID"}, pid3r2c1, true},
      {"a component takes the first repetition",
       {.segment = "PID", .field = 3, .component = 1},
       pid3r2c1,
       false},
      {"the first repetition", {.segment = "PID", .field = 3, .component = 1}, pid31, true},
      {"every repetition",
       {.segment = "PID", .field = 3, .repetition = Where::kAny, .component = 1},
       pid3r2c1,
       true},
      {"another field", {.segment = "PID", .field = 4}, pid31, false},
      {"the first OBX only", {.segment = "OBX", .field = 5}, obx2f5, false},
      {"every OBX", {.segment = "OBX", .occurrence = Where::kAny, .field = 5}, obx2f5, true},
      {"the second OBX", {.segment = "OBX", .occurrence = 2, .field = 5}, obx2f5, true},
      {"a component of a field without any",
       {.segment = "OBX", .occurrence = 2, .field = 5, .component = 1},
       obx2f5,
       true},
      {"the second component of a field without any",
       {.segment = "OBX", .occurrence = 2, .field = 5, .component = 2},
       obx2f5,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Covers(c.pattern, c.at), c.want);
  }
}

TEST(TypeMatches, ComparesTheLeadingComponents) {
  // The ignore's type is written with '^', whereas the message's type is split at the separator
  // passed in, which is why "ADT^A08" also names "ADT#A08". An ignore with more components than
  // the type has, as in the last line, does not match.
  EXPECT_TRUE(TypeMatches("ADT^A08", "ADT^A08^ADT_A01", '^'));
  EXPECT_TRUE(TypeMatches("ADT", "ADT^A08", '^'));
  EXPECT_TRUE(TypeMatches("ADT^A08", "ADT#A08", '#'));
  EXPECT_FALSE(TypeMatches("ADT^A08", "ADT^A01", '^'));
  EXPECT_FALSE(TypeMatches("ADT^A08^X", "ADT^A08", '^'));
}

}  // namespace
}  // namespace diff
