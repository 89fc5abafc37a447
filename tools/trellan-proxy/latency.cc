/*
 * Counts latencies in buckets of whole microseconds and reads quantiles back by walking the
 * counts. bucketOf and valueOf are two halves of one layout: a change to either has to be made in
 * both, or Quantile reports times that were not added.
 */
#include "tools/trellan-proxy/latency.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>

namespace proxy {

namespace {

// Each value below 128 has its own bucket; above that, each doubling shares 64. For 1000 the bit
// width is 10, so shift is 3, 1000 >> 3 is 125, and the bucket is 128 + 2 * 64 + 61 = 317, which
// holds 1000 to 1007.
size_t bucketOf(uint64_t us) {
  if (us < 128) return us;
  int shift = std::bit_width(us) - 7;  // us >> shift is in [64, 128)
  return 128 + static_cast<size_t>(shift - 1) * 64 + static_cast<size_t>((us >> shift) - 64);
}

// Gives the middle of a wide bucket: 317 yields shift 3 and mantissa 125, so 1000 + 4 = 1004.
uint64_t valueOf(size_t bucket) {
  if (bucket < 128) return bucket;
  int shift = static_cast<int>((bucket - 128) / 64) + 1;
  uint64_t mantissa = (bucket - 128) % 64 + 64;
  return (mantissa << shift) + (uint64_t{1} << shift) / 2;
}

}  // namespace

void LatencyHistogram::Add(Nanos d) {
  if (d.count() < 0) d = Nanos(0);
  uint64_t us = static_cast<uint64_t>(d.count()) / 1000;
  size_t b = bucketOf(us);
  if (buckets_.size() <= b) buckets_.resize(b + 1);
  buckets_[b]++;
  count_++;
  max_ = std::max(max_, d);
}

Nanos LatencyHistogram::Quantile(double q) const {
  if (count_ == 0) return Nanos(0);
  uint64_t rank = static_cast<uint64_t>(std::ceil(std::clamp(q, 0.0, 1.0) * count_));
  // A `q` of 0 gives rank 0, which the first bucket would satisfy even when empty; the lowest rank
  // is therefore 1.
  rank = std::clamp<uint64_t>(rank, 1, count_);
  uint64_t seen = 0;
  for (size_t b = 0; b < buckets_.size(); b++) {
    seen += buckets_[b];
    if (seen >= rank) {
      Nanos v = std::chrono::microseconds(valueOf(b));
      // The middle of the last bucket in use can lie above every latency added: a single 1000 µs
      // would read as 1004 without this cap.
      return std::min(v, max_);
    }
  }
  return max_;
}

}  // namespace proxy
