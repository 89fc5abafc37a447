#pragma once

// The process around the program: its standard descriptors, SIGPIPE, and the stop signals
// (SIGINT, SIGTERM, SIGHUP) that end a run early but let it report what it did.

#include <chrono>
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

// Installs the handler of the stop signals. Until HoldStopSignals is called, a stop signal
// still ends the process with its default action. Only the program's entry point calls it;
// without it StopRequested is always false and the waits below are plain waits.
Error CatchStopSignals();

// From now on the first stop signal does not end the process: it is recorded
// (StopRequested), wakes every wait of the platform (sleeps, connects, reads, writes), and
// puts back the default action of all three signals, so that a second one ends the process
// at once. Called when messages may start to reach the listener.
void HoldStopSignals();

// Whether HoldStopSignals has been called in this process.
bool StopSignalsHeld();

// Whether a held stop signal has arrived. Safe to call from any thread.
bool StopRequested();

// For the platform's own waits: a descriptor that becomes readable, and stays so, once a
// held stop signal has arrived; -1 when the handler is not installed (poll ignores it).
int StopFd();

// Sleeps on the monotonic clock (std::chrono::steady_clock) until `t`, or until a stop signal
// arrives. Returns at once for a time passed.
void SleepUntil(std::chrono::steady_clock::time_point t);

// Raises the soft limit on open files to the hard limit, for a server that holds many
// connections. Returns the limit now in force; a failure leaves the old one.
int64_t RaiseOpenFileLimit();

}  // namespace platform
