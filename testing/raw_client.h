#pragma once

// A plain loopback TCP client on a blocking socket of its own, for tests that must do to a
// server what no stream of the platform would: write and read raw bytes at their own pace,
// close with a reset, hand the socket to another library. Every wait is bounded.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace testkit {

class RawClient {
 public:
  // Connects to 127.0.0.1:`port`, waiting at most 5 s. ok() says whether it did.
  explicit RawClient(int port);
  // A connection that a test accepted itself, blocking; owned from now on.
  struct Accepted {
    int fd;
  };
  explicit RawClient(Accepted a) : fd_(a.fd) {}
  ~RawClient();  // closes, with a FIN
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool ok() const { return fd_ >= 0; }
  // The socket, blocking, with 5 s limits on each send and receive; -1 when not connected.
  int fd() const { return fd_; }

  // Writes all of `bytes`; false when the connection failed first (no SIGPIPE).
  bool Send(std::string_view bytes);
  // Ends writing (a FIN); reading goes on.
  void ShutdownWrite();
  // Reads until `n` bytes came in all since the start, the stream ended, or `limit` passed,
  // and returns all that came so far.
  const std::string& Read(size_t n, std::chrono::milliseconds limit);
  // Whether the peer ended the stream (or it failed) during a Read.
  bool ended() const { return ended_; }
  // Closes at once with a FIN, as the destructor would.
  void Close();
  // Closes at once with a reset (RST) instead of a FIN.
  void Reset();

 private:
  int fd_ = -1;
  std::string got_;
  bool ended_ = false;
};

// A loopback port whose connects are never answered: a listening socket whose accept queue is
// full and never drained drops further SYNs. Closes everything when destroyed.
class UnansweredPort {
 public:
  UnansweredPort();
  ~UnansweredPort();
  UnansweredPort(const UnansweredPort&) = delete;
  UnansweredPort& operator=(const UnansweredPort&) = delete;

  int port() const { return port_; }  // 0 when the queue could not be filled

 private:
  int listenFd_ = -1;
  int port_ = 0;
  std::vector<int> clients_;
};

}  // namespace testkit
