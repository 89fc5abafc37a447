#include "platform/record_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/conn.h"
#include "platform/os.h"
#include "platform/text.h"

namespace platform {

namespace {

std::string plural(uint64_t n, std::string_view one, std::string_view many) {
  return Sprintf("%d %s", n, n == 1 ? one : many);
}

}  // namespace

ErrorOr<std::unique_ptr<RecordFile>> RecordFile::Open(const std::string& path, Options options) {
  if (!options.calls.write) {
    options.calls.write = [](int fd, const char* data, size_t size) {
      return ::write(fd, data, size);
    };
  }
  if (!options.calls.fsync) options.calls.fsync = [](int fd) { return ::fsync(fd); };
  if (!options.calls.syncDirectory) options.calls.syncDirectory = SyncDirectory;
  std::unique_ptr<RecordFile> f(new RecordFile(path, std::move(options)));
  Opened o = f->open();
  if (o.err) return Fail(o.atSync ? o.err : Error::New(o.err.text(), ErrorKind::kCannotOpen));
  return f;
}

RecordFile::Opened RecordFile::open() {
  // Non-blocking, so that neither opening a FIFO nor writing to it ever waits on its reader.
  const int flags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NONBLOCK;
  int fd = ::open(path_.c_str(), flags);
  bool created = false;
  if (fd < 0 && errno == ENOENT) {
    // Created here, so its directory entry is ours to make durable. A dangling symbolic link
    // fails O_EXCL: its target is created the ordinary way.
    fd = ::open(path_.c_str(), flags | O_CREAT | O_EXCL, 0644);
    if (fd < 0 && errno == EEXIST) fd = ::open(path_.c_str(), flags | O_CREAT, 0644);
    created = fd >= 0;
  }
  if (fd < 0) return Opened{.err = Error::New(OsErrorText(errno))};
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    Opened failed{.err = Error::New(OsErrorText(errno))};
    (void)::close(fd);
    return failed;
  }
  if (options_.durable && (created || entryUnsynced_)) {
    // Once created, the file is found without O_CREAT: the sync is owed until it succeeds.
    entryUnsynced_ = true;
    if (Error e = options_.calls.syncDirectory(path_)) {
      (void)::close(fd);
      return Opened{.err = e, .atSync = true};
    }
    entryUnsynced_ = false;
  }
  if (fd_ >= 0) (void)::close(fd_);  // the file that left the path keeps what was written
  fd_ = fd;
  regular_ = S_ISREG(st.st_mode);
  device_ = static_cast<uint64_t>(st.st_dev);
  inode_ = static_cast<uint64_t>(st.st_ino);
  end_ = (regular_ ? static_cast<uint64_t>(st.st_size) : 0) + pending();
  return Opened{};
}

RecordFile::~RecordFile() {
  if (fd_ >= 0) (void)::close(fd_);
}

bool RecordFile::stillAtPath() const {
  struct stat st{};
  if (::stat(path_.c_str(), &st) != 0) return false;
  return static_cast<uint64_t>(st.st_dev) == device_ && static_cast<uint64_t>(st.st_ino) == inode_;
}

RecordFile::Followed RecordFile::follow() {
  if (!regular_) return {};
  struct stat st{};
  if (::stat(path_.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_dev) == device_ &&
      static_cast<uint64_t>(st.st_ino) == inode_) {
    if (pending() == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) != end_) {
      end_ = static_cast<uint64_t>(st.st_size);  // cut short in place, or written by another
    }
    return {};
  }
  if (Opened o = open(); o.err) {
    return {.err = Errorf(o.atSync ? "%s was removed and created again, but its directory "
                                     "cannot be synced: %v"
                                   : "%s was removed or replaced and cannot be opened again: %v",
                          path_, o.err)};
  }
  return {.reopened = true};
}

ErrorOr<bool> RecordFile::Follow() {
  Followed f = follow();
  if (f.err) {
    if (unfollowed_) return false;  // said once already
    unfollowed_ = true;
    return Fail(f.err);
  }
  unfollowed_ = false;
  return f.reopened;
}

