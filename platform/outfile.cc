/*
 * Gathers output in a buffer of 1 MiB before writing it to a descriptor, and identifies files by
 * device and inode. A failed write is kept in err_, and later calls to Write and Flush return it
 * without writing. The destructor does not flush, so callers must end with Flush or Close.
 */
#include "platform/outfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os.h"

namespace platform {

namespace {

constexpr size_t kBuffer = size_t{1} << 20;

std::optional<FileIdentity> identityOf(const struct stat& st) {
  return FileIdentity{.device = static_cast<uint64_t>(st.st_dev),
                      .inode = static_cast<uint64_t>(st.st_ino),
                      .regular = S_ISREG(st.st_mode)};
}

}  // namespace

std::optional<FileIdentity> IdentityOf(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return identityOf(st);
}

std::optional<FileIdentity> IdentityOfDescriptor(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return identityOf(st);
}

OutputFile::OutputFile(int fd, bool owned) : fd_(fd), owned_(owned) { buffer_.reserve(kBuffer); }

OutputFile::~OutputFile() {
  if (owned_ && fd_ >= 0) ::close(fd_);
}

ErrorOr<std::unique_ptr<OutputFile>> OutputFile::Open(const std::string& path) {
  // Without O_TRUNC the old contents survive, so the caller can compare identities before calling
  // Truncate.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd < 0) return Fail(Error::New(OsErrorText(errno), ErrorKind::kCannotOpen));
  return std::unique_ptr<OutputFile>(new OutputFile(fd, true));
}

std::unique_ptr<OutputFile> OutputFile::OnDescriptor(int fd) {
  return std::unique_ptr<OutputFile>(new OutputFile(fd, false));
}

Error OutputFile::Truncate() {
  if (::ftruncate(fd_, 0) != 0) return Error::New(OsErrorText(errno));
  // ftruncate leaves the offset alone; writing on from an old offset would put a gap of zeros
  // first.
  if (::lseek(fd_, 0, SEEK_SET) < 0) return Error::New(OsErrorText(errno));
  return {};
}

Error OutputFile::writeAll(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return err_ = Error::New(OsErrorText(errno));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Error OutputFile::Write(std::string_view bytes) {
  if (err_) return err_;
  if (buffer_.size() + bytes.size() > kBuffer) {
    // Older bytes must go first to keep the order: 1048570 held plus 10 new exceeds 1048576, so
    // the buffer is emptied before the 10 are stored.
    if (Error err = Flush()) return err;
    if (bytes.size() >= kBuffer) return writeAll(bytes);
  }
  buffer_.append(bytes);
  return {};
}

Error OutputFile::Flush() {
  if (err_) return err_;
  Error err = writeAll(buffer_);
  buffer_.clear();
  return err;
}

Error OutputFile::Close() {
  Error err = Flush();
  if (owned_ && fd_ >= 0) {
    int rc = ::close(fd_);
    // Keeps the destructor from closing the same number again, which may by then belong to another
    // file.
    fd_ = -1;
    if (rc != 0 && !err) err = err_ = Error::New(OsErrorText(errno));
  }
  return err;
}

}  // namespace platform
