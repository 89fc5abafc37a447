#pragma once

// What the summary and the exit status of a run need of its results, counted as they come,
// so that the results themselves need not be kept. The status line (progress.h) reads the
// same counts while the run goes on.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "hl7/ack_codes.h"
#include "tools/trellan/hl7.h"

namespace trellan {

struct Tally {
  int64_t messages = 0;
  std::array<int64_t, hl7::kAckCodes.size()> codes{};  // answered messages by code, in that order
  int64_t errors = 0;                                  // every other result
  bool allOK = true;

  void add(const Result& r);
  // "%d messages: %s; %d errors; %d rejected": the codes counted in the order AA, CA, AE, AR,
  // CE, CR ("no ACKs" when none).
  std::string Summary(size_t rejected) const;
  // 1 when any block was refused or any result is not OK, else 0.
  int ExitCode(size_t rejected) const;
};

}  // namespace trellan
