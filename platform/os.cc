// Reading files and descriptors whole. A regular file is mapped: no copy is made and the
// memory is the page cache's. A mapping can lose pages when another process truncates the
// file, and touching such a page raises SIGBUS; a handler of this module puts zero pages in
// their place and marks the mapping, so the reader sees zeros and learns of it through
// Contents::Intact instead of dying. Other input goes into anonymous memory that grows by
// remapping, so no copy is made while it grows and untouched room costs nothing.

#include "platform/os.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

namespace platform {

std::string OsErrorText(int errnum) {
  char buf[256];
  std::string s = strerror_r(errnum, buf, sizeof buf);  // GNU form: may not use buf
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && (s.size() < 2 || !(s[1] >= 'A' && s[1] <= 'Z'))) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

namespace {

size_t pageSize() {
  static const size_t size = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

size_t roundUpToPage(size_t n) { return (n + pageSize() - 1) & ~(pageSize() - 1); }

// The mapped files that the SIGBUS handler may repair. A slot is taken by storing its end
// last and given up by clearing its end first, so the handler never sees half a slot.
struct GuardSlot {
  std::atomic<char*> begin{nullptr};
  std::atomic<char*> end{nullptr};
  std::atomic<bool> damaged{false};
};
constexpr size_t kGuardSlots = 16;
std::array<GuardSlot, kGuardSlots> guardSlots;
std::mutex guardMu;  // taking and giving up slots; the handler takes no lock
struct sigaction previousSigbus;

void onSigbus(int sig, siginfo_t* info, void* context) {
  char* addr = static_cast<char*>(info->si_addr);
  for (GuardSlot& slot : guardSlots) {
    char* end = slot.end.load();
    char* begin = slot.begin.load();
    if (end == nullptr || addr < begin || addr >= end) continue;
    // The file lost this page: zeros from here to the end of the mapping, read-only as before.
    char* page = reinterpret_cast<char*>(reinterpret_cast<uintptr_t>(addr) & ~(pageSize() - 1));
    void* zeros = ::mmap(page, static_cast<size_t>(end - page), PROT_READ,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    if (zeros != MAP_FAILED) {
      slot.damaged.store(true);
      return;  // the access is made again and reads a zero
    }
  }
  // Not one of ours: whatever handled SIGBUS before does, or the default action ends the process.
  if (previousSigbus.sa_flags & SA_SIGINFO) {
    if (previousSigbus.sa_sigaction != nullptr) {
      previousSigbus.sa_sigaction(sig, info, context);
      return;
    }
  } else if (previousSigbus.sa_handler != SIG_DFL && previousSigbus.sa_handler != SIG_IGN) {
    previousSigbus.sa_handler(sig);
    return;
  }
  ::signal(SIGBUS, SIG_DFL);  // returning makes the access fault again, now fatally
}

void installSigbusHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_sigaction = onSigbus;
    sa.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGBUS, &sa, &previousSigbus);
  });
}

// A free slot for [begin, end), or null when all are taken (the caller then reads instead).
GuardSlot* takeSlot(char* begin, char* end) {
  std::lock_guard<std::mutex> lock(guardMu);
  for (GuardSlot& slot : guardSlots) {
    if (slot.end.load() != nullptr) continue;
    slot.damaged.store(false);
    slot.begin.store(begin);
    slot.end.store(end);
    return &slot;
  }
  return nullptr;
}

void giveUpSlot(GuardSlot* slot) {
  std::lock_guard<std::mutex> lock(guardMu);
  slot->end.store(nullptr);
  slot->begin.store(nullptr);
}

// One read(2) that a signal does not cut short.
ssize_t readSome(int fd, char* buf, size_t size) {
  for (;;) {
    ssize_t n = ::read(fd, buf, size);
    if (n >= 0 || errno != EINTR) return n;
  }
}

}  // namespace

struct Contents::Mapping {
  char* base = nullptr;  // page-aligned start of the mapping
  size_t length = 0;     // mapped bytes, a whole number of pages
  GuardSlot* slot = nullptr;
  int fd = -1;  // kept open to see whether the file changes
  off_t size = 0;
  timespec modified{};

  ~Mapping() {
    if (slot != nullptr) giveUpSlot(slot);
    if (base != nullptr) ::munmap(base, length);
    if (fd >= 0) ::close(fd);
  }
};

Contents::Contents() = default;
Contents::~Contents() { release(); }

Contents::Contents(Contents&& other) noexcept
    : data_(other.data_),
      size_(other.size_),
      owned_(other.owned_),
      ownedCapacity_(other.ownedCapacity_),
      mapping_(std::move(other.mapping_)) {
  other.data_ = nullptr;
  other.size_ = 0;
  other.owned_ = nullptr;
  other.ownedCapacity_ = 0;
}

Contents& Contents::operator=(Contents&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    owned_ = std::exchange(other.owned_, nullptr);
    ownedCapacity_ = std::exchange(other.ownedCapacity_, 0);
    mapping_ = std::move(other.mapping_);
  }
  return *this;
}

