// The listening socket, the accepted non-blocking TCP connection and the epoll poller.

#include "platform/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/os.h"
#include "platform/text.h"

namespace platform {

namespace {

// An address of another family comes out as host "?" and port 0.
std::string addressText(const sockaddr_storage& a) {
  char host[INET6_ADDRSTRLEN] = "?";
  int port = 0;
  if (a.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&a);
    inet_ntop(AF_INET, &v4->sin_addr, host, sizeof host);
    port = ntohs(v4->sin_port);
  } else if (a.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a);
    // An IPv4 client of a dual-stack socket arrives as a mapped IPv6 address; the last four of its
    // 16 bytes are the IPv4 address, shown in the plain form.
    if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
      inet_ntop(AF_INET, &v6->sin6_addr.s6_addr[12], host, sizeof host);
    } else {
      inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host);
    }
    port = ntohs(v6->sin6_port);
  }
  return HostPort(host, port);
}

// Owns the descriptor, which Accept has already made non-blocking. Read and Write retry after a
// signal and report a socket that is not ready as kWouldBlock, so the caller can go back to the
// poller.
class TcpServerConn final : public ServerConn {
 public:
  TcpServerConn(int fd, std::string peer) : fd_(fd), peer_(std::move(peer)) {}
  ~TcpServerConn() override { (void)close(fd_); }  // nothing useful to do about a failed close

  IoResult Read(char* buf, size_t size) override {
    for (;;) {
      ssize_t n = recv(fd_, buf, size, 0);
      if (n > 0) return {static_cast<size_t>(n), IoEnd::kMore, Error()};
      // recv also returns 0 for a size of 0, so the caller must offer room or it will take this
      // for the end.
      if (n == 0) return {0, IoEnd::kEof, Error::New("end of stream")};
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return {0, IoEnd::kWouldBlock, Error()};
      return {0, IoEnd::kFailed, Error::New(OsErrorText(errno))};
    }
  }

  IoResult Write(std::string_view bytes) override {
    for (;;) {
      // MSG_NOSIGNAL: a peer that has gone away gives EPIPE here, not a SIGPIPE.
      ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      // May be fewer bytes than were given; the caller must send the rest.
      if (n >= 0) return {static_cast<size_t>(n), IoEnd::kMore, Error()};
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return {0, IoEnd::kWouldBlock, Error()};
      return {0, IoEnd::kFailed, Error::New(OsErrorText(errno))};
    }
  }

  const std::string& peer() const override { return peer_; }

 private:
  int descriptor() const override { return fd_; }
  int fd_;
  std::string peer_;
};

}  // namespace

std::string HostPort(std::string_view host, int64_t port) {
  // A colon can only come from an IPv6 address, and the brackets keep it apart from the port: "::"
  // and 80 give "[::]:80".
  if (host.find(':') != std::string_view::npos) return Sprintf("[%s]:%d", host, port);
  return Sprintf("%s:%d", host, port);
}

ErrorOr<std::unique_ptr<ListenSocket>> ListenSocket::Open(std::string_view host, int64_t port) {
  std::string where = HostPort(host, port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  // getaddrinfo needs a terminating null, which a string_view does not promise.
  std::string hostText(host);
  int rc = getaddrinfo(hostText.c_str(), std::to_string(port).c_str(), &hints, &res);
  if (rc != 0) {
    return Fail(Errorf("cannot listen on %s: %s", where, LookupErrorText(rc)));
  }
  std::string lastError = "no address found";
  // Takes the first address that can be bound and listened on. If none can, the error of the last
  // one tried is reported.
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      lastError = OsErrorText(errno);
      continue;
    }
    int one = 1;
    (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);  // a restart reuses the port
    if (ai->ai_family == AF_INET6) {
      int zero = 0;
      (void)setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);  // "::" takes IPv4 too
    }
    if (bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || listen(fd, SOMAXCONN) != 0) {
      // Read before close, which may change errno.
      lastError = OsErrorText(errno);
      close(fd);
      continue;
    }
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    // For port 0 the kernel picks a free port, and getsockname tells which; if that call fails,
    // the requested number stands.
    int64_t boundPort = port;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) == 0) {
      boundPort = bound.ss_family == AF_INET
                      ? ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port)
                      : ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
    }
    freeaddrinfo(res);
    return std::unique_ptr<ListenSocket>(new ListenSocket(fd, boundPort));
  }
  freeaddrinfo(res);
  return Fail(Errorf("cannot listen on %s: %s", where, lastError));
}

