#pragma once

// The kit's one generator of control IDs (MSH-10): a prefix and a number in base 36, the
// numbers strictly increasing for as long as the generator lives, whatever its clock does.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace hl7 {

// `prefix` and `n` in base 36 with the digits 0-9 and A-Z, most significant first, without
// leading zeros ("-" after the prefix for a negative number), appended to `out`.
void AppendControlID(std::string& out, std::string_view prefix, int64_t n);

class ControlIDs {
 public:
  // The first number handed out is at least `first`.
  explicit ControlIDs(std::string prefix, int64_t first = 1);

  // The next number: `now` when it is past the last one handed out, else the last one and 1
  // (at the largest number there is no next one: it stays there rather than wrap around).
  // Safe to call from any thread; the numbers follow the order in which calls took the lock.
  int64_t NextNumber(int64_t now);

  // The same, read under the lock from the clock `now()` (nanoseconds, microseconds, ...).
  template <typename ReadNow>
  int64_t NextNumberAt(ReadNow now) {
    std::lock_guard<std::mutex> lock(mu_);
    return stepLocked(now());
  }

  // The control ID of a number: the prefix and the number as AppendControlID writes it.
  std::string Text(int64_t n) const;
  const std::string& prefix() const { return prefix_; }

  // Text(NextNumber(now)).
  std::string Next(int64_t now) { return Text(NextNumber(now)); }

 private:
  int64_t stepLocked(int64_t now);

  const std::string prefix_;
  std::mutex mu_;
  int64_t last_;
};

}  // namespace hl7
