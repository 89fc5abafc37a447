/*
 * Runs programs under test as child processes, puts load on them over loopback and takes their
 * figures from wait4 and /proc. A Server goes from Spawn or Start, through a thread that keeps
 * reading its standard error, to Stop, which signals, reaps and joins. Once that thread runs, mu_
 * guards errText_, and reaped_ tells the thread that the child is gone. Load reads the server's
 * CPU time on either side of a generator run. Flood owns its sockets and one thread, and publishes
 * its progress through atomic counters that WaitHeldBack polls.
 */
#include "bench/bench_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

extern char** environ;

namespace trellan::bench {

using namespace std::chrono_literals;

std::string Server::Spawn(const std::string& path, const std::vector<std::string>& args) {
  int errPipe[2];
  // Both ends are close-on-exec so that no child keeps a stray copy; the dup2 action below gives
  // the server its own descriptor 2, which does stay open across exec.
  if (pipe2(errPipe, O_CLOEXEC) != 0) return "pipe failed";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
  // posix_spawn wants mutable char pointers, so the arguments are copied here; argv points into
  // these strings, and the vector must not change after argv is built.
  std::vector<std::string> all{path};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  int rc = posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent has to drop its copy of the write end, or reading errFd_ would never reach end of
  // file after the server exits.
  close(errPipe[1]);
  if (rc != 0) {
    close(errPipe[0]);
    // Marks the object as having no child, so that Stop and the destructor do nothing.
    pid_ = -1;
    return "cannot start " + path;
  }
  errFd_ = errPipe[0];
  return "";
}

std::string Server::Start(const std::string& path, const std::vector<std::string>& args) {
  if (std::string err = Spawn(path, args); !err.empty()) return err;
  std::string first;
  const Clock::time_point until = Clock::now() + 10s;
  while (first.find('\n') == std::string::npos && Clock::now() < until) {
    pollfd p{.fd = errFd_, .events = POLLIN, .revents = 0};
    // The short poll lets the loop look at the deadline again even when the server prints nothing.
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[512];
    ssize_t n = read(errFd_, buf, sizeof buf);
    if (n <= 0) break;
    first.append(buf, static_cast<size_t>(n));
  }
  size_t nl = first.find('\n');
  // One read may bring more than the first line, so what follows the newline is kept for the
  // report. No lock is needed because the drain thread does not exist yet.
  errText_ = nl == std::string::npos ? "" : first.substr(nl + 1);
  first = first.substr(0, nl);
  // Started before the line is checked: when a check below fails, the child is still running, its
  // pipe is still being emptied, and Stop or the destructor can end it as usual.
  drain_ = std::thread([this] { drain(); });
  // "listening on HOST:PORT", with " (TLS)" after it under TLS.
  constexpr std::string_view kPrefix = "listening on ";
  std::string_view line = first;
  if (line.ends_with(" (TLS)")) line.remove_suffix(6);
  size_t colon = line.rfind(':');
  if (!line.starts_with(kPrefix) || colon == std::string_view::npos) {
    return path + " did not start: " + (first.empty() ? "no first line" : first);
  }
  std::string_view digits = line.substr(colon + 1);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port_);
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    return "no port in the first line: " + first;
  }
  return "";
}