ListenSocket::~ListenSocket() { (void)close(fd_); }

// Has three outcomes: a connection, a null pointer when nobody is waiting, or an error. Callers
// must test the pointer even on success.
ErrorOr<std::unique_ptr<ServerConn>> ListenSocket::Accept() {
  for (;;) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    // On Linux an accepted socket does not inherit the listener's non-blocking mode, so the flags
    // are given again.
    int fd = accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      int one = 1;
      (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // ACKs go out at once
      return std::unique_ptr<ServerConn>(new TcpServerConn(fd, addressText(peer)));
    }
    switch (errno) {
      case EINTR:
      case ECONNABORTED:  // gone before it was taken: look for the next one
        continue;
      // EWOULDBLOCK gets a label only where its value differs, as two equal case labels do not
      // compile.
      case EAGAIN:
#if EAGAIN != EWOULDBLOCK
      case EWOULDBLOCK:
#endif
        return std::unique_ptr<ServerConn>();
      default:
        return Fail(Error::New(OsErrorText(errno)));
    }
  }
}

ErrorOr<std::unique_ptr<Poller>> Poller::New() {
  int fd = epoll_create1(EPOLL_CLOEXEC);
  if (fd < 0) return Fail(Errorf("cannot make a poller: %s", OsErrorText(errno)));
  return std::unique_ptr<Poller>(new Poller(fd));
}

Poller::~Poller() { (void)close(fd_); }

// Replaces the earlier interest of the descriptor as a whole, so both flags must be passed on
// every call. With both false, epoll still reports errors and hang-ups.
Error Poller::Watch(const Pollable& p, uint64_t token, bool read, bool write) {
  epoll_event ev{};
  ev.events = (read ? EPOLLIN : 0u) | (write ? EPOLLOUT : 0u);
  ev.data.u64 = token;
  int fd = p.descriptor();
  // Changing comes first, and ENOENT tells that the descriptor is not yet watched and has to be
  // added.
  if (epoll_ctl(fd_, EPOLL_CTL_MOD, fd, &ev) == 0) return Error();
  if (errno == ENOENT && epoll_ctl(fd_, EPOLL_CTL_ADD, fd, &ev) == 0) return Error();
  return Error::New(OsErrorText(errno));
}

void Poller::Forget(const Pollable& p) {
  (void)epoll_ctl(fd_, EPOLL_CTL_DEL, p.descriptor(), nullptr);  // not watched: nothing to undo
}

// Level-triggered: a descriptor left unread is reported again by the next call, and events beyond
// the 256 slots also come later. A wait of 1,500,000 ns becomes 2 ms; zero or less only looks and
// returns at once.
Error Poller::Wait(std::chrono::nanoseconds timeout, std::vector<PollEvent>& events) {
  events.clear();
  epoll_event ready[256];
  // Rounded up, so a wait for a timer never comes back just before it is due.
  int64_t ms = timeout.count() <= 0 ? 0 : (timeout.count() + 999999) / 1000000;
  // Keeps the cast to int in range. A longer wait ends after 1000 seconds with no events, so an
  // empty result does not prove that the timeout has passed.
  if (ms > 1000 * 1000) ms = 1000 * 1000;
  int n = epoll_wait(fd_, ready, 256, static_cast<int>(ms));
  if (n < 0) {
    // A signal ends the wait early as a success with no events.
    if (errno == EINTR) return Error();
    return Error::New(OsErrorText(errno));
  }
  events.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; i++) {
    uint32_t e = ready[i].events;
    // A hang-up counts as readable so that a read finds the end of the stream; an error counts as
    // both, so whichever operation the owner tries next meets it.
    events.push_back(PollEvent{.token = ready[i].data.u64,
                               .readable = (e & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0,
                               .writable = (e & (EPOLLOUT | EPOLLERR)) != 0});
  }
  return Error();
}

}  // namespace platform
