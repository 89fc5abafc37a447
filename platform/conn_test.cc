/*
 * Runs the blocking connection and the TCP dial against a listener on the loopback address. The
 * tests dial, set a deadline, write a message and read, then check the kind and text of the error
 * and, where waiting matters, how long it took. A clock shifted by an hour shows which clock a
 * deadline is measured on. Upper limits on time are loose, so that a slow machine does not fail
 * them.
 */
#include "platform/conn.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <string>
#include <vector>

#include "platform/tcp.h"
#include "testing/mllp_listener.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
using testkit::MllpListener;
using testkit::Reply;

TEST(Conn, ReadWaitsUntilTheDeadlineAndNoLonger) {
  MllpListener listener({Reply::Silent()});
  auto conn = DialTcp("127.0.0.1", listener.port(), std::chrono::steady_clock::now() + 2s);
  ASSERT_TRUE(conn) << conn.error().text();
  auto start = std::chrono::steady_clock::now();
  (*conn)->SetDeadline(start + 150ms);
  // An Error is true when it failed, the reverse of an ErrorOr, so ASSERT_FALSE here means that
  // the write succeeded.
  ASSERT_FALSE((*conn)->Write("\x0bMSH|^~\\&|A|B|C|D|1||ADT^A01|X|P|2.5\r\x1c\r"));
  char buf[64];
  ErrorOr<size_t> r = (*conn)->Read(buf, sizeof buf);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrorKind::kTimeout));
  EXPECT_EQ(r.error().text(), "i/o timeout");
  // `start` is also what the deadline was counted from, so the whole 150 ms must have gone by, the
  // write included.
  EXPECT_GE(took, 150ms);
  EXPECT_LT(took, 2s);
}

TEST(Conn, PassedDeadlineFailsWritesAndReads) {
  MllpListener listener;
  auto conn = DialTcp("127.0.0.1", listener.port(), std::chrono::steady_clock::now() + 2s);
  ASSERT_TRUE(conn) << conn.error().text();
  (*conn)->SetDeadline(std::chrono::steady_clock::now() - 1ms);
  // The deadline is looked at before the stream is tried, so even one byte that would fit at once
  // is refused.
  Error err = (*conn)->Write("x");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "i/o timeout");
  EXPECT_TRUE(err.Is(ErrorKind::kTimeout));
  char buf[8];
  ErrorOr<size_t> r = (*conn)->Read(buf, sizeof buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrorKind::kTimeout));
  (*conn)->Close();
  (*conn)->Close();  // twice is harmless
  r = (*conn)->Read(buf, sizeof buf);
  ASSERT_FALSE(r);
  // The deadline is still in the past, but a closed connection is noticed first, so the kind
  // changes from kTimeout to kFailed.
  EXPECT_TRUE(r.error().Is(ErrorKind::kFailed));
  EXPECT_EQ(r.error().text(), "use of closed connection");
}

// The system clock moved by `shift`.
class ShiftedClock final : public Clock {
 public:
  explicit ShiftedClock(std::chrono::nanoseconds shift) : shift_(shift) {}
  MonoTime Now() const override { return std::chrono::steady_clock::now() + shift_; }

 private:
  std::chrono::nanoseconds shift_;
};

