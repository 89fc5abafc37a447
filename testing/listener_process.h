#pragma once

// Runs trellan-listener as a separate process, for the benchmarks.

#include <string>
#include <vector>

namespace trellan::test {

class ListenerProcess {
 public:
  // Starts the listener found next to (or one directory above) the running executable on a
  // free loopback port with `args`, and waits up to 10 s for the "listening on" line on its
  // standard error. port() is 0 on failure.
  explicit ListenerProcess(const std::vector<std::string>& args);
  ~ListenerProcess();  // terminates and reaps it
  ListenerProcess(const ListenerProcess&) = delete;
  ListenerProcess& operator=(const ListenerProcess&) = delete;

  int port() const { return port_; }
  const std::string& error() const { return error_; }

 private:
  int pid_ = -1;
  int port_ = 0;
  std::string error_;
};

}  // namespace trellan::test
