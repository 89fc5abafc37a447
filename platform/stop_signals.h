#pragma once

// The stop signals (SIGINT, SIGTERM, SIGHUP), which end a run early but let it report what it
// did: one object that owns their handling and is handed to whatever waits (the blocking
// adapter's reads, writes and connects, sleeps, an event loop's poller). Nothing reads a global.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "platform/clock.h"
#include "platform/error.h"
#include "platform/stream.h"

namespace platform {

// The stop signals of a process. Created, it changes nothing: each signal still acts by its
// default action and ends the process. Once held, a signal no longer does: it is recorded
// (Stopped), makes the object readable for the poller and wakes every wait it is handed to, and
// its name can be taken (Take). Watch it for reading. One object holds the signals at a time;
// destroying it puts back the actions they had before it held them.
class StopSignals : public Pollable {
 public:
  // What a second signal does once one has come.
  enum class Second {
    kEnds,     // acts by its default action again: a second Ctrl-C ends the process at once
    kIsTaken,  // is recorded like the first (an event loop that is already stopping)
  };
  // Error: "cannot catch stop signals: %v".
  static ErrorOr<std::unique_ptr<StopSignals>> New(Second second);
  ~StopSignals() override;
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // From now on a stop signal is recorded instead of ending the process. Idempotent.
  void Hold();
  // Whether Hold has been called.
  bool Held() const { return held_.load(); }
  // Whether a held stop signal has come. Cheap; safe from any thread.
  bool Stopped() const;
  // The name of the next signal that came and is not taken yet ("SIGTERM"), or empty.
  std::string Take();

 private:
  StopSignals(int readFd, int writeFd, Second second)
      : readFd_(readFd), writeFd_(writeFd), second_(second) {}
  int descriptor() const override { return readFd_; }
  int readFd_;
  int writeFd_;
  Second second_;
  std::atomic<bool> held_{false};
};

// Sleeps until `t` on `clock`, or until a stop signal of `stop` (may be null) comes. Returns at
// once for a time passed. The clock is read again after every wake: a clock that runs ahead of
// the system's ends the sleep early, one that stands still keeps it going.
void SleepUntil(MonoTime t, const StopSignals* stop, const Clock& clock = SystemClock());

}  // namespace platform
