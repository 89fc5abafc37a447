#pragma once

// The proxy on the event loop (platform/event_loop.h), one poller over every pair of
// connections. Each sender that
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

#include "platform/clock.h"
#include "platform/error.h"
#include "platform/event_loop.h"
#include "platform/output.h"
#include "platform/stop_signals.h"
#include "platform/stream.h"
#include "platform/tcp.h"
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

// A TLS session as the lines and the log say it: "TLSv1.3, certificate subject \"CN=engine\",
// issuer \"CN=Hospital CA\", expires 2027-06-30T00:00:00Z", or "TLSv1.3, no certificate".
std::string TlsText(const platform::TlsSession& s);

class Relay final : private platform::LoopHandler {
 public:
  // Listens and makes the loop. `out` gets the message lines, `err` the diagnostics. `stop`,
  // when given, stops the loop when one of its signals arrives. `clock` gives the time of
  // deadlines and latencies, and the wall time of the records. Errors: "cannot listen on %s:
  // %v" and the poller's own.
  static platform::ErrorOr<std::unique_ptr<Relay>> Start(RelayConfig config,
                                                         const platform::Clock& clock,
                                                         platform::Output& out,
                                                         platform::Output& err,
                                                         platform::StopSignals* stop = nullptr);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  int64_t port() const { return loop_->port(); }
  // "listening on HOST:PORT", with " (TLS)" under TLS.
  std::string ListeningLine() const { return loop_->ListeningLine(); }
  // "forwarding to HOST:PORT", with " (TLS)" when the receiver is reached over TLS.
  std::string ForwardingLine() const;

  // One round: waits for the network at most `maxWait` (less when a deadline falls due
  // first), forwards what can go, and writes what the observer made of it.
  void RunOnce(Nanos maxWait) { loop_->RunOnce(maxWait); }
  // Stops accepting; each pair is closed once no exchange is under way on it (no message
  // awaits its ACK, no frame is half passed, nothing waits in its buffers), and every pair at
  // the latest when -drain has passed.
  void Stop() { loop_->Stop(); }
  // True once stopping is over: every pair closed.
  bool Finished() const { return loop_->Finished(); }
  // Once finished: waits for the lines to be written, at most -drain (and at least half a
  // second) from now, and counts those that were not written for the summary; then for a pipe
  // to take the records it holds back, at most -drain again, and gives up, says and counts
  // those it has not taken.
  void FinishOutput();

  // The observer's summary, then "; %d result lines lost", "; %d diagnostics dropped",
  // "; %d records not written" and "; %d record writes failed" when there are any.
  std::string Summary() const;
  // Records (capture or log) that could not be written.
  int64_t recordFailures() const { return report_->recordFailures(); }
  size_t openPairs() const { return loop_->size(); }

 private:
  struct Pair;
  Relay(RelayConfig config, const platform::Clock& clock);
  Stamp stamp() const { return Stamp{.at = clock_.Now(), .wall = clock_.Wall()}; }

  // The loop's handler.
  bool RoomForAnother() const override;
  void Accepted(std::unique_ptr<platform::Stream> conn) override;
  void NotLayered(const platform::Error& err) override;
  platform::MonoTime NextDeadline() const override { return observer_.NextDeadline(); }
  void StopSignal(std::string_view name) override;
  void Event(const platform::PollEvent& ev) override;
  void Timer(platform::LoopEntry& e, int kind, TimePoint now) override;
  void Tick(TimePoint now) override;
  void HandshakeDue(platform::LoopEntry& e) override;
  void Turn(platform::LoopEntry& e) override;
  bool Quiet(const platform::LoopEntry& e) const override;
  void EndAtStop(platform::LoopEntry& e) override;
  void RoundEnds() override;

  Pair* find(uint64_t id) const;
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
  void finish(uint64_t id, std::string_view why = {});
  enum TimerKind { kConnect, kIdle };
  // Hands what the observer found to the report, as it comes, so that what it holds stays
  // small; the records are written at the end of the round (or sooner, once much waits).
  void collect() { report_->Collect(observer_); }
  template <typename... Args>
  void diag(std::string_view format, const Args&... args);

  RelayConfig config_;
  const platform::Clock& clock_;
  Observer observer_;
  std::unique_ptr<platform::EventLoop> loop_;
  int64_t dialing_ = 0;  // pairs whose receiver is being dialled
  uint64_t nextID_ = 1;
  // The lines, diagnostics and records, through the loop's reporter; made with the loop, whose
  // poller it watches the record files on.
  std::optional<Report> report_;
};

}  // namespace proxy
