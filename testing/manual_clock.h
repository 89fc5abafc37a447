#pragma once

// A clock that stands still until the test moves it, on both of its times.

#include <chrono>

#include "platform/clock.h"

namespace testkit {

class ManualClock final : public platform::Clock {
 public:
  platform::MonoTime mono = std::chrono::steady_clock::now();
  platform::WallTime wall = platform::WallTime(std::chrono::hours(1000000));

  platform::MonoTime Now() const override { return mono; }
  platform::WallTime Wall() const override { return wall; }
  void Advance(std::chrono::nanoseconds d) {
    mono += d;
    wall += std::chrono::duration_cast<platform::WallTime::duration>(d);
  }
};

}  // namespace testkit
