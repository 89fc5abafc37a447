// trellan-listener under load, on loopback. This process is the load generator (bench/mllp_load,
// one thread, epoll); the listener runs as its own process, started here on 127.0.0.1 port 0
// with its standard output (one line per message) sent to /dev/null. Every answer is checked:
// an MSH … MSA with AA and the control ID of its message, in order. Printed:
//   - one connection lock-step (send, wait for the ACK), beside bench/mllp_echo_server, a
//     server that answers each frame with a fixed ACK-sized frame and does nothing else;
//   - one connection with 1,000 frames in flight (first, for scale, against the echo server:
//     what this generator and loopback can do at all), in turns with the same run against a
//     listener with -save to a file (no fsync);
//   - 64 connections at once, 16 frames in flight on each and then lock-step on each, with
//     the ACK latency percentiles;
//   - the pipelined run over TLS;
//   - 10,000 idle connections: the listener's peak resident memory (VmHWM);
//   - 20 clients that send empty frames (each answered by a refusal many times its size) and
//     never read: the listener's peak resident memory;
//   - 100 clients flooding 38-byte messages (and reading their ACKs): a new client's time from
//     connect to its ACK, then the time from SIGTERM to the listener's exit.
// Beside each rate, the server's CPU time (user + system) per message: the machine may be
// shared, and that figure moves less with the load than the rates do.
// The listener is found next to this program or one directory up, or named by
// TRELLAN_LISTENER; the echo server next to this program.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/mllp_load.h"
#include "testing/certs.h"

extern char** environ;

namespace trellan::bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int64_t kLockStepMessages = 20'000;
constexpr int kLockStepTurns = 4;
constexpr int64_t kPipelinedMessages = 400'000;
constexpr int kPipelineWindow = 1000;
constexpr int kPipelinedTurns = 4;
constexpr int kManyConnections = 64;
constexpr int kManyWindow = 16;
constexpr int64_t kLockStepManyMessages = 100'000;
constexpr int64_t kTlsMessages = 200'000;
constexpr int kIdleConnections = 10'000;
constexpr int kNeverReading = 20;
constexpr int kFlooders = 100;
constexpr size_t kFloodMessageSize = 38;  // unframed
constexpr int kNewcomers = 20;
constexpr auto kRunLimit = 60s;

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
  std::string Start(const std::string& path, const std::vector<std::string>& args) {
    int errPipe[2];
    if (pipe2(errPipe, O_CLOEXEC) != 0) return "pipe failed";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
    std::vector<std::string> all{path};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(errPipe[1]);
    if (rc != 0) {
      close(errPipe[0]);
      pid_ = -1;
      return "cannot start " + path;
    }
    errFd_ = errPipe[0];
    std::string first;
    const Clock::time_point until = Clock::now() + 10s;
    while (first.find('\n') == std::string::npos && Clock::now() < until) {
      pollfd p{.fd = errFd_, .events = POLLIN, .revents = 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[512];
      ssize_t n = read(errFd_, buf, sizeof buf);
      if (n <= 0) break;
      first.append(buf, static_cast<size_t>(n));
    }
    size_t nl = first.find('\n');
    errText_ = nl == std::string::npos ? "" : first.substr(nl + 1);
    first = first.substr(0, nl);
    drain_ = std::thread([this] { drain(); });
    // "listening on HOST:PORT", with " (TLS)" after it under TLS.
    constexpr std::string_view kPrefix = "listening on ";
    std::string_view line = first;
    if (line.ends_with(" (TLS)")) line.remove_suffix(6);
    size_t colon = line.rfind(':');
    if (!line.starts_with(kPrefix) || colon == std::string_view::npos) {
      return path + " did not start: " + (first.empty() ? "no first line" : first);
    }
    std::string_view digits = line.substr(colon + 1);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port_);
    if (ec != std::errc() || end != digits.data() + digits.size()) {
      return "no port in the first line: " + first;
    }
    return "";
  }

  int port() const { return port_; }
  pid_t pid() const { return pid_; }

  struct Exit {
    int status = -1;         // the wait status
    long maxRssKiB = 0;      // ru_maxrss
    std::string stderrTail;  // what it wrote after the first line, at most the last 8 KiB
  };

  // SIGTERM, then up to 5 s to exit (SIGKILL after that). `exitSeconds`, when given, gets
  // the time from the signal to the exit (to the millisecond; 5 s or more: it was killed).
  Exit Stop(double* exitSeconds = nullptr) {
    Exit e;
    if (pid_ <= 0) return e;
    kill(pid_, SIGTERM);
    const Clock::time_point signalled = Clock::now();
    rusage usage{};
    const Clock::time_point until = Clock::now() + 5s;
    pid_t got = 0;
    while ((got = wait4(pid_, &e.status, WNOHANG, &usage)) == 0 && Clock::now() < until) {
      std::this_thread::sleep_for(1ms);
    }
    if (exitSeconds != nullptr) {
      *exitSeconds = std::chrono::duration<double>(Clock::now() - signalled).count();
    }
    if (got == 0) {
      kill(pid_, SIGKILL);
      wait4(pid_, &e.status, 0, &usage);
    }
    pid_ = -1;
    reaped_ = true;
    e.maxRssKiB = usage.ru_maxrss;
    if (drain_.joinable()) drain_.join();
    close(errFd_);
    std::lock_guard<std::mutex> lock(mu_);
    e.stderrTail = errText_;
    return e;
  }

 private:
  // Keeps what the server writes until it closes standard error, or until Stop has reaped it
  // and nothing more comes for a second (a grandchild may still hold the pipe).
  void drain() {
    char buf[4096];
    Clock::time_point quietSince = Clock::now();
    for (;;) {
      pollfd p{.fd = errFd_, .events = POLLIN, .revents = 0};
      if (poll(&p, 1, 100) <= 0) {
        if (reaped_ && Clock::now() - quietSince > 1s) return;
        continue;
      }
      ssize_t n = read(errFd_, buf, sizeof buf);
      if (n <= 0) return;
      quietSince = Clock::now();
      std::lock_guard<std::mutex> lock(mu_);
      errText_.append(buf, static_cast<size_t>(n));
      if (errText_.size() > 16384) errText_.erase(0, errText_.size() - 8192);
    }
  }

  pid_t pid_ = -1;
  int port_ = 0;
  int errFd_ = -1;
  std::atomic<bool> reaped_ = false;
  std::thread drain_;
  std::mutex mu_;
  std::string errText_;
};

