#pragma once

// The capture writer: every frame received, appended byte for byte and framed (VT, payload,
// FS, CR) to one file that the sender reads back as an MLLP capture.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace listener {

class Capture {
 public:
  // Makes a new directory entry durable: platform::SyncDirectory, or a test's own.
  using DirectorySync = std::function<platform::Error(const std::string& path)>;

  // Opens `path` for appending, creating it (mode 0644, less the umask) when missing. With
  // `durable` every Flush ends with fsync, and a file this creates has its directory synced
  // once (`syncDirectory`), so the file itself survives a power loss. Errors: "cannot open
  // -save %s: %v", "cannot sync the directory of -save %s: %v".
  static platform::ErrorOr<std::unique_ptr<Capture>> Open(const std::string& path, bool durable,
                                                          DirectorySync syncDirectory = nullptr);
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  // Keeps one frame for the next Flush.
  void Add(std::string_view payload);

  // What a Flush did.
  struct Flushed {
    platform::Error err;    // the frames are not kept; the system's text, or the reopen's error
    bool reopened = false;  // the file written was removed or replaced: now the one at the path
  };
  // Writes what Add kept since the last Flush, and then makes sure the file written is still
  // the one at the path (device and inode): when it is not, the frames are taken back out of
  // the old file, the path is opened again (created when missing) and they are written there.
  // Frames that cannot be kept are dropped and reported as `err` ("no space left on device",
  // "%s was removed or replaced and cannot be opened again: %v", "%s keeps being removed or
  // replaced"), and the file holds no part of them; a later Flush tries again with what comes
  // next, at the path.
  Flushed Flush();
  bool empty() const { return pending_.empty(); }
  const std::string& path() const { return path_; }

 private:
  Capture(std::string path, bool durable, DirectorySync syncDirectory)
      : path_(std::move(path)), durable_(durable), syncDirectory_(std::move(syncDirectory)) {}
  // Opens the path (again) with `extraFlags` added to the open's, closing the file held
  // before. The system's text, or the directory sync's with `atSync`.
  struct Opened {
    platform::Error err;
    bool atSync = false;
  };
  Opened open(int extraFlags);
  bool stillAtPath() const;

  std::string path_;
  bool durable_;
  DirectorySync syncDirectory_;
  int fd_ = -1;
  uint64_t device_ = 0, inode_ = 0;  // of the open file
  bool entryUnsynced_ = false;       // a file created here whose directory sync failed
  std::string pending_;
};

}  // namespace listener
