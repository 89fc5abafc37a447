#pragma once

// A port on 127.0.0.1 held for as long as this object lives, so that no other socket (another
// test's listener, or the very connect under test joining itself) can take it in the meantime.
// A connect to it is refused; after Listen, it waits in a backlog that nobody accepts from.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testkit {

class HeldPort {
 public:
  HeldPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port_ = ntohs(a.sin_port);
    }
  }
  ~HeldPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;

  // 0 when no port could be held.
  int port() const { return port_; }

  // Takes connects into a backlog of `backlog` from now on, never accepted. False on failure.
  bool Listen(int backlog) { return fd_ >= 0 && ::listen(fd_, backlog) == 0; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace testkit
