#pragma once

// Waiting in a test for something another process or thread does (a child's output, a peer's
// frame, a port that accepts): asked again every `step`, never past `limit`.

#include <chrono>
#include <functional>
#include <thread>

namespace testkit {

// True as soon as `done` is; false when `limit` passed first. `done` is asked at least once.
inline bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit,
                      std::chrono::milliseconds step = std::chrono::milliseconds(5)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(step);
  }
}

}  // namespace testkit
