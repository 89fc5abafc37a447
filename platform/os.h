#pragma once

// The operating system as the tools use it: the system's text for an error number, memory
// that grows without copying, and reading a file or a descriptor whole into it.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace platform {

// The system's text for an error number, its first letter in lower case unless the second is
// upper case too: "no such file or directory", "cannot allocate memory", "input/output error".
std::string OsErrorText(int errnum);

// The system's text for a failed name or address lookup (what getaddrinfo returned), in the
// same manner: "name or service not known"; for EAI_SYSTEM, OsErrorText of errno.
std::string LookupErrorText(int rc);

// Bytes in anonymous memory that grows by remapping: growing moves page tables, not bytes,
// so a buffer as large as the memory allows never needs a second copy of itself, and room not
// yet written costs nothing. Move-only; empty and without memory when default-made.
class ByteBuffer {
 public:
  ByteBuffer() = default;
  ~ByteBuffer();
  ByteBuffer(ByteBuffer&& other) noexcept;
  ByteBuffer& operator=(ByteBuffer&& other) noexcept;
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;

  const char* data() const { return data_; }
  char* data() { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::string_view view() const { return {data_, size_}; }
  operator std::string_view() const { return view(); }

  // Room for at least `more` bytes after the end, or the system's text when memory (or address
  // space) ran out ("cannot allocate memory"), the bytes held staying as they were.
  Error Reserve(size_t more);
  // Bytes that fit after the end without growing.
  size_t room() const { return capacity_ - size_; }
  // The end moves by `n` bytes, written by the caller into room that Reserve made.
  void Grow(size_t n) { size_ += n; }
  // Throw std::bad_alloc when memory runs out, as the standard containers do.
  void Append(std::string_view s);
  void Append(char c);
  // Replaces the `count` bytes at `at` by `s`, moving the bytes after them in place.
  void Replace(size_t at, size_t count, std::string_view s);
  void Clear() { size_ = 0; }
  // Removes the first `n` bytes (at most size()), moving the rest to the front.
  void DropFront(size_t n);
  void Swap(ByteBuffer& other) noexcept;

 private:
  void reserveOrThrow(size_t more);

  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;  // mapped bytes, a whole number of pages
};

// The bytes of a file or stream, read whole into memory of the process's own, once: what a
// file holds is taken as it was while it was read, and nothing that happens to the file
// afterwards changes it. Move-only; empty when default-made.
class Contents {
 public:
  std::string_view view() const { return bytes_.view(); }
  operator std::string_view() const { return view(); }
  size_t size() const { return bytes_.size(); }

  friend bool operator==(const Contents& c, std::string_view s) { return c.view() == s; }

 private:
  friend class ContentsReader;
  ByteBuffer bytes_;
};

// Reads the file at `path` whole. Errors carry the system's text alone ("no such file or
// directory", "is a directory", "cannot allocate memory"); one that came while opening the
// path is of kind kCannotOpen, one while reading it kFailed. A path holding a NUL byte cannot
// be opened ("invalid argument"); a directory opens and fails to read ("is a directory"), as
// does running out of memory or address space ("cannot allocate memory") and a regular file
// whose size, modification or change time moved while it was read, or that gave other than
// its size in bytes ("it changed while it was read").
ErrorOr<Contents> ReadFile(const std::string& path);

// Reads the descriptor from its current offset to its end; the descriptor stays open and
// its owner's. Errors as for ReadFile, the system's text alone; the change of a regular file
// is judged as there.
ErrorOr<Contents> ReadDescriptor(int fd);

// What tells that a regular file moved: its size, modification and change time.
struct FileMark {
  int64_t size = 0;
  int64_t mtimeSec = 0, mtimeNsec = 0, ctimeSec = 0, ctimeNsec = 0;
  bool operator==(const FileMark&) const = default;
};

// A file or a descriptor read a piece at a time, for input too large to be held whole. For a
// regular file every read also judges whether the file moved since it was opened (its size,
// modification or change time), and the end whether it gave its size in bytes: a file that
// moved ends in an error, as ReadFile's does. Move-only.
class InputFile {
 public:
  // Opens the file at `path`. Errors as for ReadFile: the system's text alone, of kind
  // kCannotOpen while opening ("no such file or directory", "is a directory").
  static ErrorOr<InputFile> Open(const std::string& path);
  // Reads the descriptor `fd` from its current offset; it stays open and its owner's.
  static ErrorOr<InputFile> Adopt(int fd);

  InputFile(InputFile&& other) noexcept;
  InputFile& operator=(InputFile&& other) noexcept;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile();

  // Reads at most `n` bytes into `p`: how many it read, 0 at the end. Errors: the system's
  // text, or "it changed while it was read".
  ErrorOr<size_t> Read(char* p, size_t n);

 private:
  InputFile() = default;
  static ErrorOr<InputFile> start(int fd, bool owned);

  int fd_ = -1;
  bool owned_ = false;
  bool regular_ = false;
  bool sized_ = false;     // a regular file that says how much it holds
  uint64_t expected_ = 0;  // bytes from the offset where reading began to the end
  uint64_t read_ = 0;
  FileMark mark_;  // when opened
};

// Makes the directory entries in the directory that holds `path` durable (fsync on the
// directory), so a file just created there survives a power loss. A file system that cannot
// sync a directory (EINVAL) is not an error. Errors: the system's text alone.
Error SyncDirectory(const std::string& path);

}  // namespace platform
