/*
 * Checks that adding a duration to a time point stops at the clock's ends instead of overflowing,
 * and that the system clock reads the steady clock.
 */
#include "platform/clock.h"

#include <gtest/gtest.h>

#include <chrono>

namespace platform {
namespace {

using namespace std::chrono_literals;

TEST(AddSaturating, HoldsAtTheEndsOfTheClock) {
  const MonoTime t(1h);
  EXPECT_EQ(AddSaturating(t, 5s), t + 5s);
  EXPECT_EQ(AddSaturating(t, -5s), t - 5s);
  EXPECT_EQ(AddSaturating(t, std::chrono::nanoseconds::max()), MonoTime::max());
  // Minus one hour plus the smallest duration would overflow below.
  EXPECT_EQ(AddSaturating(MonoTime(-1h), std::chrono::nanoseconds::min()), MonoTime::min());
}

TEST(SystemClock, ReadsTheSteadyClock) {
  const MonoTime before = std::chrono::steady_clock::now();
  const MonoTime now = SystemClock().Now();
  const MonoTime after = std::chrono::steady_clock::now();
  // Steady time never runs backwards.
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
  EXPECT_EQ(&SystemClock(), &SystemClock());
}

}  // namespace
}  // namespace platform
