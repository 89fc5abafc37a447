#pragma once

// The lines a run writes as results come: one line a result on standard output, gathered and
// written in chunks between the waits, and hidden from and shown again around the status line
// when they share its terminal.

#include <cstddef>
#include <ostream>
#include <string>

#include "tools/trellan/hl7.h"
#include "tools/trellan/progress.h"

namespace trellan {

// Output is gathered up to this size while no wait comes between lines.
inline constexpr size_t kOutputChunk = 64 * 1024;

// Lines for one stream, gathered and written together. Whoever is about to wait, or to hand
// the stream to someone else, flushes first.
class LineBuffer {
 public:
  // `shared`: a status line on the same terminal, hidden while the lines are written.
  explicit LineBuffer(std::ostream& out, Progress* shared = nullptr) : out_(out), shared_(shared) {}
  ~LineBuffer() { flush(); }
  LineBuffer(const LineBuffer&) = delete;
  LineBuffer& operator=(const LineBuffer&) = delete;

  std::string& text() { return buf_; }
  // Writes out when enough has gathered; call after each complete line.
  void lineDone() {
    if (buf_.size() >= kOutputChunk) flush();
  }
  void flush();

 private:
  std::ostream& out_;
  Progress* shared_;
  std::string buf_;
};

// Adds one result line (and the raw ACK with -v) to `out`: "%-4s%s  %s", the code or "--",
// the control ID and the text, and the ERR summary of a negative answer. With `verbose`, a
// line for each late application ACK passed over comes first.
void appendResult(std::string& out, bool verbose, const Result& r);

}  // namespace trellan
