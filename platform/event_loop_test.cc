/*
 * Drives an event loop through real loopback sockets and pipes while its clock moves only when a
 * test advances it. Echo is the handler: the loop calls it with connections, events, timers and
 * stop steps, and it logs most of these calls in `seen`, which the tests then compare. Rig ties
 * one Echo to one running loop, and Busy fills a Rig with entries that never run out of work. Loop
 * deadlines follow the manual clock, while waits for sockets are bounded by the steady clock. Two
 * tests drive a Reporter alone, and the last runs a whole loop in a child process to send it a
 * signal.
 */
#include "platform/event_loop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/tls.h"
#include "testing/certs.h"
#include "testing/manual_clock.h"
#include "testing/raw_client.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testkit::RawClient;

// A small tool on the loop: each connection echoes what it reads, at most `turnBytes` a turn;
// what it did is written down for the tests.
class Echo final : public LoopHandler {
 public:
  // The stream may be null: the timer tests and Busy add entries with an id alone. Every entry
  // these tests put in a loop is a Conn, which is what makes the downcasts from LoopEntry valid.
  struct Conn : LoopEntry {
    std::unique_ptr<Stream> stream;
    std::string pending;  // read, not yet written back
  };

  // What the handler saw, in order: "accepted 2", "timer 2/7", "turn 2", "handshake 2",
  // "stopping", "end 2".
  std::vector<std::string> seen;
  int64_t room = 1 << 20;  // connections it takes at most
  // Reaching this many bytes in a turn marks the entry spent. Tests lower it so that a flood needs
  // many turns.
  size_t turnBytes = 1 << 20;
  // By default no entry is quiet, so a stop leaves each one until the grace has passed.
  std::function<bool(const LoopEntry&)> quiet = [](const LoopEntry&) { return false; };
  std::function<void(LoopEntry&)> onTurn;  // for turns of entries without a stream
  EventLoop* loop = nullptr;
  uint64_t nextID = 2;

  // Counts every entry the loop holds, including those a test added by hand. The size is cast
  // because `room` is signed.
  bool RoomForAnother() const override { return static_cast<int64_t>(loop->size()) < room; }
  // The entry goes into the loop first, because the poller is given its id as the token and Event
  // looks that id up again. From then on the loop owns it and `ref` is the way to reach it.
  void Accepted(std::unique_ptr<Stream> s) override {
    auto c = std::make_unique<Conn>();
    c->id = nextID++;
    c->stream = std::move(s);
    seen.push_back("accepted " + std::to_string(c->id));
    Conn& ref = static_cast<Conn&>(loop->Add(std::move(c)));
    (void)loop->poller().Watch(*ref.stream, ref.id, true, false);
    // The handshake's time starts at the loop's own clock, so a test can make it run out by
    // advancing the manual clock.
    loop->WatchHandshake(ref, loop->Now());
    // Gives the connection a first turn without waiting for a poll event.
    loop->MarkReady(ref);
  }
  void StopSignal(std::string_view name) override { seen.push_back("signal " + std::string(name)); }
  // A token whose entry has gone is ignored, and an entry that already had its turn this round
  // gets no second one.
  void Event(const PollEvent& ev) override {
    if (LoopEntry* e = loop->Find(ev.token)) {
      if (!loop->HadTurn(*e)) {
        // Marked before the turn runs, since Turn may close the entry and `e` must not be touched
        // after that.
        loop->TakesTurn(*e);
        Turn(*e);
      }
    }
  }
  void Timer(LoopEntry& e, int kind, MonoTime) override {
    seen.push_back("timer " + std::to_string(e.id) + "/" + std::to_string(kind));
  }
  void HandshakeDue(LoopEntry& e) override {
    auto& c = static_cast<Conn&>(e);
    // A handshake that finished in the meantime leaves no trace in `seen`, and the connection
    // stays open.
    if (!c.stream->Handshaking()) return;
    seen.push_back("handshake " + std::to_string(e.id));
    Close(e.id);
  }
  // Reads up to `turnBytes` into `pending`, then writes back as much as the stream takes. With 16
  // KiB a turn, four full reads of 4096 bytes use it up. A failed read closes the connection and
  // drops what was pending, whereas a read with nothing to give just ends the reading.
  void Turn(LoopEntry& e) override {
    seen.push_back("turn " + std::to_string(e.id));
    // Once set, this replaces the echo for every entry, so Busy can run turns without any socket.
    if (onTurn) {
      onTurn(e);
      return;
    }
    Conn& c = static_cast<Conn&>(e);
    if (!c.stream) return;
    char buf[4096];
    size_t moved = 0;
    while (moved < turnBytes) {
      // The second bound keeps the last read from going past `turnBytes`.
      Step<size_t> r = c.stream->Read(buf, std::min(sizeof buf, turnBytes - moved));
      if (!r) {
        Close(c.id);
        return;
      }
      if (!*r) break;
      c.pending.append(buf, **r);
      moved += **r;
    }
    while (!c.pending.empty()) {
      Step<size_t> w = c.stream->Write(c.pending);
      // Whatever could not be written stays in `pending` for a later turn.
      if (!w || !*w) break;
      c.pending.erase(0, **w);
    }
    // Stopping at the limit means more input may be waiting, so the entry asks for another turn
    // itself instead of relying on a new event. A turn that ran dry earlier clears the mark.
    c.spent = moved >= turnBytes;
    if (c.spent) loop->MarkReady(c);
  }
  void Stopping() override { seen.push_back("stopping"); }
  bool Quiet(const LoopEntry& e) const override { return quiet(e); }
  void EndAtStop(LoopEntry& e) override {
    seen.push_back("end " + std::to_string(e.id));
    Close(e.id);
  }

