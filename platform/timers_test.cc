#include "platform/timers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <vector>

namespace platform {
namespace {

using namespace std::chrono_literals;

enum class Kind { kA, kB };
using T = Timers<Kind>;

std::vector<uint64_t> takeAll(T& timers, TimePoint now) {
  std::vector<uint64_t> ids;
  while (std::optional<T::Timer> t = timers.TakeDue(now)) ids.push_back(t->id);
  return ids;
}

TEST(PlatformTimers, TakesTheDueOnesEarliestFirst) {
  T timers;
  const TimePoint t0(1h);
  for (auto [ms, id] : std::vector<std::pair<int, uint64_t>>{{30, 3}, {10, 1}, {20, 2}, {40, 4}}) {
    timers.Add(t0 + std::chrono::milliseconds(ms), id, Kind::kA);
  }
  EXPECT_EQ(timers.NextDue(), t0 + 10ms);
  EXPECT_EQ(takeAll(timers, t0 + 9ms), std::vector<uint64_t>{});
  EXPECT_EQ(takeAll(timers, t0 + 30ms), (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(timers.NextDue(), t0 + 40ms);
  EXPECT_EQ(takeAll(timers, TimePoint::max()), std::vector<uint64_t>{4});
  EXPECT_TRUE(timers.empty());
}

// Sweeping drops only past the bound (four times the open ones, plus 256), and then all that
// are no longer wanted, by connection (Sweep) or by the timer itself (SweepStale); the rest
// still come due in order.
TEST(PlatformTimers, SweepsWhatIsNoLongerWantedPastTheBound) {
  struct Case {
    const char* name;
    size_t timers;  // timer i for connection i, due at i ms, kind kB for the odd ones
    size_t open;
    bool byTimer;  // SweepStale: wanted when the kind is kA; Sweep: when the id is < open
    size_t left;   // after the sweep
  };
  for (const Case& c : {Case{"under the bound", 300, 11, false, 300},
                        Case{"past it, by connection", 300, 10, false, 10},
                        Case{"past it, by timer", 1000, 10, true, 500},
                        Case{"at the bound, by timer", 296, 10, true, 296}}) {
    SCOPED_TRACE(c.name);
    T timers;
    const TimePoint t0(1h);
    for (size_t i = 0; i < c.timers; i++) {
      timers.Add(t0 + std::chrono::milliseconds(c.timers - i), i, i % 2 ? Kind::kB : Kind::kA);
    }
    if (c.byTimer) {
      timers.SweepStale(c.open, [](const T::Timer& t) { return t.kind == Kind::kA; });
    } else {
      timers.Sweep(c.open, [&c](uint64_t id) { return id < c.open; });
    }
    EXPECT_EQ(timers.size(), c.left);
    // What is left still comes out earliest first: here the highest ids first.
    std::vector<uint64_t> ids = takeAll(timers, TimePoint::max());
    ASSERT_EQ(ids.size(), c.left);
    for (size_t i = 1; i < ids.size(); i++) EXPECT_GT(ids[i - 1], ids[i]);
  }
}

}  // namespace
}  // namespace platform