std::filesystem::path selfDir() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
}

std::string listenerPath() {
  if (const char* env = std::getenv("TRELLAN_LISTENER"); env != nullptr && *env != '\0') {
    return env;
  }
  std::error_code ec;
  for (const auto& dir : {selfDir(), selfDir().parent_path()}) {
    std::filesystem::path p = dir / "trellan-listener";
    if (std::filesystem::exists(p, ec)) return p.string();
  }
  return "trellan-listener";
}

// A value from /proc/PID/status ("VmHWM", "VmRSS"), in KiB; 0 when unknown.
long procStatusKiB(pid_t pid, std::string_view key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
      std::string_view v = std::string_view(line).substr(key.size() + 1);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      long kib = 0;
      std::from_chars(v.data(), v.data() + v.size(), kib);
      return kib;
    }
  }
  return 0;
}

// User plus system CPU time of a running process, from /proc/PID/stat (clock-tick resolution).
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = stat.rfind(')');  // the command name may hold spaces and parentheses
  if (close == std::string::npos) return 0;
  std::string_view rest = std::string_view(stat).substr(close + 2);
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  long ticks = 0;
  for (int field = 3; field <= 15 && !rest.empty(); ++field) {
    size_t sp = rest.find(' ');
    std::string_view value = rest.substr(0, sp);
    if (field >= 14) {
      long v = 0;
      std::from_chars(value.data(), value.data() + value.size(), v);
      ticks += v;
    }
    rest.remove_prefix(sp == std::string_view::npos ? rest.size() : sp + 1);
  }
  return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

int openFds(pid_t pid) {
  std::error_code ec;
  int n = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
       !ec && it != end; it.increment(ec)) {
    ++n;
  }
  return n;
}

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

// 1234567 as "1,234,567".
std::string grouped(double value) {
  std::string digits = std::to_string(static_cast<long long>(value + 0.5));
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// Descriptors for 10,000 connections on each side, and some over.
void raiseFileLimit() {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  const rlim_t want = 4 * kIdleConnections;
  if (lim.rlim_max < want) {
    rlimit raised{.rlim_cur = want, .rlim_max = want};
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) return;  // allowed to raise the hard limit
  }
  lim.rlim_cur = lim.rlim_max;
  (void)setrlimit(RLIMIT_NOFILE, &lim);  // the idle run reports what could not be opened
}

