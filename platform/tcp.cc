// TCP without blocking: the stream over a socket, the listening socket, the dial that resolves
// on a helper thread and connects through the poller, and the epoll poller.

#include "platform/tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "platform/os.h"
#include "platform/pollable_access.h"
#include "platform/text.h"

namespace platform {

std::string HostPort(std::string_view host, int64_t port) {
  if (host.find(':') != std::string_view::npos) return Sprintf("[%s]:%d", host, port);
  return Sprintf("%s:%d", host, port);
}

namespace {

std::string addressText(const sockaddr* a) {
  char host[INET6_ADDRSTRLEN] = "?";
  int port = 0;
  if (a->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(a);
    inet_ntop(AF_INET, &v4->sin_addr, host, sizeof host);
    port = ntohs(v4->sin_port);
  } else if (a->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(a);
    if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
      inet_ntop(AF_INET, &v6->sin6_addr.s6_addr[12], host, sizeof host);
    } else {
      inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host);
    }
    port = ntohs(v6->sin6_port);
  }
  return HostPort(host, port);
}

class TcpStream final : public Stream {
 public:
  TcpStream(int fd, std::string peer) : fd_(fd), peer_(std::move(peer)) {
    int one = 1;
    (void)setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // small frames, no wait
  }
  ~TcpStream() override { (void)close(fd_); }  // nothing useful to do about a failed close

  Step<size_t> Read(char* buf, size_t size) override {
    for (;;) {
      ssize_t n = recv(fd_, buf, size, 0);
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) return Fail(Error::New("end of stream", ErrorKind::kEndOfStream));
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
      return Fail(Error::New(OsErrorText(errno)));
    }
  }

  Step<size_t> Write(std::string_view bytes) override {
    for (;;) {
      // MSG_NOSIGNAL: a peer that has gone away gives EPIPE here, not a SIGPIPE.
      ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n > 0) return static_cast<size_t>(n);
      // Nothing taken of bytes that are never empty: as full as a socket that would block.
      if (n == 0) return std::nullopt;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
      return Fail(Error::New(OsErrorText(errno)));
    }
  }

  // Writing ends here (a FIN), reading goes on: the peer reads the end of the stream.
  Step<Done> Shutdown() override {
    (void)shutdown(fd_, SHUT_WR);  // best effort: a peer already gone has nothing to learn
    return Done{};
  }

  const std::string& peer() const override { return peer_; }

  Error TakeError() override {
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    return err == 0 ? Error() : Error::New(OsErrorText(err));
  }

 private:
  int descriptor() const override { return fd_; }
  int fd_;
  std::string peer_;
};

struct AddrInfoFree {
  void operator()(addrinfo* ai) const { freeaddrinfo(ai); }
};
using AddrList = std::unique_ptr<addrinfo, AddrInfoFree>;

// One name lookup shared between the dial and its helper thread. The helper frees the answer
// itself when the dial has been given up, and makes `wake` readable when done.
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

}  // namespace

// ---- The listening socket ----

ErrorOr<std::unique_ptr<ListenSocket>> ListenSocket::Open(std::string_view host, int64_t port) {
  std::string where = HostPort(host, port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string hostText(host);
  int rc = getaddrinfo(hostText.c_str(), std::to_string(port).c_str(), &hints, &res);
  if (rc != 0) return Fail(Errorf("cannot listen on %s: %s", where, LookupErrorText(rc)));
  AddrList addrs(res);
  std::string lastError = "no address found";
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
      lastError = OsErrorText(errno);
      close(fd);
      continue;
    }
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    int64_t boundPort = port;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) == 0) {
      boundPort = bound.ss_family == AF_INET
                      ? ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port)
                      : ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
    }
    return std::unique_ptr<ListenSocket>(new ListenSocket(fd, boundPort));
  }
  return Fail(Errorf("cannot listen on %s: %s", where, lastError));
}

ListenSocket::~ListenSocket() { (void)close(fd_); }

