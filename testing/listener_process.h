#pragma once

// Runs trellan-listener (or trellan-proxy, which starts the same way) as a separate process, for
// the end-to-end tests and the benchmarks.

#include <chrono>
#include <string>
#include <vector>

#include "testing/subprocess.h"

namespace testkit {

class ListenerProcess {
 public:
  // Where its standard output goes: a file; a pipe that nobody reads; a pipe that a `cat` of
  // its own reads into that file, as in `trellan-proxy ... | tee seen.txt`.
  enum class Stdout { kFile, kUnreadPipe, kReadPipe };

  // Starts `program` found next to (or one directory above) the running executable on a free
  // loopback port with `args`, and waits up to 10 s for the "listening on" line on its
  // standard error. port() is 0 on failure. Its standard output and standard error go to
  // files of their own; with `stdoutNotRead` standard output is a pipe that nobody reads.
  // With `openFiles` above 0 it runs under that limit on open files, soft and hard (prlimit).
  explicit ListenerProcess(const std::vector<std::string>& args, bool stdoutNotRead = false,
                           const std::string& program = "trellan-listener", int openFiles = 0)
      : ListenerProcess(args, stdoutNotRead ? Stdout::kUnreadPipe : Stdout::kFile, program,
                        openFiles) {}
  ListenerProcess(const std::vector<std::string>& args, Stdout stdoutTo,
                  const std::string& program = "trellan-listener", int openFiles = 0);
  ~ListenerProcess();  // terminates and reaps it, if still running
  ListenerProcess(const ListenerProcess&) = delete;
  ListenerProcess& operator=(const ListenerProcess&) = delete;

  int port() const { return port_; }
  // Its process ID while it runs, else -1.
  int pid() const { return pid_; }
  const std::string& error() const { return error_; }

  // Sends `signal` (none when 0) and waits at most `limit` for the end; then kills it. The
  // result holds the exit status and everything it wrote (with kReadPipe, once the reader has
  // read to the end, within the same limit).
  testkit::ProcessResult Stop(int signal, std::chrono::milliseconds limit);
  // What it has written to standard output (standard error) so far.
  std::string Output() const;
  std::string Errors() const;

 private:
  int pid_ = -1;
  int port_ = 0;
  int unreadPipe_ = -1;  // the reading end of standard output's pipe, held open
  int readerPid_ = -1;   // the cat that reads standard output's pipe
  std::string error_;
  std::string outPath_, errPath_;
};

}  // namespace testkit
