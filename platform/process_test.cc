#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace platform {
namespace {

// Each test runs in a child process of its own (a death test): the handlers and the closed
// descriptors never touch the test process.
class Process : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(Process, OpensNullOnAClosedStandardDescriptor) {
  for (int fd : {0, 1, 2}) {
    SCOPED_TRACE(fd);
    EXPECT_EXIT(
        {
          close(fd);
          if (OpenStandardStreams()) _exit(3);
          if (fcntl(fd, F_GETFD) == -1) _exit(4);
          // A file opened now gets none of the three.
          int next = open("/dev/null", O_RDONLY);
          _exit(next > 2 ? 0 : 5);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace platform