  // Does nothing for an id the loop no longer holds, so closing twice is harmless. The poller
  // forgets the stream while it still exists, before Remove takes the entry out. Callers must not
  // use their reference to the entry afterwards.
  void Close(uint64_t id) {
    auto* c = static_cast<Conn*>(loop->Find(id));
    if (c == nullptr) return;
    if (c->stream) loop->poller().Forget(*c->stream);
    loop->Remove(id);
  }
  // How many entries of `seen` start with `what`.
  int Count(std::string_view what) const {
    int n = 0;
    for (const std::string& s : seen) n += s.starts_with(what) ? 1 : 0;
    return n;
  }
};

struct Rig {
  // Port 0 lets the system pick a free port, which tests read back with port(). A constructor
  // cannot stop the test, so on failure `loop` stays null and each test must assert it before
  // going on.
  explicit Rig(LoopSettings settings = {}) {
    settings.program = "echo";
    settings.host = "127.0.0.1";
    settings.port = 0;
    auto made = EventLoop::Start(std::move(settings), echo, clock, *out, *err);
    if (!made) {
      ADD_FAILURE() << made.error().text();
      return;
    }
    loop = std::move(*made);
    // Echo reaches the loop through this pointer, so it has to be set before the first round.
    echo.loop = loop.get();
  }
  ~Rig() {
    if (!loop) return;
    // The ids are copied first because Close removes entries from the very container being walked.
    std::vector<uint64_t> ids;
    for (const auto& [id, e] : loop->entries()) ids.push_back(id);
    for (uint64_t id : ids) echo.Close(id);
  }
  // Rounds until `done` holds or 3 s of real time have passed; whether it held.
  bool Run(const std::function<bool()>& done) {
    auto until = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < until) {
      loop->RunOnce(1ms);
      if (done()) return true;
    }
    return done();
  }
  // For checks that something does not happen, where there is no condition to wait for.
  void Rounds(int n) {
    for (int i = 0; i < n; i++) loop->RunOnce(1ms);
  }

  // Declaration order matters: members are destroyed in reverse, so the loop goes first, while the
  // clock, outputs and handler it was given still exist.
  testkit::ManualClock clock;
  std::ostringstream outText, errText;
  std::unique_ptr<Output> out = OutputTo(outText);
  std::unique_ptr<Output> err = OutputTo(errText);
  Echo echo;
  std::unique_ptr<EventLoop> loop;
};

TEST(EventLoop, EchoesOverLoopbackAndSaysWhereItListens) {
  Rig rig;
  ASSERT_TRUE(rig.loop);
  EXPECT_EQ(rig.loop->ListeningLine(),
            "listening on 127.0.0.1:" + std::to_string(rig.loop->port()));
  RawClient c(static_cast<int>(rig.loop->port()));
  ASSERT_TRUE(c.Send("hello"));
  std::string got;
  EXPECT_TRUE(rig.Run([&] {
    // The client is read on the same thread that runs the loop, so its wait is short and the loop
    // soon gets another round.
    got = c.Read(5, 1ms);
    return got.size() >= 5;
  }));
  EXPECT_EQ(got, "hello");
  EXPECT_EQ(rig.echo.Count("accepted"), 1);
}