TEST(Conn, KeepsEveryDeadlineOnItsOwnClock) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds shift;     // of the connection's clock from the system's
    std::chrono::nanoseconds deadline;  // from now, on the system clock
    bool timesOut;                      // by the connection's clock
  };
  // With the clock 1 h ahead, a deadline 2 s away lies 3598 s in the past. With it 1 h behind, one
  // that passed 1 s ago is still 3599 s away. Using the system clock by mistake would turn both
  // results around.
  const Case cases[] = {
      {"due in 2 s, passed an hour ago on a clock ahead", 1h, 2s, true},
      {"passed a second ago, due in an hour on a clock behind", -1h, -1s, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ShiftedClock clock(c.shift);
    MllpListener listener({Reply::Silent()});
    const MonoTime deadline = std::chrono::steady_clock::now() + c.deadline;
    auto dialed = DialTcp("127.0.0.1", listener.port(), deadline, nullptr, clock);
    if (c.timesOut) {
      ASSERT_FALSE(dialed);
      EXPECT_TRUE(dialed.error().Is(ErrorKind::kTimeout));
      EXPECT_EQ(dialed.error().text(), "i/o timeout");
      // A dial on the shifted clock cannot succeed here, so this one uses the system clock and the
      // connection is moved to the shifted one afterwards, to test Write by itself.
      auto conn = DialTcp("127.0.0.1", listener.port(), std::chrono::steady_clock::now() + 2s);
      ASSERT_TRUE(conn) << conn.error().text();
      (*conn)->SetClock(clock);
      (*conn)->SetDeadline(deadline);
      Error err = (*conn)->Write("x");
      ASSERT_TRUE(err);
      EXPECT_TRUE(err.Is(ErrorKind::kTimeout));
      continue;
    }
    ASSERT_TRUE(dialed) << dialed.error().text();
    Conn& conn = **dialed;
    EXPECT_EQ(&conn.clock(), &clock);
    conn.SetDeadline(deadline);
    ASSERT_FALSE(conn.Write("\x0bMSH|^~\\&|A|B|C|D|1||ADT^A01|X|P|2.5\r\x1c\r"));
    // The wait for a reply is timed on that clock too.
    const auto start = std::chrono::steady_clock::now();
    // On the system clock this deadline passed almost an hour ago: a Read that used it would fail
    // at once and miss the 150 ms below.
    conn.SetDeadline(clock.Now() + 150ms);
    char buf[64];
    ErrorOr<size_t> r = conn.Read(buf, sizeof buf);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrorKind::kTimeout));
    EXPECT_GE(took, 150ms);
    EXPECT_LT(took, 2s);
  }
}

TEST(Conn, ReportsAnOrderlyCloseAsEndOfStream) {
  MllpListener listener({Reply::Hangup()});
  auto conn = DialTcp("127.0.0.1", listener.port(), std::chrono::steady_clock::now() + 2s);
  ASSERT_TRUE(conn) << conn.error().text();
  (*conn)->SetDeadline(std::chrono::steady_clock::now() + 2s);
  ASSERT_FALSE((*conn)->Write("\x0bMSH|^~\\&|A|B|C|D|1||ADT^A01|X|P|2.5\r\x1c\r"));
  char buf[64];
  ErrorOr<size_t> r = (*conn)->Read(buf, sizeof buf);
  ASSERT_FALSE(r);
  // The kind tells a peer that closed from one that stayed silent: had no close arrived, the 2 s
  // deadline would have given kTimeout instead.
  EXPECT_TRUE(r.error().Is(ErrorKind::kEndOfStream));
  EXPECT_EQ(r.error().text(), "end of stream");
}

TEST(DialTcp, NameResolutionEndsByTheDeadline) {
  auto start = std::chrono::steady_clock::now();
  // Names under .invalid are reserved and never exist, so the dial has to fail, either because the
  // lookup says so or because the deadline comes first.
  auto conn = DialTcp("no-such-host.invalid", 2575, start + 500ms);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(conn);
  // Either failure will do, so the kind is left open and only the time is limited.
  EXPECT_TRUE(conn.error());
  EXPECT_LT(took, 1500ms);
}

TEST(DialTcp, ResolvesAHostNameAndTriesItsAddressesInOrder) {
  // "localhost" may resolve to ::1 first, where nothing listens: the next address serves.
  MllpListener listener;
  auto conn = DialTcp("localhost", listener.port(), std::chrono::steady_clock::now() + 2s);
  ASSERT_TRUE(conn) << conn.error().text();
}

}  // namespace
}  // namespace platform
