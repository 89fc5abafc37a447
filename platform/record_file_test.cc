#include "platform/record_file.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "testing/manual_clock.h"
#include "testing/scratch_dir.h"

namespace platform {
namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;

// A directory of its own for each test, removed at the end.
class Scratch : public testkit::ScratchDir {
 public:
  Scratch() : ScratchDir("trellan-records") {}
};

std::unique_ptr<RecordFile> mustOpen(const std::string& path, RecordFile::Options o = {}) {
  ErrorOr<std::unique_ptr<RecordFile>> f = RecordFile::Open(path, std::move(o));
  EXPECT_TRUE(f) << f.error().text();
  return f ? std::move(*f) : nullptr;
}

// Everything the reader end of a pipe holds now.
std::string drainReader(int fd) {
  std::string got;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return got;
    got.append(buf, static_cast<size_t>(n));
  }
}

TEST(PlatformRecordFile, AppendsWholeRecordsAndKnowsWhereEachStands) {
  Scratch dir;
  const std::string path = dir.path("seen.hl7");
  Scratch::Write(path, "12345");
  auto f = mustOpen(path);
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->regular());
  EXPECT_EQ(f->end(), 5u);
  EXPECT_TRUE(f->Add({"\x0b", "abc", "\x1c\r"}));
  EXPECT_EQ(f->end(), 11u);
  EXPECT_EQ(f->pendingRecords(), 1u);
  EXPECT_TRUE(f->Add("de"));
  EXPECT_FALSE(f->Flush().err);
  EXPECT_EQ(f->pending(), 0u);
  EXPECT_EQ(f->pendingRecords(), 0u);
  EXPECT_EQ(Scratch::Read(path),
            "12345\x0b"
            "abc\x1c\rde");
  // Created when missing.
  auto created = mustOpen(dir.path("new.jsonl"));
  ASSERT_TRUE(created);
  EXPECT_EQ(created->end(), 0u);
  EXPECT_TRUE(created->Add("{}\n"));
  EXPECT_FALSE(created->Flush().err);
  EXPECT_EQ(Scratch::Read(dir.path("new.jsonl")), "{}\n");
}

// A full disk, a file-size limit reached part-way and a failed fsync: the Flush fails with the
// system's text, the file keeps the records of earlier flushes whole and nothing of this one,
// and the next Flush writes as if nothing had happened.
TEST(PlatformRecordFile, AFailedWriteLeavesNoPartOfItsRecords) {
  struct Case {
    const char* name;
    int err;             // errno of the failing call
    size_t takesBefore;  // bytes the file takes of the failing Flush before it fails
    bool atSync;         // the fsync fails, not the write
    std::string text;
  };
  const Case cases[] = {
      {"full disk", ENOSPC, 0, false, "no space left on device"},
      {"file-size limit half-way into a record", EFBIG, 450 - 300, false, "file too large"},
      {"fsync", EIO, 0, true, "input/output error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch dir;
    const std::string path = dir.path("seen.hl7");
    bool failing = false;
    size_t taken = 0;
    RecordFile::Options o{.durable = c.atSync};
    o.calls.write = [&](int fd, const char* data, size_t size) -> ssize_t {
      if (!failing || c.atSync) return ::write(fd, data, size);
      if (taken >= c.takesBefore) {
        errno = c.err;
        return -1;
      }
      ssize_t n = ::write(fd, data, std::min(size, c.takesBefore - taken));
      taken += static_cast<size_t>(n);
      return n;
    };
    o.calls.fsync = [&](int fd) {
      if (failing && c.atSync) {
        errno = c.err;
        return -1;
      }
      return ::fsync(fd);
    };
    auto f = mustOpen(path, o);
    ASSERT_TRUE(f);
    const std::string first(300, 'a'), second(300, 'b'), third(300, 'c');
    ASSERT_TRUE(f->Add(first));
    ASSERT_FALSE(f->Flush().err);
    failing = true;
    ASSERT_TRUE(f->Add(second));
    ASSERT_TRUE(f->Add(third));
    RecordFile::Flushed cut = f->Flush();
    ASSERT_TRUE(cut.err);
    EXPECT_EQ(cut.err.text(), c.text);
    EXPECT_EQ(Scratch::Read(path), first);
    EXPECT_EQ(f->pending(), 0u);
    EXPECT_EQ(f->lost(), 2u);
    EXPECT_EQ(f->end(), 300u);
    failing = false;
    ASSERT_TRUE(f->Add(third));
    EXPECT_FALSE(f->Flush().err);
    EXPECT_EQ(Scratch::Read(path), first + third);
    EXPECT_EQ(f->end(), 600u);
  }
}

// A pipe read late: what it cannot take waits, in order, and is written as it drains; past
// kMaxPending new records are dropped whole and the next Flush says how many. The reader
// gets whole records only, and every one that was kept.
TEST(PlatformRecordFile, APipeReadLateGetsEveryRecordKeptAndOnlyWholeOnes) {
  Scratch dir;
  const std::string path = dir.path("fifo");
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  ErrorOr<std::unique_ptr<RecordFile>> none = RecordFile::Open(path, {});
  ASSERT_FALSE(none);  // no reader: at once, not a wait
  EXPECT_TRUE(none.error().Is(ErrorKind::kCannotOpen));
  EXPECT_EQ(none.error().text(), "no such device or address");

  int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  auto f = mustOpen(path);
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->regular());
  // Records of 100,001 bytes: no pipe takes a whole number of them.
  auto record = [](int i) {
    std::string r(100000, static_cast<char>('a' + i % 26));
    return r + "\n";
  };
  int kept = 0, dropped = 0;
  uint64_t reported = 0;
  for (int i = 0; i < 200; i++) {
    if (f->Add(record(i))) {
      kept++;
    } else {
      dropped++;
    }
    RecordFile::Flushed fl = f->Flush();
    EXPECT_FALSE(fl.err);
    reported += fl.dropped;
    EXPECT_LE(f->pending(), RecordFile::kMaxPending + record(0).size());
  }
  EXPECT_GT(dropped, 0);
  EXPECT_EQ(reported, static_cast<uint64_t>(dropped));
  EXPECT_EQ(f->lost(), static_cast<uint64_t>(dropped));
  // Now the reader reads; the file writes as the pipe takes it.
  std::string got;
  while (f->pending() > 0) {
    got += drainReader(reader);
    ASSERT_FALSE(f->Flush().err);
  }
  got += drainReader(reader);
  ASSERT_EQ(got.size(), static_cast<size_t>(kept) * record(0).size());
  for (size_t at = 0; at < got.size(); at += record(0).size()) {
    ASSERT_EQ(got[at + 100000], '\n') << at;
    ASSERT_EQ(got.find_first_not_of(got[at], at), at + 100000) << at;
  }
  ::close(reader);
}

