#pragma once

// The proxy's loop: one thread, one poller over every pair of connections. Each sender that
// connects gets one connection to the receiver, dialled without waiting; the two are joined by
// a fixed buffer per direction, so that neither side is read faster than the other takes its
// bytes and a pair holds the same memory whatever its peers do. Bytes go on as they arrive,
// unchanged; the observer gets a copy of each piece and never holds forwarding up. A pair's turn
// in a round is bounded, so a flood never starves the others, a newcomer or the stop. The loop
// never waits on its own output or on its records: lines, diagnostics and records that cannot
// be written yet wait in bounded buffers, and what does not fit is dropped and counted.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/error.h"
#include "platform/output.h"
#include "platform/serving.h"
#include "platform/stop_signals.h"
#include "platform/stream.h"
#include "platform/tcp.h"
#include "platform/timers.h"
#include "platform/tls.h"
#include "tools/trellan-proxy/main.h"
#include "tools/trellan-proxy/observer.h"
#include "tools/trellan-proxy/records.h"
#include "tools/trellan-proxy/report.h"

namespace proxy {

using platform::TimePoint;

// What the loop needs to know; the run fills it from the flags.
struct RelayConfig {
  std::string host = "127.0.0.1";
  int64_t port = 2575;  // 0: a free port
  Upstream upstream;
  platform::TlsServerConfigPtr tls;                 // null: plain TCP from the senders
  platform::TlsConfigPtr toTLS;                     // null: plain TCP to the receiver
  Nanos connectTimeout = std::chrono::seconds(10);  // the receiver's connect and handshake
  Nanos handshake = std::chrono::seconds(10);       // a sender's TLS handshake
  Nanos drain = std::chrono::seconds(1);
  Nanos idle{0};  // 0: never
  int64_t maxConns = 1024;
  // Descriptors the pairs may hold in all: two for each, and two more while one dials the
  // receiver (the dial's own and a name lookup's, or its socket). 0: no limit. Past it new
  // senders wait in the backlog.
  int64_t descriptors = 0;
  bool verbose = false;
  bool timestamps = false;  // each line on standard output starts with the UTC time
  // The character set of the frames -v shows; null: as each message declares it.
  std::optional<hl7::Charset> charset;
  ObserverOptions observer;
  RecordFile* save = nullptr;  // null: no capture
  RecordFile* log = nullptr;   // null: no log
};

// The clocks: `now` for deadlines and latencies, `wall` for the records.
struct RelayEnv {
  std::function<TimePoint()> now;
  std::function<std::chrono::system_clock::time_point()> wall;
  static RelayEnv Real();
};

// A TLS session as the lines and the log say it: "TLSv1.3, certificate subject \"CN=engine\",
// issuer \"CN=Hospital CA\", expires 2027-06-30T00:00:00Z", or "TLSv1.3, no certificate".
std::string TlsText(const platform::TlsSession& s);

class Relay {
 public:
  // Listens and makes the loop. `out` gets the message lines, `err` the diagnostics. `stop`,
  // when given, stops the loop when one of its signals arrives. Errors: "cannot listen on %s:
  // %v" and the poller's own.
  static platform::ErrorOr<std::unique_ptr<Relay>> Start(RelayConfig config, RelayEnv env,
                                                         platform::Output& out,
                                                         platform::Output& err,
                                                         platform::StopSignals* stop = nullptr);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  int64_t port() const { return net_.port; }
  // "listening on HOST:PORT", with " (TLS)" under TLS.
  std::string ListeningLine() const;
  // "forwarding to HOST:PORT", with " (TLS)" when the receiver is reached over TLS.
  std::string ForwardingLine() const;

  // One round: waits for the network at most `maxWait` (less when a deadline falls due
  // first), forwards what can go, and writes what the observer made of it.
  void RunOnce(Nanos maxWait);
  // Stops accepting; each pair is closed once no exchange is under way on it (no message
  // awaits its ACK, no frame is half passed, nothing waits in its buffers), and every pair at
  // the latest when -drain has passed.
  void Stop();
  // True once stopping is over: every pair closed.
  bool Finished() const;
  // Once finished: waits for the lines to be written, at most -drain (and at least half a
  // second) from now, and counts those that were not written for the summary; then for a pipe
  // to take the records it holds back, at most -drain again, and gives up, says and counts
  // those it has not taken.
  void FinishOutput();

  // The observer's summary, then "; %d result lines lost", "; %d diagnostics dropped",
  // "; %d records not written" and "; %d record writes failed" when there are any.
  std::string Summary() const;
  // Records (capture or log) that could not be written.
  int64_t recordFailures() const { return report_.recordFailures(); }
  size_t openPairs() const { return pairs_.size(); }

 private:
  struct Pair;
  Relay(RelayConfig config, RelayEnv env, platform::Output& out, platform::Output& err);
  Stamp stamp() const;
  void acceptSome();
  void dial(Pair& p);
  void onEvent(Pair& p, bool senderSide, const platform::PollEvent& ev);
  // Opens the pair for observing, once, with its TLS session under TLS.
  void opened(Pair& p);
  // "the receiver ended TLS: certificate required" when `err` came of the peer's fatal alert;
  // empty otherwise.
  std::string endedBy(const platform::Stream& s, Side side, const platform::Error& err) const;
  // Takes the receiver's dial and TLS handshake on as far as they go; serves the pair once
  // the receiver is up.
  void connecting(Pair& p);
  void serve(Pair& p);
  void updateWatch(Pair& p);
  void markReady(Pair& p);
  void finish(uint64_t id, std::string_view why = {});
  // Whether another sender can be taken now: under -max-conns, and with descriptors for its
  // pair and its dial.
  bool roomForAnother() const;
  // Watches the listening socket again once there is room.
  void acceptMore();
  enum class TimerKind { kConnect, kHandshake, kIdle };
  void addTimer(TimePoint due, uint64_t id, TimerKind kind);
  void fireTimers(TimePoint now);
  void sweep();
  void drainIdle();
  // Hands what the observer found to the report, as it comes, so that what it holds stays
  // small; the records are written at the end of the round (or sooner, once much waits).
  void collect() { report_.Collect(observer_); }
  template <typename... Args>
  void diag(std::string_view format, const Args&... args);

  // The loop's clock as the report reads it.
  struct EnvClock final : platform::Clock {
    explicit EnvClock(const RelayEnv& e) : env(&e) {}
    const RelayEnv* env;
    platform::MonoTime Now() const override { return env->now(); }
    platform::WallTime Wall() const override { return env->wall(); }
  };

  RelayConfig config_;
  RelayEnv env_;
  EnvClock clock_;
  Observer observer_;
  platform::Serving net_;  // the poller, the listening socket and the stop signals
  bool accepting_ = false;
  std::unordered_map<uint64_t, std::unique_ptr<Pair>> pairs_;
  int64_t dialing_ = 0;  // pairs whose receiver is being dialled
  uint64_t nextID_ = 1;
  platform::Timers<TimerKind> timers_;
  bool stopping_ = false;
  bool stopWanted_ = false;
  TimePoint stopBy_;
  uint64_t round_ = 0;
  std::vector<platform::PollEvent> events_;
  std::vector<uint64_t> ready_;  // pairs to serve without waiting for the network
  Report report_;  // the lines, diagnostics and records; after net_, whose poller it watches on
};

}  // namespace proxy
