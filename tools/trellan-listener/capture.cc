#include "tools/trellan-listener/capture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "hl7/frame.h"
#include "platform/os.h"
#include "platform/text.h"

namespace listener {

using platform::Error;
using platform::OsErrorText;

namespace {

// All of `bytes`, or the system's text.
Error writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return Error::New(OsErrorText(n < 0 ? errno : ENOSPC));
  }
  return Error();
}

}  // namespace

platform::ErrorOr<std::unique_ptr<Capture>> Capture::Open(const std::string& path, bool durable,
                                                          DirectorySync syncDirectory) {
  if (!syncDirectory) syncDirectory = platform::SyncDirectory;
  std::unique_ptr<Capture> c(new Capture(path, durable, std::move(syncDirectory)));
  Opened o = c->open(0);
  if (o.err && o.atSync) {
    return platform::Fail(
        platform::Errorf("cannot sync the directory of -save %s: %v", path, o.err));
  }
  if (o.err) return platform::Fail(platform::Errorf("cannot open -save %s: %v", path, o.err));
  return c;
}

Capture::Opened Capture::open(int extraFlags) {
  const int flags = O_WRONLY | O_APPEND | O_CLOEXEC | extraFlags;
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
  // Writes block as they did with the first file (only the open had to return at once).
  if ((extraFlags & O_NONBLOCK) != 0) {
    int fl = ::fcntl(fd, F_GETFL);
    if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
      Opened failed{.err = Error::New(OsErrorText(errno))};
      (void)::close(fd);
      return failed;
    }
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    Opened failed{.err = Error::New(OsErrorText(errno))};
    (void)::close(fd);
    return failed;
  }
  if (durable_ && (created || entryUnsynced_)) {
    // Once created, the file is found without O_CREAT: the sync is owed until it succeeds.
    entryUnsynced_ = true;
    if (Error e = syncDirectory_(path_)) {
      (void)::close(fd);
      return Opened{.err = e, .atSync = true};
    }
    entryUnsynced_ = false;
  }
  if (fd_ >= 0) (void)::close(fd_);  // the file that left the path; nothing more goes there
  fd_ = fd;
  device_ = static_cast<uint64_t>(st.st_dev);
  inode_ = static_cast<uint64_t>(st.st_ino);
  return Opened{};
}

Capture::~Capture() {
  if (fd_ >= 0) (void)::close(fd_);  // every frame was written by Flush already
}

bool Capture::stillAtPath() const {
  struct stat st{};
  if (::stat(path_.c_str(), &st) != 0) return false;
  return static_cast<uint64_t>(st.st_dev) == device_ && static_cast<uint64_t>(st.st_ino) == inode_;
}

void Capture::Add(std::string_view payload) {
  pending_ += hl7::kStartBlock;
  pending_ += payload;
  pending_ += hl7::kEndBlock;
  pending_ += '\r';
}

Capture::Flushed Capture::Flush() {
  Flushed result;
  if (pending_.empty()) return result;
  // Where this burst starts, so a burst that is not kept leaves no half frame behind.
  off_t start = -1;
  for (int attempt = 0;; attempt++) {
    start = ::lseek(fd_, 0, SEEK_END);
    result.err = writeAll(fd_, pending_);
    if (result.err || stillAtPath()) break;
    // Removed or replaced while it was open: what went into it is where no reader looks. It
    // is taken back out and written to the file now at the path.
    if (start >= 0) (void)::ftruncate(fd_, start);  // best effort: that file is no longer read
    start = -1;
    if (attempt == 1) {
      result.err = platform::Errorf("%s keeps being removed or replaced", path_);
      break;
    }
    // Without waiting: a FIFO put at the path with no reader must not hold up the loop.
    if (Opened o = open(O_NONBLOCK); o.err) {
      result.err =
          platform::Errorf(o.atSync ? "%s was removed and created again, but its directory "
                                      "cannot be synced: %v"
                                    : "%s was removed or replaced and cannot be opened "
                                      "again: %v",
                           path_, o.err);
      break;
    }
    result.reopened = true;
  }
  if (!result.err && durable_ && ::fsync(fd_) != 0) result.err = Error::New(OsErrorText(errno));
  if (result.err && start >= 0)
    (void)::ftruncate(fd_, start);  // best effort: the error is reported
  // A large burst's buffer is not kept.
  if (pending_.capacity() > (1u << 20)) {
    std::string().swap(pending_);
  } else {
    pending_.clear();
  }
  return result;
}

}  // namespace listener
