/*
 * Checks SplitBatch against hand-written tables, fixture files and a second splitter,
 * test::LiteralSplit, and then uses SplitBatch as the yardstick for BatchReader and
 * hl7::BlockStream. Results are turned into lines of text first, so comparing two splits means
 * comparing vectors of strings, order included. The random tests draw their inputs from two
 * generators with fixed seeds, so a failing input comes back on the next run. Since the reader and
 * stream tests take SplitBatch's answer as given, a wrong rule shows in the tables and in the
 * comparison with LiteralSplit, not there.
 */
#include "tools/trellan/split.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "hl7/blocks.h"
#include "platform/text.h"
#include "testing/certs.h"
#include "tools/trellan/literal_split.h"

namespace trellan {
namespace {

using platform::Quote;
using platform::SplitAll;
using platform::Sprintf;
using platform::Trim;

// ---- Helpers: results as lines of text, so a difference prints readably ----

std::string messageLine(int64_t index, std::string_view controlID, std::string_view text) {
  // Both sides of a comparison build their message lines here, readerLines and mergedLines
  // included, so two lines differ only where the number, the control ID or the text differs.
  return Sprintf("#%d %q %q", index, controlID, text);
}

std::string rejectedLine(int64_t index, std::string_view reason) {
  return Sprintf("#%d %s", index, reason);
}

// Keeps the order of the list, so an equal vector means that the messages also came in the same
// order.
std::vector<std::string> messageLines(const SplitResult& r) {
  std::vector<std::string> out;
  for (const Message& m : r.messages) out.push_back(messageLine(m.Index, m.ControlID, m.Message));
  return out;
}

std::vector<std::string> rejectedLines(const SplitResult& r) {
  std::vector<std::string> out;
  for (const Rejected& j : r.rejected) out.push_back(rejectedLine(j.Index, j.Reason));
  return out;
}

// Segments joined the way a message is sent: each one followed by CR.
std::string sent(std::initializer_list<std::string_view> segments) {
  // The last segment gets its CR too, so sent({"MSH", "PID"}) gives "MSH\rPID\r". That is the form
  // SplitBatch gives a message whatever line ends the input had, even when its last line had none.
  std::string out;
  for (std::string_view s : segments) {
    out += s;
    out += '\r';
  }
  return out;
}

// A minimal acceptable MSH line with the given control ID and message type.
std::string msh(std::string_view controlID, std::string_view type = "ADT^A01") {
  // The separator after MSH counts as MSH-1, so the encoding characters are MSH-2 and the empty
  // field after the date is MSH-8. That puts the type in MSH-9 and the control ID in MSH-10, the
  // two fields the splitter reads. Dropping the empty field would shift both by one.
  return "MSH|^~\\&|SND|FAC|RCV|FAC|20260101120000||" + std::string(type) + "|" +
         std::string(controlID) + "|P|2.5";
}

// What must hold for any input, whatever it is.
void expectInvariants(const SplitResult& r) {
  // Shared by both loops, while last starts again for the second list. Each list must rise
  // strictly by itself, and no number may stand in both. Gaps are allowed, because a skipped
  // acknowledgement uses up a number.
  std::set<int64_t> seen;
  int64_t last = 0;
  for (const Message& m : r.messages) {
    SCOPED_TRACE(Sprintf("message #%d", m.Index));
    EXPECT_GT(m.Index, last);
    last = m.Index;
    EXPECT_TRUE(seen.insert(m.Index).second);
    // The length of 4 is given because the NUL at the end of the set would otherwise be taken as
    // the end of the string. CR is not in the set, as it ends every segment of a good message.
    EXPECT_EQ(m.Message.find_first_of(std::string_view("\n\v\x1c\0", 4)), std::string::npos);
    EXPECT_TRUE(m.Message.starts_with("MSH"));
    EXPECT_TRUE(m.Message.ends_with('\r'));
    EXPECT_FALSE(m.ControlID.empty());
    // Trimming the ID a second time must change nothing. Together with the test above, this rules
    // out an ID made of white space alone.
    EXPECT_EQ(Trim(m.ControlID), m.ControlID);
  }
  last = 0;
  for (const Rejected& j : r.rejected) {
    SCOPED_TRACE(Sprintf("rejected #%d", j.Index));
    EXPECT_GT(j.Index, last);
    last = j.Index;
    EXPECT_TRUE(seen.insert(j.Index).second);
    EXPECT_FALSE(j.Reason.empty());
  }
}

// ---- The rules, case by case ----

struct SplitCase {
  const char* name;
  // Stays empty in the table of SplitsFixtureFiles, where name is the file to read the input from.
  std::string input;
  std::vector<std::string> messages;
  std::vector<std::string> rejected;
};

// Both lists are compared in full, so a case with an empty list also asserts that nothing of that
// kind was found. The trace puts the name of the case on each failure, including those raised
// inside expectInvariants.
void runCases(const std::vector<SplitCase>& cases) {
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(c.name);
    SplitResult got = SplitBatch(c.input);
    EXPECT_EQ(messageLines(got), c.messages);
    EXPECT_EQ(rejectedLines(got), c.rejected);
    expectInvariants(got);
  }
}

TEST(SplitBatch, NormalisesBytesAndLineEnds) {
  const std::string m1 = msh("M1"), m2 = msh("M2");
  // Most of the line-end cases expect this same result: what separates the lines in the input must
  // not show in the message.
  const std::string one = messageLine(1, "M1", sent({m1, "PID|1"}));
  // The order of the byte rules matters here. NULs go before lines are judged, so C2 00 A0 becomes
  // a no-break space and its line counts as blank. The byte-order mark is dropped only as the very
  // first bytes: with a NUL before it, it stays as text, and the MSH line behind it no longer
  // starts with MSH. VT and FS end the block as well as the line. In the FS case PID|1 closes
  // block 1, PV1|1 and OBX|1 form block 2 without a header, and M2 becomes block 3.
  runCases({
      {"lf", m1 + "\nPID|1\n", {one}, {}},
      {"cr lf", m1 + "\r\nPID|1\r\n", {one}, {}},
      {"cr", m1 + "\rPID|1\r", {one}, {}},
      {"no final line end", m1 + "\nPID|1", {one}, {}},
      {"mixed ends and cr cr lf", m1 + "\r\r\nPID|1\n\r", {one}, {}},
      {"mllp frame", "\v" + m1 + "\rPID|1\r\x1c\r", {one}, {}},
      {"byte-order mark at the start", "\xEF\xBB\xBF" + m1 + "\nPID|1\n", {one}, {}},
      {"byte-order mark further on is text",
       m1 + "\n\xEF\xBB\xBFPID|1\n",
       {},
       {rejectedLine(1, "Segment 2 is not an HL7 segment")}},
      {"byte-order mark after a nul is text",
       std::string("\0\xEF\xBB\xBF", 4) + m1 + "\n",
       {},
       {rejectedLine(1, "1 segment before the first MSH")}},
      {"nul bytes dropped everywhere",
       std::string("\0M\0SH", 5) + m1.substr(3) + "\nPI" + std::string("\0", 1) + "D|1\0\0\n",
       {one},
       {}},
      {"nul between cr and lf", m1 + std::string("\r\0\nPID|1", 8), {one}, {}},
      {"nul inside a no-break space keeps the line blank",
       m1 + std::string("\n\xC2\0\xA0\nPID|1", 11),
       {one},
       {}},
      {"vt in a line cuts it",
       m1 + "\nPID|1\vPV1|1\n",
       {messageLine(1, "M1", sent({m1, "PID|1"}))},
       {rejectedLine(2, "1 segment with no MSH header")}},
      {"fs in a line cuts it and ends the block",
       m1 + "\nPID|1\x1cPV1|1\rOBX|1\n" + m2,
       {messageLine(1, "M1", sent({m1, "PID|1"})), messageLine(3, "M2", sent({m2}))},
       {rejectedLine(2, "2 segments with no MSH header")}},
      {"fs directly before msh",
       m1 + "\x1c" + m2,
       {messageLine(1, "M1", sent({m1})), messageLine(2, "M2", sent({m2}))},
       {}},
      {"bytes above 0x7f pass unchanged",
       m1 + "\nPID|1||M\xC3\xBCller\xFF\n",
       {messageLine(1, "M1", sent({m1, "PID|1||M\xC3\xBCller\xFF"}))},
       {}},
  });
}

TEST(SplitBatch, GroupsLinesIntoBlocks) {
  const std::string m1 = msh("M1"), m2 = msh("M2"), m3 = msh("M3");
  // Batch headers and trailers end a block but take no number, so the first message after FHS and
  // BHS is still number 1. A header counts as one only with a field separator after its name: a
  // bare FHS is an ordinary line, and it even passes as a segment, being three capitals with
  // nothing behind them. BHSA|1 is an ordinary line too, but fails the segment test on its fourth
  // byte. A trailer needs only the end of a word, so BTS alone will do, while BTSX and FTS_1 will
  // not.
  runCases({
      {"empty input", "", {}, {}},
      {"only white space and frames", " \r\n\t\v\x1c\r\n\f\n", {}, {}},
      {"messages back to back",
       m1 + "\nPID|1\n" + m2 + "\nPID|2\n",
       {messageLine(1, "M1", sent({m1, "PID|1"})), messageLine(2, "M2", sent({m2, "PID|2"}))},
       {}},
      {"blank line inside a message does not split it",
       m1 + "\nPID|1\n\n   \n\t\nPV1|1\n",
       {messageLine(1, "M1", sent({m1, "PID|1", "PV1|1"}))},
       {}},
      {"line of unicode spaces is blank",
       m1 + "\n\xC2\xA0\xE2\x80\x83\xC2\x85\nPV1|1\n",
       {messageLine(1, "M1", sent({m1, "PV1|1"}))},
       {}},
      {"batch headers and trailers vanish",
       "FHS|^~\\&|X\nBHS|^~\\&|X\n" + m1 + "\n" + m2 + "\nBTS|2\nFTS|1\n",
       {messageLine(1, "M1", sent({m1})), messageLine(2, "M2", sent({m2}))},
       {}},
      {"header without field separator is an ordinary line",
       m1 + "\nFHS\n",
       {messageLine(1, "M1", sent({m1, "FHS"}))},
       {}},
      {"header followed by a letter is an ordinary line",
       m1 + "\nBHSA|1\n",
       {},
       {rejectedLine(1, "Segment 2 is not an HL7 segment")}},
      {"trailer forms",
       m1 + "\nBTS\n" + m2 + "\nBTS|2\n" + m3 + "\nFTS|1\nPID|9\n",
       {messageLine(1, "M1", sent({m1})), messageLine(2, "M2", sent({m2})),
        messageLine(3, "M3", sent({m3}))},
       {rejectedLine(4, "1 segment with no MSH header")}},
      {"trailer needs a word end",
       m1 + "\nBTSX|2\n",
       {},
       {rejectedLine(1, "Segment 2 is not an HL7 segment")}},
      {"trailer with underscore is no trailer",
       m1 + "\nPID|1\nFTS_1\n",
       {},
       {rejectedLine(1, "Segment 3 is not an HL7 segment")}},
      {"left trim of space tab vt ff only",
       "  \t\f" + m1 + "\n \tPID|1  \n",
       {messageLine(1, "M1", sent({m1, "PID|1  "}))},
       {}},
      {"no-break space before msh makes an ordinary line",
       "\xC2\xA0" + m1 + "\n",
       {},
       {rejectedLine(1, "1 segment before the first MSH")}},
      {"lower-case msh is an ordinary line",
       "msh|^~\\&|X\n" + m1 + "\n",
       {messageLine(2, "M1", sent({m1}))},
       {rejectedLine(1, "1 segment before the first MSH")}},
      {"trailing spaces kept",
       m1 + "\nNTE|1||text   \n",
       {messageLine(1, "M1", sent({m1, "NTE|1||text   "}))},
       {}},
  });
}

// The wording of the reason depends on whether an MSH line has been met anywhere earlier in the
// input, not on what stands next to the block. Blank lines neither count as segments nor end the
// block: after the trailer, PID, PV1, an empty line and OBX make one block of 3 segments. A batch
// header does end it, so x and y around the FHS line are refused separately as blocks 1 and 2.
TEST(SplitBatch, RefusesOrphanBlocksWithTheirSize) {
  const std::string m1 = msh("M1");
  runCases({
      {"one segment before the first msh",
       "hello\n" + m1,
       {messageLine(2, "M1", sent({m1}))},
       {rejectedLine(1, "1 segment before the first MSH")}},
      {"two segments before the first msh",
       "PID|1\nPV1|1\n\n" + m1,
       {messageLine(2, "M1", sent({m1}))},
       {rejectedLine(1, "2 segments before the first MSH")}},
      {"one segment after an end of frame",
       m1 + "\n\x1c\nPID|1\n",
       {messageLine(1, "M1", sent({m1}))},
       {rejectedLine(2, "1 segment with no MSH header")}},
      {"three segments after a trailer",
       m1 + "\nBTS|1\nPID|1\nPV1|1\n\nOBX|1\n",
       {messageLine(1, "M1", sent({m1}))},
       {rejectedLine(2, "3 segments with no MSH header")}},
      {"orphan before a header is still before the first msh",
       "x\nFHS|^~\\&\ny\n" + m1 + "\n",
       {messageLine(3, "M1", sent({m1}))},
       {rejectedLine(1, "1 segment before the first MSH"),
        rejectedLine(2, "1 segment before the first MSH")}},
  });
}

TEST(SplitBatch, SkipsAcknowledgementsButKeepsTheirNumbers) {
  const std::string m1 = msh("M1"), m2 = msh("M2");
  // Every acknowledgement here carries the ID A1, so one that slipped through would show up under
  // that name.
  auto ack = [](std::string_view type) { return msh("A1", type); };
  // In the capture, the first ACK takes number 2, which is why M2 is number 3. The type is
  // compared after trimming, in upper case only, and ACK must be a whole word: ACK^R01^ACK is
  // skipped, while ACKX and ACK_1 go on as messages. A block is checked before it is skipped, so
  // an acknowledgement with a bad segment is reported as refused rather than dropped silently.
  runCases({
      {"capture with acks",
       "\v" + m1 + "\r\x1c\r\v" + ack("ACK^A01") + "\rMSA|AA|M1\r\x1c\r\v" + m2 + "\r\x1c\r\v" +
           ack("ACK") + "\rMSA|AE|M2\r\x1c\r",
       {messageLine(1, "M1", sent({m1})), messageLine(3, "M2", sent({m2}))},
       {}},
      {"ack with spaces around", ack(" ACK "), {}, {}},
      {"ack with repeated trigger", ack("ACK^R01^ACK"), {}, {}},
      {"ackx is sent", ack("ACKX^A01"), {messageLine(1, "A1", sent({ack("ACKX^A01")}))}, {}},
      {"ack_1 is sent", ack("ACK_1"), {messageLine(1, "A1", sent({ack("ACK_1")}))}, {}},
      {"lower-case ack is sent",
       ack("ack^A01"),
       {messageLine(1, "A1", sent({ack("ack^A01")}))},
       {}},
      {"broken ack is refused",
       ack("ACK") + "\nmsa|AA\n",
       {},
       {rejectedLine(1, "Segment 2 is not an HL7 segment")}},
  });
}

TEST(SplitBatch, TrimsControlIdButNotTheMessage) {
  std::string line = "MSH|^~\\&|A|B|C|D|20260101||ADT^A01| 42 |P|2.5";
  SplitResult got = SplitBatch(line + "\n");
  ASSERT_EQ(got.messages.size(), 1u);
  EXPECT_EQ(got.messages[0].ControlID, "42");
  // The spaces around 42 stay in the text, since trimming applies only to the ID that is reported.
  EXPECT_EQ(got.messages[0].Message, line + "\r");

  // Here # is the field separator, taken from the byte after MSH, and the encoding characters are
  // unusual as well. The ID stands between a no-break space and a TAB. Both are trimmed, so the
  // trim covers white space outside ASCII too.
  std::string custom = "MSH#!@%*#A#B#C#D#20260101##ADT!A01#\xC2\xA0X9\t#P#2.5";
  got = SplitBatch(custom);
  ASSERT_EQ(got.messages.size(), 1u);
  EXPECT_EQ(got.messages[0].ControlID, "X9");
  EXPECT_EQ(got.messages[0].Message, custom + "\r");
}

TEST(CheckMessage, GivesTheFirstFailingReason) {
  struct Case {
    const char* name;
    std::vector<std::string_view> segments;
    std::string reason;
  };
  // The segments are views, so the string that good names must outlive the table. A call of msh()
  // written straight into a row would leave its view dangling.
  const std::string good = msh("M1");
  // The rows follow the order of the tests: separator, MSH-2, MSH-9, MSH-10, then the segments
  // from the second on, with the MSH line counted as segment 1. Only the first failure is
  // reported, so a header without a type hides a bad segment behind it. MSH-2 need only be
  // non-empty, and two spaces pass, whereas MSH-9 and MSH-10 must hold more than white space. With
  // # as the separator, PID#1 passes and PID|1 fails as segment 3.
  const Case cases[] = {
      {"acceptable", {good, "PID|1", "ZZ1", "PV1|"}, ""},
      {"msh alone", {"MSH"}, "MSH has no field separator"},
      {"letter after msh", {"MSHX|^~\\&"}, "MSH has no field separator"},
      {"space after msh", {"MSH |^~\\&"}, "MSH has no field separator"},
      {"separator only", {"MSH|"}, "MSH-2 (encoding characters) is empty"},
      {"empty msh-2", {"MSH||A|B|C|D|E||ADT^A01|1"}, "MSH-2 (encoding characters) is empty"},
      {"msh-2 of spaces passes its test", {"MSH|  |A|B|C|D|E||ADT^A01|1"}, ""},
      {"two encoding characters", {"MSH|^~"}, "MSH-9 (message type) is empty"},
      {"blank msh-9", {"MSH|^~\\&|A|B|C|D|E|| \t|1"}, "MSH-9 (message type) is empty"},
      {"nine pieces", {"MSH|^~\\&|A|B|C|D|E||ADT^A01"}, "MSH-10 (message control ID) is empty"},
      {"blank msh-10",
       {"MSH|^~\\&|A|B|C|D|E||ADT^A01|  |P"},
       "MSH-10 (message control ID) is empty"},
      {"msh-9 before msh-10", {"MSH|^~\\&|A|B|C|D|E|||"}, "MSH-9 (message type) is empty"},
      {"lower-case second segment", {good, "pid|1"}, "Segment 2 is not an HL7 segment"},
      {"other separator in second segment", {good, "PID^1"}, "Segment 2 is not an HL7 segment"},
      {"two-letter name", {good, "PV|1"}, "Segment 2 is not an HL7 segment"},
      {"digit first", {good, "1PD|1"}, "Segment 2 is not an HL7 segment"},
      {"third segment", {good, "PID|1", "|||"}, "Segment 3 is not an HL7 segment"},
      {"first failing segment counts",
       {good, "PID|1", "EVN", "x", "y"},
       "Segment 4 is not an HL7 segment"},
      {"custom separator",
       {"MSH#^~\\&#A#B#C#D#E##ADT^A01#1", "PID#1", "PID|1"},
       "Segment 3 is not an HL7 segment"},
      {"header wins over segments", {"MSH|^~", "pid"}, "MSH-9 (message type) is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Calls the check directly on ready-made segments, so these reasons are tested without the
    // cutting into lines and blocks.
    EXPECT_EQ(checkMessage(c.segments), c.reason);
  }
}

TEST(SplitBatch, RefusesMessageBlocksWithTheCheckReasons) {
  const std::string m1 = msh("M1");
  // A bare MSH line still opens a message block, so it is refused with the reason of the check and
  // not as a segment before the first MSH. One bad segment refuses its whole block, the good OBX
  // line after it included, and the next MSH line starts afresh as block 2.
  runCases({
      {"msh alone", "MSH\nPID|1\n", {}, {rejectedLine(1, "MSH has no field separator")}},
      {"empty msh-2", "MSH||X\n", {}, {rejectedLine(1, "MSH-2 (encoding characters) is empty")}},
      {"missing msh-9", "MSH|^~\n", {}, {rejectedLine(1, "MSH-9 (message type) is empty")}},
      {"missing msh-10",
       "MSH|^~\\&|A|B|C|D|E||ADT^A01\n",
       {},
       {rejectedLine(1, "MSH-10 (message control ID) is empty")}},
      {"bad segment then good message",
       m1 + "\nPID|1\npv1|1\nOBX|1\n" + msh("M2") + "\n",
       {messageLine(2, "M2", sent({msh("M2")}))},
       {rejectedLine(1, "Segment 3 is not an HL7 segment")}},
  });
}

// ---- Fixture files in real shapes ----

std::string readFile(const std::filesystem::path& path) {
  // Binary mode keeps CR LF as it stands on platforms that would translate it. A file that cannot
  // be opened gives an empty string and no error, which is why callers with fixed file names
  // assert that the file exists first.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream data;
  data << in.rdbuf();
  return data.str();
}

TEST(SplitBatch, SplitsFixtureFiles) {
  // The fixtures hold the same few messages in different wrappings, so the expected texts are
  // built once. Where a row names one of them, only the numbers around it change.
  const std::string adtMsh =
      "MSH|^~\\&|ADMIT|WARD3|LIS|LAB|20260311083000||ADT^A01^ADT_A01|ADT0001|P|2.5";
  const std::string oruMsh =
      "MSH|^~\\&|LIS|LAB|EHR|CLINIC|20260311091500||ORU^R01^ORU_R01|ORU0002|P|2.5.1";
  const std::string adt =
      sent({adtMsh, "EVN|A01|20260311083000", "PID|1||100234^^^HOSP^MR||MORROW^ANNA^J||19720405|F",
            "PV1|1|I|W3^12^B"});
  // The spaces at the end of the NTE line are part of the expected text: lines are trimmed on the
  // left only.
  const std::string oru = sent({oruMsh, "PID|1||100234^^^HOSP^MR||MORROW^ANNA^J||19720405|F",
                                "OBR|1|ORD55|FIL55|718-7^Hemoglobin^LN",
                                "OBX|1|NM|718-7^Hemoglobin^LN||13.2|g/dL|12.0-16.0|N|||F",
                                "NTE|1||Sample drawn at bedside   "});
  // The first two literals have no comma between them and form one MSH segment. Its MSH-10 is "
  // ADT0003 ", so the row below expects the ID without the spaces and the text with them.
  const std::string adt3 =
      sent({"MSH|^~\\&|ADMIT|WARD3|LIS|LAB|20260311083000||ADT^A01^ADT_A01|"
            " ADT0003 |P|2.5",
            "EVN|A01|20260311083000", "PID|1||100234^^^HOSP^MR||MORROW^ANNA^J||19720405|F",
            "PV1|1|I|W3^12^B"});
  // Batch headers use no number, so the batch file gives 1 and 2, while the acknowledgement in the
  // capture uses up number 2 and leaves 1 and 3. In the last row five refused blocks come first,
  // and the good message is number 6.
  const SplitCase cases[] = {
      {"one_message_lf.hl7", "", {messageLine(1, "ADT0001", adt)}, {}},
      {"one_message_crlf.hl7", "", {messageLine(1, "ADT0001", adt)}, {}},
      {"batch_fhs_bhs.hl7",
       "",
       {messageLine(1, "ADT0001", adt), messageLine(2, "ORU0002", oru)},
       {}},
      {"capture_with_acks.hl7",
       "",
       {messageLine(1, "ADT0001", adt), messageLine(3, "ORU0002", oru)},
       {}},
      {"export_blank_lines.hl7",
       "",
       {messageLine(1, "ADT0001", adt), messageLine(2, "ORU0002", oru),
        messageLine(3, "ADT0003", adt3)},
       {}},
      {"bom_and_nuls.hl7",
       "",
       {messageLine(1, "ADT0001", sent({adtMsh, "EVN|A01|20260311083000", "PID|1||100234"})),
        messageLine(2, "ORU0009",
                    sent({"MSH|^~\\&|LIS|LAB|EHR|CLINIC|20260311091500||ORU^R01|ORU0009|P|2.5.1",
                          "OBX|1|NM|718-7||13.2"}))},
       {}},
      {"rejected_blocks.hl7",
       "",
       {messageLine(6, "ORU0002", oru)},
       {rejectedLine(1, "2 segments before the first MSH"),
        rejectedLine(2, "MSH-9 (message type) is empty"),
        rejectedLine(3, "Segment 3 is not an HL7 segment"),
        rejectedLine(4, "1 segment with no MSH header"),
        rejectedLine(5, "MSH-10 (message control ID) is empty")}},
  };
  const std::filesystem::path dir =
      std::filesystem::path(TRELLAN_SOURCE_DIR) / "tools/trellan/testdata";
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Stops the test at a missing file, which would otherwise read as empty input and fail with a
    // misleading difference.
    ASSERT_TRUE(std::filesystem::exists(dir / c.name));
    SplitResult got = SplitBatch(readFile(dir / c.name));
    EXPECT_EQ(messageLines(got), c.messages);
    EXPECT_EQ(rejectedLines(got), c.rejected);
    expectInvariants(got);
  }
}

// ---- The one-pass splitter against the literal algorithm ----

// Inputs built from pieces that touch every rule: headers, trailers, frames, line ends,
// NULs, white space inside and outside ASCII, good and broken MSH lines, ACKs.
std::string generatedInput(std::mt19937& rng) {
  // Pieces are joined with nothing between them, and line ends are pieces like the rest. Two
  // segments may thus run together on one line, and single letters may add up to a name such as
  // MSH or ACK. Pieces with a NUL inside are built with an explicit length, so that the NUL does
  // not cut them short. One of them, M NUL SH, becomes a good header once the NUL is dropped.
  static const std::vector<std::string> pieces = {msh("M1"),
                                                  msh(" M2 "),
                                                  msh("A", "ACK^A01"),
                                                  msh("A", " ACK"),
                                                  msh("A", "ACKX"),
                                                  "MSH",
                                                  "MSH|",
                                                  "MSH|^~",
                                                  "MSH||x",
                                                  "MSHA|1",
                                                  "msh|^~\\&",
                                                  std::string("M\0SH", 4) + "|^~\\&|a|b|c|d|e||T|9",
                                                  "PID|1",
                                                  "PV1|",
                                                  "ZZ1",
                                                  "pid|1",
                                                  "PV|1",
                                                  "|||",
                                                  "OBX|1|TX|||x  ",
                                                  "FHS|^~\\&",
                                                  "FHS",
                                                  "BHS|",
                                                  "BHSX|1",
                                                  "BTS",
                                                  "BTS|2",
                                                  "BTSX|1",
                                                  "FTS|1",
                                                  "FTS_1",
                                                  "FTS",
                                                  "\r",
                                                  "\n",
                                                  "\r\n",
                                                  "\r\r\n",
                                                  "\v",
                                                  "\x1c",
                                                  "\x1c\r",
                                                  std::string("\0", 1),
                                                  std::string("\r\0\n", 3),
                                                  " ",
                                                  "\t",
                                                  "\f",
                                                  "\xC2\xA0",
                                                  "\xC2\x85",
                                                  std::string("\xC2\0\x85", 3),
                                                  "\xEF\xBB\xBF",
                                                  "\xFF",
                                                  "x",
                                                  "|",
                                                  "^",
                                                  "M",
                                                  "S",
                                                  "H",
                                                  "A",
                                                  "C",
                                                  "K",
                                                  "_",
                                                  "1"};
  std::string out;
  // The mark has a meaning only at the very start, where drawing it from the list would seldom put
  // it.
  if (rng() % 8 == 0) out += "\xEF\xBB\xBF";
  // Gives 0 to 39 pieces, so empty input occurs as well.
  size_t n = rng() % 40;
  for (size_t i = 0; i < n; i++) out += pieces[rng() % pieces.size()];
  return out;
}

// Raw bytes from a small alphabet, so short runs hit the same corners by chance.
std::string generatedBytes(std::mt19937& rng) {
  // The length of 25 counts the NUL in the middle, at which the string would otherwise end. C2
  // with A0 or 85 behind it makes a white-space character outside ASCII, and either half alone is
  // a stray byte.
  static const std::string alphabet("MSHACKFBTP|^ \t\f\r\n\v\x1c\0\xC2\xA0\x85_1", 25);
  std::string out;
  size_t n = rng() % 64;
  for (size_t i = 0; i < n; i++) out += alphabet[rng() % alphabet.size()];
  return out;
}

TEST(SplitBatch, AgreesWithTheLiteralAlgorithm) {
  // The C++ standard fixes the sequence of mt19937, and the generators take plain remainders
  // instead of a distribution, whose results may differ between libraries. The seed therefore
  // stands for the same inputs everywhere. Adding a piece or one more draw changes the inputs that
  // follow.
  std::mt19937 rng(20260311);
  for (int i = 0; i < 20000; i++) {
    // Even rounds use the pieces, which reach the deeper rules, and odd rounds the raw bytes, so
    // each generator gives 10000 inputs.
    std::string input = (i % 2 == 0) ? generatedInput(rng) : generatedBytes(rng);
    SplitResult got = SplitBatch(input);
    SplitResult want = test::LiteralSplit(input);
    // The comparison is made first and the expectations are repeated inside, so that the quoted
    // input is built and printed only for a failure.
    if (messageLines(got) != messageLines(want) || rejectedLines(got) != rejectedLines(want)) {
      SCOPED_TRACE(Quote(input));
      EXPECT_EQ(messageLines(got), messageLines(want));
      EXPECT_EQ(rejectedLines(got), rejectedLines(want));
      return;  // one readable failure is enough
    }
    // Agreement alone would not show a mistake that both splitters share, so the general rules are
    // checked on each result as well.
    expectInvariants(got);
  }
}

// The items of a BatchReader, messages and refused blocks in the order met, as lines.
std::vector<std::string> readerLines(std::string_view input, bool withText) {
  std::vector<std::string> out;
  BatchReader reader(input, withText);
  SplitItem item;
  while (reader.Next(item)) {
    // Each item is turned into a string before the next call, after which its views are no longer
    // valid. One SplitItem serves the whole loop, because Next assigns all of it.
    out.push_back(item.rejected ? "#" + std::to_string(item.Index) + " " + std::string(item.Reason)
                                : messageLine(item.Index, std::string(item.ControlID),
                                              std::string(item.Message)));
  }
  return out;
}

// SplitBatch's two lists merged back into input order by block number.
std::vector<std::string> mergedLines(const SplitResult& r, bool withText) {
  std::vector<std::pair<int64_t, std::string>> all;
  for (const Message& m : r.messages) {
    // SplitBatch keeps the texts in any case, so for a reader without text they are blanked here.
    // The number and the control ID must still match, which shows that leaving out the text
    // changes nothing else.
    all.emplace_back(m.Index, messageLine(m.Index, m.ControlID, withText ? m.Message : ""));
  }
  for (const Rejected& x : r.rejected) {
    all.emplace_back(x.Index, "#" + std::to_string(x.Index) + " " + x.Reason);
  }
  // Pairs sort by block number first, and a number belongs to one block only. Messages 1 and 3
  // with refusal 2 thus come out as 1, 2, 3, the order in which the reader meets them.
  std::sort(all.begin(), all.end());
  std::vector<std::string> out;
  for (auto& [index, line] : all) out.push_back(line);
  return out;
}

TEST(BatchReader, GivesSplitBatchsItemsInInputOrderWithOrWithoutText) {
  std::mt19937 rng(20261216);
  for (int i = 0; i < 5000; i++) {
    std::string input = (i % 2 == 0) ? generatedInput(rng) : generatedBytes(rng);
    SplitResult whole = SplitBatch(input);
    // One result of SplitBatch serves both settings of the reader.
    for (bool withText : {true, false}) {
      if (readerLines(input, withText) != mergedLines(whole, withText)) {
        SCOPED_TRACE(Quote(input));
        EXPECT_EQ(readerLines(input, withText), mergedLines(whole, withText));
        return;  // one readable failure is enough
      }
    }
  }
}

// ---- Real-world corpus (outside the repository; skipped where it is missing) ----

const std::filesystem::path kCorpus =
    std::filesystem::path(TRELLAN_SOURCE_DIR) / "../shared/corpus";

TEST(SplitBatchCorpus, HoldsInvariantsAndAgreesWithTheLiteralAlgorithm) {
  if (!std::filesystem::is_directory(kCorpus)) GTEST_SKIP() << "no corpus at " << kCorpus;
  int files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(kCorpus)) {
    // Everything but the .md files is taken as input, whatever its extension, so a file added to
    // the corpus is tested without being listed here.
    if (!entry.is_regular_file() || entry.path().extension() == ".md") continue;
    SCOPED_TRACE(entry.path().string());
    std::string data = readFile(entry.path());
    SplitResult got = SplitBatch(data);
    expectInvariants(got);
    SplitResult want = test::LiteralSplit(data);
    EXPECT_EQ(messageLines(got), messageLines(want));
    EXPECT_EQ(rejectedLines(got), rejectedLines(want));
    files++;
  }
  // A corpus directory that exists but holds no input fails, where a missing one only skips the
  // test.
  EXPECT_GT(files, 0);
}

