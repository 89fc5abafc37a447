#pragma once

// Test doubles for the connection seam: a stream that plays a script of reads and records what
// is written, and the blocking adapter over it.

#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/conn.h"

namespace testkit {

// One scripted read: the bytes it returns (at most the buffer size are taken; the rest stays
// for the next read), then how it ends: nothing (the next read goes on with the next entry) or
// an error of that kind. A read past the script ends the stream.
struct FakeRead {
  std::string bytes;
  std::optional<platform::ErrorKind> end;
  std::string err;  // text for an end; a default text otherwise
};

// A stream that plays a script of reads and records what is written. Never would-block: all
// it holds is at hand (Buffered), so the adapter over it never waits.
class FakeStream : public platform::Stream {
 public:
  struct State {
    std::deque<FakeRead> reads;
    size_t offset = 0;  // bytes of the first read already handed out
    std::string writeError;
    std::string written;
    std::vector<platform::TimePoint> deadlines;  // the adapter's deadline at each write
    const platform::Conn* conn = nullptr;        // the adapter, for its deadline
    int readCalls = 0;
    int writes = 0;
    int closes = 0;
    std::function<void()> onWrite, onRead;  // run before each write and each read
  };
  explicit FakeStream(std::shared_ptr<State> state) : state_(std::move(state)) {}
  ~FakeStream() override { ++state_->closes; }

  platform::Step<size_t> Read(char* buf, size_t size) override {
    State& s = *state_;
    ++s.readCalls;
    if (s.onRead) s.onRead();
    while (!s.reads.empty()) {
      FakeRead& r = s.reads.front();
      if (s.offset < r.bytes.size()) {
        size_t n = std::min(size, r.bytes.size() - s.offset);
        std::copy_n(r.bytes.data() + s.offset, n, buf);
        s.offset += n;
        if (s.offset == r.bytes.size() && !r.end) {
          s.offset = 0;
          s.reads.pop_front();
        }
        return n;
      }
      s.offset = 0;
      std::optional<platform::ErrorKind> end = r.end;
      std::string text = r.err.empty() ? "scripted failure" : r.err;
      s.reads.pop_front();
      if (end) return platform::Fail(platform::Error::New(text, *end));
    }
    return platform::Fail(platform::Error::New("end of stream", platform::ErrorKind::kEndOfStream));
  }

  platform::Step<size_t> Write(std::string_view bytes) override {
    State& s = *state_;
    ++s.writes;
    if (s.onWrite) s.onWrite();
    if (s.conn != nullptr) s.deadlines.push_back(s.conn->deadline());
    if (!s.writeError.empty()) return platform::Fail(platform::Error::New(s.writeError));
    s.written.append(bytes);
    return bytes.size();
  }

  bool Buffered() const override { return true; }
  const std::string& peer() const override { return peer_; }

 private:
  int descriptor() const override { return -1; }
  std::shared_ptr<State> state_;
  std::string peer_ = "fake";
};

// The blocking adapter over a fake stream, with what the stream saw.
class FakeConn : public platform::Conn {
 public:
  explicit FakeConn(std::vector<FakeRead> reads = {}, std::string writeError = "")
      : FakeConn(std::make_shared<FakeStream::State>(), std::move(reads), std::move(writeError)) {}

  const std::string& written() const { return state_->written; }
  const std::vector<platform::TimePoint>& deadlines() const { return state_->deadlines; }
  int readCalls() const { return state_->readCalls; }
  int writes() const { return state_->writes; }
  int closes() const { return state_->closes; }
  // Scripted reads not yet handed out; one whose bytes are all out and whose end is not counts
  // as read.
  size_t unread() const {
    const FakeStream::State& s = *state_;
    bool frontOut = !s.reads.empty() && s.reads.front().end && s.offset > 0 &&
                    s.offset == s.reads.front().bytes.size();
    return s.reads.size() - (frontOut ? 1 : 0);
  }

 protected:
  // Runs `onWrite` before each write and `onRead` before each read.
  void setHooks(std::function<void()> onWrite, std::function<void()> onRead) {
    state_->onWrite = std::move(onWrite);
    state_->onRead = std::move(onRead);
  }

 private:
  FakeConn(std::shared_ptr<FakeStream::State> state, std::vector<FakeRead> reads,
           std::string writeError)
      : platform::Conn(std::make_unique<FakeStream>(state)), state_(std::move(state)) {
    state_->reads.assign(reads.begin(), reads.end());
    state_->writeError = std::move(writeError);
    state_->conn = this;
  }
  std::shared_ptr<FakeStream::State> state_;
};

}  // namespace testkit
