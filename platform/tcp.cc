// The plain TCP connection: a non-blocking socket polled against one absolute deadline, and
// the connect that resolves and connects within a deadline.

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "platform/conn.h"
#include "platform/os.h"
#include "platform/process.h"
#include "platform/text.h"

namespace platform {

TimePoint AddSaturating(TimePoint now, std::chrono::nanoseconds d) {
  using Rep = TimePoint::duration::rep;
  Rep sum;
  if (__builtin_add_overflow(now.time_since_epoch().count(),
                             std::chrono::duration_cast<TimePoint::duration>(d).count(), &sum)) {
    return d.count() > 0 ? TimePoint::max() : TimePoint::min();
  }
  return TimePoint(TimePoint::duration(sum));
}

namespace {

enum class Wait { kReady, kTimeout, kStopped, kFailed };

// Waits for `events` on `fd` until the deadline or a stop signal. kFailed leaves errno set.
Wait waitFd(int fd, short events, TimePoint deadline) {
  for (;;) {
    if (StopRequested()) return Wait::kStopped;
    pollfd p[2] = {{.fd = fd, .events = events, .revents = 0},
                   {.fd = StopFd(), .events = POLLIN, .revents = 0}};
    timespec ts{};
    timespec* tsp = nullptr;
    if (deadline != TimePoint::max()) {
      auto left = deadline - std::chrono::steady_clock::now();
      if (left <= TimePoint::duration::zero()) return Wait::kTimeout;
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      ts.tv_sec = static_cast<time_t>(ns / 1000000000);
      ts.tv_nsec = static_cast<long>(ns % 1000000000);
      tsp = &ts;
    }
    int rc = ppoll(p, 2, tsp, nullptr);
    if (rc > 0) return p[1].revents != 0 ? Wait::kStopped : Wait::kReady;
    if (rc == 0) {
      if (deadline != TimePoint::max() && std::chrono::steady_clock::now() < deadline) continue;
      return Wait::kTimeout;
    }
    if (errno != EINTR) return Wait::kFailed;
  }
}

constexpr std::string_view kTimeoutText = "i/o timeout";
constexpr std::string_view kStoppedText = "interrupted";

class TcpConn final : public Conn {
 public:
  explicit TcpConn(int fd) : fd_(fd) {}
  ~TcpConn() override { Close(); }

  Error Write(std::string_view bytes) override {
    if (fd_ < 0) return Error::New("use of closed connection");
    while (!bytes.empty()) {
      if (deadline_ != TimePoint::max() && std::chrono::steady_clock::now() >= deadline_) {
        return Error::New(std::string(kTimeoutText));
      }
      // MSG_NOSIGNAL: a peer that has gone away gives EPIPE here, not a SIGPIPE.
      ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n >= 0) {
        bytes.remove_prefix(static_cast<size_t>(n));
        replyPending_ = true;
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Error::New(OsErrorText(errno));
      switch (waitFd(fd_, POLLOUT, deadline_)) {
        case Wait::kReady:
          break;
        case Wait::kTimeout:
          return Error::New(std::string(kTimeoutText));
        case Wait::kStopped:
          return Error::New(std::string(kStoppedText));
        case Wait::kFailed:
          return Error::New(OsErrorText(errno));
      }
    }
    return Error();
  }

  ReadResult Read(char* buf, size_t size) override {
    if (fd_ < 0) return {0, ReadEnd::kFailed, Error::New("use of closed connection")};
    for (;;) {
      if (deadline_ != TimePoint::max() && std::chrono::steady_clock::now() >= deadline_) {
        return {0, ReadEnd::kTimeout, Error::New(std::string(kTimeoutText))};
      }
      // Right after a write the answer has hardly ever arrived yet: wait first and save the
      // recv that would only say EAGAIN.
      if (replyPending_ && size > 0) {
        replyPending_ = false;
        if (std::optional<ReadResult> r = waitReadable()) return *r;
      }
      ssize_t n = recv(fd_, buf, size, 0);
      if (n > 0) return {static_cast<size_t>(n), ReadEnd::kMore, Error()};
      if (n == 0) {
        if (size == 0) return {};
        return {0, ReadEnd::kEof, Error::New("end of stream")};
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        return {0, ReadEnd::kFailed, Error::New(OsErrorText(errno))};
      }
      if (std::optional<ReadResult> r = waitReadable()) return *r;
    }
  }

  Error SetDeadline(TimePoint deadline) override {
    deadline_ = deadline;
    return Error();
  }

  void Close() override {
    if (fd_ >= 0) {
      (void)close(fd_);  // nothing useful to do about a failed close
      fd_ = -1;
    }
  }

 private:
  // Waits until the socket has something to read: nothing when it has, else how the read ends.
  std::optional<ReadResult> waitReadable() {
    switch (waitFd(fd_, POLLIN, deadline_)) {
      case Wait::kReady:
        return std::nullopt;
      case Wait::kTimeout:
        return ReadResult{0, ReadEnd::kTimeout, Error::New(std::string(kTimeoutText))};
      case Wait::kStopped:
        return ReadResult{0, ReadEnd::kStopped, Error::New(std::string(kStoppedText))};
      case Wait::kFailed:
        break;
    }
    return ReadResult{0, ReadEnd::kFailed, Error::New(OsErrorText(errno))};
  }

