/*
 * Feeds an Observer scripted bytes, connection ends and ticks at made-up times, then compares what
 * it printed, counted and still holds with exact text and numbers. Time passes only through the
 * stamps handed in, so a 30 s timeout is tested without waiting and a latency is the plain
 * difference of two stamps. A test opens its pair first, since calls on an unopened pair leave no
 * events, then feeds it, drains the events with Take and turns them into text with print. Take
 * empties the queue, so a test that discards one result sees just what came after it. The larger
 * tests walk tables of cases, each with a fresh Observer so that no tally or deadline carries
 * over.
 */
#include "tools/trellan-proxy/observer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "hl7/frame.h"
#include "tools/trellan-proxy/observer_script.h"

namespace proxy {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

using namespace scripted;

// Pins the timeout to the microsecond: a message whose bytes came at 500 µs is due at 30,000,500
// µs, a tick one microsecond earlier says nothing, and a tick at exactly that time reports it, so
// the bound is inclusive. Once reported, the message leaves no deadline behind and counts as
// unanswered.
TEST(Observer, ReportsAMessageWithoutAckAfterTheTimeout) {
  Observer o({});
  o.Open(1, kSender, kReceiver, at(0));
  o.Bytes(1, Dir::kToReceiver, framed(msg("MSG00043")), at(500));
  EXPECT_EQ(o.NextDeadline(), at(30'000'500).at);
  o.Tick(at(30'000'499));
  EXPECT_EQ(print(o.Take()).lines, "");
  o.Tick(at(30'000'500));
  EXPECT_EQ(print(o.Take()).lines, "--  MSG00043  ADT^A01  no ACK after 30s  192.0.2.7:40312\n");
  EXPECT_EQ(o.NextDeadline(), MonoTime::max());
  EXPECT_EQ(o.tally().noAck, 1u);
}

// Each problem the observer finds, from the smallest bytes that show it: the text it says (on
// a line or in a diagnostic) and the count it adds to.
// Each pair's next deadline waits on a heap: NextDeadline is its front (a pair's earliest, also
// when what was due then was answered since), and a tick says what has come due on every pair
// in the order of the pairs, whatever the order of their deadlines.
TEST(Observer, TicksThePairsThatHaveSomethingDueInTheirOrder) {
  // One message of a case, sent on pair `conn` at `us` microseconds; with the default timeout its
  // ACK is due 30,000,000 µs later.
  struct Send {
    uint64_t conn;
    int64_t us;
    const char* id;
    bool answered;  // its ACK comes 1 ms later
  };
  // The expected lines are compared whole, so an extra line or another order fails the case. An
  // empty string means the tick must say nothing, not that the check is skipped.
  struct Case {
    const char* name;
    std::vector<Send> sends;
    std::vector<int64_t> faultsAt;  // frames that are no HL7 on pair 9, at these times
    int64_t firstDeadline;
    int64_t tickAt;
    const char* lines;
    int64_t nextDeadline;  // after the tick; -1: none
  };
  // In the first case the messages sent at 100, 200 and 300 µs fall due at 30,000,100, 30,000,200
  // and 30,000,300. A tick at 30,000,250 therefore takes pairs 3 and 1, says pair 1 first although
  // its deadline is the later one, and leaves pair 2's as the next. In the last case pair 9's
  // deadline is the earliest of the three, yet its line comes last.
  const std::vector<Case> cases = {
      {"three pairs, ticked between their deadlines",
       {{3, 100, "C3", false}, {1, 200, "C1", false}, {2, 300, "C2", false}},
       {},
       30'000'100,
       30'000'250,
       "--  C1  ADT^A01  no ACK after 30s  192.0.2.1:1\n"
       "--  C3  ADT^A01  no ACK after 30s  192.0.2.3:1\n",
       30'000'300},
      {"a message answered leaves its deadline early; the tick there finds the next one",
       {{1, 100, "A1", true}, {1, 5'000, "A2", false}, {2, 20'000, "B1", false}},
       {},
       30'000'100,
       30'000'100,
       "",
       30'005'000},
      {"all of them answered: the tick takes the one left and nothing waits",
       {{1, 100, "A1", true}, {2, 200, "B1", true}},
       {},
       30'000'100,
       30'000'200,
       "",
       -1},
      {"held faults come due before the ACK",
       {{9, 50, "F1", false}},
       {10, 20, 30},
       1'000'010,
       1'000'010,
       "!!  -  -  to-receiver: 2 more frames that are not HL7 messages in the last second  "
       "192.0.2.9:1\n",
       30'000'050},
      {"one tick late for all",
       {{2, 10, "L2", false}, {1, 20, "L1", false}},
       {5, 6},
       1'000'005,
       40'000'000,
       "--  L1  ADT^A01  no ACK after 30s  192.0.2.1:1\n"
       "--  L2  ADT^A01  no ACK after 30s  192.0.2.2:1\n"
       "!!  -  -  to-receiver: 1 more frame that is not an HL7 message in the last second  "
       "192.0.2.9:1\n",
       -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Observer o({});
    // The four pairs are opened in every case, used or not. Each gets its own address, which is
    // how the expected lines tell the pairs apart.
    for (uint64_t conn : {1, 2, 3, 9}) {
      o.Open(conn, platform::Sprintf("192.0.2.%d:1", conn), kReceiver, at(0));
    }
    // Messages go in as listed, not by pair number, so the heap gets its deadlines in an order
    // that differs from the order of the lines.
    for (const Send& s : c.sends) {
      o.Bytes(s.conn, Dir::kToReceiver, framed(msg(s.id)), at(s.us));
    }
    // The first bad frame on the pair is said at once and starts its second; the later ones are
    // held until that second is over. With frames at 10, 20 and 30 µs the first line is thrown
    // away by the Take below, and the tick at 1,000,010 says the "2 more frames".
    for (int64_t us : c.faultsAt) o.Bytes(9, Dir::kToReceiver, framed("x"), at(us));
    // ACKs follow once all the messages are in, so a deadline is already on the heap when its
    // message is answered. It stays there: after A1 is answered the front is still 30,000,100, and
    // the tick at that time finds nothing overdue and moves on to A2's 30,005,000.
    for (const Send& s : c.sends) {
      if (s.answered) o.Bytes(s.conn, Dir::kToSender, framed(ack("AA", s.id)), at(s.us + 1000));
    }
    (void)o.Take();
    EXPECT_EQ(o.NextDeadline(), at(c.firstDeadline).at);
    o.Tick(at(c.tickAt));
    EXPECT_EQ(print(o.Take()).lines, c.lines);
    EXPECT_EQ(o.NextDeadline(), c.nextDeadline < 0 ? MonoTime::max() : at(c.nextDeadline).at);
    // What is left must lie strictly after the tick. A loop that sleeps until NextDeadline would
    // otherwise wake again at once, with nothing to report.
    EXPECT_GT(o.NextDeadline(), at(c.tickAt).at);
  }
}

// The deadlines of pairs that are gone, and those a sooner one replaced, do not pile up: the
// ones that come due are skipped, the others swept past four times the pairs (and 256), and
// the live ones still come due.
TEST(Observer, SweepsTheDeadlinesNoLongerWanted) {
  // The cases cover the two ways a deadline goes stale, its pair finishing and a sooner one taking
  // its place, and then both at once.
  struct Case {
    const char* name;
    int pairs;
    bool finished;  // each pair is gone after its message
    // Each pair also holds faults back, their second due at 1.5 s, then others due sooner,
    // at 1 s: the first deadline is replaced.
    bool replaced;
    // With the pairs gone, the limit is four times the two pairs open when the last deadline was
    // added (the kept one and the newest), plus 256: 264. With replacement alone, each of the
    // 2,000 pairs may leave three deadlines (its ACK, the replaced 1.5 s and the 1 s), plus one
    // for the kept pair: 6,001. That is under the sweeping threshold for so many pairs.
    size_t atMost;  // deadlines once all are there
  };
  for (const Case& c : {Case{"pairs gone", 5000, true, false, 4 * 2 + 256},
                        Case{"replaced by a sooner one", 2000, false, true, 3 * 2000 + 1},
                        Case{"both", 3000, true, true, 4 * 2 + 256}}) {
    SCOPED_TRACE(c.name);
    Observer o({});
    // One pair that stays, its message awaiting: its deadline must survive every sweep.
    o.Open(1, kSender, kReceiver, at(0));
    o.Bytes(1, Dir::kToReceiver, framed(msg("KEPT")), at(0));
    for (int i = 0; i < c.pairs; i++) {
      // Numbers start at 2 because pair 1 is the one that stays.
      const uint64_t conn = 2 + static_cast<uint64_t>(i);
      o.Open(conn, kSender, kReceiver, at(i));
      o.Bytes(conn, Dir::kToReceiver, framed(msg("M" + std::to_string(i))), at(i));
      if (c.replaced) {
        // The first fault in each direction is said at once and only opens that direction's
        // second, at 0 for one and 0.5 s for the other. The second fault in each is the one held.
        // The direction due later gets its held fault first, so the 1 s deadline arrives when 1.5
        // s is already on the heap and has to replace it.
        o.Bytes(conn, Dir::kToReceiver, framed("x"), at(0));
        o.Bytes(conn, Dir::kToSender, framed("x"), at(500'000));
        o.Bytes(conn, Dir::kToSender, framed("x"), at(600'000));    // held, due at 1.5 s
        o.Bytes(conn, Dir::kToReceiver, framed("x"), at(700'000));  // held, due at 1 s
      }
      // At 0.8 s none of the pair's deadlines has come due, so finishing it here leaves them on
      // the heap with no pair behind them.
      if (c.finished) o.Finished(conn, at(800'000));
      (void)o.Take();
      // Bounded by the pairs open when the last one was put there.
      EXPECT_LE(o.deadlines(), 4 * (o.pairs() + 1) + 256);
    }
    EXPECT_LE(o.deadlines(), c.atMost);
    o.Tick(at(2'000'000));  // every fault said, what was replaced taken and skipped
    const std::string faults = print(o.Take()).lines;
    if (c.replaced && !c.finished) {
      // The fault deadlines, both live and replaced, are all before 2 s and so have left the heap.
      // What remains is one ACK deadline for each of the pairs and one for the kept message. When
      // pairs were finished the number depends on when the last sweep ran, so it is not checked.
      EXPECT_EQ(o.deadlines(), static_cast<size_t>(c.pairs) + 1);  // one ACK each
      size_t said = 0;
      for (size_t k = faults.find("1 more frame"); k != std::string::npos;
           k = faults.find("1 more frame", k + 1)) {
        said++;
      }
      // Each pair held one fault in each direction, hence two lines per pair. A missing line would
      // mean that replacing the 1.5 s deadline had lost the fault waiting on it.
      EXPECT_EQ(said, 2u * c.pairs);
    }
    // Exactly the kept message's deadline, as it was sent at 0. In the case where pairs stay open,
    // M0 was also sent at 0 and is reported by the same tick, so the line is searched for among
    // others and not compared whole.
    o.Tick(at(30'000'000));
    EXPECT_THAT(print(o.Take()).lines, HasSubstr("--  KEPT  ADT^A01  no ACK after 30s"));
  }
}

// Each case runs a short script on one freshly opened pair and checks three outputs of the same
// problem: its line, its diagnostic and its count. Text is matched as a part of the output, so a
// case names only what matters to it and other lines may surround it.
TEST(Observer, FindsEachProblem) {
  const std::string m1 = framed(msg("M1"));
  struct Case {
    const char* name;
    std::vector<Step> steps;
    // Left empty, this text and the diagnostic are not checked at all; an empty one does not claim
    // that nothing was printed.
    std::string line;        // a line of standard output holding this
    std::string diagnostic;  // a diagnostic holding this
    // Picks the one figure of the tally that the case is about, since some problems have a field
    // of their own and others an entry in `faults`.
    std::function<uint64_t(const Tally&)> counted;
    ObserverOptions options = {};
    // A problem may count once for each message it touches: the sender closing with M1 and M2 both
    // waiting counts 2, though it gives a single diagnostic.
    uint64_t times = 1;  // what `counted` gives
  };
  // Makes a getter for one kind of fault, using the enum's value as the index into the array as
  // the tally does.
  auto fault = [](Fault f) {
    return [f](const Tally& t) { return t.faults[static_cast<size_t>(f)]; };
  };
  // Several cases depend on sizes or on where the bytes are split. "jun" and "k<CR>" arrive in two
  // calls, yet are said as one run of 5 bytes once the next frame begins. With a limit of 100
  // bytes, the message with an ID of 200 letters is 267 bytes long and is passed over, while M1
  // with 69 and its ACK with 73 are still observed. With `maxAwaiting` at 2, the third message
  // pushes out M1, the oldest.
  const Case cases[] = {
      {"ACK for no message awaiting one",
       {toReceiver(m1), toSender(framed(ack("AA", "M9")))},
       "AA  M9  ACK^A01^ACK  192.0.2.7:40312  [matches no message awaiting an ACK; a sender that "
       "trusts order would credit it to M1]",
       "",
       [](const Tally& t) { return t.mismatched; }},
      {"ACK when nothing awaits",
       {toSender(framed(ack("AE", "M9")))},
       "AE  M9  ACK^A01^ACK  192.0.2.7:40312  [matches no message awaiting an ACK]",
       "",
       [](const Tally& t) { return t.mismatched; }},
      {"ACK out of order",
       {toReceiver(m1), toReceiver(framed(msg("M2"))), toSender(framed(ack("AA", "M2")), 2000)},
       "AA  M2  ADT^A01  2.0 ms  192.0.2.7:40312  [out of order: M1, sent before it, still "
       "awaits an ACK]",
       "",
       fault(Fault::kOutOfOrder)},
      {"ACK without MSA",
       {toReceiver(m1),
        toSender(framed("MSH|^~\\&|RCV|FAC|SND|FAC|20260101000000||ACK^A01^ACK|AK1|P|2.5\r"))},
       "--  (none)  ACK^A01^ACK  192.0.2.7:40312  [ACK without MSA; a sender that trusts order "
       "would credit it to M1]",
       "",
       fault(Fault::kAckWithoutMSA)},
      {"message without MSH-10",
       {toReceiver(framed(msg(""))), toSender(framed(ack("AA", "")), 1000)},
       "AA  (none)  ADT^A01  1.0 ms  192.0.2.7:40312  [no MSH-10]",
       "",
       fault(Fault::kNoControlID)},
      {"MSH-10 of a message still awaiting",
       {toReceiver(m1), toReceiver(m1), toSender(framed(ack("AA", "M1"))),
        toSender(framed(ack("AA", "M1")))},
       "AA  M1  ADT^A01  0.0 ms  192.0.2.7:40312  [MSH-10 M1 is already awaiting an ACK]",
       "",
       fault(Fault::kDuplicateID)},
      {"bytes outside frames",
       {toReceiver("jun"), toReceiver("k\r" + m1)},
       "!!  -  -  to-receiver: 5 bytes outside frames: \"junk<CR>\"  192.0.2.7:40312\n",
       "trellan-proxy: #1 192.0.2.7:40312: to-receiver: 5 bytes outside frames: \"junk<CR>\"",
       fault(Fault::kOutside)},
      {"many bytes outside frames",
       {toSender(std::string(40, 'x')), ended(Side::kReceiver, Ending::kClosed)},
       "!!  -  -  to-sender: 40 bytes outside frames, the first 16: \"xxxxxxxxxxxxxxxx\"  "
       "192.0.2.7:40312\n",
       "to-sender: 40 bytes outside frames, the first 16: \"xxxxxxxxxxxxxxxx\"",
       fault(Fault::kOutside)},
      {"FS not followed by CR, on the message's line",
       {toReceiver("\x0b" + msg("M1") + "\x1c\n"), toSender(framed(ack("AA", "M1")), 1000)},
       "AA  M1  ADT^A01  1.0 ms  192.0.2.7:40312  [FS followed by <LF>, not CR]\n",
       "to-receiver: FS followed by <LF>, not CR",
       fault(Fault::kNoEndCR)},
      {"FS not followed by CR, on the ACK's line",
       {toReceiver(m1), toSender("\x0b" + ack("AA", "M1") + "\x1cX", 1000)},
       "AA  M1  ADT^A01  1.0 ms  192.0.2.7:40312  [FS followed by X, not CR]\n",
       "to-sender: FS followed by X, not CR",
       fault(Fault::kNoEndCR)},
      {"FS not followed by CR, the ACK's line already out",
       {toReceiver(m1), toSender("\x0b" + ack("AA", "M1") + "\x1c", 1000), toSender("\n", 1000)},
       "!!  AK1  ACK^A01^ACK  to-sender: FS followed by <LF>, not CR  192.0.2.7:40312\n",
       "to-sender: FS followed by <LF>, not CR",
       fault(Fault::kNoEndCR)},
      {"VT inside a frame",
       {toReceiver("\x0bhalf" + m1)},
       "!!  -  -  to-receiver: VT inside a frame, after 4 bytes of it: a new frame starts there  "
       "192.0.2.7:40312\n",
       "to-receiver: VT inside a frame, after 4 bytes of it: a new frame starts there",
       fault(Fault::kVTInFrame)},
      {"VT inside a frame: the message it cuts",
       {toReceiver("\x0b" + msg("M0").substr(0, 60) + m1)},
       "!!  M0  ADT^A01  to-receiver: VT inside a frame, after 60 bytes of it: a new frame "
       "starts there  192.0.2.7:40312\n",
       "",
       fault(Fault::kVTInFrame)},
      {"segments ended by LF",
       {toReceiver(framed(msg("M1", "\n"))), toSender(framed(ack("AA", "M1")))},
       "AA  M1  ADT^A01  0.0 ms  192.0.2.7:40312  [segments ended by LF]",
       "",
       fault(Fault::kLFEnds)},
      {"segments ended by CR LF",
       {toReceiver(framed(msg("M1"))), toSender(framed(msg("A", "\r\n")))},
       "",
       "",
       fault(Fault::kCRLFEnds)},
      {"ACK with segments ended by LF",
       {toReceiver(m1), toSender(framed("MSH|^~\\&|R|F|S|F|20260101||ACK|K1|P|2.5\nMSA|AA|M1\n"))},
       "AA  M1  ADT^A01  0.0 ms  192.0.2.7:40312  [ACK segments ended by LF]",
       "",
       fault(Fault::kLFEnds)},
      {"frame longer than -max-frame, and the next one observed",
       {toReceiver(framed(msg(std::string(200, 'L')))), toReceiver(m1),
        toSender(framed(ack("AA", "M1")))},
       "!!  -  -  to-receiver: a frame longer than -max-frame (100 bytes): forwarded, not "
       "observed  192.0.2.7:40312\nAA  M1  ADT^A01  0.0 ms  192.0.2.7:40312\n",
       "to-receiver: a frame longer than -max-frame (100 bytes): forwarded, not observed",
       fault(Fault::kTooLong),
       ObserverOptions{.maxFrame = 100}},
      {"ACK the receiver acknowledged",
       {toReceiver(framed(ack("AA", "X1", "P1"))), toSender(framed(ack("AA", "P1", "P2")))},
       "AA  P1  ACK^A01^ACK  192.0.2.7:40312  [the receiver acknowledged an ACK (ping-pong)]",
       "",
       fault(Fault::kPingPong)},
      {"closed by the sender while a message awaits",
       {toReceiver(m1), toReceiver(framed(msg("M2"))), ended(Side::kSender, Ending::kClosed, 10),
        finished(20)},
       "--  M2  ADT^A01  no ACK: closed by the sender  192.0.2.7:40312\n",
       "trellan-proxy: #1 192.0.2.7:40312: closed by the sender first, with 2 messages awaiting "
       "an ACK: M1, M2\n",
       fault(Fault::kClosedAwaiting),
       {},
       2},
      {"reset by the receiver while a message awaits",
       {toReceiver(m1), ended(Side::kReceiver, Ending::kReset, 10)},
       "--  M1  ADT^A01  no ACK: the receiver reset  192.0.2.7:40312\n",
       "reset by the receiver first, with 1 message awaiting an ACK: M1",
       fault(Fault::kClosedAwaiting)},
      {"closed by the receiver while a message awaits: its line at once",
       {toReceiver(m1), ended(Side::kReceiver, Ending::kClosed, 10)},
       "--  M1  ADT^A01  no ACK: the receiver closed  192.0.2.7:40312\n",
       "closed by the receiver first, with 1 message awaiting an ACK: M1",
       fault(Fault::kClosedAwaiting)},
      {"closed by the sender, then by the receiver",
       {toReceiver(m1), ended(Side::kSender, Ending::kClosed, 10),
        ended(Side::kReceiver, Ending::kClosed, 20)},
       "--  M1  ADT^A01  no ACK: closed by the sender  192.0.2.7:40312\n",
       "closed by the sender first, with 1 message awaiting an ACK: M1",
       fault(Fault::kClosedAwaiting)},
      {"a message after the receiver closed",
       {ended(Side::kReceiver, Ending::kClosed, 10), toReceiver(m1, 20)},
       "--  M1  ADT^A01  no ACK: the receiver closed  192.0.2.7:40312\n",
       "",
       [](const Tally& t) { return t.noAck; }},
      {"a close past -timeout still names the messages without an ACK",
       {toReceiver(m1), tick(30'000'000), ended(Side::kSender, Ending::kClosed, 30'000'001)},
       "--  M1  ADT^A01  no ACK after 30s  192.0.2.7:40312\n",
       "closed by the sender first, with 1 message awaiting an ACK: M1\n",
       fault(Fault::kClosedAwaiting)},
      {"an ACK once the sender has closed",
       {toReceiver(m1), ended(Side::kSender, Ending::kClosed, 1000),
        toSender(framed(ack("AA", "M1")), 1'502'500)},
       "AA  M1  ADT^A01  1502.5 ms  192.0.2.7:40312  [after the sender closed: it never read "
       "this ACK]\n",
       "",
       [](const Tally& t) { return t.afterSenderClosed; }},
      {"a late ACK once the sender has closed",
       {toReceiver(m1), tick(30'000'000), ended(Side::kSender, Ending::kClosed, 30'000'001),
        toSender(framed(ack("AA", "M1")), 31'000'000)},
       "AA  M1  ADT^A01  31000.0 ms  192.0.2.7:40312  [late: after the 30s timeout; after the "
       "sender closed: it never read this ACK]\n",
       "",
       [](const Tally& t) { return t.afterSenderClosed; }},
      {"upstream refused",
       {toReceiver(m1), [](Observer& o) { o.ConnectFailed(1, "connection refused", at(0)); }},
       "--  M1  ADT^A01  no ACK: the receiver could not be reached  192.0.2.7:40312\n",
       "trellan-proxy: #1 192.0.2.7:40312: cannot connect to 198.51.100.1:2575: connection "
       "refused; connection closed\n",
       [](const Tally& t) { return t.connectFailed; }},
      {"upstream handshake failed",
       {[](Observer& o) {
         // No message was sent on this pair, so there is no "--" line to expect and the case
         // leaves its line empty. The side decides which address the diagnostic names: here the
         // receiver's.
         o.HandshakeFailed(1, Side::kReceiver, "certificate verify failed", at(0));
       }},
       "",
       "trellan-proxy: #1 192.0.2.7:40312: TLS handshake with 198.51.100.1:2575 failed: "
       "certificate verify failed; connection closed\n",
       [](const Tally& t) { return t.handshakeFailed; }},
      {"frame that is not HL7",
       {toReceiver(framed("hello"))},
       "!!  -  -  to-receiver: a frame of 5 bytes that is not an HL7 message (no MSH segment "
       "with a field separator)  192.0.2.7:40312\n",
       "to-receiver: a frame of 5 bytes that is not an HL7 message",
       fault(Fault::kNotHL7)},
      {"frame cut short by the end of its stream",
       {toReceiver("\x0bMSH|^~\\&|half"), ended(Side::kSender, Ending::kClosed)},
       "!!  -  -  to-receiver: closed by the sender inside a frame (13 bytes of it held)  "
       "192.0.2.7:40312\n",
       "to-receiver: closed by the sender inside a frame (13 bytes of it held)",
       fault(Fault::kCutShort)},
      {"past the awaiting limit",
       {toReceiver(m1), toReceiver(framed(msg("M2"))), toReceiver(framed(msg("M3")))},
       "--  M1  ADT^A01  no longer tracked  192.0.2.7:40312  [2 later messages await an ACK]\n",
       "",
       [](const Tally& t) { return t.untracked; },
       ObserverOptions{.maxAwaiting = 2}},
      {"ACK for a message no longer tracked",
       {toReceiver(m1), toReceiver(framed(msg("M2"))), toSender(framed(ack("AA", "M1")))},
       "AA  M1  ADT^A01  0.0 ms  192.0.2.7:40312  [late: the message was no longer tracked]\n",
       "",
       [](const Tally& t) { return t.untracked; },
       ObserverOptions{.maxAwaiting = 1}},
      {"late ACK",
       {toReceiver(m1), tick(30'000'000), toSender(framed(ack("AE", "M1")), 31'000'000)},
       "AE  M1  ADT^A01  31000.0 ms  192.0.2.7:40312  [late: after the 30s timeout]\n",
       "",
       [](const Tally& t) { return t.lateAcks; }},
      {"control bytes from the wire are named",
       {toReceiver(framed(msg("M\x1b[2J"))), toSender(framed(ack("AA", "M\x1b[2J")))},
       "AA  M<ESC>[2J  ADT^A01  0.0 ms  192.0.2.7:40312\n",
       "",
       [](const Tally& t) { return t.messages; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Observed r = run(c.steps, c.options);
    if (!c.line.empty()) {
      EXPECT_THAT(r.printed.lines, HasSubstr(c.line));
    }
    if (!c.diagnostic.empty()) {
      EXPECT_THAT(r.printed.diagnostics, HasSubstr(c.diagnostic));
    }
    // The count is checked in every case, also where no diagnostic is given, and it is exact, so a
    // problem counted twice fails even when its text is right.
    EXPECT_EQ(c.counted(r.tally), c.times);
    // Nothing raw reaches a terminal.
    for (const std::string* s : {&r.printed.lines, &r.printed.diagnostics}) {
      for (char ch : *s) {
        EXPECT_TRUE(ch == '\n' || static_cast<unsigned char>(ch) >= 0x20) << int(ch);
      }
    }
  }
}

// A flood of faults of one kind on one pair: each counted, said at most once a second with the
// count of those not shown, on the lines, the diagnostics and the log alike.
TEST(Observer, CoalescesAFloodOfFaultsToALineASecond) {
  Observer o({});
  o.Open(1, kSender, kReceiver, at(0));
  (void)o.Take();
  std::vector<Event> events;
  auto take = [&] {
    for (Event& e : o.Take()) events.push_back(std::move(e));
  };
  // 1,000 empty frames in the first half second, 1,000 more spread over the next three.
  for (int i = 0; i < 1000; i++) o.Bytes(1, Dir::kToReceiver, "\x0b\x1c\r", at(i * 500));
  take();
  for (int i = 0; i < 1000; i++) {
    const int64_t us = 500'000 + i * 3'000;
    // Ticks before handing over the bytes, as soon as a deadline has been reached. The first such
    // tick is at 1,001,000 µs, when the 999 waiting frames and the 167 that came from 500,000 µs
    // on make 1,166 to be said together.
    if (o.NextDeadline() <= at(us).at) o.Tick(at(us));
    o.Bytes(1, Dir::kToReceiver, "\x0b\x1c\r", at(us));
    take();
  }
  // The last frame came at 3,497,000 µs, so some are still held when the loop ends. Without this
  // tick they would be missing from the sum below.
  o.Tick(at(10'000'000));
  take();
  Printed p = print(events);
  EXPECT_EQ(o.tally().faults[static_cast<size_t>(Fault::kNotHL7)], 2000u);
  const auto count = [](const std::string& s, std::string_view what) {
    size_t n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) n++;
    return n;
  };
  // Each line has its diagnostic, so neither output is flooded while the other is held back. Four
  // or five in all, for 2,000 faults over about three and a half seconds.
  EXPECT_EQ(count(p.lines, "\n"), count(p.diagnostics, "\n"));
  EXPECT_GE(count(p.lines, "\n"), 4u);
  EXPECT_LE(count(p.lines, "\n"), 5u);
  EXPECT_THAT(p.lines, HasSubstr("!!  -  -  to-receiver: a frame of 0 bytes that is not an HL7 "
                                 "message (no MSH segment with a field separator)  "
                                 "192.0.2.7:40312\n!!  -  -  to-receiver: "));
  EXPECT_THAT(p.lines, HasSubstr(" more frames that are not HL7 messages in the last second  "));
  // Every frame said: the one shown, and the counts of the others.
  uint64_t said = count(p.lines, "a frame of 0 bytes");
  // "to-receiver: " is 13 characters long, so the number of a held-back line starts right after
  // it. On the line of a single frame the word "a" stands there, which strtoull reads as 0; that
  // frame is already in `said` and is not added twice.
  for (size_t at = p.lines.find("to-receiver: "); at != std::string::npos;
       at = p.lines.find("to-receiver: ", at + 1)) {
    said += std::strtoull(p.lines.c_str() + at + 13, nullptr, 10);
  }
  EXPECT_EQ(said, 2000u);
  // Frames that are only counted still make events, but with `logged` false, which print leaves
  // out of the JSON. The limit shows that the log is held back like the lines.
  EXPECT_LE(count(p.json, "\n"), 10u);
  // With everything said, no deadline for held faults may remain to wake the loop.
  EXPECT_EQ(o.NextDeadline(), MonoTime::max());
}

// An AE is as regular an answer as an AA here: it rejects the message but is no fault of the
// exchange. Problems stand in square brackets on a line, so the absence of "[" shows there are
// none. Both ends closing with nothing waiting still gives a plain diagnostic each, without a
// count.
TEST(Observer, ACleanExchangeHasNoProblems) {
  Observed r = run({toReceiver(framed(msg("M1")), 0), toSender(framed(ack("AA", "M1")), 10),
                    toReceiver(framed(msg("M2")), 20), toSender(framed(ack("AE", "M2")), 30),
                    ended(Side::kSender, Ending::kClosed, 40),
                    ended(Side::kReceiver, Ending::kClosed, 50), finished(60)});
  EXPECT_THAT(r.printed.lines, Not(HasSubstr("[")));
  EXPECT_EQ(r.printed.diagnostics,
            "trellan-proxy: #1 192.0.2.7:40312: closed by the sender\n"
            "trellan-proxy: #1 192.0.2.7:40312: closed by the receiver\n");
  for (uint64_t n : r.tally.faults) EXPECT_EQ(n, 0u);
}

// The bytes of a busy pair, cut anywhere, give the same events as when they come whole.
TEST(Observer, GivesTheSameEventsWhereverTheBytesAreCut) {
  // One stream with many faults in a row: bytes outside frames, a frame cut by a new VT, LF
  // segment ends, an FS without CR, an ID repeated while it awaits its ACK, an ACK from the sender
  // and a frame that is not HL7. Each is a place where a cut could lose or double something.
  const std::string toRecv = "junk\r" + framed(msg("M1")) + "\x0bhalf" + framed(msg("M2", "\n")) +
                             "\x0b" + msg("M3") + "\x1cZ" + framed(msg("M1")) +
                             framed(ack("AA", "Q", "P1")) + framed("not hl7") + "\r\n";
  // Answers M2 before M1, then an unknown ID, then M1 twice (CA, then AR), then the sender's own
  // ACK, and stops inside a frame. Every FS here has its CR: an ACK's line goes out when its FS
  // arrives, so a wrong byte after it lands on that line or on one of its own depending on the
  // cut, and the outputs would rightly differ.
  const std::string toSend = framed(ack("AA", "M2")) + framed(ack("AA", "M9")) + "xx" +
                             framed(ack("CA", "M1", "C1")) + framed(ack("AR", "M1", "C2")) +
                             framed(ack("AA", "P1")) + "\x0b" + "MSH|^~\\&|cut";
  // All pieces of a direction carry the same time, so latencies and record times cannot depend on
  // the number of pieces. The result joins every output with the summary, which makes one
  // comparison cover the text, the log and the counts.
  auto feed = [&](const std::vector<std::string>& recv, const std::vector<std::string>& send) {
    Observer o({});
    o.Open(1, kSender, kReceiver, at(0));
    for (const std::string& piece : recv) o.Bytes(1, Dir::kToReceiver, piece, at(5));
    for (const std::string& piece : send) o.Bytes(1, Dir::kToSender, piece, at(7));
    o.Ended(1, Side::kReceiver, Ending::kReset, at(9));
    o.Finished(1, at(9));
    Printed p = print(o.Take());
    return p.lines + p.diagnostics + p.json + o.Summary();
  };
  const std::string whole = feed({toRecv}, {toSend});
  // Makes sure the script does provoke problems; equal but uneventful outputs would prove little.
  EXPECT_THAT(whole, HasSubstr("out of order"));
  // Both directions are cut at the same offset, the shorter one at its end once the offset passes
  // it. The first and last offsets give an empty piece, which must change nothing.
  for (size_t cut = 0; cut <= std::max(toRecv.size(), toSend.size()); cut++) {
    SCOPED_TRACE(cut);
    size_t a = std::min(cut, toRecv.size()), b = std::min(cut, toSend.size());
    ASSERT_EQ(
        feed({toRecv.substr(0, a), toRecv.substr(a)}, {toSend.substr(0, b), toSend.substr(b)}),
        whole);
  }
  // One byte per call puts a cut at every place at once, so state has to survive many calls in a
  // row and not just one.
  std::vector<std::string> recvBytes, sendBytes;
  for (char c : toRecv) recvBytes.emplace_back(1, c);
  for (char c : toSend) sendBytes.emplace_back(1, c);
  EXPECT_EQ(feed(recvBytes, sendBytes), whole);
}

TEST(Observer, RecordsConnectionEvents) {
  Observer o({});
  o.Open(7, kSender, kReceiver, at(1'500'000));
  o.Bytes(7, Dir::kToReceiver, framed(msg("M1")), at(2'000'000));
  o.Bytes(7, Dir::kToSender, framed(ack("AA", "M1")), at(2'003'250));
  o.Ended(7, Side::kSender, Ending::kClosed, at(3'000'000));
  std::vector<Event> events = o.Take();
  // The open, the message's frame, the ACK's frame and the sender's close, one event each.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].diagnostic,
            "trellan-proxy: #7 192.0.2.7:40312: accepted, forwarding to 198.51.100.1:2575\n");
  EXPECT_EQ(RecordJSON(events[0].record),
            "{\"time\":\"1970-01-01T00:00:01.500000Z\",\"conn\":7,\"event\":\"open\","
            "\"sender\":\"192.0.2.7:40312\",\"receiver\":\"198.51.100.1:2575\"}\n");
  // The times are microseconds from the epoch, so 2,003,250 shows as 00:00:02.003250, and the
  // latency is 2,003,250 - 2,000,000 = 3,250 µs. `bytes` is the size between VT and FS, without
  // the framing: 73 for this ACK.
  EXPECT_EQ(RecordJSON(events[2].record),
            "{\"time\":\"1970-01-01T00:00:02.003250Z\",\"conn\":7,\"event\":\"frame\","
            "\"dir\":\"to-sender\",\"sender\":\"192.0.2.7:40312\",\"receiver\":"
            "\"198.51.100.1:2575\",\"bytes\":" +
                std::to_string(ack("AA", "M1").size()) +
                ",\"control_id\":\"AK1\",\"type\":\"ACK^A01^ACK\","
                "\"ack_code\":\"AA\",\"ack_for\":\"M1\",\"latency_ms\":3.250}\n");
  EXPECT_EQ(events[3].record.event, EventKind::kClose);
  // An end that stops sending does not remove the pair, because the other side may still send.
  // Finished does.
  EXPECT_EQ(o.pairs(), 1u);
  o.Finished(7, at(3'000'000));
  EXPECT_EQ(o.pairs(), 0u);
}

TEST(Observer, SummaryCountsEachKind) {
  Observer o({});
  o.Open(1, kSender, kReceiver, at(0));
  o.Open(2, "192.0.2.8:1", kReceiver, at(0));
  // The summary gives bytes outside frames by their number, so "ab" shows as 2 though it is a
  // single run.
  o.Bytes(1, Dir::kToReceiver, "ab" + framed(msg("M1")) + framed(msg("M2")), at(0));
  o.Bytes(1, Dir::kToSender, framed(ack("AA", "M1")), at(2000));
  // M7 was never sent, so this ACK settles nothing and M2 keeps waiting. Finished below then turns
  // M2 into the one message without an ACK.
  o.Bytes(1, Dir::kToSender, framed(ack("AA", "M7")), at(2000));
  o.ConnectFailed(2, "connection refused", at(0));
  o.Finished(1, at(3000));
  EXPECT_EQ(o.Summary(),
            "2 pairs, 2 messages: AA 1, -- 1; 1 mismatched ACK; problems: bytes outside frames 2, "
            "messages without an ACK 1, mismatched ACKs 1, failed to connect 1; latency median "
            "2.0 ms, 99th percentile 2.0 ms (both to within 1.6%), max 2.0 ms");
  // An ACK the sender never read is no AA; a mismatch alone is no all-clear.
  Observer closed({});
  // The five messages end up as one AA, one ACK that came after the sender closed, and three
  // without an ACK. Four were waiting at the sender's close, and the three left when the receiver
  // closes are not added to that figure again. M2's ACK is kept out of the codes, but its 2.0 ms
  // still counts among the latencies, which is why the maximum is 2.0 and the median 1.0.
  closed.Open(1, kSender, kReceiver, at(0));
  for (const char* id : {"M1", "M2", "M3", "M4", "M5"}) {
    closed.Bytes(1, Dir::kToReceiver, framed(msg(id)), at(0));
  }
  closed.Bytes(1, Dir::kToSender, framed(ack("AA", "M1")), at(1000));
  closed.Ended(1, Side::kSender, Ending::kClosed, at(1000));
  closed.Bytes(1, Dir::kToSender, framed(ack("AA", "M2")), at(2000));
  closed.Ended(1, Side::kReceiver, Ending::kClosed, at(3000));
  EXPECT_EQ(closed.Summary(),
            "1 pair, 5 messages: AA 1, -- 3; 0 mismatched ACKs; problems: messages awaiting at a "
            "close 4, messages without an ACK 3, ACKs after the sender closed 1; latency median "
            "1.0 ms, 99th percentile 2.0 ms (both to within 1.6%), max 2.0 ms");
  Observer stray({});
  stray.Open(1, kSender, kReceiver, at(0));
  stray.Bytes(1, Dir::kToSender, framed(ack("AA", "M9")), at(0));
  EXPECT_THAT(stray.Summary(), HasSubstr("; 1 mismatched ACK; problems: mismatched ACKs 1; "));
  // With no pair and no latency the summary must still read well, with words in place of figures
  // that do not exist.
  Observer idle({});
  EXPECT_EQ(idle.Summary(),
            "0 pairs, 0 messages: nothing answered; 0 mismatched ACKs; problems: none; no latency "
            "measured");
}

// A sender that floods messages with long IDs that are never answered, and a frame without end:
// the pair keeps what its limits allow and no more.
TEST(Observer, HoldsABoundedAmountWhateverThePeersSend) {
  // Small limits, so that 1,000 messages overrun them tenfold. The frames of about 2,070 bytes
  // stay under `maxFrame` and are really observed, not passed over as too long.
  ObserverOptions options{.maxFrame = 4096, .maxAwaiting = 100};
  Observer o(options);
  o.Open(1, kSender, kReceiver, at(0));
  // 2 * 4,096 for the unfinished frames, 3 * 100 * 2,048 for the remembered messages and 32,768
  // shared: 655,360 bytes.
  const size_t bound = 2 * options.maxFrame + 3 * options.maxAwaiting * Observer::kHeldPerMessage +
                       Observer::kHeldShared;
  for (int i = 0; i < 1000; i++) {
    // The number comes first because only the start of a long ID is kept; behind the padding it
    // would be cut off and all the IDs would look alike.
    std::string id = std::to_string(i) + std::string(2000, 'x');
    o.Bytes(1, Dir::kToReceiver, framed(msg(id, "\n")), at(i));
    // An ACK sent to the receiver with a long ID of its own, since the IDs of such ACKs are
    // remembered too and have to stay bounded.
    o.Bytes(1, Dir::kToReceiver, framed(ack("AA", "Q", id)), at(i));
    (void)o.Take();
  }
  o.Bytes(1, Dir::kToSender, "\x0b" + std::string(1 << 20, 'y'), at(1000));
  EXPECT_LE(o.Held(1), bound);
  // Of 1,000 messages 100 may wait, so 900 were dropped as the oldest.
  EXPECT_EQ(o.tally().untracked, 900u);
  o.Tick(at(100'000'000));  // every one overdue: kept as reported, still bounded
  EXPECT_LE(o.Held(1), bound);
  // The 900 dropped earlier and the 100 now overdue: each message is counted once as left without
  // an ACK.
  EXPECT_EQ(o.tally().noAck, 1000u);
}

TEST(Observer, HandsOutTheFramesWhenAsked) {
  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep);
    Observer o({.keepFrames = keep});
    o.Open(1, kSender, kReceiver, at(0));
    o.Bytes(1, Dir::kToReceiver, "x" + framed(msg("M1")), at(0));
    std::vector<std::string> payloads;
    for (const Event& e : o.Take()) payloads.push_back(e.payload);
    // The three events are the open, the byte outside frames and the message's frame. Only the
    // last has a payload, without VT, FS and CR, and when frames are not asked for the event still
    // comes, with an empty one.
    EXPECT_EQ(payloads, (std::vector<std::string>{"", "", keep ? msg("M1") : ""}));
  }
}

// Nothing was opened, so none of these calls may create a pair or leave an event.
TEST(Observer, IgnoresPairsItDoesNotKnow) {
  Observer o({});
  o.Bytes(9, Dir::kToReceiver, framed(msg("M1")), at(0));
  o.Ended(9, Side::kSender, Ending::kReset, at(0));
  o.Finished(9, at(0));
  EXPECT_TRUE(o.Take().empty());
}

// An exchange is under way while a frame is half passed or a message awaits its ACK.
TEST(Observer, IsBusyWhileAnExchangeIsUnderWay) {
  Observer o({});
  o.Open(1, kSender, kReceiver, at(0));
  EXPECT_FALSE(o.Busy(1));
  const std::string m = framed(msg("M1"));
  // VT and the first nine bytes of the message: enough to have begun a frame, with no message
  // known yet.
  o.Bytes(1, Dir::kToReceiver, m.substr(0, 10), at(1));
  EXPECT_TRUE(o.Busy(1));
  o.Bytes(1, Dir::kToReceiver, m.substr(10), at(2));
  // Still busy, but for another reason: the frame has ended and its message now awaits an ACK.
  // There is no idle moment between the two.
  EXPECT_TRUE(o.Busy(1));
  o.Bytes(1, Dir::kToSender, framed(ack("AA", "M1")), at(3));
  EXPECT_FALSE(o.Busy(1));
  EXPECT_FALSE(o.Busy(2));
}

}  // namespace
}  // namespace proxy
