#pragma once

// Runs a program to its end with its standard error (and, when asked, its standard output) on
// a pseudo-terminal, for tests of what a program writes to a terminal. The terminal is raw:
// the bytes read from it are exactly those the program wrote.

#include <chrono>
#include <string>
#include <vector>

namespace testkit {

struct TerminalOptions {
  bool outputToo = false;      // standard output on the terminal as well, else a pipe
  std::string term = "xterm";  // TERM in the program's environment; empty: unset
  int width = 80;              // the terminal's columns
};

struct TerminalResult {
  int status = -1;        // exit status, or 128 + signal; -1 when it could not be started
  bool timedOut = false;  // killed at the time limit
  std::string terminal;   // every byte written to the terminal
  std::string out;        // standard output, when it is a pipe
};

// Runs `argv` (argv[0] is the path) with empty standard input, killing it at `limit`.
TerminalResult RunOnTerminal(const std::vector<std::string>& argv, const TerminalOptions& options,
                             std::chrono::milliseconds limit);

// The lines a terminal shows after `bytes`: printable bytes overwrite the line at the
// cursor, CR moves to its start, LF to the next line, ESC [ K erases to the end of the line.
// Any other escape or control byte shows as "<?>". A last line without a line end is kept.
std::vector<std::string> ScreenLines(const std::string& bytes);

}  // namespace testkit
