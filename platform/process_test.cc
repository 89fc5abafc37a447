#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace platform {
namespace {

using namespace std::chrono_literals;

// Each test runs in a child process of its own (a death test): the handlers and the closed
// descriptors never touch the test process.
class Process : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(Process, OpensNullOnAClosedStandardDescriptor) {
  for (int fd : {0, 1, 2}) {
    SCOPED_TRACE(fd);
    EXPECT_EXIT(
        {
          close(fd);
          if (OpenStandardStreams()) _exit(3);
          if (fcntl(fd, F_GETFD) == -1) _exit(4);
          // A file opened now gets none of the three.
          int next = open("/dev/null", O_RDONLY);
          _exit(next > 2 ? 0 : 5);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

TEST_F(Process, AStopSignalBeforeTheHoldEndsTheProcessAtOnce) {
  EXPECT_EXIT(
      {
        if (CatchStopSignals()) _exit(3);
        raise(SIGTERM);
        _exit(4);
      },
      ::testing::KilledBySignal(SIGTERM), "");
}

// In the child: the first `sig` is only recorded and wakes StopFd; `second` then ends it.
void holdAndSignalTwice(int sig, int second) {
  if (CatchStopSignals()) _exit(3);
  HoldStopSignals();
  if (StopRequested()) _exit(4);
  raise(sig);
  if (!StopRequested()) _exit(5);
  pollfd p{.fd = StopFd(), .events = POLLIN, .revents = 0};
  if (poll(&p, 1, 0) != 1) _exit(6);
  raise(second);
  _exit(7);
}

TEST_F(Process, AHeldStopIsRecordedOnceAndASecondEndsTheProcess) {
  // Any of the three acts by default after the first.
  const int cases[][2] = {{SIGINT, SIGINT}, {SIGTERM, SIGHUP}, {SIGHUP, SIGINT}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c[0]);
    EXPECT_EXIT(holdAndSignalTwice(c[0], c[1]), ::testing::KilledBySignal(c[1]), "");
  }
}

// In the child: a signal from another thread 50 ms on ends a sleep of 20 s.
void sleepUntilStopped() {
  if (CatchStopSignals()) _exit(3);
  HoldStopSignals();
  auto start = std::chrono::steady_clock::now();
  std::thread([] {
    std::this_thread::sleep_for(50ms);
    kill(getpid(), SIGINT);
  }).detach();
  SleepUntil(start + 20s);
  auto took = std::chrono::steady_clock::now() - start;
  _exit(took >= 50ms && took < 5s ? 0 : 4);
}

TEST_F(Process, AStopEndsASleep) {
  EXPECT_EXIT(sleepUntilStopped(), ::testing::ExitedWithCode(0), "");
}

TEST(SleepUntil, WithoutTheHandlerSleepsToTheTime) {
  auto start = std::chrono::steady_clock::now();
  SleepUntil(start + 30ms);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  SleepUntil(start - 1s);  // passed: returns at once
}

}  // namespace
}  // namespace platform
