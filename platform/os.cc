// Reading files and descriptors whole, into anonymous memory that grows by remapping, so no
// copy is made while it grows and untouched room costs nothing. A regular file is read once
// and its size and time stamps are compared before and after: a file that moved while it was
// read is refused, and one read whole is the process's own copy from then on.

#include "platform/os.h"

#include <fcntl.h>
#include <netdb.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

namespace platform {

namespace {

// A system text made to read inside a sentence: its first letter in lower case, unless the
// second is upper case too (an abbreviation).
std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && (s.size() < 2 || !(s[1] >= 'A' && s[1] <= 'Z'))) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

}  // namespace

std::string OsErrorText(int errnum) {
  char buf[256];
  return lowerFirst(strerror_r(errnum, buf, sizeof buf));  // GNU form: may not use buf
}

std::string LookupErrorText(int rc) {
  if (rc == EAI_SYSTEM) return OsErrorText(errno);
  return lowerFirst(gai_strerror(rc));
}

namespace {

size_t pageSize() {
  static const size_t size = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

// Large buffers ask for huge pages: one fault then fills 2 MiB instead of 4 KiB.
constexpr size_t kHugePageWorthy = size_t{4} << 20;

// One read(2) that a signal does not cut short.
ssize_t readSome(int fd, char* buf, size_t size) {
  for (;;) {
    ssize_t n = ::read(fd, buf, size);
    if (n >= 0 || errno != EINTR) return n;
  }
}

}  // namespace

ByteBuffer::~ByteBuffer() {
  if (data_ != nullptr) ::munmap(data_, capacity_);
}

ByteBuffer::ByteBuffer(ByteBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
  if (this != &other) {
    ByteBuffer gone(std::move(*this));
    Swap(other);
  }
  return *this;
}

void ByteBuffer::DropFront(size_t n) {
  n = std::min(n, size_);
  if (n == 0) return;
  std::memmove(data_, data_ + n, size_ - n);
  size_ -= n;
}

void ByteBuffer::Swap(ByteBuffer& other) noexcept {
  std::swap(data_, other.data_);
  std::swap(size_, other.size_);
  std::swap(capacity_, other.capacity_);
}

Error ByteBuffer::Reserve(size_t more) {
  if (capacity_ - size_ >= more) return Error();
  if (more > SIZE_MAX / 2 - size_) return Error::New(OsErrorText(ENOMEM));
  size_t want = std::max({size_ + more, capacity_ * 2, size_t{64} << 10});
  want = (want + pageSize() - 1) & ~(pageSize() - 1);
  void* mem = data_ == nullptr ? ::mmap(nullptr, want, PROT_READ | PROT_WRITE,
                                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                               : ::mremap(data_, capacity_, want, MREMAP_MAYMOVE);
  if (mem == MAP_FAILED) return Error::New(OsErrorText(errno));
  data_ = static_cast<char*>(mem);
  capacity_ = want;
  if (capacity_ >= kHugePageWorthy) (void)::madvise(data_, capacity_, MADV_HUGEPAGE);  // advice
  return Error();
}

void ByteBuffer::reserveOrThrow(size_t more) {
  if (Reserve(more)) throw std::bad_alloc();
}

void ByteBuffer::Append(std::string_view s) {
  if (s.empty()) return;
  if (capacity_ - size_ < s.size()) reserveOrThrow(s.size());  // the room is mostly there
  std::memcpy(data_ + size_, s.data(), s.size());
  size_ += s.size();
}

void ByteBuffer::Append(char c) {
  if (capacity_ == size_) reserveOrThrow(1);
  data_[size_++] = c;
}

void ByteBuffer::Replace(size_t at, size_t count, std::string_view s) {
  if (s.size() > count) reserveOrThrow(s.size() - count);
  std::memmove(data_ + at + s.size(), data_ + at + count, size_ - at - count);
  if (!s.empty()) std::memcpy(data_ + at, s.data(), s.size());
  size_ = size_ - count + s.size();
}

namespace {

constexpr std::string_view kChanged = "it changed while it was read";

FileMark markOf(const struct stat& st) {
  return {.size = st.st_size,
          .mtimeSec = st.st_mtim.tv_sec,
          .mtimeNsec = st.st_mtim.tv_nsec,
          .ctimeSec = st.st_ctim.tv_sec,
          .ctimeNsec = st.st_ctim.tv_nsec};
}

}  // namespace

// Builds Contents for the functions below, which the class befriends.
class ContentsReader {
 public:
  // Reads `fd` from its offset to its end; for a regular file, also judges whether the file
  // moved while it was read.
  static ErrorOr<Contents> whole(int fd) {
    struct stat before;
    if (::fstat(fd, &before) != 0) return Fail(Error::New(OsErrorText(errno)));
    // Some systems read a directory as bytes; it is never input.
    if (S_ISDIR(before.st_mode)) return Fail(Error::New(OsErrorText(EISDIR)));
    const bool regular = S_ISREG(before.st_mode);
    // A regular file's size says how much is left to read, unless it reports none (as those
    // of /proc do) or the offset is not known.
    off_t at = regular ? ::lseek(fd, 0, SEEK_CUR) : -1;
    const bool sized = at >= 0 && before.st_size > 0;
    size_t expected = sized && before.st_size > at ? static_cast<size_t>(before.st_size - at) : 0;

    Contents out;
    ByteBuffer& buf = out.bytes_;
    // One byte more than expected, so that the read that finds the end needs no growing.
    if (Error err = buf.Reserve(expected + 1)) return Fail(err);
    for (;;) {
      if (Error err = buf.Reserve(1)) return Fail(err);
      // All the room there is: the system gives what it has.
      ssize_t n = readSome(fd, buf.data() + buf.size(), buf.room());
      if (n < 0) return Fail(Error::New(OsErrorText(errno)));
      if (n == 0) break;
      buf.Grow(static_cast<size_t>(n));
    }
    if (regular) {
      struct stat after;
      if (::fstat(fd, &after) != 0) return Fail(Error::New(OsErrorText(errno)));
      bool moved = markOf(after) != markOf(before) || (sized && buf.size() != expected);
      if (moved) return Fail(Error::New(std::string(kChanged)));
    }
    return out;
  }
};

ErrorOr<Contents> ReadFile(const std::string& path) {
  // A NUL byte would cut the path short and name another file.
  if (path.find('\0') != std::string::npos) {
    return Fail(Error::New(OsErrorText(EINVAL), ErrorKind::kCannotOpen));
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::New(OsErrorText(errno), ErrorKind::kCannotOpen));
  ErrorOr<Contents> got = ContentsReader::whole(fd);
  ::close(fd);
  return got;
}

ErrorOr<Contents> ReadDescriptor(int fd) { return ContentsReader::whole(fd); }

ErrorOr<InputFile> InputFile::Open(const std::string& path) {
  if (path.find('\0') != std::string::npos) {
    return Fail(Error::New(OsErrorText(EINVAL), ErrorKind::kCannotOpen));
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::New(OsErrorText(errno), ErrorKind::kCannotOpen));
  return start(fd, /*owned=*/true);
}

ErrorOr<InputFile> InputFile::Adopt(int fd) { return start(fd, /*owned=*/false); }

ErrorOr<InputFile> InputFile::start(int fd, bool owned) {
  InputFile f;
  f.fd_ = fd;
  f.owned_ = owned;
  struct stat st;
  if (::fstat(fd, &st) != 0) return Fail(Error::New(OsErrorText(errno)));
  if (S_ISDIR(st.st_mode)) return Fail(Error::New(OsErrorText(EISDIR), ErrorKind::kCannotOpen));
  f.regular_ = S_ISREG(st.st_mode);
  if (f.regular_) {
    f.mark_ = markOf(st);
    off_t at = ::lseek(fd, 0, SEEK_CUR);
    f.sized_ = at >= 0 && st.st_size > 0;
    f.expected_ = f.sized_ && st.st_size > at ? static_cast<uint64_t>(st.st_size - at) : 0;
  }
  return f;
}

InputFile::InputFile(InputFile&& other) noexcept { *this = std::move(other); }

InputFile& InputFile::operator=(InputFile&& other) noexcept {
  if (this != &other) {
    if (owned_ && fd_ >= 0) (void)::close(fd_);  // read only: nothing to lose
    fd_ = std::exchange(other.fd_, -1);
    owned_ = std::exchange(other.owned_, false);
    regular_ = other.regular_;
    sized_ = other.sized_;
    expected_ = other.expected_;
    read_ = other.read_;
    mark_ = other.mark_;
  }
  return *this;
}

InputFile::~InputFile() {
  if (owned_ && fd_ >= 0) (void)::close(fd_);  // read only: nothing to lose
}

ErrorOr<size_t> InputFile::Read(char* p, size_t n) {
  ssize_t got = readSome(fd_, p, n);
  if (got < 0) return Fail(Error::New(OsErrorText(errno)));
  if (regular_) {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return Fail(Error::New(OsErrorText(errno)));
    read_ += static_cast<uint64_t>(got);
    bool moved =
        markOf(st) != mark_ || (sized_ && (read_ > expected_ || (got == 0 && read_ != expected_)));
    if (moved) return Fail(Error::New(std::string(kChanged)));
  }
  return static_cast<size_t>(got);
}

Error SyncDirectory(const std::string& path) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error::New(OsErrorText(errno));
  Error err;
  if (::fsync(fd) != 0 && errno != EINVAL) err = Error::New(OsErrorText(errno));
  (void)::close(fd);
  return err;
}

}  // namespace platform
