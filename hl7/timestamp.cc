#include "hl7/timestamp.h"

#include "platform/text.h"

namespace hl7 {

std::string Timestamp(std::chrono::system_clock::time_point t) {
  // The digits of the calendar time, without its punctuation.
  std::string out;
  for (char c : platform::UtcTime(t, 0)) {
    if (c >= '0' && c <= '9') out += c;
  }
  return out;
}

std::string LineTime(std::chrono::system_clock::time_point t) { return platform::UtcTime(t, 3); }

}  // namespace hl7
