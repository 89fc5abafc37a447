// trellan-proxy under load on loopback, beside HAProxy in TCP mode (Debian's haproxy, one
// thread) as the anchor. This process is the load generator (bench/mllp_load, as in
// listener_bench); the receiver is trellan-listener (-ack AA, standard output to /dev/null), so
// that every answer is a real ACK of its message, checked in order, and the proxy pairs each
// message with its ACK as it would in use. In turns, so that the machine's load falls on all:
// the generator straight to the receiver, through trellan-proxy, through trellan-proxy with
// -save and -log (files in a new temporary directory), and through HAProxy. Printed:
//   - lock-step, one connection: rates, the ACK latency's median and 99th percentile, and the
//     latency each proxy adds (through it minus direct);
//   - one connection with 1,000 frames in flight, and 64 connections with 16 in flight each:
//     rates, and trellan-proxy's against HAProxy's with the aims;
//   - 10,000 idle pairs (or as many as the open-file limit allows, the figure scaled to
//     10,000): peak resident memory (VmHWM) of each proxy;
//   - 64 senders flooding a receiver that never reads (one inside this process): each proxy's
//     peak resident memory, then the time from SIGTERM to its exit;
//   - 20 senders flooding the receiver with small messages and reading their ACKs (one MSH-10
//     for all, none at all, or distinct ones): a new sender's round trip through trellan-proxy
//     (connect, one message, its ACK), median and worst of 20, and the time from SIGTERM to its
//     exit.
// Beside each rate, the proxies' CPU time per message (user + system): the machine may be
// shared, and that figure moves less with the load than the rates do.
// HAProxy is looked for on PATH and in /usr/sbin; when missing it is installed with apt-get
// (as root, where apt-get exists), and when that fails the figures are printed without it.
// trellan-proxy and trellan-listener are found next to this program or one directory up, or
// named by TRELLAN_PROXY and TRELLAN_LISTENER.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/bench_process.h"
#include "bench/mllp_load.h"

extern char** environ;

