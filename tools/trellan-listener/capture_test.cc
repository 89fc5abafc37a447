#include "tools/trellan-listener/capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "hl7/frame.h"
#include "testing/limited_writes.h"
#include "testing/scratch_dir.h"

namespace listener {
namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;

// A directory of its own for each test, removed at the end.
class Scratch : public testkit::ScratchDir {
 public:
  Scratch() : ScratchDir("trellan-capture") {}
};

// Keeps `payload`, flushes, and returns what the flush did.
Capture::Flushed save(Capture& c, const std::string& payload) {
  c.Add(payload);
  return c.Flush();
}

TEST(Capture, AppendsFramesToWhatTheFileHeld) {
  Scratch dir;
  const std::string path = dir.path("cap.hl7");
  Scratch::Write(path, hl7::Frame("OLD"));
  auto c = Capture::Open(path, false);
  ASSERT_TRUE(c) << c.error().text();
  (*c)->Add("A");
  (*c)->Add("B");
  Capture::Flushed f = (*c)->Flush();
  EXPECT_FALSE(f.err);
  EXPECT_FALSE(f.reopened);
  EXPECT_TRUE((*c)->empty());
  EXPECT_EQ(Scratch::Read(path), hl7::Frame("OLD") + hl7::Frame("A") + hl7::Frame("B"));
}

// The file written must be the one a reader finds at the path when the ACK goes out: a file
// removed or replaced while open is left, and the frames of that flush go to the new one.
TEST(Capture, FollowsThePathWhenTheFileIsRemovedOrReplaced) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path, const std::string& other)> change;
    bool reopened;
    std::string atPath;  // after saving "1" and then "2"
    std::string other;
  };
  const std::string f1 = hl7::Frame("1"), f2 = hl7::Frame("2");
  const Case cases[] = {
      {"unchanged", [](const std::string&, const std::string&) {}, false, f1 + f2, "x"},
      {"removed", [](const std::string& p, const std::string&) { fs::remove(p); }, true, f2, "x"},
      {"renamed away, as a log rotation does",
       [](const std::string& p, const std::string& o) { fs::rename(p, o); }, true, f2, f1},
      {"replaced by another file",
       [](const std::string& p, const std::string&) {
         fs::remove(p);
         Scratch::Write(p, "new|");
       },
       true, "new|" + f2, "x"},
      {"replaced by a symbolic link to another file",
       [](const std::string& p, const std::string& o) {
         fs::remove(p);
         fs::create_symlink(o, p);
       },
       true, "x" + f2, "x" + f2},
      {"a symbolic link to the file itself",
       [](const std::string& p, const std::string& o) {
         fs::rename(p, o);
         fs::create_symlink(o, p);
       },
       false, f1 + f2, f1 + f2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch dir;
    const std::string path = dir.path("cap.hl7"), other = dir.path("other.hl7");
    Scratch::Write(other, "x");
    auto cap = Capture::Open(path, false);
    ASSERT_TRUE(cap) << cap.error().text();
    ASSERT_FALSE(save(**cap, "1").err);
    c.change(path, other);
    Capture::Flushed f = save(**cap, "2");
    EXPECT_FALSE(f.err) << f.err.text();
    EXPECT_EQ(f.reopened, c.reopened);
    EXPECT_EQ(Scratch::Read(path), c.atPath);
    EXPECT_EQ(Scratch::Read(other), c.other);
    // And it stays with the file now at the path.
    ASSERT_FALSE(save(**cap, "3").err);
    EXPECT_EQ(Scratch::Read(path), c.atPath + hl7::Frame("3"));
  }
}

