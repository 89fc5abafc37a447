#pragma once

// The operating system as the tools use it: the system's text for an error number, and
// reading a file or a descriptor whole, mapped where it can be and with memory near its size
// where it cannot.

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace platform {

// The system's text for an error number, its first letter in lower case unless the second is
// upper case too: "no such file or directory", "cannot allocate memory", "input/output error".
std::string OsErrorText(int errnum);

// The bytes of a file or stream, read once and held until the object goes. A regular file is
// mapped read-only; anything else (a pipe, a terminal, a device, a file that reports no size)
// is read into memory that grows with it, so the memory used stays near the size of the
// input. Move-only; empty when default-made.
class Contents {
 public:
  Contents();
  ~Contents();
  Contents(Contents&& other) noexcept;
  Contents& operator=(Contents&& other) noexcept;
  Contents(const Contents&) = delete;
  Contents& operator=(const Contents&) = delete;

  std::string_view view() const { return {data_, size_}; }
  operator std::string_view() const { return view(); }
  size_t size() const { return size_; }
  bool mapped() const { return mapping_ != nullptr; }

  // False once a mapped file shrank or was written to after it was opened. The view then no
  // longer shows the bytes that were there at the start (pages past a new end read as zeros,
  // instead of ending the process). Always true for bytes read into memory.
  bool Intact() const;

  friend bool operator==(const Contents& c, std::string_view s) { return c.view() == s; }

 private:
  friend class ContentsReader;
  struct Mapping;  // a mapped file: its guard against shrinking, and what it was at the start

  void release();

  const char* data_ = nullptr;
  size_t size_ = 0;
  char* owned_ = nullptr;  // anonymous memory holding bytes read, or null
  size_t ownedCapacity_ = 0;
  std::unique_ptr<Mapping> mapping_;
};

// Why reading failed: while opening the path or while reading it, with the system's text
// alone ("no such file or directory", "is a directory", "cannot allocate memory").
struct ReadFailure {
  enum class Step { kOpen, kRead };
  Step step = Step::kRead;
  Error err;
};

// Reads the file at `path` whole. A directory fails at kRead with "is a directory"; a path
// holding a NUL byte fails at kOpen with "invalid argument"; running out of memory (or
// address space) fails at kRead with "cannot allocate memory".
std::expected<Contents, ReadFailure> ReadFile(const std::string& path);

// Reads the descriptor from its current offset to its end; the descriptor stays open and
// its owner's. Errors as for ReadFile, the system's text alone.
ErrorOr<Contents> ReadDescriptor(int fd);

// Makes the directory entries in the directory that holds `path` durable (fsync on the
// directory), so a file just created there survives a power loss. A file system that cannot
// sync a directory (EINVAL) is not an error. Errors: the system's text alone.
Error SyncDirectory(const std::string& path);

}  // namespace platform
