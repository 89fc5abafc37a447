#pragma once

// The capture writer: every frame received, appended byte for byte and framed (VT, payload,
// FS, CR) to one file that the sender reads back as an MLLP capture.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/record_file.h"

namespace listener {

class Capture {
 public:
  // Opens `path` for appending as a platform::RecordFile that keeps its records at the path,
  // creating it (mode 0644, less the umask) when missing; a FIFO with no reader is an error at
  // once. With `durable` every Flush ends with fsync, and a file this creates has its directory
  // synced once, so the file itself survives a power loss. `calls` are the system's unless a
  // test gives its own. Errors: "cannot open -save %s: %v", "cannot sync the directory of
  // -save %s: %v".
  static platform::ErrorOr<std::unique_ptr<Capture>> Open(const std::string& path, bool durable,
                                                          platform::FileCalls calls = {});
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  // Keeps one frame for the next Flush.
  void Add(std::string_view payload);

  // What a Flush did.
  struct Flushed {
    platform::Error err;    // the frames are not kept; the system's text, or the reopen's error
    bool reopened = false;  // the file written was removed or replaced: now the one at the path
  };
  // Writes what Add kept since the last Flush into the file now at the path (device and
  // inode): when the file was removed or replaced, or is while it is written, the path is
  // opened again (created when missing) and the frames are written there, none left in the
  // old file. Frames that cannot be kept are dropped and reported as `err` ("no space left on
  // device", "%s was removed or replaced and cannot be opened again: %v", "%s keeps being
  // removed or replaced"), and a regular file holds no part of them; a later Flush tries again
  // with what comes next, at the path. A pipe is waited for until it has taken every frame
  // (an ACK says its message is in the capture), or a stop signal has come: then what it has
  // not taken is given up ("the -save pipe did not take %d frames before the stop"), the last
  // frame it holds perhaps cut short.
  Flushed Flush();
  // The stop signals that end a wait for a full pipe (null: none).
  void WaitOnlyUntil(const platform::StopSignals* stop) { stop_ = stop; }
  bool empty() const { return file_->pending() == 0 && !failed_; }
  const std::string& path() const { return file_->path(); }

 private:
  explicit Capture(std::unique_ptr<platform::RecordFile> file) : file_(std::move(file)) {}
  // Writes what waits in a pipe, waiting for it as long as it takes.
  platform::Error writeAll();

  std::unique_ptr<platform::RecordFile> file_;
  const platform::StopSignals* stop_ = nullptr;
  platform::Error failed_;  // frames of this burst that could not be kept, from Add
};

}  // namespace listener