// Ends the child and returns its figures; a second call finds pid_ at -1 and returns a default
// Exit. The pipe must be read while waiting, since a server blocked on a full standard error could
// not exit.
Server::Exit Server::Stop(double* exitSeconds) {
  Exit e;
  if (pid_ <= 0) return e;
  if (!drain_.joinable()) drain_ = std::thread([this] { drain(); });  // started by Spawn alone
  kill(pid_, SIGTERM);
  const Clock::time_point signalled = Clock::now();
  rusage usage{};
  const Clock::time_point until = Clock::now() + 5s;
  pid_t got = 0;
  while ((got = wait4(pid_, &e.status, WNOHANG, &usage)) == 0 && Clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  if (exitSeconds != nullptr) {
    *exitSeconds = std::chrono::duration<double>(Clock::now() - signalled).count();
  }
  // Still running at the deadline. SIGKILL cannot be caught, so this wait may block without a
  // limit of its own.
  if (got == 0) {
    kill(pid_, SIGKILL);
    wait4(pid_, &e.status, 0, &usage);
  }
  pid_ = -1;
  // Must be set before the join: if a grandchild holds the pipe open, drain gets no end of file
  // and returns only on seeing this flag.
  reaped_ = true;
  e.maxRssKiB = usage.ru_maxrss;
  if (drain_.joinable()) drain_.join();
  // Closed only after the join, because drain polls and reads this descriptor.
  close(errFd_);
  std::lock_guard<std::mutex> lock(mu_);
  e.stderrTail = errText_;
  return e;
}

// Keeps what the server writes until it closes standard error, or until Stop has reaped it
// and nothing more comes for a second (a grandchild may still hold the pipe).
void Server::drain() {
  char buf[4096];
  Clock::time_point quietSince = Clock::now();
  for (;;) {
    pollfd p{.fd = errFd_, .events = POLLIN, .revents = 0};
    if (poll(&p, 1, 100) <= 0) {
      // The second counts from the last output, not from the reaping, so a server that was long
      // silent is let go at the next poll timeout.
      if (reaped_ && Clock::now() - quietSince > 1s) return;
      continue;
    }
    ssize_t n = read(errFd_, buf, sizeof buf);
    if (n <= 0) return;
    quietSince = Clock::now();
    std::lock_guard<std::mutex> lock(mu_);
    errText_.append(buf, static_cast<size_t>(n));
    // Trims in large steps instead of on each read: with 16000 bytes held and 500 more read, the
    // oldest 8308 go and 8192 stay.
    if (errText_.size() > 16384) errText_.erase(0, errText_.size() - 8192);
  }
}

std::filesystem::path SelfDir() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
}

std::string ToolPath(std::string_view name, const char* envName) {
  if (const char* env = std::getenv(envName); env != nullptr && *env != '\0') return env;
  std::error_code ec;
  for (const auto& dir : {SelfDir(), SelfDir().parent_path()}) {
    std::filesystem::path p = dir / name;
    if (std::filesystem::exists(p, ec)) return p.string();
  }
  // A bare name is looked up in PATH by RunToEnd, which uses execvp, but not by Spawn, which uses
  // posix_spawn.
  return std::string(name);
}

long ProcStatusKiB(pid_t pid, std::string_view key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The colon must follow the key directly, so that "Cpus_allowed" does not match the
    // "Cpus_allowed_list" line.
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
      std::string_view v = std::string_view(line).substr(key.size() + 1);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      long kib = 0;
      // Parsing stops at the space before the unit, so "VmRSS:   2048 kB" gives 2048.
      std::from_chars(v.data(), v.data() + v.size(), kib);
      return kib;
    }
  }
  return 0;
}

double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = stat.rfind(')');  // the command name may hold spaces and parentheses
  if (close == std::string::npos) return 0;
  // Skips the parenthesis and the space after it, so the rest begins at field 3.
  std::string_view rest = std::string_view(stat).substr(close + 2);
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  long ticks = 0;
  for (int field = 3; field <= 15 && !rest.empty(); ++field) {
    size_t sp = rest.find(' ');
    std::string_view value = rest.substr(0, sp);
    if (field >= 14) {
      long v = 0;
      std::from_chars(value.data(), value.data() + value.size(), v);
      ticks += v;
    }
    rest.remove_prefix(sp == std::string_view::npos ? rest.size() : sp + 1);
  }
  // With 100 ticks a second, a utime of 250 and a stime of 50 give 3.0 s.
  return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

int OpenFds(pid_t pid) {
  std::error_code ec;
  int n = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
       !ec && it != end; it.increment(ec)) {
    ++n;
  }
  return n;
}

int WaitForFds(pid_t pid, int base, int want, std::chrono::milliseconds limit) {
  const Clock::time_point until = Clock::now() + limit;
  int held = 0;
  // The count comes before the clock check, so the descriptors are counted at least once even with
  // a limit of zero.
  while ((held = OpenFds(pid) - base) < want && Clock::now() < until) {
    std::this_thread::sleep_for(50ms);
  }
  return held;
}

double MiB(long kib) { return static_cast<double>(kib) / 1024.0; }