TEST(EventLoop, AcceptsABoundedNumberARoundAndOnlyWhileThereIsRoom) {
  LoopSettings settings;
  settings.acceptsPerRound = 2;
  Rig rig(settings);
  ASSERT_TRUE(rig.loop);
  rig.echo.room = 3;
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 5; i++) {
    clients.push_back(std::make_unique<RawClient>(static_cast<int>(rig.loop->port())));
    ASSERT_TRUE(clients.back()->ok());
  }
  // The first round that sees them takes two, however many wait.
  ASSERT_TRUE(rig.Run([&] { return rig.loop->size() > 0; }));
  EXPECT_EQ(rig.loop->size(), 2u);
  rig.Rounds(50);
  EXPECT_EQ(rig.loop->size(), 3u);  // then the room: the others wait in the backlog
  // A connection that goes makes room for one more, and only one.
  rig.echo.Close(rig.loop->entries().begin()->first);
  ASSERT_TRUE(rig.Run([&] { return rig.echo.Count("accepted") == 4; }));
  rig.Rounds(50);
  EXPECT_EQ(rig.echo.Count("accepted"), 4);
  EXPECT_EQ(rig.loop->size(), 3u);
  // Every one of them is served once taken.
  rig.echo.room = 10;
  // The room grew without any connection closing, so the loop is told to take from the backlog
  // again.
  rig.loop->AcceptMore();
  ASSERT_TRUE(rig.Run([&] { return rig.echo.Count("accepted") == 5; }));
}

TEST(EventLoop, TimersFireOnTheLoopsClockForEntriesStillHeld) {
  Rig rig;
  ASSERT_TRUE(rig.loop);
  for (uint64_t id : {7, 8}) {
    auto e = std::make_unique<Echo::Conn>();
    e->id = id;
    rig.loop->Add(std::move(e));
  }
  const MonoTime t0 = rig.clock.Now();
  // Added later time first, so firing in order of time is not just firing in order of adding.
  rig.loop->AddTimer(t0 + 2s, 7, 3);
  rig.loop->AddTimer(t0 + 1s, 8, 4);
  rig.loop->AddTimer(t0 + 1s, 9, 5);  // no such entry: skipped
  // A round's wait ends at the first timer: ten seconds asked, none waited on a clock that
  // stands at it.
  rig.clock.Advance(1s);
  // Measured on the steady clock, because time spent waiting would not show on the manual one.
  auto before = std::chrono::steady_clock::now();
  rig.loop->RunOnce(10s);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  EXPECT_THAT(rig.echo.seen, ElementsAre("timer 8/4"));
  rig.Rounds(5);
  EXPECT_EQ(rig.echo.Count("timer"), 1);  // nothing before its time
  rig.echo.Close(7);
  rig.clock.Advance(1s);
  rig.Rounds(1);
  EXPECT_EQ(rig.echo.Count("timer"), 1);  // its entry has gone
  // A timer whose entry has gone is still taken out when it falls due, so none is left behind.
  EXPECT_EQ(rig.loop->timersHeld(), 0u);
}

TEST(EventLoop, AnAcceptedHandshakeNotDoneInTimeIsTheHandlersToEnd) {
  const testkit::TestCerts& certs = testkit::Certs();
  auto tls = NewTlsServerConfig({.certPath = certs.localhostCert, .keyPath = certs.localhostKey});
  ASSERT_TRUE(tls);
  LoopSettings settings;
  settings.tls = *tls;
  settings.handshake = 5s;
  Rig rig(settings);
  ASSERT_TRUE(rig.loop);
  EXPECT_THAT(rig.loop->ListeningLine(), HasSubstr(" (TLS)"));
  RawClient stalled(static_cast<int>(rig.loop->port()));
  // Sends eleven bytes and then nothing, so the handshake cannot complete. The length is given
  // because the string contains zero bytes, at the first of which it would otherwise be cut.
  ASSERT_TRUE(stalled.Send(std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11)));
  ASSERT_TRUE(rig.Run([&] { return rig.loop->size() == 1; }));
  // Four of the five seconds pass without effect; the fifth brings the clock exactly to the limit,
  // and that is enough.
  rig.clock.Advance(4s);
  rig.Rounds(20);
  EXPECT_EQ(rig.echo.Count("handshake"), 0);
  rig.clock.Advance(1s);
  ASSERT_TRUE(rig.Run([&] { return rig.echo.Count("handshake") == 1; }));
  EXPECT_EQ(rig.loop->size(), 0u);
  // The read lets the client notice that the loop's side has closed the connection.
  stalled.Read(1, 2s);
  EXPECT_TRUE(stalled.ended());
}

