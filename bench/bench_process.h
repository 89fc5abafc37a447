#pragma once

// What the benchmarks that load a server over loopback share: the server run as a child process,
// figures read from /proc, the open-file limit, the generator's run with the server's CPU time,
// and flooding clients.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/mllp_load.h"

namespace trellan::bench {

using Clock = std::chrono::steady_clock;

// How long one run of the generator may take.
constexpr std::chrono::seconds kRunLimit{60};

// The loads the server benchmarks share, so that their figures compare: messages in all, run in
// turns with the server's rivals so that a change in the machine's load falls on all.
constexpr int kTurns = 4;
constexpr int64_t kLockStepMessages = 20'000;
constexpr int64_t kPipelinedMessages = 400'000;
constexpr int kPipelineWindow = 1000;  // frames in flight on one connection
constexpr int kManyConnections = 64;
constexpr int kManyWindow = 16;  // frames in flight on each of them
constexpr int kIdleConnections = 10'000;

// A server under test, run as a child process: standard output to /dev/null, standard error
// read here (its first line gives the port; the rest is kept for the report).
class Server {
 public:
  Server() = default;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server() { (void)Stop(); }

  // Starts `path` with `args` and waits up to 10 s for "listening on HOST:PORT". Returns what
  // went wrong, empty on success.
  std::string Start(const std::string& path, const std::vector<std::string>& args);
  // Starts `path` with `args` without waiting for anything: for a server that does not print
  // its port (port() stays 0). Returns what went wrong, empty on success.
  std::string Spawn(const std::string& path, const std::vector<std::string>& args);

  int port() const { return port_; }
  pid_t pid() const { return pid_; }

  struct Exit {
    int status = -1;         // the wait status
    long maxRssKiB = 0;      // ru_maxrss
    std::string stderrTail;  // what it wrote after the first line, at most the last 8 KiB
  };

  // SIGTERM, then up to 5 s to exit (SIGKILL after that). `exitSeconds`, when given, gets
  // the time from the signal to the exit (to the millisecond; 5 s or more: it was killed).
  Exit Stop(double* exitSeconds = nullptr);

 private:
  void drain();

  pid_t pid_ = -1;
  int port_ = 0;
  int errFd_ = -1;
  std::atomic<bool> reaped_ = false;
  std::thread drain_;
  std::mutex mu_;
  std::string errText_;
};

// The directory of this program.
std::filesystem::path SelfDir();

// The program `name` as the environment variable `envName` names it, else next to this program
// or one directory up, else `name` itself.
std::string ToolPath(std::string_view name, const char* envName);

// A value from /proc/PID/status ("VmHWM", "VmRSS"), in KiB; 0 when unknown.
long ProcStatusKiB(pid_t pid, std::string_view key);

// User plus system CPU time of a running process, from /proc/PID/stat (clock-tick resolution).
double CpuSeconds(pid_t pid);

// How many descriptors the process holds.
int OpenFds(pid_t pid);

// Waits until `pid` holds `want` descriptors more than `base`, for at most `limit`; returns how
// many more it holds.
int WaitForFds(pid_t pid, int base, int want, std::chrono::milliseconds limit);

double MiB(long kib);

// A program run to its end, measured by wait4: the exit status (128 + the signal for one killed
// by a signal, -1 when it could not be started), wall and CPU seconds, peak resident memory.
struct Finished {
  int status = -1;
  double wall = 0, cpu = 0, peakMiB = 0;
};

// Runs argv (argv[0] a path, or a name looked up in PATH) with standard input, output and
// error from and to the given files, each /dev/null when empty, and waits for it.
Finished RunToEnd(const std::vector<std::string>& argv, const std::string& outPath = "",
                  const std::string& errPath = "", const std::string& inPath = "");

// 1234567 as "1,234,567".
std::string Grouped(double value);

double Median(std::vector<double> v);

// Raises the soft open-file limit to `want`, and the hard one too where allowed; otherwise to
// the hard limit. Returns the soft limit now in force (children started later inherit it).
rlim_t RaiseFileLimit(rlim_t want);

// A run of the generator, and the server's CPU time (user + system) per answer during it.
struct Measured {
  LoadResult r;
  double serverCpuUs = 0;
};

// Runs the generator against `port`, timing the CPU of `cpuOf`; skips the benchmark when the
// run did not complete.
bool Load(benchmark::State& state, pid_t cpuOf, const LoadOptions& options, Measured& m);
inline bool Load(benchmark::State& state, const Server& server, const LoadOptions& options,
                 Measured& m) {
  return Load(state, server.pid(), options, m);
}

// Stops `server` and reports its end when it was not the clean exit SIGTERM asks for.
void StopAndCheck(Server& server, const char* name, double* exitSeconds = nullptr);

// "every answer AA with its control ID", or how many were wrong.
std::string AnswersChecked(const LoadResult& r);

// A socket connected to 127.0.0.1:`port`, non-blocking; -1 on failure.
int DialNonBlocking(int port);

// One new client: connect to 127.0.0.1:`port`, send `frame`, wait for the end of the answer's
// frame (at most 10 s). Seconds from before the connect, or -1.
double NewcomerSeconds(int port, const std::string& frame);

// Clients on their own thread that write `block` again and again as fast as the server takes
// it; with `read` they read (and drop) what comes back, else they never read.
class Flood {
 public:
  Flood(int port, int clients, std::string block, bool read);
  ~Flood();
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;

  const std::string& error() const { return error_; }
  uint64_t bytesSent() const { return sent_; }
  uint64_t answers() const { return answers_; }

  // Waits until no client could write for `quiet` (every one held back), and when `server` is
  // given, until it also used under 30 ms of CPU in that time (done with what it holds); at most
  // `cap` from `since`. Returns the bytes sent by then.
  uint64_t WaitHeldBack(Clock::time_point since, std::chrono::milliseconds quiet,
                        std::chrono::milliseconds cap, pid_t server = 0) const;

 private:
  void run(bool read);

  std::string block_;
  std::vector<int> fds_;
  std::thread thread_;
  std::atomic<bool> stop_ = false;
  std::atomic<uint64_t> sent_ = 0, answers_ = 0;
  std::string error_;
};

}  // namespace trellan::bench
