#include "tools/trellan-proxy/pairing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "tools/trellan-proxy/observer_script.h"

namespace proxy {
namespace {

using ::testing::HasSubstr;
using namespace scripted;

Awaiting sent(Pairing& p, std::string_view id, std::string_view type = "ADT^A01") {
  return Awaiting(IDRef::Of(id), p.typeRef(type), type, MonoTime(), {}, false);
}

// Where an ACK belongs, list by list and in order: the awaiting first (counting those sent
// before it), then the committed (only for an ACK that is no commit ACK), then the expired,
// then the ACKs the receiver was sent; past that, maybe one no longer kept, or nothing.
TEST(Pairing, FindsWhatAnAckAnswersListByList) {
  Pairing p;
  for (const char* id : {"A1", "A2", "A3"}) p.awaiting.push(sent(p, id));
  p.committed.push(sent(p, "C1"));
  p.expired.push(sent(p, "X1"));
  p.expired.push(sent(p, "A2"));  // also awaiting: the awaiting one is found
  p.AckToReceiver("P1");
  p.AckToReceiver("");  // an ACK without MSH-10 is not kept
  using Answers = Pairing::Answers;
  struct Case {
    const char* key;
    bool commit;
    Answers answers;
    size_t before;
  };
  for (const Case& c :
       {Case{"A1", false, Answers::kAwaiting, 0}, Case{"A3", false, Answers::kAwaiting, 2},
        Case{"A2", true, Answers::kAwaiting, 1}, Case{"C1", false, Answers::kCommitted, 0},
        Case{"C1", true, Answers::kNothing, 0}, Case{"X1", true, Answers::kExpired, 0},
        Case{"P1", false, Answers::kAnAck, 0}, Case{"", false, Answers::kNothing, 0},
        Case{"A", false, Answers::kNothing, 0}, Case{"A1 ", false, Answers::kNothing, 0}}) {
    SCOPED_TRACE(std::string(c.key) + (c.commit ? " commit" : ""));
    Pairing::Match m = p.Find(IDRef::Of(c.key), c.commit);
    EXPECT_EQ(m.answers, c.answers);
    if (c.answers == Answers::kAwaiting) {
      EXPECT_EQ(m.before, c.before);
      EXPECT_EQ(m.it->id(), c.key);
    }
  }
  // Once a message is forgotten, an ACK for nothing may be for it.
  for (int i = 0; i < 3; i++) p.Remember(p.expired, sent(p, "F" + std::to_string(i)), 3);
  EXPECT_EQ(p.forgotten, 2u);
  EXPECT_EQ(p.Find(IDRef::Of("X1"), false).answers, Answers::kForgotten);
  EXPECT_EQ(p.Find(IDRef::Of("F2"), false).answers, Answers::kExpired);
}

// The message a sender that trusts order credits the n-th ACK to: the last 64 by their IDs,
// those before by number, none past what was sent.
TEST(Pairing, CreditsTheNthAckToTheNthMessage) {
  Pairing p;
  EXPECT_EQ(p.nthSent(1), "");
  for (int i = 1; i <= 100; i++) p.Sent("M" + std::to_string(i));
  struct Case {
    uint64_t n;
    const char* credited;
  };
  for (const Case& c : {Case{0, ""}, Case{1, "message 1 of this connection"},
                        Case{36, "message 36 of this connection"}, Case{37, "M37"},
                        Case{100, "M100"}, Case{101, ""}}) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(p.nthSent(c.n), c.credited);
  }
}

// The pair keeps up to 32 MSH-9 values once for all its messages; past them a message keeps
// its own.
TEST(Pairing, SharesTheTypesOfItsMessages) {
  Pairing p;
  for (size_t i = 0; i < kSharedTypes; i++) {
    EXPECT_EQ(p.typeRef("ADT^A" + std::to_string(i)), i);
  }
  EXPECT_EQ(p.typeRef("ADT^A3"), 3);
  const std::string own = "ORU^R01";
  EXPECT_EQ(p.typeRef(own), Awaiting::kOwnType);
  Awaiting a(IDRef::Of("O1"), p.typeRef(own), own, MonoTime(), {}, false);
  EXPECT_EQ(p.typeOf(a), own);
  Awaiting b = sent(p, "S1", "ADT^A7");
  EXPECT_EQ(p.typeOf(b), "ADT^A7");
}

TEST(Observer, PairsAMessageWithItsAck) {
  Observed r = run(
      {toReceiver(framed(msg("MSG00042")), 1000), toSender(framed(ack("AA", "MSG00042")), 4200)});
  EXPECT_EQ(r.printed.lines, "AA  MSG00042  ADT^A01  3.2 ms  192.0.2.7:40312\n");
  EXPECT_EQ(r.printed.diagnostics, "");
  EXPECT_EQ(r.tally.codes.at("AA"), 1u);
  EXPECT_EQ(r.tally.messages, 1u);
}

TEST(Observer, EnhancedModeCommitThenApplicationAck) {
  Observed r = run({toReceiver(framed(msg("M1")), 0), toSender(framed(ack("CA", "M1", "C1")), 1000),
                    toSender(framed(ack("AA", "M1", "A1")), 5000)});
  EXPECT_EQ(r.printed.lines,
            "CA  M1  ADT^A01  1.0 ms  192.0.2.7:40312\n"
            "AA  M1  ADT^A01  5.0 ms  192.0.2.7:40312  (application ACK)\n");
  EXPECT_EQ(r.tally.mismatched, 0u);
  EXPECT_EQ(r.tally.noAck, 0u);
}

// A sender that trusts order credits the n-th ACK it reads to the n-th message it sent: each
// stray ACK's line names that one, also when the ACKs come only after all the messages.
TEST(Observer, NamesTheMessageEachStrayAckWouldBeCreditedTo) {
  std::vector<Step> lockStep;
  for (int i = 1; i <= 5; i++) {
    lockStep.push_back(toReceiver(framed(msg("M" + std::to_string(i)))));
    lockStep.push_back(toSender(framed(ack("AA", "X" + std::to_string(i)))));
  }
  Observed r = run(lockStep);
  for (int i = 1; i <= 5; i++) {
    SCOPED_TRACE(i);
    EXPECT_THAT(r.printed.lines,
                HasSubstr(platform::Sprintf("AA  X%d  ACK^A01^ACK  192.0.2.7:40312  [matches no "
                                            "message awaiting an ACK; a sender that trusts order "
                                            "would credit it to M%d]\n",
                                            i, i)));
  }
  EXPECT_EQ(r.tally.mismatched, 5u);

  std::vector<Step> burst;
  for (int i = 1; i <= 70; i++) burst.push_back(toReceiver(framed(msg("B" + std::to_string(i)))));
  for (int i = 1; i <= 70; i++) burst.push_back(toSender(framed(ack("AE", "Y"))));
  Observed b = run(burst);
  EXPECT_THAT(b.printed.lines, HasSubstr("would credit it to message 1 of this connection]\n"));
  EXPECT_THAT(b.printed.lines, HasSubstr("would credit it to message 6 of this connection]\n"));
  EXPECT_THAT(b.printed.lines, HasSubstr("would credit it to B7]\n"));
  EXPECT_THAT(b.printed.lines, HasSubstr("would credit it to B70]\n"));
}

}  // namespace
}  // namespace proxy
