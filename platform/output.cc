// The outputs: at once into a stream, at once into a descriptor that never waits on a reader,
// and through a thread of its own into one that may.

#include "platform/output.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

namespace platform {

namespace {

int64_t lineCount(std::string_view s) { return std::count(s.begin(), s.end(), '\n'); }

// A test's stream, written at once.
class StreamOutput final : public Output {
 public:
  explicit StreamOutput(std::ostream& os) : os_(os) {}
  void Write(std::string_view text) override {
    os_.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  size_t Pending() const override { return 0; }
  bool Drain(TimePoint) override {
    os_.flush();
    return true;
  }
  int64_t GiveUp() override { return 0; }

 private:
  std::ostream& os_;
};

// Writes all of `text` to `fd`, waiting as long as it takes; returns how much was written
// before a failure.
size_t writeAll(int fd, std::string_view text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Someone else made the shared open file non-blocking: wait for room instead.
      pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
      (void)poll(&p, 1, 100);
    } else {
      break;
    }
  }
  return done;
}

// A regular file or /dev/null: a write there finishes without a reader.
class DirectOutput final : public Output {
 public:
  explicit DirectOutput(int fd) : fd_(fd) {}
  void Write(std::string_view text) override {
    if (failed_) {
      lost_ += lineCount(text);
      return;
    }
    size_t done = writeAll(fd_, text);
    if (done < text.size()) {
      failed_ = true;
      lost_ += lineCount(text.substr(done));
    }
  }
  size_t Pending() const override { return 0; }
  bool Drain(TimePoint) override { return !failed_; }
  int64_t GiveUp() override { return lost_; }

 private:
  int fd_;
  bool failed_ = false;
  int64_t lost_ = 0;
};

// A pipe, a terminal, a socket: the writing is done by a thread, and the caller never waits.
class ThreadOutput final : public Output {
 public:
  explicit ThreadOutput(int fd) : state_(std::make_shared<State>()) { state_->fd = fd; }

  // False when no thread could be started.
  bool Start() {
    try {
      thread_ = std::thread(run, state_);
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }

  ~ThreadOutput() override {
    if (!thread_.joinable()) return;
    bool writing = false;
    {
      std::lock_guard<std::mutex> lock(state_->mu);
      state_->closing = true;
      state_->queued.clear();
      writing = state_->done < state_->inFlight.size();
    }
    state_->wake.notify_one();
    // A write that waits on a reader may never end: the thread is left to finish it alone
    // (it holds the state) and then ends without writing more.
    if (writing) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }

  void Write(std::string_view text) override {
    if (text.empty()) return;
    bool wake = false;
    {
      std::lock_guard<std::mutex> lock(state_->mu);
      if (state_->failed || state_->abandoned) {
        state_->lost += lineCount(text);
        return;
      }
      wake = state_->queued.empty();
      state_->queued.append(text);
    }
    if (wake) state_->wake.notify_one();
  }

  size_t Pending() const override {
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->pending();
  }

  bool Drain(TimePoint deadline) override {
    std::unique_lock<std::mutex> lock(state_->mu);
    state_->drained.wait_until(lock, deadline, [&] { return state_->pending() == 0; });
    return state_->pending() == 0 && !state_->failed;
  }

  int64_t GiveUp() override {
    // How long a write under way may still take to say how much it wrote: one to a reader that
    // reads ends at once, one to a reader that does not may never.
    constexpr std::chrono::milliseconds kWriteUnderWay{50};
    std::unique_lock<std::mutex> lock(state_->mu);
    if (!state_->abandoned) {
      state_->abandoned = true;
      state_->lost += lineCount(state_->queued);
      state_->queued.clear();
      // Only what was not written is lost: the piece being written counts once its write
      // has said how much of it went.
      state_->drained.wait_for(lock, kWriteUnderWay, [&] { return !state_->writing; });
      state_->lost += lineCount(std::string_view(state_->inFlight).substr(state_->done));
    }
    return state_->lost;
  }

 private:
  struct State {
    int fd = -1;
    std::mutex mu;
    std::condition_variable wake, drained;
    std::string queued;    // taken, not yet handed to the thread
    std::string inFlight;  // being written by the thread; only it changes it
    size_t done = 0;       // of inFlight
    bool closing = false, failed = false, abandoned = false;
    bool writing = false;  // the thread is in a write, the lock let go
    int64_t lost = 0;
    size_t pending() const {
      if (failed || abandoned) return 0;
      return queued.size() + (inFlight.size() - done);
    }
  };

  static void run(std::shared_ptr<State> s) {
    // A reader that went away is an error of the write here, never a signal.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    (void)pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    std::unique_lock<std::mutex> lock(s->mu);
    for (;;) {
      s->wake.wait(lock, [&] { return s->closing || !s->queued.empty(); });
      if (s->closing || s->abandoned) return;
      s->inFlight.swap(s->queued);
      s->done = 0;
      while (s->done < s->inFlight.size()) {
        std::string_view rest = std::string_view(s->inFlight).substr(s->done);
        s->writing = true;
        lock.unlock();
        // In pieces a pipe takes whole (PIPE_BUF), so that what is counted as written is what
        // a reader can have, also when the write waits for good.
        ssize_t n = write(s->fd, rest.data(), std::min<size_t>(rest.size(), PIPE_BUF));
        int err = errno;
        lock.lock();
        s->writing = false;
        if (n > 0) s->done += static_cast<size_t>(n);
        if (s->closing || s->abandoned) {
          s->drained.notify_all();  // GiveUp waits to know what went
          return;
        }
        if (n > 0) {
          continue;
        } else if (n < 0 && err == EINTR) {
          continue;
        } else if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK)) {
          // Someone else made the shared open file non-blocking: wait for room instead.
          lock.unlock();
          pollfd p{.fd = s->fd, .events = POLLOUT, .revents = 0};
          (void)poll(&p, 1, 100);
          lock.lock();
        } else {
          s->failed = true;
          s->lost += lineCount(rest) + lineCount(s->queued);
          s->queued.clear();
          s->inFlight.clear();
          s->done = 0;
          s->drained.notify_all();
          return;
        }
      }
      // A burst's buffer is not kept for the small writes after it.
      if (s->inFlight.capacity() > (1u << 20)) {
        std::string().swap(s->inFlight);
      } else {
        s->inFlight.clear();
      }
      s->done = 0;
      if (s->queued.empty()) s->drained.notify_all();
    }
  }

  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<Output> OutputToDescriptor(int fd) {
  struct stat st{};
  bool direct =
      fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode) ||
                              (S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 3)));  // /dev/null
  if (!direct) {
    auto threaded = std::make_unique<ThreadOutput>(fd);
    if (threaded->Start()) return threaded;
  }
  return std::make_unique<DirectOutput>(fd);
}

std::unique_ptr<Output> OutputTo(std::ostream& os) {
  if (&os == &std::cout || &os == &std::cerr) {
    os.flush();  // what the stream holds goes first
    return OutputToDescriptor(&os == &std::cout ? STDOUT_FILENO : STDERR_FILENO);
  }
  return std::make_unique<StreamOutput>(os);
}

}  // namespace platform
