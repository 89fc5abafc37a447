#pragma once

// A test double for the connection seam: a connection that plays a script of reads and
// records what is written.

#include <algorithm>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "platform/conn.h"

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

}  // namespace trellan::test