// Starts the listener with `flags` (after -host 127.0.0.1 -port 0), or skips the benchmark.
bool startListener(benchmark::State& state, Server& server, std::vector<std::string> flags) {
  std::vector<std::string> args{"-host", "127.0.0.1", "-port", "0", "-ack", "AA"};
  args.insert(args.end(), flags.begin(), flags.end());
  if (std::string err = server.Start(listenerPath(), args); !err.empty()) {
    state.SkipWithError(err.c_str());
    return false;
  }
  return true;
}

// A run of the generator, and the server's CPU time (user + system) per answer during it.
struct Measured {
  LoadResult r;
  double serverCpuUs = 0;
};

// Runs the generator against `server`; skips the benchmark when the run did not complete.
bool load(benchmark::State& state, const Server& server, const LoadOptions& options, Measured& m) {
  LoadGenerator gen(options);
  if (std::string err = gen.Connect(30s); !err.empty()) {
    state.SkipWithError(err.c_str());
    return false;
  }
  const double cpu0 = cpuSeconds(server.pid());
  m.r = gen.Run(kRunLimit);
  const LoadResult& out = m.r;
  if (out.Answered > 0) {
    m.serverCpuUs = (cpuSeconds(server.pid()) - cpu0) / static_cast<double>(out.Answered) * 1e6;
  }
  state.SetIterationTime(out.Seconds);
  state.counters["msgs_per_s"] = out.PerSecond();
  if (!out.Error.empty()) {
    std::printf("  run incomplete: %s\n", out.Error.c_str());
    state.SkipWithError(out.Error.c_str());
    return false;
  }
  return true;
}

// The listener's end, reported when it was not the clean exit SIGTERM asks for.
void stopAndCheck(Server& server, const char* name, double* exitSeconds = nullptr) {
  Server::Exit e = server.Stop(exitSeconds);
  if (WIFEXITED(e.status) && WEXITSTATUS(e.status) == 0) return;
  std::string_view tail = e.stderrTail;
  if (tail.size() > 2000) tail.remove_prefix(tail.size() - 2000);
  std::printf("  %s did not exit 0 after SIGTERM (wait status %d); standard error ends:\n%.*s\n",
              name, e.status, static_cast<int>(tail.size()), tail.data());
}

std::string answersChecked(const LoadResult& r) {
  return r.Wrong == 0 ? "every answer AA with its control ID"
                      : std::to_string(r.Wrong) + " answers WRONG";
}

bool startEcho(benchmark::State& state, Server& echo) {
  if (std::string err = echo.Start((selfDir() / "mllp_echo_server").string(), {}); !err.empty()) {
    state.SkipWithError(err.c_str());
    return false;
  }
  return true;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The echo server and the listener take turns, a share of the messages each time, so that a
// change in the machine's load falls on both; the medians of the turns are compared.
std::string cpuText(const Measured& m) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "listener CPU %.2f us per message", m.serverCpuUs);
  return buf;
}

void BM_LockStep(benchmark::State& state) {
  for (auto _ : state) {
    Server echo, listener;
    if (!startEcho(state, echo) || !startListener(state, listener, {})) return;
    std::vector<double> echoRates, listenerRates;
    double echoCpuUs = 0, listenerCpuUs = 0;  // summed over the turns, ticks being coarse
    int64_t wrong = 0;
    double seconds = 0;
    for (int turn = 0; turn < kLockStepTurns; ++turn) {
      Measured e, l;
      const int64_t share = kLockStepMessages / kLockStepTurns;
      if (!load(state, echo, {.Port = echo.port(), .Messages = share, .Verify = false}, e) ||
          !load(state, listener, {.Port = listener.port(), .Messages = share}, l)) {
        return;
      }
      echoRates.push_back(e.r.PerSecond());
      listenerRates.push_back(l.r.PerSecond());
      echoCpuUs += e.serverCpuUs * static_cast<double>(e.r.Answered);
      listenerCpuUs += l.serverCpuUs * static_cast<double>(l.r.Answered);
      wrong += l.r.Wrong;
      seconds += l.r.Seconds;
    }
    const double floor = median(echoRates), rate = median(listenerRates);
    state.SetIterationTime(seconds);
    state.counters["msgs_per_s"] = rate;
    std::printf(
        "lock-step, 1 connection, %d turns of %s messages each: echo floor %s/s, "
        "trellan-listener %s/s (medians), %.2f of the floor (aim: at least 0.8); server CPU "
        "per message: echo %.2f us, listener %.2f us; %s\n",
        kLockStepTurns, grouped(static_cast<double>(kLockStepMessages / kLockStepTurns)).c_str(),
        grouped(floor).c_str(), grouped(rate).c_str(), floor > 0 ? rate / floor : 0,
        echoCpuUs / static_cast<double>(kLockStepMessages),
        listenerCpuUs / static_cast<double>(kLockStepMessages),
        wrong == 0 ? "every answer AA with its control ID"
                   : (std::to_string(wrong) + " answers WRONG").c_str());
    stopAndCheck(listener, "trellan-listener");
  }
}

