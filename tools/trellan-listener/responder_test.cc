/*
 * Checks how received payloads turn into replies, log lines, tallies and diagnostics, without
 * sockets and on clocks that move only when a test moves them. The Responder tests go through
 * Bench, which takes the payloads first and then answers them as one batch. The Intake tests pass
 * raw bytes to an Intake, which cuts out the frames and has the bench's responder answer them in
 * the same call. Replies and lines keep growing over the life of a bench, so a test that makes
 * several calls compares the accumulated result.
 */
#include "tools/trellan-listener/responder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "hl7/frame.h"
#include "platform/conn.h"
#include "testing/certs.h"
#include "testing/limited_writes.h"

namespace listener {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// MSH-9, MSH-10 and PID-3 vary because the rules in these tests select on them. With the default
// arguments and a two-character id the message is 80 bytes long, 83 once framed; the size figures
// of the intake tests follow from that.
std::string msg(const std::string& id, const std::string& type = "ADT^A01^ADT_A01",
                const std::string& pid = "P1") {
  return "MSH|^~\\&|SND|SFAC|RCV|RFAC|20260101120000||" + type + "|" + id + "|P|2.5.1\rPID|1||" +
         pid + "\r";
}

// The MSA segment of a framed ACK, or "" when it is not one frame.
std::string msaOf(const std::string& framed) {
  // A frame has at least three bytes: VT in front, FS and CR behind. The size test also keeps the
  // subtraction in the next step from wrapping.
  if (framed.size() < 3 || framed.front() != '\x0b' || !framed.ends_with("\x1c\r")) return "";
  std::string_view payload = std::string_view(framed).substr(1, framed.size() - 3);
  // A second VT or FS inside would mean two frames in one reply, which must not pass for a single
  // ACK.
  if (payload.find_first_of("\x0b\x1c") != std::string_view::npos) return "";
  size_t at = payload.find("\rMSA|");
  if (at == std::string_view::npos) return "";
  // The search for the closing CR starts after the one in front of MSA, or it would find that
  // again. Without a later CR the length is huge and substr stops at the end of the payload.
  return std::string(payload.substr(at + 1, payload.find('\r', at + 1) - at - 1));
}

// A responder on clocks that stand still, its diagnostics kept.
struct Bench {
  // The callbacks capture this, so a test can change now or wall later and the responder sees it.
  // For the same reason a Bench must stay where it was built: a copy's responder would still read
  // the first one.
  explicit Bench(ResponderConfig config)
      : responder(
            std::move(config), [this] { return now; }, [this] { return wall; },
            [this](const std::string& line) { diagnostics += line; }) {}

  // Takes each payload, then answers them as one batch from `peer`.
  std::vector<Responder::Next> Exchange(const std::vector<std::string>& payloads,
                                        std::string_view peer = "127.0.0.1:40000") {
    // All payloads are taken before the single Answer, so the replies show the order across frames
    // within one batch, and nexts holds one value for each payload.
    std::vector<Responder::Next> nexts;
    for (const std::string& p : payloads) nexts.push_back(responder.Take(p));
    responder.Answer(peer, replies, lines);
    return nexts;
  }
  std::vector<std::string> msas() const {
    std::vector<std::string> out;
    for (const Reply& r : replies) {
      // A close has no ACK to read, so it is left out here and checked through closes() or by its
      // position in replies.
      if (!r.close) out.push_back(msaOf(r.bytes));
    }
    return out;
  }
  // Looks at the last reply only. A close queued ahead of other replies gives false here.
  bool closes() const { return !replies.empty() && replies.back().close; }

