#include "tools/trellan-proxy/report.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "hl7/frame.h"
#include "testing/limited_writes.h"
#include "testing/manual_clock.h"
#include "testing/scratch_dir.h"

namespace proxy {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// An output that keeps what it is given and says as much waits as the test sets.
class HeldOutput final : public platform::Output {
 public:
  std::string text;
  size_t held = 0;     // what Pending says
  int64_t unsent = 0;  // what GiveUp says

  void Write(std::string_view t) override { text += t; }
  size_t Pending() const override { return held; }
  bool Drain(platform::TimePoint) override { return held == 0; }
  int64_t GiveUp() override { return unsent; }
};

std::string msg(std::string_view id, std::string_view pid = "123") {
  return "MSH|^~\\&|SND|FAC|RCV|FAC|20260101000000||ADT^A01|" + std::string(id) +
         "|P|2.5\rPID|1||" + std::string(pid) + "\r";
}

std::string ack(std::string_view forID) {
  return "MSH|^~\\&|RCV|FAC|SND|FAC|20260101000000||ACK^A01^ACK|AK1|P|2.5\rMSA|AA|" +
         std::string(forID) + "\r";
}

// An observer of one pair, its time on `clock`, its frames kept for a capture.
struct Observed {
  testkit::ManualClock& clock;
  Observer observer{ObserverOptions{.keepFrames = true}};