TEST(Capture, APathThatCannotBeOpenedAgainIsAnErrorUntilItCan) {
  Scratch dir;
  const std::string path = dir.path("cap.hl7");
  auto cap = Capture::Open(path, false);
  ASSERT_TRUE(cap);
  fs::remove(path);
  fs::create_directory(path);  // not writable as a file, whoever runs the test
  Capture::Flushed f = save(**cap, "lost");
  ASSERT_TRUE(f.err);
  EXPECT_EQ(f.err.text(),
            path + " was removed or replaced and cannot be opened again: is a directory");
  EXPECT_FALSE(f.reopened);
  // A FIFO nobody reads would hold up the whole listener in open(): it fails at once.
  fs::remove(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  f = save(**cap, "lost too");
  ASSERT_TRUE(f.err);
  EXPECT_EQ(
      f.err.text(),
      path + " was removed or replaced and cannot be opened again: no such device or address");
  fs::remove(path);
  f = save(**cap, "kept");
  EXPECT_FALSE(f.err) << f.err.text();
  EXPECT_TRUE(f.reopened);
  EXPECT_EQ(Scratch::Read(path), hl7::Frame("kept"));
}

// With -fsync the directory entry of a file the capture creates is made durable once: on the
// first open and again when the file had to be created anew. An existing file's entry is not
// the capture's to sync, and without -fsync nothing is synced.
TEST(Capture, SyncsTheDirectoryOfAFileItCreatesUnderFsync) {
  Scratch dir;
  const std::string path = dir.path("cap.hl7");
  std::vector<std::string> synced;
  auto record = [&synced](const std::string& p) {
    synced.push_back(p);
    return platform::Error();
  };
  {
    auto cap = Capture::Open(path, true, {.syncDirectory = record});
    ASSERT_TRUE(cap);
    EXPECT_EQ(synced, std::vector<std::string>{path});
    ASSERT_FALSE(save(**cap, "1").err);
    EXPECT_EQ(synced.size(), 1u);  // once, not per flush
    fs::remove(path);
    ASSERT_FALSE(save(**cap, "2").err);
    EXPECT_EQ(synced, (std::vector<std::string>{path, path}));
  }
  synced.clear();
  ASSERT_TRUE(Capture::Open(path, true, {.syncDirectory = record}));  // it exists now
  EXPECT_TRUE(synced.empty());
  fs::remove(path);
  ASSERT_TRUE(Capture::Open(path, false, {.syncDirectory = record}));
  EXPECT_TRUE(synced.empty());
}

TEST(Capture, ADirectoryThatCannotBeSyncedIsAnError) {
  Scratch dir;
  const std::string path = dir.path("cap.hl7");
  int calls = 0;
  auto failing = [&calls](const std::string&) {
    calls++;
    return platform::Error::New("input/output error");
  };
  auto cap = Capture::Open(path, true, {.syncDirectory = failing});
  ASSERT_FALSE(cap);
  EXPECT_EQ(cap.error().text(),
            "cannot sync the directory of -save " + path + ": input/output error");
  // The real one, on a real directory.
  fs::remove(path);
  auto real = Capture::Open(path, true);
  ASSERT_TRUE(real) << real.error().text();
  EXPECT_FALSE(save(**real, "1").err);
}

// A file-size limit or a full disk stops a write part-way: the flush fails, and the file keeps
// the frames of earlier flushes whole and nothing of this one.
TEST(Capture, AWriteCutShortLeavesNoPartOfItsFrames) {
  struct Case {
    int error;
    const char* text;
  };
  for (const Case& c : {Case{EFBIG, "file too large"}, Case{ENOSPC, "no space left on device"}}) {
    SCOPED_TRACE(c.text);
    Scratch dir;
    const std::string path = dir.path("cap.hl7");
    auto limit = std::make_shared<int64_t>(-1);
    auto cap = Capture::Open(path, false, testkit::LimitedWrites(limit, c.error));
    ASSERT_TRUE(cap);
    const std::string first(300, 'a'), second(300, 'b'), third(300, 'c');
    ASSERT_FALSE(save(**cap, first).err);
    *limit = 450;  // half-way into the second frame
    Capture::Flushed cut = save(**cap, second);
    (*cap)->Add(second);
    (*cap)->Add(third);
    Capture::Flushed both = (*cap)->Flush();
    *limit = -1;
    ASSERT_TRUE(cut.err);
    EXPECT_EQ(cut.err.text(), c.text);
    EXPECT_TRUE(both.err);
    EXPECT_EQ(Scratch::Read(path), hl7::Frame(first));
    ASSERT_FALSE(save(**cap, third).err);
    EXPECT_EQ(Scratch::Read(path), hl7::Frame(first) + hl7::Frame(third));
  }
}

}  // namespace
}  // namespace listener
