/*
 * Checks the histogram's quantiles against known inputs: none at all, a wide even spread, a few
 * small values and the largest duration.
 */
#include "tools/trellan-proxy/latency.h"

#include <gtest/gtest.h>

#include <chrono>

namespace proxy {
namespace {

using namespace std::chrono_literals;

TEST(LatencyHistogram, QuantilesWithinTheirPrecision) {
  LatencyHistogram h;
  EXPECT_EQ(h.Quantile(0.5), Nanos(0));
  for (int ms = 1; ms <= 1000; ms++) h.Add(std::chrono::milliseconds(ms));
  // The median falls in the bucket from 499.712 ms up to 503.808 ms, whose middle is 501.76 ms: a
  // ratio of about 1.0035, inside the bounds.
  auto near = [](Nanos got, Nanos want) {
    double ratio = static_cast<double>(got.count()) / static_cast<double>(want.count());
    return ratio > 1 - 1.0 / 64 && ratio < 1 + 1.0 / 64;
  };
  EXPECT_TRUE(near(h.Quantile(0.5), 500ms)) << h.Quantile(0.5).count();
  EXPECT_TRUE(near(h.Quantile(0.99), 990ms)) << h.Quantile(0.99).count();
  EXPECT_EQ(h.max(), 1000ms);
  // Exact because of the cap at the maximum: the middle of the bucket that holds 1000 ms is
  // 1003.52 ms.
  EXPECT_EQ(h.Quantile(1.0), 1000ms);
  LatencyHistogram small;
  for (int us : {3, 7, 100}) small.Add(std::chrono::microseconds(us));
  EXPECT_EQ(small.Quantile(0.5), 7us);
  // The far end of the clock's range stays countable.
  small.Add(Nanos::max());
  EXPECT_EQ(small.max(), Nanos::max());
}

}  // namespace
}  // namespace proxy
