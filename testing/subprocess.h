#pragma once

// Runs a program to its end for a test: feeds it standard input, collects standard output and
// standard error apart, and kills it when it outlives its time limit.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace testkit {

struct ProcessResult {
  int status = -1;        // exit status, or 128 + signal; -1 when it could not be started
  bool timedOut = false;  // killed at the time limit
  std::string out;        // standard output
  std::string err;        // standard error
  // From the last signal that `ProcessOptions::signalWhen` sent to the last output the program
  // wrote after it (its report; the teardown of a sanitizer build left out); zero when none was
  // sent or nothing came after it.
  std::chrono::steady_clock::duration afterSignal{};
};

struct ProcessOptions {
  bool closeStdout = false;  // standard output is a pipe whose reading end is already closed
  std::vector<int> closed;   // of 0, 1, 2: descriptors the program starts without
  // The program's address-space limit in bytes (RLIMIT_AS), set before any of `input` is
  // written; 0: none.
  uint64_t addressSpace = 0;
  // Asked, with standard output and standard error so far, whenever output arrives and at
  // least every 10 ms: a signal to send to the program now, or 0.
  std::function<int(const std::string& out, const std::string& err)> signalWhen;
};

// Runs `argv` (argv[0] is the path) with `input` on standard input. When `closeStdout` is set,
// the program's standard output is a pipe whose reading end is already closed.
ProcessResult RunProcess(const std::vector<std::string>& argv, const std::string& input,
                         std::chrono::milliseconds limit, bool closeStdout = false);

// The same with more control over the program's start and life.
ProcessResult RunProcess(const std::vector<std::string>& argv, const std::string& input,
                         std::chrono::milliseconds limit, const ProcessOptions& options);

// How a child ended: `status` as a shell gives it (the exit code, or 128 + the signal), and
// whether it had to be killed (SIGKILL) at the deadline.
struct Reaped {
  int status = -1;
  bool killed = false;
};

// Waits for the child `pid` to end, killing it once `deadline` has passed.
Reaped ReapBy(pid_t pid, std::chrono::steady_clock::time_point deadline);

}  // namespace testkit
