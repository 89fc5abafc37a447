#pragma once

#include <cstdint>

namespace platform {

// Makes writing to a closed pipe or socket an ordinary write error (EPIPE) for the whole
// process instead of a signal that ends it.
void IgnoreBrokenPipe();

// Raises the soft limit on open files to the hard limit, for a server that holds many
// connections. Returns the limit now in force; a failure leaves the old one.
int64_t RaiseOpenFileLimit();

}  // namespace platform