namespace trellan::bench {
namespace {

using namespace std::chrono_literals;

constexpr int kFlooders = 64;
constexpr int kSmallFlooders = 20;  // of small messages, with a receiver that answers
constexpr int kNewcomers = 20;
constexpr size_t kFloodBlock = 4 << 20;  // frames with distinct control IDs, sent again and again
constexpr double kAim = 0.95;            // of HAProxy's figure in the same run
constexpr double kAimWithRecords = 0.8;
constexpr auto kInstallLimit = 300s;

std::string listenerPath() { return ToolPath("trellan-listener", "TRELLAN_LISTENER"); }
std::string proxyPath() { return ToolPath("trellan-proxy", "TRELLAN_PROXY"); }

// Runs `args` (looked up on PATH) with `extraEnv` added to the environment and its output sent
// to /dev/null, for at most `limit`; true when it exited 0.
bool runBounded(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv,
                std::chrono::seconds limit) {
  std::vector<std::string> all = args;
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore = extraEnv;
  std::vector<char*> envp;
  for (std::string& e : envStore) envp.push_back(e.data());
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  const Clock::time_point until = Clock::now() + limit;
  pid_t got = 0;
  while ((got = waitpid(pid, &status, WNOHANG)) == 0 && Clock::now() < until) {
    std::this_thread::sleep_for(50ms);
  }
  if (got == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string findHaProxyOnce() {
  std::vector<std::filesystem::path> dirs{"/usr/sbin", "/usr/local/sbin"};
  if (const char* path = std::getenv("PATH"); path != nullptr) {
    std::string_view rest = path;
    while (!rest.empty()) {
      size_t colon = rest.find(':');
      if (colon != 0) dirs.emplace_back(rest.substr(0, colon));
      rest.remove_prefix(colon == std::string_view::npos ? rest.size() : colon + 1);
    }
  }
  for (const std::filesystem::path& dir : dirs) {
    if (access((dir / "haproxy").c_str(), X_OK) == 0) return (dir / "haproxy").string();
  }
  return "";
}

// The anchor's program, installed when missing where that can be done; empty when it is still
// missing. Says what it did, once.
const std::string& haProxyPath() {
  static const std::string found = [] {
    std::string path = findHaProxyOnce();
    if (!path.empty()) {
      std::printf("the anchor: %s (TCP mode, nbthread 1)\n", path.c_str());
      return path;
    }
    if (geteuid() == 0 && access("/usr/bin/apt-get", X_OK) == 0) {
      std::printf("HAProxy is not installed: running apt-get install -y haproxy\n");
      std::fflush(stdout);
      const bool ok = runBounded({"apt-get", "install", "-y", "haproxy"},
                                 {"DEBIAN_FRONTEND=noninteractive"}, kInstallLimit);
      path = findHaProxyOnce();
      if (!path.empty()) {
        std::printf("HAProxy installed: %s\n", path.c_str());
        return path;
      }
      std::printf("apt-get install -y haproxy %s, and no haproxy program is to be found\n",
                  ok ? "ended" : "failed or took over 5 minutes");
    }
    std::printf(
        "HAProxy, the anchor, is MISSING (as root: apt-get install haproxy): the figures "
        "below are printed without it\n");
    return path;
  }();
  return found;
}

// A port on 127.0.0.1 that was free a moment ago; 0 when none could be had.
int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  close(fd);
  return port;
}

// Whether a socket listens on 127.0.0.1:`port` within `limit`, from /proc/net/tcp: connecting
// to see would open a pair through the proxy and leave it to close while pairs are counted.
bool waitListening(int port, std::chrono::milliseconds limit) {
  char local[32];
  std::snprintf(local, sizeof local, "0100007F:%04X", port);
  const Clock::time_point until = Clock::now() + limit;
  while (Clock::now() < until) {
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    while (std::getline(tcp, line)) {
      // "  sl  local_address rem_address   st ...": 0A is LISTEN.
      if (line.find(std::string(local) + " 00000000:0000 0A") != std::string::npos) return true;
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// A new temporary directory, removed at the end; its path is empty when none could be made.
class TempDir {
 public:
  TempDir() {
    char dirTemplate[] = "/tmp/trellan-proxy-bench-XXXXXX";
    if (mkdtemp(dirTemplate) != nullptr) path_ = dirTemplate;
  }
  ~TempDir() {
    if (!path_.empty()) std::filesystem::remove_all(path_);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// HAProxy in TCP mode with one thread, in the foreground as a child, from a configuration in a
// new temporary directory: 127.0.0.1:(a free port) to 127.0.0.1:`receiverPort`.
class HaProxy {
 public:
  ~HaProxy() { Stop(); }

  // Returns what went wrong, empty when it listens.
  std::string Start(int receiverPort, int maxConns) {
    if (dir_.path().empty()) return "cannot make a temporary directory";
    port_ = freePort();
    if (port_ == 0) return "no free port for HAProxy";
    const std::string cfg = (dir_.path() / "haproxy.cfg").string();
    std::ofstream out(cfg);
    out << "global\n"
        << "  nbthread 1\n"
        << "  maxconn " << maxConns << "\n"
        << "defaults\n"
        << "  mode tcp\n"
        << "  maxconn " << maxConns << "\n"
        << "  timeout connect 10s\n"
        << "  timeout client 1h\n"
        << "  timeout server 1h\n"
        << "frontend in\n"
        << "  bind 127.0.0.1:" << port_ << "\n"
        << "  default_backend receiver\n"
        << "backend receiver\n"
        << "  server receiver 127.0.0.1:" << receiverPort << "\n";
    out.close();
    if (!out) return "cannot write " + cfg;
    if (std::string err = server_.Spawn(haProxyPath(), {"-f", cfg, "-db"}); !err.empty()) {
      return err;
    }
    if (!waitListening(port_, 10s)) {
      Server::Exit e = server_.Stop();
      return "HAProxy did not listen within 10 s: " + e.stderrTail;
    }
    return "";
  }

  int port() const { return port_; }
  pid_t pid() const { return server_.pid(); }

  // SIGTERM, as Server::Stop; HAProxy in the foreground ends by that signal, so only another
  // end is reported.
  void Stop(double* exitSeconds = nullptr) {
    if (server_.pid() <= 0) return;
    Server::Exit e = server_.Stop(exitSeconds);
    if ((WIFSIGNALED(e.status) && WTERMSIG(e.status) == SIGTERM) ||
        (WIFEXITED(e.status) && WEXITSTATUS(e.status) == 0)) {
      return;
    }
    std::printf("  HAProxy did not end by SIGTERM (wait status %d); standard error ends:\n%s\n",
                e.status, e.stderrTail.c_str());
  }

 private:
  TempDir dir_;
  Server server_;
  int port_ = 0;
};

// A receiver that accepts every connection and never reads from it, on its own thread.
class DeafReceiver {
 public:
  DeafReceiver() {
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listenFd_ < 0 || bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(listenFd_, 256) != 0 ||
        getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{.fd = listenFd_, .events = POLLIN, .revents = 0};
        if (poll(&p, 1, 50) <= 0) continue;
        int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) held_.push_back(fd);
      }
    });
  }
  ~DeafReceiver() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (int fd : held_) close(fd);
    if (listenFd_ >= 0) close(listenFd_);
  }
  DeafReceiver(const DeafReceiver&) = delete;
  DeafReceiver& operator=(const DeafReceiver&) = delete;

  int port() const { return port_; }  // 0: it could not listen

 private:
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
  std::vector<int> held_;
};

bool skipped(benchmark::State& state, const std::string& err) {
  if (err.empty()) return false;
  state.SkipWithError(err.c_str());
  return true;
}

bool startListener(benchmark::State& state, Server& server, std::vector<std::string> flags) {
  std::vector<std::string> args{"-host", "127.0.0.1", "-port", "0", "-ack", "AA"};
  args.insert(args.end(), flags.begin(), flags.end());
  return !skipped(state, server.Start(listenerPath(), args));
}

// trellan-proxy from 127.0.0.1, a free port, to 127.0.0.1:`receiverPort`, with `flags` after.
bool startProxy(benchmark::State& state, Server& proxy, int receiverPort,
                std::vector<std::string> flags) {
  std::vector<std::string> args{
      "-to", "127.0.0.1:" + std::to_string(receiverPort), "-host", "127.0.0.1", "-port", "0"};
  args.insert(args.end(), flags.begin(), flags.end());
  return !skipped(state, proxy.Start(proxyPath(), args));
}

// HAProxy to `receiverPort` when it is to be had (its port stays 0 when it is missing); skips
// the benchmark when it is there but does not start.
bool startHaProxy(benchmark::State& state, HaProxy& ha, int receiverPort, int maxConns) {
  if (haProxyPath().empty()) return true;  // said once; the run goes on without it
  return !skipped(state, ha.Start(receiverPort, maxConns));
}

// One way to the receiver, measured in turns with the others.
struct Route {
  const char* name;
  int port = 0;     // 0: not measured (HAProxy missing)
  pid_t cpuOf = 0;  // whose CPU time is counted: the proxy, or the receiver when direct
  std::vector<double> rates;
  double cpuUs = 0;  // summed over the turns, ticks being coarse
  int64_t answered = 0, wrong = 0;
  std::vector<float> latencies;

  double rate() const { return Median(rates); }
  double cpuPerMessage() const { return answered > 0 ? cpuUs / static_cast<double>(answered) : 0; }
  double percentile(double fraction) const {
    LoadResult r;
    r.LatencyUs = latencies;
    return r.LatencyPercentile(fraction);
  }
};

// Runs the generator with `options` on each route in turn, `turns` times; false when a run did
// not complete (the benchmark is skipped).
bool runInTurns(benchmark::State& state, std::vector<Route*> routes, LoadOptions options,
                int turns) {
  for (int turn = 0; turn < turns; ++turn) {
    for (Route* route : routes) {
      if (route->port == 0) continue;
      options.Port = route->port;
      Measured m;
      if (!Load(state, route->cpuOf, options, m)) {
        std::printf("  (through %s)\n", route->name);
        return false;
      }
      route->rates.push_back(m.r.PerSecond());
      route->cpuUs += m.serverCpuUs * static_cast<double>(m.r.Answered);
      route->answered += m.r.Answered;
      route->wrong += m.r.Wrong;
      route->latencies.insert(route->latencies.end(), m.r.LatencyUs.begin(), m.r.LatencyUs.end());
    }
  }
  return true;
}

std::string checked(const std::vector<Route*>& routes) {
  int64_t wrong = 0;
  for (const Route* r : routes) wrong += r->wrong;
  return wrong == 0 ? "every answer AA with its control ID, in order"
                    : std::to_string(wrong) + " answers WRONG";
}

// "0.97 of HAProxy's (aim: at least 0.95)", or why there is no ratio.
std::string ratioText(const Route& ours, const Route& anchor, double aim) {
  if (anchor.port == 0) return "no HAProxy to compare with";
  char buf[96];
  const double ratio = anchor.rate() > 0 ? ours.rate() / anchor.rate() : 0;
  std::snprintf(buf, sizeof buf, "%.2f of HAProxy's (aim: at least %.2f)%s", ratio, aim,
                ratio >= aim ? "" : ", MISSED");
  return buf;
}

void printRate(const Route& r, const char* cpuName) {
  if (r.port == 0) {
    std::printf("  %-34s not measured: HAProxy is missing\n", r.name);
    return;
  }
  std::printf("  %-34s %9s/s  %s CPU %.2f us per message\n", r.name, Grouped(r.rate()).c_str(),
              cpuName, r.cpuPerMessage());
}

// How many times `needle` stands in the file at `path`.
int64_t countInFile(const std::filesystem::path& path, std::string_view needle) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> buf(1 << 20);
  std::string carry;
  int64_t n = 0;
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    std::string chunk = carry;
    chunk.append(buf.data(), static_cast<size_t>(in.gcount()));
    for (size_t at = chunk.find(needle); at != std::string::npos;
         at = chunk.find(needle, at + needle.size())) {
      ++n;
    }
    const size_t keep = std::min(chunk.size(), needle.size() - 1);
    carry = chunk.substr(chunk.size() - keep);
  }
  return n;
}

void BM_LockStep(benchmark::State& state) {
  for (auto _ : state) {
    Server listener, proxy;
    HaProxy ha;
    if (!startListener(state, listener, {}) || !startProxy(state, proxy, listener.port(), {}) ||
        !startHaProxy(state, ha, listener.port(), 1000)) {
      return;
    }
    Route direct{.name = "direct", .port = listener.port(), .cpuOf = listener.pid()};
    Route ours{.name = "through trellan-proxy", .port = proxy.port(), .cpuOf = proxy.pid()};
    Route anchor{.name = "through HAProxy", .port = ha.port(), .cpuOf = ha.pid()};
    std::vector<Route*> routes{&direct, &ours, &anchor};
    if (!runInTurns(state, routes,
                    {.Messages = kLockStepMessages / kTurns, .Verify = true, .Latencies = true},
                    kTurns)) {
      return;
    }
    std::printf(
        "lock-step, 1 connection, receiver trellan-listener -ack AA, %d turns of %s messages "
        "on each route: rates (medians of the turns) and ACK latency\n",
        kTurns, Grouped(static_cast<double>(kLockStepMessages / kTurns)).c_str());
    const double directP50 = direct.percentile(0.5), directP99 = direct.percentile(0.99);
    for (const Route* r : routes) {
      if (r->port == 0) {
        printRate(*r, "");
        continue;
      }
      const double p50 = r->percentile(0.5), p99 = r->percentile(0.99);
      std::printf("  %-22s %7s/s  latency median %4.0f us, 99th percentile %4.0f us", r->name,
                  Grouped(r->rate()).c_str(), p50, p99);
      if (r == &direct) {
        std::printf("; listener CPU %.2f us per message\n", r->cpuPerMessage());
      } else {
        std::printf(
            "; added median %3.0f us, 99th percentile %3.0f us; proxy CPU %.2f us per "
            "message\n",
            p50 - directP50, p99 - directP99, r->cpuPerMessage());
      }
    }
    state.counters["msgs_per_s"] = ours.rate();
    if (anchor.port != 0) {
      std::printf(
          "  trellan-proxy's rate %s; added latency median %.0f us (HAProxy %.0f us), 99th "
          "percentile %.0f us (HAProxy %.0f us)\n",
          ratioText(ours, anchor, kAim).c_str(), ours.percentile(0.5) - directP50,
          anchor.percentile(0.5) - directP50, ours.percentile(0.99) - directP99,
          anchor.percentile(0.99) - directP99);
    }
    std::printf("  %s\n", checked(routes).c_str());
    StopAndCheck(proxy, "trellan-proxy");
    StopAndCheck(listener, "trellan-listener");
  }
}

// state.range(0) connections, state.range(1) frames in flight on each.
void BM_Pipelined(benchmark::State& state) {
  const int connections = static_cast<int>(state.range(0));
  const int window = static_cast<int>(state.range(1));
  for (auto _ : state) {
    TempDir dir;
    if (dir.path().empty()) {
      state.SkipWithError("cannot make a temporary directory");
      return;
    }
    const std::filesystem::path capture = dir.path() / "capture.mllp";
    const std::filesystem::path log = dir.path() / "log.jsonl";
    Server listener, proxy, recording;
    HaProxy ha;
    if (!startListener(state, listener, {}) || !startProxy(state, proxy, listener.port(), {}) ||
        !startProxy(state, recording, listener.port(),
                    {"-save", capture.string(), "-log", log.string()}) ||
        !startHaProxy(state, ha, listener.port(), 1000)) {
      return;
    }
    Route direct{.name = "direct", .port = listener.port(), .cpuOf = listener.pid()};
    Route ours{.name = "through trellan-proxy", .port = proxy.port(), .cpuOf = proxy.pid()};
    Route records{.name = "through trellan-proxy -save -log",
                  .port = recording.port(),
                  .cpuOf = recording.pid()};
    Route anchor{.name = "through HAProxy", .port = ha.port(), .cpuOf = ha.pid()};
    std::vector<Route*> routes{&direct, &ours, &records, &anchor};
    if (!runInTurns(state, routes,
                    {.Connections = connections,
                     .Window = window,
                     .Messages = kPipelinedMessages / kTurns,
                     .Verify = true},
                    kTurns)) {
      return;
    }
    std::this_thread::sleep_for(200ms);  // the last round's records
    const int64_t frames = countInFile(capture, "\x0b");
    const int64_t logged = countInFile(log, "\"event\":\"frame\"");
    std::printf(
        "%d connection%s, %d in flight on each, receiver trellan-listener -ack AA, %d turns of "
        "%s messages on each route: rates (medians of the turns)\n",
        connections, connections == 1 ? "" : "s", window, kTurns,
        Grouped(static_cast<double>(kPipelinedMessages / kTurns)).c_str());
    for (const Route* r : routes) printRate(*r, r == &direct ? "listener" : "proxy");
    std::printf("  trellan-proxy: %s\n", ratioText(ours, anchor, kAim).c_str());
    std::printf("  trellan-proxy -save -log: %s; %.2f of trellan-proxy's\n",
                ratioText(records, anchor, kAimWithRecords).c_str(),
                ours.rate() > 0 ? records.rate() / ours.rate() : 0);
    const int64_t want = 2 * records.answered;
    const std::string verdict =
        frames == want && logged == want
            ? "one for each message and each ACK"
            : "NOT one for each message and each ACK (" + Grouped(static_cast<double>(want)) + ")";
    std::printf("  records: %s frames in the capture, %s frame events in the log: %s\n",
                Grouped(static_cast<double>(frames)).c_str(),
                Grouped(static_cast<double>(logged)).c_str(), verdict.c_str());
    std::printf("  %s\n", checked(routes).c_str());
    state.counters["msgs_per_s"] = ours.rate();
    StopAndCheck(proxy, "trellan-proxy");
    StopAndCheck(recording, "trellan-proxy -save -log");
    StopAndCheck(listener, "trellan-listener");
  }
}

// What one proxy holds with `pairs` idle pairs open through it.
struct IdleFigures {
  int held = 0;  // pairs with both ends open at the proxy
  double openSeconds = 0;
  long startKiB = 0;  // VmRSS before the first pair
  long idleKiB = 0;   // VmHWM with every pair open
  long afterKiB = 0;  // VmHWM after one message on each
  LoadResult r;
};

bool measureIdle(benchmark::State& state, pid_t proxy, int port, int pairs, IdleFigures& f) {
  f.startKiB = ProcStatusKiB(proxy, "VmRSS");
  const int baseFds = OpenFds(proxy);
  LoadGenerator gen({.Port = port, .Connections = pairs, .Messages = pairs});
  const Clock::time_point t0 = Clock::now();
  if (skipped(state, gen.Connect(60s))) return false;
  // Open on this side may still mean waiting in the backlog, or for the proxy's connection to
  // the receiver: wait until the proxy holds both ends of each pair.
  f.held = std::min(pairs, WaitForFds(proxy, baseFds, 2 * pairs, 30s) / 2);
  f.openSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
  state.SetIterationTime(f.openSeconds);
  std::this_thread::sleep_for(1s);
  f.idleKiB = ProcStatusKiB(proxy, "VmHWM");
  // One message on each, so every pair is shown to be served, then idle again.
  f.r = gen.Run(kRunLimit);
  std::this_thread::sleep_for(1s);
  f.afterKiB = ProcStatusKiB(proxy, "VmHWM");
  return true;
}

void printIdle(const char* name, const IdleFigures& f, int pairs, const char* aim) {
  // The growth over the resident size at start is what the pairs cost; scaled to 10,000.
  const double scale = static_cast<double>(kIdleConnections) / pairs;
  auto scaled = [&](long kib) { return MiB(f.startKiB) + (MiB(kib) - MiB(f.startKiB)) * scale; };
  std::printf(
      "  %-14s peak RSS (VmHWM) %.1f MiB with all open, %.1f MiB after one message on each%s; "
      "%.1f MiB resident before the first pair; %s pairs open in %.2f s; %s of %s messages "
      "answered, %s\n",
      name, MiB(f.idleKiB), MiB(f.afterKiB), aim, MiB(f.startKiB), Grouped(f.held).c_str(),
      f.openSeconds, Grouped(static_cast<double>(f.r.Answered)).c_str(), Grouped(pairs).c_str(),
      AnswersChecked(f.r).c_str());
  if (pairs != kIdleConnections) {
    std::printf(
        "  %-14s scaled to %s pairs: %.1f MiB with all open, %.1f MiB after one message "
        "on each%s\n",
        name, Grouped(kIdleConnections).c_str(), scaled(f.idleKiB), scaled(f.afterKiB), aim);
  }
  if (!f.r.Error.empty()) std::printf("  run incomplete: %s\n", f.r.Error.c_str());
}

void BM_IdlePairs(benchmark::State& state) {
  for (auto _ : state) {
    // Each proxy holds two descriptors a pair, and this process and the receiver one each: the
    // pairs are what the open-file limit allows them, at most 10,000. trellan-proxy holds a third
    // while it connects to the receiver, for as many pairs as are connecting at once (up to the
    // generator's 256 and the backlog): 1,024 are kept for those.
    const rlim_t limit = RaiseFileLimit(4 * kIdleConnections);
    const int pairs = static_cast<int>(
        std::min<rlim_t>(kIdleConnections, limit > 2048 ? (limit - 1024) / 2 : limit / 4));
    if (pairs < kIdleConnections) {
      std::printf(
          "%s idle pairs through each proxy: the open-file limit is %s (its hard limit could not "
          "be raised), so %s pairs, the figures also scaled to %s\n",
          Grouped(kIdleConnections).c_str(), Grouped(static_cast<double>(limit)).c_str(),
          Grouped(pairs).c_str(), Grouped(kIdleConnections).c_str());
    } else {
      std::printf("%s idle pairs through each proxy\n", Grouped(kIdleConnections).c_str());
    }
    const std::vector<std::string> listenerFlags{"-max-conns",
                                                 std::to_string(2 * kIdleConnections)};
    IdleFigures ours, anchor;
    {
      Server listener, proxy;
      if (!startListener(state, listener, listenerFlags) ||
          !startProxy(state, proxy, listener.port(),
                      {"-max-conns", std::to_string(kIdleConnections)}) ||
          !measureIdle(state, proxy.pid(), proxy.port(), pairs, ours)) {
        return;
      }
      printIdle("trellan-proxy", ours, pairs, " (aim: at most 128 MiB)");
      StopAndCheck(proxy, "trellan-proxy");
      StopAndCheck(listener, "trellan-listener");
    }
    state.counters["peak_rss_MiB"] = MiB(ours.afterKiB);
    if (haProxyPath().empty()) {
      std::printf("  HAProxy        not measured: HAProxy is missing\n");
      continue;
    }
    {
      Server listener;
      HaProxy ha;
      if (!startListener(state, listener, listenerFlags) ||
          !startHaProxy(state, ha, listener.port(), pairs + 16) ||
          !measureIdle(state, ha.pid(), ha.port(), pairs, anchor)) {
        return;
      }
      printIdle("HAProxy", anchor, pairs, "");
      StopAndCheck(listener, "trellan-listener");
    }
  }
}

// What one proxy holds while 64 senders flood a receiver that never reads.
struct FloodFigures {
  double seconds = 0;  // until every sender was held back and the proxy idle
  uint64_t sent = 0;
  long peakKiB = 0;
  double exitSeconds = 0;
};

bool measureFlood(benchmark::State& state, pid_t proxy, int port, const std::string& block,
                  const std::function<void(double*)>& stop, FloodFigures& f) {
  const Clock::time_point t0 = Clock::now();
  Flood flood(port, kFlooders, block, /*read=*/false);
  if (skipped(state, flood.error())) return false;
  // Until no sender could write for 1.5 s (every one held back) and the proxy has done with
  // what it holds, at most 60 s.
  f.sent = flood.WaitHeldBack(t0, 1500ms, 60s, proxy);
  f.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  state.SetIterationTime(f.seconds);
  f.peakKiB = ProcStatusKiB(proxy, "VmHWM");
  stop(&f.exitSeconds);  // the senders still there, still trying
  return true;
}

void printFlood(const char* name, const FloodFigures& f, const char* aim) {
  std::printf(
      "  %-14s peak RSS (VmHWM) %.1f MiB%s; %.0f MB sent in %.1f s until every sender was held "
      "back and the proxy idle; SIGTERM to exit %.3f s\n",
      name, MiB(f.peakKiB), aim, static_cast<double>(f.sent) / 1e6, f.seconds, f.exitSeconds);
}

void BM_FloodNeverReadingReceiver(benchmark::State& state) {
  for (auto _ : state) {
    std::string block;
    for (int64_t seq = 0; block.size() < kFloodBlock; ++seq) block += LoadFrame(0, seq);
    std::printf(
        "%d senders flooding %zu-byte messages (distinct control IDs) as fast as they can, the "
        "receiver (inside this process) accepting and never reading:\n",
        kFlooders, LoadFrame(0, 0).size());
    FloodFigures ours, anchor;
    {
      DeafReceiver receiver;
      Server proxy;
      if (receiver.port() == 0) {
        state.SkipWithError("the receiver cannot listen");
        return;
      }
      if (!startProxy(state, proxy, receiver.port(), {}) ||
          !measureFlood(
              state, proxy.pid(), proxy.port(), block,
              [&](double* seconds) { StopAndCheck(proxy, "trellan-proxy", seconds); }, ours)) {
        return;
      }
      printFlood("trellan-proxy", ours, " (aim: under 64 MiB)");
    }
    state.counters["peak_rss_MiB"] = MiB(ours.peakKiB);
    state.counters["sigterm_to_exit_s"] = ours.exitSeconds;
    if (haProxyPath().empty()) {
      std::printf("  HAProxy        not measured: HAProxy is missing\n");
      continue;
    }
    DeafReceiver receiver;
    HaProxy ha;
    if (!startHaProxy(state, ha, receiver.port(), 1000) ||
        !measureFlood(
            state, ha.pid(), ha.port(), block, [&](double* seconds) { ha.Stop(seconds); },
            anchor)) {
      return;
    }
    printFlood("HAProxy", anchor, "");
  }
}

// 20 senders flooding small messages of one kind through trellan-proxy to trellan-listener and
// reading their ACKs; meanwhile 20 new senders one after another, each its round trip.
void BM_FloodNewcomerAndStop(benchmark::State& state) {
  struct Row {
    const char* name;
    std::string message;  // unframed
  };
  const std::string head = "MSH|^~\\&|S|F|R|F|||ADT^A01|";
  const Row rows[] = {
      {"one MSH-10 for all", head + std::string(38 - head.size() - 7, '1') + "|P|2.5\r"},
      {"no MSH-10 (MSH| alone)", "MSH|"},
      {"distinct MSH-10s", LoadFrame(0, 0).substr(1, LoadFrame(0, 0).size() - 3)},
  };
  const Row& row = rows[state.range(0)];
  for (auto _ : state) {
    Server listener, proxy;
    if (!startListener(state, listener, {}) || !startProxy(state, proxy, listener.port(), {})) {
      return;
    }
    std::string block;
    for (int64_t seq = 0; block.size() < 64 * 1024; ++seq) {
      block += state.range(0) == 2 ? LoadFrame(0, seq) : "\x0b" + row.message + "\x1c\r";
    }
    Flood flood(proxy.port(), kSmallFlooders, block, /*read=*/true);
    if (skipped(state, flood.error())) return;
    std::this_thread::sleep_for(1s);  // the flood under way
    const uint64_t answers0 = flood.answers();
    const Clock::time_point t0 = Clock::now();
    std::vector<double> ms;
    int failed = 0;
    for (int i = 0; i < kNewcomers; ++i) {
      double s = NewcomerSeconds(proxy.port(), LoadFrame(1, i));
      if (s < 0) {
        ++failed;
      } else {
        ms.push_back(s * 1000);
      }
      std::this_thread::sleep_for(50ms);
    }
    const double floodRate = static_cast<double>(flood.answers() - answers0) /
                             std::chrono::duration<double>(Clock::now() - t0).count();
    double exitSeconds = 0;
    StopAndCheck(proxy, "trellan-proxy", &exitSeconds);
    std::sort(ms.begin(), ms.end());
    const double med = ms.empty() ? 0 : ms[ms.size() / 2];
    const double worst = ms.empty() ? 0 : ms.back();
    state.SetIterationTime(exitSeconds);
    state.counters["newcomer_worst_ms"] = worst;
    state.counters["sigterm_to_exit_s"] = exitSeconds;
    std::printf(
        "%d senders flooding %zu-byte messages, %s (%s ACKs/s to them in all): a new sender's "
        "round trip through trellan-proxy median %.1f ms, worst %.1f ms over %d (aim: under "
        "100 ms)%s; SIGTERM to exit %.3f s (aim: under -drain + 0.5 s, 1.5 s)\n",
        kSmallFlooders, row.message.size(), row.name, Grouped(floodRate).c_str(), med, worst,
        kNewcomers,
        failed > 0 ? (", " + std::to_string(failed) + " NOT ANSWERED in 10 s").c_str() : "",
        exitSeconds);
    StopAndCheck(listener, "trellan-listener");
  }
}

BENCHMARK(BM_LockStep)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pipelined)
    ->Args({1, kPipelineWindow})
    ->Args({kManyConnections, kManyWindow})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdlePairs)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FloodNeverReadingReceiver)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FloodNewcomerAndStop)
    ->DenseRange(0, 2)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace trellan::bench

BENCHMARK_MAIN();
