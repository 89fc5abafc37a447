#include "platform/stop_signals.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "platform/conn.h"
#include "platform/tcp.h"
#include "testing/manual_clock.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

// Each test that raises a signal runs in a child process of its own (a death test): the
// handlers never touch the test process.
class StopSignalsTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

std::unique_ptr<StopSignals> newStop(StopSignals::Second second) {
  ErrorOr<std::unique_ptr<StopSignals>> s = StopSignals::New(second);
  if (!s) _exit(3);
  return std::move(*s);
}

TEST_F(StopSignalsTest, BeforeTheHoldASignalEndsTheProcessAtOnce) {
  EXPECT_EXIT(
      {
        std::unique_ptr<StopSignals> stop = newStop(StopSignals::Second::kEnds);
        raise(SIGTERM);
        _exit(4);
      },
      ::testing::KilledBySignal(SIGTERM), "");
}

// In the child: the first `sig` is only recorded and makes the object readable; `second` then
// ends the process.
void holdAndSignalTwice(int sig, int second) {
  std::unique_ptr<StopSignals> stop = newStop(StopSignals::Second::kEnds);
  stop->Hold();
  if (stop->Stopped()) _exit(4);
  raise(sig);
  if (!stop->Stopped()) _exit(5);
  // Every wait handed the object ends at once, however long its deadline.
  ErrorOr<std::unique_ptr<ListenSocket>> quiet = ListenSocket::Open("127.0.0.1", 0);
  if (!quiet) _exit(6);
  Error waited = WaitFor(**quiet, false, std::chrono::steady_clock::now() + 20s, stop.get());
  if (!waited.Is(ErrorKind::kStopped) || waited.text() != "interrupted") _exit(7);
  raise(second);
  _exit(8);
}

TEST_F(StopSignalsTest, AHeldStopIsRecordedAndASecondEndsTheProcess) {
  // Any of the three acts by default after the first.
  const int cases[][2] = {{SIGINT, SIGINT}, {SIGTERM, SIGHUP}, {SIGHUP, SIGINT}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c[0]);
    EXPECT_EXIT(holdAndSignalTwice(c[0], c[1]), ::testing::KilledBySignal(c[1]), "");
  }
}

// In the child: a signal from another thread 50 ms on ends a sleep of 20 s.
void sleepUntilStopped() {
  std::unique_ptr<StopSignals> stop = newStop(StopSignals::Second::kEnds);
  stop->Hold();
  auto start = std::chrono::steady_clock::now();
  std::thread([] {
    std::this_thread::sleep_for(50ms);
    kill(getpid(), SIGINT);
  }).detach();
  SleepUntil(start + 20s, stop.get());
  auto took = std::chrono::steady_clock::now() - start;
  _exit(took >= 50ms && took < 5s ? 0 : 4);
}

TEST_F(StopSignalsTest, AStopEndsASleep) {
  EXPECT_EXIT(sleepUntilStopped(), ::testing::ExitedWithCode(0), "");
}

// In the child: every signal arrives through the poller by name, none ends the process, and
// once the object is gone a signal acts by its default action again.
void takeEverySignal() {
  std::unique_ptr<StopSignals> stop = newStop(StopSignals::Second::kIsTaken);
  stop->Hold();
  ErrorOr<std::unique_ptr<Poller>> poller = Poller::New();
  if (!poller || (*poller)->Watch(*stop, 7, true, false)) _exit(3);
  if (!stop->Take().empty()) _exit(4);
  std::vector<PollEvent> events;
  for (int sig : {SIGHUP, SIGTERM, SIGINT}) {
    raise(sig);
    if ((*poller)->Wait(5s, events) || events.size() != 1 || events[0].token != 7) _exit(5);
  }
  if (stop->Take() != "SIGHUP" || stop->Take() != "SIGTERM" || stop->Take() != "SIGINT") _exit(6);
  if (!stop->Take().empty()) _exit(7);
  (*poller)->Forget(*stop);
  stop.reset();
  raise(SIGTERM);
  _exit(8);
}

TEST_F(StopSignalsTest, AnEventLoopTakesEverySignalByNameAndLetsGoAtTheEnd) {
  EXPECT_EXIT(takeEverySignal(), ::testing::KilledBySignal(SIGTERM), "");
}

TEST(SleepUntil, WithoutStopSignalsSleepsToTheTime) {
  auto start = std::chrono::steady_clock::now();
  SleepUntil(start + 30ms, nullptr);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  SleepUntil(start - 1s, nullptr);  // passed: returns at once
}

// A clock at a tenth of the system's speed, from when it was made.
class SlowClock final : public Clock {
 public:
  MonoTime Now() const override {
    return origin_ + (std::chrono::steady_clock::now() - origin_) / 10;
  }

 private:
  const MonoTime origin_ = std::chrono::steady_clock::now();
};

TEST(SleepUntil, SleepsOnTheClockItIsGiven) {
  // A clock already there ends the sleep at once, with an hour left on the system's.
  testkit::ManualClock ahead;
  const MonoTime start = std::chrono::steady_clock::now();
  ahead.mono = start + 1h;
  SleepUntil(start + 1h, nullptr, ahead);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  // A slow clock keeps it going past the system's time: 5 ms on it are 50 ms here.
  SlowClock slow;
  const MonoTime from = std::chrono::steady_clock::now();
  SleepUntil(slow.Now() + 5ms, nullptr, slow);
  EXPECT_GE(std::chrono::steady_clock::now() - from, 50ms);
}

// In the child: a stop signal ends a sleep on a clock that never moves.
void sleepOnAStillClockUntilStopped() {
  std::unique_ptr<StopSignals> stop = newStop(StopSignals::Second::kEnds);
  stop->Hold();
  testkit::ManualClock still;
  std::thread([] {
    std::this_thread::sleep_for(50ms);
    kill(getpid(), SIGTERM);
  }).detach();
  auto start = std::chrono::steady_clock::now();
  SleepUntil(still.mono + 1s, stop.get(), still);
  auto took = std::chrono::steady_clock::now() - start;
  _exit(stop->Stopped() && took < 5s ? 0 : 4);
}

TEST_F(StopSignalsTest, AStopEndsASleepOnAClockThatStandsStill) {
  EXPECT_EXIT(sleepOnAStillClockUntilStopped(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace platform
