#include "platform/conn.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <climits>

#include "testing/mllp_listener.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
using trellan::test::MllpListener;
using trellan::test::Reply;

TEST(AddSaturating, HoldsAtTheEndsOfTheClock) {
  const TimePoint t(1h);
  EXPECT_EQ(AddSaturating(t, 5s), t + 5s);
  EXPECT_EQ(AddSaturating(t, -5s), t - 5s);
  EXPECT_EQ(AddSaturating(t, std::chrono::nanoseconds::max()), TimePoint::max());
  EXPECT_EQ(AddSaturating(TimePoint(-1h), std::chrono::nanoseconds::min()), TimePoint::min());
}

TEST(TcpConn, ReadWaitsUntilTheDeadlineAndNoLonger) {
  MllpListener listener({Reply::Silent()});
  auto conn = DialTcp("127.0.0.1", listener.port(), std::chrono::steady_clock::now() + 2s);
  ASSERT_TRUE(conn) << conn.error().err.text();
  auto start = std::chrono::steady_clock::now();
  ASSERT_FALSE((*conn)->SetDeadline(start + 150ms));
  ASSERT_FALSE((*conn)->Write("\x0bMSH|^~\\&|A|B|C|D|1||ADT^A01|X|P|2.5\r\x1c\r"));
  char buf[64];
  ReadResult r = (*conn)->Read(buf, sizeof buf);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.end, ReadEnd::kTimeout);
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(r.err);
  EXPECT_GE(took, 150ms);
  EXPECT_LT(took, 2s);
}

TEST(TcpConn, PassedDeadlineFailsWritesAndReads) {
  MllpListener listener;
  auto conn = DialTcp("127.0.0.1", listener.port(), std::chrono::steady_clock::now() + 2s);
  ASSERT_TRUE(conn) << conn.error().err.text();
  ASSERT_FALSE((*conn)->SetDeadline(std::chrono::steady_clock::now() - 1ms));
  Error err = (*conn)->Write("x");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "i/o timeout");
  char buf[8];
  EXPECT_EQ((*conn)->Read(buf, sizeof buf).end, ReadEnd::kTimeout);
  (*conn)->Close();
  (*conn)->Close();  // twice is harmless
  EXPECT_EQ((*conn)->Read(buf, sizeof buf).end, ReadEnd::kFailed);
}

TEST(TcpConn, ReportsAnOrderlyCloseAsEndOfStream) {
  MllpListener listener({Reply::Hangup()});
  auto conn = DialTcp("127.0.0.1", listener.port(), std::chrono::steady_clock::now() + 2s);
  ASSERT_TRUE(conn) << conn.error().err.text();
  ASSERT_FALSE((*conn)->SetDeadline(std::chrono::steady_clock::now() + 2s));
  ASSERT_FALSE((*conn)->Write("\x0bMSH|^~\\&|A|B|C|D|1||ADT^A01|X|P|2.5\r\x1c\r"));
  char buf[64];
  ReadResult r = (*conn)->Read(buf, sizeof buf);
  EXPECT_EQ(r.end, ReadEnd::kEof);
  EXPECT_EQ(r.n, 0u);
}

TEST(DialTcp, NameResolutionEndsByTheDeadline) {
  auto start = std::chrono::steady_clock::now();
  auto conn = DialTcp("no-such-host.invalid", 2575, start + 500ms);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(conn);
  EXPECT_TRUE(conn.error().err);
  EXPECT_LT(took, 1500ms);
}

TEST(DialTcp, ResolvesAHostNameAndTriesItsAddressesInOrder) {
  // "localhost" may resolve to ::1 first, where nothing listens: the next address serves.
  MllpListener listener;
  auto conn = DialTcp("localhost", listener.port(), std::chrono::steady_clock::now() + 2s);
  ASSERT_TRUE(conn) << conn.error().err.text();
}

}  // namespace
}  // namespace platform
