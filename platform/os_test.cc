#include "platform/os.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>

namespace platform {
namespace {

// A file in the test's temporary directory, removed at the end.
class ScratchFile {
 public:
  explicit ScratchFile(const std::string& data) {
    path_ = ::testing::TempDir() + "trellan-os-XXXXXX";
    int fd = ::mkstemp(path_.data());
    EXPECT_GE(fd, 0);
    ::close(fd);
    std::ofstream(path_, std::ios::binary) << data;
  }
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

TEST(ReadFile, MapsARegularFileAndNamesTheFailingStep) {
  std::string data(3 * 4096 + 17, 'x');
  data[0] = '\0';
  data.back() = '\xff';
  ScratchFile file(data);
  auto got = ReadFile(file.path());
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->mapped());
  EXPECT_EQ(got->view(), data);
  EXPECT_TRUE(got->Intact());

  auto missing = ReadFile(file.path() + ".missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().step, ReadFailure::Step::kOpen);
  EXPECT_EQ(missing.error().err.text(), "no such file or directory");

  auto directory = ReadFile(::testing::TempDir());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().step, ReadFailure::Step::kRead);
  EXPECT_EQ(directory.error().err.text(), "is a directory");
}

TEST(ReadFile, AFileThatShrinksOrChangesIsNoLongerIntactAndReadsAsZeros) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  std::string data(8 * page, 'a');
  ScratchFile file(data);
  auto got = ReadFile(file.path());
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->mapped());
  ASSERT_EQ(::truncate(file.path().c_str(), static_cast<off_t>(2 * page)), 0);
  // Touching the pages the file lost would end the process without the guard.
  std::string_view v = got->view();
  EXPECT_EQ(v[0], 'a');
  EXPECT_EQ(v[5 * page], '\0');
  EXPECT_EQ(v.back(), '\0');
  EXPECT_FALSE(got->Intact());

  ScratchFile other(data);
  auto second = ReadFile(other.path());
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->Intact());
  {
    std::ofstream rewrite(other.path(), std::ios::binary | std::ios::in | std::ios::out);
    rewrite << "b";
  }
  struct timespec later[2] = {{0, UTIME_OMIT}, {2'000'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, other.path().c_str(), later, 0), 0);  // a coarse clock
  EXPECT_FALSE(second->Intact());
}

TEST(ReadDescriptor, ReadsPipesAndDevicesIntoMemory) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], "abc", 3), 3);
  ::close(fds[1]);
  auto got = ReadDescriptor(fds[0]);
  ::close(fds[0]);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->mapped());
  EXPECT_EQ(got->view(), "abc");
  EXPECT_TRUE(got->Intact());
}

// Address space now in use, from /proc/self/status (VmSize), in bytes.
rlim_t addressSpaceInUse() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmSize:")) return std::strtoull(line.c_str() + 7, nullptr, 10) * 1024;
  }
  return 0;
}

// Lets the address space grow by `room` bytes more; false when the limit cannot be set.
bool limitAddressSpace(rlim_t room) {
  rlimit rl{};
  rl.rlim_cur = rl.rlim_max = addressSpaceInUse() + room;
  return ::setrlimit(RLIMIT_AS, &rl) == 0;
}

// In a child whose address space may grow by 256 MiB only: /dev/zero never ends.
int readZeroUnderLimit() {
  if (!limitAddressSpace(rlim_t{256} << 20)) return 3;
  auto got = ReadFile("/dev/zero");
  return !got && got.error().step == ReadFailure::Step::kRead &&
                 got.error().err.text() == "cannot allocate memory"
             ? 0
             : 1;
}

TEST(ReadFile, RunningOutOfMemoryIsAnErrorNotAnAbort) {
  EXPECT_EXIT(std::_Exit(readZeroUnderLimit()), ::testing::ExitedWithCode(0), "");
}

TEST(SyncDirectory, SyncsTheDirectoryThatHoldsThePath) {
  ScratchFile file("x");
  EXPECT_FALSE(SyncDirectory(file.path()));
  EXPECT_FALSE(SyncDirectory("relative-name-in-the-working-directory"));
  EXPECT_FALSE(SyncDirectory("/top-level"));
  Error missing = SyncDirectory("/nonexistent-dir-of-trellan/x.hl7");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing.text(), "no such file or directory");
}

}  // namespace
}  // namespace platform