// At the stop: what a pipe never takes is given up and counted, and the error says whether
// the reader has part of a record.
TEST(PlatformRecordFile, DrainGivesUpWhatThePipeDoesNotTakeByTheDeadline) {
  struct Case {
    const char* name;
    size_t size, count;
    std::string want;
  };
  const Case cases[] = {
      {"everything fits", 100, 10, ""},
      {"whole records left", 1024, 100, "36 records not written"},
      {"one cut", 100 * 1024, 1, "1 record not written; the first of them is cut short"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch dir;
    const std::string path = dir.path("fifo");
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    ASSERT_EQ(::fcntl(reader, F_SETPIPE_SZ, 65536), 65536);
    auto f = mustOpen(path);
    ASSERT_TRUE(f);
    for (size_t i = 0; i < c.count; i++) ASSERT_TRUE(f->Add(std::string(c.size, 'x')));
    Error err = f->Drain(std::chrono::steady_clock::now() + std::chrono::milliseconds(20), nullptr);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << err.text();
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.text(), c.want);
    }
    EXPECT_EQ(f->pending(), 0u);
    EXPECT_EQ(drainReader(reader).size(), std::min<size_t>(c.size * c.count, 65536));
    ::close(reader);
  }
}

// The deadline is on the clock given: a pipe that takes nothing, each try taking 4 s on a
// clock that moves only then, is given up at the first look past 10 s, whatever the system's
// clock says.
TEST(PlatformRecordFile, DrainsUntilTheDeadlineOnItsClock) {
  Scratch dir;
  const std::string path = dir.path("fifo");
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  testkit::ManualClock clock;
  const MonoTime start = clock.mono;
  int tries = 0;
  auto f = mustOpen(path, {.calls = {.write = [&](int, const char*, size_t) -> ssize_t {
                             ++tries;
                             clock.Advance(std::chrono::seconds(4));
                             errno = EAGAIN;
                             return -1;
                           }}});
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->Add("a\n"));
  ASSERT_TRUE(f->Add("b\n"));
  const auto real = std::chrono::steady_clock::now();
  Error err = f->Drain(start + std::chrono::seconds(10), nullptr, clock);
  EXPECT_EQ(err.text(), "2 records not written");
  EXPECT_EQ(tries, 3);
  EXPECT_EQ(clock.mono - start, std::chrono::seconds(12));
  EXPECT_LT(std::chrono::steady_clock::now() - real, std::chrono::seconds(5));
  EXPECT_EQ(f->pending(), 0u);
  EXPECT_EQ(f->lost(), 2u);
  EXPECT_EQ(drainReader(reader), "");
  ::close(reader);
}

