#include "tools/trellan/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "testing/limited_writes.h"
#include "testing/manual_clock.h"
#include "testing/scratch_dir.h"

namespace trellan {
namespace {

using namespace std::chrono_literals;

class Scratch : public testkit::ScratchDir {
 public:
  Scratch() : ScratchDir("trellan-log") {}
};

Result accepted(int64_t index, std::string id) {
  return Result{.Index = index,
                .ControlID = std::move(id),
                .Outcome = Outcome{.Status = Status::Accepted, .Code = "AA", .Text = "ok"}};
}

// A wall time to the microsecond: 2026-03-04 05:06:07.000008 UTC.
platform::WallTime wallAt() {
  using namespace std::chrono;
  return sys_days{year{2026} / 3 / 4} + 5h + 6min + 7s + 8us;
}

// Every record carries the wall time of the run's clock when it was taken, not the system's.
TEST(RunLog, RecordsAreTimedOnTheRunsClock) {
  Scratch dir;
  const std::string path = dir.path("run.jsonl");
  testkit::ManualClock clock;
  clock.wall = wallAt();
  ErrorOr<std::unique_ptr<RunLog>> log = RunLog::Open(path, clock);
  ASSERT_TRUE(log) << log.error().text();
  (*log)->add(accepted(1, "A"));
  clock.Advance(1500ms);
  (*log)->add(accepted(2, "B"));
  clock.Advance(24h);
  std::ostringstream err;
  {
    LineBuffer diag(err);
    Tally tally;
    (*log)->finish(tally, 0, diag, nullptr);
  }
  EXPECT_EQ(err.str(), "");
  EXPECT_FALSE((*log)->failed());
  const std::string tail = R"(,"verdict":"accepted","ack_code":"AA","text":"ok"})";
  EXPECT_EQ(
      testkit::ScratchDir::Read(path),
      R"({"time":"2026-03-04T05:06:07.000008Z","event":"result","index":1,"control_id":"A")" +
          tail + "\n" +
          R"({"time":"2026-03-04T05:06:08.500008Z","event":"result","index":2,"control_id":"B")" +
          tail + "\n" +
          R"({"time":"2026-03-05T05:06:08.500008Z","event":"summary","messages":0,"codes":{},"errors":0,"rejected":0})"
          "\n");
}

// What a -log that cannot take its records says at the end of the run. A pipe that never
// takes anything is waited for kDrainLimit on the run's clock: each try here takes 4 s on it,
// and the end gives up at the first look past the limit, at once on the system's clock.
TEST(RunLog, AFileThatTakesNothingIsGivenUpAtTheEndOnTheRunsClock) {
  struct Case {
    const char* name;
    bool fifo;
    int error;  // of every write
    std::string want;
  };
  const Case cases[] = {
      {"full disk", false, ENOSPC,
       "trellan: cannot write to -log @: no space left on device; sending goes on\n"
       "trellan: 3 records were not written to -log @\n"},
      {"file-size limit", false, EFBIG,
       "trellan: cannot write to -log @: file too large; sending goes on\n"
       "trellan: 3 records were not written to -log @\n"},
      {"a pipe never read", true, EAGAIN,
       "trellan: cannot write to -log @: 3 records not written; sending goes on\n"
       "trellan: 3 records were not written to -log @\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch dir;
    const std::string path = dir.path("run.jsonl");
    int reader = -1;
    if (c.fifo) {
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
      reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
      ASSERT_GE(reader, 0);
    }
    testkit::ManualClock clock;
    const platform::MonoTime start = clock.mono;
    platform::FileCalls calls;
    std::vector<platform::MonoTime> tries;  // the clock after each write tried
    if (c.fifo) {
      calls.write = [&clock, &tries, error = c.error](int, const char*, size_t) -> ssize_t {
        clock.Advance(4s);
        tries.push_back(clock.mono);
        errno = error;
        return -1;
      };
    } else {
      calls = testkit::LimitedWrites(std::make_shared<int64_t>(0), c.error);
    }
    ErrorOr<std::unique_ptr<RunLog>> log = RunLog::Open(path, clock, std::move(calls));
    ASSERT_TRUE(log) << log.error().text();
    (*log)->add(accepted(1, "A"));
    (*log)->add(accepted(2, "B"));
    std::ostringstream err;
    const auto real = std::chrono::steady_clock::now();
    {
      LineBuffer diag(err);
      Tally tally;
      (*log)->finish(tally, 0, diag, nullptr);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - real, 5s);
    std::string want = c.want;
    for (size_t at; (at = want.find('@')) != std::string::npos;) want.replace(at, 1, path);
    EXPECT_EQ(err.str(), want);
    EXPECT_TRUE((*log)->failed());
    if (c.fifo) {
      // The end's flush tries first; the wait is counted from there.
      ASSERT_GE(tries.size(), 2u);
      EXPECT_GE(tries.back() - tries.front(), RunLog::kDrainLimit);
      EXPECT_LT(tries.back() - tries.front(), RunLog::kDrainLimit + 4s);
      ::close(reader);
    } else {
      EXPECT_EQ(testkit::ScratchDir::Read(path), "");
      EXPECT_EQ(clock.mono, start);  // nothing waited for
    }
  }
}

}  // namespace
}  // namespace trellan
