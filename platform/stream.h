#pragma once

// The one byte-stream interface of the platform: plain TCP, TLS as a layer over a stream, and
// the fakes of the tests, on both sides of a connection (accepted by a ListenSocket, or dialled
// by a TcpDial). A stream never blocks: what cannot move now says so, and the poller (or the
// blocking adapter, platform/conn.h) tells when it can go on.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/error.h"

namespace platform {

// The address text of a host and port: "[::1]:2575" for a host with a colon, else
// "localhost:2575".
std::string HostPort(std::string_view host, int64_t port);

// Something the poller (or a blocking wait) can watch. Only the platform sees what is inside.
class Pollable {
 public:
  virtual ~Pollable() = default;

 protected:
  // For a layer watched through what it wraps.
  static int descriptorOf(const Pollable& p) { return p.descriptor(); }

 private:
  friend struct PollableAccess;  // the platform's pollers and waits
  // -1: nothing to watch (a fake); a wait on it ends only by its deadline or a stop.
  virtual int descriptor() const = 0;
};

// A step of non-blocking work (a read, a write, a handshake, an accept, a dial) ends in one of
// three ways, all told by one form, Step<T>: the error that ended it; std::nullopt, "not yet":
// nothing can move until the poller says the object can go on (it would block), and the step
// is tried again then; or what it made, a T. What it made is never empty: a count of bytes
// moved is never zero, a stream never null. "Not yet" builds no error and allocates nothing:
// it is the common case of a non-blocking loop. Read at every call site alike:
//   Step<size_t> n = s.Read(buf, size);
//   if (!n) ... n.error() ...;   // failed
//   if (!*n) ... wait ...;       // not yet
//   ... **n ...;                 // done
template <typename T>
using Step = ErrorOr<std::optional<T>>;

// What a step that makes nothing (a handshake, an orderly end) has once it is done.
struct Done {};

// An open non-blocking byte stream. Its holder owns it; destroying it closes it (a TLS layer
// first sends its close_notify when it can without waiting, unless the session failed).
//
// A read or a write gives the count of bytes moved, or not yet, or the error that ended it:
// kind kEndOfStream ("end of stream") when the peer ended the stream in order, kFailed with
// the system's or the TLS layer's text otherwise.
class Stream : public Pollable {
 public:
  // Reads what has arrived, up to `size` (> 0) bytes.
  virtual Step<size_t> Read(char* buf, size_t size) = 0;
  // Writes as much of `bytes` (not empty) as goes without waiting.
  virtual Step<size_t> Write(std::string_view bytes) = 0;
  // Drives a handshake on: done once it is (at once for plain TCP), not yet while it waits
  // for the poller (WantsWrite says for what), or the error that ended it. Reads and writes
  // drive it as well; this is for a side that has nothing to say first.
  virtual Step<Done> Handshake() { return Done{}; }
  // True until a TLS handshake is done; never for plain TCP.
  virtual bool Handshaking() const { return false; }
  // True while the stream can only go on once the socket is writable (a TLS handshake or a
  // read that has a record to send first); otherwise it waits to be readable.
  virtual bool WantsWrite() const { return false; }
  // True when a layer holds bytes already read from the socket, which the next Read returns
  // without the poller's word.
  virtual bool Buffered() const { return false; }
  // Starts the orderly end of writing, without waiting, while reading goes on: TCP shuts down
  // its writing (the peer reads the end of the stream), TLS sends close_notify and then does
  // the same. Done once it is or there is none to do; not yet when it should be called again
  // once the socket is writable. Best effort: a failure counts as done, so it never fails.
  virtual Step<Done> Shutdown() { return Done{}; }
  // The peer's address: "127.0.0.1:40312", "[::1]:40312".
  virtual const std::string& peer() const = 0;
  // The error the connection holds for the next read or write to meet (the peer's reset, a
  // timeout), taken from it; none when it holds none. For a side that is neither read nor
  // written while the poller says it failed.
  virtual Error TakeError() { return {}; }
};

}  // namespace platform