TEST(PlatformRecordFile, APipeWhoseReaderIsGoneIsAnError) {
  Scratch dir;
  const std::string path = dir.path("fifo");
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  auto f = mustOpen(path);
  ASSERT_TRUE(f);
  ::close(reader);
  ASSERT_TRUE(f->Add("x\n"));
  // EPIPE, not a signal: the platform's processes ignore SIGPIPE, and so does this test.
  struct sigaction ignore{}, old{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &old), 0);
  RecordFile::Flushed fl = f->Flush();
  ASSERT_EQ(sigaction(SIGPIPE, &old, nullptr), 0);
  ASSERT_TRUE(fl.err);
  EXPECT_EQ(fl.err.text(), "broken pipe");
  EXPECT_EQ(f->lost(), 1u);
  EXPECT_EQ(f->pending(), 0u);
}

// Follow, before a burst: a file removed or renamed away is opened again at its path; one cut
// short in place gets its end from the file. Either way the next bytes go to the file at the
// path, at the offsets end() says, and what was written stays where it went.
TEST(PlatformRecordFile, FollowsThePathWhenTheFileIsRemovedRenamedOrCut) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> change;
    bool reopened;
    std::string oldFileHolds;  // what the renamed file keeps ("" when there is none)
  };
  const Case cases[] = {
      {"unchanged", [](const std::string&) {}, false, ""},
      {"removed", [](const std::string& p) { fs::remove(p); }, true, ""},
      {"renamed", [](const std::string& p) { fs::rename(p, p + ".1"); }, true, "abc"},
      {"cut", [](const std::string& p) { fs::resize_file(p, 0); }, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch dir;
    const std::string path = dir.path("seen.hl7");
    auto f = mustOpen(path);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->Add("abc"));
    EXPECT_FALSE(f->Flush().err);
    c.change(path);
    ErrorOr<bool> followed = f->Follow();
    ASSERT_TRUE(followed) << followed.error().text();
    EXPECT_EQ(*followed, c.reopened);
    const std::string before = std::string(c.name) == "unchanged" ? "abc" : "";
    EXPECT_EQ(f->end(), before.size());
    ASSERT_TRUE(f->Add("de"));
    EXPECT_FALSE(f->Flush().err);
    EXPECT_EQ(Scratch::Read(path), before + "de");
    if (!c.oldFileHolds.empty()) {
      EXPECT_EQ(Scratch::Read(path + ".1"), c.oldFileHolds);
    }
  }
}

// A path that cannot be opened again is said once, not every burst; what is added goes on into
// the old file, and the path is followed again as soon as it can be.
TEST(PlatformRecordFile, APathThatCannotBeFollowedIsSaidOnceUntilItCan) {
  Scratch dir;
  const std::string sub = dir.path("logs"), path = sub + "/seen.jsonl";
  fs::create_directory(sub);
  auto f = mustOpen(path);
  ASSERT_TRUE(f);
  fs::remove_all(sub);
  ErrorOr<bool> lost = f->Follow();
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().text(),
            path +
                " was removed or replaced and cannot be opened again: no such file or "
                "directory");
  ErrorOr<bool> again = f->Follow();
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  fs::create_directory(sub);
  ErrorOr<bool> back = f->Follow();
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_TRUE(*back);
  ASSERT_TRUE(f->Add("{}\n"));
  EXPECT_FALSE(f->Flush().err);
  EXPECT_EQ(Scratch::Read(path), "{}\n");
}

// With keepAtPath a Flush that succeeds has put its records in the file at the path, also
// when the file was removed or replaced between two flushes or while one was writing.
TEST(PlatformRecordFile, KeepAtPathWritesToTheFileAtThePath) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> change;
    bool duringWrite;
    std::string atPath;  // after "1" and then "2"
  };
  const Case cases[] = {
      {"removed", [](const std::string& p) { fs::remove(p); }, false, "2"},
      {"replaced",
       [](const std::string& p) {
         fs::remove(p);
         Scratch::Write(p, "new|");
       },
       false, "new|2"},
      {"removed while written", [](const std::string& p) { fs::remove(p); }, true, "2"},
      {"renamed away while written", [](const std::string& p) { fs::rename(p, p + ".1"); }, true,
       "2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch dir;
    const std::string path = dir.path("cap.hl7");
    bool changeNext = false;
    RecordFile::Options o{.keepAtPath = true};
    o.calls.write = [&](int fd, const char* data, size_t size) {
      ssize_t n = ::write(fd, data, size);
      if (changeNext) {
        changeNext = false;
        c.change(path);
      }
      return n;
    };
    auto f = mustOpen(path, o);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->Add("1"));
    ASSERT_FALSE(f->Flush().err);
    if (c.duringWrite) {
      changeNext = true;
    } else {
      c.change(path);
    }
    ASSERT_TRUE(f->Add("2"));
    RecordFile::Flushed fl = f->Flush();
    EXPECT_FALSE(fl.err) << fl.err.text();
    EXPECT_TRUE(fl.reopened);
    EXPECT_EQ(Scratch::Read(path), c.atPath);
    if (fs::exists(path + ".1")) {
      EXPECT_EQ(Scratch::Read(path + ".1"), "1");
    }
    ASSERT_TRUE(f->Add("3"));
    ASSERT_FALSE(f->Flush().err);
    EXPECT_EQ(Scratch::Read(path), c.atPath + "3");
  }
}