// Entries that always have more to do, each turn taking 4 ms of the loop's clock.
struct Busy {
  // The entries are marked ready in the order of `ids`, which sets the order of the first round.
  // The callback keeps `this`, so a Busy must stay where it is and outlive the rounds run on its
  // Rig.
  explicit Busy(Rig& on, std::vector<uint64_t> ids) : rig(on) {
    for (uint64_t id : ids) {
      auto e = std::make_unique<Echo::Conn>();
      e->id = id;
      rig.loop->MarkReady(rig.loop->Add(std::move(e)));
    }
    rig.echo.onTurn = [this](LoopEntry& e) {
      this->rig.clock.Advance(4ms);
      e.spent = true;
      this->rig.loop->MarkReady(e);  // more to do: once more, but not in this round
    };
  }
  // The turns of one round, in order.
  std::vector<std::string> Round() {
    rig.echo.seen.clear();
    rig.loop->RunOnce(0ms);
    return rig.echo.seen;
  }
  Rig& rig;
};

TEST(EventLoop, OneTurnARoundAndSpentEntriesPastTheRoundsTimeGoFirstNextRound) {
  LoopSettings settings;
  settings.roundTime = 10ms;
  Rig rig(settings);
  ASSERT_TRUE(rig.loop);
  Busy busy(rig, {2, 3, 4, 5});
  // None has spent a turn yet: each has its own.
  EXPECT_THAT(busy.Round(), ElementsAre("turn 2", "turn 3", "turn 4", "turn 5"));
  // 4 ms a turn: the third ends past the round's 10 ms; the fourth waits, and goes first next
  // round, before those that had their turn.
  EXPECT_THAT(busy.Round(), ElementsAre("turn 2", "turn 3", "turn 4"));
  // The queue explains these rounds: 5 was left over and 2, 3, 4 queued behind it, so 5, 2, 3 run.
  // That leaves 4, 5, 2, 3, of which the first three run, and then 3, 4, 5.
  EXPECT_THAT(busy.Round(), ElementsAre("turn 5", "turn 2", "turn 3"));
  EXPECT_THAT(busy.Round(), ElementsAre("turn 4", "turn 5", "turn 2"));
  EXPECT_THAT(busy.Round(), ElementsAre("turn 3", "turn 4", "turn 5"));
}

TEST(EventLoop, WithoutARoundTimeEveryReadyEntryHasItsTurnEachRound) {
  Rig rig;
  ASSERT_TRUE(rig.loop);
  // Four turns of 4 ms take 16 ms a round, yet none is put off.
  Busy busy(rig, {2, 3, 4, 5});
  for (int i = 0; i < 3; i++) {
    EXPECT_THAT(busy.Round(), ElementsAre("turn 2", "turn 3", "turn 4", "turn 5"));
  }
}

TEST(EventLoop, AFloodOnSomeConnectionsLeavesANewcomerItsTurnSoon) {
  LoopSettings settings;
  settings.roundTime = 10ms;
  Rig rig(settings);
  ASSERT_TRUE(rig.loop);
  rig.echo.turnBytes = 1024;
  std::vector<std::unique_ptr<RawClient>> flooders;
  // At 1024 bytes a turn, 256 KiB takes 256 turns, so the flood outlasts the 20 rounds before the
  // newcomer and the 50 allowed after it.
  const std::string flood(256 * 1024, 'f');
  for (int i = 0; i < 8; i++) {
    flooders.push_back(std::make_unique<RawClient>(static_cast<int>(rig.loop->port())));
    ASSERT_TRUE(flooders.back()->ok());
    ASSERT_TRUE(flooders.back()->Send(flood));
  }
  ASSERT_TRUE(rig.Run([&] { return rig.loop->size() == 8; }));
  rig.Rounds(20);  // the flood under way: each turn spent
  RawClient newcomer(static_cast<int>(rig.loop->port()));
  ASSERT_TRUE(newcomer.Send("hi"));
  int rounds = 0;
  std::string got;
  ASSERT_TRUE(rig.Run([&] {
    // Run calls this once per round, so it counts rounds rather than time.
    rounds++;
    got = newcomer.Read(2, 1ms);
    return got.size() >= 2;
  }));
  EXPECT_EQ(got, "hi");
  EXPECT_LT(rounds, 50);
}