Step<std::unique_ptr<Stream>> ListenSocket::Accept() {
  for (;;) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    int fd = accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      return std::unique_ptr<Stream>(
          new TcpStream(fd, addressText(reinterpret_cast<const sockaddr*>(&peer))));
    }
    switch (errno) {
      case EINTR:
      case ECONNABORTED:  // gone before it was taken: look for the next one
        continue;
      case EAGAIN:
#if EAGAIN != EWOULDBLOCK
      case EWOULDBLOCK:
#endif
        return std::nullopt;
      default:
        return Fail(Error::New(OsErrorText(errno)));
    }
  }
}

// ---- The dial ----

struct TcpDial::State {
  int ep = -1;  // what the caller watches: the lookup's wake-up, then each connecting socket
  std::string host;
  std::shared_ptr<Lookup> lookup;  // while the name is being resolved
  AddrList addrs;
  addrinfo* next = nullptr;  // the address to try after the current one
  int fd = -1;               // the socket whose connect is under way
  std::string lastError = "no address found";

  ~State() {
    if (lookup) {
      std::lock_guard<std::mutex> lock(lookup->mu);
      lookup->abandoned = true;  // the helper frees its answer, or did not give it yet
      if (lookup->done && lookup->res != nullptr) freeaddrinfo(lookup->res);
    }
    if (fd >= 0) (void)close(fd);
    if (ep >= 0) (void)close(ep);
  }

  Error watch(int what) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT;
    if (epoll_ctl(ep, EPOLL_CTL_ADD, what, &ev) != 0) return Error::New(OsErrorText(errno));
    return Error();
  }

  // Starts connecting to the next address: the stream when it connected at once, null while
  // under way (or after every address has failed: `fd` is then -1 and `next` null).
  std::unique_ptr<Stream> connectNext() {
    while (next != nullptr) {
      addrinfo* ai = next;
      next = ai->ai_next;
      int s =
          socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
      if (s < 0) {
        lastError = OsErrorText(errno);
        continue;
      }
      if (connect(s, ai->ai_addr, ai->ai_addrlen) == 0) {
        return std::make_unique<TcpStream>(s, addressText(ai->ai_addr));
      }
      if (errno == EINPROGRESS) {
        if (Error err = watch(s)) {
          lastError = err.text();
          close(s);
          continue;
        }
        fd = s;
        return nullptr;
      }
      lastError = OsErrorText(errno);
      close(s);
    }
    return nullptr;
  }
};

TcpDial::TcpDial(std::unique_ptr<State> state) : state_(std::move(state)) {}
TcpDial::~TcpDial() = default;
int TcpDial::descriptor() const { return state_->ep; }

