#pragma once

// Writing a program's output: to a file named on the command line, created or emptied only
// once it is known not to be one of the program's inputs, or to a descriptor, through one
// buffer, with the system's text for what went wrong.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace platform {

// What makes a file the same file whatever it is called: its device and inode.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool regular = false;  // a regular file (not a pipe, terminal or device)
  friend bool operator==(const FileIdentity& a, const FileIdentity& b) {
    return a.device == b.device && a.inode == b.inode;
  }
};

// The identity of the file at `path` (links followed), or nothing when there is none to be had.
std::optional<FileIdentity> IdentityOf(const std::string& path);
// The identity of what descriptor `fd` is open on.
std::optional<FileIdentity> IdentityOfDescriptor(int fd);

// Bytes written through a buffer to a descriptor. Errors carry the system's text alone ("no
// space left on device", "broken pipe"); after one, nothing more is written.
class OutputFile {
 public:
  // Opens `path` for writing, creating it (mode 0666 less the umask) if need be, and leaves
  // what it holds until Truncate. Errors: the system's text, of kind kCannotOpen.
  static ErrorOr<std::unique_ptr<OutputFile>> Open(const std::string& path);
  // Writes to `fd`, which stays open and its owner's.
  static std::unique_ptr<OutputFile> OnDescriptor(int fd);

  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  std::optional<FileIdentity> identity() const { return IdentityOfDescriptor(fd_); }
  // Empties the file.
  Error Truncate();
  Error Write(std::string_view bytes);
  // Writes what the buffer holds.
  Error Flush();
  // Flushes and, for a file it opened, closes it (a close can report a failed write).
  Error Close();

 private:
  OutputFile(int fd, bool owned);
  Error writeAll(std::string_view bytes);

  int fd_;
  bool owned_;
  std::string buffer_;
  Error err_;
};

}  // namespace platform
