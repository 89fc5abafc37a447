#pragma once

// Blocking use of a stream, which the sender needs: a small adapter over the one stream
// interface that waits (through poll, on the stream and the stop signals) until one absolute
// deadline; and the blocking TCP dial built on TcpDial. Every deadline is on a Clock
// (platform/clock.h): the system's unless another is given, as tests do.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/clock.h"
#include "platform/error.h"
#include "platform/stop_signals.h"
#include "platform/stream.h"

namespace platform {

// A stream used by one caller that waits. Errors of every call below: kTimeout "i/o timeout"
// once the deadline has passed; kStopped "interrupted" when a stop signal of `stop` came while
// it waited; kEndOfStream "end of stream"; kFailed with the stream's text. Owns the stream.
class Conn {
 public:
  // `stop` may be null (no stop signals) and must outlive the adapter.
  explicit Conn(std::unique_ptr<Stream> stream, const StopSignals* stop = nullptr)
      : stream_(std::move(stream)), stop_(stop) {}
  virtual ~Conn() { Close(); }  // virtual for the fakes of the tests
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Drives the stream's handshake (TLS) to its end.
  Error Handshake();
  // Sends all of `bytes`.
  Error Write(std::string_view bytes);
  // Reads up to `size` (> 0) bytes: at least one, or an error.
  ErrorOr<size_t> Read(char* buf, size_t size);
  // One absolute deadline for every pending and later call; replaces the old one.
  // TimePoint::max() means none.
  void SetDeadline(TimePoint deadline) { deadline_ = deadline; }
  TimePoint deadline() const { return deadline_; }
  // The clock the deadline is on, which every call reads; the system clock unless set. Must
  // outlive the adapter.
  void SetClock(const Clock& clock) { clock_ = &clock; }
  const Clock& clock() const { return *clock_; }
  // Ends the stream: a TLS layer's close_notify gets a quarter of a second at most. Idempotent;
  // a closed adapter fails every call with "use of closed connection".
  void Close();
  const StopSignals* stop() const { return stop_; }
  // The stream, for a layer to take over (then Close the adapter); null once closed.
  std::unique_ptr<Stream> Release() { return std::move(stream_); }
  // The stream, to ask about it (platform::PeerAlert); null once closed.
  const Stream* stream() const { return stream_.get(); }

 private:
  // Waits for the stream to go on (for writing when `write`, else as the stream wants).
  Error wait(bool write);

  std::unique_ptr<Stream> stream_;
  const StopSignals* stop_;
  const Clock* clock_ = &SystemClock();
  TimePoint deadline_ = TimePoint::max();
  bool replyPending_ = false;  // a write came last: the next read waits before trying
};

// Opens a TCP connection to `host` (a name or an address literal, without brackets) and `port`
// by `deadline` on `clock` (TcpDial waited on), with the errors of Conn and those of
// TcpDial::Next. The connection comes back with no deadline set, on that clock.
ErrorOr<std::unique_ptr<Conn>> DialTcp(std::string_view host, int64_t port, TimePoint deadline,
                                       const StopSignals* stop = nullptr,
                                       const Clock& clock = SystemClock());

// Waits until `p` is readable (or writable when `write`), the deadline on `clock` passes
// (kTimeout) or a stop signal of `stop` (may be null) comes (kStopped).
Error WaitFor(const Pollable& p, bool write, TimePoint deadline, const StopSignals* stop,
              const Clock& clock = SystemClock());

}  // namespace platform
