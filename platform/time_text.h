#pragma once

// The texts of durations and times.

#include <chrono>
#include <string>

namespace platform {

using Nanos = std::chrono::nanoseconds;

// The duration text: "0s", "1.5ms", "350µs", "35s", "1m30s", "1h0m5s", "-2s".
std::string DurationText(Nanos d);

// The time in UTC as RFC 3339 writes it, with `fractionDigits` (0 to 9) digits of the second,
// cut down (towards the past, also before 1970): "2026-12-16T10:00:00Z" with 0,
// "2026-12-16T10:00:00.123Z" with 3, "2026-12-16T10:00:00.123456Z" with 6.
std::string UtcTime(std::chrono::system_clock::time_point t, int fractionDigits);

}  // namespace platform
