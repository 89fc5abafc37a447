#pragma once

// Test doubles for the connection seam: a connection that plays a script of reads and
// records what is written, and a send environment whose clock stands still until slept.

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/conn.h"
#include "tools/trellan/send.h"

namespace trellan::test {

// One scripted read: the bytes it returns (at most the buffer size are taken; the rest stays
// for the next read) and how it ends. A read past the script ends with kEof.
struct FakeRead {
  std::string bytes;
  platform::ReadEnd end = platform::ReadEnd::kMore;
  std::string err;  // text for an end other than kMore; a default text otherwise
};

class FakeConn : public platform::Conn {
 public:
  explicit FakeConn(std::vector<FakeRead> reads = {}, std::string writeError = "")
      : reads_(reads.begin(), reads.end()), writeError_(std::move(writeError)) {}

  platform::Error Write(std::string_view bytes) override {
    ++writes_;
    if (!writeError_.empty()) return platform::Error::New(writeError_);
    written_.append(bytes);
    return platform::Error();
  }

  platform::ReadResult Read(char* buf, size_t size) override {
    ++readCalls_;
    if (reads_.empty()) return {0, platform::ReadEnd::kEof, platform::Error::New("end of stream")};
    FakeRead& r = reads_.front();
    size_t n = std::min(size, r.bytes.size() - offset_);
    std::copy_n(r.bytes.data() + offset_, n, buf);
    offset_ += n;
    if (offset_ < r.bytes.size()) return {n, platform::ReadEnd::kMore, platform::Error()};
    offset_ = 0;
    platform::ReadResult out{n, r.end, platform::Error()};
    if (r.end != platform::ReadEnd::kMore) {
      out.err = platform::Error::New(r.err.empty() ? "scripted failure" : r.err);
    }
    reads_.pop_front();
    return out;
  }

  platform::Error SetDeadline(platform::TimePoint deadline) override {
    deadlines_.push_back(deadline);
    return platform::Error();
  }

  void Close() override { ++closes_; }

  const std::string& written() const { return written_; }
  const std::vector<platform::TimePoint>& deadlines() const { return deadlines_; }
  int readCalls() const { return readCalls_; }
  int writes() const { return writes_; }
  int closes() const { return closes_; }
  size_t unread() const { return reads_.size(); }

 private:
  std::deque<FakeRead> reads_;
  size_t offset_ = 0;  // bytes of the first read already handed out
  std::string writeError_;
  std::string written_;
  std::vector<platform::TimePoint> deadlines_;
  int readCalls_ = 0;
  int writes_ = 0;
  int closes_ = 0;
};

// A send environment on a fake clock: `now` stands still except when slept or advanced by a
// connection or dial hook. Records every sleep as an offset from the starting time.
class FakeEnv {
 public:
  platform::TimePoint start = platform::TimePoint(std::chrono::hours(1000));
  platform::TimePoint clock = start;
  std::vector<std::chrono::nanoseconds> sleeps;  // targets, as offsets from start
  int dials = 0;
  // Decides each dial: return a connection or an error. Default: a connection that answers
  // nothing (end of stream).
  std::function<ErrorOr<std::unique_ptr<platform::Conn>>(int attempt)> onDial;
  // Set when a stop signal has "come"; a test sets it, or `onSleep` does.
  bool stop = false;
  // Called after each sleep has moved the clock, with the number of the sleep from 1.
  std::function<void(int sleep)> onSleep;

  SendEnv hooks() {
    return SendEnv{
        .dial = [this]() -> ErrorOr<std::unique_ptr<platform::Conn>> {
          ++dials;
          if (onDial) return onDial(dials);
          return std::unique_ptr<platform::Conn>(new FakeConn());
        },
        .now = [this] { return clock; },
        .sleepUntil =
            [this](platform::TimePoint t) {
              sleeps.push_back(t - start);
              if (t > clock) clock = t;
              if (onSleep) onSleep(static_cast<int>(sleeps.size()));
            },
        .stopped = [this] { return stop; },
    };
  }
};

}  // namespace trellan::test
