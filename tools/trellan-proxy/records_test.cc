#include "tools/trellan-proxy/records.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "testing/certs.h"

namespace proxy {
namespace {

using ::testing::HasSubstr;

TEST(RecordFile, AppendsAndKnowsWhereEachByteStands) {
  const std::string path = trellan::test::WriteTempFile("records-append.hl7", "12345");
  platform::ErrorOr<std::unique_ptr<RecordFile>> f = RecordFile::Open("-save", path);
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_EQ((*f)->end(), 5u);
  (*f)->Add("abc");
  EXPECT_EQ((*f)->end(), 8u);
  (*f)->Add("de");
  EXPECT_FALSE((*f)->Flush());
  EXPECT_EQ((*f)->pending(), 0u);
  (*f)->Add("f");
  EXPECT_EQ((*f)->end(), 11u);
  EXPECT_FALSE((*f)->Flush());
  EXPECT_EQ(trellan::test::ReadTextFile(path), "12345abcdef");
}

TEST(RecordFile, CreatesAMissingFile) {
  const std::string path = trellan::test::Certs().dir + "/records-new.jsonl";
  ::unlink(path.c_str());
  platform::ErrorOr<std::unique_ptr<RecordFile>> f = RecordFile::Open("-log", path);
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_EQ((*f)->end(), 0u);
  (*f)->Add("{}\n");
  EXPECT_FALSE((*f)->Flush());
  EXPECT_EQ(trellan::test::ReadTextFile(path), "{}\n");
}

TEST(RecordFile, AFailedWriteIsAnErrorAndDropsWhatWaited) {
  platform::ErrorOr<std::unique_ptr<RecordFile>> f = RecordFile::Open("-log", "/dev/full");
  ASSERT_TRUE(f) << f.error().text();
  (*f)->Add("{\"a\":1}\n");
  platform::Error err = (*f)->Flush();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "cannot write to -log /dev/full: no space left on device");
  EXPECT_EQ((*f)->pending(), 0u);
  EXPECT_EQ((*f)->end(), 0u);
}

// A FIFO: opening it does not wait for a reader (there is none: an error), and a reader that
// takes nothing never makes a Flush wait; what waits is bounded.
TEST(RecordFile, APipeNobodyReadsNeverHoldsUpAFlush) {
  const std::string path = trellan::test::Certs().dir + "/records-fifo";
  ::unlink(path.c_str());
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  platform::ErrorOr<std::unique_ptr<RecordFile>> none = RecordFile::Open("-log", path);
  ASSERT_FALSE(none);
  EXPECT_THAT(none.error().text(), HasSubstr("cannot open -log " + path + ": "));

  int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  platform::ErrorOr<std::unique_ptr<RecordFile>> f = RecordFile::Open("-log", path);
  ASSERT_TRUE(f) << f.error().text();
  const std::string chunk(1 << 20, 'x');
  platform::Error err;
  int flushes = 0;
  for (; flushes < 40 && !err; flushes++) {
    (*f)->Add(chunk);
    err = (*f)->Flush();
    EXPECT_LE((*f)->pending(), RecordFile::kMaxPending + chunk.size());
  }
  ASSERT_TRUE(err);
  EXPECT_THAT(err.text(), HasSubstr("the reader takes nothing"));
  EXPECT_EQ((*f)->pending(), 0u);
  ::close(reader);
}

}  // namespace
}  // namespace proxy