void Contents::release() {
  if (owned_ != nullptr) ::munmap(owned_, ownedCapacity_);
  owned_ = nullptr;
  ownedCapacity_ = 0;
  mapping_.reset();
  data_ = nullptr;
  size_ = 0;
}

bool Contents::Intact() const {
  if (!mapping_) return true;
  if (mapping_->slot->damaged.load()) return false;
  struct stat st;
  if (::fstat(mapping_->fd, &st) != 0) return false;
  return st.st_size == mapping_->size && st.st_mtim.tv_sec == mapping_->modified.tv_sec &&
         st.st_mtim.tv_nsec == mapping_->modified.tv_nsec;
}

// Builds Contents for the functions below, which the class befriends.
class ContentsReader {
 public:
  // Maps `size` bytes of the regular file `fd` from `offset`; nullopt-like failure as
  // errno, or 0 with an empty result when mapping is not possible and reading should be used.
  static int map(int fd, const struct stat& st, off_t offset, Contents& out) {
    size_t size = static_cast<size_t>(st.st_size - offset);
    off_t aligned = offset & ~static_cast<off_t>(pageSize() - 1);
    size_t skip = static_cast<size_t>(offset - aligned);
    size_t length = roundUpToPage(size + skip);
    auto m = std::make_unique<Contents::Mapping>();
    m->fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (m->fd < 0) return errno;
    m->size = st.st_size;
    m->modified = st.st_mtim;
    installSigbusHandler();
    void* base = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, aligned);
    if (base == MAP_FAILED) return errno == ENOMEM ? ENOMEM : -1;
    m->base = static_cast<char*>(base);
    m->length = length;
#if defined(MADV_POPULATE_READ)
    // The whole file is read anyway: its page-table entries set up in one call cost less than
    // a fault every few pages. Advice only: a failure leaves the pages to be faulted in.
    (void)::madvise(m->base, length, MADV_POPULATE_READ);
#endif
    m->slot = takeSlot(m->base, m->base + length);
    if (m->slot == nullptr) return -1;  // too many mappings at once: read this one
    out.data_ = m->base + skip;
    out.size_ = size;
    out.mapping_ = std::move(m);
    return 0;
  }

  // Reads `fd` to its end into anonymous memory; 0 or errno.
  static int read(int fd, Contents& out) {
    size_t capacity = size_t{1} << 20;
    void* mem = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                       -1, 0);
    if (mem == MAP_FAILED) return errno;
    char* buf = static_cast<char*>(mem);
    size_t len = 0;
    auto fail = [&](int err) {
      ::munmap(buf, capacity);
      return err;
    };
    for (;;) {
      if (len == capacity) {
        // Doubling by remapping moves page tables, not bytes, and the new half is untouched.
        void* grown = ::mremap(buf, capacity, capacity * 2, MREMAP_MAYMOVE);
        if (grown == MAP_FAILED) return fail(errno);
        buf = static_cast<char*>(grown);
        capacity *= 2;
        (void)::madvise(buf, capacity, MADV_HUGEPAGE);  // fewer faults; advice only
      }
      ssize_t n = readSome(fd, buf + len, capacity - len);
      if (n < 0) return fail(errno);
      if (n == 0) break;
      len += static_cast<size_t>(n);
    }
    out.owned_ = buf;
    out.ownedCapacity_ = capacity;
    out.data_ = buf;
    out.size_ = len;
    return 0;
  }

  static ErrorOr<Contents> whole(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return Fail(Error::New(OsErrorText(errno)));
    // Some systems read a directory as bytes; it is never input.
    if (S_ISDIR(st.st_mode)) return Fail(Error::New(OsErrorText(EISDIR)));
    Contents out;
    if (S_ISREG(st.st_mode)) {
      off_t at = ::lseek(fd, 0, SEEK_CUR);
      if (at >= 0 && at >= st.st_size && st.st_size > 0) return out;  // nothing left
      // A file that reports no size (as those of /proc do) may still hold bytes: read it.
      if (at >= 0 && st.st_size > 0) {
        int err = map(fd, st, at, out);
        if (err == 0) {
          (void)::lseek(fd, st.st_size, SEEK_SET);  // consumed, as reading would have
          return out;
        }
        if (err == ENOMEM) return Fail(Error::New(OsErrorText(ENOMEM)));
        out = Contents();  // mapping refused: read instead
      }
    }
    if (int err = read(fd, out)) return Fail(Error::New(OsErrorText(err)));
    return out;
  }
};

std::expected<Contents, ReadFailure> ReadFile(const std::string& path) {
  // A NUL byte would cut the path short and name another file.
  if (path.find('\0') != std::string::npos) {
    return std::unexpected(
        ReadFailure{ReadFailure::Step::kOpen, Error::New(OsErrorText(EINVAL))});
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(ReadFailure{ReadFailure::Step::kOpen, Error::New(OsErrorText(errno))});
  }
  ErrorOr<Contents> got = ContentsReader::whole(fd);
  ::close(fd);
  if (!got) return std::unexpected(ReadFailure{ReadFailure::Step::kRead, got.error()});
  return std::move(*got);
}

ErrorOr<Contents> ReadDescriptor(int fd) { return ContentsReader::whole(fd); }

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