TEST(EventLoop, TheStopEndsQuietEntriesAtOnceAndTheRestWhenTheGraceIsOver) {
  LoopSettings settings;
  settings.stopGrace = 3s;
  Rig rig(settings);
  ASSERT_TRUE(rig.loop);
  RawClient a(static_cast<int>(rig.loop->port())), b(static_cast<int>(rig.loop->port()));
  ASSERT_TRUE(rig.Run([&] { return rig.loop->size() == 2; }));
  const uint64_t quietOne = rig.loop->entries().begin()->first;
  rig.echo.quiet = [&](const LoopEntry& e) { return e.id == quietOne; };
  // RequestStop only leaves a wish; the next round turns it into a stop, after which stopWanted is
  // false and stopping is true.
  rig.loop->RequestStop();
  rig.Rounds(1);
  EXPECT_TRUE(rig.loop->stopping());
  EXPECT_FALSE(rig.loop->stopWanted());
  EXPECT_EQ(rig.echo.Count("stopping"), 1);
  EXPECT_EQ(rig.echo.Count("end " + std::to_string(quietOne)), 1);
  EXPECT_EQ(rig.loop->size(), 1u);
  // Nothing new is taken while stopping: the listening socket is closed.
  RawClient late(static_cast<int>(rig.loop->port()));
  EXPECT_FALSE(late.ok());
  // Two of the three seconds of grace keep the second entry alive, and the third ends it.
  rig.clock.Advance(2s);
  rig.Rounds(20);
  EXPECT_FALSE(rig.loop->Finished());
  rig.clock.Advance(1s);
  rig.Rounds(1);
  EXPECT_TRUE(rig.loop->Finished());
  EXPECT_EQ(rig.echo.Count("end"), 2);
  EXPECT_EQ(rig.echo.Count("accepted"), 2);
  rig.loop->Stop();  // once only
  EXPECT_EQ(rig.echo.Count("stopping"), 1);
}

TEST(EventLoop, AStopUnderAFloodOfPeersThatNeverReadEndsWithinItsGrace) {
  LoopSettings settings;
  settings.roundTime = 10ms;
  settings.stopGrace = 1s;
  Rig rig(settings);
  ASSERT_TRUE(rig.loop);
  rig.echo.turnBytes = 16 * 1024;
  // Each sends far more than it reads back: the echoes fill their sockets, and stay unsent.
  std::vector<std::unique_ptr<RawClient>> flooders;
  const std::string flood(1 << 20, 'f');
  std::vector<std::thread> senders;
  for (int i = 0; i < 6; i++) {
    flooders.push_back(std::make_unique<RawClient>(static_cast<int>(rig.loop->port())));
    ASSERT_TRUE(flooders.back()->ok());
  }
  // Sending 1 MiB to a loop that falls behind can block, so each client sends on its own thread.
  // The threads refer to elements of `flooders`, which must not grow from here on.
  for (auto& f : flooders) senders.emplace_back([&f, &flood] { (void)f->Send(flood); });
  // Checks from here to the joins are EXPECT, not ASSERT: returning early would destroy threads
  // that are still joinable, and that terminates the program.
  EXPECT_TRUE(rig.Run([&] { return rig.loop->size() == 6; }));
  rig.Rounds(50);
  rig.loop->Stop();
  rig.Rounds(5);
  EXPECT_FALSE(rig.loop->Finished());  // none is quiet: each waits for the grace to end
  rig.clock.Advance(1s);
  auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(rig.Run([&] { return rig.loop->Finished(); }));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  EXPECT_EQ(rig.echo.Count("end"), 6);
  // Closed, the loop's ends of the connections fail the senders' writes.
  std::vector<uint64_t> left;
  // Normally nothing is left. Had a check above failed, closing the rest lets blocked senders
  // return, so that the joins do not hang.
  for (const auto& [id, e] : rig.loop->entries()) left.push_back(id);
  for (uint64_t id : left) rig.echo.Close(id);
  for (std::thread& t : senders) t.join();
}

