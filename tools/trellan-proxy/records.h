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
  // Before the first Add after a Flush: whether the path still names the file written (device and
  // inode). When it does not (removed, or renamed away by a rotation), the path is opened again,
  // created when missing, and what is added next goes there; what was written stays in the file it
  // went to, at the places end() gave for it. When it does, but the file's size is not the
  // end known here (cut short by a rotation that copies and truncates, or written by someone
  // else), the end is taken from the file. Returns true when it opened the path again. Only
  // regular files are followed. Error: "%s %s was removed or replaced and cannot be opened
  // again: %v", once: until the path can be opened, what is added goes on into the old file.
  platform::ErrorOr<bool> Follow();
  // Bytes added and not yet written.
  size_t pending() const { return pending_.size() - pendingPos_; }
  const std::string& path() const { return path_; }
  const std::string& flag() const { return flag_; }

 private:
  RecordFile(std::string flag, std::string path, int fd, bool regular, uint64_t size,
             uint64_t device, uint64_t inode)
      : flag_(std::move(flag)),
        path_(std::move(path)),
        fd_(fd),
        regular_(regular),
        end_(size),
        device_(device),
        inode_(inode) {}
  // Opens the path for appending without waiting, creating it when missing.
  struct Opened {
    int fd = -1;
    bool regular = false;
    uint64_t size = 0, device = 0, inode = 0;
  };
  static platform::ErrorOr<Opened> open(const std::string& path);
  std::string flag_;
  std::string path_;
  int fd_;
  bool regular_;
  uint64_t end_;
  uint64_t device_, inode_;  // of the open file
  bool unfollowed_ = false;  // the path was lost and could not be opened again
  std::string pending_;
  size_t pendingPos_ = 0;
};

}  // namespace proxy
