#pragma once

// The process around the program: its standard descriptors, the signals that would end it for
// a write error (SIGPIPE, SIGXFSZ), and its limit on open files. The stop signals are
// platform/stop_signals.h.

#include <cstdint>

#include "platform/error.h"

namespace platform {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that no socket or
// file opened later takes one of them and receives what was meant for a standard stream.
// Call it first thing. Error: "cannot open /dev/null: %v".
Error OpenStandardStreams();

// Makes writing to a closed pipe or socket an ordinary write error (EPIPE) for the whole
// process instead of a signal that ends it.
void IgnoreBrokenPipe();

// Makes a write past the file-size limit (ulimit -f) an ordinary write error (EFBIG, "file
// too large") instead of a signal (SIGXFSZ) that ends the process.
void IgnoreFileSizeLimitSignal();

// Raises the soft limit on open files to the hard limit, for a server that holds many
// connections. Returns the limit now in force; a failure leaves the old one.
int64_t RaiseOpenFileLimit();

}  // namespace platform
