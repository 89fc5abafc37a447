// What observing costs the proxy per message: the observer fed a message and its ACK, each in
// one piece, on one pair (lock-step), with 64 messages outstanding before their ACKs come
// (pipelined), and with every frame copied out as a capture would ask (keepFrames); ACKs
// that match nothing while 4,096 messages await; and messages that are never answered, past
// the 4,096 kept awaiting; and a loop's round with 10,000 idle pairs beside a busy one.
// Printed: messages (or ACKs, or rounds) per second and bytes observed per second (both
// directions).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "hl7/frame.h"
#include "tools/trellan-proxy/observer.h"

namespace {

std::string message(int i) {
  return hl7::Frame("MSH|^~\\&|SND|FAC|RCV|FAC|20260101120000||ADT^A01^ADT_A01|MSG" +
                    std::to_string(i) +
                    "|P|2.5\rEVN|A01|20260101120000\rPID|1||123456^^^HOSP^MR||DOE^JANE||"
                    "19800101|F\rPV1|1|I|WARD^101^1\r");
}

std::string ack(int i) {
  return hl7::Frame("MSH|^~\\&|RCV|FAC|SND|FAC|20260101120000||ACK^A01^ACK|AK" + std::to_string(i) +
                    "|P|2.5\rMSA|AA|MSG" + std::to_string(i) + "\r");
}

proxy::Stamp stamp(int64_t us) {
  return proxy::Stamp{.at = proxy::MonoTime(std::chrono::microseconds(us)),
                      .wall = proxy::WallTime(std::chrono::microseconds(us))};
}

void observe(benchmark::State& state, int outstanding, bool keepFrames) {
  constexpr int kDistinct = 4096;
  std::vector<std::string> messages, acks;
  for (int i = 0; i < kDistinct; i++) {
    messages.push_back(message(i));
    acks.push_back(ack(i));
  }
  proxy::Observer o({.keepFrames = keepFrames});
  o.Open(1, "127.0.0.1:40000", "127.0.0.1:2575", stamp(0));
  int64_t now = 0;
  int next = 0;
  uint64_t bytes = 0, count = 0;
  for (auto _ : state) {
    for (int k = 0; k < outstanding; k++) {
      int i = (next + k) % kDistinct;
      o.Bytes(1, proxy::Dir::kToReceiver, messages[i], stamp(++now));
      bytes += messages[i].size();
    }
    for (int k = 0; k < outstanding; k++) {
      int i = (next + k) % kDistinct;
      o.Bytes(1, proxy::Dir::kToSender, acks[i], stamp(++now));
      bytes += acks[i].size();
    }
    next = (next + outstanding) % kDistinct;
    count += static_cast<uint64_t>(outstanding);
    benchmark::DoNotOptimize(o.Take());
  }
  if (o.tally().mismatched != 0 || o.tally().noAck != 0) state.SkipWithError("pairing failed");
  state.counters["msgs/s"] =
      benchmark::Counter(static_cast<double>(count), benchmark::Counter::kIsRate);
  state.counters["bytes/s"] =
      benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kIsRate);
}

// A receiver that answers with ACKs for nothing while 4,096 messages await theirs: each is
// looked up among the awaiting, the committed and the timed-out, and reported.
void BM_ObserveBogusAcksWith4096Awaiting(benchmark::State& state) {
  proxy::Observer o({});
  o.Open(1, "127.0.0.1:40000", "127.0.0.1:2575", stamp(0));
  for (int i = 0; i < 4096; i++) o.Bytes(1, proxy::Dir::kToReceiver, message(i), stamp(1));
  const std::string bogus = ack(999999);
  uint64_t count = 0;
  for (auto _ : state) {
    o.Bytes(1, proxy::Dir::kToSender, bogus, stamp(2));
    benchmark::DoNotOptimize(o.Take());
    count++;
  }
  if (o.tally().mismatched != count) state.SkipWithError("not reported as mismatched");
  state.counters["acks/s"] =
      benchmark::Counter(static_cast<double>(count), benchmark::Counter::kIsRate);
}

// A sender that floods a receiver that never answers: each message past the 4,096 awaiting
// pushes the oldest out, reported as no longer tracked and kept for a late ACK.
void BM_ObserveFloodPastTheLimit(benchmark::State& state) {
  proxy::Observer o({});
  o.Open(1, "127.0.0.1:40000", "127.0.0.1:2575", stamp(0));
  int i = 0;
  for (; i < 2 * 4096; i++) o.Bytes(1, proxy::Dir::kToReceiver, message(i), stamp(1));
  (void)o.Take();
  std::vector<std::string> frames(1024);
  uint64_t count = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (int k = 0; k < 1024; k++) frames[k] = message(i++);
    state.ResumeTiming();
    for (const std::string& f : frames) o.Bytes(1, proxy::Dir::kToReceiver, f, stamp(2));
    benchmark::DoNotOptimize(o.Take());
    count += frames.size();
  }
  if (o.tally().untracked != static_cast<uint64_t>(i - 4096)) state.SkipWithError("not untracked");
  state.counters["msgs/s"] =
      benchmark::Counter(static_cast<double>(count), benchmark::Counter::kIsRate);
}

// A loop's round with 10,000 other pairs open and idle (arg 1: each with a message awaiting
// its ACK, not yet overdue): the round asks when the next deadline is, ticks when it has come,
// and observes one message and its ACK on the busy pair. Printed: rounds per second.
void BM_ObserveRoundWith10000IdlePairs(benchmark::State& state) {
  constexpr int kIdle = 10000;
  const bool awaiting = state.range(0) != 0;
  proxy::Observer o({});
  for (int i = 0; i < kIdle; i++) {
    o.Open(2 + i, "127.0.0.1:40000", "127.0.0.1:2575", stamp(0));
    if (awaiting) o.Bytes(2 + i, proxy::Dir::kToReceiver, message(i % 4096), stamp(1));
  }
  o.Open(1, "127.0.0.1:40000", "127.0.0.1:2575", stamp(0));
  (void)o.Take();
  int64_t now = 2;
  uint64_t rounds = 0;
  const std::string m = message(4095), a = ack(4095);
  for (auto _ : state) {
    // As the loop asks: once for its wait, once after it.
    benchmark::DoNotOptimize(o.NextDeadline());
    if (stamp(now).at >= o.NextDeadline()) o.Tick(stamp(now));
    o.Bytes(1, proxy::Dir::kToReceiver, m, stamp(++now));
    o.Bytes(1, proxy::Dir::kToSender, a, stamp(++now));
    benchmark::DoNotOptimize(o.Take());
    rounds++;
  }
  if (o.tally().noAck != 0) state.SkipWithError("a message timed out");
  state.counters["rounds/s"] =
      benchmark::Counter(static_cast<double>(rounds), benchmark::Counter::kIsRate);
}

void BM_ObserveLockStep(benchmark::State& state) { observe(state, 1, false); }
void BM_ObservePipelined64(benchmark::State& state) { observe(state, 64, false); }
void BM_ObservePipelined64KeepFrames(benchmark::State& state) { observe(state, 64, true); }

BENCHMARK(BM_ObserveLockStep);
BENCHMARK(BM_ObservePipelined64);
BENCHMARK(BM_ObservePipelined64KeepFrames);
BENCHMARK(BM_ObserveBogusAcksWith4096Awaiting);
BENCHMARK(BM_ObserveFloodPastTheLimit);
BENCHMARK(BM_ObserveRoundWith10000IdlePairs)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
