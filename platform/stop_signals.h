#pragma once

// The stop signals as something the poller watches, so a loop that waits on the network
// learns of them without a handler of its own.

#include <memory>
#include <string>

#include "platform/error.h"
#include "platform/server.h"

namespace platform {

// SIGINT, SIGTERM and SIGHUP, taken from their default action while the object lives and
// delivered through the poller. The signals are blocked in the calling thread (create it
// before any other thread starts); destroying it takes any still pending and unblocks them
// again.
class StopSignals : public Pollable {
 public:
  static ErrorOr<std::unique_ptr<StopSignals>> New();
  ~StopSignals() override;
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // The name of a signal that has arrived ("SIGTERM"), or empty when none has.
  std::string Take();

 private:
  StopSignals(int fd, unsigned blockedBefore) : fd_(fd), blockedBefore_(blockedBefore) {}
  int descriptor() const override { return fd_; }
  int fd_;
  unsigned blockedBefore_;  // which of them were blocked already: they stay blocked
};

}  // namespace platform
