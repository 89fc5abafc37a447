/*
 * Writes control IDs as a prefix and a base 36 number, and steps the counter behind them under a
 * mutex.
 */
#include "hl7/control_id.h"

#include <limits>

#include "platform/text.h"

namespace hl7 {

void AppendControlID(std::string& out, std::string_view prefix, int64_t n) {
  // The magnitude as unsigned, so that the most negative number has one too.
  uint64_t v = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  out += prefix;
  if (n < 0) out += '-';
  platform::AppendBase36(out, v);
}

// Holds one less than `first`, so the first step gives at least `first`; the smallest number has
// nothing below it and is kept.
ControlIDs::ControlIDs(std::string prefix, int64_t first)
    : prefix_(std::move(prefix)),
      last_(first == std::numeric_limits<int64_t>::min() ? first : first - 1) {}

// The caller holds mu_.
int64_t ControlIDs::stepLocked(int64_t now) {
  if (last_ < now) {
    last_ = now;
  } else if (last_ < std::numeric_limits<int64_t>::max()) {
    last_++;
  }
  return last_;
}

int64_t ControlIDs::NextNumber(int64_t now) {
  std::lock_guard<std::mutex> lock(mu_);
  return stepLocked(now);
}

std::string ControlIDs::Text(int64_t n) const {
  std::string out;
  AppendControlID(out, prefix_, n);
  return out;
}

}  // namespace hl7
