#pragma once

// For the platform's own pollers and waits only: the descriptor inside a Pollable.

#include "platform/stream.h"

namespace platform {

struct PollableAccess {
  static int fd(const Pollable& p) { return p.descriptor(); }
};

}  // namespace platform