  explicit Observed(testkit::ManualClock& c) : clock(c) {
    observer.Open(1, "192.0.2.7:40312", "198.51.100.1:2575", stamp());
  }
  Stamp stamp() const { return {.at = clock.Now(), .wall = clock.Wall()}; }
  void toReceiver(std::string_view bytes) { observer.Bytes(1, Dir::kToReceiver, bytes, stamp()); }
  void toSender(std::string_view bytes) { observer.Bytes(1, Dir::kToSender, bytes, stamp()); }
};

std::unique_ptr<RecordFile> open(std::string_view flag, const std::string& path,
                                 platform::FileCalls calls = {}) {
  platform::ErrorOr<std::unique_ptr<RecordFile>> f = RecordFile::Open(flag, path, calls);
  EXPECT_TRUE(f) << f.error().text();
  return f ? std::move(*f) : nullptr;
}

// The lines of an exchange, its capture and a log whose records point into the capture.
TEST(ProxyReport, WritesTheLinesTheCaptureAndALogThatPointsIntoIt) {
  testkit::ScratchDir dir("report");
  testkit::ManualClock clock;
  std::unique_ptr<RecordFile> save = open("-save", dir.path("s.hl7"));
  std::unique_ptr<RecordFile> log = open("-log", dir.path("l.jsonl"));
  HeldOutput out, err;
  Report report({.save = save.get(), .log = log.get()}, clock, out, err);
  Observed o(clock);
  o.toReceiver(hl7::Frame(msg("R1")));
  report.Collect(o.observer);
  clock.Advance(3ms);
  o.toSender(hl7::Frame(ack("R1")));
  o.toReceiver("junk");
  o.toReceiver(hl7::Frame(msg("R2")));
  report.Collect(o.observer);
  report.FlushRecords();

  EXPECT_THAT(out.text, ContainsRegex("^AA +R1 "));
  EXPECT_THAT(err.text, HasSubstr("bytes outside"));
  const std::string capture = testkit::ScratchDir::Read(dir.path("s.hl7"));
  const std::string first = hl7::Frame(msg("R1")), answer = hl7::Frame(ack("R1"));
  EXPECT_EQ(capture, first + answer + hl7::Frame(msg("R2")));
  const std::string records = testkit::ScratchDir::Read(dir.path("l.jsonl"));
  EXPECT_THAT(records, HasSubstr("\"event\":\"open\""));
  EXPECT_THAT(records, ContainsRegex("\"event\":\"exchange\",[^\n]*\"control_id\":\"R1\","
                                     "[^\n]*\"offset\":0,\"ack_offset\":" +
                                     std::to_string(first.size()) + "}\n"));
  EXPECT_THAT(records, ContainsRegex("\"control_id\":\"R2\"[^\n]*\"offset\":" +
                                     std::to_string(first.size() + answer.size()) + "}\n"));
  std::string summary;
  report.AppendSummary(summary);
  EXPECT_EQ(summary, "");
  EXPECT_EQ(report.recordFailures(), 0);
}

// -v shows each frame under its line, marked with its direction; -timestamps starts every line
// with the time of what it tells.
TEST(ProxyReport, ShowsTheFramesAndTheTimesWhenAsked) {
  testkit::ManualClock clock;
  HeldOutput out, err;
  Report report({.verbose = true, .timestamps = true}, clock, out, err);
  Observed o(clock);
  o.toReceiver(hl7::Frame(msg("V1")));
  o.toSender(hl7::Frame(ack("V1")));
  report.Collect(o.observer);
  EXPECT_THAT(out.text, ContainsRegex("(^|\n)[0-9T:.-]+Z > <VT>MSH\\|[^\n]*\\|V1\\|P\\|2.5<CR>\n"));
  EXPECT_THAT(out.text, ContainsRegex("\n[0-9T:.-]+Z < MSA\\|AA\\|V1<CR>\n"));
  EXPECT_THAT(out.text, ContainsRegex("\n[0-9T:.-]+Z AA +V1 "));
}

// Lines past what standard output holds, and diagnostics past what standard error holds, are
// dropped and counted, and so are lines that standard output never took by the stop.
TEST(ProxyReport, DropsAndCountsWhatTheOutputsCannotTake) {
  struct Case {
    size_t outHeld, errHeld;
    int64_t unsent;
    const char* summary;
  };
  for (const Case& c : {
           Case{0, 0, 0, ""},
           Case{4 << 20, 0, 0, "; 2 result lines lost"},
           Case{0, 256 * 1024, 0, "; 3 diagnostics dropped"},
           Case{0, 0, 3, "; 3 result lines lost"},
           Case{4 << 20, 256 * 1024, 1, "; 3 result lines lost; 3 diagnostics dropped"},
       }) {
    SCOPED_TRACE(c.summary);
    testkit::ManualClock clock;
    HeldOutput out, err;
    out.held = c.outHeld;
    err.held = c.errHeld;
    out.unsent = c.unsent;
    Report report({}, clock, out, err);
    Observed o(clock);
    o.toReceiver(hl7::Frame(msg("D1")));
    o.toSender(hl7::Frame(ack("D1")));
    // With the accepted pair's diagnostic: two lines and three diagnostics.
    o.toReceiver(hl7::Frame("not hl7"));
    report.Collect(o.observer);
    report.Say("trellan-proxy: #1 192.0.2.7:40312: one more\n");
    report.FinishLines(platform::TimePoint());
    std::string summary;
    report.AppendSummary(summary);
    EXPECT_EQ(summary, c.summary);
    EXPECT_EQ(out.text.empty(), c.outHeld != 0);
    EXPECT_EQ(err.text.empty(), c.errHeld != 0);
  }
}

// A record file that fails every write (a full disk) is counted at each flush and said at most
// once a second, on the loop's clock; at the stop it is said at once.
TEST(ProxyReport, SaysAFailedWriteAtMostOnceASecond) {
  struct Step {
    std::chrono::milliseconds after;  // since the step before
    bool last;
    bool said;
  };
  const std::vector<Step> steps = {{0ms, false, true}, {400ms, false, false}, {599ms, false, false},
                                   {1ms, false, true}, {999ms, false, false}, {1000ms, false, true},
                                   {10ms, true, true}};
  testkit::ScratchDir dir("report");
  testkit::ManualClock clock;
  auto limit = std::make_shared<int64_t>(0);
  std::unique_ptr<RecordFile> log =
      open("-log", dir.path("full.jsonl"), testkit::LimitedWrites(limit, ENOSPC));
  HeldOutput out, err;
  Report report({.log = log.get()}, clock, out, err);
  Observed o(clock);
  report.Collect(o.observer);  // the accepted pair's diagnostic
  err.text.clear();
  int64_t failures = 0;
  for (size_t i = 0; i < steps.size(); i++) {
    SCOPED_TRACE(i);
    clock.Advance(steps[i].after);
    err.text.clear();
    o.toReceiver(hl7::Frame(msg("F" + std::to_string(i))));
    report.Collect(o.observer);
    report.FlushRecords(steps[i].last);
    failures++;
    EXPECT_EQ(report.recordFailures(), failures);
    if (steps[i].said) {
      EXPECT_EQ(err.text, "trellan-proxy: cannot write to -log " + dir.path("full.jsonl") +
                              ": no space left on device; forwarding goes on\n");
    } else {
      EXPECT_EQ(err.text, "");
    }
  }
  EXPECT_EQ(testkit::ScratchDir::Read(dir.path("full.jsonl")), "");
  std::string summary;
  report.AppendSummary(summary);
  EXPECT_EQ(summary, "; 7 record writes failed");
}

// A capture on a FIFO whose reader never reads: the pipe takes what it can, the rest waits
// (watched) up to its bound, and what comes past that is dropped whole, said once a second
// with how many; at the stop what still waits is given up, said and counted.
TEST(ProxyReport, APipeNeverReadHoldsBackThenDropsAndSaysSoOnceASecond) {
  testkit::ScratchDir dir("report");
  const std::string path = dir.path("capture.fifo");
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  const int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  testkit::ManualClock clock;
  std::unique_ptr<RecordFile> save = open("-save", path);
  ASSERT_NE(save, nullptr);
  HeldOutput out, err;
  std::vector<bool> watches;
  Report report({.save = save.get()}, clock, out, err, [&](const RecordFile& f, bool on) {
    EXPECT_EQ(&f, save.get());
    watches.push_back(on);
    return platform::Error();
  });
  Observed o(clock);
  report.Collect(o.observer);  // the accepted pair's diagnostic
  err.text.clear();
  const std::string big(1 << 20, 'x');
  for (int i = 0; i < 20; i++) {
    o.toReceiver(hl7::Frame(msg("P" + std::to_string(i), big)));
    o.toSender(hl7::Frame(ack("P" + std::to_string(i))));
    report.Collect(o.observer);
    report.FlushRecords();
  }
  EXPECT_TRUE(report.RecordsWaiting());
  EXPECT_EQ(watches, std::vector<bool>{true});
  EXPECT_LE(save->pending(), RecordFile::kMaxPending);
  EXPECT_THAT(err.text, ContainsRegex("^trellan-proxy: cannot write to -save " + path +
                                      ": the reader is not keeping up: [0-9]+ records? dropped; "
                                      "forwarding goes on\n$"));
  EXPECT_EQ(report.recordFailures(), 1);
  std::string said = err.text;

  // Within the second: counted, not said; past it: said with all of them.
  err.text.clear();
  o.toReceiver(hl7::Frame(msg("P20", big)));
  report.Collect(o.observer);
  report.FlushRecords();
  EXPECT_EQ(err.text, "");
  clock.Advance(1s);
  report.FlushRecords();
  EXPECT_THAT(err.text, ContainsRegex("^trellan-proxy: cannot write to -save " + path +
                                      ": the reader is not keeping up: [0-9]+ records? dropped; "
                                      "forwarding goes on\n$"));
  said += err.text;

  err.text.clear();
  report.FinishRecords(std::chrono::steady_clock::now());
  EXPECT_THAT(err.text, ContainsRegex("^trellan-proxy: cannot write to -save " + path +
                                      ": [0-9]+ records not written[^\n]* at the stop\n$"));
  said += err.text;
  EXPECT_FALSE(report.RecordsWaiting());
  EXPECT_EQ(watches, (std::vector<bool>{true, false}));

  // Every record lost was said, once.
  uint64_t counted = 0;
  const std::regex number("([0-9]+) records? (dropped|not written)");
  for (auto it = std::sregex_iterator(said.begin(), said.end(), number);
       it != std::sregex_iterator(); ++it) {
    counted += std::stoull((*it)[1].str());
  }
  EXPECT_EQ(counted, save->lost());
  EXPECT_GT(save->lost(), 0u);
  std::string summary;
  report.AppendSummary(summary);
  EXPECT_EQ(summary,
            platform::Sprintf("; %d records not written; 3 record writes failed", save->lost()));
  ::close(reader);
}

// A log removed between two bursts is made again at its path, and said so.
TEST(ProxyReport, FollowsARecordFileRemovedBetweenBursts) {
  testkit::ScratchDir dir("report");
  const std::string path = dir.path("gone.jsonl");
  testkit::ManualClock clock;
  std::unique_ptr<RecordFile> log = open("-log", path);
  HeldOutput out, err;
  Report report({.log = log.get()}, clock, out, err);
  Observed o(clock);
  report.Collect(o.observer);  // the accepted pair's diagnostic
  err.text.clear();
  o.toReceiver(hl7::Frame(msg("G1")));
  report.Collect(o.observer);
  report.FlushRecords();
  ASSERT_EQ(std::remove(path.c_str()), 0);
  o.toReceiver(hl7::Frame(msg("G2")));
  report.Collect(o.observer);
  report.FlushRecords();
  EXPECT_EQ(err.text, "trellan-proxy: the -log file " + path +
                          " was removed or replaced; recording goes on in the file now at "
                          "that path\n");
  const std::string again = testkit::ScratchDir::Read(path);
  EXPECT_THAT(again, HasSubstr("\"G2\""));
  EXPECT_THAT(again, Not(HasSubstr("\"G1\"")));
}

// A flood of tiny frames that are no HL7: every one is captured whole and in order, and the
// fault is said once a second rather than once a frame.
TEST(ProxyReport, AFloodOfTinyFramesIsCapturedWholeAndSaidOnceASecond) {
  testkit::ScratchDir dir("report");
  testkit::ManualClock clock;
  std::unique_ptr<RecordFile> save = open("-save", dir.path("flood.hl7"));
  HeldOutput out, err;
  Report report({.save = save.get()}, clock, out, err);
  Observed o(clock);
  const std::string tiny = hl7::Frame("x");
  std::string chunk;
  for (int i = 0; i < 1000; i++) chunk += tiny;
  for (int i = 0; i < 200; i++) {
    o.toReceiver(chunk);
    report.Collect(o.observer);
    if (i % 20 == 0) report.FlushRecords();
    clock.Advance(10ms);
  }
  report.FlushRecords();
  const std::string capture = testkit::ScratchDir::Read(dir.path("flood.hl7"));
  std::string all;
  for (int i = 0; i < 200; i++) all += chunk;
  EXPECT_EQ(capture.size(), all.size());
  EXPECT_TRUE(capture == all);
  const auto said = static_cast<size_t>(std::count(err.text.begin(), err.text.end(), '\n'));
  EXPECT_GE(said, 1u);
  EXPECT_LE(said, 3u);  // two seconds of the clock
  EXPECT_EQ(report.recordFailures(), 0);
}

}  // namespace
}  // namespace proxy
