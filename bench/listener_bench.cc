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
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_process.h"
#include "bench/mllp_load.h"
#include "testing/certs.h"

namespace trellan::bench {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kLockStepManyMessages = 100'000;
constexpr int64_t kTlsMessages = 200'000;
constexpr int kNeverReading = 20;
constexpr int kFlooders = 100;
constexpr size_t kFloodMessageSize = 38;  // unframed
constexpr int kNewcomers = 20;

std::string listenerPath() { return ToolPath("trellan-listener", "TRELLAN_LISTENER"); }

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

bool startEcho(benchmark::State& state, Server& echo) {
  if (std::string err = echo.Start((SelfDir() / "mllp_echo_server").string(), {}); !err.empty()) {
    state.SkipWithError(err.c_str());
    return false;
  }
  return true;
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
    for (int turn = 0; turn < kTurns; ++turn) {
      Measured e, l;
      const int64_t share = kLockStepMessages / kTurns;
      if (!Load(state, echo, {.Port = echo.port(), .Messages = share, .Verify = false}, e) ||
          !Load(state, listener, {.Port = listener.port(), .Messages = share}, l)) {
        return;
      }
      echoRates.push_back(e.r.PerSecond());
      listenerRates.push_back(l.r.PerSecond());
      echoCpuUs += e.serverCpuUs * static_cast<double>(e.r.Answered);
      listenerCpuUs += l.serverCpuUs * static_cast<double>(l.r.Answered);
      wrong += l.r.Wrong;
      seconds += l.r.Seconds;
    }
    const double floor = Median(echoRates), rate = Median(listenerRates);
    state.SetIterationTime(seconds);
    state.counters["msgs_per_s"] = rate;
    std::printf(
        "lock-step, 1 connection, %d turns of %s messages each: echo floor %s/s, "
        "trellan-listener %s/s (medians), %.2f of the floor (aim: at least 0.8); server CPU "
        "per message: echo %.2f us, listener %.2f us; %s\n",
        kTurns, Grouped(static_cast<double>(kLockStepMessages / kTurns)).c_str(),
        Grouped(floor).c_str(), Grouped(rate).c_str(), floor > 0 ? rate / floor : 0,
        echoCpuUs / static_cast<double>(kLockStepMessages),
        listenerCpuUs / static_cast<double>(kLockStepMessages),
        wrong == 0 ? "every answer AA with its control ID"
                   : (std::to_string(wrong) + " answers WRONG").c_str());
    StopAndCheck(listener, "trellan-listener");
  }
}

