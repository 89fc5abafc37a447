// The blocking adapter: every wait is a poll on the stream and the stop signals until the
// deadline.

#include "platform/conn.h"

#include <poll.h>

#include <cerrno>
#include <ctime>

#include "platform/os.h"
#include "platform/pollable_access.h"
#include "platform/tcp.h"

namespace platform {

namespace {

Error timedOut() { return Error::New("i/o timeout", ErrorKind::kTimeout); }
Error interrupted() { return Error::New("interrupted", ErrorKind::kStopped); }
Error closedConn() { return Error::New("use of closed connection"); }

}  // namespace

// Each pass checks the stop signals first, then works out the time left afresh, so a pass repeated
// after an interrupted or early poll never waits the full time again.
Error WaitFor(const Pollable& p, bool write, TimePoint deadline, const StopSignals* stop,
              const Clock& clock) {
  for (;;) {
    if (stop != nullptr && stop->Stopped()) return interrupted();
    // poll skips an entry whose fd is negative and leaves its revents at 0, so a null `stop` needs
    // no separate path.
    pollfd fds[2] = {
        {.fd = PollableAccess::fd(p),
         .events = static_cast<short>(write ? POLLOUT : POLLIN),
         .revents = 0},
        {.fd = stop != nullptr ? PollableAccess::fd(*stop) : -1, .events = POLLIN, .revents = 0}};
    timespec ts{};
    timespec* tsp = nullptr;
    // With no deadline `tsp` stays null, which makes ppoll wait without limit.
    if (deadline != TimePoint::max()) {
      auto left = deadline - clock.Now();
      if (left <= TimePoint::duration::zero()) return timedOut();
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      // 1.5 s left gives tv_sec 1 and tv_nsec 500000000.
      ts.tv_sec = static_cast<time_t>(ns / 1000000000);
      ts.tv_nsec = static_cast<long>(ns % 1000000000);
      tsp = &ts;
    }
    int rc = ppoll(fds, 2, tsp, nullptr);
    if (rc > 0) {
      // When both are ready the stop wins. Otherwise any event on the stream counts, errors and
      // hangups too: the caller's next call on it finds out which.
      if (fds[1].revents != 0) return interrupted();
      return Error();
    }
    if (rc == 0) {
      // ppoll counts real time, but `clock` may run differently: only `clock` decides that the
      // deadline has passed.
      if (deadline != TimePoint::max() && clock.Now() < deadline) continue;
      return timedOut();
    }
    if (errno != EINTR) return Error::New(OsErrorText(errno));
  }
}

Error Conn::wait(bool write) {
  // A stream may need to write before it can go on, even for a read, so its own wish can turn the
  // wait around.
  return WaitFor(*stream_, write || stream_->WantsWrite(), deadline_, stop_, *clock_);
}

Error Conn::Handshake() {
  if (!stream_) return closedConn();
  for (;;) {
    if (deadline_ != TimePoint::max() && clock_->Now() >= deadline_) {
      return timedOut();
    }
    // A step has three outcomes: an error, a result, or neither, which means to wait and try
    // again.
    Step<Done> done = stream_->Handshake();
    if (!done) return done.error();
    if (*done) return Error();
    if (Error err = wait(false)) return err;
  }
}

Error Conn::Write(std::string_view bytes) {
  if (!stream_) return closedConn();
  while (!bytes.empty()) {
    // Checked before every piece, so a peer that keeps taking bytes cannot carry a long write past
    // the deadline.
    if (deadline_ != TimePoint::max() && clock_->Now() >= deadline_) {
      return timedOut();
    }
    Step<size_t> n = stream_->Write(bytes);
    if (!n) return n.error();
    if (*n) {
      bytes.remove_prefix(**n);
      replyPending_ = true;
      continue;
    }
    if (Error err = wait(true)) return err;
  }
  return Error();
}

ErrorOr<size_t> Conn::Read(char* buf, size_t size) {
  if (!stream_) return Fail(closedConn());
  for (;;) {
    if (deadline_ != TimePoint::max() && clock_->Now() >= deadline_) {
      return Fail(timedOut());
    }
    // Right after a write the answer has hardly ever arrived yet: wait first and save the
    // read that would only say it would block.
    if (replyPending_) {
      replyPending_ = false;
      // Bytes the stream already holds would not make poll report the socket readable, so waiting
      // for them could last until the deadline.
      if (!stream_->Buffered()) {
        if (Error err = wait(false)) return Fail(err);
      }
    }
    Step<size_t> n = stream_->Read(buf, size);
    if (!n) return Fail(n.error());
    if (*n) return **n;
    if (Error err = wait(false)) return Fail(err);
  }
}

void Conn::Close() {
  if (!stream_) return;
  // A best-effort orderly end that cannot hold the caller up for long.
  TimePoint until = AddSaturating(clock_->Now(), std::chrono::milliseconds(250));
  // The connection's own deadline plays no part here. An error, a finished shutdown or a failed
  // wait all end the loop, and the stream is dropped in each case.
  for (;;) {
    Step<Done> shut = stream_->Shutdown();
    if (!shut || *shut) break;
    if (WaitFor(*stream_, true, until, stop_, *clock_)) break;
  }
  stream_.reset();
}

ErrorOr<std::unique_ptr<Conn>> DialTcp(std::string_view host, int64_t port, TimePoint deadline,
                                       const StopSignals* stop, const Clock& clock) {
  if (clock.Now() >= deadline) return Fail(timedOut());
  ErrorOr<std::unique_ptr<TcpDial>> dial = TcpDial::Start(host, port);
  if (!dial) return Fail(dial.error());
  for (;;) {
    Step<std::unique_ptr<Stream>> s = (*dial)->Next();
    if (!s) {
      // A step that fails once the deadline has passed is reported as the timeout, whatever its
      // own error says.
      if (clock.Now() >= deadline) return Fail(timedOut());
      return Fail(s.error());
    }
    if (*s) {
      auto conn = std::make_unique<Conn>(std::move(**s), stop);
      conn->SetClock(clock);
      return conn;
    }
    if (Error err = WaitFor(**dial, false, deadline, stop, clock)) return Fail(err);
  }
}

}  // namespace platform
