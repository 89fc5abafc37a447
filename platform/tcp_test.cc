#include "platform/tcp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/conn.h"
#include "testing/fill_stream.h"
#include "testing/held_port.h"
#include "testing/raw_client.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
using ::testing::StartsWith;
using testkit::HeldPort;
using testkit::RawClient;

TimePoint soon() { return std::chrono::steady_clock::now() + 5s; }

TEST(HostPort, BracketsOnlyAHostWithAColon) {
  struct Case {
    const char* host;
    int64_t port;
    const char* text;
  };
  const Case cases[] = {
      {"127.0.0.1", 2575, "127.0.0.1:2575"},
      {"localhost", 0, "localhost:0"},
      {"::1", 2575, "[::1]:2575"},
      {"fe80::1%eth0", 65535, "[fe80::1%eth0]:65535"},
      {"", 7, ":7"},
  };
  for (const Case& c : cases) EXPECT_EQ(HostPort(c.host, c.port), c.text) << c.host;
}

std::unique_ptr<ListenSocket> listenOn(const char* host) {
  ErrorOr<std::unique_ptr<ListenSocket>> l = ListenSocket::Open(host, 0);
  EXPECT_TRUE(l) << l.error().text();
  return l ? std::move(*l) : nullptr;
}

// ---- The listening socket ----

TEST(ListenSocket, APortInUseIsRefusedWithTheSystemsText) {
  std::unique_ptr<ListenSocket> first = listenOn("127.0.0.1");
  ASSERT_TRUE(first);
  EXPECT_NE(first->port(), 0);
  ErrorOr<std::unique_ptr<ListenSocket>> second = ListenSocket::Open("127.0.0.1", first->port());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "cannot listen on 127.0.0.1:" + std::to_string(first->port()) +
                                       ": address already in use");
}

TEST(ListenSocket, AcceptGivesNothingUntilAClientWaitsThenEachInTurn) {
  std::unique_ptr<ListenSocket> l = listenOn("127.0.0.1");
  ASSERT_TRUE(l);
  Step<std::unique_ptr<Stream>> none = l->Accept();
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_FALSE(*none);  // nothing waits: not yet, not an error

  RawClient a(static_cast<int>(l->port())), b(static_cast<int>(l->port()));
  ASSERT_TRUE(a.ok() && b.ok());
  std::vector<std::unique_ptr<Stream>> taken;
  while (taken.size() < 2) {
    ASSERT_FALSE(WaitFor(*l, false, soon(), nullptr));
    Step<std::unique_ptr<Stream>> s = l->Accept();
    ASSERT_TRUE(s) << s.error().text();
    if (*s) {
      ASSERT_NE(**s, nullptr);  // a stream, never a null one
      taken.push_back(std::move(**s));
    }
  }
  for (const auto& s : taken) EXPECT_THAT(s->peer(), StartsWith("127.0.0.1:"));
  EXPECT_NE(taken[0]->peer(), taken[1]->peer());
  Step<std::unique_ptr<Stream>> again = l->Accept();
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
}

// "::" takes IPv4 clients too, and names them by their IPv4 address, not a mapped IPv6 one.
TEST(ListenSocket, EveryInterfaceOfIPv6TakesIPv4ClientsByTheirOwnAddress) {
  ErrorOr<std::unique_ptr<ListenSocket>> l = ListenSocket::Open("::", 0);
  if (!l) GTEST_SKIP() << "no IPv6 here: " << l.error().text();
  RawClient c(static_cast<int>((*l)->port()));
  ASSERT_TRUE(c.ok());
  ASSERT_FALSE(WaitFor(**l, false, soon(), nullptr));
  Step<std::unique_ptr<Stream>> s = (*l)->Accept();
  ASSERT_TRUE(s && *s);
  EXPECT_THAT((**s)->peer(), StartsWith("127.0.0.1:"));
}

// ---- An accepted stream ----

struct Pair {
  std::unique_ptr<ListenSocket> listen;
  std::unique_ptr<RawClient> client;
  std::unique_ptr<Stream> server;
};

