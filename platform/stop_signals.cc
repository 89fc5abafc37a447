// The stop signals through a handler that writes each signal's number into a pipe: the pipe
// is what waits and the poller watch, an atomic is what Stopped reads.

#include "platform/stop_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <ctime>

#include "platform/os.h"
#include "platform/pollable_access.h"
#include "platform/text.h"

namespace platform {

namespace {

// The one list of the stop signals.
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Shared with the handler, which can reach nothing else: lock-free atomics only, set by the
// object that holds the signals.
std::atomic<int> heldWrite{-1};       // the holder's pipe; -1: none holds them
std::atomic<bool> secondEnds{false};  // the holder's Second::kEnds
std::atomic<bool> stopped{false};     // a held signal has come
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

struct sigaction before[std::size(kSignals)];  // the actions the holder replaced

void setDefault(int sig) {
  struct sigaction sa{};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  (void)sigaction(sig, &sa, nullptr);  // cannot fail for these signals
}

// Runs with all three signals blocked, so two of them never race in here.
void onStopSignal(int sig) {
  int savedErrno = errno;
  int fd = heldWrite.load();
  if (fd < 0) {
    // Let go in the meantime: end the way the signal would have ended the process.
    setDefault(sig);
    (void)raise(sig);
    errno = savedErrno;
    return;
  }
  if (secondEnds.load()) {
    for (int s : kSignals) setDefault(s);
  }
  stopped.store(true);
  char byte = static_cast<char>(sig);
  (void)!write(fd, &byte, 1);  // a full pipe has stop signals enough in it already
  errno = savedErrno;
}

}  // namespace

ErrorOr<std::unique_ptr<StopSignals>> StopSignals::New(Second second) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    return Fail(Errorf("cannot catch stop signals: %v", OsErrorText(errno)));
  }
  return std::unique_ptr<StopSignals>(new StopSignals(fds[0], fds[1], second));
}

StopSignals::~StopSignals() {
  if (held_) {
    for (size_t i = 0; i < std::size(kSignals); i++)
      (void)sigaction(kSignals[i], &before[i], nullptr);
    heldWrite.store(-1);
    stopped.store(false);
  }
  (void)close(readFd_);  // nothing useful to do about a failed close
  (void)close(writeFd_);
}

void StopSignals::Hold() {
  if (held_.exchange(true)) return;
  stopped.store(false);
  secondEnds.store(second_ == Second::kEnds);
  heldWrite.store(writeFd_);
  struct sigaction sa{};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  for (int s : kSignals) sigaddset(&sa.sa_mask, s);
  // No SA_RESTART where the first signal ends the waiting: a blocking call it interrupts
  // should notice. A loop that takes every signal has its blocking calls go on.
  sa.sa_flags = second_ == Second::kIsTaken ? SA_RESTART : 0;
  for (size_t i = 0; i < std::size(kSignals); i++) {
    (void)sigaction(kSignals[i], &sa, &before[i]);  // cannot fail for these signals
  }
}

bool StopSignals::Stopped() const { return held_.load() && stopped.load(); }

std::string StopSignals::Take() {
  unsigned char sig = 0;
  for (;;) {
    ssize_t n = read(readFd_, &sig, 1);
    if (n == 1) break;
    if (n < 0 && errno == EINTR) continue;
    return "";
  }
  switch (sig) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      return Sprintf("signal %d", static_cast<int64_t>(sig));
  }
}

void SleepUntil(MonoTime t, const StopSignals* stop, const Clock& clock) {
  // ppoll takes a span: measure it again on the clock after every return.
  // Without stop signals poll skips the descriptor of -1.
  pollfd p{.fd = stop != nullptr ? PollableAccess::fd(*stop) : -1, .events = POLLIN, .revents = 0};
  for (;;) {
    if (stop != nullptr && stop->Stopped()) return;
    auto left = t - clock.Now();
    if (left <= MonoTime::duration::zero()) return;
    // At most a day per call: the loop goes on, and no span is too large for the kernel.
    auto ns = std::min<int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(left).count(),
                                int64_t{86400} * 1000000000);
    timespec ts{.tv_sec = static_cast<time_t>(ns / 1000000000),
                .tv_nsec = static_cast<long>(ns % 1000000000)};
    if (ppoll(&p, 1, &ts, nullptr) > 0) return;
  }
}

}  // namespace platform