bool RecordFile::Add(std::initializer_list<std::string_view> pieces) {
  size_t size = 0;
  for (std::string_view p : pieces) size += p.size();
  if (!regular_ && pending() > 0 && pending() + size > kMaxPending) {
    droppedSinceFlush_++;
    lost_++;
    return false;
  }
  for (std::string_view p : pieces) pending_ += p;
  recordEnds_.push_back(base_ + pending_.size());
  end_ += size;
  return true;
}

Error RecordFile::writeSome() {
  while (pendingPos_ < pending_.size()) {
    ssize_t n =
        options_.calls.write(fd_, pending_.data() + pendingPos_, pending_.size() - pendingPos_);
    if (n > 0) {
      pendingPos_ += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !regular_) break;
    return Error::New(OsErrorText(n < 0 ? errno : ENOSPC));
  }
  return Error();
}

void RecordFile::settle() {
  const uint64_t written = base_ + pendingPos_;
  while (!recordEnds_.empty() && recordEnds_.front() <= written) {
    wholeUpTo_ = recordEnds_.front();
    recordEnds_.pop_front();
  }
  if (pendingPos_ == pending_.size()) {
    base_ += pending_.size();
    // Room for a round's records is kept; a backlog's is given back.
    if (pending_.capacity() > (4u << 20)) {
      std::string().swap(pending_);
    } else {
      pending_.clear();
    }
    pendingPos_ = 0;
  } else if (pendingPos_ >= (1u << 20)) {
    base_ += pendingPos_;
    pending_.erase(0, pendingPos_);
    pendingPos_ = 0;
  }
}

void RecordFile::dropPending() {
  lost_ += recordEnds_.size();
  recordEnds_.clear();
  end_ -= pending();
  pendingPos_ = pending_.size();
  settle();
  wholeUpTo_ = base_;
}

RecordFile::Flushed RecordFile::Flush() {
  Flushed result{.dropped = droppedSinceFlush_};
  droppedSinceFlush_ = 0;
  if (pending() == 0) return result;
  auto fail = [&](Error err, off_t cutTo) {
    if (cutTo >= 0) {
      // Best effort: what is left of the burst is no whole record, and the error is said.
      (void)::ftruncate(fd_, cutTo);
      end_ = static_cast<uint64_t>(cutTo) + pending();
    }
    dropPending();
    result.err = std::move(err);
    return std::move(result);
  };
  for (int attempt = 0;; attempt++) {
    if (options_.keepAtPath) {
      Followed f = follow();
      if (f.err) return fail(std::move(f.err), -1);
      if (f.reopened) result.reopened = true;
    }
    if (!regular_) {
      // A pipe takes what it can; the rest waits, the record it cuts finished first.
      if (Error err = writeSome()) return fail(std::move(err), -1);
      settle();
      return result;
    }
    const off_t start = ::lseek(fd_, 0, SEEK_END);
    const size_t from = pendingPos_;
    if (Error err = writeSome()) return fail(std::move(err), start);
    if (!options_.keepAtPath || stillAtPath()) {
      if (options_.durable && options_.calls.fsync(fd_) != 0) {
        return fail(Error::New(OsErrorText(errno)), start);
      }
      settle();
      return result;
    }
    // Removed or replaced while it was written: what went into it is where no reader looks.
    // It is taken back out and written to the file now at the path.
    if (start >= 0) (void)::ftruncate(fd_, start);  // best effort: that file is not read
    pendingPos_ = from;
    if (attempt == 1) return fail(Errorf("%s keeps being removed or replaced", path_), -1);
  }
}

Error RecordFile::Drain(TimePoint deadline, const StopSignals* stop, const Clock& clock) {
  Error err;
  for (;;) {
    Flushed f = Flush();
    if (f.err) err = f.err;
    droppedSinceFlush_ += f.dropped;  // still the caller's to learn of
    if (pending() == 0 || clock.Now() >= deadline || WaitFor(*this, true, deadline, stop, clock)) {
      break;
    }
  }
  if (pending() == 0) return err;
  const bool torn = base_ + pendingPos_ > wholeUpTo_;
  err = Errorf("%s not written%s", plural(recordEnds_.size(), "record", "records"),
               torn ? "; the first of them is cut short" : "");
  dropPending();
  return err;
}

}  // namespace platform
