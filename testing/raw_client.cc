/*
 * Gives tests a bare TCP client on loopback and a port where connects hang. RawClient connects in
 * its constructor and marks a failed or closed connection with fd_ at -1, which Read, Close and
 * Reset check. UnansweredPort fills a listener's queue with clients of its own and holds them
 * until it is destroyed.
 */
#include "testing/raw_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace testkit {
namespace {

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

}  // namespace

RawClient::RawClient(int port) {
  // Non-blocking just for the connect, so that it can be given up after 5 s; afterwards the flags
  // are cleared and the socket timeouts bound the calls.
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd_ < 0) return;
  sockaddr_in a = loopback(port);
  bool connected = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (!connected && errno == EINPROGRESS) {
    pollfd p{.fd = fd_, .events = POLLOUT, .revents = 0};
    int err = 0;
    socklen_t len = sizeof err;
    // A socket turns writable when a connect fails as well, so SO_ERROR has to tell the two apart.
    connected = ::poll(&p, 1, 5000) == 1 &&
                ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
  }
  if (!connected) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  ::fcntl(fd_, F_SETFL, 0);
  timeval five{.tv_sec = 5, .tv_usec = 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &five, sizeof five);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &five, sizeof five);
}

RawClient::~RawClient() {
  if (fd_ >= 0) ::close(fd_);
}

// send may take part of the data, so this loops over the rest. A full send buffer that does not
// move for 5 s gives false.
bool RawClient::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void RawClient::ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

// n is a total since the connection began: after Read(10), Read(25) waits for 15 more bytes. The
// result may be longer than n, or shorter at the limit or the end of the stream. The reference is
// to got_, which later calls extend.
const std::string& RawClient::Read(size_t n, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (fd_ >= 0 && got_.size() < n && !ended_) {
    // Rounded up, so that a remaining 0.4 ms becomes a 1 ms wait and does not end the loop early.
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[65536];
    ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
    if (r <= 0) {
      ended_ = true;
      break;
    }
    got_.append(buf, static_cast<size_t>(r));
  }
  return got_;
}

void RawClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  // Keeps the destructor from closing the same number twice, when it may already belong to another
  // descriptor.
  fd_ = -1;
}

void RawClient::Reset() {
  if (fd_ < 0) return;
  // A zero linger time makes close abort the connection with RST.
  linger l{.l_onoff = 1, .l_linger = 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd_);
  fd_ = -1;
}

UnansweredPort::UnansweredPort() {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(0);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
  if (::listen(listenFd_, 0) != 0) return;
  socklen_t len = sizeof a;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
  // Fill the queue until a connect hangs.
  for (int i = 0; i < 16; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    clients_.push_back(fd);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) continue;
    pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
    // No answer within 200 ms means the queue is full and Linux is dropping new connects. port_ is
    // set only at that point.
    if (::poll(&p, 1, 200) == 0) {
      port_ = ntohs(a.sin_port);
      return;
    }
  }
}

UnansweredPort::~UnansweredPort() {
  // Open until now because these connections are what keeps the queue full.
  for (int fd : clients_) ::close(fd);
  if (listenFd_ >= 0) ::close(listenFd_);
}

}  // namespace testkit