// For scale: what this generator reaches against the echo server, answers not checked.
void BM_PipelinedEchoCeiling(benchmark::State& state) {
  for (auto _ : state) {
    Server echo;
    if (!startEcho(state, echo)) return;
    Measured m;
    if (!load(state, echo,
              {.Port = echo.port(),
               .Window = kPipelineWindow,
               .Messages = kPipelinedMessages,
               .Verify = false},
              m)) {
      return;
    }
    const LoadResult& r = m.r;
    std::printf(
        "pipelined, 1 connection, %d in flight, echo server (the generator's ceiling): %s "
        "messages in %.2f s = %s/s; echo server CPU %.2f us per message\n",
        kPipelineWindow, grouped(static_cast<double>(r.Answered)).c_str(), r.Seconds,
        grouped(r.PerSecond()).c_str(), m.serverCpuUs);
  }
}

// One listener without -save and one with it (to a file in a new temporary directory, no
// fsync) take turns, as in the lock-step run, so that the machine's load falls on both.
void BM_PipelinedAndSave(benchmark::State& state) {
  for (auto _ : state) {
    char dirTemplate[] = "/tmp/trellan-listener-bench-XXXXXX";
    if (mkdtemp(dirTemplate) == nullptr) {
      state.SkipWithError("cannot make a temporary directory");
      return;
    }
    const std::filesystem::path dir = dirTemplate;
    const std::string capture = (dir / "capture.mllp").string();
    {
      Server plain, saving;
      if (!startListener(state, plain, {}) || !startListener(state, saving, {"-save", capture})) {
        std::filesystem::remove_all(dir);
        return;
      }
      std::vector<double> plainRates, saveRates;
      double plainCpuUs = 0, saveCpuUs = 0;
      int64_t wrong = 0;
      uint64_t sentToSaving = 0;
      bool complete = true;
      const int64_t share = kPipelinedMessages / kPipelinedTurns;
      for (int turn = 0; turn < kPipelinedTurns && complete; ++turn) {
        Measured a, b;
        complete = load(state, plain,
                        {.Port = plain.port(), .Window = kPipelineWindow, .Messages = share}, a) &&
                   load(state, saving,
                        {.Port = saving.port(), .Window = kPipelineWindow, .Messages = share}, b);
        plainRates.push_back(a.r.PerSecond());
        saveRates.push_back(b.r.PerSecond());
        plainCpuUs += a.serverCpuUs * static_cast<double>(a.r.Answered);
        saveCpuUs += b.serverCpuUs * static_cast<double>(b.r.Answered);
        wrong += a.r.Wrong + b.r.Wrong;
        sentToSaving += b.r.BytesSent;
      }
      if (complete) {
        std::error_code ec;
        const uintmax_t saved = std::filesystem::file_size(capture, ec);
        const double rate = median(plainRates), saveRate = median(saveRates);
        const auto all = static_cast<double>(kPipelinedMessages);
        state.counters["msgs_per_s"] = rate;
        state.counters["save_msgs_per_s"] = saveRate;
        std::printf(
            "pipelined, 1 connection, %d in flight, %d turns of %s messages each: %s/s (aim: "
            "at least 250,000/s), listener CPU %.2f us per message; %s\n",
            kPipelineWindow, kPipelinedTurns, grouped(static_cast<double>(share)).c_str(),
            grouped(rate).c_str(), plainCpuUs / all,
            wrong == 0 ? "every answer AA with its control ID" : "answers WRONG");
        std::printf(
            "the same with -save (no fsync), in turns with the run above: %s/s, %.2f of the run "
            "without (aim: at least 0.8), listener CPU %.2f us per message; capture file %s "
            "bytes after the last ACK, %s\n",
            grouped(saveRate).c_str(), rate > 0 ? saveRate / rate : 0, saveCpuUs / all,
            grouped(static_cast<double>(saved)).c_str(),
            saved == sentToSaving ? "as many as were sent" : "NOT as many as were sent");
      }
      stopAndCheck(plain, "trellan-listener");
      stopAndCheck(saving, "trellan-listener -save");
    }
    std::filesystem::remove_all(dir);
  }
}

