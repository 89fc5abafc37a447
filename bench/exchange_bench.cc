// The client's CPU time per MLLP exchange, back to back over one connection to a
// trellan-listener process that answers AA at once: plain TCP and TLS.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "testing/certs.h"
#include "testing/listener_process.h"
#include "tools/trellan/send.h"

namespace trellan {
namespace {

using namespace std::chrono_literals;

// Passed to Iterations() below, so the library does not choose a count and the TCP and TLS figures
// average over the same number of messages.
constexpr int kExchanges = 2000;

// RUSAGE_SELF covers all threads of this process but not the listener, which is a separate
// process. The total runs from process start, so only the difference of two calls is meaningful.
double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// ControlID repeats the MSH-10 inside the text; change both together.
Message sample() {
  return Message{.Index = 1,
                 .ControlID = "MSBENCH1",
                 .Message =
                     "MSH|^~\\&|SND|SFAC|RCV|RFAC|20260101120000||ADT^A01^ADT_A01|"
                     "MSBENCH1|P|2.5\rEVN|A01|20260101120000\r"
                     "PID|1||123456^^^HOSP^MR||Doe^Jane||19800101|F\r"
                     "PV1|1|I|WARD^101^1\r"};
}

void runExchanges(benchmark::State& state, bool tls) {
  const testkit::TestCerts& certs = testkit::Certs();
  std::vector<std::string> args{"-ack", "AA"};
  if (tls) {
    args.insert(args.end(), {"-tls", "-cert", certs.localhostCert, "-key", certs.localhostKey});
  }
  testkit::ListenerProcess listener(args);
  // Port 0 marks a listener that did not start.
  if (listener.port() == 0) {
    state.SkipWithError(listener.error().c_str());
    return;
  }
  // The TLS run dials by the same name that its config is given as host; plain TCP uses the
  // literal address.
  Target target{
      .Host = tls ? "localhost" : "127.0.0.1", .Port = listener.port(), .Timeout = 5s, .Rate = 100};
  if (tls) {
    ErrorOr<TlsConfigPtr> config = makeTlsConfig({.host = "localhost", .ca = certs.ca});
    if (!config) {
      state.SkipWithError(config.error().text().c_str());
      return;
    }
    target.TLS = *config;
  }
  // Dialled before the clocks are read, so connection setup stays out of the per-message figures.
  ErrorOr<std::unique_ptr<platform::Conn>> conn = target.dial();
  if (!conn) {
    state.SkipWithError(conn.error().text().c_str());
    return;
  }
  const Message m = sample();
  int failures = 0;
  double cpu0 = cpuSeconds();
  auto wall0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    Result r = exchange(**conn, m, target.Timeout);
    // A failed exchange is counted but does not stop the loop, and its time stays in the averages,
    // so read them together with this count.
    if (r.Outcome.Status != Status::Accepted) ++failures;
    benchmark::DoNotOptimize(r);
  }
  double cpu = cpuSeconds() - cpu0;
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  // With 2000 iterations, 0.1 s of CPU gives 0.1 / 2000 * 1e6 = 50 us per message.
  auto n = static_cast<double>(state.iterations());
  state.counters["cpu_us_per_msg"] = cpu / n * 1e6;
  state.counters["wall_us_per_msg"] = wall / n * 1e6;
  state.counters["failures"] = failures;
  std::printf(
      "%s: %d exchanges, client CPU (user+sys) %.2f us per message, wall %.2f us per "
      "message, %d not accepted\n",
      tls ? "tls" : "tcp", static_cast<int>(n), cpu / n * 1e6, wall / n * 1e6, failures);
  (*conn)->Close();
}

void BM_ExchangeTcp(benchmark::State& state) { runExchanges(state, false); }
void BM_ExchangeTls(benchmark::State& state) { runExchanges(state, true); }

// UseRealTime makes the library report wall time, which includes waiting for the ACK; the CPU cost
// is in the counters.
BENCHMARK(BM_ExchangeTcp)->Iterations(kExchanges)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ExchangeTls)->Iterations(kExchanges)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace trellan

BENCHMARK_MAIN();
