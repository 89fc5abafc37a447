/*
 * Checks how messages are framed, written and paced, and how each reply, silence or failure
 * becomes a result. The single-exchange tests run on scripted connections. The send-loop tests add
 * a fake environment whose clock, dial and stop flag the test controls, so hours of pacing pass at
 * once. Later tests repeat the main paths over loopback TCP and TLS against a scripted listener.
 * Most tests are tables of cases that share one body, and the small builders at the top and
 * between the sections make the messages, ACKs and targets they use.
 */
#include "tools/trellan/send.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "testing/certs.h"
#include "testing/fake_conn.h"
#include "testing/held_port.h"
#include "testing/mllp_listener.h"
#include "testing/raw_client.h"
#include "tools/trellan/fake_send_env.h"

namespace trellan {
namespace {

using namespace std::chrono_literals;
using platform::ErrorKind;
using test::FakeEnv;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testkit::FakeConn;
using testkit::FakeRead;
using testkit::MllpListener;
using testkit::Reply;

// The id goes into MSH-10 as well as ControlID, so an ACK built from this text names the same
// message. The index has no effect on the text: two messages with one id and different indexes
// give the same frame.
Message msg(const std::string& id, int64_t index = 1) {
  return Message{.Index = index,
                 .ControlID = id,
                 .Message = "MSH|^~\\&|SND|SFAC|RCV|RFAC|20260101120000||ADT^A01|" + id +
                            "|P|2.5\rPID|1||12345\r"};
}

// A fixed MSH-7, so that an ACK built twice is the same bytes whenever the clock ticks.
std::string ack(const std::string& code, const std::string& id) {
  return testkit::AckFor(msg(id).Message, code, id, "20260101120001");
}

// Wraps the ACK as MLLP does: VT (0x0b) in front, FS (0x1c) and CR behind. Several tests cut this
// string at fixed offsets, so the final CR must stay its last byte and the FS the one before it.
std::string ackFrame(const std::string& code, const std::string& id) {
  return "\x0b" + ack(code, id) + "\x1c\r";
}

// ---- exchange ----

TEST(Exchange, WritesOneFrameAndReadsTheAck) {
  // One scripted read holds the whole ACK, so the exchange needs a single write and a single
  // deadline.
  FakeConn conn({{ackFrame("AA", "MS1")}});
  auto before = std::chrono::steady_clock::now();
  Result r = exchange(conn, msg("MS1", 7), 35s);
  auto after = std::chrono::steady_clock::now();
  // The message sent had index 7 and this one has the default 1; they compare equal because only
  // the text is framed.
  EXPECT_EQ(conn.written(), Frame(msg("MS1").Message));
  EXPECT_EQ(conn.writes(), 1);
  ASSERT_EQ(conn.deadlines().size(), 1u);
  // The deadline is an absolute time worked out inside the call, so it can't be known exactly. It
  // must lie between the clock read before plus 35s and the clock read after plus 35s.
  EXPECT_GE(conn.deadlines()[0], before + 35s);
  EXPECT_LE(conn.deadlines()[0], after + 35s);
  EXPECT_EQ(r.Index, 7);
  EXPECT_EQ(r.ControlID, "MS1");
  EXPECT_EQ(r.Outcome.Status, Status::Accepted);
  EXPECT_EQ(r.Raw, ackFrame("AA", "MS1"));
}

TEST(Exchange, CutsTheFrameOutOfWhatArrives) {
  const std::string good = ackFrame("AA", "MS1");
  // Each case scripts the reads and states how much of them the exchange may consume. The raw text
  // shows where the frame was cut, and the unread count shows that no further read was made.
  struct Case {
    const char* name;
    std::vector<FakeRead> reads;
    Status status;
    std::string raw;
    // Counts scripted reads, not bytes. When FS and CR come apart, the exchange ends at the FS, so
    // the read holding "\r" is left and the count is 1.
    size_t leftUnread;
  };
  // With two ACKs in one read the count is 0, since both left the script together, yet Raw must
  // stop at the end of the first. VT directly followed by FS is a complete but empty frame: it
  // ends the read at once and confirms nothing, so the outcome is uncertain.
  const Case cases[] = {
      {"whole frame in one read", {{good}}, Status::Accepted, good, 0},
      {"no leading VT",
       {{ack("AA", "MS1") + "\x1c\r"}},
       Status::Accepted,
       ack("AA", "MS1") + "\x1c\r",
       0},
      {"stray CR before the VT", {{"\r" + good}}, Status::Accepted, "\r" + good, 0},
      {"FS and CR in separate reads",
       {{good.substr(0, good.size() - 1)}, {"\r"}},
       Status::Accepted,
       good.substr(0, good.size() - 1),
       1},
      {"frame in pieces",
       {{good.substr(0, 5)}, {good.substr(5, 20)}, {good.substr(25)}},
       Status::Accepted,
       good,
       0},
      {"two ACKs in one read", {{good + ackFrame("AE", "MS1")}}, Status::Accepted, good, 0},
      {"VT directly followed by FS", {{"\x0b\x1c\r"}}, Status::Uncertain, "\x0b\x1c\r", 0},
      {"FS together with end of stream",
       {{good, ErrorKind::kEndOfStream}},
       Status::Accepted,
       good,
       0},
      {"a time-out after the frame is never read",
       {{good}, {"", ErrorKind::kTimeout}},
       Status::Accepted,
       good,
       1},
      {"negative answer", {{ackFrame("AR", "MS1")}}, Status::Negative, ackFrame("AR", "MS1"), 0},
      {"ACK for another message",
       {{ackFrame("AA", "MS0")}},
       Status::Uncertain,
       ackFrame("AA", "MS0"),
       0},
  };
  // A fresh connection for each case, so bytes left over by one can't reach the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeConn conn(c.reads);
    Result r = exchange(conn, msg("MS1"), 35s);
    EXPECT_EQ(r.Outcome.Status, c.status);
    EXPECT_EQ(r.Raw, c.raw);
    EXPECT_EQ(conn.unread(), c.leftUnread);
  }
}

// In enhanced mode the ACKs that come before the verdict, however they are cut into reads,
// are read on; what follows the verdict stays on the connection.
TEST(Exchange, EnhancedReadsPastTheCommitAckToTheVerdict) {
  const std::string ca = ackFrame("CA", "MS1");
  // The owed ids go in as the connection's state before the exchange; skipped and awaiting
  // describe what the exchange reports and leaves behind.
  struct Case {
    const char* name;
    std::vector<FakeRead> reads;
    std::deque<std::string> owed;
    Status status;
    std::string code, text;
    std::vector<std::string> skipped;
    bool awaiting;
  };
  // An application ACK for another message is passed over only when its id is among those owed: AR
  // for MS0 is skipped if MS0 is owed, but AA for MS5 with only MS0 owed ends the exchange as
  // uncertain. The commit ACK itself is never listed as skipped. A script that runs out reads as a
  // closed connection, which the last case relies on.
  const Case cases[] = {
      {"commit and application ACK in one read",
       {{ca + ackFrame("AE", "MS1") + ackFrame("AA", "MS9")}},
       {},
       Status::Negative,
       "AE",
       "Application error: the receiver could not process it; send it again later",
       {},
       false},
      {"split anywhere, the end's CR late",
       {{ca.substr(0, ca.size() - 1)}, {"\r\x0b" + ack("AA", "MS1")}, {"\x1c"}, {"\r"}},
       {},
       Status::Accepted,
       "AA",
       "Message accepted",
       {},
       false},
      {"a late application ACK owed, before and after the commit ACK",
       {{ackFrame("AR", "MS0") + ca + ackFrame("AA", "MS7") + ackFrame("AA", "MS1")}},
       {"MS0", "MS7"},
       Status::Accepted,
       "AA",
       "Message accepted",
       {"AR for MS0", "AA for MS7"},
       false},
      {"an application ACK for a message not owed is not passed over",
       {{ca + ackFrame("AA", "MS5")}},
       {"MS0"},
       Status::Uncertain,
       "AA",
       "delivery uncertain: ACK AA names control id MS5, but the message sent was MS1",
       {},
       false},
      {"CE after the commit ACK ends the wait",
       {{ca + ackFrame("CE", "MS1")}},
       {},
       Status::Negative,
       "CE",
       "Commit error: the receiver could not store it; send it again later",
       {},
       false},
      {"the commit ACK alone until the deadline",
       {{ca}, {"", ErrorKind::kTimeout}},
       {},
       Status::Uncertain,
       "CA",
       "commit ACK; no application ACK within 35s",
       {},
       true},
      {"the connection ends after the commit ACK",
       {{ca}},
       {},
       Status::Uncertain,
       "CA",
       "commit ACK; the connection closed before the application ACK",
       {},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeConn conn(c.reads);
    // The owed list is copied from the case, so the exchange can change it without touching the
    // table.
    EnhancedConn enhanced{.owed = c.owed};
    std::string frame;
    Message m = msg("MS1");
    // This overload takes the caller's frame string and the enhanced state; passing that state is
    // what makes a commit ACK an intermediate step here and not the final answer.
    Result r =
        exchange(conn, MessageRef{.Index = 1, .ControlID = m.ControlID, .Message = m.Message},
                 frame, 35s, &enhanced);
    EXPECT_EQ(r.Outcome.Status, c.status);
    EXPECT_EQ(r.Outcome.Code, c.code);
    EXPECT_EQ(r.Outcome.Text, c.text);
    EXPECT_EQ(r.Skipped, c.skipped);
    EXPECT_EQ(enhanced.awaiting, c.awaiting);
    EXPECT_THAT(r.Raw, StartsWith(c.reads[0].bytes.substr(0, 10)));
    if (c.awaiting) {
      // A wait that timed out after the commit ACK adds the message to the owed ids, at the end,
      // so that its late application ACK can be recognised during a later exchange.
      EXPECT_EQ(enhanced.owed.back(), "MS1");
    }
    // However many ACKs are read past, the message goes out once; reading on must not lead to a
    // resend.
    EXPECT_EQ(conn.writes(), 1);
  }
}

TEST(Exchange, KeepsBytesBeforeTheVtInRawOnly) {
  // There is no CR after the FS here, so the test also shows that the frame is complete without
  // it. The four bytes before the VT don't spoil the parsing of the ACK, but they stay in Raw.
  FakeConn conn({{"junk\x0b" + ack("AA", "MS1") + "\x1c"}});
  Result r = exchange(conn, msg("MS1"), 1s);
  EXPECT_EQ(r.Outcome.Status, Status::Accepted);
  EXPECT_EQ(r.Raw, "junk\x0b" + ack("AA", "MS1") + "\x1c");
}

TEST(Exchange, FailuresLeaveDeliveryUncertain) {
  // A non-empty writeError makes the connection's write fail with that text. The timeout varies
  // because it appears in the result's text in short form: 90s is written as 1m30s.
  struct Case {
    const char* name;
    std::vector<FakeRead> reads;
    std::string writeError;
    platform::Nanos timeout;
    std::string text;
  };
  // The first case has a good ACK ready to read although its write fails. It must not be used: an
  // ACK can't be credited to a message whose write did not finish.
  const Case cases[] = {
      {"write fails",
       {{ackFrame("AA", "MS1")}},
       "broken pipe",
       35s,
       "delivery uncertain: the write failed (broken pipe)"},
      {"time-out",
       {{"", ErrorKind::kTimeout, "i/o timeout"}},
       "",
       35s,
       "delivery uncertain: no ACK within 35s"},
      {"time-out after partial bytes",
       {{"\x0bMSH|"}, {"", ErrorKind::kTimeout}},
       "",
       90s,
       "delivery uncertain: no ACK within 1m30s"},
      {"end of stream",
       {{"", ErrorKind::kEndOfStream}},
       "",
       1500ms,
       "delivery uncertain: the connection closed before the ACK"},
      {"other failure",
       {{"", ErrorKind::kFailed, "connection reset by peer"}},
       "",
       1s,
       "delivery uncertain: the connection closed before the ACK (connection reset by peer)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeConn conn(c.reads, c.writeError);
    Result r = exchange(conn, msg("MS1", 3), c.timeout);
    EXPECT_EQ(r.Outcome.Status, Status::Uncertain);
    EXPECT_EQ(r.Outcome.Text, c.text);
    // Raw stays empty even in the case where "\x0bMSH|" arrived before the time-out, as an
    // unfinished frame is not handed out.
    EXPECT_EQ(r.Raw, "");
    EXPECT_EQ(r.Index, 3);
    EXPECT_EQ(r.ControlID, "MS1");
    // After a failed write the exchange must end without reading at all.
    if (!c.writeError.empty()) {
      EXPECT_EQ(conn.readCalls(), 0);
    }
  }
}

TEST(Exchange, StopsAReplyThatNeverEndsItsFrame) {
  // The input has no FS and is 64 KiB longer than the limit, so there is still something left to
  // read when the limit stops the exchange.
  FakeConn conn({{std::string(kMaxReplyBytes + 64 * 1024, 'x')}});
  Result r = exchange(conn, msg("MS1"), 35s);
  EXPECT_EQ(r.Outcome.Status, Status::Uncertain);
  EXPECT_EQ(r.Outcome.Text, "delivery uncertain: the reply passed 16 MiB without an end of frame");
  EXPECT_EQ(r.Raw, "");
  // Bounds the reads to about one per 4 KiB. With the 16 MiB named in the text that is 4096 + 2 =
  // 4098 calls, which rules out reading in tiny pieces.
  EXPECT_LE(static_cast<size_t>(conn.readCalls()), kMaxReplyBytes / 4096 + 2);
  EXPECT_EQ(conn.unread(), 1u);  // the rest was never read
}

TEST(Exchange, HoldsAHugeTimeoutAtTheEndOfTime) {
  // Adding the largest duration to the current time would overflow a signed count, so the deadline
  // has to be capped at the last time point.
  FakeConn conn({{ackFrame("AA", "MS1")}});
  (void)exchange(conn, msg("MS1"), platform::Nanos::max());
  ASSERT_EQ(conn.deadlines().size(), 1u);
  EXPECT_EQ(conn.deadlines()[0], platform::TimePoint::max());
}

// ---- pacing and the send loop, on a fake clock ----

std::vector<Message> messages(int n) {
  // Ids count from 0 and indexes from 1: the first message is MS0 with index 1. Expectations below
  // that mix the two rely on this offset.
  std::vector<Message> out;
  for (int i = 0; i < n; ++i) out.push_back(msg("MS" + std::to_string(i), i + 1));
  return out;
}

// A stream that answers every message with `code`, ACKing the written control id.
class AnsweringStream : public platform::Stream {
 public:
  // The environment is borrowed, not owned, and must outlive the stream. It may be null, and then
  // the delays have no effect.
  AnsweringStream(std::string code, FakeEnv* env, std::vector<platform::Nanos> delays)
      : code_(std::move(code)), env_(env), delays_(std::move(delays)) {}
  // Expects one whole frame per call: dropping the first byte and the last two leaves the message,
  // so a 103-byte frame gives 100 bytes from offset 1. The answer is built here, during the write,
  // and is ready before the first read.
  platform::Step<size_t> Write(std::string_view bytes) override {
    std::string m(bytes.substr(1, bytes.size() - 3));
    // Replaces whatever was pending, so an ACK that was not read is lost and can't be mistaken for
    // the answer to this message.
    pending_ = "\x0b" + testkit::AckFor(m, code_, testkit::ControlIdOf(m)) + "\x1c\r";
    // Moving the fake clock during the write is how an answer is made to "take" time. The delays
    // go by write number; writes past the end of the list take none.
    if (env_ != nullptr && writes_ < delays_.size()) env_->clock += delays_[writes_];
    ++writes_;
    return bytes.size();
  }
  platform::Step<size_t> Read(char* buf, size_t size) override {
    // With nothing pending the read fails at once as a time-out, so a read without a write before
    // it can't hang the test.
    if (pending_.empty()) {
      return platform::Fail(platform::Error::New("i/o timeout", ErrorKind::kTimeout));
    }
    // Hands out at most what the caller's buffer holds and keeps the rest, so small buffers
    // receive the ACK in pieces.
    size_t n = std::min(size, pending_.size());
    std::copy_n(pending_.data(), n, buf);
    pending_.erase(0, n);
    return n;
  }
  bool Buffered() const override { return true; }  // never waits
  const std::string& peer() const override { return peer_; }

 private:
  // There is no socket behind this stream, hence no descriptor to wait on.
  int descriptor() const override { return -1; }
  std::string code_;
  FakeEnv* env_;
  std::vector<platform::Nanos> delays_;
  size_t writes_ = 0;
  std::string pending_;
  std::string peer_ = "answering";
};

// The blocking adapter over an answering stream.
class AnsweringConn : public platform::Conn {
 public:
  explicit AnsweringConn(std::string code, FakeEnv* env = nullptr,
                         std::vector<platform::Nanos> delays = {})
      : platform::Conn(std::make_unique<AnsweringStream>(std::move(code), env, std::move(delays))) {
  }
};

// The address is never dialled when a test's own onDial supplies the connection; what counts there
// is the rate, in messages per second, and the 35s timeout.
Target target(double rate) {
  return Target{.Host = "127.0.0.1", .Port = 2575, .Timeout = 35s, .Rate = rate};
}

TEST(SendAll, PacesOnAnAbsoluteScheduleOfTruncatedIntervals) {
  FakeEnv env;
  env.onDial = [](int) { return std::unique_ptr<platform::Conn>(new AnsweringConn("AA")); };
  // Notes how many sleeps had happened when each result was handed out, which fixes the order of
  // reporting and waiting.
  std::vector<size_t> sleepsBeforeResult;
  std::vector<Result> results = sendAllWith(
      messages(4), target(3),
      [&](const Result&) { sleepsBeforeResult.push_back(env.sleeps.size()); }, env.hooks());
  ASSERT_EQ(results.size(), 4u);
  // At rate 3 the interval is 1000000000 / 3 cut to 333333333ns. The sleeps are recorded as
  // offsets from the start, so slot k is k times that: 333333333, 666666666, 999999999. Waits
  // counted from the previous message would instead drift by the time each exchange takes.
  EXPECT_EQ(env.sleeps, (std::vector<platform::Nanos>{333333333ns, 666666666ns, 999999999ns}));
  // Each result is handed out before the wait for the next message begins.
  EXPECT_EQ(sleepsBeforeResult, (std::vector<size_t>{0, 1, 2, 3}));
  // All four messages share one connection, since each got an answer.
  EXPECT_EQ(env.dials, 1);
  for (const Result& r : results) EXPECT_EQ(r.Outcome.Status, Status::Accepted);
}

TEST(SendAll, CatchesUpWithoutSkippingSlots) {
  FakeEnv env;
  // At rate 5 the slots are 200ms apart. When the first exchange ends at 3100ms, slot 15 (3000ms)
  // has passed and slot 16 (3200ms) has not, so the late messages keep their own slots and the
  // schedule is not moved.
  env.onDial = [&env](int) {
    return std::unique_ptr<platform::Conn>(
        new AnsweringConn("AA", &env, {3100ms}));  // the first exchange takes 3.1 s
  };
  std::vector<Result> results = sendAllWith(messages(18), target(5), nullptr, env.hooks());
  ASSERT_EQ(results.size(), 18u);
  // Messages 1 to 15 are already due and go at once; 16 and 17 wait for their slots.
  EXPECT_EQ(env.sleeps, (std::vector<platform::Nanos>{3200ms, 3400ms}));
}

TEST(SendAll, TimesEachAckOnTheLoopsClock) {
  // The fake clock moves on while the message is written; the ACK is there at once, and is
  // judged by that clock's deadline. Nothing waits for real.
  struct Case {
    const char* name;
    // The ACK bytes are ready in both cases; only the clock differs. 34s falls before the 35s
    // deadline, while at 36s the deadline has passed and the same ACK no longer counts.
    platform::Nanos answerTakes;
    Status status;
    std::string text;
  };
  const Case cases[] = {
      {"answered within the timeout", 34s, Status::Accepted, "Message accepted"},
      {"answered after it", 36s, Status::Uncertain, "delivery uncertain: no ACK within 35s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEnv env;
    env.onDial = [&](int) {
      return std::unique_ptr<platform::Conn>(new AnsweringConn("AA", &env, {c.answerTakes}));
    };
    // This is the real clock, used to show that the 34 or 36 seconds pass only on the fake one.
    const auto before = std::chrono::steady_clock::now();
    std::vector<Result> results = sendAllWith(messages(1), target(5), nullptr, env.hooks());
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].Outcome.Status, c.status);
    EXPECT_EQ(results[0].Outcome.Text, c.text);
  }
}

TEST(SendAll, GivesUpConnectingAfterThreeFailuresInARow) {
  FakeEnv env;
  // The return type is spelled out because the body returns only a failure, which has to be
  // converted to the result type that the hook gives back.
  env.onDial = [](int) -> ErrorOr<std::unique_ptr<platform::Conn>> {
    return platform::Fail(platform::Error::New("connect to h:1 failed: connection refused"));
  };
  std::vector<Result> seen;
  std::vector<Result> results = sendAllWith(
      messages(6), target(10), [&](const Result& r) { seen.push_back(r); }, env.hooks());
  ASSERT_EQ(results.size(), 6u);
  // Six messages but three dials: after the third refusal in a row the rest are settled without
  // trying again. They don't wait for slots either, so the only sleeps are the 100ms and 200ms
  // ones of the second and third messages.
  EXPECT_EQ(env.dials, 3);
  EXPECT_EQ(env.sleeps, (std::vector<platform::Nanos>{100ms, 200ms}));
  for (size_t i = 0; i < results.size(); ++i) {
    SCOPED_TRACE(i);
    const Result& r = results[i];
    EXPECT_EQ(r.Outcome.Status, Status::NotSent);
    // The first three results carry the dial's own error; the later ones, for which nothing was
    // tried, give the count instead.
    EXPECT_EQ(r.Outcome.Text, i < 3 ? "not sent: connect to h:1 failed: connection refused"
                                    : "not sent: 3 connection failures in a row");
    EXPECT_EQ(r.Outcome.Code, "");
    EXPECT_EQ(r.Outcome.Err, "");
    EXPECT_FALSE(r.Outcome.Desynced);
    EXPECT_EQ(r.Raw, "");
    EXPECT_EQ(r.Index, static_cast<int64_t>(i) + 1);
    EXPECT_EQ(r.ControlID, "MS" + std::to_string(i));
    // Stops the test before seen is indexed out of range, should the callback have run fewer times
    // than there are results.
    ASSERT_LT(i, seen.size());
    EXPECT_EQ(seen[i].Outcome.Text, r.Outcome.Text);
    EXPECT_EQ(seen[i].Index, r.Index);
  }
}

TEST(SendAll, ASuccessfulConnectResetsTheFailureCount) {
  // fail, fail, connect (the exchange times out), fail, fail, connect (accepted)
  FakeEnv env;
  // Attempts count from 1. The return type must be stated here, since the branches return
  // different types and deduction would not compile.
  env.onDial = [](int attempt) -> ErrorOr<std::unique_ptr<platform::Conn>> {
    if (attempt == 3)
      return std::unique_ptr<platform::Conn>(new FakeConn({{"", ErrorKind::kTimeout}}));
    if (attempt == 6) return std::unique_ptr<platform::Conn>(new AnsweringConn("AA"));
    return platform::Fail(platform::Error::New("connect to h:1 failed: connection refused"));
  };
  // Without the reset, attempt 4 would be the third failure counted and messages 5 and 6 would be
  // given up on after 4 dials. Six dials show that the connect at attempt 3 cleared the count,
  // even though its exchange then timed out.
  std::vector<Result> results = sendAllWith(messages(6), target(100), nullptr, env.hooks());
  EXPECT_EQ(env.dials, 6);
  std::vector<Status> statuses;
  for (const Result& r : results) statuses.push_back(r.Outcome.Status);
  EXPECT_EQ(statuses, (std::vector<Status>{Status::NotSent, Status::NotSent, Status::Uncertain,
                                           Status::NotSent, Status::NotSent, Status::Accepted}));
}

TEST(SendAll, KeepsTheConnectionAfterAnAnswerAndDropsItWhenUncertain) {
  struct Case {
    const char* name;
    std::string code;
    int dials;
  };
  // An answer of either kind leaves the connection in step, so one dial serves all three messages.
  // "ZZ" can't be understood, so each of the three exchanges ends uncertain and drops its
  // connection, giving three dials.
  const Case cases[] = {{"accepted", "AA", 1},
                        {"negative", "AE", 1},
                        {"commit", "CA", 1},
                        {"unrecognised code", "ZZ", 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEnv env;
    env.onDial = [&](int) { return std::unique_ptr<platform::Conn>(new AnsweringConn(c.code)); };
    std::vector<Result> results = sendAllWith(messages(3), target(100), nullptr, env.hooks());
    EXPECT_EQ(env.dials, c.dials);
  }
}

TEST(SendAll, ResultsCanGoOutBeforeEveryWaitAndNotBetweenThoseThatNeedNone) {
  // Three refused connects: the first three messages each wait (for a slot, a connect); the
  // rest are settled at once, with no wait between their results.
  FakeEnv env;
  env.onDial = [](int) -> ErrorOr<std::unique_ptr<platform::Conn>> {
    return platform::Fail(platform::Error::New("connect to h:1 failed: connection refused"));
  };
  std::vector<std::string> events;
  SendEnv hooks = env.hooks();
  // The fake's own hooks are copied out before being replaced. The wrappers call these copies;
  // calling through hooks again would make them call themselves without end.
  auto sleep = hooks.sleepUntil;
  auto dial = hooks.dial;
  hooks.sleepUntil = [&](platform::TimePoint t) {
    events.push_back("sleep");
    sleep(t);
  };
  hooks.dial = [&] {
    events.push_back("dial");
    return dial();
  };
  // Marks the point at which buffered results could be flushed, before the loop blocks.
  hooks.beforeWait = [&] { events.push_back("flush"); };
  (void)sendAllWith(
      messages(5), target(10),
      [&](const Result& r) { events.push_back("#" + std::to_string(r.Index)); }, hooks);
  // Message 1 is due at once, so its only wait is the dial. Messages 2 and 3 each have a sleep and
  // a dial but a single flush before the pair. From #4 on nothing waits, so no flush comes between
  // the results.
  EXPECT_EQ(events, (std::vector<std::string>{"flush", "dial", "#1", "flush", "sleep", "dial", "#2",
                                              "flush", "sleep", "dial", "#3", "#4", "#5"}));
}

// A feed of `n` messages that come framed only (no unframed text), noting after which
// message it was told that texts are no longer needed.
class FramedFeed : public MessageFeed {
 public:
  explicit FramedFeed(int n) : n_(n) {}
  bool Next(MessageRef& m) override {
    // Returns false once n messages have been handed out, and leaves m as it was.
    if (next_ == n_) return false;
    ++next_;
    id_ = "M" + std::to_string(next_);
    frame_ = Frame(msg(id_).Message);
    // Only the frame is set and the text stays empty, so a sender that tried to frame the message
    // itself would write the wrong bytes.
    m = MessageRef{.Index = next_, .ControlID = id_, .Frame = frame_};
    return true;
  }
  // Stores the number of messages taken so far; one entry per call also shows when the sender says
  // this more than once.
  void TextsNoLongerNeeded() override { toldAfter.push_back(next_); }

  std::vector<int> toldAfter;

 private:
  int n_;
  int next_ = 0;
  // Both strings are overwritten by the following call to Next, so anything that refers to them is
  // good only until then.
  std::string id_, frame_;
};

TEST(SendEach, WritesFramesAsTheyComeAndSaysOnceNoTextIsWanted) {
  using Conn = std::unique_ptr<platform::Conn>;
  struct Case {
    const char* name;
    std::function<void(FakeEnv&)> setUp;
    std::vector<std::string> texts;  // of the four results
    // Empty when the sender never gives up on the remaining messages; a single entry means it said
    // so exactly once.
    std::vector<int> toldAfter;
  };
  const Case cases[] = {
      {"every message answered",
       [](FakeEnv& env) { env.onDial = [](int) { return Conn(new AnsweringConn("AA")); }; },
       {"Message accepted", "Message accepted", "Message accepted", "Message accepted"},
       {}},
      {"a stop while waiting for the second slot",
       [](FakeEnv& env) {
         env.onDial = [](int) { return Conn(new AnsweringConn("AA")); };
         // True at the first sleep. The first message needs no sleep, so this one is the wait for
         // the second slot, when message 2 has already been taken from the feed; hence the 2
         // expected below.
         env.onSleep = [&env](int sleep) { env.stop = sleep == 1; };
       },
       {"Message accepted", "not sent: interrupted", "not sent: interrupted",
        "not sent: interrupted"},
       // Told as soon as the stop is seen, before the third message is taken.
       {2}},
      {"three connects refused",
       [](FakeEnv& env) {
         // Here the sender learns that no more text is wanted at the third refusal in a row, with
         // message 3 taken and message 4 still in the feed.
         env.onDial = [](int) -> ErrorOr<Conn> {
           return platform::Fail(platform::Error::New("connect to h:1 failed: refused"));
         };
       },
       {"not sent: connect to h:1 failed: refused", "not sent: connect to h:1 failed: refused",
        "not sent: connect to h:1 failed: refused", "not sent: 3 connection failures in a row"},
       {3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEnv env;
    c.setUp(env);
    FramedFeed feed(4);
    std::vector<std::string> texts;
    sendEach(
        feed, target(100), [&](const Result& r) { texts.push_back(r.Outcome.Text); }, env.hooks());
    EXPECT_EQ(texts, c.texts);
    EXPECT_EQ(feed.toldAfter, c.toldAfter);
  }
}

TEST(SendEach, AfterAStopEveryMessageLeftGetsItsLineInOrder) {
  // More than a few batches' worth, so that the lines made while the rest is being split come
  // out whole and in order; and a feed that fails while being split passes its failure on.
  for (int n : {2, 4097, 20000}) {
    SCOPED_TRACE(n);
    FakeEnv env;
    env.onDial = [](int) { return std::unique_ptr<platform::Conn>(new AnsweringConn("AA")); };
    // The stop comes during the wait for the second message, so exactly one message is accepted
    // whatever n is.
    env.onSleep = [&env](int sleep) { env.stop = sleep == 1; };
    FramedFeed feed(n);
    std::vector<Result> results;
    sendEach(feed, target(100), [&](const Result& r) { results.push_back(r); }, env.hooks());
    ASSERT_EQ(results.size(), static_cast<size_t>(n));
    EXPECT_EQ(results[0].Outcome.Text, "Message accepted");
    // Starts at 1 because the first message was accepted. The checks inside are ASSERTs so that
    // one slip in the order ends the test and does not print thousands of failures.
    for (int i = 1; i < n; i++) {
      ASSERT_EQ(results[i].Index, i + 1);
      ASSERT_EQ(results[i].ControlID, "M" + std::to_string(i + 1));
      ASSERT_EQ(results[i].Outcome.Status, Status::NotSent);
      ASSERT_EQ(results[i].Outcome.Text, "not sent: interrupted");
    }
  }

  class FailingFeed : public FramedFeed {
   public:
    FailingFeed() : FramedFeed(10000) {}
    bool Next(MessageRef& m) override {
      // Throws in place of handing out message 6000, so at most 5999 messages ever leave this
      // feed.
      if (++taken_ == 6000) throw std::bad_alloc();
      return FramedFeed::Next(m);
    }

   private:
    int taken_ = 0;
  };
  // A new environment, because the stop flag and the clock of the earlier ones have already moved.
  FakeEnv env;
  env.onDial = [](int) { return std::unique_ptr<platform::Conn>(new AnsweringConn("AA")); };
  env.onSleep = [&env](int sleep) { env.stop = sleep == 1; };
  FailingFeed feed;
  size_t lines = 0;
  EXPECT_THROW(
      sendEach(feed, target(100), [&](const Result&) { lines++; }, env.hooks()), std::bad_alloc);
  // A message that was never handed out must not get a line; fewer than 5999 lines are allowed, as
  // the failure may overtake the reporting.
  EXPECT_LT(lines, 6000u);

  // A result line that cannot be made stops the reporting; the splitting stops with it.
  FakeEnv env2;
  env2.onDial = [](int) { return std::unique_ptr<platform::Conn>(new AnsweringConn("AA")); };
  env2.onSleep = [&env2](int sleep) { env2.stop = sleep == 1; };
  // Far more messages than the 5000 lines after which the callback throws, so plenty of the feed
  // is still untaken at that moment.
  FramedFeed many(50000);
  size_t seen = 0;
  EXPECT_THROW(sendEach(
                   many, target(100),
                   [&](const Result&) {
                     // The exception comes from the caller's callback and must still leave
                     // sendEach as the same type.
                     if (++seen == 5000) throw std::bad_alloc();
                   },
                   env2.hooks()),
               std::bad_alloc);
}

TEST(SendAll, EmptyListDoesNothing) {
  FakeEnv env;
  int calls = 0;
  // A callback is given here, unlike in tests that pass nullptr, to show that it isn't called for
  // an empty list.
  std::vector<Result> results =
      sendAllWith({}, target(1), [&](const Result&) { ++calls; }, env.hooks());
  EXPECT_TRUE(results.empty());
  EXPECT_EQ(env.dials, 0);
  EXPECT_TRUE(env.sleeps.empty());
  EXPECT_EQ(calls, 0);
}

TEST(SendAll, SingleMessageDoesNotWait) {
  FakeEnv env;
  env.onDial = [](int) { return std::unique_ptr<platform::Conn>(new AnsweringConn("AA")); };
  // At 0.001 messages per second a slot lasts 1000s. No sleep at all means that the first message
  // goes at the start and that nothing is waited for after the last.
  std::vector<Result> results = sendAllWith(messages(1), target(0.001), nullptr, env.hooks());
  EXPECT_TRUE(env.sleeps.empty());
  EXPECT_EQ(results[0].Outcome.Status, Status::Accepted);
}

// A scripted connection that runs a hook before each write and each read, where a test lets a
// stop signal "come".
class HookedConn : public FakeConn {
 public:
  // Either hook may be given as {} when the case has nothing to do at that point.
  HookedConn(std::vector<FakeRead> reads, std::function<void()> onWrite,
             std::function<void()> onRead, std::string writeError = "")
      : FakeConn(std::move(reads), std::move(writeError)) {
    setHooks(std::move(onWrite), std::move(onRead));
  }
};

TEST(SendAll, AStopLeavesEveryMessageItsReport) {
  // These two texts mark the dividing line: a message is "not sent" if the stop came before its
  // write began, and in doubt once the write has started and no ACK is in hand.
  const std::string notSent = "not sent: interrupted";
  const std::string inDoubt = "delivery uncertain: interrupted";
  using Conn = std::unique_ptr<platform::Conn>;
  struct Case {
    const char* name;
    std::function<void(FakeEnv&)> setUp;
    std::vector<std::string> texts;  // of the three results
    int dials;
    size_t sleeps;
  };
  // Each case moves the stop one step later in the life of the first or second message. Whatever
  // the step, all three messages get a result, and the ones after the stop cause no further dial
  // or sleep.
  const Case cases[] = {
      {"before the first message",
       [](FakeEnv& env) { env.stop = true; },
       {notSent, notSent, notSent},
       0,
       0},
      {"while waiting for a slot",
       [](FakeEnv& env) {
         env.onDial = [](int) { return Conn(new AnsweringConn("AA")); };
         env.onSleep = [&env](int sleep) { env.stop = sleep == 1; };
       },
       {"Message accepted", notSent, notSent},
       1,
       1},
      {"while connecting",
       [](FakeEnv& env) {
         env.onDial = [&env](int) -> ErrorOr<Conn> {
           // The dial fails with a text of its own, but with the stop set the message is reported
           // as interrupted and not as a connect failure.
           env.stop = true;
           return platform::Fail(platform::Error::New("connect to h:1 failed: interrupted"));
         };
       },
       {notSent, notSent, notSent},
       1,
       0},
      {"right after connecting, before the write",
       [](FakeEnv& env) {
         env.onDial = [&env](int) {
           // Here the connection succeeds although the stop has come. The loop must look at the
           // stop again between connecting and writing, and the write hook fails the test if it
           // doesn't.
           env.stop = true;
           return Conn(new HookedConn({}, [] { ADD_FAILURE() << "written after the stop"; }, {}));
         };
       },
       {notSent, notSent, notSent},
       1,
       0},
      {"during the write",
       [](FakeEnv& env) {
         env.onDial = [&env](int) {
           // The write itself reports a failure. Part of the frame may have gone out by then, so
           // the first message is in doubt.
           return Conn(new HookedConn({}, [&env] { env.stop = true; }, {}, "interrupted"));
         };
       },
       {inDoubt, notSent, notSent},
       1,
       0},
      {"while awaiting the ACK",
       [](FakeEnv& env) {
         env.onDial = [&env](int) {
           return Conn(new HookedConn({{"", ErrorKind::kStopped, "interrupted"}}, {},
                                      [&env] { env.stop = true; }));
         };
       },
       {inDoubt, notSent, notSent},
       1,
       0},
      {"with the ACK already in",
       [](FakeEnv& env) {
         env.onDial = [&env](int) {
           // The stop arrives together with a complete ACK. The verdict is known, so it is
           // reported as it stands and only the messages behind it are held back.
           return Conn(new HookedConn({{ackFrame("AE", "MS0")}}, {}, [&env] { env.stop = true; }));
         };
       },
       {"Application error: the receiver could not process it; send it again later", notSent,
        notSent},
       1,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEnv env;
    c.setUp(env);
    std::vector<std::string> seen;
    std::vector<Result> results = sendAllWith(
        messages(3), target(10), [&](const Result& r) { seen.push_back(r.Outcome.Text); },
        env.hooks());
    std::vector<std::string> texts;
    for (const Result& r : results) {
      texts.push_back(r.Outcome.Text);
      if (r.Outcome.Text == notSent) {
        EXPECT_EQ(r.Outcome.Status, Status::NotSent);
      } else if (r.Outcome.Text == inDoubt) {
        EXPECT_EQ(r.Outcome.Status, Status::Uncertain);
      }
    }
    EXPECT_EQ(texts, c.texts);
    // The callback must have received the same results, in the same order, as the returned list.
    EXPECT_EQ(seen, c.texts);
    EXPECT_EQ(env.dials, c.dials);
    EXPECT_EQ(env.sleeps.size(), c.sleeps);
  }
}

TEST(Exchange, AStoppedReadIsInterrupted) {
  FakeConn conn({{"", ErrorKind::kStopped, "interrupted"}});
  Result r = exchange(conn, msg("MS1"), 35s);
  EXPECT_EQ(r.Outcome.Status, Status::Uncertain);
  EXPECT_EQ(r.Outcome.Text, "delivery uncertain: interrupted");
  // The full frame was already written when the read was stopped, which is why the outcome is
  // uncertain and not "not sent".
  EXPECT_EQ(conn.written(), Frame(msg("MS1").Message));
}

TEST(Interval, TruncatesAndSaturates) {
  struct Case {
    double rate;
    platform::Nanos want;
  };
  // The interval is one second divided by the rate, cut to whole nanoseconds: 3 gives 333333333. A
  // rate of 1e-10 would need 1e19ns, more than a signed 64-bit count holds (about 9.2e18), so it
  // becomes the maximum, as does a rate of 0.
  const Case cases[] = {{100, 10ms},
                        {3, 333333333ns},
                        {5, 200ms},
                        {0.5, 2s},
                        {1e-10, platform::Nanos::max()},
                        {0.2, 5s},
                        {0, platform::Nanos::max()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    EXPECT_EQ(intervalFor(c.rate), c.want);
  }
  const platform::TimePoint start = platform::TimePoint(1h);
  // The nth due time is the start plus n intervals: 3 * 333333333 = 999999999ns.
  EXPECT_EQ(dueTime(start, intervalFor(3), 3), start + 999999999ns);
  EXPECT_EQ(dueTime(start, platform::Nanos::max(), 2), platform::TimePoint::max());
  // Twice INT64_MAX / 2 still fits, so the product is not what overflows here; adding the one-hour
  // start is. Both steps need the cap, and the line before covers the product.
  EXPECT_EQ(dueTime(start, platform::Nanos(INT64_MAX / 2), 2), platform::TimePoint::max());
  EXPECT_EQ(dueTime(start, 10ms, 0), start);
}

TEST(SendAll, TinyRateWaitsAtTheEndOfTimeWithoutOverflow) {
  FakeEnv env;
  env.onDial = [](int) { return std::unique_ptr<platform::Conn>(new AnsweringConn("AA")); };
  (void)sendAllWith(messages(3), target(1e-15), nullptr, env.hooks());
  // Message 1 is due at the end of time; message 2, due later still, is held there too.
  EXPECT_EQ(env.sleeps, (std::vector<platform::Nanos>{platform::TimePoint::max() - env.start}));
}

// ---- the address ----

TEST(TargetAddr, BracketsHostsWithAColon) {
  struct Case {
    const char* host;
    const char* want;
  };
  // The rule is simply whether the host holds a colon. "[::1]" holds one too, so it gets a second
  // pair of brackets, and the dial of such a host fails further down.
  const Case cases[] = {{"localhost", "localhost:2575"},
                        {"127.0.0.1", "127.0.0.1:2575"},
                        {"::1", "[::1]:2575"},
                        {"fe80::1%eth0", "[fe80::1%eth0]:2575"},
                        {"[::1]", "[[::1]]:2575"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    // The outer parentheses are needed: the preprocessor does not treat braces as grouping, so the
    // comma between the fields would split the macro's arguments.
    EXPECT_EQ((Target{.Host = c.host, .Port = 2575}).addr(), c.want);
  }
}

// ---- over real loopback connections ----

Target local(const MllpListener& l, platform::Nanos timeout = 5s, double rate = 100) {
  // The default rate of 100 puts messages 10ms apart, which keeps the loopback tests short.
  return Target{.Host = "127.0.0.1", .Port = l.port(), .Timeout = timeout, .Rate = rate};
}

std::vector<std::string> texts(const std::vector<Result>& results) {
  std::vector<std::string> out;
  for (const Result& r : results) out.push_back(r.Outcome.Text);
  return out;
}

TEST(SendAllOverTcp, ReusesOneConnectionAcrossAnswers) {
  // One scripted reply per message. All three, the negative one included, are answers, so the
  // listener should see a single connection.
  MllpListener listener({Reply::Ack("AA"), Reply::Ack("AE"), Reply::Ack("CA")});
  ASSERT_FALSE(listener.startError());
  std::vector<Message> ms = messages(3);
  std::vector<Result> results = SendAll(ms, local(listener), nullptr);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].Outcome.Status, Status::Accepted);
  EXPECT_EQ(results[1].Outcome.Status, Status::Negative);
  EXPECT_EQ(results[2].Outcome.Status, Status::CommitAccepted);
  EXPECT_EQ(listener.connections(), 1);
  std::vector<testkit::ReceivedFrame> frames = listener.frames();
  ASSERT_EQ(frames.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(frames[i].message, ms[i].Message);
}

// The listener options and target for plain TCP or TLS to "localhost".
struct Transport {
  const char* name;
  bool tls;
};
constexpr Transport kTransports[] = {{"tcp", false}, {"tls", true}};

// The default options make a plain TCP listener.
testkit::ListenerOptions listenerFor(const Transport& tr) {
  if (!tr.tls) return {};
  return testkit::ListenerOptions{.tls = true,
                                  .certFile = testkit::Certs().localhostCert,
                                  .keyFile = testkit::Certs().localhostKey};
}

Target targetFor(const Transport& tr, const MllpListener& l, platform::Nanos timeout) {
  Target t = local(l, timeout);
  if (tr.tls) {
    ErrorOr<TlsConfigPtr> tls = makeTlsConfig({.host = "localhost", .ca = testkit::Certs().ca});
    if (tls) t.TLS = *tls;
    // The certificate is issued for "localhost", so the TLS target uses that name in place of the
    // loopback address.
    t.Host = "localhost";
  }
  return t;
}

TEST(SendAllOverTcp, ReconnectsAfterAnUncertainOutcome) {
  struct Case {
    const char* name;
    // Only the first connection gets this reply; the accepted second message shows that a new
    // connection was made and works.
    Reply first;
    std::string text;
  };
  // In the trickle case bytes keep coming every 20ms, well within 300ms of each other. It still
  // times out because the deadline covers the whole reply and is not renewed by each read.
  const Case cases[] = {
      {"silent", Reply::Silent(), "delivery uncertain: no ACK within 300ms"},
      {"hang-up", Reply::Hangup(), "delivery uncertain: the connection closed before the ACK"},
      {"reset", Reply::Reset(),
       "delivery uncertain: the connection closed before the ACK (connection reset by peer)"},
      {"trickle slower than the time-out", Reply::Trickle("AA", 20ms),
       "delivery uncertain: no ACK within 300ms"},
      {"ACK for another message", Reply::Ack("AA", "OTHER"),
       "delivery uncertain: ACK AA names control id OTHER, but the message sent was MS0"},
  };
  // Both transports must give the same texts, so a TLS failure has to be reported in the same
  // words as a plain one.
  for (const Transport& tr : kTransports) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(tr.name) + ": " + c.name);
      MllpListener listener({c.first, Reply::Ack("AA")}, listenerFor(tr));
      std::vector<Result> results = SendAll(messages(2), targetFor(tr, listener, 300ms), nullptr);
      ASSERT_EQ(results.size(), 2u);
      EXPECT_EQ(results[0].Outcome.Text, c.text);
      EXPECT_EQ(results[1].Outcome.Status, Status::Accepted);
      EXPECT_EQ(listener.connections(), 2);
    }
  }
}

TEST(SendAllOverTcp, AnExtraAckDesyncsTheNextMessage) {
  // Rate 10 puts the messages 100ms apart, so the second ACK for MS0, 30ms late, is already
  // waiting when MS1 is written. It is read as the answer to MS1 and its id doesn't match.
  MllpListener listener({Reply::TwoAcks("AA", 30ms), Reply::Ack("AA"), Reply::Ack("AA")});
  std::vector<Result> results = SendAll(messages(3), local(listener, 2s, 10), nullptr);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].Outcome.Status, Status::Accepted);
  EXPECT_EQ(results[1].Outcome.Status, Status::Uncertain);
  EXPECT_TRUE(results[1].Outcome.Desynced);
  EXPECT_EQ(results[1].Outcome.Code, "AA");
  EXPECT_THAT(results[1].Raw, HasSubstr("MSA|AA|MS0"));
  EXPECT_EQ(results[2].Outcome.Status, Status::Accepted);
  // The connection that was out of step is dropped after MS1, and MS2 is accepted on the second
  // one.
  EXPECT_EQ(listener.connections(), 2);
}

// The system clock an hour behind: every deadline on it has passed on the system clock.
class ClockBehind final : public platform::Clock {
 public:
  platform::MonoTime Now() const override { return std::chrono::steady_clock::now() - 1h; }
};

TEST(DialOverTcp, ConnectsAndExchangesOnTheClockItIsGiven) {
  // Declared outside the loop because the connections refer to it and must not outlive it.
  const ClockBehind clock;
  for (const Transport& tr : kTransports) {
    SCOPED_TRACE(tr.name);
    MllpListener listener({Reply::Ack("AA")}, listenerFor(tr));
    ErrorOr<std::unique_ptr<platform::Conn>> conn =
        targetFor(tr, listener, 2s).dial(nullptr, clock);
    ASSERT_TRUE(conn) << conn.error().text();
    // Compares addresses: the connection has to hold the very clock it was given and not a copy or
    // the system's.
    EXPECT_EQ(&(*conn)->clock(), &clock);
    Result r = exchange(**conn, msg("MS1"), 2s);
    EXPECT_EQ(r.Outcome.Status, Status::Accepted);
    // Start and end must come from the same clock. Mixing this one with the system clock would put
    // the latency an hour off, in one direction or the other, and outside these bounds.
    EXPECT_GE(r.Latency.count(), 0);
    EXPECT_LT(r.Latency, 2s);
  }
}

TEST(ExchangeOverTcp, LeavesALateCrForTheNextExchange) {
  MllpListener listener({Reply::SplitFsCr("AA", 100ms), Reply::Ack("AA")});
  ErrorOr<std::unique_ptr<platform::Conn>> conn = local(listener).dial();
  ASSERT_TRUE(conn) << conn.error().text();
  Result first = exchange(**conn, msg("MS1"), 2s);
  EXPECT_EQ(first.Outcome.Status, Status::Accepted);
  // The exchange ended at the FS without waiting 100ms for the CR.
  EXPECT_EQ(first.Raw.back(), '\x1c');
  Result second = exchange(**conn, msg("MS2"), 2s);
  EXPECT_EQ(second.Outcome.Status, Status::Accepted);
  // The late CR turns up in front of the second reply. It is kept in Raw but does no harm to the
  // parsing.
  EXPECT_EQ(second.Raw.front(), '\r');
}

TEST(ExchangeOverTcp, WritingToAClosedPeerIsAnOutcomeNotASignal) {
  for (const Transport& tr : kTransports) {
    SCOPED_TRACE(tr.name);
    MllpListener listener({Reply::Hangup()}, listenerFor(tr));
    ErrorOr<std::unique_ptr<platform::Conn>> conn = targetFor(tr, listener, 2s).dial();
    ASSERT_TRUE(conn) << conn.error().text();
    Message big = msg("MS1");
    // 256 KiB is meant to be more than a first write can quietly leave in the socket's buffers.
    big.Message += "NTE|1||" + std::string(256 * 1024, 'x') + "\r";
    std::string lastText;
    // A write to a closed peer may still succeed at first, with the close seen only by the read.
    // The loop therefore repeats the exchange, up to ten times, until the write itself fails.
    // Merely reaching the check matters too: by default the signal raised by such a write would
    // end the process.
    for (int i = 0; i < 10 && lastText.find("the write failed") == std::string::npos; ++i) {
      lastText = exchange(**conn, big, 2s).Outcome.Text;
    }
    // Only the start is compared, since the system's reason in the parentheses can differ.
    EXPECT_THAT(lastText, StartsWith("delivery uncertain: the write failed ("));
  }
}

TEST(ExchangeOverTcp, ATimedOutTlsReadLeavesTheSessionUsable) {
  // Uses exchange directly on one connection, because the send loop would drop it after the
  // time-out. The second reply can only arrive if the interrupted read left the TLS state intact.
  MllpListener listener({Reply::Silent(), Reply::Ack("AA")}, listenerFor(kTransports[1]));
  ErrorOr<std::unique_ptr<platform::Conn>> conn = targetFor(kTransports[1], listener, 2s).dial();
  ASSERT_TRUE(conn) << conn.error().text();
  EXPECT_EQ(exchange(**conn, msg("MS1"), 200ms).Outcome.Text,
            "delivery uncertain: no ACK within 200ms");
  EXPECT_EQ(exchange(**conn, msg("MS2"), 2s).Outcome.Status, Status::Accepted);
}

TEST(SendAllOverTcp, ClosedPortGivesUpAfterThreeConnectFailures) {
  testkit::HeldPort closed;
  int64_t port = closed.port();
  Target t{.Host = "127.0.0.1", .Port = port, .Timeout = 2s, .Rate = 100};
  std::vector<Result> results = SendAll(messages(5), t, nullptr);
  std::string refused =
      "not sent: connect to 127.0.0.1:" + std::to_string(port) + " failed: connection refused";
  // Three results carry the real refusal, and the last two were settled without a connect.
  EXPECT_EQ(texts(results), (std::vector<std::string>{refused, refused, refused,
                                                      "not sent: 3 connection failures in a row",
                                                      "not sent: 3 connection failures in a row"}));
}

TEST(SendAllOverTcp, PacesRealMessages) {
  MllpListener listener;
  // Taken before SendAll starts its own schedule, so it can only be earlier, and the lower bounds
  // below stay valid.
  auto start = std::chrono::steady_clock::now();
  std::vector<Result> results = SendAll(messages(5), local(listener, 2s, 20), nullptr);
  ASSERT_TRUE(listener.WaitForFrames(5, 2s));
  std::vector<testkit::ReceivedFrame> frames = listener.frames();
  for (size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    // Rate 20 means 50ms per slot: frame 4 may not arrive before 200ms. There is no upper bound,
    // as a busy machine can make a frame late but never early.
    EXPECT_GE(frames[i].at - start, i * 50ms);
  }
}

// ---- dial ----

TEST(Dial, UnansweredConnectTimesOut) {
  testkit::UnansweredPort unanswered;
  ASSERT_NE(unanswered.port(), 0);
  // No rate is set, since a single dial has nothing to pace.
  Target t{.Host = "127.0.0.1", .Port = unanswered.port(), .Timeout = 300ms};
  ErrorOr<std::unique_ptr<platform::Conn>> conn = t.dial();
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().text(), "connect to " + t.addr() + " timed out after 300ms");
}

TEST(Dial, RefusedIsAFailureNotATimeOut) {
  testkit::HeldPort closed;
  int64_t port = closed.port();
  ErrorOr<std::unique_ptr<platform::Conn>> conn =
      Target{.Host = "127.0.0.1", .Port = port, .Timeout = 2s}.dial();
  ASSERT_FALSE(conn);
  // The refusal comes back well before the 2s timeout and must read as "failed", with the system's
  // reason, and not as "timed out".
  EXPECT_EQ(conn.error().text(),
            "connect to 127.0.0.1:" + std::to_string(port) + " failed: connection refused");
}

TEST(Dial, BracketedHostFails) {
  ErrorOr<std::unique_ptr<platform::Conn>> conn =
      Target{.Host = "[::1]", .Port = 2575, .Timeout = 2s}.dial();
  ASSERT_FALSE(conn);
  // Only the start is compared, because the reason comes from the name lookup and its wording
  // depends on the system.
  EXPECT_THAT(conn.error().text(), StartsWith("connect to [[::1]]:2575 failed: "));
}

// The TLS layer's own tests (verification, names, client certificates, the settings' texts)
// are in platform/tls_test.cc; here TLS is what the sender dials.
TEST(DialTls, AVerificationFailureIsAConnectFailureOfTheMessage) {
  const testkit::TestCerts& c = testkit::Certs();
  // The client trusts the test CA but the listener presents a certificate with another name, so
  // the name check alone is what fails, as the expected text says.
  MllpListener listener(
      {}, testkit::ListenerOptions{.tls = true, .certFile = c.wrongCert, .keyFile = c.wrongKey});
  ErrorOr<TlsConfigPtr> tls = makeTlsConfig({.host = "localhost", .ca = c.ca});
  ASSERT_TRUE(tls) << tls.error().text();
  Target t{.Host = "localhost", .Port = listener.port(), .TLS = *tls, .Timeout = 5s, .Rate = 100};
  std::vector<Result> results = SendAll(messages(1), t, nullptr);
  EXPECT_EQ(results[0].Outcome.Text, "not sent: connect to " + t.addr() +
                                         " failed: certificate verify failed: hostname mismatch");
  // No message may be written before the peer is verified, so the listener must not have received
  // a frame.
  EXPECT_TRUE(listener.frames().empty());
}

TEST(Dial, HandshakeThatNeverCompletesTimesOut) {
  // The TCP connect succeeds and the TLS handshake then hangs. The time-out must cover both, or
  // this dial would never return.
  MllpListener listener({}, testkit::ListenerOptions{.tls = true, .stallHandshake = true});
  ErrorOr<TlsConfigPtr> tls = makeTlsConfig({.host = "localhost", .ca = testkit::Certs().ca});
  ASSERT_TRUE(tls) << tls.error().text();
  Target t{.Host = "127.0.0.1", .Port = listener.port(), .TLS = *tls, .Timeout = 300ms};
  ErrorOr<std::unique_ptr<platform::Conn>> conn = t.dial();
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().text(),
            "connect to 127.0.0.1:" + std::to_string(listener.port()) + " timed out after 300ms");
}

}  // namespace
}  // namespace trellan
