/*
 * Adds durations to monotonic times without wrapping around, and hands out one shared clock that
 * reads steady_clock.
 */
#include "platform/clock.h"

namespace platform {

MonoTime AddSaturating(MonoTime t, std::chrono::nanoseconds d) {
  using Rep = MonoTime::duration::rep;
  Rep sum;
  if (__builtin_add_overflow(t.time_since_epoch().count(),
                             std::chrono::duration_cast<MonoTime::duration>(d).count(), &sum)) {
    // The sign of d tells which end was passed: adding a positive duration can only overflow
    // upwards.
    return d.count() > 0 ? MonoTime::max() : MonoTime::min();
  }
  return MonoTime(MonoTime::duration(sum));
}

namespace {

class Steady final : public Clock {
 public:
  MonoTime Now() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace

const Clock& SystemClock() {
  static const Steady clock;
  return clock;
}

}  // namespace platform
