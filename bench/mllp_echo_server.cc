// mllp_echo_server: the floor for the listener benchmark. It answers every MLLP frame with one
// fixed, ACK-sized frame and does nothing else: no parsing, no ACK building, no output per
// message. Whatever a real listener does per message costs on top of this.
//
//   mllp_echo_server [-host 127.0.0.1] [-port 0]
//
// Like trellan-listener, its first line on standard error is "listening on HOST:PORT". One
// thread, epoll, non-blocking sockets; SIGTERM or SIGINT stop it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>

namespace {

// What a small AA looks like on the wire; its content is never read by the benchmark.
constexpr std::string_view kAck =
    "\x0bMSH|^~\\&|ECHO|ECHO|LOAD|BENCH|20260101120000||ACK^A01^ACK|E0000000000000001|P|2.5\r"
    "MSA|AA|C00000-000000000\r\x1c\r";

volatile sig_atomic_t stopping = 0;
void onStop(int) { stopping = 1; }

// One accepted connection: the frames it is owed beyond what the socket took.
struct Peer {
  std::string pending;   // bytes of ACKs not yet written
  bool wantOut = false;  // the epoll set asks for room to write
};

// Writes what it can of `peer.pending`; false when the connection is broken.
bool flush(int fd, Peer& peer) {
  size_t done = 0;
  while (done < peer.pending.size()) {
    ssize_t n = send(fd, peer.pending.data() + done, peer.pending.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      break;
    } else {
      return false;
    }
  }
  peer.pending.erase(0, done);
  return true;
}

int usage() {
  std::fputs("usage: mllp_echo_server [-host ADDRESS] [-port N]\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    std::string_view flag = argv[i];
    if (i + 1 >= argc) return usage();
    std::string_view value = argv[++i];
    if (flag == "-host") {
      host = value;
    } else if (flag == "-port") {
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
      if (ec != std::errc() || p != value.data() + value.size() || port < 0 || port > 65535) {
        return usage();
      }
    } else {
      return usage();
    }
  }

  signal(SIGPIPE, SIG_IGN);
  struct sigaction stop{};
  stop.sa_handler = onStop;
  sigaction(SIGTERM, &stop, nullptr);
  sigaction(SIGINT, &stop, nullptr);

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    std::fprintf(stderr, "mllp_echo_server: %s is not an IPv4 address\n", host.c_str());
    return 2;
  }
  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (lfd < 0 || bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(lfd, 4096) != 0) {
    std::fprintf(stderr, "mllp_echo_server: cannot listen on %s:%d: %s\n", host.c_str(), port,
                 std::strerror(errno));
    return 2;
  }
  socklen_t len = sizeof addr;
  getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::fprintf(stderr, "listening on %s:%d\n", host.c_str(), ntohs(addr.sin_port));
  std::fflush(stderr);

  int ep = epoll_create1(EPOLL_CLOEXEC);
  epoll_event lev{.events = EPOLLIN, .data = {.fd = lfd}};
  epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &lev);
  std::unordered_map<int, Peer> peers;
  static char buf[256 * 1024];
  epoll_event events[256];
  while (!stopping) {
    int n = epoll_wait(ep, events, 256, 200);
    for (int e = 0; e < n; ++e) {
      int fd = events[e].data.fd;
      if (fd == lfd) {
        for (;;) {
          int cfd = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (cfd < 0) break;
          setsockopt(cfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          epoll_event cev{.events = EPOLLIN, .data = {.fd = cfd}};
          epoll_ctl(ep, EPOLL_CTL_ADD, cfd, &cev);
          peers[cfd];
        }
        continue;
      }
      Peer& peer = peers[fd];
      bool alive = true;
      if (events[e].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
        ssize_t got = recv(fd, buf, sizeof buf, 0);
        if (got > 0) {
          // A frame ends at FS; the CR after it and any bytes between frames are not looked at.
          for (const char* p = buf; p < buf + got;) {
            const void* fs = std::memchr(p, '\x1c', static_cast<size_t>(buf + got - p));
            if (fs == nullptr) break;
            peer.pending.append(kAck);
            p = static_cast<const char*>(fs) + 1;
          }
        } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
          alive = false;
        }
      }
      if (alive && !peer.pending.empty()) alive = flush(fd, peer);
      if (!alive) {
        close(fd);  // also leaves the epoll set
        peers.erase(fd);
        continue;
      }
      // Ask to hear of room to write only while ACKs wait.
      if (peer.wantOut == peer.pending.empty()) {
        peer.wantOut = !peer.pending.empty();
        epoll_event cev{.events = EPOLLIN | (peer.wantOut ? EPOLLOUT : 0u), .data = {.fd = fd}};
        epoll_ctl(ep, EPOLL_CTL_MOD, fd, &cev);
      }
    }
  }
  for (auto& [fd, peer] : peers) close(fd);
  close(lfd);
  close(ep);
  return 0;
}