  // The clocks and diagnostics stand before responder because members are built in this order and
  // destroyed in reverse: what the callbacks use exists for as long as the responder does.
  MonoTime now = MonoTime(100h);
  WallTime wall = WallTime(std::chrono::milliseconds(1797422971123));  // 2026-12-16T12:09:31.123Z
  std::string diagnostics;
  Responder responder;
  std::vector<Reply> replies;
  std::string lines;
};

// Sets just the ACK code, so that a test names only the options it is about.
ResponderConfig defaults() {
  return ResponderConfig{.ack = Action{.kind = Action::Kind::kAck, .code = "AA"}};
}

// Each row runs one frame through a fresh bench, so nothing carries over between rows. They also
// fix what wins: a matching rule beats -ack, a rule's own text beats the text that names the rule,
// and an incoming ACK stays unanswered even with a matching rule and enhanced mode.
TEST(Responder, AnswersEachFrameAsTheFlagsSay) {
  struct Case {
    const char* name;
    const char* ack;   // -ack
    const char* text;  // -text
    std::vector<std::string> rules;
    bool enhanced;
    std::string payload;
    std::vector<std::string> msas;  // in the order sent
    bool closes;
    Responder::Next next;
    // Compared as a prefix, so a row may stop after the id; one that ends in a newline fixes the
    // whole line.
    const char* line;
  };
  // The id goes into MSA-2 of the commit ACK and of the final one. The payload "hello" has no id
  // to copy, so its MSA-2 is empty: MSA|AR||not an HL7 message...
  const Case cases[] = {
      {"default",
       "AA",
       "",
       {},
       false,
       msg("A1"),
       {"MSA|AA|A1"},
       false,
       Responder::Next::kGoOn,
       "AA  A1  ADT^A01^ADT_A01  127.0.0.1:40000\n"},
      {"a negative -ack names itself",
       "AE",
       "",
       {},
       false,
       msg("A2"),
       {"MSA|AE|A2|-ack AE"},
       false,
       Responder::Next::kGoOn,
       "AE  A2  ADT^A01^ADT_A01  127.0.0.1:40000\n"},
      {"-text",
       "AR",
       "down",
       {},
       false,
       msg("A3"),
       {"MSA|AR|A3|down"},
       false,
       Responder::Next::kGoOn,
       "AR  A3  "},
      {"a rule's code",
       "AA",
       "",
       {"PID-3.1=BAD:AR"},
       false,
       msg("A4", "ADT^A01", "BAD"),
       {"MSA|AR|A4|rule PID-3.1=BAD:AR"},
       false,
       Responder::Next::kGoOn,
       "AR  A4  ADT^A01  "},
      {"a rule's own text",
       "AA",
       "",
       {"PID-3.1=BAD:AR:unknown patient"},
       false,
       msg("A5", "ADT^A01", "BAD"),
       {"MSA|AR|A5|unknown patient"},
       false,
       Responder::Next::kGoOn,
       "AR  A5  "},
      {"none",
       "AA",
       "",
       {"MSH-9.2~A0:none"},
       false,
       msg("A6"),
       {},
       false,
       Responder::Next::kGoOn,
       "--  A6  "},
      {"close",
       "AA",
       "",
       {"MSH-9.2=A01:close"},
       false,
       msg("A7"),
       {},
       true,
       Responder::Next::kReadNoMore,
       "--  A7  "},
      {"-ack close",
       "close",
       "",
       {},
       false,
       msg("A8"),
       {},
       true,
       Responder::Next::kReadNoMore,
       "--  A8  "},
      {"enhanced: a commit ACK first",
       "AA",
       "",
       {},
       true,
       msg("A9"),
       {"MSA|CA|A9", "MSA|AA|A9"},
       false,
       Responder::Next::kGoOn,
       "AA  A9  "},
      {"enhanced and none: the commit ACK only",
       "AA",
       "",
       {"MSH-10=B1:none"},
       true,
       msg("B1"),
       {"MSA|CA|B1"},
       false,
       Responder::Next::kGoOn,
       "--  B1  "},
      {"an ACK is never answered",
       "AA",
       "",
       {"MSH-10=K1:close"},
       true,
       "MSH|^~\\&|A|B|C|D|T||ACK^A01^ACK|K1|P|2.5\rMSA|AA|X\r",
       {},
       false,
       Responder::Next::kGoOn,
       "--  K1  ACK^A01^ACK  "},
      {"not HL7",
       "AA",
       "",
       {},
       true,
       "hello",
       {"MSA|AR||not an HL7 message: no MSH segment with a field separator"},
       false,
       Responder::Next::kGoOn,
       "AR    not HL7  127.0.0.1:40000\n"},
      // Neither a rule nor enhanced mode applies to a message whose fields cannot be read.
      {"letters as encoding characters",
       "AA",
       "",
       {"MSH-10=U1:close"},
       true,
       "MSH|ABCD|S|F|R|G|T||ADTAA01|U1|P|2.5\rPID|1\r",
       {"MSA|AR|U1|not a usable HL7 message: the encoding characters (MSH-2) include a letter or "
        "digit"},
       false,
       Responder::Next::kGoOn,
       "AR  U1  ADTAA01  "},
      {"control bytes from the wire are named in the line",
       "AA",
       "",
       {},
       false,
       msg("C\x1b[2J", "ADT^A01"),
       {"MSA|AA|C\x1b[2J"},  // MSA-2 is MSH-10 byte for byte, for the sender to match
       false,
       Responder::Next::kGoOn,
       "AA  C<ESC>[2J  ADT^A01  "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResponderConfig config = defaults();
    // The flag is read by the same parser as a rule's action, so a row can say close as well as
    // AE. The result is used without a test, so the word has to be valid.
    config.ack = *ParseAction(c.ack);
    config.text = c.text;
    config.enhanced = c.enhanced;
    for (const std::string& r : c.rules) config.rules.push_back(*ParseRule(r));
    Bench b(config);
    EXPECT_THAT(b.Exchange({c.payload}), ElementsAre(c.next));
    EXPECT_EQ(b.msas(), c.msas);
    EXPECT_EQ(b.closes(), c.closes);
    EXPECT_THAT(b.lines, StartsWith(c.line));
    // Even a payload that is not HL7 is reported by its line and its reply, not in the
    // diagnostics.
    EXPECT_EQ(b.diagnostics, "");
  }
}

TEST(Responder, RepliesAreDueAfterTheDelayInTheOrderOfTheFrames) {
  // The clock already stands at 100 hours, so adding Nanos::max() plainly would overflow. The due
  // time has to stop at the largest value, which is why the expected one is a saturating sum.
  for (Nanos delay : {Nanos(0), Nanos(5s), Nanos::max()}) {
    SCOPED_TRACE(delay.count());
    ResponderConfig config = defaults();
    config.delay = delay;
    config.enhanced = true;
    config.rules.push_back(*ParseRule("MSH-10=X2:close"));
    Bench b(config);
    b.Exchange({msg("X1"), msg("X2"), msg("X3")});
    // X3 is answered although X2 closes: reading stops after X2, and the loop sends what is
    // queued before the close.
    EXPECT_EQ(b.msas(), (std::vector<std::string>{"MSA|CA|X1", "MSA|AA|X1", "MSA|CA|X2",
                                                  "MSA|CA|X3", "MSA|AA|X3"}));
    const MonoTime due = platform::AddSaturating(b.now, delay);
    // Commit ACKs and the close are delayed just like the final ACKs.
    for (const Reply& r : b.replies) EXPECT_EQ(r.due, due);
    // X1 and X3 give CA and AA, X2 gives CA and a close: six entries, with the close at index 3.
    // The size is asserted first because the next check indexes into the list.
    ASSERT_EQ(b.replies.size(), 6u);
    EXPECT_TRUE(b.replies[3].close);
  }
}

TEST(Responder, LinesShowTheMessageWithVAndTheTimeOnEachLine) {
  struct Case {
    const char* name;
    bool verbose, timestamps;
    const char* lines;
  };
  // The verbose form starts a new line after each CR and shows framing bytes by name. As the
  // payload itself ends in CR, the closing FS and CR get a line of their own.
  const Case cases[] = {
      {"plain", false, false, "AA  V1  ORU^R01  p:1\n"},
      {"-v", true, false,
       "AA  V1  ORU^R01  p:1\n<VT>MSH|^~\\&|||||||ORU^R01|V1|P|2.5<CR>\n<FS><CR>\n"},
      {"-timestamps", false, true, "2026-12-16T12:09:31.123Z AA  V1  ORU^R01  p:1\n"},
      {"both", true, true,
       "2026-12-16T12:09:31.123Z AA  V1  ORU^R01  p:1\n"
       "2026-12-16T12:09:31.123Z <VT>MSH|^~\\&|||||||ORU^R01|V1|P|2.5<CR>\n"
       "2026-12-16T12:09:31.123Z <FS><CR>\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResponderConfig config = defaults();
    config.verbose = c.verbose;
    config.timestamps = c.timestamps;
    Bench b(config);
    b.Exchange({"MSH|^~\\&|||||||ORU^R01|V1|P|2.5\r"}, "p:1");
    // Compared whole, so a time missing from a continuation line shows up. With both options the
    // time stands on three lines: the summary, the segment and the end of the frame.
    EXPECT_EQ(b.lines, c.lines);
  }
}

TEST(Responder, VShowsTheTextInTheCharacterSetOfTheMessage) {
  struct Case {
    const char* name;
    std::string msh18;
    std::string pid5;
    const char* charset;  // -charset; null: none
    std::string shown;
  };
  // The shown text is UTF-8 whatever came in: 0xFC read as 8859/1 becomes C3 BC. A byte that is
  // invalid in the declared set is shown as its value, <xFC>, and the letters around it stay
  // readable.
  const Case cases[] = {
      {"8859/1 declared", "8859/1", "M\xfcller", nullptr, "M\xc3\xbcller"},
      {"UTF-8 declared", "UNICODE UTF-8", "M\xc3\xbcller", nullptr, "M\xc3\xbcller"},
      {"invalid in UTF-8", "UNICODE UTF-8", "M\xfcller", nullptr, "M<xFC>ller"},
      {"none declared, Latin-1", "", "M\xfcller", nullptr, "M\xc3\xbcller"},
      {"Windows-1252", "cp1252", "\x80", nullptr, "\xe2\x82\xac"},
      {"-charset overrides", "UNICODE UTF-8", "\xa4", "8859/15", "\xe2\x82\xac"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResponderConfig config = defaults();
    config.verbose = true;
    // When set, this wins over MSH-18: the last row declares UTF-8, but 0xA4 read as 8859/15 is
    // the euro sign, E2 82 AC.
    if (c.charset != nullptr) config.charset = *hl7::Charset::Named(c.charset);
    Bench b(config);
    // Six separators after the version put msh18 into MSH-18, and four after the set id put pid5
    // into PID-5.
    b.Exchange({"MSH|^~\\&|||||||ORU^R01|V1|P|2.5||||||" + c.msh18 + "\rPID|1||||" + c.pid5 + "\r"},
               "p:1");
    EXPECT_EQ(b.lines, "AA  V1  ORU^R01  p:1\n<VT>MSH|^~\\&|||||||ORU^R01|V1|P|2.5||||||" +
                           c.msh18 + "<CR>\nPID|1||||" + c.shown + "<CR>\n<FS><CR>\n");
  }
}

TEST(Responder, CountEndsTheRunAtItsFrame) {
  ResponderConfig config = defaults();
  // Frames are counted, not usable messages: "not hl7" is the second of the three, so N3 is the
  // one that stops the run.
  config.count = 3;
  Bench b(config);
  EXPECT_THAT(
      b.Exchange({msg("N1"), "not hl7", msg("N3")}),
      ElementsAre(Responder::Next::kGoOn, Responder::Next::kGoOn, Responder::Next::kStopRun));
  EXPECT_EQ(b.msas().size(), 3u);  // the last frame is answered too
}

TEST(Responder, TalliesEachFrameByTheCodeItGot) {
  ResponderConfig config = defaults();
  config.enhanced = true;
  config.rules.push_back(*ParseRule("PID-3.1=R:AR"));
  config.rules.push_back(*ParseRule("PID-3.1=N:none"));
  Bench b(config);
  // T1 gives CA and AA, T2 CA and AR, T3 CA and no final ACK, "junk" AR alone, K1 nothing. The
  // codes add up to 8 for 5 messages because a commit ACK is counted beside the final answer.
  b.Exchange({msg("T1"), msg("T2", "ADT^A01", "R"), msg("T3", "ADT^A01", "N"), "junk",
              "MSH|^~\\&|A|B|C|D|T||ACK^A01^ACK|K1|P|2.5\rMSA|AA|X\r"});
  const Tallies& t = b.responder.tallies();
  EXPECT_EQ(t.messages, 5);
  EXPECT_EQ(t.notHL7, 1);
  EXPECT_EQ(t.noAck, 2);  // none, and the ACK
  EXPECT_EQ(t.saveFailures, 0);
  EXPECT_EQ(CodesText(t), "AA 1, CA 3, AR 2, -- 2");
  EXPECT_EQ(CodesText(Tallies{}), "nothing answered");
}

TEST(Responder, KeepsEachFrameInTheCaptureBeforeItsAck) {
  const std::string path = ::testing::TempDir() + "responder_capture.hl7";
  // The whole file is compared below, so one left by an earlier run must not be there.
  std::remove(path.c_str());
  auto capture = Capture::Open(path, false);
  ASSERT_TRUE(capture) << capture.error().text();
  ResponderConfig config = defaults();
  // The config gets a plain pointer. The capture stays owned by this test and, declared before the
  // bench, outlives it.
  config.capture = capture->get();
  Bench b(config);
  b.Exchange({msg("S1"), "not hl7"});
  EXPECT_EQ(b.msas().size(), 2u);
  // The capture is still open here, so the frames must have reached the file by the time the batch
  // is answered.
  std::ifstream in(path, std::ios::binary);
  std::string saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A payload that is not HL7 is kept as well, and both are stored with their framing bytes.
  EXPECT_EQ(saved, hl7::Frame(msg("S1")) + hl7::Frame("not hl7"));
  std::remove(path.c_str());
}

TEST(Responder, AFrameThatCannotBeKeptIsAnsweredAeAndNothingElse) {
  // A full disk.
  auto full = Capture::Open(testkit::WriteTempFile("responder-full.hl7", ""), false,
                            testkit::LimitedWrites(std::make_shared<int64_t>(0), ENOSPC));
  ASSERT_TRUE(full) << full.error().text();
  ResponderConfig config = defaults();
  config.capture = full->get();
  config.enhanced = true;  // not even a commit ACK for what was not kept
  // F2 would close the connection if the rules were asked. The failed save decides first, so F2
  // gets AE like F1 and the connection stays open.
  config.rules.push_back(*ParseRule("MSH-10=F2:close"));
  Bench b(config);
  b.Exchange({msg("F1"), msg("F2")});
  EXPECT_EQ(b.msas(), (std::vector<std::string>{"MSA|AE|F1|the message could not be stored",
                                                "MSA|AE|F2|the message could not be stored"}));
  EXPECT_FALSE(b.closes());
  EXPECT_EQ(b.responder.tallies().saveFailures, 2);
  // Both failures are tallied, but the diagnostic appears once for the two frames.
  EXPECT_EQ(b.diagnostics,
            "trellan-listener: cannot save to the -save file: no space left on device; answering "
            "AE\n");
  EXPECT_THAT(b.lines, HasSubstr("AE  F2  "));
}

// ---- The intake: a connection's bytes cut into frames, without sockets ----

std::string framed(const std::string& id) { return hl7::Frame(msg(id)); }

constexpr size_t kMax = 1 << 20;  // the longest payload

TEST(Intake, CutsFramesAcrossPiecesAndStopsAtTheTurnsFrames) {
  Bench b(defaults());
  Intake in(kMax);
  const std::string a = framed("F1"), c = framed("F2"), d = framed("F3");
  // Two whole frames and the start of a third, but room for one frame only.
  std::string data = a + c + d.substr(0, 10);
  // The 1 is the number of frames this call may cut. A frame is complete at its FS, so of the 176
  // bytes (83 + 83 + 10) 82 are used and 94 are left.
  Intake::Taken t = in.Take(b.responder, data, 1, kMax, "127.0.0.1:40000", b.replies, b.lines);
  EXPECT_EQ(t.frames, 1);
  // The rest waits for the next turn, the CR after the first frame's end with it.
  EXPECT_EQ(std::string_view(data).substr(t.used), "\r" + c + d.substr(0, 10));
  EXPECT_FALSE(t.readNoMore || t.stopRun || t.tooLong);
  // The caller passes the unused bytes again. The CR they start with still belongs to F1's end and
  // is not counted as a stray byte, as discarded() shows at the end.
  const std::string rest = data.substr(t.used);
  t = in.Take(b.responder, rest, 64, kMax, "127.0.0.1:40000", b.replies, b.lines);
  EXPECT_EQ(t.frames, 1);
  EXPECT_EQ(t.used, rest.size());  // the piece of the third is held by the intake
  // Passes F3 from its eleventh byte on: the intake already holds the first ten, and sending them
  // again would double them.
  t = in.Take(b.responder, d.substr(10), 64, kMax, "127.0.0.1:40000", b.replies, b.lines);
  EXPECT_EQ(t.frames, 1);
  EXPECT_EQ(t.used, d.size() - 10);
  EXPECT_THAT(b.msas(), ElementsAre("MSA|AA|F1", "MSA|AA|F2", "MSA|AA|F3"));
  EXPECT_EQ(b.lines,
            "AA  F1  ADT^A01^ADT_A01  127.0.0.1:40000\n"
            "AA  F2  ADT^A01^ADT_A01  127.0.0.1:40000\n"
            "AA  F3  ADT^A01^ADT_A01  127.0.0.1:40000\n");
  EXPECT_EQ(in.discarded(), 0u);
  EXPECT_EQ(b.diagnostics, "");
}

TEST(Intake, SaysBytesOutsideFramesAtMostOnceASecondWithControlsNamed) {
  Bench b(defaults());
  Intake in(kMax);
  const std::string peer = "127.0.0.1:40001";
  // 20 bytes before the frame: 16 are shown, with an ellipsis for the rest.
  std::string junk = "\x1b[2Jjunk-01234567890";
  ASSERT_EQ(junk.size(), 20u);
  Intake::Taken t = in.Take(b.responder, junk + framed("O1"), 64, kMax, peer, b.replies, b.lines);
  EXPECT_EQ(t.frames, 1);
  // All 20 bytes are counted but 16 are shown: the 4 of the escape sequence and "junk-0123456".
  // The limit applies to the input bytes, not to the longer text that naming ESC produces.
  EXPECT_EQ(b.diagnostics,
            "trellan-listener: 127.0.0.1:40001: 20 bytes outside frames: "
            "<ESC>[2Jjunk-0123456\u2026\n");
  // Within the second: counted, not said.
  b.diagnostics.clear();
  t = in.Take(b.responder, "xyz" + framed("O2"), 64, kMax, peer, b.replies, b.lines);
  EXPECT_EQ(t.frames, 1);
  EXPECT_EQ(b.diagnostics, "");
  // Exactly one second is enough for the next notice. It speaks of the 2 new bytes and not of the
  // 3 passed over in silence, but the total has them all: 20 + 3 + 2 = 25.
  b.now += 1s;
  t = in.Take(b.responder, "ab", 64, kMax, peer, b.replies, b.lines);
  EXPECT_EQ(b.diagnostics, "trellan-listener: 127.0.0.1:40001: 2 bytes outside frames: ab\n");
  EXPECT_EQ(in.discarded(), 25u);
  // A UTF-8 character is never cut in its middle.
  b.diagnostics.clear();
  b.now += 1s;
  // 15 digits, 2 bytes for the accented letter and "zz" make 19. A cut after 16 would keep half of
  // that letter, so the excerpt ends after 15.
  std::string utf8 = "123456789012345\xc3\xa9zz";  // the 16th byte starts "é"
  (void)in.Take(b.responder, utf8, 64, kMax, peer, b.replies, b.lines);
  EXPECT_EQ(b.diagnostics,
            "trellan-listener: 127.0.0.1:40001: 19 bytes outside frames: 123456789012345\u2026\n");
}

TEST(Intake, AFrameOverTheLimitEndsTheConnectionsReading) {
  Bench b(defaults());
  // L1 is 80 bytes bare and 83 framed, so it stays under this limit either way.
  Intake in(100);
  const std::string ok = framed("L1");
  ASSERT_LT(ok.size(), 100u);
  // This frame has a start and no end, so the limit must act on the bytes received so far instead
  // of waiting for an FS.
  std::string big = "\x0b" + std::string(200, 'x');
  Intake::Taken t = in.Take(b.responder, ok + big, 64, 100, "[::1]:40002", b.replies, b.lines);
  EXPECT_EQ(t.frames, 1);  // what came before it is answered
  EXPECT_TRUE(t.tooLong);
  EXPECT_THAT(b.msas(), ElementsAre("MSA|AA|L1"));
  EXPECT_EQ(b.diagnostics,
            "trellan-listener: [::1]:40002: a frame longer than -max-frame (100 bytes); "
            "connection closed\n");
}

TEST(Intake, AClosingAnswerOrTheCountEndsTheCutting) {
  struct Case {
    const char* name;
    ResponderConfig config;
    int frames;
    bool readNoMore, stopRun;
  };
  ResponderConfig closing = defaults();
  closing.rules = {*ParseRule("MSH-10=C2:close")};
  ResponderConfig counted = defaults();
  counted.count = 2;
  // Reaching the count sets readNoMore and stopRun together, while a close rule ends the reading
  // of its connection and leaves the run going.
  const Case cases[] = {
      {"a close rule", closing, 2, true, false},
      {"-count", counted, 2, true, true},
      {"neither", defaults(), 3, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh bench for each row, because the responder counts frames towards -count across calls.
    Bench b(c.config);
    Intake in(kMax);
    const std::string data = framed("C1") + framed("C2") + framed("C3");
    Intake::Taken t = in.Take(b.responder, data, 64, kMax, "127.0.0.1:40003", b.replies, b.lines);
    EXPECT_EQ(t.frames, c.frames);
    EXPECT_EQ(t.readNoMore, c.readNoMore);
    EXPECT_EQ(t.stopRun, c.stopRun);
    // Cutting stops after the frame that ended it: the third is left in the data, and the CR
    // after the second's end with it.
    EXPECT_EQ(t.used, c.frames == 3 ? data.size() : 2 * framed("C1").size() - 1);
  }
}

}  // namespace
}  // namespace listener