Pair accepted() {
  Pair p;
  p.listen = listenOn("127.0.0.1");
  if (!p.listen) return p;
  p.client = std::make_unique<RawClient>(static_cast<int>(p.listen->port()));
  if (!p.client->ok() || WaitFor(*p.listen, false, soon(), nullptr)) return p;
  Step<std::unique_ptr<Stream>> s = p.listen->Accept();
  if (s && *s) p.server = std::move(**s);
  return p;
}

TEST(TcpStream, ReadsWhatCameThenNotYetUntilMoreThenTheEndInOrder) {
  Pair p = accepted();
  ASSERT_TRUE(p.server);
  char buf[4];
  Step<size_t> none = p.server->Read(buf, sizeof buf);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);  // would block
  ASSERT_TRUE(p.client->Send("abcdef"));
  std::string got;
  while (got.size() < 6) {
    ASSERT_FALSE(WaitFor(*p.server, false, soon(), nullptr));
    Step<size_t> n = p.server->Read(buf, sizeof buf);
    ASSERT_TRUE(n) << n.error().text();
    if (!*n) continue;
    ASSERT_GT(**n, 0u);    // a count, never zero
    got.append(buf, **n);  // at most `size` at a time
  }
  EXPECT_EQ(got, "abcdef");
  p.client->ShutdownWrite();
  ASSERT_FALSE(WaitFor(*p.server, false, soon(), nullptr));
  Step<size_t> end = p.server->Read(buf, sizeof buf);
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().Is(ErrorKind::kEndOfStream));
  EXPECT_EQ(end.error().text(), "end of stream");
}

TEST(TcpStream, ShutdownEndsWritingAndReadingGoesOn) {
  Pair p = accepted();
  ASSERT_TRUE(p.server);
  Step<size_t> w = p.server->Write("bye");
  ASSERT_TRUE(w && *w);
  EXPECT_EQ(**w, 3u);
  Step<Done> shut = p.server->Shutdown();
  EXPECT_TRUE(shut && *shut);
  EXPECT_EQ(p.client->Read(4, 5s), "bye");
  EXPECT_TRUE(p.client->ended());  // the FIN came after the bytes
  ASSERT_TRUE(p.client->Send("late"));
  ASSERT_FALSE(WaitFor(*p.server, false, soon(), nullptr));
  char buf[8];
  Step<size_t> n = p.server->Read(buf, sizeof buf);
  ASSERT_TRUE(n && *n);
  EXPECT_EQ(std::string(buf, **n), "late");
}

// A peer that stops reading fills the socket: writes come back not yet, never block.
TEST(TcpStream, AWriteToAFullSocketIsNotYetNotAWait) {
  Pair p = accepted();
  ASSERT_TRUE(p.server);
  ErrorOr<size_t> total = testkit::FillUntilNotYet(*p.server);
  ASSERT_TRUE(total) << total.error().text();
  EXPECT_GT(*total, 0u);
}

// A peer that is gone: a write fails with the system's text (and no SIGPIPE ends the test),
// a reset shows as a read's error.
TEST(TcpStream, APeerThatResetFailsReadsAndWrites) {
  Pair p = accepted();
  ASSERT_TRUE(p.server);
  p.client->Reset();
  ASSERT_FALSE(WaitFor(*p.server, false, soon(), nullptr));
  char buf[8];
  Step<size_t> r = p.server->Read(buf, sizeof buf);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().Is(ErrorKind::kEndOfStream));
  EXPECT_EQ(r.error().text(), "connection reset by peer");
  Step<size_t> w = p.server->Write("x");
  for (int i = 0; i < 3 && w; i++) w = p.server->Write("x");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text(), "broken pipe");
}

// ---- The dial ----