TEST(SplitBatchCorpus, SplitsKnownShapes) {
  if (!std::filesystem::is_directory(kCorpus)) GTEST_SKIP() << "no corpus at " << kCorpus;
  struct Case {
    const char* file;
    std::vector<std::pair<int64_t, std::string>> messages;  // index and control ID
    std::vector<std::string> rejected;
  };
  // Only numbers and control IDs are listed for the messages, and their texts are left to the
  // comparison with LiteralSplit above. A batch of nothing but acknowledgements gives two empty
  // lists. In the batch with a truncated MSH line the refusal takes number 2, so the messages on
  // either side are 1 and 3.
  const Case cases[] = {
      {"messages/adt_a01_v2.5_mixed_cr_lf_crlf.hl7", {{1, "MSG10003"}}, {}},
      {"messages/invalid_no_msh_segment_lf.hl7",
       {},
       {rejectedLine(1, "2 segments before the first MSH")}},
      {"messages/invalid_lowercase_segment_name_cr.hl7",
       {},
       {rejectedLine(1, "Segment 3 is not an HL7 segment")}},
      {"messages/oru_r03_lines_starting_with_field_separator.hl7",
       {},
       {rejectedLine(1, "Segment 8 is not an HL7 segment")}},
      {"messages/adt_a01_v2.5_cr_two_msh_lines.hl7", {{1, "MSGVQ008"}, {2, "MSGVQ008B"}}, {}},
      {"batches/bhs_batch_with_truncated_msh_cr.hl7",
       {{1, "MSGD0001"}, {3, "MSGD0003"}},
       {rejectedLine(2, "MSH-9 (message type) is empty")}},
      {"batches/fhs_two_bhs_batches_3_adt_cr.hl7",
       {{1, "MSGB0001"}, {2, "MSGB0002"}, {3, "MSGB0003"}},
       {}},
      {"captures/orm_o01_v2.3.1_cr_trailing_vt.hl7", {{1, "241104"}}, {}},
      {"captures/mllp_frame_adt_a01_v2.3.1_crlf_vt_fs.hl7", {{1, "NIST-101129112036798"}}, {}},
      {"acks/fhs_bhs_batch_two_acks_aa_ae_err3_v2.5_cr.hl7", {}, {}},
      {"synthetic/captures/messages_each_followed_by_ack_vt_fs_cr.hl7",
       {{1, "MSG00002"}, {3, "VND0001"}},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // Once the corpus is there, each listed file must be in it, so a renamed file fails here
    // instead of being passed over.
    ASSERT_TRUE(std::filesystem::exists(kCorpus / c.file));
    SplitResult got = SplitBatch(readFile(kCorpus / c.file));
    std::vector<std::pair<int64_t, std::string>> ids;
    for (const Message& m : got.messages) ids.emplace_back(m.Index, m.ControlID);
    EXPECT_EQ(ids, c.messages);
    EXPECT_EQ(rejectedLines(got), c.rejected);
  }
}

// ---- The streaming reader splits as SplitBatch does ----

// Where each block's bytes stand, ACKs included, as "index kind offset size".
std::string placeOf(const hl7::Block& b) {
  // Leaves out reason and text, which the callers compare separately. The offset and the size show
  // whether two readers cut at the same bytes even where the resulting messages look alike.
  return Sprintf("%d %d %d %d", b.Index, static_cast<int>(b.Kind), b.Offset, b.Size);
}

std::vector<std::string> wholePlaces(std::string_view data) {
  std::vector<std::string> out;
  // The text is not needed for places, so none is built. The setting for acknowledgements is left
  // at its default, as it is in streamed; the two must agree, or the lists of places would differ
  // by the ACK blocks.
  hl7::BlockReader reader(data, {.text = hl7::TextForm::kNone});
  for (hl7::Block b; reader.Next(b);) out.push_back(placeOf(b));
  return out;
}

// What a stream reads from `path` in reads of `readSize` bytes, gathered as SplitBatch gives
// it, each block's raw bytes checked against the input where they stand and their places
// against those the whole input gives.
SplitResult streamed(const std::string& path, std::string_view data, size_t readSize,
                     uint64_t maxRefusedBytes = hl7::BlockOptions{}.maxRefusedBytes) {
  SplitResult out;
  std::vector<std::string> places;
  hl7::BlockStream stream({path}, -1,
                          {.blocks = {.maxRefusedBytes = maxRefusedBytes}, .readSize = readSize});
  hl7::StreamBlock b;
  for (;;) {
    // Three outcomes are told apart: an error, which is recorded as a failure and ends the loop,
    // false after the last block, and true with a block in b. What was read before an error is
    // still compared at the end.
    platform::ErrorOr<bool> more = stream.Next(b);
    EXPECT_TRUE(more.has_value()) << (more ? "" : more.error().text());
    if (!more || !*more) break;
    // The raw bytes are compared only where the stream still holds them. Offset and size are
    // checked for every block through its place.
    if (b.RawHeld) {
      EXPECT_EQ(data.substr(b.Offset, b.Size), b.Raw);
    }
    // Recorded before acknowledgements are passed over, so their places are compared too, although
    // SplitBatch's result has no entry for them.
    places.push_back(placeOf(b));
    if (b.Kind == hl7::BlockKind::kAck) continue;
    if (b.Kind == hl7::BlockKind::kRefused) {
      out.rejected.push_back({.Index = b.Index, .Reason = std::string(b.Reason)});
    } else {
      // Copied, because b is filled again by the next round.
      out.messages.push_back({.Index = b.Index,
                              .ControlID = std::string(b.ControlID),
                              .Message = std::string(b.Text)});
    }
  }
  EXPECT_EQ(places, wholePlaces(data));
  return out;
}

TEST(BlockStream, SplitsTheCorporaAsSplitBatchInReadsOfAnySize) {
  std::vector<std::filesystem::path> files;
  for (const std::filesystem::path& dir :
       {kCorpus, std::filesystem::path(TRELLAN_SOURCE_DIR) / "fuzz/corpus/split"}) {
    // Either directory may be missing, but the assertion below wants at least one file from the
    // two together.
    if (!std::filesystem::is_directory(dir)) continue;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
      if (entry.is_regular_file() && entry.path().extension() != ".md") {
        files.push_back(entry.path());
      }
    }
  }
  ASSERT_FALSE(files.empty());
  for (const std::filesystem::path& file : files) {
    SCOPED_TRACE(file.string());
    std::string data = readFile(file);
    SplitResult want = SplitBatch(data);
    // The small sizes put the end of a read inside CR LF pairs, byte-order marks and segment
    // names, at every possible position for size 1. At 4093, just short of 4096, the ends of reads
    // drift against any power of two. The last size, 1 MiB, takes a smaller file in one go.
    for (size_t readSize :
         {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{64}, size_t{4093}, size_t{1} << 20}) {
      SCOPED_TRACE(readSize);
      SplitResult got = streamed(file.string(), data, readSize);
      EXPECT_EQ(messageLines(got), messageLines(want));
      EXPECT_EQ(rejectedLines(got), rejectedLines(want));
      // Holding no refused bytes and no unfinished line outside a message changes nothing.
      if (readSize < 3) continue;  // kept short: reads of 3 bytes leave every line unfinished
      // The 0 is the limit on refused bytes that are held. Blocks, reasons and places must come
      // out the same, and only the comparison of raw bytes may drop out.
      got = streamed(file.string(), data, readSize, 0);
      EXPECT_EQ(messageLines(got), messageLines(want));
      EXPECT_EQ(rejectedLines(got), rejectedLines(want));
    }
  }
}

