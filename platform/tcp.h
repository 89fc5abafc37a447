#pragma once

// TCP on both sides, never blocking: a listening socket that accepts streams, a dial that
// opens one while an event loop goes on, and the poller that tells which of them can go on.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/stream.h"

namespace platform {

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

  // One waiting connection, non-blocking; not yet when none waits. An error is a failure of
  // accept itself (out of descriptors, ...), after which accepting may go on.
  Step<std::unique_ptr<Stream>> Accept();

 private:
  ListenSocket(int fd, int64_t port) : fd_(fd), port_(port) {}
  int descriptor() const override { return fd_; }
  int fd_;
  int64_t port_;
};

// A TCP connection being opened without blocking the caller: the name is resolved on a helper
// thread (an address literal at once), then the addresses are tried in order, each connect
// started and its end learnt through the poller. Call Next right after Start (a connect can
// end at once), and while it says not yet watch the dial for reading only (its descriptor stays
// the same through every step) and call Next again when it is readable. There is no deadline
// of its own: the caller gives up by destroying it, and a resolution still under way then
// finishes on its helper thread and is thrown away.
class TcpDial : public Pollable {
 public:
  // Starts it. Errors only for a failure to start (out of descriptors or threads):
  // "cannot start a name lookup: %v".
  static ErrorOr<std::unique_ptr<TcpDial>> Start(std::string_view host, int64_t port);
  ~TcpDial() override;
  TcpDial(const TcpDial&) = delete;
  TcpDial& operator=(const TcpDial&) = delete;

  // Goes on as far as it can without waiting: not yet while still under way, the connected
  // stream (no delay on small writes), or the error once every address has failed:
  // the system's text of the last attempt ("connection refused"), "lookup %s: %v" for a name
  // that does not resolve. After a stream or an error, do not call it again.
  Step<std::unique_ptr<Stream>> Next();

 private:
  struct State;
  explicit TcpDial(std::unique_ptr<State> state);
  int descriptor() const override;
  std::unique_ptr<State> state_;
};

// What the poller saw for one watched object, named by the token it was watched with.
struct PollEvent {
  uint64_t token = 0;
  bool readable = false;  // also set for a hang-up or an error: a read tells which
  bool writable = false;
  // Said whatever is watched: the socket holds an error (Stream::TakeError gives it), or both
  // directions of the connection have ended.
  bool failed = false;
  bool hungUp = false;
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

}  // namespace platform