// For scale: what this generator reaches against the echo server, answers not checked.
void BM_PipelinedEchoCeiling(benchmark::State& state) {
  for (auto _ : state) {
    Server echo;
    if (!startEcho(state, echo)) return;
    Measured m;
    if (!Load(state, echo,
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
        kPipelineWindow, Grouped(static_cast<double>(r.Answered)).c_str(), r.Seconds,
        Grouped(r.PerSecond()).c_str(), m.serverCpuUs);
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
      const int64_t share = kPipelinedMessages / kTurns;
      for (int turn = 0; turn < kTurns && complete; ++turn) {
        Measured a, b;
        complete = Load(state, plain,
                        {.Port = plain.port(), .Window = kPipelineWindow, .Messages = share}, a) &&
                   Load(state, saving,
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
        const double rate = Median(plainRates), saveRate = Median(saveRates);
        const auto all = static_cast<double>(kPipelinedMessages);
        state.counters["msgs_per_s"] = rate;
        state.counters["save_msgs_per_s"] = saveRate;
        std::printf(
            "pipelined, 1 connection, %d in flight, %d turns of %s messages each: %s/s (aim: "
            "at least 250,000/s), listener CPU %.2f us per message; %s\n",
            kPipelineWindow, kTurns, Grouped(static_cast<double>(share)).c_str(),
            Grouped(rate).c_str(), plainCpuUs / all,
            wrong == 0 ? "every answer AA with its control ID" : "answers WRONG");
        std::printf(
            "the same with -save (no fsync), in turns with the run above: %s/s, %.2f of the run "
            "without (aim: at least 0.8), listener CPU %.2f us per message; capture file %s "
            "bytes after the last ACK, %s\n",
            Grouped(saveRate).c_str(), rate > 0 ? saveRate / rate : 0, saveCpuUs / all,
            Grouped(static_cast<double>(saved)).c_str(),
            saved == sentToSaving ? "as many as were sent" : "NOT as many as were sent");
      }
      StopAndCheck(plain, "trellan-listener");
      StopAndCheck(saving, "trellan-listener -save");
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
    if (!Load(state, listener,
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
        kManyConnections, window, Grouped(static_cast<double>(r.Answered)).c_str(), r.Seconds,
        Grouped(r.PerSecond()).c_str(), window == kManyWindow ? " (aim: at least 250,000/s)" : "",
        p50 / 1000, p99 / 1000, worst / 1000, cpuText(m).c_str(), AnswersChecked(r).c_str());
    StopAndCheck(listener, "trellan-listener");
  }
}

void BM_PipelinedTls(benchmark::State& state) {
  for (auto _ : state) {
    const testkit::TestCerts& certs = testkit::Certs();
    Server listener;
    if (!startListener(state, listener,
                       {"-tls", "-cert", certs.localhostCert, "-key", certs.localhostKey})) {
      return;
    }
    Measured m;
    if (!Load(state, listener,
              {.Port = listener.port(),
               .Window = kPipelineWindow,
               .Messages = kTlsMessages,
               .CaFile = certs.ca},
              m)) {
      return;
    }
    const LoadResult& r = m.r;
    std::printf("TLS pipelined, 1 connection, %d in flight: %s messages in %.2f s = %s/s; %s; %s\n",
                kPipelineWindow, Grouped(static_cast<double>(r.Answered)).c_str(), r.Seconds,
                Grouped(r.PerSecond()).c_str(), cpuText(m).c_str(), AnswersChecked(r).c_str());
    StopAndCheck(listener, "trellan-listener");
  }
}

void BM_IdleConnections(benchmark::State& state) {
  for (auto _ : state) {
    // Descriptors for 10,000 connections on each side, and some over; the run reports what
    // could not be opened.
    RaiseFileLimit(4 * kIdleConnections);
    Server listener;
    if (!startListener(state, listener, {"-max-conns", std::to_string(2 * kIdleConnections)})) {
      return;
    }
    const long startKiB = ProcStatusKiB(listener.pid(), "VmRSS");
    const int baseFds = OpenFds(listener.pid());
    LoadGenerator gen(
        {.Port = listener.port(), .Connections = kIdleConnections, .Messages = kIdleConnections});
    const Clock::time_point t0 = Clock::now();
    if (std::string err = gen.Connect(60s); !err.empty()) {
      state.SkipWithError(err.c_str());
      return;
    }
    // Open on this side may still mean waiting in the backlog: wait until the listener holds
    // a descriptor for each.
    const int held = WaitForFds(listener.pid(), baseFds, kIdleConnections, 30s);
    const double openSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
    std::this_thread::sleep_for(1s);
    const long idleKiB = ProcStatusKiB(listener.pid(), "VmHWM");
    // One message on each, so every connection is shown to be served, then idle again.
    LoadResult r = gen.Run(kRunLimit);
    std::this_thread::sleep_for(1s);
    const long afterKiB = ProcStatusKiB(listener.pid(), "VmHWM");
    state.SetIterationTime(openSeconds);
    state.counters["peak_rss_MiB"] = MiB(afterKiB);
    std::printf(
        "%s idle connections (%s accepted by the listener in %.2f s): listener peak RSS "
        "(VmHWM) %.1f MiB with all open, %.1f MiB after one message on each (aim: at most "
        "64 MiB); %.1f MiB resident before the first connection; %s of %s messages answered, "
        "%s\n",
        Grouped(kIdleConnections).c_str(), Grouped(held).c_str(), openSeconds, MiB(idleKiB),
        MiB(afterKiB), MiB(startKiB), Grouped(static_cast<double>(r.Answered)).c_str(),
        Grouped(kIdleConnections).c_str(), AnswersChecked(r).c_str());
    if (!r.Error.empty()) std::printf("  run incomplete: %s\n", r.Error.c_str());
    StopAndCheck(listener, "trellan-listener");
  }
}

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
    const uint64_t last = flood.WaitHeldBack(t0, 1s, 30s);
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    const long peakKiB = ProcStatusKiB(listener.pid(), "VmHWM");
    state.SetIterationTime(seconds);
    state.counters["peak_rss_MiB"] = MiB(peakKiB);
    std::printf(
        "%d clients sending empty frames and never reading: listener peak RSS (VmHWM) %.1f MiB "
        "(aim: under 64 MiB); %.0f MB sent in %.1f s until every client was held back (most "
        "of it still in the kernel's socket buffers)\n",
        kNeverReading, MiB(peakKiB), static_cast<double>(last) / 1e6, seconds);
    StopAndCheck(listener, "trellan-listener");
  }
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
      double s = NewcomerSeconds(listener.port(), frame);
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
    StopAndCheck(listener, "trellan-listener", &exitSeconds);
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
        kFlooders, kFloodMessageSize, Grouped(floodRate).c_str(), med, worst, kNewcomers,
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
