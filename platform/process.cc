/*
 * Sets up state that belongs to the whole process, not to a thread: standard descriptors, two
 * signal dispositions and the open-file limit.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "platform/os.h"
#include "platform/text.h"

namespace platform {

Error OpenStandardStreams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor, this one as those below it are open; moved there if not.
    int got = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (got < 0) return Errorf("cannot open /dev/null: %v", OsErrorText(errno));
    if (got != fd) {
      int moved = dup2(got, fd);
      // Saved first, because close may overwrite errno.
      int err = errno;
      (void)close(got);
      if (moved < 0) return Errorf("cannot open /dev/null: %v", OsErrorText(err));
    }
  }
  return Error();
}

void IgnoreBrokenPipe() { (void)signal(SIGPIPE, SIG_IGN); }

void IgnoreFileSizeLimitSignal() { (void)signal(SIGXFSZ, SIG_IGN); }

int64_t RaiseOpenFileLimit() {
  rlimit lim{};
  // -1 means the limit could not even be read.
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return -1;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  // Infinity needs its own case: on Linux it has all bits set, and the cast would turn it into -1,
  // the failure result.
  return lim.rlim_cur == RLIM_INFINITY ? INT64_MAX : static_cast<int64_t>(lim.rlim_cur);
}

}  // namespace platform
