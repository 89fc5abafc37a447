// The stop signals through a signalfd.

#include "platform/stop_signals.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/text.h"

namespace platform {

namespace {

std::string systemText(int errnum) {
  char buf[256];
  std::string s = strerror_r(errnum, buf, sizeof buf);  // GNU form: may not use buf
  if (s.size() >= 2 && s[0] >= 'A' && s[0] <= 'Z' && !(s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

}  // namespace

ErrorOr<std::unique_ptr<StopSignals>> StopSignals::New() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  if (int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
    return Fail(Errorf("cannot block the stop signals: %s", systemText(rc)));
  }
  int fd = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd < 0) return Fail(Errorf("cannot watch the stop signals: %s", systemText(errno)));
  return std::unique_ptr<StopSignals>(new StopSignals(fd));
}

StopSignals::~StopSignals() { (void)close(fd_); }

std::string StopSignals::Take() {
  signalfd_siginfo info{};
  for (;;) {
    ssize_t n = read(fd_, &info, sizeof info);
    if (n == static_cast<ssize_t>(sizeof info)) break;
    if (n < 0 && errno == EINTR) continue;
    return "";
  }
  switch (info.ssi_signo) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return Sprintf("signal %d", static_cast<int64_t>(info.ssi_signo));
  }
}

}  // namespace platform
