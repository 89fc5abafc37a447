// The stop signals through a signalfd.

#include "platform/stop_signals.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>

#include "platform/os.h"
#include "platform/text.h"

namespace platform {

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

}  // namespace

ErrorOr<std::unique_ptr<StopSignals>> StopSignals::New() {
  sigset_t set, before;
  sigemptyset(&set);
  for (int sig : kSignals) sigaddset(&set, sig);
  if (int rc = pthread_sigmask(SIG_BLOCK, &set, &before); rc != 0) {
    return Fail(Errorf("cannot block the stop signals: %s", OsErrorText(rc)));
  }
  unsigned blocked = 0;
  for (size_t i = 0; i < std::size(kSignals); i++) {
    if (sigismember(&before, kSignals[i]) == 1) blocked |= 1u << i;
  }
  int fd = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd < 0) {
    Error err = Errorf("cannot watch the stop signals: %s", OsErrorText(errno));
    std::unique_ptr<StopSignals> undo(new StopSignals(-1, blocked));  // restores the mask
    return Fail(err);
  }
  return std::unique_ptr<StopSignals>(new StopSignals(fd, blocked));
}

StopSignals::~StopSignals() {
  if (fd_ >= 0) {
    while (!Take().empty()) {
    }  // taken here, so none that came late ends the process once unblocked
    (void)close(fd_);
  }
  sigset_t set;
  sigemptyset(&set);
  for (size_t i = 0; i < std::size(kSignals); i++) {
    if ((blockedBefore_ & (1u << i)) == 0) sigaddset(&set, kSignals[i]);
  }
  (void)pthread_sigmask(SIG_UNBLOCK, &set, nullptr);  // cannot fail with a valid set
}

std::string StopSignals::Take() {
  signalfd_siginfo info{};
  for (;;) {
    ssize_t n = read(fd_, &info, sizeof info);
    if (n == static_cast<ssize_t>(sizeof info)) break;
    if (n < 0 && errno == EINTR) continue;
    return "";
  }
  switch (info.ssi_signo) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      return Sprintf("signal %d", static_cast<int64_t>(info.ssi_signo));
  }
}

}  // namespace platform