TEST(BlockStream, SplitsGeneratedInputAsSplitBatchInReadsOfAnySize) {
  std::mt19937 rng(20270104);
  for (int i = 0; i < 400; i++) {
    std::string input = (i % 2 == 0) ? generatedInput(rng) : generatedBytes(rng);
    const std::string file = testkit::WriteTempFile("streamed.hl7", input);
    SplitResult want = SplitBatch(input);
    // Reads of 1 to 13 bytes, shorter than the MSH lines that msh() makes, so a header of that
    // kind always spans several reads.
    size_t readSize = 1 + rng() % 13;
    // The limit on held refused bytes goes round 0, 5 and 1 MiB. As the generators alternate by
    // twos and the limits by threes, six rounds in a row bring each limit together with each
    // generator.
    SplitResult got = streamed(file, input, readSize, i % 3 == 0 ? 0 : i % 3 == 1 ? 5 : 1 << 20);
    if (messageLines(got) != messageLines(want) || rejectedLines(got) != rejectedLines(want)) {
      SCOPED_TRACE(Quote(input));
      // The read size is traced along with the input, since both are needed to repeat the failure.
      SCOPED_TRACE(readSize);
      EXPECT_EQ(messageLines(got), messageLines(want));
      EXPECT_EQ(rejectedLines(got), rejectedLines(want));
      return;  // one readable failure is enough
    }
  }
}

}  // namespace
}  // namespace trellan