// state.range(0) frames in flight on each connection: 1 is lock-step on each.
void BM_ManyConnections(benchmark::State& state) {
  const int window = static_cast<int>(state.range(0));
  for (auto _ : state) {
    Server listener;
    if (!startListener(state, listener, {})) return;
    Measured m;
    if (!load(state, listener,
              {.Port = listener.port(),
               .Connections = kManyConnections,
               .Window = window,
               .Messages = window == 1 ? kLockStepManyMessages : kPipelinedMessages,
               .Latencies = true},
              m)) {
      return;
    }
    const LoadResult& r = m.r;
    double p50 = r.LatencyPercentile(0.50), p99 = r.LatencyPercentile(0.99);
    double worst = r.LatencyPercentile(1.0);
    state.counters["p99_us"] = p99;
    std::printf(
        "%d connections, %d in flight on each: %s messages in %.2f s = %s/s in all%s; ACK "
        "latency median %.3f ms, 99th percentile %.3f ms, worst %.3f ms; %s; %s\n",
        kManyConnections, window, grouped(static_cast<double>(r.Answered)).c_str(), r.Seconds,
        grouped(r.PerSecond()).c_str(), window == kManyWindow ? " (aim: at least 250,000/s)" : "",
        p50 / 1000, p99 / 1000, worst / 1000, cpuText(m).c_str(), answersChecked(r).c_str());
    stopAndCheck(listener, "trellan-listener");
  }
}

void BM_PipelinedTls(benchmark::State& state) {
  for (auto _ : state) {
    const test::TestCerts& certs = test::Certs();
    Server listener;
    if (!startListener(state, listener,
                       {"-tls", "-cert", certs.localhostCert, "-key", certs.localhostKey})) {
      return;
    }
    Measured m;
    if (!load(state, listener,
              {.Port = listener.port(),
               .Window = kPipelineWindow,
               .Messages = kTlsMessages,
               .CaFile = certs.ca},
              m)) {
      return;
    }
    const LoadResult& r = m.r;
    std::printf("TLS pipelined, 1 connection, %d in flight: %s messages in %.2f s = %s/s; %s; %s\n",
                kPipelineWindow, grouped(static_cast<double>(r.Answered)).c_str(), r.Seconds,
                grouped(r.PerSecond()).c_str(), cpuText(m).c_str(), answersChecked(r).c_str());
    stopAndCheck(listener, "trellan-listener");
  }
}

void BM_IdleConnections(benchmark::State& state) {
  for (auto _ : state) {
    raiseFileLimit();
    Server listener;
    if (!startListener(state, listener, {"-max-conns", std::to_string(2 * kIdleConnections)})) {
      return;
    }
    const long startKiB = procStatusKiB(listener.pid(), "VmRSS");
    const int baseFds = openFds(listener.pid());
    LoadGenerator gen(
        {.Port = listener.port(), .Connections = kIdleConnections, .Messages = kIdleConnections});
    const Clock::time_point t0 = Clock::now();
    if (std::string err = gen.Connect(60s); !err.empty()) {
      state.SkipWithError(err.c_str());
      return;
    }
    // Open on this side may still mean waiting in the backlog: wait until the listener holds
    // a descriptor for each.
    const Clock::time_point until = Clock::now() + 30s;
    int held = 0;
    while ((held = openFds(listener.pid()) - baseFds) < kIdleConnections && Clock::now() < until) {
      std::this_thread::sleep_for(50ms);
    }
    const double openSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
    std::this_thread::sleep_for(1s);
    const long idleKiB = procStatusKiB(listener.pid(), "VmHWM");
    // One message on each, so every connection is shown to be served, then idle again.
    LoadResult r = gen.Run(kRunLimit);
    std::this_thread::sleep_for(1s);
    const long afterKiB = procStatusKiB(listener.pid(), "VmHWM");
    state.SetIterationTime(openSeconds);
    state.counters["peak_rss_MiB"] = mib(afterKiB);
    std::printf(
        "%s idle connections (%s accepted by the listener in %.2f s): listener peak RSS "
        "(VmHWM) %.1f MiB with all open, %.1f MiB after one message on each (aim: at most "
        "64 MiB); %.1f MiB resident before the first connection; %s of %s messages answered, "
        "%s\n",
        grouped(kIdleConnections).c_str(), grouped(held).c_str(), openSeconds, mib(idleKiB),
        mib(afterKiB), mib(startKiB), grouped(static_cast<double>(r.Answered)).c_str(),
        grouped(kIdleConnections).c_str(), answersChecked(r).c_str());
    if (!r.Error.empty()) std::printf("  run incomplete: %s\n", r.Error.c_str());
    stopAndCheck(listener, "trellan-listener");
  }
}

