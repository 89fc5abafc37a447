#pragma once

// The capture writer: every frame received, appended byte for byte and framed (VT, payload,
// FS, CR) to one file that the sender reads back as an MLLP capture.

#include <memory>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace listener {

class Capture {
 public:
  // Opens `path` for appending, creating it (mode 0644, less the umask) when missing. With
  // `durable` every Flush ends with fsync. Error: "cannot open -save %s: %v".
  static platform::ErrorOr<std::unique_ptr<Capture>> Open(const std::string& path, bool durable);
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  // Keeps one frame for the next Flush.
  void Add(std::string_view payload);
  // Writes what Add kept since the last Flush, all of it or an error with the system's text
  // ("no space left on device"). After an error the kept frames are dropped; a later Flush
  // tries again with what comes next.
  platform::Error Flush();
  bool empty() const { return pending_.empty(); }

 private:
  Capture(int fd, bool durable) : fd_(fd), durable_(durable) {}
  int fd_;
  bool durable_;
  std::string pending_;
};

}  // namespace listener
