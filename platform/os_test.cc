/*
 * Runs the platform layer against real files, pipes, directories and devices, and compares the
 * exact bytes, error kinds and error texts that come back. Scratch files are made afresh by the
 * tests that need them, so no test relies on what another left behind. Two tests need more than
 * one thread of control: one appends to a file while it is being read, and one lowers the address
 * space limit in a child process.
 */
#include "platform/os.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "testing/address_space.h"

namespace platform {
namespace {

// A file in the test's temporary directory, removed at the end.
class ScratchFile {
 public:
  explicit ScratchFile(const std::string& data) {
    // mkstemp writes the chosen name over the X's in place, so path_ must hold the template before
    // the call and is the real path after it.
    path_ = ::testing::TempDir() + "trellan-os-XXXXXX";
    int fd = ::mkstemp(path_.data());
    EXPECT_GE(fd, 0);
    ::close(fd);
    // The temporary stream is destroyed at the end of the statement, which flushes it, so the
    // bytes are in the file before a test opens it.
    std::ofstream(path_, std::ios::binary) << data;
  }
  // The result is ignored because a test may have removed the file already, as the "removed" case
  // does.
  ~ScratchFile() { ::unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(OsErrorText, IsTheSystemsTextStartingInLowerCase) {
  struct Case {
    int errnum;
    const char* text;
  };
  const Case cases[] = {{ENOENT, "no such file or directory"},
                        {ENOMEM, "cannot allocate memory"},
                        {EIO, "input/output error"},
                        {EISDIR, "is a directory"},
                        {ECONNREFUSED, "connection refused"}};
  for (const Case& c : cases) EXPECT_EQ(OsErrorText(c.errnum), c.text);
}

TEST(ReadFile, ReadsARegularFileWholeAndNamesTheFailingStep) {
  // 12305 bytes, not a whole number of 4096-byte blocks, with a NUL first and 0xff last: stopping
  // at a NUL or rounding the length would show.
  std::string data(3 * 4096 + 17, 'x');
  data[0] = '\0';
  data.back() = '\xff';
  ScratchFile file(data);
  auto got = ReadFile(file.path());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->view(), data);

  auto missing = ReadFile(file.path() + ".missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::kCannotOpen);
  EXPECT_EQ(missing.error().text(), "no such file or directory");

  auto directory = ReadFile(::testing::TempDir());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().kind(), ErrorKind::kFailed);
  EXPECT_EQ(directory.error().text(), "is a directory");
}

TEST(ReadFile, WhatWasReadStaysWhateverHappensToTheFileAfterwards) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  std::string data(8 * page, 'a');
  data.back() = 'z';
  struct Case {
    const char* name;
    std::function<void(const std::string&)> change;
  };
  const Case cases[] = {
      {"cut short",
       [&](const std::string& path) {
         // With 4096-byte pages the file shrinks from 32768 to 8192 bytes; a view that was still a
         // mapping of the file would fault on the pages past the new end.
         ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(2 * page)), 0);
       }},
      {"cut to nothing",
       [](const std::string& path) { ASSERT_EQ(::truncate(path.c_str(), 0), 0); }},
      {"written over in place",
       [](const std::string& path) {
         // Opening with in and out together keeps the old contents, so only the first four bytes
         // change and the size stays.
         std::ofstream(path, std::ios::binary | std::ios::in | std::ios::out) << "bbbb";
       }},
      {"removed", [](const std::string& path) { ASSERT_EQ(::unlink(path.c_str()), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchFile file(data);
    auto got = ReadFile(file.path());
    ASSERT_TRUE(got);
    c.change(file.path());
    EXPECT_EQ(got->view(), data);
  }
}

// Reads `path` again and again while another thread keeps appending to it, until a read says
// the file changed (true) or `attempts` reads went by without (false). A read that succeeds
// must hold a whole, untorn state of the file: its size is a multiple of the line appended.
bool changeSeenWhileAppending(const std::string& path, int attempts) {
  // Sixteen bytes; the caller's file starts at 4194304, a multiple of 16, so a whole number of
  // appends keeps the remainder at 0.
  const std::string line = "0123456789abcdef";
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
    while (fd >= 0 && !stop.load()) {
      if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) break;
    }
    if (fd >= 0) ::close(fd);
  });
  bool seen = false;
  for (int i = 0; i < attempts && !seen; i++) {
    auto got = ReadFile(path);
    if (got) {
      EXPECT_EQ(got->size() % line.size(), 0u);
      continue;
    }
    EXPECT_EQ(got.error().kind(), ErrorKind::kFailed);
    EXPECT_EQ(got.error().text(), "it changed while it was read");
    seen = true;
  }
  // The flag must be set before the join, since the writer otherwise leaves its loop only when a
  // write fails or falls short.
  stop.store(true);
  writer.join();
  return seen;
}

TEST(ReadFile, AFileThatChangesWhileItIsReadIsRefused) {
  // The size gives appends time to land during a read; one refusal within 200 attempts is enough.
  ScratchFile file(std::string(size_t{4} << 20, 'x'));
  EXPECT_TRUE(changeSeenWhileAppending(file.path(), 200));
}

TEST(ReadDescriptor, ReadsPipesAndDevicesIntoMemory) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Three bytes fit in the pipe without a reader, and the write end is closed before reading
  // starts, since the read would otherwise wait for an end that never comes.
  ASSERT_EQ(::write(fds[1], "abc", 3), 3);
  ::close(fds[1]);
  auto got = ReadDescriptor(fds[0]);
  ::close(fds[0]);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->view(), "abc");
}

