#pragma once

// An appending record file: the listener's capture, the proxy's capture and log, the sender's
// log. Each Add is one record (a frame, a JSON line), and the file only ever holds whole
// records:
//
// - Opening never waits: the path is opened for appending, created (mode 0644, less the
//   umask) when missing, and a FIFO with no reader is an error at once ("no such device or
//   address") rather than a wait.
// - Writing never waits either. A regular file takes each Flush whole or the Flush fails; a
//   pipe takes what it can now and the rest waits, in order, for the next Flush (watch the
//   file, a Pollable, for writing to learn when). What waits is bounded: past kMaxPending a
//   new record is dropped whole, so a record once begun is always finished, and the next
//   Flush counts it.
// - A write that fails (a full disk, a file-size limit) drops the records of that Flush, and
//   a regular file is cut back to where the Flush began: no part of a record stays. A pipe
//   that fails (its reader gone) drops what waits.
// - The path is followed by device and inode: Follow, before a burst of records, opens the
//   path again (created when missing) when the file was removed, renamed away by a rotation
//   or replaced, and takes the end from the file when it was cut short in place. With
//   `keepAtPath` each Flush does that itself and, after writing, checks again: a burst written
//   to a file that left the path meanwhile is taken back out and written to the file now at
//   the path, so that a Flush that succeeds has put its records where a reader of the path
//   finds them. Only regular files are followed.
// - With `durable` each Flush that wrote ends with fsync, and a file this creates has its
//   directory synced (until that succeeds once), so the file itself survives a power loss.
//
// Errors are the system's texts and the texts below, for the caller to put its prefix in
// front of ("cannot write to -log seen.jsonl: ").

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/error.h"
#include "platform/stop_signals.h"
#include "platform/stream.h"

namespace platform {

// What a RecordFile asks of the system, for tests to fail as a full disk, a file-size limit or
// a pipe nobody reads would. An empty function is the real call.
struct FileCalls {
  std::function<ssize_t(int fd, const char* data, size_t size)> write;  // ::write, errno set
  std::function<int(int fd)> fsync;                                     // ::fsync, errno set
  std::function<Error(const std::string& path)> syncDirectory;          // SyncDirectory
};

class RecordFile : public Pollable {
 public:
  // Bytes a file that cannot take them now (a pipe read slowly or not at all) may hold back.
  static constexpr size_t kMaxPending = 16 << 20;

  struct Options {
    bool durable = false;
    bool keepAtPath = false;
    FileCalls calls;
  };

  // Opens `path` as above. Errors: the system's text of the open (kind kCannotOpen), or of
  // the directory sync under `durable` (kind kFailed).
  static ErrorOr<std::unique_ptr<RecordFile>> Open(const std::string& path, Options options);
  ~RecordFile() override;
  RecordFile(const RecordFile&) = delete;
  RecordFile& operator=(const RecordFile&) = delete;

  // Keeps one record, made of `pieces` in their order, for the next Flush. False when it was
  // dropped instead: a file that is not regular already holds kMaxPending back.
  bool Add(std::initializer_list<std::string_view> pieces);
  bool Add(std::string_view record) { return Add({record}); }

  // What a Flush did.
  struct Flushed {
    Error err;              // the records of this Flush were dropped: why
    uint64_t dropped = 0;   // records Add dropped since the last Flush (a pipe read late)
    bool reopened = false;  // under keepAtPath: the path was opened again (see Follow)
  };
  // Writes what waits, as much as the file takes now. Errors: the system's text; under
  // keepAtPath "%s was removed or replaced and cannot be opened again: %v", "%s was removed
  // and created again, but its directory cannot be synced: %v", "%s keeps being removed or
  // replaced".
  Flushed Flush();

  // Before the first Add of a burst: whether the path still names the file written. When it
  // does not, the path is opened again and what is added next goes there; what was written
  // stays in the file it went to. When it does but the file's size is not the end known here
  // (cut short in place by a rotation that copies and truncates), the end is taken from the
  // file. Returns true when it opened the path again. Error: "%s was removed or replaced and
  // cannot be opened again: %v", once: until the path can be opened, what is added goes on
  // into the old file.
  ErrorOr<bool> Follow();

  // Waits until what waits is written, `deadline` on `clock` passes or `stop` (may be null) has
  // a signal, flushing as the file takes it. Then, whatever is still not written is given up:
  // the error says how many records ("%d records not written", with "; the first of them is
  // cut short" when part of it went out). Error-free when everything was written. A deadline
  // already passed (TimePoint::min()) flushes once and gives up the rest without waiting.
  Error Drain(TimePoint deadline, const StopSignals* stop, const Clock& clock = SystemClock());

  // Where the next byte added will stand in the file: its size when opened (or found by
  // Follow), plus what was added since, less what was dropped.
  uint64_t end() const { return end_; }
  // Bytes added and not yet written, and the records they belong to.
  size_t pending() const { return pending_.size() - pendingPos_; }
  size_t pendingRecords() const { return recordEnds_.size(); }
  // Records that were added and will never be written (dropped, failed, given up), in all.
  uint64_t lost() const { return lost_; }
  // A regular file (takes every write whole); otherwise a pipe, a terminal, a device.
  bool regular() const { return regular_; }
  const std::string& path() const { return path_; }

 private:
  RecordFile(std::string path, Options options)
      : path_(std::move(path)), options_(std::move(options)) {}
  int descriptor() const override { return fd_; }
  struct Opened {
    Error err;
    bool atSync = false;  // the directory sync failed, not the open
  };
  // Opens the path (again), closing the file held before.
  Opened open();
  bool stillAtPath() const;
  // Whether the path names another file now, and opening it again when it does.
  struct Followed {
    Error err;
    bool reopened = false;
  };
  Followed follow();
  // Writes from what waits until it is all written, the file would block, or a write fails.
  Error writeSome();
  // Forgets the records written whole, and the bytes written.
  void settle();
  // Gives up every record that waits, counting them lost.
  void dropPending();

  std::string path_;
  Options options_;
  int fd_ = -1;
  bool regular_ = true;
  uint64_t device_ = 0, inode_ = 0;  // of the open file
  bool entryUnsynced_ = false;       // a file created here whose directory sync failed
  bool unfollowed_ = false;          // Follow said the path was lost
  uint64_t end_ = 0;
  std::string pending_;
  size_t pendingPos_ = 0;            // bytes of pending_ already written
  uint64_t base_ = 0;                // where pending_[0] stands among all bytes added
  std::deque<uint64_t> recordEnds_;  // each waiting record's end, as base_ counts
  uint64_t wholeUpTo_ = 0;           // the end of the last record written whole
  uint64_t droppedSinceFlush_ = 0;   // records Add dropped, for the next Flush to say
  uint64_t lost_ = 0;
};

}  // namespace platform