// Drives `dial` through a poller until it ends, within `limit`.
ErrorOr<std::unique_ptr<Stream>> finishDial(TcpDial& dial, std::chrono::seconds limit = 5s) {
  ErrorOr<std::unique_ptr<Poller>> poller = Poller::New();
  if (!poller) return Fail(poller.error());
  if (Error err = (*poller)->Watch(dial, 1, true, false)) return Fail(err);
  std::vector<PollEvent> events;
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    Step<std::unique_ptr<Stream>> s = dial.Next();
    if (!s || *s) {
      (*poller)->Forget(dial);
      if (!s) return Fail(s.error());
      if (**s == nullptr) return Fail(Error::New("the dial gave a null stream"));
      return std::move(**s);
    }
    if (std::chrono::steady_clock::now() > until) return Fail(Error::New("the dial never ended"));
    if (Error err = (*poller)->Wait(1s, events)) return Fail(err);
  }
}

// Both ends of one connection, each a stream, neither waiting: what one writes the other
// reads, and each names the other's address.
TEST(TcpDial, ConnectsThroughThePollerToAnAcceptedStream) {
  ErrorOr<std::unique_ptr<ListenSocket>> listen = ListenSocket::Open("127.0.0.1", 0);
  ASSERT_TRUE(listen) << listen.error().text();
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    ErrorOr<std::unique_ptr<TcpDial>> dial = TcpDial::Start(host, (*listen)->port());
    ASSERT_TRUE(dial) << dial.error().text();
    ErrorOr<std::unique_ptr<Stream>> client = finishDial(**dial);
    ASSERT_TRUE(client) << client.error().text();
    EXPECT_EQ((*client)->peer(), "127.0.0.1:" + std::to_string((*listen)->port()));
    ASSERT_FALSE(WaitFor(**listen, false, soon(), nullptr));
    Step<std::unique_ptr<Stream>> accepted = (*listen)->Accept();
    ASSERT_TRUE(accepted && *accepted);
    std::unique_ptr<Stream> server = std::move(**accepted);
    EXPECT_THAT(server->peer(), StartsWith("127.0.0.1:"));

    char buf[16];
    Step<size_t> none = server->Read(buf, sizeof buf);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);  // nothing yet: would block
    Step<size_t> wrote = (*client)->Write("ping");
    ASSERT_TRUE(wrote && *wrote);
    EXPECT_EQ(**wrote, 4u);
    ASSERT_FALSE(WaitFor(*server, false, soon(), nullptr));
    Step<size_t> got = server->Read(buf, sizeof buf);
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(std::string(buf, **got), "ping");
    client->reset();
    ASSERT_FALSE(WaitFor(*server, false, soon(), nullptr));
    Step<size_t> end = server->Read(buf, sizeof buf);
    ASSERT_FALSE(end);
    EXPECT_TRUE(end.error().Is(ErrorKind::kEndOfStream));
  }
}

TEST(TcpDial, ARefusedConnectEndsWithTheSystemsText) {
  HeldPort closed;
  ASSERT_NE(closed.port(), 0);
  ErrorOr<std::unique_ptr<TcpDial>> dial = TcpDial::Start("127.0.0.1", closed.port());
  ASSERT_TRUE(dial);
  ErrorOr<std::unique_ptr<Stream>> s = finishDial(**dial);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "connection refused");
}

TEST(TcpDial, ANameThatDoesNotResolveIsNamedInTheError) {
  ErrorOr<std::unique_ptr<TcpDial>> dial = TcpDial::Start("no-such-host.invalid", 2575);
  ASSERT_TRUE(dial) << dial.error().text();
  // The system's resolver may ask a name server first, which takes its time where one is slow.
  ErrorOr<std::unique_ptr<Stream>> s = finishDial(**dial, 30s);
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().text(), StartsWith("lookup no-such-host.invalid: "));
}