TEST(EventLoop, DiagnosticsStandardErrorCannotTakeAreDroppedAndCounted) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);  // never read
  std::ostringstream outText;
  auto out = OutputTo(outText);
  {
    // The inner block destroys the reporter and its output before their descriptor is closed
    // below.
    auto err = OutputToDescriptor(fds[1]);
    Reporter report(*out, *err, 1024, 64 * 1024);
    const std::string line(100, 'd');
    auto before = std::chrono::steady_clock::now();
    // 5000 lines of 101 bytes are 505,000 bytes, too much to be held for a pipe nobody reads,
    // though the first lines do fit. Hence some are dropped, but not all.
    for (int i = 0; i < 5000; i++) report.Diag("%s\n", line);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);  // never waits for the reader
    EXPECT_GT(report.diagnosticsDropped(), 0);
    EXPECT_LT(report.diagnosticsDropped(), 5000);
    std::string summary = "s";
    report.AppendSummary(summary);
    EXPECT_EQ(summary,
              "s; " + std::to_string(report.diagnosticsDropped()) + " diagnostics dropped");
    (void)err->GiveUp();
  }
  close(fds[0]);
  close(fds[1]);
}

TEST(EventLoop, TheLastLinesGetTheirTimeAndThoseNotWrittenAreCounted) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);  // never read
  testkit::ManualClock clock;
  std::ostringstream errText;
  auto err = OutputTo(errText);
  {
    auto out = OutputToDescriptor(fds[1]);
    Reporter report(*out, *err, 1024, 64 * 1024);
    // 20,000 lines of 29 bytes make 580,000 bytes, far more than the unread pipe takes.
    for (int i = 0; i < 20000; i++) report.lines() += "a result line of some length\n";
    report.WriteLines();
    // WriteLines empties the buffer even though the descriptor cannot take everything, so new
    // lines can be added right away.
    EXPECT_EQ(report.lines(), "");
    report.lines() += "one more\n";
    auto before = std::chrono::steady_clock::now();
    // The wait passes in real time, since nothing advances the manual clock here. It should last
    // about 300 ms, with 50 ms of slack allowed below.
    report.Finish(clock.Now() + 300ms);
    const auto waited = std::chrono::steady_clock::now() - before;
    EXPECT_GE(waited, 250ms);
    EXPECT_LT(waited, 3s);
    EXPECT_GT(report.linesLost(), 0);
    // The upper bound is the 20,000 lines plus the one added later.
    EXPECT_LE(report.linesLost(), 20001);
    report.DropLine();  // a line left out counts as lost too
    std::string summary;
    report.AppendSummary(summary);
    EXPECT_EQ(summary, "; " + std::to_string(report.linesLost()) + " result lines lost");
  }
  close(fds[0]);
  close(fds[1]);
}

TEST(EventLoop, FinishedTheLoopGivesTheLastLinesTheRestOfTheGrace) {
  LoopSettings settings;
  settings.stopGrace = 2s;
  Rig rig(settings);
  ASSERT_TRUE(rig.loop);
  rig.loop->report().lines() += "the last line\n";
  // With no entries to end, a single round finishes the stop, and the line is still unwritten when
  // FinishOutput is called.
  rig.loop->Stop();
  rig.Rounds(1);
  ASSERT_TRUE(rig.loop->Finished());
  rig.loop->FinishOutput();
  EXPECT_EQ(rig.outText.str(), "the last line\n");
  EXPECT_EQ(rig.loop->report().linesLost(), 0);
}

TEST(EventLoop, AStopSignalStopsItAtTheEndOfTheRound) {
  // This style starts the test program afresh for the child, so the signal handling there does not
  // depend on threads of the parent.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The signal is raised in a child, away from the test runner. Each exit code names the step that
  // failed: 3 setting up signals, 4 starting the loop, 5 a call logged before the signal, 6 no
  // finish within 3 s, 7 the wrong calls or order.
  EXPECT_EXIT(
      {
        auto stop = StopSignals::New(StopSignals::Second::kIsTaken);
        if (!stop) _exit(3);
        (*stop)->Hold();
        testkit::ManualClock clock;
        std::ostringstream text;
        auto out = OutputTo(text);
        Echo echo;
        auto loop = EventLoop::Start({.program = "echo"}, echo, clock, *out, *out, stop->get());
        if (!loop) _exit(4);
        echo.loop = loop->get();
        (*loop)->RunOnce(20ms);
        if (!echo.seen.empty()) _exit(5);
        raise(SIGTERM);
        auto until = std::chrono::steady_clock::now() + 3s;
        while (!(*loop)->Finished() && std::chrono::steady_clock::now() < until) {
          (*loop)->RunOnce(10ms);
        }
        if (!(*loop)->Finished()) _exit(6);
        if (echo.seen != std::vector<std::string>{"signal SIGTERM", "stopping"}) _exit(7);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace platform