// A socket connected to 127.0.0.1:`port`, non-blocking; -1 on failure.
int dialNonBlocking(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  int one = 1;
  (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  (void)fcntl(fd, F_SETFL, O_NONBLOCK);
  return fd;
}

// Clients on their own thread that write `block` again and again as fast as the listener takes
// it; with `read` they read (and drop) what comes back, else they never read.
class Flood {
 public:
  Flood(int port, int clients, std::string block, bool read) : block_(std::move(block)) {
    for (int i = 0; i < clients; ++i) {
      int fd = dialNonBlocking(port);
      if (fd < 0) {
        error_ = "cannot connect a flooding client";
        return;
      }
      fds_.push_back(fd);
    }
    thread_ = std::thread([this, read] { run(read); });
  }
  ~Flood() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (int fd : fds_) close(fd);
  }
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;

  const std::string& error() const { return error_; }
  uint64_t bytesSent() const { return sent_; }
  uint64_t answers() const { return answers_; }

 private:
  void run(bool read) {
    int ep = epoll_create1(EPOLL_CLOEXEC);
    std::vector<size_t> at(fds_.size(), 0);
    for (size_t i = 0; i < fds_.size(); ++i) {
      epoll_event ev{.events = EPOLLOUT | (read ? EPOLLIN : 0u), .data = {.u64 = i}};
      epoll_ctl(ep, EPOLL_CTL_ADD, fds_[i], &ev);
    }
    std::vector<char> buf(1 << 16);
    epoll_event ready[128];
    while (!stop_) {
      int n = epoll_wait(ep, ready, 128, 10);
      for (int k = 0; k < n; ++k) {
        size_t i = ready[k].data.u64;
        if ((ready[k].events & EPOLLIN) != 0) {
          ssize_t got = recv(fds_[i], buf.data(), buf.size(), 0);
          if (got > 0) {
            answers_ += static_cast<uint64_t>(std::count(buf.data(), buf.data() + got, '\x1c'));
          } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
            epoll_ctl(ep, EPOLL_CTL_DEL, fds_[i], nullptr);
          }
        }
        if ((ready[k].events & EPOLLOUT) != 0) {
          ssize_t put = send(fds_[i], block_.data() + at[i], block_.size() - at[i], MSG_NOSIGNAL);
          if (put > 0) {
            sent_ += static_cast<uint64_t>(put);
            at[i] = (at[i] + static_cast<size_t>(put)) % block_.size();
          } else if (put < 0 && errno != EAGAIN && errno != EINTR) {
            epoll_ctl(ep, EPOLL_CTL_DEL, fds_[i], nullptr);
          }
        }
      }
    }
    close(ep);
  }

  std::string block_;
  std::vector<int> fds_;
  std::thread thread_;
  std::atomic<bool> stop_ = false;
  std::atomic<uint64_t> sent_ = 0, answers_ = 0;
  std::string error_;
};

