#pragma once

// Output for a loop that must never wait on its own standard output or error: text is taken at
// once and written behind the caller's back, so a pipe that nobody reads, a terminal held by
// ^S or a full pipe to a slow pager stops nothing but the writing itself. The caller sees how
// much waits, and decides whether to hold back (result lines) or drop (diagnostics).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string_view>

#include "platform/conn.h"

namespace platform {

class Output {
 public:
  virtual ~Output() = default;
  // Takes all of `text`; never waits.
  virtual void Write(std::string_view text) = 0;
  // Takes `text` only while less than `limit` bytes wait; false when it was left out.
  bool TryWrite(std::string_view text, size_t limit) {
    if (Pending() >= limit) return false;
    Write(text);
    return true;
  }
  // Bytes taken and not yet written (none once a write has failed: they are lost).
  virtual size_t Pending() const = 0;
  // Waits until everything taken is written, or the deadline passes; true when it is written.
  virtual bool Drain(TimePoint deadline) = 0;
  // Lines (LF) that will never be written: not written by the end of the last Drain, or lost
  // to a failed write. Whatever still waits is dropped.
  virtual int64_t GiveUp() = 0;
};

// The output for `os`. std::cout and std::cerr are written through descriptors 1 and 2: at
// once for a regular file or /dev/null (a write there never waits on a reader), otherwise by a
// thread of its own. The descriptor's flags are never changed (its open file is shared with
// the shell and whatever else runs beside). Any other stream (a test's string stream) is
// written at once. With no thread to be had, the descriptor is written at once.
std::unique_ptr<Output> OutputTo(std::ostream& os);

// The output for descriptor `fd`, as above; `fd` stays open.
std::unique_ptr<Output> OutputToDescriptor(int fd);

}  // namespace platform
