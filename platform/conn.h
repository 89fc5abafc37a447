#pragma once

// The connection seam: one byte-stream interface for plain TCP, TLS over TCP and the fakes of
// the tests, and the TCP client that opens one within a deadline.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>

#include "platform/error.h"

namespace platform {

using TimePoint = std::chrono::steady_clock::time_point;

// How a read ended: bytes (possibly none) and more to come, the deadline passed, the peer
// closed the stream in an orderly way, a stop signal came while it waited (kStopped, text
// "interrupted"), or any other failure.
enum class ReadEnd { kMore, kTimeout, kEof, kFailed, kStopped };

// What one read gave. `err` is set exactly when `end` is not kMore; it carries the text
// ("i/o timeout", "end of stream", "connection reset by peer", ...).
struct ReadResult {
  size_t n = 0;
  ReadEnd end = ReadEnd::kMore;
  Error err;
};

// An open byte stream to the listener, TCP or TLS over TCP. Its holder owns it; destroying it
// closes it.
class Conn {
 public:
  virtual ~Conn() = default;
  // Sends all of `bytes`, or reports an error (a passed deadline and a stop signal included).
  virtual Error Write(std::string_view bytes) = 0;
  // Reads up to `size` bytes into `buf`, waiting no later than the deadline.
  virtual ReadResult Read(char* buf, size_t size) = 0;
  // One absolute deadline for every pending and later read and write; replaces the old one.
  // TimePoint::max() means none.
  virtual Error SetDeadline(TimePoint deadline) = 0;
  // Idempotent.
  virtual void Close() = 0;
};

// Why a connect attempt failed: the deadline passed (`timedOut`), or anything else, with the
// system's own text ("connection refused", "name or service not known", ...; "interrupted"
// when a stop signal came while it waited).
struct ConnectError {
  bool timedOut = false;
  Error err;
};

template <typename T>
using ConnectOr = std::expected<T, ConnectError>;

// Opens a TCP connection to `host` (a name or an address literal, without brackets) and
// `port`. Name resolution and the connect both end by `deadline`; a resolution that does not
// answer in time is abandoned (it finishes on its own helper thread). The resolved addresses
// are tried in order. The connection comes back with no deadline set.
ConnectOr<std::unique_ptr<Conn>> DialTcp(std::string_view host, int64_t port, TimePoint deadline);

// `now + d`, held at the ends of the clock's range instead of overflowing.
TimePoint AddSaturating(TimePoint now, std::chrono::nanoseconds d);

}  // namespace platform