Finished RunToEnd(const std::vector<std::string>& argv, const std::string& outPath,
                  const std::string& errPath, const std::string& inPath) {
  // Built before the fork, which leaves the child little to do before exec. The pointers refer to
  // the caller's strings.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  Finished out;
  const Clock::time_point start = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    auto openOr = [](const std::string& path, int flags) {
      return open(path.empty() ? "/dev/null" : path.c_str(), flags, 0644);
    };
    dup2(openOr(inPath, O_RDONLY), 0);
    dup2(openOr(outPath, O_WRONLY | O_CREAT | O_TRUNC), 1);
    dup2(openOr(errPath, O_WRONLY | O_CREAT | O_TRUNC), 2);
    execvp(args[0], args.data());
    // Reached only when exec fails. _exit skips the exit handlers and does not flush the stdio
    // buffers copied from the parent, which would print their text twice.
    _exit(127);
  }
  if (pid < 0) return out;
  int status = 0;
  rusage ru{};
  if (wait4(pid, &status, 0, &ru) < 0) return out;
  out.wall = std::chrono::duration<double>(Clock::now() - start).count();
  auto seconds = [](const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
  };
  out.cpu = seconds(ru.ru_utime) + seconds(ru.ru_stime);
  out.peakMiB = MiB(ru.ru_maxrss);
  // A program killed by SIGKILL (9) gives 137, as a shell would report it.
  out.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return out;
}

// Rounds to the nearest whole number for values from zero up. A comma goes in wherever a multiple
// of three digits remains: in 1234567, before indexes 1 and 4.
std::string Grouped(double value) {
  std::string digits = std::to_string(static_cast<long long>(value + 0.5));
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// Sorts its own copy, so the caller's order stays. An even count gives the upper middle value: 1,
// 2, 3, 4 gives 3. Empty input gives 0.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

rlim_t RaiseFileLimit(rlim_t want) {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_max < want) {
    rlimit raised{.rlim_cur = want, .rlim_max = want};
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) return want;  // allowed to raise the hard limit
  }
  // Never lowers the soft limit: soft 1024, hard 4096 and want 10000 give 4096, while a soft limit
  // already above want is kept.
  lim.rlim_cur = std::min(lim.rlim_max, std::max(lim.rlim_cur, want));
  (void)setrlimit(RLIMIT_NOFILE, &lim);  // the caller reports what could not be opened
  getrlimit(RLIMIT_NOFILE, &lim);
  return lim.rlim_cur;
}

bool Load(benchmark::State& state, pid_t cpuOf, const LoadOptions& options, Measured& m) {
  LoadGenerator gen(options);
  if (std::string err = gen.Connect(30s); !err.empty()) {
    state.SkipWithError(err.c_str());
    return false;
  }
  // Read after Connect, so the CPU spent on accepting the connections is not charged to the
  // answers.
  const double cpu0 = CpuSeconds(cpuOf);
  m.r = gen.Run(kRunLimit);
  const LoadResult& out = m.r;
  if (out.Answered > 0) {
    // For example, 0.5 s of CPU over 20,000 answers is 25 µs each.
    m.serverCpuUs = (CpuSeconds(cpuOf) - cpu0) / static_cast<double>(out.Answered) * 1e6;
  }
  state.SetIterationTime(out.Seconds);
  state.counters["msgs_per_s"] = out.PerSecond();
  if (!out.Error.empty()) {
    std::printf("  run incomplete: %s\n", out.Error.c_str());
    state.SkipWithError(out.Error.c_str());
    return false;
  }
  return true;
}

void StopAndCheck(Server& server, const char* name, double* exitSeconds) {
  Server::Exit e = server.Stop(exitSeconds);
  if (WIFEXITED(e.status) && WEXITSTATUS(e.status) == 0) return;
  std::string_view tail = e.stderrTail;
  // Keeps the end of the text, where the reason for a bad exit is likeliest to stand.
  if (tail.size() > 2000) tail.remove_prefix(tail.size() - 2000);
  std::printf("  %s did not exit 0 after SIGTERM (wait status %d); standard error ends:\n%.*s\n",
              name, e.status, static_cast<int>(tail.size()), tail.data());
}

std::string AnswersChecked(const LoadResult& r) {
  return r.Wrong == 0 ? "every answer AA with its control ID"
                      : std::to_string(r.Wrong) + " answers WRONG";
}