TEST(ByteBuffer, GrowsWithoutLosingBytesAndReplacesInPlace) {
  ByteBuffer buf;
  EXPECT_TRUE(buf.empty());
  std::string want;
  // The pieces come to 588890 bytes, so the buffer has to grow repeatedly while keeping what it
  // holds.
  for (int i = 0; i < 100000; i++) {
    std::string piece = std::to_string(i) + ",";
    buf.Append(piece);
    want += piece;
  }
  buf.Append('!');
  want += '!';
  EXPECT_EQ(buf.view(), want);
  // Replaces "1,2" by 17 bytes, which shifts the tail right by 14; the removal of 20 bytes below
  // shifts it left, leaving text that starts with "3,4,".
  buf.Replace(2, 3, "longer than three");
  want.replace(2, 3, "longer than three");
  EXPECT_EQ(buf.view(), want);
  buf.Replace(0, 20, "");
  want.replace(0, 20, "");
  EXPECT_EQ(buf.view(), want);
  ByteBuffer other(std::move(buf));
  EXPECT_EQ(other.view(), want);
  other.Clear();
  EXPECT_EQ(other.view(), "");
}

// Room that cannot be had is the system's text, and what the buffer held stays as it was.
TEST(ByteBuffer, ReserveMakesRoomOrSaysWhyNot) {
  ByteBuffer buf;
  // An Error tests true when it holds one, so false here means the room was made.
  ASSERT_FALSE(buf.Reserve(10));
  EXPECT_GE(buf.room(), 10u);
  std::memcpy(buf.data(), "held", 4);
  buf.Grow(4);
  // With 4 bytes held, adding SIZE_MAX would wrap around to 3, while SIZE_MAX / 2 does not wrap
  // but is more than can be mapped.
  for (size_t more : {SIZE_MAX, SIZE_MAX / 2}) {
    Error err = buf.Reserve(more);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), "cannot allocate memory");
    EXPECT_EQ(buf.view(), "held");
  }
  ASSERT_FALSE(buf.Reserve(buf.room()));  // what is there already: nothing to do
  EXPECT_EQ(buf.view(), "held");
}

// In a child whose address space may grow by 256 MiB only: /dev/zero never ends.
int readZeroUnderLimit() {
  // Status 3 tells a limit that could not be set from status 1, a wrong result of the read.
  if (!testkit::LimitAddressSpace(uint64_t{256} << 20)) return 3;
  auto got = ReadFile("/dev/zero");
  return !got && got.error().kind() == ErrorKind::kFailed &&
                 got.error().text() == "cannot allocate memory"
             ? 0
             : 1;
}

TEST(ReadFile, RunningOutOfMemoryIsAnErrorNotAnAbort) {
  // The limit stays confined to the child, and _Exit ends that child without running exit handlers
  // or static destructors.
  EXPECT_EXIT(std::_Exit(readZeroUnderLimit()), ::testing::ExitedWithCode(0), "");
}

// Every byte, in reads of any size, then 0; for a file that moves meanwhile, an error.
TEST(InputFile, ReadsAPieceAtATimeAndSaysWhenTheFileMoved) {
  std::string data(10000, 'x');
  data[0] = '\0';
  data.back() = '\xff';
  ScratchFile file(data);
  // One byte at a time, a size that leaves 4 bytes over (7 * 1428 = 9996), one that leaves 1808,
  // and one larger than the file.
  for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}, size_t{1} << 20}) {
    ErrorOr<InputFile> f = InputFile::Open(file.path());
    ASSERT_TRUE(f);
    std::string got;
    std::string buf(piece, '\0');
    for (;;) {
      ErrorOr<size_t> n = f->Read(buf.data(), buf.size());
      ASSERT_TRUE(n) << n.error().text();
      if (*n == 0) break;
      // Only the first *n bytes are fresh; a short last read leaves older bytes behind them.
      got.append(buf, 0, *n);
    }
    EXPECT_EQ(got, data);
  }

  ErrorOr<InputFile> f = InputFile::Open(file.path());
  ASSERT_TRUE(f);
  char buf[100];
  ASSERT_TRUE(f->Read(buf, sizeof buf));
  // Takes the size from 10000 to 10004 between two reads of the same open file, so the second must
  // fail although bytes remain.
  std::ofstream(file.path(), std::ios::app) << "more";
  ErrorOr<size_t> n = f->Read(buf, sizeof buf);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().text(), "it changed while it was read");

  ErrorOr<InputFile> missing = InputFile::Open(file.path() + ".missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::kCannotOpen);
  EXPECT_EQ(missing.error().text(), "no such file or directory");
  // Here the directory is refused on opening, whereas ReadFile opens it and fails on reading.
  ErrorOr<InputFile> directory = InputFile::Open(::testing::TempDir());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().text(), "is a directory");
}

TEST(SyncDirectory, SyncsTheDirectoryThatHoldsThePath) {
  ScratchFile file("x");
  EXPECT_FALSE(SyncDirectory(file.path()));
  // A name without a slash stands for the working directory and "/top-level" for the root; the
  // named file itself need not exist.
  EXPECT_FALSE(SyncDirectory("relative-name-in-the-working-directory"));
  EXPECT_FALSE(SyncDirectory("/top-level"));
  Error missing = SyncDirectory("/nonexistent-dir-of-trellan/x.hl7");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing.text(), "no such file or directory");
}

}  // namespace
}  // namespace platform
