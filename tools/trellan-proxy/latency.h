#pragma once

// The proxy's latencies from message to ACK, as the summary gives them: median, 99th
// percentile and maximum.

#include <cstdint>
#include <vector>

#include "platform/time_text.h"

namespace proxy {

using platform::Nanos;

// Latencies kept as a histogram with 1/64 relative precision from 1 µs, so that the median and
// the 99th percentile cost the same memory after a billion messages as after one.
class LatencyHistogram {
 public:
  void Add(Nanos d);
  uint64_t count() const { return count_; }
  Nanos max() const { return max_; }
  // The latency below which the fraction `q` (0 to 1) of them lie; within 1/64 of the truth
  // (exact below 128 µs to the microsecond). Zero when there are none.
  Nanos Quantile(double q) const;

 private:
  std::vector<uint64_t> buckets_;
  uint64_t count_ = 0;
  Nanos max_{0};
};

}  // namespace proxy
