#pragma once

// The files the proxy records to (-save, -log): platform::RecordFile under the flag's name,
// appended to without ever waiting, so that recording never holds up forwarding. Each knows
// where in the file the next byte it takes will stand, which the log gives as a frame's offset
// in the capture.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/record_file.h"

namespace proxy {

class RecordFile {
 public:
  // Bytes a file that cannot take them (a pipe read late) may hold back; past this new
  // records are dropped whole and Flush reports it.
  static constexpr size_t kMaxPending = platform::RecordFile::kMaxPending;

  // Opens `path` for appending, creating it (mode 0644, less the umask) when missing, and
  // without waiting for a reader when it is a FIFO. `flag` names it in errors: "cannot open
  // -save %s: %v". `calls` are the system's unless a test gives its own.
  static platform::ErrorOr<std::unique_ptr<RecordFile>> Open(std::string_view flag,
                                                             const std::string& path,
                                                             platform::FileCalls calls = {});

  // Where the next byte added will stand in the file: its size when opened, plus what was
  // added since (less what could not be written).
  uint64_t end() const { return file_->end(); }
  // Keeps one record (a frame, a JSON line), made of `pieces`, for the next Flush; false when
  // it was dropped because a pipe holds kMaxPending back already.
  bool Add(std::initializer_list<std::string_view> pieces) { return file_->Add(pieces); }
  bool Add(std::string_view record) { return file_->Add(record); }
  // Writes what was added, as much as the file takes now. A regular file takes all of it; a
  // pipe keeps the rest for the next Flush (whole records after the one it cut). On a failure
  // what waits is dropped, a regular file is cut back to where this Flush began (so it never
  // holds part of a record), and the error says why: "cannot write to -save %s: %v". Records
  // that Add dropped since the last Flush are added to `dropped`.
  platform::Error Flush(uint64_t& dropped);
  // The error that says `n` records were dropped: "cannot write to -log %s: the reader is
  // not keeping up: %d records dropped".
  platform::Error Dropped(uint64_t n) const;
  // Before the first Add after a Flush: platform::RecordFile::Follow. Error: "%s %s was removed
  // or replaced and cannot be opened again: %v", once.
  platform::ErrorOr<bool> Follow();
  // At the stop: writes what waits as a pipe takes it until `deadline`, then gives up the rest.
  // Error: "cannot write to -save %s: %d records not written" (platform::RecordFile::Drain).
  platform::Error Drain(platform::TimePoint deadline);
  // Bytes added and not yet written.
  size_t pending() const { return file_->pending(); }
  // Records that will never be written, in all.
  uint64_t lost() const { return file_->lost(); }
  // What the loop watches for writing while a pipe holds records back.
  const platform::Pollable& pollable() const { return *file_; }
  bool regular() const { return file_->regular(); }
  const std::string& path() const { return file_->path(); }
  const std::string& flag() const { return flag_; }

 private:
  RecordFile(std::string flag, std::unique_ptr<platform::RecordFile> file)
      : flag_(std::move(flag)), file_(std::move(file)) {}
  std::string flag_;
  std::unique_ptr<platform::RecordFile> file_;
};

}  // namespace proxy
