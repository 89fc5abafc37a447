/*
 * Runs the blocking calls, and the dial beneath them, mostly against sockets on this machine. In
 * the Conn tests a listener with scripted replies is the far end, and silence, a passed deadline
 * and an orderly close must each come back as their own kind of error. The TcpDial tests go
 * without a Conn: finishDial drives the dial with a poller, and WaitFor comes before a read or
 * accept that needs something from the other end. An Error is true when it holds a failure, so
 * ASSERT_FALSE on such a call means it succeeded.
 */
#include "platform/conn.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <string>
#include <vector>

#include "platform/tcp.h"
#include "testing/held_port.h"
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
  // A huge timeout has to end at TimePoint::max(), which Conn takes as no deadline; a sum that
  // wrapped round would lie in the past and time out at once.
  EXPECT_EQ(AddSaturating(t, std::chrono::nanoseconds::max()), TimePoint::max());
  EXPECT_EQ(AddSaturating(TimePoint(-1h), std::chrono::nanoseconds::min()), TimePoint::min());
}

TEST(Conn, ReadWaitsUntilTheDeadlineAndNoLonger) {
  MllpListener listener({Reply::Silent()});
  auto conn = DialTcp("127.0.0.1", listener.port(), std::chrono::steady_clock::now() + 2s);
  ASSERT_TRUE(conn) << conn.error().text();
  // Taken before the write, because the one deadline covers the write and the read together;
  // `took` is measured from the same instant, which makes 150 ms a firm lower bound.
  auto start = std::chrono::steady_clock::now();
  (*conn)->SetDeadline(start + 150ms);
  ASSERT_FALSE((*conn)->Write("\x0bMSH|^~\\&|A|B|C|D|1||ADT^A01|X|P|2.5\r\x1c\r"));
  char buf[64];
  ErrorOr<size_t> r = (*conn)->Read(buf, sizeof buf);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrorKind::kTimeout));
  EXPECT_EQ(r.error().text(), "i/o timeout");
  EXPECT_GE(took, 150ms);
  EXPECT_LT(took, 2s);
}

TEST(Conn, PassedDeadlineFailsWritesAndReads) {
  MllpListener listener;
  auto conn = DialTcp("127.0.0.1", listener.port(), std::chrono::steady_clock::now() + 2s);
  ASSERT_TRUE(conn) << conn.error().text();
  (*conn)->SetDeadline(std::chrono::steady_clock::now() - 1ms);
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
  // The deadline still lies in the past here, yet the error is kFailed and not kTimeout: the check
  // for a closed stream comes first.
  r = (*conn)->Read(buf, sizeof buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrorKind::kFailed));
  EXPECT_EQ(r.error().text(), "use of closed connection");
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
  EXPECT_TRUE(r.error().Is(ErrorKind::kEndOfStream));
  EXPECT_EQ(r.error().text(), "end of stream");
}

TEST(DialTcp, NameResolutionEndsByTheDeadline) {
  auto start = std::chrono::steady_clock::now();
  // Names under .invalid are reserved never to exist, so the dial has to fail. Whether the
  // resolver or the deadline ends it is left open; only the time is bounded, 500 ms and a second
  // of slack.
  auto conn = DialTcp("no-such-host.invalid", 2575, start + 500ms);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(conn);
  EXPECT_TRUE(conn.error());
  EXPECT_LT(took, 1500ms);
}

TEST(DialTcp, ResolvesAHostNameAndTriesItsAddressesInOrder) {
  // "localhost" may resolve to ::1 first, where nothing listens: the next address serves.
  MllpListener listener;
  auto conn = DialTcp("localhost", listener.port(), std::chrono::steady_clock::now() + 2s);
  ASSERT_TRUE(conn) << conn.error().text();
}

// Drives `dial` through a poller until it ends, within 5 s.
ErrorOr<std::unique_ptr<Stream>> finishDial(TcpDial& dial) {
  ErrorOr<std::unique_ptr<Poller>> poller = Poller::New();
  if (!poller) return Fail(poller.error());
  if (Error err = (*poller)->Watch(dial, 1, true, false)) return Fail(err);
  std::vector<PollEvent> events;
  auto until = std::chrono::steady_clock::now() + 5s;
  for (;;) {
    // Asked before the first wait, as the dial may already have ended. A null stream means it is
    // still under way.
    ErrorOr<std::unique_ptr<Stream>> s = dial.Next();
    if (!s || *s) {
      (*poller)->Forget(dial);
      return s;
    }
    if (std::chrono::steady_clock::now() > until) return Fail(Error::New("the dial never ended"));
    // Waits a second at most, so the 5 s limit above is looked at even when no event comes.
    if (Error err = (*poller)->Wait(1s, events)) return Fail(err);
  }
}

// Both ends of one connection, each a stream, neither waiting: what one writes the other
// reads, and each names the other's address.
TEST(TcpDial, ConnectsThroughThePollerToAnAcceptedStream) {
  // Port 0 lets the system choose a free port, which port() then tells the clients.
  ErrorOr<std::unique_ptr<ListenSocket>> listen = ListenSocket::Open("127.0.0.1", 0);
  ASSERT_TRUE(listen) << listen.error().text();
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    ErrorOr<std::unique_ptr<TcpDial>> dial = TcpDial::Start(host, (*listen)->port());
    ASSERT_TRUE(dial) << dial.error().text();
    ErrorOr<std::unique_ptr<Stream>> client = finishDial(**dial);
    ASSERT_TRUE(client) << client.error().text();
    EXPECT_EQ((*client)->peer(), "127.0.0.1:" + std::to_string((*listen)->port()));
    ASSERT_FALSE(WaitFor(**listen, false, std::chrono::steady_clock::now() + 5s, nullptr));
    ErrorOr<std::unique_ptr<Stream>> server = (*listen)->Accept();
    ASSERT_TRUE(server && *server);
    EXPECT_THAT((*server)->peer(), ::testing::StartsWith("127.0.0.1:"));

    char buf[16];
    ErrorOr<size_t> none = (*server)->Read(buf, sizeof buf);
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, 0u);  // nothing yet: would block
    ErrorOr<size_t> wrote = (*client)->Write("ping");
    ASSERT_TRUE(wrote);
    EXPECT_EQ(*wrote, 4u);
    ASSERT_FALSE(WaitFor(**server, false, std::chrono::steady_clock::now() + 5s, nullptr));
    ErrorOr<size_t> got = (*server)->Read(buf, sizeof buf);
    ASSERT_TRUE(got);
    EXPECT_EQ(std::string(buf, *got), "ping");
    // Destroying the client's stream closes its socket, which makes the server's end readable. The
    // read then reports the end as an error, unlike the 0 further up, which means nothing has come
    // yet.
    client->reset();
    ASSERT_FALSE(WaitFor(**server, false, std::chrono::steady_clock::now() + 5s, nullptr));
    ErrorOr<size_t> end = (*server)->Read(buf, sizeof buf);
    ASSERT_FALSE(end);
    EXPECT_TRUE(end.error().Is(ErrorKind::kEndOfStream));
  }
}

TEST(TcpDial, ARefusedConnectEndsWithTheSystemsText) {
  trellan::test::HeldPort closed;
  ASSERT_NE(closed.port(), 0);
  ErrorOr<std::unique_ptr<TcpDial>> dial = TcpDial::Start("127.0.0.1", closed.port());
  // Starting the dial succeeds even here; the refusal comes out later, through Next.
  ASSERT_TRUE(dial);
  ErrorOr<std::unique_ptr<Stream>> s = finishDial(**dial);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "connection refused");
}

}  // namespace
}  // namespace platform
