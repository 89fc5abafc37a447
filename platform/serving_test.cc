/*
 * Exercises the start of a listening server and its run to the end, over real loopback sockets and
 * a real poller. The socket tests get a started server from one helper and ask a second helper
 * whether an event for a given token arrives within a time limit. The signal test does the same
 * inside a child process, which reports through its exit code. The run itself is tested with a
 * fake loop and string streams, so the order of calls and the exact text can be compared without a
 * network.
 */
#include "platform/serving.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "platform/conn.h"
#include "testing/raw_client.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
using testkit::RawClient;

// The two must differ: the token is all that tells a waiting client from a stop signal.
constexpr uint64_t kListen = 1, kStop = 2;

// Waits up to `limit` for an event under `token`; false when none came.
bool eventFor(Serving& s, uint64_t token, std::chrono::milliseconds limit) {
  // Reused for each wait, since Wait replaces the contents.
  std::vector<PollEvent> events;
  auto until = std::chrono::steady_clock::now() + limit;
  // The deadline is looked at only between waits, so a call may overrun `limit` by about one 20ms
  // slice.
  while (std::chrono::steady_clock::now() < until) {
    // A failed wait also gives false, the same answer as silence.
    if (s.poller->Wait(20ms, events)) return false;
    for (const PollEvent& e : events) {
      if (e.token == token && e.readable) return true;
    }
  }
  return false;
}

Serving serving() {
  // Port 0 lets the system pick a free port, so tests running side by side do not collide.
  ErrorOr<Serving> s = StartServing("127.0.0.1", 0, kListen, nullptr, kStop);
  EXPECT_TRUE(s) << s.error().text();
  // After a failure the result has a null poller and a null socket, so callers assert `s.listen`
  // before they go on to eventFor.
  return s ? std::move(*s) : Serving();
}

TEST(Serving, ListensOnAFreePortAndSaysWhenAClientWaits) {
  Serving s = serving();
  ASSERT_TRUE(s.listen);
  EXPECT_NE(s.port, 0);
  EXPECT_EQ(s.port, s.listen->port());
  EXPECT_EQ(s.listenToken, kListen);
  EXPECT_EQ(s.stop, nullptr);
  EXPECT_EQ(s.TakeStop(), "");  // no stop signals watched: never a stop
  EXPECT_FALSE(eventFor(s, kListen, 50ms));
  RawClient c(static_cast<int>(s.port));
  ASSERT_TRUE(c.ok());
  // The long limit costs nothing when the test passes, as eventFor returns at the first matching
  // event.
  EXPECT_TRUE(eventFor(s, kListen, 5s));
  Step<std::unique_ptr<Stream>> got = s.listen->Accept();
  ASSERT_TRUE(got && *got);
}

// Not accepting: clients wait in the backlog, unseen, until accepting goes on.
TEST(Serving, ClientsWaitInTheBacklogWhileItDoesNotAccept) {
  Serving s = serving();
  ASSERT_TRUE(s.listen);
  s.Accepting(false);
  RawClient c(static_cast<int>(s.port));
  ASSERT_TRUE(c.ok());  // the kernel completes the connect into the backlog
  EXPECT_FALSE(eventFor(s, kListen, 100ms));
  // The client connected while nobody watched, yet it is still reported: the poller is
  // level-triggered and the connection is still waiting.
  s.Accepting(true);
  EXPECT_TRUE(eventFor(s, kListen, 5s));
}

TEST(Serving, StoppedListeningItRefusesNewClientsAndForgetsTheSocket) {
  Serving s = serving();
  ASSERT_TRUE(s.listen);
  int64_t port = s.port;
  s.StopListening();
  EXPECT_EQ(s.listen, nullptr);
  EXPECT_EQ(s.port, port);  // where it listened, for its last lines
  s.StopListening();        // twice is once
  s.Accepting(true);        // and accepting again is nothing
  RawClient c(static_cast<int>(port));
  EXPECT_FALSE(c.ok());
  EXPECT_FALSE(eventFor(s, kListen, 50ms));
}

TEST(Serving, APortInUseIsTheListeningSocketsError) {
  Serving first = serving();
  ASSERT_TRUE(first.listen);
  // `first` is still alive here and holds the port; it must outlive this call.
  ErrorOr<Serving> second = StartServing("127.0.0.1", first.port, kListen, nullptr, kStop);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "cannot listen on 127.0.0.1:" + std::to_string(first.port) +
                                       ": address already in use");
}

