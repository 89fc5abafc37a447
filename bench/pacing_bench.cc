// How closely SendAll keeps its schedule: 1,000 messages at rate 100 to a trellan-listener
// process answering AA at once. Each write is timestamped against its due time (start plus
// i times the interval); prints the median, 99th percentile and worst lateness, and the
// drift (the lateness of the last messages against that of the first).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "platform/clock.h"
#include "testing/listener_process.h"
#include "tools/trellan/send.h"

namespace trellan {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kMessages = 1000;
constexpr double kRate = 100;

// Passes everything through and notes when each write began.
// The stream under the sender's connection, noting when each frame starts to go out.
class TimedStream : public platform::Stream {
 public:
  TimedStream(std::unique_ptr<platform::Stream> inner, std::vector<Clock::time_point>* writes)
      : inner_(std::move(inner)), writes_(writes) {}
  platform::Step<size_t> Write(std::string_view bytes) override {
    if (bytes.front() == '\x0b') writes_->push_back(Clock::now());
    return inner_->Write(bytes);
  }
  platform::Step<size_t> Read(char* buf, size_t size) override { return inner_->Read(buf, size); }
  const std::string& peer() const override { return inner_->peer(); }

 private:
  int descriptor() const override { return descriptorOf(*inner_); }
  std::unique_ptr<platform::Stream> inner_;
  std::vector<Clock::time_point>* writes_;
};

// The steady clock, noting the first time it is read: the start of the send loop's schedule.
class StartClock final : public platform::Clock {
 public:
  platform::MonoTime Now() const override {
    platform::MonoTime t = std::chrono::steady_clock::now();
    if (!haveStart) {
      start = t;
      haveStart = true;
    }
    return t;
  }
  mutable platform::MonoTime start;
  mutable bool haveStart = false;
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void BM_Pacing(benchmark::State& state) {
  testkit::ListenerProcess listener({"-ack", "AA"});
  if (listener.port() == 0) {
    state.SkipWithError(listener.error().c_str());
    return;
  }
  Target target{.Host = "127.0.0.1", .Port = listener.port(), .Timeout = 5s, .Rate = kRate};
  std::vector<Message> messages;
  for (int i = 0; i < kMessages; ++i) {
    std::string id = "MSPACE" + std::to_string(i);
    messages.push_back(Message{.Index = i + 1,
                               .ControlID = id,
                               .Message = "MSH|^~\\&|SND|SFAC|RCV|RFAC|20260101120000||ADT^A01|" +
                                          id + "|P|2.5\rPID|1||123456\r"});
  }
  for (auto _ : state) {
    std::vector<Clock::time_point> writes;
    writes.reserve(kMessages);
    SendEnv env = realSendEnv(target);
    auto realDial = env.dial;
    env.dial = [&]() -> ErrorOr<std::unique_ptr<platform::Conn>> {
      ErrorOr<std::unique_ptr<platform::Conn>> c = realDial();
      if (!c) return c;
      return std::make_unique<platform::Conn>(
          std::make_unique<TimedStream>((*c)->Release(), &writes));
    };
    StartClock clock;
    env.clock = &clock;
    int accepted = 0;
    std::vector<Result> results = sendAllWith(
        messages, target,
        [&](const Result& r) {
          if (r.Outcome.Status == Status::Accepted) ++accepted;
        },
        env);
    if (writes.size() != messages.size()) {
      state.SkipWithError("not every message was written");
      return;
    }
    const platform::Nanos interval = intervalFor(kRate);
    std::vector<double> late;
    for (size_t i = 0; i < writes.size(); ++i) {
      late.push_back(ms(writes[i] - dueTime(clock.start, interval, static_cast<int64_t>(i))));
    }
    std::vector<double> sorted = late;
    std::sort(sorted.begin(), sorted.end());
    double median = sorted[sorted.size() / 2];
    double p99 = sorted[static_cast<size_t>(0.99 * static_cast<double>(sorted.size() - 1))];
    double worst = sorted.back();
    // Drift: the mean lateness of the last 100 messages minus that of the first 100.
    double first = 0, last = 0;
    for (int i = 0; i < 100; ++i) {
      first += late[static_cast<size_t>(i)] / 100;
      last += late[late.size() - 1 - static_cast<size_t>(i)] / 100;
    }
    double expectedSpan = ms(interval * (kMessages - 1));
    double span = ms(writes.back() - clock.start);
    state.counters["median_ms"] = median;
    state.counters["p99_ms"] = p99;
    state.counters["worst_ms"] = worst;
    state.counters["drift_ms"] = last - first;
    std::printf(
        "pacing: %d messages at %g/s, %d accepted; lateness of each write against its "
        "due time: median %.3f ms, p99 %.3f ms, worst %.3f ms; last write %.3f ms after "
        "start (due %.3f ms); drift (last 100 vs first 100) %.3f ms\n",
        kMessages, kRate, accepted, median, p99, worst, span, expectedSpan, last - first);
    benchmark::DoNotOptimize(results);
  }
}

BENCHMARK(BM_Pacing)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace trellan

BENCHMARK_MAIN();