TEST(PlatformRecordFile, KeepAtPathFailsWhileThePathCannotBeOpened) {
  Scratch dir;
  const std::string path = dir.path("cap.hl7");
  auto f = mustOpen(path, {.keepAtPath = true});
  ASSERT_TRUE(f);
  fs::remove(path);
  fs::create_directory(path);
  ASSERT_TRUE(f->Add("lost"));
  RecordFile::Flushed fl = f->Flush();
  ASSERT_TRUE(fl.err);
  EXPECT_EQ(fl.err.text(),
            path + " was removed or replaced and cannot be opened again: is a directory");
  EXPECT_EQ(f->lost(), 1u);
  // A FIFO nobody reads: at once, not a wait.
  fs::remove(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  ASSERT_TRUE(f->Add("lost too"));
  fl = f->Flush();
  ASSERT_TRUE(fl.err);
  EXPECT_EQ(fl.err.text(),
            path +
                " was removed or replaced and cannot be opened again: no such device or "
                "address");
  fs::remove(path);
  ASSERT_TRUE(f->Add("kept"));
  fl = f->Flush();
  EXPECT_FALSE(fl.err) << fl.err.text();
  EXPECT_TRUE(fl.reopened);
  EXPECT_EQ(Scratch::Read(path), "kept");
  // A file replaced at every write is given up on.
  RecordFile::Options o{.keepAtPath = true};
  o.calls.write = [&](int fd, const char* data, size_t size) {
    ssize_t n = ::write(fd, data, size);
    fs::remove(path);
    return n;
  };
  auto flapping = mustOpen(path, o);
  ASSERT_TRUE(flapping);
  ASSERT_TRUE(flapping->Add("x"));
  fl = flapping->Flush();
  ASSERT_TRUE(fl.err);
  EXPECT_EQ(fl.err.text(), path + " keeps being removed or replaced");
}

// Durable: the directory entry of a file this creates is synced once, on the first open and
// again when the file had to be created anew; an existing file's entry is not its to sync.
TEST(PlatformRecordFile, DurableSyncsTheDirectoryOfAFileItCreates) {
  Scratch dir;
  const std::string path = dir.path("cap.hl7");
  std::vector<std::string> synced;
  bool failSync = false;
  RecordFile::Options o{.durable = true, .keepAtPath = true};
  o.calls.syncDirectory = [&](const std::string& p) {
    synced.push_back(p);
    return failSync ? Error::New("input/output error") : Error();
  };
  auto f = mustOpen(path, o);
  ASSERT_TRUE(f);
  EXPECT_EQ(synced, std::vector<std::string>{path});
  ASSERT_TRUE(f->Add("1"));
  ASSERT_FALSE(f->Flush().err);
  EXPECT_EQ(synced.size(), 1u);
  fs::remove(path);
  failSync = true;
  ASSERT_TRUE(f->Add("2"));
  RecordFile::Flushed fl = f->Flush();
  ASSERT_TRUE(fl.err);
  EXPECT_EQ(fl.err.text(), path +
                               " was removed and created again, but its directory cannot be "
                               "synced: input/output error");
  failSync = false;
  ASSERT_TRUE(f->Add("3"));
  ASSERT_FALSE(f->Flush().err);  // the sync still owed, made now
  EXPECT_EQ(synced.size(), 3u);
  EXPECT_EQ(Scratch::Read(path), "3");
  synced.clear();
  ASSERT_TRUE(mustOpen(path, o));  // it exists now
  EXPECT_TRUE(synced.empty());
  failSync = true;
  fs::remove(path);
  ErrorOr<std::unique_ptr<RecordFile>> failed = RecordFile::Open(path, o);
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().Is(ErrorKind::kCannotOpen));
  EXPECT_EQ(failed.error().text(), "input/output error");
}

}  // namespace
}  // namespace platform
