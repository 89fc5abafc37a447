// Peak memory of the built trellan while it judges one huge ACK: a reply of 15 MiB made almost
// wholly of field separators ("MSA|AA|ID|||||..."), beside an ordinary small ACK. The program
// is forked before this process grows, so its peak (wait4's ru_maxrss, which Linux keeps
// across exec) is its own.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

[[noreturn]] void die(const char* what) {
  std::perror(what);
  std::exit(1);
}

// The built trellan beside this program's directory (build/bench/ack_memory_bench ->
// build/trellan).
std::string trellanPath() {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) die("readlink");
  std::string path(self, static_cast<size_t>(n));
  path.resize(path.rfind('/'));
  path.resize(path.rfind('/'));
  return path + "/trellan";
}

int listenLoopback(int& port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(fd, 1) != 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    die("listen");
  }
  port = ntohs(addr.sin_port);
  return fd;
}

// Waits up to 10 s for `fd` to become readable.
void awaitReadable(int fd) {
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  if (poll(&p, 1, 10000) != 1) die("waiting for trellan");
}

// One run: trellan -sample (with `extra`) against a reply of `fields` empty fields after MSA-2.
// Returns trellan's peak resident set in KiB.
long peakKiB(size_t fields, const char* extra) {
  int port = 0;
  int lfd = listenLoopback(port);
  pid_t pid = fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    std::string exe = trellanPath();
    std::string portText = std::to_string(port);
    std::vector<const char*> argv = {exe.c_str(), "-sample", "-host",
                                     "127.0.0.1", "-port",   portText.c_str()};
    if (extra != nullptr) argv.push_back(extra);
    argv.push_back(nullptr);
    execv(exe.c_str(), const_cast<char* const*>(argv.data()));
    _exit(127);
  }
  awaitReadable(lfd);
  int conn = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
  if (conn < 0) die("accept");
  std::string frame;
  char buf[4096];
  while (frame.find('\x1c') == std::string::npos) {
    awaitReadable(conn);
    ssize_t n = read(conn, buf, sizeof buf);
    if (n <= 0) die("reading the frame");
    frame.append(buf, static_cast<size_t>(n));
  }
  // MSH-10: the tenth piece of the first segment.
  std::string msh = frame.substr(1, frame.find('\r') - 1);
  size_t at = 0;
  for (int i = 0; i < 9; i++) at = msh.find('|', at) + 1;
  std::string id = msh.substr(at, msh.find('|', at) - at);
  std::string reply = "\x0bMSH|^~\\&|RCV|RFAC|SND|SFAC|20260101120000||ACK|A1|P|2.5\rMSA|AA|" + id;
  reply.append(fields, '|');
  reply += "\x1c\r";
  for (size_t sent = 0; sent < reply.size();) {
    ssize_t n = write(conn, reply.data() + sent, reply.size() - sent);
    if (n <= 0) die("writing the reply");
    sent += static_cast<size_t>(n);
  }
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) die("wait4");
  close(conn);
  close(lfd);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "trellan did not accept the ACK (status %d)\n", status);
    std::exit(1);
  }
  return usage.ru_maxrss;
}

}  // namespace

int main() {
  constexpr size_t kHuge = size_t{15} << 20;
  long small = peakKiB(0, nullptr);
  long huge = peakKiB(kHuge, nullptr);
  long hugeVerbose = peakKiB(kHuge, "-v");
  std::printf("peak RSS of trellan -sample, judging its ACK:\n");
  std::printf("  a small ACK:                          %6.1f MiB\n", small / 1024.0);
  std::printf("  a 15 MiB ACK of empty fields:         %6.1f MiB (aim: under 64 MiB)\n",
              huge / 1024.0);
  std::printf("  the same with -v (it prints 15 MiB):  %6.1f MiB\n", hugeVerbose / 1024.0);
  return 0;
}