int DialNonBlocking(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Connects while the socket still blocks, so a returned descriptor is already connected;
  // O_NONBLOCK is set only afterwards.
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  int one = 1;
  (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  (void)fcntl(fd, F_SETFL, O_NONBLOCK);
  return fd;
}

double NewcomerSeconds(int port, const std::string& frame) {
  const Clock::time_point t0 = Clock::now();
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  double seconds = -1;
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size())) {
    char buf[4096];
    while (Clock::now() - t0 < 10s) {
      pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
      if (poll(&p, 1, 100) <= 0) continue;
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      // The end marker is a single byte, so it cannot be split between reads and each chunk can be
      // searched alone.
      if (std::memchr(buf, '\x1c', static_cast<size_t>(n)) != nullptr) {
        seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        break;
      }
    }
  }
  if (fd >= 0) close(fd);
  return seconds;
}

Flood::Flood(int port, int clients, std::string block, bool read) : block_(std::move(block)) {
  for (int i = 0; i < clients; ++i) {
    int fd = DialNonBlocking(port);
    if (fd < 0) {
      error_ = "cannot connect a flooding client";
      return;
    }
    fds_.push_back(fd);
  }
  // Started last: fds_ and block_ do not change from here on, so run reads them without a lock.
  // After a failed connect there is no thread, only error_ and the sockets opened so far.
  thread_ = std::thread([this, read] { run(read); });
}

// The sockets may be closed only after the join, as the thread would otherwise use closed
// descriptors.
Flood::~Flood() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  for (int fd : fds_) close(fd);
}

uint64_t Flood::WaitHeldBack(Clock::time_point since, std::chrono::milliseconds quiet,
                             std::chrono::milliseconds cap, pid_t server) const {
  uint64_t last = 0;
  double cpu = server > 0 ? CpuSeconds(server) : 0;
  Clock::time_point still = Clock::now();
  while (Clock::now() - still < quiet && Clock::now() - since < cap) {
    std::this_thread::sleep_for(100ms);
    const double cpuNow = server > 0 ? CpuSeconds(server) : 0;
    // CPU time is compared with its value at the last reset, not at the last poll, so slow work
    // adds up: 0.02 s in each of two polls restarts the quiet period.
    if (bytesSent() != last || cpuNow - cpu >= 0.03) {
      last = bytesSent();
      cpu = cpuNow;
      still = Clock::now();
    }
  }
  return last;
}

void Flood::run(bool read) {
  int ep = epoll_create1(EPOLL_CLOEXEC);
  std::vector<size_t> at(fds_.size(), 0);
  for (size_t i = 0; i < fds_.size(); ++i) {
    // Level-triggered: a client whose socket buffer is full is not reported writable, so held-back
    // clients let the loop sleep. The stored index finds both the descriptor and its offset in
    // `at`.
    epoll_event ev{.events = EPOLLOUT | (read ? EPOLLIN : 0u), .data = {.u64 = i}};
    epoll_ctl(ep, EPOLL_CTL_ADD, fds_[i], &ev);
  }
  std::vector<char> buf(1 << 16);
  epoll_event ready[128];
  while (!stop_) {
    // The 10 ms timeout bounds how long a set stop_ goes unnoticed when no socket is ready.
    int n = epoll_wait(ep, ready, 128, 10);
    for (int k = 0; k < n; ++k) {
      size_t i = ready[k].data.u64;
      if ((ready[k].events & EPOLLIN) != 0) {
        ssize_t got = recv(fds_[i], buf.data(), buf.size(), 0);
        if (got > 0) {
          answers_ += static_cast<uint64_t>(std::count(buf.data(), buf.data() + got, '\x1c'));
        } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
          // A closed connection would be reported ready for ever, so it leaves the epoll set; the
          // destructor still closes the descriptor.
          epoll_ctl(ep, EPOLL_CTL_DEL, fds_[i], nullptr);
        }
      }
      if ((ready[k].events & EPOLLOUT) != 0) {
        ssize_t put = send(fds_[i], block_.data() + at[i], block_.size() - at[i], MSG_NOSIGNAL);
        if (put > 0) {
          sent_ += static_cast<uint64_t>(put);
          // A partial write resumes where it stopped, which keeps the frames whole. With a block
          // of 1000 bytes, 600 written from offset 0 leave 600, and the next 400 wrap it to 0.
          at[i] = (at[i] + static_cast<size_t>(put)) % block_.size();
        } else if (put < 0 && errno != EAGAIN && errno != EINTR) {
          epoll_ctl(ep, EPOLL_CTL_DEL, fds_[i], nullptr);
        }
      }
    }
  }
  close(ep);
}

}  // namespace trellan::bench
