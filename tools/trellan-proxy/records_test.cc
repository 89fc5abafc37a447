#include "tools/trellan-proxy/records.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "testing/certs.h"
#include "testing/limited_writes.h"

namespace proxy {
namespace {

using ::testing::HasSubstr;

TEST(RecordFile, AppendsAndKnowsWhereEachByteStands) {
  uint64_t dropped = 0;  // records a pipe read late could not take
  const std::string path = testkit::WriteTempFile("records-append.hl7", "12345");
  platform::ErrorOr<std::unique_ptr<RecordFile>> f = RecordFile::Open("-save", path);
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_EQ((*f)->end(), 5u);
  (*f)->Add("abc");
  EXPECT_EQ((*f)->end(), 8u);
  (*f)->Add("de");
  EXPECT_FALSE((*f)->Flush(dropped));
  EXPECT_EQ((*f)->pending(), 0u);
  (*f)->Add("f");
  EXPECT_EQ((*f)->end(), 11u);
  EXPECT_FALSE((*f)->Flush(dropped));
  EXPECT_EQ(testkit::ReadTextFile(path), "12345abcdef");
}

TEST(RecordFile, CreatesAMissingFile) {
  uint64_t dropped = 0;  // records a pipe read late could not take
  const std::string path = testkit::Certs().dir + "/records-new.jsonl";
  ::unlink(path.c_str());
  platform::ErrorOr<std::unique_ptr<RecordFile>> f = RecordFile::Open("-log", path);
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_EQ((*f)->end(), 0u);
  (*f)->Add("{}\n");
  EXPECT_FALSE((*f)->Flush(dropped));
  EXPECT_EQ(testkit::ReadTextFile(path), "{}\n");
}

// A full disk, and a file-size limit reached part-way into a record: what waited is dropped,
// the file cut back to its last whole record, and the end is where the next record will stand.
TEST(RecordFile, AFailedWriteIsAnErrorAndDropsWhatWaited) {
  struct Case {
    int error;
    int64_t limit;
    const char* text;
  };
  for (const Case& c :
       {Case{ENOSPC, 0, "no space left on device"}, Case{EFBIG, 12, "file too large"}}) {
    SCOPED_TRACE(c.text);
    uint64_t dropped = 0;  // records a pipe read late could not take
    const std::string path = testkit::WriteTempFile("records-full.jsonl", "");
    auto limit = std::make_shared<int64_t>(-1);
    platform::ErrorOr<std::unique_ptr<RecordFile>> f =
        RecordFile::Open("-log", path, testkit::LimitedWrites(limit, c.error));
    ASSERT_TRUE(f) << f.error().text();
    (*f)->Add("{\"a\":1}\n");
    EXPECT_FALSE((*f)->Flush(dropped));
    *limit = 8 + c.limit;
    (*f)->Add("{\"b\":22}\n");
    (*f)->Add("{\"c\":3}\n");
    platform::Error err = (*f)->Flush(dropped);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), "cannot write to -log " + path + ": " + c.text);
    EXPECT_EQ((*f)->pending(), 0u);
    EXPECT_EQ((*f)->end(), 8u);
    EXPECT_EQ(testkit::ReadTextFile(path), "{\"a\":1}\n");
  }
}

// A FIFO: opening it does not wait for a reader (there is none: an error), and a reader that
// takes nothing never makes a Flush wait; what waits is bounded, new records are dropped whole
// past it, and the stop gives up the rest with a count.
TEST(RecordFile, APipeNobodyReadsNeverHoldsUpAFlush) {
  uint64_t dropped = 0;  // records a pipe read late could not take
  const std::string path = testkit::Certs().dir + "/records-fifo";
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
  int flushes = 0;
  for (; flushes < 40 && dropped == 0; flushes++) {
    (*f)->Add(chunk);
    EXPECT_FALSE((*f)->Flush(dropped));
    EXPECT_LE((*f)->pending(), RecordFile::kMaxPending + chunk.size());
  }
  ASSERT_EQ(dropped, 1u);
  EXPECT_EQ((*f)->Dropped(dropped).text(),
            "cannot write to -log " + path + ": the reader is not keeping up: 1 record dropped");
  EXPECT_GT((*f)->pending(), 0u);
  platform::Error atStop = (*f)->Drain(std::chrono::steady_clock::now());
  ASSERT_TRUE(atStop);
  EXPECT_THAT(atStop.text(), ::testing::MatchesRegex("cannot write to -log .*: [0-9]+ records not "
                                                     "written; the first of them is cut short"));
  EXPECT_EQ((*f)->pending(), 0u);
  ::close(reader);
}

