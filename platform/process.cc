#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/os.h"
#include "platform/text.h"

namespace platform {

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Shared with the signal handler: lock-free atomics and descriptors only.
std::atomic<bool> held{false};
std::atomic<bool> stopped{false};
std::atomic<int> stopRead{-1};
std::atomic<int> stopWrite{-1};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

void setDefault(int sig) {
  struct sigaction sa{};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  (void)sigaction(sig, &sa, nullptr);  // cannot fail for these signals
}

// Runs with all three signals blocked, so two of them never race in here.
void onStopSignal(int sig) {
  int savedErrno = errno;
  for (int s : kStopSignals) setDefault(s);
  if (!held.load()) {
    // Nothing can have been sent yet: end the way the signal would have ended the process.
    // The signal is blocked until the handler returns, and then acts by default.
    (void)raise(sig);
    errno = savedErrno;
    return;
  }
  stopped.store(true);
  char byte = 1;
  (void)!write(stopWrite.load(), &byte, 1);  // one byte keeps the pipe readable for good
  errno = savedErrno;
}

}  // namespace

Error OpenStandardStreams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor, this one as those below it are open; moved there if not.
    int got = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (got < 0) return Errorf("cannot open /dev/null: %v", OsErrorText(errno));
    if (got != fd) {
      int moved = dup2(got, fd);
      int err = errno;
      (void)close(got);
      if (moved < 0) return Errorf("cannot open /dev/null: %v", OsErrorText(err));
    }
  }
  return Error();
}

void IgnoreBrokenPipe() { (void)signal(SIGPIPE, SIG_IGN); }

void IgnoreFileSizeLimitSignal() { (void)signal(SIGXFSZ, SIG_IGN); }

Error CatchStopSignals() {
  if (stopRead.load() >= 0) return Error();
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    return Errorf("cannot catch stop signals: %v", OsErrorText(errno));
  }
  stopRead.store(fds[0]);
  stopWrite.store(fds[1]);
  struct sigaction sa{};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  for (int s : kStopSignals) sigaddset(&sa.sa_mask, s);
  // No SA_RESTART: a blocking call the handler interrupts should notice.
  for (int s : kStopSignals) {
    if (sigaction(s, &sa, nullptr) != 0)
      return Errorf("cannot catch stop signals: %v", OsErrorText(errno));
  }
  return Error();
}

void HoldStopSignals() { held.store(true); }

bool StopSignalsHeld() { return held.load(); }

bool StopRequested() { return stopped.load(); }

int StopFd() { return stopRead.load(); }

void SleepUntil(std::chrono::steady_clock::time_point t) {
  using std::chrono::steady_clock;
  // One way to sleep, with or without the handler (poll skips a descriptor of -1). ppoll takes
  // a span on the same monotonic clock: measure it again after every early return.
  pollfd p{.fd = StopFd(), .events = POLLIN, .revents = 0};
  for (;;) {
    if (StopRequested()) return;
    auto left = t - steady_clock::now();
    if (left <= steady_clock::duration::zero()) return;
    // At most a day per call: the loop goes on, and no span is too large for the kernel.
    auto ns = std::min<int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(left).count(),
                                int64_t{86400} * 1000000000);
    timespec ts{.tv_sec = static_cast<time_t>(ns / 1000000000),
                .tv_nsec = static_cast<long>(ns % 1000000000)};
    if (ppoll(&p, 1, &ts, nullptr) > 0) return;
  }
}

int64_t RaiseOpenFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return -1;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  return lim.rlim_cur == RLIM_INFINITY ? INT64_MAX : static_cast<int64_t>(lim.rlim_cur);
}

}  // namespace platform
