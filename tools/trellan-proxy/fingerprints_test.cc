/*
 * Checks that a set of 64-bit hashes counts repeated adds, ignores a removal that finds nothing,
 * and holds no storage once it is empty.
 */
#include "tools/trellan-proxy/fingerprints.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace proxy {
namespace {

TEST(Fingerprints, CountsEachHashUntilItIsTakenAsOftenAsAdded) {
  Fingerprints f;
  EXPECT_FALSE(f.MayHold(7));
  EXPECT_EQ(f.bytes(), 0u);
  f.Add(7);
  f.Add(7);
  for (uint64_t h = 100; h < 200; h++) f.Add(h);
  EXPECT_TRUE(f.MayHold(7));
  f.Remove(7);
  EXPECT_TRUE(f.MayHold(7));
  f.Remove(7);
  EXPECT_FALSE(f.MayHold(7));
  f.Remove(7);  // one that is not there is ignored
  for (uint64_t h = 100; h < 200; h++) EXPECT_TRUE(f.MayHold(h)) << h;
  for (uint64_t h = 100; h < 200; h++) f.Remove(h);
  EXPECT_FALSE(f.MayHold(150));
  // Emptying the set must bring bytes() back to 0, as it was before the first Add.
  EXPECT_EQ(f.bytes(), 0u);
}

}  // namespace
}  // namespace proxy
