#pragma once

// A descriptor to hand to code that reads standard input: a regular file in memory holding
// given bytes (as `< file` gives), or the reading end of a pipe that a thread fills (as
// `cat file |` gives). Closed, and the thread joined, when the object goes.

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace testkit {

class InputFd {
 public:
  enum class Kind { kFile, kPipe };

  explicit InputFd(std::string data, Kind kind = Kind::kFile) : data_(std::move(data)) {
    if (kind == Kind::kFile) {
      fd_ = ::memfd_create("stdin", MFD_CLOEXEC);
      if (fd_ >= 0) {
        writeAll(fd_);
        ::lseek(fd_, 0, SEEK_SET);
      }
      return;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    fd_ = fds[0];
    writer_ = std::thread([this, w = fds[1]] {
      // A reader that stops early makes the write fail with EPIPE, not end the process.
      sigset_t pipeSignal;
      sigemptyset(&pipeSignal);
      sigaddset(&pipeSignal, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
      writeAll(w);
      ::close(w);
    });
  }
  ~InputFd() {
    // A reader that stopped early leaves the writer blocked: closing the reading end frees it.
    if (fd_ >= 0) ::close(fd_);
    if (writer_.joinable()) writer_.join();
  }
  InputFd(const InputFd&) = delete;
  InputFd& operator=(const InputFd&) = delete;

  int fd() const { return fd_; }

 private:
  void writeAll(int to) const {
    size_t done = 0;
    while (done < data_.size()) {
      ssize_t n = ::write(to, data_.data() + done, data_.size() - done);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }

  std::string data_;
  int fd_ = -1;
  std::thread writer_;
};

}  // namespace testkit
