#include "tools/trellan/progress.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testing/mllp_listener.h"
#include "testing/subprocess.h"
#include "testing/terminal_process.h"
#include "tools/trellan/main.h"

namespace trellan {
namespace {

using namespace std::chrono_literals;
using ::testing::ContainsRegex;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kErase = "\r\x1b[K";

Result resultWith(Status status, std::string code) {
  Result r;
  r.Outcome.Status = status;
  r.Outcome.Code = std::move(code);
  return r;
}

// A tally of `aa` accepted, `ae` negative and `lost` uncertain results.
Tally tallyOf(int aa, int ca, int ae, int lost) {
  Tally t;
  for (int i = 0; i < aa; i++) t.add(resultWith(Status::Accepted, "AA"));
  for (int i = 0; i < ca; i++) t.add(resultWith(Status::CommitAccepted, "CA"));
  for (int i = 0; i < ae; i++) t.add(resultWith(Status::Negative, "AE"));
  for (int i = 0; i < lost; i++) t.add(resultWith(Status::Uncertain, ""));
  return t;
}

TEST(ProgressText, CountsElapsedAndTimeLeft) {
  struct Case {
    const char* name;
    Tally tally;
    int64_t total;
    Nanos elapsed, left;
    const char* text;
  };
  const Case cases[] = {
      {"the run as it goes", tallyOf(61228, 0, 2, 0), 100000, 10min + 12s + 700ms,
       6min + 27s + 200ms, "61,230/100,000  AA 61,228  AE 2  --  0   10m12s, 6m28s left"},
      {"before the first result", tallyOf(0, 0, 0, 0), 4, 0s, 1500ms, "0/4  --  0   0s, 2s left"},
      {"codes in their fixed order, then the rest", tallyOf(3, 1, 1, 2), 1000, 1h + 5s, 1h,
       "7/1,000  AA 3  CA 1  AE 1  --  2   1h0m5s, 1h0m0s left"},
      {"the last result, after its due time", tallyOf(10, 0, 0, 0), 10, 9s + 10ms, -10ms,
       "10/10  AA 10  --  0   9s, 0s left"},
      {"stopped ahead of the schedule", tallyOf(2, 0, 0, 8), 10, 2s, 7s,
       "10/10  AA 2  --  8   2s, 0s left"},
      {"behind the schedule", tallyOf(5, 0, 0, 0), 10, 12s, -3s,
       "5/10  AA 5  --  0   12s, behind schedule"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ProgressText(c.tally, c.total, c.elapsed, c.left), c.text);
  }
}

// A clock that stands still until the test moves it or something sleeps on it.
struct FakeClock {
  TimePoint t{std::chrono::hours(1)};
  std::vector<TimePoint> sleeps;
  std::function<TimePoint()> now() {
    return [this] { return t; };
  }
  std::function<void(TimePoint)> sleep() {
    return [this](TimePoint until) {
      sleeps.push_back(until);
      t = std::max(t, until);
    };
  }
};

ProgressTerminal terminalOf(int width = 0) {
  return ProgressTerminal{.on = true, .width = [width] { return width; }};
}

// How many times the line was drawn in `bytes`: each draw ends with erase-line after text.
size_t draws(const std::string& bytes) {
  size_t n = 0;
  for (size_t p = bytes.find("\x1b[K"); p != std::string::npos; p = bytes.find("\x1b[K", p + 1)) {
    if (p > 0 && bytes[p - 1] != '\r') n++;
  }
  return n;
}

TEST(Progress, DrawsAtOnceThenAtMostEverySecondAndOnTheLastResult) {
  FakeClock clock;
  std::ostringstream err;
  Tally tally;
  {
    // 30 messages at 10/s: the last is due 2.9 s after the start.
    Progress p(err, terminalOf(), tally, 30, 100ms, clock.now());
    p.Update();
    EXPECT_EQ(err.str(), "\r0/30  --  0   0s, 3s left\x1b[K");
    for (int i = 0; i < 30; i++) {
      clock.t += 100ms;
      tally.add(resultWith(Status::Accepted, "AA"));
      p.Update();
    }
    // At the start, after 1 s and 2 s, and on the last result (3.0 s).
    EXPECT_EQ(draws(err.str()), 4u);
    EXPECT_THAT(err.str(), HasSubstr("\r10/30  AA 10  --  0   1s, 2s left\x1b[K"));
    EXPECT_THAT(err.str(), EndsWith("\r30/30  AA 30  --  0   3s, 0s left\x1b[K"));
  }
  // Gone with the run.
  EXPECT_THAT(err.str(), EndsWith("\x1b[K" + kErase));
  EXPECT_EQ(testkit::ScreenLines(err.str()), std::vector<std::string>{});
}

TEST(Progress, HidesForOtherTextAndComesBackAfterIt) {
  FakeClock clock;
  std::ostringstream term;  // standard output and standard error on one terminal
  Tally tally;
  Progress p(term, terminalOf(), tally, 3, 1s, clock.now());
  p.Update();
  p.Hide();
  term << "AA  M1  Message accepted\n";
  tally.add(resultWith(Status::Accepted, "AA"));
  p.Show(/*lineEnded=*/true);
  EXPECT_EQ(term.str(), "\r0/3  --  0   0s, 2s left\x1b[K" + kErase +
                            "AA  M1  Message accepted\n\r1/3  AA 1  --  0   0s, 2s left\x1b[K");
  // Output that stops inside a line (a raw ACK without its last CR) keeps the line away until
  // a line end comes.
  p.Hide();
  term << "<VT>MSA|AA|M2<FS>";
  p.Show(/*lineEnded=*/false);
  clock.t += 5s;
  p.Update();
  std::string before = term.str();
  EXPECT_THAT(before, EndsWith("<FS>"));
  p.Hide();
  term << "AA  M3  Message accepted\n";
  p.Show(/*lineEnded=*/true);
  EXPECT_EQ(term.str(),
            before + "AA  M3  Message accepted\n\r1/3  AA 1  --  0   5s, behind schedule\x1b[K");
  p.Finish();
  p.Update();
  p.Show(true);
  EXPECT_THAT(testkit::ScreenLines(term.str()),
              ElementsAre("AA  M1  Message accepted", "<VT>MSA|AA|M2<FS>AA  M3  Message accepted"));
}

TEST(Progress, NeverWiderThanTheTerminal) {
  FakeClock clock;
  std::ostringstream err;
  Tally tally;
  Progress p(err, terminalOf(12), tally, 100000, 10ms, clock.now());
  p.Update();
  EXPECT_EQ(err.str(), "\r0/100,000  \x1b[K");
}

TEST(Progress, SleepingDrawsEachSecond) {
  FakeClock clock;
  std::ostringstream err;
  Tally tally;
  const TimePoint start = clock.t;
  Progress p(err, terminalOf(), tally, 2, 3500ms, clock.now());
  p.Update();
  p.SleepUntil(start + 3500ms, clock.sleep(), nullptr);
  EXPECT_EQ(clock.sleeps,
            (std::vector<TimePoint>{start + 1s, start + 2s, start + 3s, start + 3500ms}));
  EXPECT_EQ(draws(err.str()), 4u);
  EXPECT_THAT(err.str(), EndsWith("\r0/2  --  0   3s, 1s left\x1b[K"));
  // A stop ends the sleep at once.
  p.SleepUntil(start + 10s, clock.sleep(), [] { return true; });
  EXPECT_EQ(clock.sleeps.back(), start + 4s);
}

TEST(Progress, WritesNothingWhenTheTerminalIsOff) {
  FakeClock clock;
  std::ostringstream err;
  Tally tally;
  {
    Progress p(err, ProgressTerminal{}, tally, 5, 1s, clock.now());
    p.Update();
    p.Hide();
    p.Show(true);
    p.SleepUntil(clock.t + 3s, clock.sleep(), nullptr);
  }
  EXPECT_EQ(err.str(), "");
  EXPECT_EQ(clock.sleeps.size(), 1u);  // one sleep, not one per second
}

// ---- The built program on a terminal ----

std::string msg(const std::string& id) {
  return "MSH|^~\\&|APP|FAC|RCV|RFAC|20260101120000||ADT^A01|" + id + "|T|2.5.1\r" + "PID|1||P" +
         id + "^^^FAC^MR||DOE^JANE\r";
}

struct OnTerminal {
  std::string sending, summary;
  testkit::TerminalResult got;
};

// Sends four messages at 20 per second (0.15 s) to a listener that accepts them all.
OnTerminal sendFour(const testkit::TerminalOptions& options) {
  testkit::MllpListener listener;
  // A file of each test's own: tests run side by side, and a file that changes while it is
  // sent stops the run.
  std::string file = ::testing::TempDir() + "trellan-progress-" +
                     ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-" +
                     std::to_string(getpid()) + ".hl7";
  std::ofstream(file, std::ios::binary) << msg("M1") << msg("M2") << msg("M3") << msg("M4");
  OnTerminal r;
  r.sending = "sending 4 messages to 127.0.0.1:" + std::to_string(listener.port()) + " at 20/s\n";
  r.summary = "4 messages: AA 4; 0 errors; 0 rejected\n";
  r.got =
      testkit::RunOnTerminal({std::string(TRELLAN_BINARY_DIR) + "/trellan", "-file", file, "-rate",
                              "20", "-host", "127.0.0.1", "-port", std::to_string(listener.port())},
                             options, 30s);
  std::remove(file.c_str());
  EXPECT_FALSE(r.got.timedOut);
  EXPECT_EQ(r.got.status, 0);
  return r;
}

const char* kResults =
    "AA  M1  Message accepted\nAA  M2  Message accepted\nAA  M3  Message accepted\n"
    "AA  M4  Message accepted\n";

TEST(ProgressOnTerminal, ShownWhileSendingAndGoneBeforeTheSummary) {
  OnTerminal r = sendFour({});
  const std::string& t = r.got.terminal;
  EXPECT_THAT(t, testing::StartsWith(r.sending + "\r0/4  --  0   0s, 1s left\x1b[K"));
  EXPECT_THAT(t, ContainsRegex("\r4/4  AA 4  --  0   [0-9]+s, 0s left\x1b\\[K\r\x1b\\[K" +
                               r.summary + "$"));
  // Nothing but CR, erase-line and the lines themselves.
  size_t escapes = std::count(t.begin(), t.end(), '\x1b'), erases = 0;
  for (size_t p = t.find("\x1b[K"); p != std::string::npos; p = t.find("\x1b[K", p + 1)) erases++;
  EXPECT_EQ(escapes, erases);
  EXPECT_GE(draws(t), 2u);
  EXPECT_THAT(testkit::ScreenLines(t), ElementsAre(r.sending.substr(0, r.sending.size() - 1),
                                                   r.summary.substr(0, r.summary.size() - 1)));
  EXPECT_EQ(r.got.out, kResults);
}

TEST(ProgressOnTerminal, ErasedBeforeEachResultOnTheSameTerminal) {
  OnTerminal r = sendFour({.outputToo = true});
  const std::string& t = r.got.terminal;
  for (const char* id : {"M1", "M2", "M3", "M4"}) {
    EXPECT_THAT(t, HasSubstr(kErase + "AA  " + id + "  Message accepted\n")) << id;
  }
  std::vector<std::string> screen = testkit::ScreenLines(r.sending + kResults + r.summary);
  EXPECT_EQ(testkit::ScreenLines(t), screen);
  EXPECT_GE(draws(t), 4u);
}

TEST(ProgressOnTerminal, NoneForADumbTerminalOrAPipe) {
  // A dumb terminal, and no TERM at all.
  for (const char* term : {"dumb", ""}) {
    SCOPED_TRACE(term);
    OnTerminal r = sendFour({.outputToo = true, .term = term});
    EXPECT_EQ(r.got.terminal, r.sending + kResults + r.summary);
  }
  // Standard error a pipe: exactly the bytes of a run without a terminal.
  testkit::MllpListener listener;
  std::string input = msg("M1") + msg("M2") + msg("M3") + msg("M4");
  testkit::ProcessResult piped =
      testkit::RunProcess({std::string(TRELLAN_BINARY_DIR) + "/trellan", "-file", "-", "-rate",
                           "20", "-host", "127.0.0.1", "-port", std::to_string(listener.port())},
                          input, 30s);
  EXPECT_EQ(piped.status, 0);
  EXPECT_EQ(piped.out, kResults);
  EXPECT_EQ(piped.err, "sending 4 messages to 127.0.0.1:" + std::to_string(listener.port()) +
                           " at 20/s\n4 messages: AA 4; 0 errors; 0 rejected\n");
}

}  // namespace
}  // namespace trellan
