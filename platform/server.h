#pragma once

// The server side of the network: a listening socket, the non-blocking connections it
// accepts (plain, or TLS as a layer over them), and the poller that tells which of them can
// go on. The descriptors stay inside the platform.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace platform {

// Something the poller can watch. Only the platform sees what is inside.
class Pollable {
 public:
  virtual ~Pollable() = default;

 protected:
  // For a layer watched through what it wraps.
  static int descriptorOf(const Pollable& p) { return p.descriptor(); }

 private:
  friend class Poller;
  virtual int descriptor() const = 0;
};

// How a non-blocking read or write ended: bytes moved (possibly none, kMore), nothing can move
// now (kWouldBlock), the peer ended the stream (kEof), or any other failure.
enum class IoEnd { kMore, kWouldBlock, kEof, kFailed };

// What one read or write did. `err` is set for kEof and kFailed.
struct IoResult {
  size_t n = 0;
  IoEnd end = IoEnd::kMore;
  Error err;
};

// An accepted connection, never blocking. Its holder owns it; destroying it closes it (a
// TLS layer first sends its close_notify when it can).
class ServerConn : public Pollable {
 public:
  // Reads what has arrived, up to `size` bytes.
  virtual IoResult Read(char* buf, size_t size) = 0;
  // Writes as much of `bytes` as goes without waiting; `n` says how much.
  virtual IoResult Write(std::string_view bytes) = 0;
  // True while the connection can only go on once the socket is writable (a TLS handshake
  // or renegotiation waiting to send).
  virtual bool WantsWrite() const { return false; }
  // True until a TLS handshake is done; never for plain TCP.
  virtual bool Handshaking() const { return false; }
  // The peer's address: "127.0.0.1:40312", "[::1]:40312".
  virtual const std::string& peer() const = 0;
};

// A listening TCP socket.
class ListenSocket : public Pollable {
 public:
  // Binds `host` (an address literal or a name; "0.0.0.0" or "::" for every interface, "::"
  // taking IPv4 too) and `port` (0: a free one) and listens. Errors carry the system's text:
  // "cannot listen on 127.0.0.1:2575: address already in use".
  static ErrorOr<std::unique_ptr<ListenSocket>> Open(std::string_view host, int64_t port);
  ~ListenSocket() override;
  ListenSocket(const ListenSocket&) = delete;
  ListenSocket& operator=(const ListenSocket&) = delete;

  // The port it is bound to.
  int64_t port() const { return port_; }

  // One waiting connection, non-blocking; null with no error when none waits. An error is
  // a failure of accept itself (out of descriptors, ...), after which accepting may go on.
  ErrorOr<std::unique_ptr<ServerConn>> Accept();

 private:
  ListenSocket(int fd, int64_t port) : fd_(fd), port_(port) {}
  int descriptor() const override { return fd_; }
  int fd_;
  int64_t port_;
};

// What the poller saw for one watched object, named by the token it was watched with.
struct PollEvent {
  uint64_t token = 0;
  bool readable = false;  // also set for a hang-up or an error: a read tells which
  bool writable = false;
};

// Tells which watched objects can go on (level-triggered).
class Poller {
 public:
  static ErrorOr<std::unique_ptr<Poller>> New();
  ~Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // Starts watching `p`, or changes what is watched, under `token`.
  Error Watch(const Pollable& p, uint64_t token, bool read, bool write);
  // Stops watching `p`; call it before `p` is destroyed.
  void Forget(const Pollable& p);
  // Waits at most `timeout` (zero: only looks) and replaces `events` with what is ready.
  // An interrupted wait comes back with no events.
  Error Wait(std::chrono::nanoseconds timeout, std::vector<PollEvent>& events);

 private:
  explicit Poller(int fd) : fd_(fd) {}
  int fd_;
};

// The address text of a host and port: "[::1]:2575" for a host with a colon, else
// "localhost:2575".
std::string HostPort(std::string_view host, int64_t port);

}  // namespace platform