// A held stop signal is an event under its own token and is taken once, by name. In a child
// of its own, so that the handlers never touch the test process.
TEST(Serving, AStopSignalIsAnEventUnderItsTokenAndTakenByName) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Each step that can fail has its own exit code, 3 to 8, so the reported code tells which one
  // did. The signal's byte is in the pipe before raise returns; the first TakeStop reads it and
  // the second finds the pipe empty.
  EXPECT_EXIT(
      {
        ErrorOr<std::unique_ptr<StopSignals>> stop = StopSignals::New(StopSignals::Second::kEnds);
        if (!stop) _exit(3);
        (*stop)->Hold();
        ErrorOr<Serving> s = StartServing("127.0.0.1", 0, kListen, stop->get(), kStop);
        if (!s || s->stop != stop->get()) _exit(4);
        if (eventFor(*s, kStop, 50ms)) _exit(5);
        raise(SIGTERM);
        if (!eventFor(*s, kStop, 5s)) _exit(6);
        if (s->TakeStop() != "SIGTERM") _exit(7);
        if (s->TakeStop() != "") _exit(8);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ListeningLine, NamesTheAddressAndTls) {
  EXPECT_EQ(ListeningLine("127.0.0.1", 2575, false), "listening on 127.0.0.1:2575");
  // A host with a colon gets brackets, which keep its own colons apart from the one before the
  // port.
  EXPECT_EQ(ListeningLine("::", 6661, true), "listening on [::]:6661 (TLS)");
  EXPECT_EQ(ListeningLine("localhost", 0, false), "listening on localhost:0");
}

// A loop that runs `rounds` rounds and records what the run asked of it.
struct FakeLoop {
  Output* out = nullptr;
  Output* err = nullptr;
  // Rounds still to run; RunOnce counts it down and Finished holds at exactly 0.
  int rounds = 0;
  // Owned by the test, so the record can be read after Serve has destroyed the loop.
  std::vector<std::string>* calls = nullptr;
  bool Finished() const { return rounds == 0; }
  void RunOnce(std::chrono::nanoseconds timeout) {
    // Recorded in nanoseconds: the one second that Serve passes becomes "round 1000000000".
    calls->push_back("round " + std::to_string(timeout.count()));
    rounds--;
    out->Write("a result\n");
  }
  void FinishOutput() {
    calls->push_back("finish");
    err->Write("last diagnostic\n");
  }
  std::string Summary() const { return "2 messages"; }
};

TEST(Serve, RunsTheLoopToItsEndThenItsSummaryAndStatus) {
  std::ostringstream out, err;
  std::vector<std::string> calls;
  int status = Serve(
      "trellan-test", out, err,
      [&](Output& o, Output& e) -> ErrorOr<std::unique_ptr<FakeLoop>> {
        auto loop = std::make_unique<FakeLoop>();
        *loop = FakeLoop{.out = &o, .err = &e, .rounds = 2, .calls = &calls};
        return loop;
      },
      [](FakeLoop&) { return std::string("listening on 127.0.0.1:1\n"); },
      [&](FakeLoop& l) { return l.rounds == 0 ? 5 : 6; });
  EXPECT_EQ(status, 5);
  EXPECT_EQ(calls, (std::vector<std::string>{"round 1000000000", "round 1000000000", "finish"}));
  EXPECT_EQ(out.str(), "a result\na result\n");
  // The loop's last diagnostic comes before the summary, and Serve itself adds the summary's
  // newline.
  EXPECT_EQ(err.str(), "listening on 127.0.0.1:1\nlast diagnostic\n2 messages\n");
}

TEST(Serve, ALoopThatCannotStartIsTheProgramsErrorAndStatus2) {
  std::ostringstream out, err;
  bool opened = false;
  int status = Serve(
      "trellan-test", out, err,
      [](Output&, Output&) -> ErrorOr<std::unique_ptr<FakeLoop>> {
        return Fail(Error::New("cannot listen on 127.0.0.1:1: permission denied"));
      },
      [&](FakeLoop&) {
        opened = true;
        return std::string();
      },
      [](FakeLoop&) { return 0; });
  // The status callback would give 0, so the 2 can only come from Serve's own failure path.
  EXPECT_EQ(status, 2);
  EXPECT_FALSE(opened);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str(), "trellan-test: cannot listen on 127.0.0.1:1: permission denied\n");
}

}  // namespace
}  // namespace platform
