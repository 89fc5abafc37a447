/*
 * Checks the HL7 helpers by calling each with fixed input and comparing the exact text or fields
 * it gives back, mostly from tables whose rows run under a SCOPED_TRACE that tells a failing row
 * from the rest. ACK checks build up in layers: single fields and ERR summaries first, then whole
 * payloads through ParseAck, then the verdict that Classify draws from them. The control ID tests
 * read IDs back as numbers, because the generator behind them is one process-wide counter that
 * each call moves on. Sample messages are compared whole or split into segments, at fixed times,
 * so no expected text depends on the wall clock.
 */
#include "tools/trellan/hl7.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/text.h"

namespace trellan {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

// The largest control number. idNumber uses it as its overflow bound, and the death test uses it
// to exhaust the generator.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
// 2026-01-01T00:00:00Z and 2100-01-01T00:00:00Z in nanoseconds since 1970.
constexpr int64_t kNanos2026 = 1767225600LL * 1000000000LL;
constexpr int64_t kNanos2100 = 4102444800LL * 1000000000LL;

// Goes through operator<<, so a value outside the enum gives a readable trace too.
std::string str(Status s) {
  std::ostringstream os;
  os << s;
  return os.str();
}

// ---- Records ----

TEST(Outcome, OKOnlyForAcceptedAndCommitAccepted) {
  struct Case {
    Status status;
    bool ok;
  };
  // The last two rows hold values without an enumerator. Status has a fixed underlying type of
  // int, so the casts are well defined, and OK() must come out false for them as it tests for two
  // values by name.
  const Case cases[] = {{Status::Accepted, true},        {Status::CommitAccepted, true},
                        {Status::Negative, false},       {Status::Uncertain, false},
                        {Status::NotSent, false},        {static_cast<Status>(7), false},
                        {static_cast<Status>(-1), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(str(c.status));
    Outcome o{.Status = c.status, .Text = "x"};
    EXPECT_EQ(o.OK(), c.ok);
  }
}

TEST(Status, PrintsItsName) {
  EXPECT_EQ(str(Status::Accepted), "Accepted");
  EXPECT_EQ(str(Status::NotSent), "NotSent");
  // No case of the switch matches 7, so the output comes from the fallback after it, which prints
  // the number.
  EXPECT_EQ(str(static_cast<Status>(7)), "Status(7)");
}

TEST(Uncertain, PrefixesTheReasonAndLeavesTheRestEmpty) {
  // The empty reason shows that the prefix stands on its own, with its trailing space kept.
  for (std::string_view reason : {"no ACK within 5s", ""}) {
    SCOPED_TRACE(reason);
    Outcome o = uncertain(reason);
    EXPECT_EQ(o.Status, Status::Uncertain);
    EXPECT_EQ(o.Text, "delivery uncertain: " + std::string(reason));
    EXPECT_EQ(o.Code, "");
    EXPECT_EQ(o.Err, "");
    EXPECT_FALSE(o.Desynced);
    EXPECT_FALSE(o.OK());
  }
}

TEST(Frame, WrapsTheMessageInVtFsCr) {
  EXPECT_EQ(Frame("MSH|^~\\&|A\r"), "\x0bMSH|^~\\&|A\r\x1c\r");
  EXPECT_EQ(Frame(""), "\x0b\x1c\r");
  // 100000 bytes of message must give 100003: one byte in front and two behind.
  std::string big(100000, 'x');
  EXPECT_EQ(Frame(big).size(), big.size() + 3);
}

TEST(Itoa, WritesPlainDecimal) {
  EXPECT_EQ(itoa(0), "0");
  EXPECT_EQ(itoa(-42), "-42");
  // The smallest int64_t has no positive counterpart, so a conversion that negated it first would
  // overflow.
  EXPECT_EQ(itoa(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
}

TEST(Visible, NamesTheFramingBytes) {
  // The line break comes after the name of each CR and LF, also after the CR that ends the frame;
  // VT and FS get none.
  EXPECT_EQ(Visible("\x0bMSH|x\rMSA|AA\n\x1c\r"), "<VT>MSH|x<CR>\nMSA|AA<LF>\n<FS><CR>\n");
  EXPECT_EQ(Visible("plain \t text"), "plain \t text");
  EXPECT_EQ(Visible(""), "");
}

TEST(Visible, NamesEveryOtherControlByte) {
  // The length 19 is passed because the text ends in a NUL byte; without it the string would stop
  // before that byte and <NUL> would not be tested. A change to the literal needs a new count.
  EXPECT_EQ(Visible(std::string("MSA|AA|X|\x1b[2K\rok\x07\x7f\0", 19)),
            "MSA|AA|X|<ESC>[2K<CR>\nok<BEL><DEL><NUL>");
  // The two bytes of the accented letter are above 0x7F and must pass unchanged. Where char is
  // signed they are negative, so a plain signed comparison with 0x20 would take them for control
  // bytes.
  EXPECT_EQ(Visible("caf\xc3\xa9\t\x01"), "caf\xc3\xa9\t<SOH>");
}

// ---- ACK parsing ----

TEST(IsLineBreak, OnlyCrAndLf) {
  // The counter is an int because a char cannot hold 256, so a loop over a char would not end.
  for (int b = 0; b < 256; b++) {
    char c = static_cast<char>(b);
    EXPECT_EQ(isLineBreak(c), c == '\r' || c == '\n') << b;
  }
}

TEST(FieldAt, TrimsThePieceOrGivesEmpty) {
  // The bytes C2 A0 are a no-break space in UTF-8, so the trimming has to know Unicode blanks and
  // not just ASCII ones.
  std::vector<std::string_view> pieces = {"MSA", " aa\t", "\xc2\xa0MS1\xc2\xa0", ""};
  EXPECT_EQ(fieldAt(pieces, 0), "MSA");
  EXPECT_EQ(fieldAt(pieces, 1), "aa");
  EXPECT_EQ(fieldAt(pieces, 2), "MS1");
  EXPECT_EQ(fieldAt(pieces, 3), "");
  // Position 4 is one past the last piece. It gives the same empty text as the blank piece 3, so
  // callers cannot tell a missing field from an empty one.
  EXPECT_EQ(fieldAt(pieces, 4), "");
  EXPECT_EQ(fieldAt({}, 0), "");
}

TEST(ErrSummary, SummarisesErr3AndErr8OrErr1) {
  struct Case {
    const char* name;
    std::string line;
    std::string component;
    std::string want;
  };
  // A non-empty ERR-3 decides the form, even when it holds separators alone: "^^" with ERR-8 "M"
  // gives ": M", and ERR-1 is not read. In "^Text" the first component is empty but the joining
  // space stays, hence " Text". ERR-8 is left out when ERR-1 is used. Some literals are cut after
  // \xa0 because a following "B" or "d" is a hex digit and would be read as part of the escape.
  const Case cases[] = {
      {"code, text and user message",
       "ERR|||207^Application internal error^HL70357|||||Patient not found", "^",
       "207 Application internal error: Patient not found"},
      {"one component, empty ERR-8", "ERR|||207|||||", "^", "207"},
      {"empty first component", "ERR|||^Text", "^", " Text"},
      {"blank second component", "ERR|||207^ \t ^HL70357", "^", "207"},
      {"separators only with user message", "ERR|||^^|||||M", "^", ": M"},
      {"separators only", "ERR|||^^", "^", ""},
      {"blank ERR-3 falls back to ERR-1", "ERR|PID^3| |  \t |||||ignored", "^", "PID 3"},
      {"ERR-1 with components and subcomponents",
       "ERR|MSH^1^9^207&Unsupported message type&HL70357", "^",
       "MSH 1 9 207 Unsupported message type HL70357"},
      {"ERR-1 with runs of blanks",
       "ERR| a ^^ b\t&&c\xc2\xa0\xc2\xa0"
       "d ",
       "^", "a b c d"},
      {"ERR-1 only, fewer than four pieces", "ERR|PID^5", "^", "PID 5"},
      {"invalid byte is not a blank",
       "ERR|A\xa0"
       "B",
       "^",
       "A\xa0"
       "B"},
      {"other component separator in ERR-3", "ERR|||207$two^x", "$", "207 two^x"},
      {"other component separator in ERR-1", "ERR|A$B^C&D", "$", "A B^C D"},
      {"ERR alone", "ERR", "^", ""},
      {"empty fields", "ERR|||||||||", "^", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Piece 0 is the segment name, so the index of a piece equals its field number: ERR-3 is piece
    // 3. The pieces are views into c.line, which outlives the call.
    EXPECT_EQ(errSummary(platform::SplitAll(c.line, '|'), c.component, fieldAt), c.want);
  }
}

TEST(ErrSummary, ReadsFieldsThroughTheGivenGetter) {
  // The lambda captures nothing, which is what lets it convert to the plain function pointer
  // FieldGetter.
  FieldGetter raw = [](const std::vector<std::string_view>& pieces, size_t pos) {
    return pos < pieces.size() ? std::string(pieces[pos]) : std::string();
  };
  std::vector<std::string_view> pieces = platform::SplitAll("ERR||| 207 ", '|');
  EXPECT_EQ(errSummary(pieces, "^", raw), "207");  // components are trimmed all the same
  pieces = platform::SplitAll("ERR|||207|||||  M", '|');
  // ERR-8 is appended just as the getter returns it. The two blanks of "  M" follow the blank of
  // ": ", which makes three.
  EXPECT_EQ(errSummary(pieces, "^", raw), "207:   M");
}

TEST(ParseAck, ReadsMsaAndErr) {
  struct Case {
    const char* name;
    std::string payload;
    // The rows fill this by position: HasMSA, Code, ControlID, Text, Err. A new member in the
    // middle of Ack would shift them.
    Ack want;
  };
  // ParseAck looks through all lines for the header before it reads MSA or ERR, so an MSH line
  // after the MSA still sets the separators. Segment names are matched by their first three bytes,
  // so "MSAX|AE" counts as an MSA. With "MSH#" there is no fifth byte and the component separator
  // stays '^', which turns "x^y$z" into "x y$z". Under a '#' header "MSA|AA|MS1" is a single
  // piece: HasMSA is true and the fields are empty.
  const Case cases[] = {
      {"empty", "", {}},
      {"only line breaks", "\r\n\r\r\n\n", {}},
      {"header without MSA", "MSH|^~\\&|R|F\r", {}},
      {"plain ACK",
       "MSH|^~\\&|R|F|T|F|20260101||ACK|A1|P|2.5.1\rMSA|AA|MS1|fine\r",
       {true, "AA", "MS1", "fine", ""}},
      {"blanks and lower case", "MSA| aa | MS1 \t|\r", {true, "AA", "MS1", "", ""}},
      {"unicode blanks",
       "MSA|\xc2\xa0"
       "ca\xc2\x85|MS1\xe3\x80\x80|  hi \r",
       {true, "CA", "MS1", "hi", ""}},
      {"LF and CR LF line ends", "MSH|^~\\&\r\nMSA|CE|MS3\n\n", {true, "CE", "MS3", "", ""}},
      {"indented with space, TAB and VT", " \t\vMSA|AA|MS1\r", {true, "AA", "MS1", "", ""}},
      {"indented with FF", "\fMSA|AA|MS1\r", {}},
      {"just MSA", "MSA", {true, "", "", "", ""}},
      {"MSA followed by a letter", "MSAX|AE|MS2|bad|more\r", {true, "AE", "MS2", "bad", ""}},
      {"first MSA wins even when empty", "MSA\rMSA|AA|MS1|x\r", {true, "", "", "", ""}},
      {"lower-case segment names", "msa|AA|MS1\rerr|||207\r", {}},
      {"header with # and $",
       "MSH#$~\\&#R\rMSA#AA#MS1#fine\rERR###207$Internal$HL70357#####Patient\r",
       {true, "AA", "MS1", "fine", "207 Internal: Patient"}},
      {"MSA written with | under a # header", "MSH#$~\\&\rMSA|AA|MS1\r", {true, "", "", "", ""}},
      {"header of four bytes", "MSH#\rMSA#AA#MS1\rERR###x^y$z\r", {true, "AA", "MS1", "", "x y$z"}},
      {"indented header of four bytes", "\t MSH#\rERR###x^y\r", {false, "", "", "", "x y"}},
      {"header with a VT as fifth byte", "MSH#\v\rERR###x\vy\r", {false, "", "", "", "x y"}},
      {"MSH lines without a field separator",
       "MSHX#$\rMSH1#$\rMSH #$\rMSH\t#\rMSH\v#\rMSH\f#\rMSH\rMSA|AA|MS1\rERR|||a^b\r",
       {true, "AA", "MS1", "", "a b"}},
      {"walk goes on after a passed-over MSH",
       "MSH\rMSH#$\rMSA#AA#MS1\r",
       {true, "AA", "MS1", "", ""}},
      {"later MSH line plays no part",
       "MSH|^\rMSH#$\rMSA|AA|MS1\rMSA#AE#MS2\r",
       {true, "AA", "MS1", "", ""}},
      {"header after the MSA line", "MSA#AR#MS4\rMSH#$\r", {true, "AR", "MS4", "", ""}},
      {"ERR before MSA", "ERR|||207^Error\rMSA|AE|MS1\r", {true, "AE", "MS1", "", "207 Error"}},
      {"first non-empty ERR summary wins",
       "ERR\rERR||||\rERR|||E1\rERR|||E2\rMSA|AE|MS1",
       {true, "AE", "MS1", "", "E1"}},
      {"ERR without MSA", "ERR|||207\r", {false, "", "", "", "207"}},
      {"ERR followed by a letter", "ERRX|||207\r", {false, "", "", "", "207"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ack got = ParseAck(c.payload);
    EXPECT_EQ(got.HasMSA, c.want.HasMSA);
    EXPECT_EQ(got.Code, c.want.Code);
    EXPECT_EQ(got.ControlID, c.want.ControlID);
    EXPECT_EQ(got.Text, c.want.Text);
    EXPECT_EQ(got.Err, c.want.Err);
  }
}

TEST(ParseAck, OwnsItsTexts) {
  std::string payload = "MSA|AA|MS1|fine\rERR|||207\r";
  Ack got = ParseAck(payload);
  // The new contents have the same length, so they overwrite the old bytes in place. Had Ack kept
  // views into the payload, its texts would now read as x's.
  payload.assign(payload.size(), 'x');
  EXPECT_EQ(got.ControlID, "MS1");
  EXPECT_EQ(got.Text, "fine");
  EXPECT_EQ(got.Err, "207");
}

TEST(ParseAck, ReadsLinesOfMillionsOfEmptyFields) {
  // Pieces past MSA-3 and ERR-8 are never read, however many there are.
  std::string payload = "MSA|aa| ID |text" + std::string(size_t{8} << 20, '|') + "\r" +
                        "ERR|||207^Internal^HL70357|E||||Not found" + std::string(1 << 20, '|') +
                        "\r" + std::string(1 << 20, '\r') + "MSA|AE|other\r";
  Ack got = ParseAck(payload);
  EXPECT_TRUE(got.HasMSA);
  EXPECT_EQ(got.Code, "AA");
  EXPECT_EQ(got.ControlID, "ID");
  // MSA-3 is the last piece taken and must itself end at the next '|', so none of the eight
  // million separators behind it end up in the text.
  EXPECT_EQ(got.Text, "text");
  EXPECT_EQ(got.Err, "207 Internal: Not found");
  // A field that is present but empty and a field that is absent read alike: the first line has
  // four pieces, the second three.
  EXPECT_EQ(ParseAck("MSA|AA|ID|").Text, "");
  EXPECT_EQ(ParseAck("MSA|AA|ID").Text, "");
  EXPECT_EQ(ParseAck("MSA||").ControlID, "");
}

// ---- ACK classification ----

// An ACK payload with a header, an MSA line and optional further lines.
std::string ack(std::string_view msa, std::string_view more = "") {
  // The header sets '|' and '^' as separators. `more` gets no CR of its own, which ParseAck
  // accepts, since the end of the payload also ends a line.
  return "MSH|^~\\&|RCV|FAC|TRELLAN|DEMOCLINIC|20260101000000||ACK^A01^ACK|A1|P|2.5.1\r" +
         std::string(msa) + "\r" + std::string(more);
}

// Written out again because the sentence in hl7.cc sits in an unnamed namespace and cannot be
// reached from here. Both copies have to change together.
constexpr const char* kCommit =
    "commit ACK: the receiver has the message; it does not say what the application did";
constexpr const char* kNoMsa = "delivery uncertain: the ACK has no MSA segment";
constexpr const char* kUnknownCode = "delivery uncertain: the ACK code in MSA-1 is not recognised";
// Five separators follow ERR-3, which puts the last text in ERR-8, the part after the colon in
// kErrSummary.
constexpr const char* kErrLine = "ERR|||207^Application internal error|||||Patient not found";
constexpr const char* kErrSummary = "207 Application internal error: Patient not found";

TEST(Classify, JudgesTheAckAgainstTheSentControlId) {
  struct Case {
    const char* name;
    std::string payload;
    std::string sent;
    Outcome want;
  };
  // The rows follow the order of the checks in Classify: a missing MSA, an unknown code, a foreign
  // control ID, then the verdict by code. The earlier check wins, so code AX with ID MS9 is
  // reported as an unknown code and is not Desynced. Code stays empty until it is recognised, and
  // a mismatch keeps Code but drops Err. The received ID is trimmed and the sent one is not, so "
  // MS1" does not match MS1, while an empty sent ID matches an absent MSA-2.
  const Case cases[] = {
      {"empty payload", "", "MS1", {.Status = Status::Uncertain, .Text = kNoMsa}},
      {"header without MSA", ack("EVN|A01"), "MS1", {.Status = Status::Uncertain, .Text = kNoMsa}},
      {"lower-case AA without MSA-3",
       ack("MSA|aa|MS1"),
       "MS1",
       {.Status = Status::Accepted, .Code = "AA", .Text = "Message accepted"}},
      {"AA with MSA-3",
       ack("MSA|AA|MS1|Stored as 42"),
       "MS1",
       {.Status = Status::Accepted, .Code = "AA", .Text = "Stored as 42"}},
      {"AA with a warning",
       ack("MSA|AA|MS1", kErrLine),
       "MS1",
       {.Status = Status::Accepted, .Code = "AA", .Text = "Message accepted", .Err = kErrSummary}},
      {"CA without MSA-3",
       ack("MSA|CA|MS1"),
       "MS1",
       {.Status = Status::CommitAccepted, .Code = "CA", .Text = kCommit}},
      {"CA with MSA-3",
       ack("MSA|CA|MS1|Queued"),
       "MS1",
       {.Status = Status::CommitAccepted,
        .Code = "CA",
        .Text = std::string("Queued (") + kCommit + ")"}},
      {"AE without MSA-3 with ERR",
       ack("MSA|AE|MS1", kErrLine),
       "MS1",
       {.Status = Status::Negative,
        .Code = "AE",
        .Text = std::string(ackCodeText("AE")),
        .Err = kErrSummary}},
      {"AR with MSA-3",
       ack("MSA|AR|MS1|Unknown patient"),
       "MS1",
       {.Status = Status::Negative, .Code = "AR", .Text = "Unknown patient"}},
      {"CE",
       ack("MSA|ce|MS1"),
       "MS1",
       {.Status = Status::Negative, .Code = "CE", .Text = std::string(ackCodeText("CE"))}},
      {"CR",
       ack("MSA|CR|MS1"),
       "MS1",
       {.Status = Status::Negative, .Code = "CR", .Text = std::string(ackCodeText("CR"))}},
      {"empty code",
       ack("MSA||MS1", kErrLine),
       "MS1",
       {.Status = Status::Uncertain, .Text = kUnknownCode}},
      {"one letter", ack("MSA|A|MS1"), "MS1", {.Status = Status::Uncertain, .Text = kUnknownCode}},
      {"three letters",
       ack("MSA|AAA|MS1"),
       "MS1",
       {.Status = Status::Uncertain, .Text = kUnknownCode}},
      {"other two letters",
       ack("MSA|AX|MS1", kErrLine),
       "MS1",
       {.Status = Status::Uncertain, .Text = kUnknownCode}},
      {"unknown code and foreign control id",
       ack("MSA|AX|MS9"),
       "MS1",
       {.Status = Status::Uncertain, .Text = kUnknownCode}},
      {"control id differing in case",
       ack("MSA|AA|ms1"),
       "MS1",
       {.Status = Status::Uncertain,
        .Code = "AA",
        .Text = "delivery uncertain: ACK AA names control id ms1, but the message sent was MS1",
        .Desynced = true}},
      {"no MSA-2",
       ack("MSA|AE"),
       "MS1",
       {.Status = Status::Uncertain,
        .Code = "AE",
        .Text = "delivery uncertain: ACK AE names control id (empty), but the message sent was MS1",
        .Desynced = true}},
      {"mismatch drops ERR",
       ack("MSA|AE|MS2", kErrLine),
       "MS1",
       {.Status = Status::Uncertain,
        .Code = "AE",
        .Text = "delivery uncertain: ACK AE names control id MS2, but the message sent was MS1",
        .Desynced = true}},
      {"sent id taken as passed",
       ack("MSA|AA|MS1"),
       " MS1",
       {.Status = Status::Uncertain,
        .Code = "AA",
        .Text = "delivery uncertain: ACK AA names control id MS1, but the message sent was  MS1",
        .Desynced = true}},
      {"blanks around MSA-2",
       ack("MSA|AA| \tMS1 "),
       "MS1",
       {.Status = Status::Accepted, .Code = "AA", .Text = "Message accepted"}},
      {"empty sent id and no MSA-2",
       ack("MSA|CR"),
       "",
       {.Status = Status::Negative, .Code = "CR", .Text = std::string(ackCodeText("CR"))}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome got = Classify(c.payload, c.sent);
    EXPECT_EQ(got.Status, c.want.Status);
    EXPECT_EQ(got.Code, c.want.Code);
    EXPECT_EQ(got.Text, c.want.Text);
    EXPECT_EQ(got.Err, c.want.Err);
    EXPECT_EQ(got.Desynced, c.want.Desynced);
  }
}

// ---- Control IDs ----

// The number behind a control ID, read back as base 36; -1 when it is not one.
int64_t idNumber(std::string_view id) {
  // "MS" alone has no digits, so three characters are the least an ID can have.
  if (id.size() < 3 || !id.starts_with("MS")) return -1;
  int64_t n = 0;
  for (char c : id.substr(2)) {
    // Lower-case letters and the '-' of a negative number map to -1, so an ID such as MS-1 is not
    // read back.
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'Z' ? c - 'A' + 10 : -1;
    // Tested before the multiplication, so n * 36 + d cannot pass kMax. At the last digit of kMax,
    // n is 256204778801521550 and d is 7; (kMax - 7) / 36 is that same number, so it is let
    // through, while a last digit of 8 would be refused.
    if (d < 0 || n > (kMax - d) / 36) return -1;
    n = n * 36 + d;
  }
  return n;
}

TEST(ControlIDText, WritesBase36UpperCase) {
  struct Case {
    int64_t n;
    std::string want;
  };
  // 35 is the last one-digit number and 36 the first with two. The smallest int64_t has a
  // magnitude one above kMax, so its text ends in 8 where that of kMax ends in 7; it comes out
  // whole because the magnitude is taken as unsigned.
  const Case cases[] = {
      {kNanos2026, "MSDFCT6WW35S00"},
      {kNanos2026 + 1, "MSDFCT6WW35S01"},
      {0, "MS0"},
      {35, "MSZ"},
      {36, "MS10"},
      {kMax, "MS1Y2P0IJ32E8E7"},
      {-1, "MS-1"},
      {std::numeric_limits<int64_t>::min(), "MS-1Y2P0IJ32E8E8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(controlIDText(c.n), c.want);
  }
}

TEST(ControlIDText, HasTwelveDigitsFrom1974To2120) {
  // 1974-03-05 and 2120-02-25, each at midnight UTC.
  for (int64_t seconds : {131673600LL, 4738262400LL}) {
    SCOPED_TRACE(seconds);
    // 14 characters are "MS" and 12 digits, which holds for numbers from 36^11 up to but not
    // including 36^12. In nanoseconds that range starts on 1974-03-04 and ends on 2120-02-26, so
    // the two dates lie just inside it.
    EXPECT_EQ(controlIDText(seconds * 1000000000LL).size(), 14u);
  }
}

// The generator's state is shared by every test in the process, so these tests work with
// clock values late in this century (the IDs keep their 14 characters) and compare with the
// first ID they get rather than with fixed texts.
TEST(NewControlIDAt, CountsOnFromTheLastNumber) {
  // The result may lie above the clock value given if an earlier test has already pushed the
  // counter further, hence the check with GE and the comparisons relative to `first`.
  int64_t first = idNumber(newControlIDAt(kNanos2100));
  ASSERT_GE(first, kNanos2100);
  EXPECT_EQ(idNumber(newControlIDAt(kNanos2100)), first + 1) << "same clock value";
  EXPECT_EQ(idNumber(newControlIDAt(first + 1 - 3600 * 1000000000LL)), first + 2)
      << "clock set back an hour";
  // The last number is first + 2 here, equal to the clock. Equal does not count as ahead, so the
  // counter steps on by one instead of handing out the same number twice.
  EXPECT_EQ(idNumber(newControlIDAt(first + 2)), first + 3) << "clock at the last number";
  // Here the clock is ahead of the last number, first + 3, so its value is taken as it is and the
  // numbers between are skipped.
  EXPECT_EQ(idNumber(newControlIDAt(first + 1000000)), first + 1000000) << "clock overtakes";
  std::string beforeEpoch = newControlIDAt(-kNanos2026);
  EXPECT_EQ(idNumber(beforeEpoch), first + 1000001) << "clock before 1970";
  EXPECT_EQ(beforeEpoch.size(), 14u);
}

// The first call moves the counter to the largest number; the second, with the same clock, and the
// third, with an older one, must both get that number again instead of a wrapped negative one. The
// child reports through its exit code, and _Exit ends it without running exit handlers or static
// destructors. GoogleTest runs suites whose name ends in DeathTest ahead of the others, before the
// test below starts its threads.
TEST(NewControlIDAtDeathTest, StaysAtTheLargestNumber) {
  // In a child process, so the exhausted generator does not outlive this test.
  EXPECT_EXIT(
      {
        bool ok = newControlIDAt(kMax) == "MS1Y2P0IJ32E8E7" &&
                  newControlIDAt(kMax) == "MS1Y2P0IJ32E8E7" &&
                  newControlIDAt(kNanos2026) == "MS1Y2P0IJ32E8E7";
        std::_Exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// Uses the clock and unit of NewControlNumber, so its values can be compared directly with the
// numbers behind the IDs.
int64_t wallNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             system_clock::now().time_since_epoch())
      .count();
}

TEST(NewControlID, StrictlyIncreasesAndNeverLagsTheClock) {
  int64_t last = -1;
  for (int i = 0; i < 20000; i++) {
    // Read ahead of the call, so it is a lower bound for the new number. The bound also holds
    // after the tests that push the counter to 2100: the IDs then go up by one per call, far ahead
    // of the clock.
    int64_t before = wallNanos();
    std::string id = NewControlID();
    int64_t n = idNumber(id);
    ASSERT_GT(n, last) << id;
    ASSERT_GE(n, before) << id;
    last = n;
  }
}

TEST(NewControlID, NeverRepeatsAcrossThreads) {
  constexpr int kThreads = 4;
  constexpr int kCalls = 5000;
  // Sized before the threads start and not resized afterwards, so each thread appends to an
  // element of its own and needs no lock.
  std::vector<std::vector<std::string>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    // `t` is captured by value because the loop changes it while the thread runs; `ids` is
    // captured by reference and outlives the threads, which are joined below.
    threads.emplace_back([&ids, t] {
      for (int i = 0; i < kCalls; i++) ids[t].push_back(NewControlID());
    });
  }
  for (std::thread& th : threads) th.join();
  std::set<std::string> all;
  for (const std::vector<std::string>& seq : ids) {
    for (size_t i = 1; i < seq.size(); i++) {
      // Within one thread the order of calls is known, so the numbers must rise. Between threads
      // no order is fixed, and there the set below checks only that they differ.
      ASSERT_GT(idNumber(seq[i]), idNumber(seq[i - 1])) << seq[i];
    }
    all.insert(seq.begin(), seq.end());
  }
  // The set drops duplicates, so a single repeated ID would leave fewer than 4 * 5000 = 20000
  // entries.
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kCalls));
}

TEST(RewriteControlID, ReplacesOnlyMsh10) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // MSH-1 is the field separator itself, so MSH-10 is piece 9 and ten pieces are just enough. The
  // whole piece is replaced, with its blanks and components, while the same text in PID stays.
  // Only a CR ends the segment: in the last row the LF and the "|x" after it still belong to MSH
  // and are copied through.
  const Case cases[] = {
      {"components in the old value",
       "MSH|^~\\&|A|B|C|D|20260101||ADT^A01|OLD^X|P|2.5.1\rPID|1||X|OLD^X\r\rPV1|1\r",
       "MSH|^~\\&|A|B|C|D|20260101||ADT^A01|NEW1|P|2.5.1\rPID|1||X|OLD^X\r\rPV1|1\r"},
      {"hash field separator", "MSH#^~\\&#A#B#C#D#2026##ADT^A01# OLD #P\rPID#1\r",
       "MSH#^~\\&#A#B#C#D#2026##ADT^A01#NEW1#P\rPID#1\r"},
      {"no CR at all", "MSH|^~\\&|||||||ADT^A01|OLD|P", "MSH|^~\\&|||||||ADT^A01|NEW1|P"},
      {"exactly ten pieces", "MSH|^~\\&|||||||ADT^A01|OLD\r", "MSH|^~\\&|||||||ADT^A01|NEW1\r"},
      {"empty MSH-10", "MSH|^~\\&|||||||ADT^A01||P\n|x\r", "MSH|^~\\&|||||||ADT^A01|NEW1|P\n|x\r"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ErrorOr<std::string> got = RewriteControlID(c.in, "NEW1");
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(RewriteControlID, FailsWithoutMshOrMsh10) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const std::string noMsh = "the message has no MSH segment";
  const std::string noMsh10 = "the MSH segment has no MSH-10";
  // Unlike ParseAck, the rewrite skips no blanks in front of MSH and looks at the first segment
  // alone, so a later MSH does not help. In the MSH-9 row the header has nine pieces; the many
  // separators of the PID line after the CR must not be counted towards the ten.
  const Case cases[] = {
      {"PID first", "PID|1\rMSH|^~\\&|||||||A|B\r", noMsh},
      {"space before MSH", " MSH|^~\\&|||||||A|B\r", noMsh},
      {"MSH alone", "MSH\rPID|1\r", noMsh},
      {"MSH and a letter", "MSHA|^~\\&|||||||A|B\r", noMsh},
      {"MSH and a TAB", "MSH\t^~\\&\t\t\t\t\t\t\tA\tB\r", noMsh},
      {"lower case", "msh|^~\\&|||||||A|B\r", noMsh},
      {"shorter than three bytes", "MS", noMsh},
      {"empty", "", noMsh},
      {"ends after MSH-9", "MSH|^~\\&|||||||ADT^A01\rPID|1|||||||||x|y\r", noMsh10},
      {"field separator only", "MSH|", noMsh10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ErrorOr<std::string> got = RewriteControlID(c.in, "NEW1");
    // Has to stop the test on failure, because error() may be read only when there is no value.
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), c.want);
  }
}

// ---- Sample messages ----

const system_clock::time_point k2026At0030 =
    system_clock::time_point(std::chrono::nanoseconds(kNanos2026)) + 30min;

TEST(BuildSample, MakesTheAdtA01Message) {
  ErrorOr<std::string> got = BuildSample("ADT^A01", "MS123", k2026At0030 + 59s + 999ms);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  // Compared as one text, so field positions, separators and the closing CR are all pinned. The
  // time given is 00:30:59.999 and both timestamps end in 3059, with the fraction cut off.
  EXPECT_EQ(*got,
            "MSH|^~\\&|TRELLAN|DEMOCLINIC|QUORVEL|QUORVEL|20260101003059||ADT^A01^ADT_A01|MS123"
            "|T|2.5.1\r"
            "EVN|A01|20260101003059\r"
            "PID|1||TEST000123^^^DEMOCLINIC^MR||TESTPATIENT^SYNTHETIC^A||19800101|U|||"
            "123 TEST ST^^SPRINGFIELD^ZZ^00000||5550000000\r"
            "PV1|1|I|4W^401^A^DEMOCLINIC||||1234^TESTDOC^ALPHA\r");
}

TEST(BuildSample, MakesTheOruR01Message) {
  ErrorOr<std::string> got = BuildSample("ORU^R01", "MS9", k2026At0030);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  // This type has no EVN or PV1. Its timestamp stands in MSH-7 and again in OBR-7.
  EXPECT_EQ(*got,
            "MSH|^~\\&|TRELLAN|DEMOCLINIC|QUORVEL|QUORVEL|20260101003000||ORU^R01^ORU_R01|MS9"
            "|T|2.5.1\r"
            "PID|1||TEST000123^^^DEMOCLINIC^MR||TESTPATIENT^SYNTHETIC^A||19800101|U|||"
            "123 TEST ST^^SPRINGFIELD^ZZ^00000||5550000000\r"
            "OBR|1|TESTORD1||TEST^SYNTHETIC PANEL|||20260101003000\r"
            "OBX|1|NM|TEST^SYNTHETIC RESULT||42|mg/dL|10-50|N|||F\r");
}

TEST(BuildSample, NormalisesTheTypeAndPicksItsSegments) {
  struct Case {
    const char* type;
    const char* msh9;
    std::vector<std::string> names;
    const char* event;         // EVN-1
    const char* patientClass;  // PV1-2
  };
  const std::vector<std::string> adt = {"MSH", "EVN", "PID", "PV1"};
  // The three ADT types share the structure name ADT_A01, and A04 alone gets "O" in PV1-2. The
  // null pointers in the ORU row switch off the EVN and PV1 checks below. Blanks around the type,
  // a no-break space among them, and its letter case must make no difference.
  const Case cases[] = {
      {"ADT^A01", "ADT^A01^ADT_A01", adt, "A01", "I"},
      {" adt^a04 ", "ADT^A04^ADT_A01", adt, "A04", "O"},
      {"\tAdt^A08\xc2\xa0", "ADT^A08^ADT_A01", adt, "A08", "I"},
      {"oru^r01\r\n", "ORU^R01^ORU_R01", {"MSH", "PID", "OBR", "OBX"}, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    ErrorOr<std::string> got = BuildSample(c.type, "MSABC", k2026At0030);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    ASSERT_TRUE(got->ends_with('\r'));
    EXPECT_EQ(got->find('\n'), std::string::npos);
    // The closing CR is cut off first, as splitting on it would add an empty fifth segment. The
    // segments are views into *got, which lives to the end of the loop body.
    std::vector<std::string_view> segs =
        platform::SplitAll(std::string_view(*got).substr(0, got->size() - 1), '\r');
    // An ASSERT, because the lines below index segments up to 3 and would read past the end of a
    // shorter list.
    ASSERT_EQ(segs.size(), c.names.size());
    for (size_t i = 0; i < segs.size(); i++) EXPECT_EQ(segs[i].substr(0, 3), c.names[i]);
    std::vector<std::string_view> msh = platform::SplitAll(segs[0], '|');
    ASSERT_EQ(msh.size(), 12u);
    EXPECT_EQ(msh[6], "20260101003000");
    EXPECT_EQ(msh[8], c.msh9);
    EXPECT_EQ(msh[9], "MSABC");
    EXPECT_EQ(msh[10], "T");
    EXPECT_EQ(msh[11], "2.5.1");
    // The first and the last occurrence are at the same place only if there is just one.
    EXPECT_EQ(got->find("MSABC"), got->rfind("MSABC")) << "control ID only in MSH-10";
    if (c.event != nullptr) {
      EXPECT_EQ(platform::SplitAll(segs[1], '|')[1], c.event);
      EXPECT_EQ(platform::SplitAll(segs[1], '|')[2], "20260101003000");
      EXPECT_EQ(platform::SplitAll(segs[3], '|')[2], c.patientClass);
    }
  }
}

TEST(BuildSample, RejectsUnknownTypesQuotingThemAsGiven) {
  struct Case {
    std::string type;
    std::string want;
  };
  const std::string list = ": use one of ADT^A01, ADT^A04, ADT^A08, ORU^R01";
  // The match is made on the trimmed, upper-cased type, but the error quotes the caller's text, so
  // "adt^a02" stays in lower case. The last row shows the quoting at work: inner quotes and the
  // TAB come out escaped. A full MSH-9 value with its third component is not a sample type.
  const Case cases[] = {
      {"ADT^A02", "unknown sample type \"ADT^A02\"" + list},
      {"adt^a02", "unknown sample type \"adt^a02\"" + list},
      {"   ", "unknown sample type \"   \"" + list},
      {"", "unknown sample type \"\"" + list},
      {"ADT^A01^ADT_A01", "unknown sample type \"ADT^A01^ADT_A01\"" + list},
      {"\"ADT\tA01\"", "unknown sample type \"\\\"ADT\\tA01\\\"\"" + list},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    ErrorOr<std::string> got = BuildSample(c.type, "MS1", k2026At0030);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), c.want);
  }
}

// The timestamp fields (MSH-7 and EVN-2) of an ADT^A01 sample made at `at`.
std::vector<std::string> sampleTimes(system_clock::time_point at) {
  ErrorOr<std::string> got = BuildSample("ADT^A01", "MS1", at);
  // An empty list makes the caller's comparison fail, with no read of a value that is not there.
  if (!got) return {};
  std::vector<std::string_view> segs = platform::SplitAll(*got, '\r');
  // Copied into strings because the pieces are views into `got`, which is gone once the function
  // returns.
  return {std::string(platform::SplitAll(segs[0], '|')[6]),
          std::string(platform::SplitAll(segs[1], '|')[2])};
}

TEST(BuildSample, WritesUtcWithTheFractionDropped) {
  struct Case {
    const char* name;
    system_clock::time_point at;
    std::string want;
  };
  // A default-constructed time_point is zero, which for system_clock is 1970-01-01 00:00:00 UTC.
  const system_clock::time_point epoch;
  // Times before 1970 must round down, not towards zero: half a second before the epoch is
  // 23:59:59 of the day before, where truncation would give 19700101000000. For the leap day, 672
  // days back from 2026-01-01 is 365 to reach 2025-01-01 and 307 more to reach 2024-02-29. The
  // last row goes back 70 times 365 days; the 17 leap days in between make it land on 18 January
  // 1900, not on the 1st.
  const Case cases[] = {
      {"fraction not rounded", k2026At0030 + 999999999ns, "20260101003000"},
      {"last second of a leap year", k2026At0030 - 30min - 1ns, "20251231235959"},
      {"leap day", k2026At0030 - 30min - 24h * 672 + 12h + 34min + 56s, "20240229123456"},
      {"epoch", epoch, "19700101000000"},
      {"half a second before 1970", epoch - 500ms, "19691231235959"},
      {"one second before 1970", epoch - 1s, "19691231235959"},
      {"long before 1970", epoch - 24h * 365 * 70, "19000118000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sampleTimes(c.at), (std::vector<std::string>{c.want, c.want}));
  }
}

TEST(BuildSample, IgnoresTheMachineTimeZone) {
  const char* old = getenv("TZ");
  // Copied now because the setenv below may invalidate the pointer getenv returned. Afterwards
  // `old` serves only to tell an unset TZ from an empty one.
  std::string saved = old != nullptr ? old : "";
  // One hour ahead of UTC (the POSIX sign is reversed).
  setenv("TZ", "UTC-1", 1);
  // Makes the C library read the changed TZ; without it local time conversions might go on using
  // the old zone.
  tzset();
  // 00:30 on 2026-01-01 in that zone.
  std::vector<std::string> got = sampleTimes(k2026At0030 - 1h);
  // The zone is put back before the result is checked, so the tests that follow run in the
  // machine's own zone whatever the outcome.
  if (old != nullptr) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  // Local time in the test zone would read 20260101003000, a different day and year, so a mix-up
  // of local time and UTC shows at once.
  EXPECT_EQ(got, (std::vector<std::string>{"20251231233000", "20251231233000"}));
}

}  // namespace
}  // namespace trellan
