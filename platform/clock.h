#pragma once

// The one clock of the platform: the monotonic time every deadline, wait and latency is on
// (MonoTime), the wall time that records carry (WallTime), and the seam through which the
// blocking waits and the sender read the monotonic time, so that a test can stand a clock of
// its own in for the system's.

#include <chrono>

namespace platform {

using MonoTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;
// The name the streams, waits and timers have always used for MonoTime.
using TimePoint = MonoTime;

// `t + d`, held at the ends of the clock's range instead of overflowing.
MonoTime AddSaturating(MonoTime t, std::chrono::nanoseconds d);

// Where the time is read: the monotonic time, and the wall time of records, MSH-7 and control
// IDs. Implementations are read from the thread that uses them and live as long as whatever
// holds them.
class Clock {
 public:
  virtual MonoTime Now() const = 0;
  // The system's wall clock unless a test says otherwise.
  virtual WallTime Wall() const { return std::chrono::system_clock::now(); }

 protected:
  ~Clock() = default;
};

// The system's clocks (std::chrono::steady_clock and system_clock).
const Clock& SystemClock();

}  // namespace platform