// A file removed or renamed away while recorded to (by hand, or by a rotation) is opened
// again at its path; one cut short in place gets its end from the file. Either way the next
// bytes go to the file at the path, at the offsets end() says.
TEST(RecordFile, FollowsThePathWhenTheFileIsRemovedRenamedOrCut) {
  uint64_t dropped = 0;  // records a pipe read late could not take
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> change;
    bool reopened;
    std::string oldFileHolds;  // what the renamed file keeps ("" when there is none)
  };
  const Case cases[] = {
      {"removed", [](const std::string& p) { ::unlink(p.c_str()); }, true, ""},
      {"renamed", [](const std::string& p) { std::rename(p.c_str(), (p + ".1").c_str()); }, true,
       "abc"},
      {"cut", [](const std::string& p) { (void)::truncate(p.c_str(), 0); }, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = testkit::Certs().dir + "/records-follow-" + c.name + ".hl7";
    ::unlink(path.c_str());
    ::unlink((path + ".1").c_str());
    platform::ErrorOr<std::unique_ptr<RecordFile>> f = RecordFile::Open("-save", path);
    ASSERT_TRUE(f) << f.error().text();
    (*f)->Add("abc");
    EXPECT_FALSE((*f)->Flush(dropped));
    platform::ErrorOr<bool> same = (*f)->Follow();
    ASSERT_TRUE(same);
    EXPECT_FALSE(*same);
    c.change(path);
    platform::ErrorOr<bool> followed = (*f)->Follow();
    ASSERT_TRUE(followed) << followed.error().text();
    EXPECT_EQ(*followed, c.reopened);
    EXPECT_EQ((*f)->end(), 0u);
    (*f)->Add("de");
    EXPECT_FALSE((*f)->Flush(dropped));
    EXPECT_EQ(testkit::ReadTextFile(path), "de");
    if (!c.oldFileHolds.empty()) {
      EXPECT_EQ(testkit::ReadTextFile(path + ".1"), c.oldFileHolds);
    }
  }
}

// A path that cannot be opened again is said once, not every round, and followed again as
// soon as it can be.
TEST(RecordFile, APathThatCannotBeOpenedAgainIsSaidOnceUntilItCan) {
  uint64_t dropped = 0;  // records a pipe read late could not take
  const std::string dir = testkit::Certs().dir + "/records-gone";
  const std::string path = dir + "/seen.jsonl";
  ::unlink(path.c_str());
  ::rmdir(dir.c_str());
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  platform::ErrorOr<std::unique_ptr<RecordFile>> f = RecordFile::Open("-log", path);
  ASSERT_TRUE(f) << f.error().text();
  (*f)->Add("{}\n");
  EXPECT_FALSE((*f)->Flush(dropped));
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(::rmdir(dir.c_str()), 0);
  platform::ErrorOr<bool> lost = (*f)->Follow();
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().text(), "-log " + path +
                                     " was removed or replaced and cannot be opened again: no "
                                     "such file or directory");
  platform::ErrorOr<bool> again = (*f)->Follow();
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  platform::ErrorOr<bool> back = (*f)->Follow();
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_TRUE(*back);
  (*f)->Add("{\"a\":1}\n");
  EXPECT_FALSE((*f)->Flush(dropped));
  EXPECT_EQ(testkit::ReadTextFile(path), "{\"a\":1}\n");
  ::unlink(path.c_str());
  ::rmdir(dir.c_str());
}

}  // namespace
}  // namespace proxy