void BM_NeverReadingClients(benchmark::State& state) {
  for (auto _ : state) {
    Server listener;
    if (!startListener(state, listener, {})) return;
    std::string block;
    for (int i = 0; i < 16384; ++i) block += "\x0b\x1c\r";  // empty frames: each gets an AR
    const Clock::time_point t0 = Clock::now();
    Flood flood(listener.port(), kNeverReading, block, /*read=*/false);
    if (!flood.error().empty()) {
      state.SkipWithError(flood.error().c_str());
      return;
    }
    // Until the listener has taken nothing for a second (every client paused), at most 30 s.
    uint64_t last = 0;
    Clock::time_point still = Clock::now();
    while (Clock::now() - still < 1s && Clock::now() - t0 < 30s) {
      std::this_thread::sleep_for(100ms);
      if (flood.bytesSent() != last) {
        last = flood.bytesSent();
        still = Clock::now();
      }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    const long peakKiB = procStatusKiB(listener.pid(), "VmHWM");
    state.SetIterationTime(seconds);
    state.counters["peak_rss_MiB"] = mib(peakKiB);
    std::printf(
        "%d clients sending empty frames and never reading: listener peak RSS (VmHWM) %.1f MiB "
        "(aim: under 64 MiB); %.0f MB sent in %.1f s until every client was held back (most "
        "of it still in the kernel's socket buffers)\n",
        kNeverReading, mib(peakKiB), static_cast<double>(last) / 1e6, seconds);
    stopAndCheck(listener, "trellan-listener");
  }
}

// One new client: connect, send one message, wait for its ACK (at most 10 s). Seconds, or -1.
double newcomerSeconds(int port, const std::string& frame) {
  const Clock::time_point t0 = Clock::now();
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  double seconds = -1;
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size())) {
    char buf[4096];
    while (Clock::now() - t0 < 10s) {
      pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
      if (poll(&p, 1, 100) <= 0) continue;
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      if (std::memchr(buf, '\x1c', static_cast<size_t>(n)) != nullptr) {
        seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        break;
      }
    }
  }
  if (fd >= 0) close(fd);
  return seconds;
}

void BM_FloodNewcomerAndStop(benchmark::State& state) {
  for (auto _ : state) {
    Server listener;
    if (!startListener(state, listener, {})) return;
    std::string message = "MSH|^~\\&|S|F|R|F|||ADT^A01|";
    std::string id = std::string(kFloodMessageSize - message.size() - 7, '1');
    message += id + "|P|2.5\r";  // 38 bytes
    const std::string frame = "\x0b" + message + "\x1c\r";
    std::string block;
    while (block.size() < 64 * 1024) block += frame;
    Flood flood(listener.port(), kFlooders, block, /*read=*/true);
    if (!flood.error().empty()) {
      state.SkipWithError(flood.error().c_str());
      return;
    }
    std::this_thread::sleep_for(1s);  // the flood under way
    const uint64_t answers0 = flood.answers();
    const Clock::time_point t0 = Clock::now();
    std::vector<double> latencies;
    int failed = 0;
    for (int i = 0; i < kNewcomers; ++i) {
      double s = newcomerSeconds(listener.port(), frame);
      if (s < 0) {
        ++failed;
      } else {
        latencies.push_back(s * 1000);
      }
      std::this_thread::sleep_for(50ms);
    }
    const double floodRate = static_cast<double>(flood.answers() - answers0) /
                             std::chrono::duration<double>(Clock::now() - t0).count();
    double exitSeconds = 0;
    stopAndCheck(listener, "trellan-listener", &exitSeconds);
    std::sort(latencies.begin(), latencies.end());
    const double med = latencies.empty() ? 0 : latencies[latencies.size() / 2];
    const double worst = latencies.empty() ? 0 : latencies.back();
    state.SetIterationTime(exitSeconds);
    state.counters["newcomer_worst_ms"] = worst;
    state.counters["sigterm_to_exit_s"] = exitSeconds;
    std::printf(
        "%d clients flooding %zu-byte messages (%s ACKs/s to them in all): a new client's ACK, "
        "from its connect, median %.1f ms, worst %.1f ms over %d clients (aim: within 100 ms)%s; "
        "SIGTERM to exit %.3f s (aim: within 1 s)\n",
        kFlooders, kFloodMessageSize, grouped(floodRate).c_str(), med, worst, kNewcomers,
        failed > 0 ? (", " + std::to_string(failed) + " NOT ANSWERED in 10 s").c_str() : "",
        exitSeconds);
  }
}

BENCHMARK(BM_LockStep)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PipelinedEchoCeiling)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PipelinedAndSave)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ManyConnections)
    ->Arg(kManyWindow)
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PipelinedTls)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleConnections)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NeverReadingClients)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FloodNewcomerAndStop)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace trellan::bench

BENCHMARK_MAIN();
