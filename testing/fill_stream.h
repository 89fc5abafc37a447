#pragma once

// Fills a stream whose peer does not read, the way a loop's writes meet a peer that never
// reads: until a write says not yet.

#include <chrono>
#include <cstddef>
#include <string>

#include "platform/error.h"
#include "platform/stream.h"

namespace testkit {

// Writes 64 KiB at a time to `s` until a write says not yet, within `limit`. The bytes taken
// in all; or the error of a write, "a write took nothing" for an engaged count of zero, "the
// stream never filled" once `limit` has passed.
inline platform::ErrorOr<size_t> FillUntilNotYet(
    platform::Stream& s, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const std::string chunk(size_t{1} << 16, 'x');
  const auto until = std::chrono::steady_clock::now() + limit;
  size_t total = 0;
  for (;;) {
    platform::Step<size_t> n = s.Write(chunk);
    if (!n) return platform::Fail(n.error());
    if (!*n) return total;
    if (**n == 0) return platform::Fail(platform::Error::New("a write took nothing"));
    total += **n;
    if (std::chrono::steady_clock::now() > until) {
      return platform::Fail(platform::Error::New("the stream never filled"));
    }
  }
}

}  // namespace testkit