// Given up while its name is still being resolved: the helper thread finishes on its own and
// throws its answer away (the sanitizers see no leak and no use after free).
TEST(TcpDial, GivenUpDuringTheLookupLeavesNothingBehind) {
  HeldPort closed;
  ASSERT_NE(closed.port(), 0);
  for (int i = 0; i < 20; i++) {
    ErrorOr<std::unique_ptr<TcpDial>> dial = TcpDial::Start("localhost", closed.port());
    ASSERT_TRUE(dial) << dial.error().text();
  }
  ErrorOr<std::unique_ptr<TcpDial>> last = TcpDial::Start("localhost", closed.port());
  ASSERT_TRUE(last);
  ErrorOr<std::unique_ptr<Stream>> s = finishDial(**last);
  ASSERT_FALSE(s);  // every address of localhost refused
  EXPECT_EQ(s.error().text(), "connection refused");
}

// ---- The poller ----

std::unique_ptr<Poller> newPoller() {
  ErrorOr<std::unique_ptr<Poller>> p = Poller::New();
  EXPECT_TRUE(p) << p.error().text();
  return p ? std::move(*p) : nullptr;
}

// Waits until an event for `token` comes (at most 5 s) and returns it; token 0 when none did.
PollEvent eventFor(Poller& poller, uint64_t token) {
  std::vector<PollEvent> events;
  auto until = soon();
  while (std::chrono::steady_clock::now() < until) {
    if (poller.Wait(100ms, events)) return {};
    for (const PollEvent& e : events) {
      if (e.token == token) return e;
    }
  }
  return {};
}

TEST(Poller, SaysWhatIsReadyUnderItsTokenAndWhatIsWatchedCanChange) {
  Pair p = accepted();
  ASSERT_TRUE(p.server);
  std::unique_ptr<Poller> poller = newPoller();
  ASSERT_TRUE(poller);
  std::vector<PollEvent> events;

  // Watched for reading with nothing to read: nothing comes, and a zero wait only looks.
  ASSERT_FALSE(poller->Watch(*p.server, 7, true, false));
  auto start = std::chrono::steady_clock::now();
  ASSERT_FALSE(poller->Wait(0ms, events));
  EXPECT_TRUE(events.empty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);

  // Watched for writing too: an empty send buffer is writable at once.
  ASSERT_FALSE(poller->Watch(*p.server, 7, true, true));
  PollEvent w = eventFor(*poller, 7);
  EXPECT_EQ(w.token, 7u);
  EXPECT_TRUE(w.writable);
  EXPECT_FALSE(w.readable);

  // Reading only again, under another token, and something to read.
  ASSERT_FALSE(poller->Watch(*p.server, 8, true, false));
  ASSERT_TRUE(p.client->Send("x"));
  PollEvent r = eventFor(*poller, 8);
  EXPECT_TRUE(r.readable);
  EXPECT_FALSE(r.writable);

  // Forgotten: no more events, though the byte is still there.
  poller->Forget(*p.server);
  ASSERT_FALSE(poller->Wait(50ms, events));
  EXPECT_TRUE(events.empty());
  poller->Forget(*p.server);  // forgetting what is not watched does no harm
}

TEST(Poller, AHangUpIsReadable) {
  Pair p = accepted();
  ASSERT_TRUE(p.server);
  std::unique_ptr<Poller> poller = newPoller();
  ASSERT_TRUE(poller);
  ASSERT_FALSE(poller->Watch(*p.server, 3, true, false));
  p.client->Reset();
  EXPECT_TRUE(eventFor(*poller, 3).readable);
}

// A wait for a timer never comes back before its time, though epoll counts in milliseconds.
TEST(Poller, AWaitLastsAtLeastItsTimeout) {
  std::unique_ptr<Poller> poller = newPoller();
  ASSERT_TRUE(poller);
  std::vector<PollEvent> events{PollEvent{.token = 1}};
  for (auto timeout : {std::chrono::nanoseconds(1500us), std::chrono::nanoseconds(1ns)}) {
    auto start = std::chrono::steady_clock::now();
    ASSERT_FALSE(poller->Wait(timeout, events));
    EXPECT_GE(std::chrono::steady_clock::now() - start, timeout);
    EXPECT_TRUE(events.empty());  // replaced, not added to
  }
}

}  // namespace
}  // namespace platform
