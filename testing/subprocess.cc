/*
 * Spawns a program with pipes as its standard streams and serves all of them from one poll loop in
 * the calling thread, so that neither side can stall the other on a full pipe. RunProcess feeds
 * the input and gathers output until both output pipes have ended or the deadline passes. It then
 * hands the pid to ReapBy, which collects the exit status against the same deadline. A descriptor
 * becomes -1 once closed, and that value is what takes a stream out of the polling.
 */
#include "testing/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace testkit {
namespace {

// Leaves -1 behind, so a second call does nothing; the cleanup after the poll loop relies on this.
void closeFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// A write to the child's input. A child that stops reading fails it with EPIPE; the SIGPIPE the
// write raises as well is taken here, so that it never ends the test process.
ssize_t writeInput(int fd, const char* data, size_t size) {
  sigset_t pipeSignal, old;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  // The SIGPIPE of a failed write goes to the writing thread, so blocking it in this thread keeps
  // it pending until it is taken below.
  pthread_sigmask(SIG_BLOCK, &pipeSignal, &old);
  ssize_t w = write(fd, data, size);
  const int saved = errno;
  if (w < 0 && saved == EPIPE) {
    // A zero timeout: takes the signal if it is pending and does not wait when it is not, as when
    // the process ignores SIGPIPE.
    timespec now{};
    (void)sigtimedwait(&pipeSignal, nullptr, &now);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return w;
}

}  // namespace

ProcessResult RunProcess(const std::vector<std::string>& argv, const std::string& input,
                         std::chrono::milliseconds limit, bool closeStdout) {
  return RunProcess(argv, input, limit, ProcessOptions{.closeStdout = closeStdout});
}

ProcessResult RunProcess(const std::vector<std::string>& argv, const std::string& input,
                         std::chrono::milliseconds limit, const ProcessOptions& options) {
  const bool closeStdout = options.closeStdout;
  ProcessResult result;
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0) return result;
  if (pipe2(out, O_CLOEXEC) != 0) return result;
  if (pipe2(err, O_CLOEXEC) != 0) return result;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // File actions run in the order they were added, so these closes undo the dup2 calls above.
  for (int fd : options.closed) posix_spawn_file_actions_addclose(&actions, fd);
  // The child gets the default action for SIGPIPE whatever the test process has set.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // While this process held out[1] or err[1], the reads would never see the end of the output;
  // holding in[0] would keep writes from failing with EPIPE.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  int inFd = in[1], outFd = out[0], errFd = err[0];
  if (rc != 0) {
    closeFd(inFd), closeFd(outFd), closeFd(errFd);
    return result;
  }
  if (closeStdout) closeFd(outFd);
  // A blocking write could wait for a program that is itself waiting for its output to be read.
  fcntl(inFd, F_SETFL, O_NONBLOCK);
  if (options.addressSpace != 0) {
    // Before any input is written, so that the program has done nothing large yet.
    rlimit as{.rlim_cur = options.addressSpace, .rlim_max = options.addressSpace};
    if (prlimit(pid, RLIMIT_AS, &as, nullptr) != 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      closeFd(inFd), closeFd(outFd), closeFd(errFd);
      return result;
    }
  }
  std::chrono::steady_clock::time_point signalled{}, lastOutput{};

  auto deadline = std::chrono::steady_clock::now() + limit;
  size_t written = 0;
  if (input.empty()) closeFd(inFd);
  while (outFd >= 0 || errFd >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      result.timedOut = true;
      break;
    }
    pollfd fds[3];
    int n = 0;
    if (outFd >= 0) fds[n++] = {outFd, POLLIN, 0};
    if (errFd >= 0) fds[n++] = {errFd, POLLIN, 0};
    if (inFd >= 0) fds[n++] = {inFd, POLLOUT, 0};
    int wait = static_cast<int>(left.count());
    // The hook is asked only after poll returns, so a silent program must not hold poll longer:
    // with 3000 ms left the wait is 10, with 4 ms left it stays 4.
    if (options.signalWhen && wait > 10) wait = 10;
    if (poll(fds, static_cast<nfds_t>(n), wait) < 0 && errno != EINTR) break;
    for (int i = 0; i < n; i++) {
      // Tests for more than POLLIN because a closed far end may show as POLLHUP alone; the read
      // then returns 0 and ends the stream.
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == inFd) {
        ssize_t w = writeInput(inFd, input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        // EAGAIN leaves the rest for a later round. Other errors count the rest as written, so
        // that the next line closes the pipe.
        if (w < 0 && errno != EAGAIN) written = input.size();
        if (written == input.size()) closeFd(inFd);
        continue;
      }
      char buf[65536];
      ssize_t r = read(fds[i].fd, buf, sizeof buf);
      if (r > 0) {
        (fds[i].fd == outFd ? result.out : result.err).append(buf, static_cast<size_t>(r));
        lastOutput = std::chrono::steady_clock::now();
      } else if (r == 0 || errno != EINTR) {
        closeFd(fds[i].fd == outFd ? outFd : errFd);
      }
    }
    if (options.signalWhen) {
      if (int sig = options.signalWhen(result.out, result.err); sig != 0) {
        kill(pid, sig);
        signalled = std::chrono::steady_clock::now();
      }
    }
  }
  // The input must be closed before the wait below: a program still reading it would otherwise
  // never see its end.
  closeFd(inFd), closeFd(outFd), closeFd(errFd);
  // Both pipes can end before the program does (a program started without them): wait for it
  // within the limit too.
  Reaped reaped = ReapBy(pid, deadline);
  result.status = reaped.status;
  result.timedOut = result.timedOut || reaped.killed;
  if (signalled != std::chrono::steady_clock::time_point{} && lastOutput > signalled) {
    result.afterSignal = lastOutput - signalled;
  }
  return result;
}

// Polls each millisecond, as waitpid has no timeout. A child that has already ended is found by
// the first call, even past the deadline, and does not count as killed. If waitpid fails for good,
// status stays -1.
Reaped ReapBy(pid_t pid, std::chrono::steady_clock::time_point deadline) {
  Reaped out;
  int status = 0;
  for (;;) {
    pid_t got = waitpid(pid, &status, WNOHANG);
    if (got == pid) break;
    if (got < 0 && errno != EINTR) return out;
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      out.killed = true;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    usleep(1000);
  }
  if (WIFEXITED(status)) {
    // An exit with code 3 gives 3; an end by SIGKILL, signal 9, gives 137.
    out.status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    out.status = 128 + WTERMSIG(status);
  }
  return out;
}

}  // namespace testkit
