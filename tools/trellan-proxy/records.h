#pragma once

// The files the proxy records to (-save, -log): appended to without ever waiting, so that
// recording never holds up forwarding. Each knows where in the file the next byte it takes
// will stand, which the log gives as a frame's offset in the capture.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace proxy {

class RecordFile {
 public:
  // Bytes a file that cannot take them (a pipe nobody reads) may hold back; past this what
  // waits is dropped and Flush reports it.
  static constexpr size_t kMaxPending = 16 << 20;

  // Opens `path` for appending, creating it (mode 0644, less the umask) when missing, and
  // without waiting for a reader when it is a FIFO. `flag` names it in errors: "cannot open
  // -save %s: %v".
  static platform::ErrorOr<std::unique_ptr<RecordFile>> Open(std::string_view flag,
                                                             const std::string& path);
  ~RecordFile();
  RecordFile(const RecordFile&) = delete;
  RecordFile& operator=(const RecordFile&) = delete;

  // Where the next byte added will stand in the file: its size when opened, plus what was
  // added since (less what could not be written).
  uint64_t end() const { return end_; }
  // Keeps `bytes` for the next Flush.
  void Add(std::string_view bytes);
  // Writes what was added, as much as the file takes now. A regular file takes all of it; a
  // pipe keeps the rest for the next Flush, up to kMaxPending. On a failure what waits is
  // dropped, a regular file is cut back to where this Flush began (so it never holds part of
  // what was added in one go), and the error says why: "cannot write to -save %s: %v",
  // "cannot write to -log %s: the reader takes nothing (%d bytes dropped)".
  platform::Error Flush();
  // Bytes added and not yet written.
  size_t pending() const { return pending_.size() - pendingPos_; }
  const std::string& path() const { return path_; }

 private:
  RecordFile(std::string flag, std::string path, int fd, bool regular, uint64_t size)
      : flag_(std::move(flag)), path_(std::move(path)), fd_(fd), regular_(regular), end_(size) {}
  std::string flag_;
  std::string path_;
  int fd_;
  bool regular_;
  uint64_t end_;
  std::string pending_;
  size_t pendingPos_ = 0;
};

}  // namespace proxy