ErrorOr<std::unique_ptr<TcpDial>> TcpDial::Start(std::string_view host, int64_t port) {
  auto st = std::make_unique<State>();
  st->host = std::string(host);
  st->ep = epoll_create1(EPOLL_CLOEXEC);
  if (st->ep < 0) return Fail(Errorf("cannot start a name lookup: %s", OsErrorText(errno)));
  const std::string portText = std::to_string(port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;

  // An address literal needs no resolver and cannot block.
  addrinfo numeric = hints;
  numeric.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (getaddrinfo(st->host.c_str(), portText.c_str(), &numeric, &res) == 0) {
    st->addrs.reset(res);
    st->next = res;
    return std::unique_ptr<TcpDial>(new TcpDial(std::move(st)));
  }

  // The system resolver blocks for as long as it likes: ask it on a helper thread.
  auto lookup = std::make_shared<Lookup>();
  if (pipe2(lookup->wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    return Fail(Errorf("cannot start a name lookup: %s", OsErrorText(errno)));
  }
  if (Error err = st->watch(lookup->wake[0]))
    return Fail(err.Prefixed("cannot start a name lookup: "));
  try {
    std::thread([lookup, host = st->host, portText, hints] {
      addrinfo* out = nullptr;
      int rc = getaddrinfo(host.c_str(), portText.c_str(), &hints, &out);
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
    return Fail(Errorf("cannot start a name lookup: %s", e.what()));
  }
  st->lookup = std::move(lookup);
  return std::unique_ptr<TcpDial>(new TcpDial(std::move(st)));
}

Step<std::unique_ptr<Stream>> TcpDial::Next() {
  State& st = *state_;
  if (st.lookup) {
    std::unique_lock<std::mutex> lock(st.lookup->mu);
    if (!st.lookup->done) return std::nullopt;
    std::shared_ptr<Lookup> done = std::move(st.lookup);
    (void)epoll_ctl(st.ep, EPOLL_CTL_DEL, done->wake[0], nullptr);  // closed with the lookup
    if (done->rc != 0) {
      if (done->rc == EAI_SYSTEM) errno = done->err;
      return Fail(Errorf("lookup %s: %s", st.host, LookupErrorText(done->rc)));
    }
    st.addrs.reset(done->res);
    st.next = done->res;
  } else if (st.fd >= 0) {
    pollfd p{.fd = st.fd, .events = POLLOUT, .revents = 0};
    int ready = poll(&p, 1, 0);
    if (ready == 0 || (ready < 0 && errno == EINTR)) return std::nullopt;
    int soErr = 0;
    socklen_t len = sizeof soErr;
    if (getsockopt(st.fd, SOL_SOCKET, SO_ERROR, &soErr, &len) < 0) soErr = errno;
    int s = st.fd;
    st.fd = -1;
    (void)epoll_ctl(st.ep, EPOLL_CTL_DEL, s, nullptr);
    if (soErr == 0) {
      sockaddr_storage peer{};
      socklen_t plen = sizeof peer;
      std::string peerText = getpeername(s, reinterpret_cast<sockaddr*>(&peer), &plen) == 0
                                 ? addressText(reinterpret_cast<const sockaddr*>(&peer))
                                 : HostPort(st.host, 0);
      return std::unique_ptr<Stream>(new TcpStream(s, std::move(peerText)));
    }
    st.lastError = OsErrorText(soErr);
    (void)close(s);
  }
  if (std::unique_ptr<Stream> s = st.connectNext()) return s;
  if (st.fd >= 0) return std::nullopt;
  return Fail(Error::New(st.lastError));
}

// ---- The poller ----

ErrorOr<std::unique_ptr<Poller>> Poller::New() {
  int fd = epoll_create1(EPOLL_CLOEXEC);
  if (fd < 0) return Fail(Errorf("cannot make a poller: %s", OsErrorText(errno)));
  return std::unique_ptr<Poller>(new Poller(fd));
}

Poller::~Poller() { (void)close(fd_); }

Error Poller::Watch(const Pollable& p, uint64_t token, bool read, bool write) {
  epoll_event ev{};
  ev.events = (read ? EPOLLIN : 0u) | (write ? EPOLLOUT : 0u);
  ev.data.u64 = token;
  int fd = PollableAccess::fd(p);
  if (epoll_ctl(fd_, EPOLL_CTL_MOD, fd, &ev) == 0) return Error();
  if (errno == ENOENT && epoll_ctl(fd_, EPOLL_CTL_ADD, fd, &ev) == 0) return Error();
  return Error::New(OsErrorText(errno));
}

void Poller::Forget(const Pollable& p) {
  (void)epoll_ctl(fd_, EPOLL_CTL_DEL, PollableAccess::fd(p), nullptr);  // not watched: no matter
}

Error Poller::Wait(std::chrono::nanoseconds timeout, std::vector<PollEvent>& events) {
  events.clear();
  epoll_event ready[256];
  // Rounded up, so a wait for a timer never comes back just before it is due.
  int64_t ms = timeout.count() <= 0 ? 0 : (timeout.count() + 999999) / 1000000;
  if (ms > 1000 * 1000) ms = 1000 * 1000;
  int n = epoll_wait(fd_, ready, 256, static_cast<int>(ms));
  if (n < 0) {
    if (errno == EINTR) return Error();
    return Error::New(OsErrorText(errno));
  }
  events.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; i++) {
    uint32_t e = ready[i].events;
    events.push_back(PollEvent{.token = ready[i].data.u64,
                               .readable = (e & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0,
                               .writable = (e & (EPOLLOUT | EPOLLERR)) != 0,
                               .failed = (e & EPOLLERR) != 0,
                               .hungUp = (e & EPOLLHUP) != 0});
  }
  return Error();
}

}  // namespace platform
