/*
 * Appends records to a file, pipe or device through a non-blocking descriptor, buffering them in
 * memory in between. Add only queues bytes and moves the end offset; Flush does the writing and,
 * on an error, takes the offset back. Follow compares the path's device and inode with those of
 * the open descriptor and swaps the descriptor when they differ. Call it after a Flush and before
 * the next Add, so that no queued bytes straddle two files.
 */
#include "tools/trellan-proxy/records.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os.h"
#include "platform/text.h"

namespace proxy {

using platform::Error;
using platform::Errorf;
using platform::OsErrorText;

platform::ErrorOr<RecordFile::Opened> RecordFile::open(const std::string& path) {
  // Non-blocking, so that neither opening a FIFO nor writing to it ever waits on its reader.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0644);
  if (fd < 0) return platform::Fail(Error::New(OsErrorText(errno)));
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    // The text is taken before close, which may change errno.
    Error err = Error::New(OsErrorText(errno));
    (void)::close(fd);
    return platform::Fail(err);
  }
  bool regular = S_ISREG(st.st_mode);
  return Opened{.fd = fd,
                .regular = regular,
                .size = regular ? static_cast<uint64_t>(st.st_size) : 0,
                .device = static_cast<uint64_t>(st.st_dev),
                .inode = static_cast<uint64_t>(st.st_ino)};
}

platform::ErrorOr<std::unique_ptr<RecordFile>> RecordFile::Open(std::string_view flag,
                                                                const std::string& path) {
  platform::ErrorOr<Opened> o = open(path);
  if (!o) return platform::Fail(Errorf("cannot open %s %s: %v", flag, path, o.error()));
  return std::unique_ptr<RecordFile>(
      new RecordFile(std::string(flag), path, o->fd, o->regular, o->size, o->device, o->inode));
}

platform::ErrorOr<bool> RecordFile::Follow() {
  if (!regular_) return false;
  struct stat st{};
  if (::stat(path_.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_dev) == device_ &&
      static_cast<uint64_t>(st.st_ino) == inode_) {
    unfollowed_ = false;
    // end_ counts queued bytes and st_size does not, so they compare only when nothing waits. With
    // end_ at 103 and the file cut to 0, end_ becomes 0.
    if (pending() == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) != end_) {
      end_ = static_cast<uint64_t>(st.st_size);
    }
    return false;
  }
  platform::ErrorOr<Opened> o = open(path_);
  if (!o) {
    if (unfollowed_) return false;  // said once already
    unfollowed_ = true;
    return platform::Fail(Errorf("%s %s was removed or replaced and cannot be opened again: %v",
                                 flag_, path_, o.error()));
  }
  // The old descriptor is closed only now that the new one is open, so a failed reopen leaves fd_
  // usable.
  unfollowed_ = false;
  (void)::close(fd_);  // the file that left the path keeps what was written to it
  fd_ = o->fd;
  regular_ = o->regular;
  device_ = o->device;
  inode_ = o->inode;
  end_ = o->size + pending();
  return true;
}

// Writes nothing: bytes still queued are lost unless Flush ran first.
RecordFile::~RecordFile() { (void)::close(fd_); }

void RecordFile::Add(std::string_view bytes) {
  pending_ += bytes;
  end_ += bytes.size();
}

Error RecordFile::Flush() {
  // The length before this burst, to cut back to on failure; -1 means there is nothing to cut.
  off_t start = regular_ ? ::lseek(fd_, 0, SEEK_END) : -1;
  Error err;
  while (pendingPos_ < pending_.size()) {
    ssize_t n = ::write(fd_, pending_.data() + pendingPos_, pending_.size() - pendingPos_);
    if (n > 0) {
      pendingPos_ += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !regular_) {
      if (pending() <= kMaxPending) break;  // the rest waits for the next round
      err = Errorf("cannot write to %s %s: the reader takes nothing (%d bytes dropped)", flag_,
                   path_, static_cast<int64_t>(pending()));
      break;
    }
    // A write that returns 0 sets no errno, so it is reported as a full disk.
    err = Errorf("cannot write to %s %s: %v", flag_, path_, OsErrorText(n < 0 ? errno : ENOSPC));
    break;
  }
  if (err) {
    if (start >= 0) {
      // Best effort: what is left of the burst is no whole record.
      (void)::ftruncate(fd_, start);
      end_ = static_cast<uint64_t>(start);
    } else {
      // Bytes a pipe took cannot be recalled, so only the unwritten ones come off: end_ 100 with
      // 30 waiting becomes 70. This must precede the move of pendingPos_, which makes pending() 0.
      end_ -= pending();
    }
    pendingPos_ = pending_.size();
  }
  if (pendingPos_ == pending_.size()) {
    // Room for a round's records is kept; a backlog's is given back.
    if (pending_.capacity() > (4u << 20)) {
      std::string().swap(pending_);
    } else {
      pending_.clear();
    }
    // The written prefix is erased only from 1 MiB on, so small partial writes do not each shift
    // the whole backlog.
    pendingPos_ = 0;
  } else if (pendingPos_ >= (1u << 20)) {
    pending_.erase(0, pendingPos_);
    pendingPos_ = 0;
  }
  return err;
}

}  // namespace proxy