  int fd_;
  TimePoint deadline_ = TimePoint::max();
  bool replyPending_ = false;  // a write came last: the next read waits before trying
};

ConnectError timedOut() { return ConnectError{.timedOut = true, .err = Error::New("i/o timeout")}; }

ConnectError stoppedConnect() {
  return ConnectError{.timedOut = false, .err = Error::New(std::string(kStoppedText))};
}

ConnectError failed(std::string text) {
  return ConnectError{.timedOut = false, .err = Error::New(std::move(text))};
}

struct AddrInfoFree {
  void operator()(addrinfo* ai) const { freeaddrinfo(ai); }
};
using AddrList = std::unique_ptr<addrinfo, AddrInfoFree>;

// One name lookup shared between the caller and its helper thread. The helper frees the
// answer itself when the caller has given up waiting, and makes `wake` readable when done.
struct Lookup {
  std::mutex mu;
  bool done = false;
  bool abandoned = false;
  int rc = 0;
  int err = 0;
  addrinfo* res = nullptr;
  int wake[2] = {-1, -1};
  ~Lookup() {
    for (int fd : wake) {
      if (fd >= 0) (void)close(fd);
    }
  }
};

ConnectOr<AddrList> resolve(const std::string& host, const std::string& port, TimePoint deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;

  // An address literal needs no resolver and cannot block.
  addrinfo numeric = hints;
  numeric.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &numeric, &res) == 0) return AddrList(res);

  // The system resolver blocks for as long as it likes: ask it on a helper thread and wait
  // only until the deadline or a stop signal.
  auto lookup = std::make_shared<Lookup>();
  if (pipe2(lookup->wake, O_CLOEXEC) != 0) {
    return std::unexpected(failed("cannot start a name lookup: " + OsErrorText(errno)));
  }
  try {
    std::thread([lookup, host, port, hints] {
      addrinfo* out = nullptr;
      int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &out);
      int err = errno;
      std::lock_guard<std::mutex> lock(lookup->mu);
      if (lookup->abandoned) {
        if (rc == 0) freeaddrinfo(out);
      } else {
        lookup->rc = rc;
        lookup->err = err;
        lookup->res = out;
      }
      lookup->done = true;
      char byte = 1;
      (void)!write(lookup->wake[1], &byte, 1);
    }).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(failed(Sprintf("cannot start a name lookup: %s", e.what())));
  }
  Wait waited = waitFd(lookup->wake[0], POLLIN, deadline);
  int waitErr = errno;
  std::unique_lock<std::mutex> lock(lookup->mu);
  if (!lookup->done) {
    lookup->abandoned = true;
    if (waited == Wait::kStopped) return std::unexpected(stoppedConnect());
    if (waited == Wait::kFailed) {
      return std::unexpected(failed("lookup " + host + ": " + OsErrorText(waitErr)));
    }
    return std::unexpected(timedOut());
  }
  if (lookup->rc != 0) {
    if (lookup->rc == EAI_SYSTEM) errno = lookup->err;
    return std::unexpected(failed("lookup " + host + ": " + LookupErrorText(lookup->rc)));
  }
  return AddrList(lookup->res);
}

}  // namespace

ConnectOr<std::unique_ptr<Conn>> DialTcp(std::string_view host, int64_t port, TimePoint deadline) {
  if (std::chrono::steady_clock::now() >= deadline) return std::unexpected(timedOut());
  ConnectOr<AddrList> addrs = resolve(std::string(host), std::to_string(port), deadline);
  if (!addrs) return std::unexpected(addrs.error());

  std::string lastError = "no address found";
  for (addrinfo* ai = addrs->get(); ai != nullptr; ai = ai->ai_next) {
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      lastError = OsErrorText(errno);
      continue;
    }
    int rc = connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc < 0 && errno == EINPROGRESS) {
      Wait ready = waitFd(fd, POLLOUT, deadline);
      if (ready == Wait::kTimeout || ready == Wait::kStopped) {
        close(fd);
        return std::unexpected(ready == Wait::kTimeout ? timedOut() : stoppedConnect());
      }
      int soErr = 0;
      socklen_t len = sizeof soErr;
      if (ready == Wait::kFailed) {
        soErr = errno;
      } else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len) < 0) {
        soErr = errno;
      }
      rc = soErr == 0 ? 0 : -1;
      errno = soErr;
    }
    if (rc < 0) {
      lastError = OsErrorText(errno);
      close(fd);
      if (std::chrono::steady_clock::now() >= deadline) return std::unexpected(timedOut());
      continue;
    }
    int one = 1;
    (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // small frames, no wait
    return std::unique_ptr<Conn>(new TcpConn(fd));
  }
  return std::unexpected(failed(lastError));
}

}  // namespace platform
