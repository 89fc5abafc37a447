#pragma once

// Runs a program to its end for a test: feeds it standard input, collects standard output and
// standard error apart, and kills it when it outlives its time limit.

#include <chrono>
#include <string>
#include <vector>

namespace testing_support {

struct ProcessResult {
  int status = -1;         // exit status, or 128 + signal; -1 when it could not be started
  bool timedOut = false;   // killed at the time limit
  std::string out;         // standard output
  std::string err;         // standard error
};

// Runs `argv` (argv[0] is the path) with `input` on standard input. When `closeStdout` is set,
// the program's standard output is a pipe whose reading end is already closed.
ProcessResult RunProcess(const std::vector<std::string>& argv, const std::string& input,
                         std::chrono::milliseconds limit, bool closeStdout = false);

}  // namespace testing_support
