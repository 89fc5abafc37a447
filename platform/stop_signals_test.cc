#include "platform/stop_signals.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <vector>

namespace platform {
namespace {

bool blocked(int sig) {
  sigset_t now;
  pthread_sigmask(SIG_BLOCK, nullptr, &now);
  return sigismember(&now, sig) == 1;
}

TEST(StopSignals, ArriveThroughThePollerAndLeaveTheMaskAsItWas) {
  ASSERT_FALSE(blocked(SIGHUP));
  {
    ErrorOr<std::unique_ptr<StopSignals>> s = StopSignals::New();
    ASSERT_TRUE(s) << s.error().text();
    ErrorOr<std::unique_ptr<Poller>> poller = Poller::New();
    ASSERT_TRUE(poller);
    ASSERT_FALSE((*poller)->Watch(**s, 7, true, false));
    EXPECT_EQ((*s)->Take(), "");
    ASSERT_EQ(raise(SIGHUP), 0);  // blocked: it waits to be taken
    std::vector<PollEvent> events;
    ASSERT_FALSE((*poller)->Wait(std::chrono::seconds(5), events));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].token, 7u);
    EXPECT_EQ((*s)->Take(), "SIGHUP");
    ASSERT_EQ(raise(SIGTERM), 0);  // left pending: taken when the object goes
    (*poller)->Forget(**s);
  }
  EXPECT_FALSE(blocked(SIGHUP));
  EXPECT_FALSE(blocked(SIGTERM));
}

}  // namespace
}  // namespace platform
