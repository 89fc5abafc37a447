#pragma once

// The event loop every listening tool runs on: one thread, one poller over the listening
// socket, the stop signals and whatever connections the tool keeps, in rounds. Each round waits
// for the network (no longer than the next timer, the end of the stop or a turn already owed),
// accepts a bounded number of newcomers while there is room, hands the tool what the poller
// saw, fires the timers that fell due, and then gives each connection that is ready one turn,
// so that a flood on some never starves the others, a newcomer or the stop. The loop also owns
// the deadline of an accepted connection's TLS handshake, the stop with its grace period, and
// the reporter through which the tool's result lines and diagnostics go out without the loop
// ever waiting on them. What a connection is, and what a turn, an event and a timer do to it,
// is the tool's: it gives the loop a handler. Time comes only from the clock it is given.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/clock.h"
#include "platform/error.h"
#include "platform/output.h"
#include "platform/serving.h"
#include "platform/stop_signals.h"
#include "platform/stream.h"
#include "platform/tcp.h"
#include "platform/text.h"
#include "platform/timers.h"
#include "platform/tls.h"

namespace platform {

// How a loop listens, stops and reports.
struct LoopSettings {
  std::string program;  // what its diagnostics start with: "trellan-listener"
  std::string host = "127.0.0.1";
  int64_t port = 0;                            // 0: a free port
  TlsServerConfigPtr tls;                      // null: accepted connections are plain TCP
  Nanos handshake = std::chrono::seconds(10);  // an accepted TLS handshake not done by then
  Nanos stopGrace = std::chrono::seconds(1);   // how long the stop waits for connections
  int acceptsPerRound = 64;                    // newcomers taken in one round at most
  // Past this much of a round's turns, connections whose last turn ended on its budget wait for
  // the next round, in order. The most: every ready connection has its turn in the round.
  Nanos roundTime = Nanos::max();
  // Diagnostics standard error has not taken past this: further ones are dropped and counted.
  size_t maxDiagnosticsWaiting = 64 * 1024;
  // The room the gathered result lines keep between writes; more is given back.
  size_t linesRoom = 64 * 1024;
};

// One connection (or whatever a tool serves as one, the proxy's pair) that the loop holds: the
// tool's own type derives from it. The loop names it by `id`, which the tool chooses.
struct LoopEntry {
  virtual ~LoopEntry() = default;
  uint64_t id = 0;

 private:
  friend class EventLoop;
  uint64_t lastTurn = 0;  // the round of its last turn

 public:
  // Its last turn ended on its budget with more waiting: past the round's time it waits for the
  // next round.
  bool spent = false;

 private:
  bool ready = false;  // in the ready list
  // The tool's own members follow, its flags first: they fill the room left here.
};

// Result lines and diagnostics, for a loop that never waits on its standard output or error:
// diagnostics that standard error cannot take are dropped and counted, result lines are
// gathered and handed to standard output in pieces, and at the end the loop waits for them a
// bounded time and counts those lost.
class Reporter {
 public:
  Reporter(Output& out, Output& err, size_t maxDiagnosticsWaiting, size_t linesRoom)
      : out_(out),
        err_(err),
        maxDiagnosticsWaiting_(maxDiagnosticsWaiting),
        linesRoom_(linesRoom) {}

  // Writes a diagnostic line, or counts it dropped when standard error cannot take it (peers
  // set most of them off: a standard error that is not read must not stop the loop).
  void Diagnose(std::string_view line) {
    if (!err_.TryWrite(line, maxDiagnosticsWaiting_)) diagnosticsDropped_++;
  }
  template <typename... Args>
  void Diag(std::string_view format, const Args&... args) {
    Diagnose(Sprintf(format, args...));
  }

  // The result lines gathered and not yet handed to standard output.
  std::string& lines() { return lines_; }
  // Hands the gathered lines to standard output; the room kept is at most the settings'.
  void WriteLines();
  // A result line left out because standard output was too far behind: counted as lost.
  void DropLine() { linesDropped_++; }
  // Bytes standard output has taken and not written yet.
  size_t OutputWaiting() const { return out_.Pending(); }

  // The last lines: hands over what is gathered, waits until `by` for standard output to take
  // it all, and counts what it did not for the summary.
  void Finish(MonoTime by);

  // Result lines lost (not written by the end, or left out), and diagnostics dropped.
  int64_t linesLost() const { return linesLost_ + linesDropped_; }
  int64_t diagnosticsDropped() const { return diagnosticsDropped_; }
  // The end of a summary: "; %d result lines lost", then "; %d diagnostics dropped", each only
  // when there are any, "line" and "diagnostic" for a count of one.
  void AppendSummary(std::string& summary) const;

  Output& out() { return out_; }
  Output& err() { return err_; }

 private:
  Output& out_;
  Output& err_;
  size_t maxDiagnosticsWaiting_;
  size_t linesRoom_;
  std::string lines_;
  int64_t linesLost_ = 0;
  int64_t linesDropped_ = 0;
  int64_t diagnosticsDropped_ = 0;
};

// What a tool does in its loop. Each call is made from the loop's round.
class LoopHandler {
 public:
  // Whether another connection can be taken now (a limit of connections or descriptors). Past
  // it newcomers wait in the backlog until the tool calls EventLoop::AcceptMore.
  virtual bool RoomForAnother() const = 0;
  // A newcomer, under TLS already layered (its handshake not done yet). The tool adds its entry
  // (EventLoop::Add), or drops the stream.
  virtual void Accepted(std::unique_ptr<Stream> conn) = 0;
  // The TLS layer could not be made for a newcomer (no memory), which is dropped.
  virtual void NotLayered(const Error& err) { (void)err; }
  // Called before the wait: the longest the wait may be (the default: no bound of the tool's).
  virtual Nanos BeforeWait() { return Nanos::max(); }
  // The earliest deadline the tool keeps apart from the loop's timers; MonoTime::max() for none.
  virtual MonoTime NextDeadline() const { return MonoTime::max(); }
  // Called after the wait: `busy` is how many entries have something to do this round (those
  // ready and those the poller named), for a tool that shares a round's budget between them.
  virtual void Woke(size_t busy) { (void)busy; }
  // A stop signal came (its name): the loop stops at the end of the round.
  virtual void StopSignal(std::string_view name) = 0;
  // The poller saw `ev` for a token of the tool's (not 0 or 1, which are the loop's).
  virtual void Event(const PollEvent& ev) = 0;
  // A timer of the tool's came due for an entry that is still held.
  virtual void Timer(LoopEntry& e, int kind, MonoTime now) = 0;
  // After the timers: the tool's own deadlines up to `now`.
  virtual void Tick(MonoTime now) { (void)now; }
  // The deadline of `e`'s accepted TLS handshake (WatchHandshake) has come: the tool ends it
  // when its handshake is not done.
  virtual void HandshakeDue(LoopEntry& e) = 0;
  // `e`'s turn: it was ready (EventLoop::MarkReady) and has not had one this round.
  virtual void Turn(LoopEntry& e) = 0;
  // The stop began: nothing more is accepted.
  virtual void Stopping() {}
  // While stopping: whether `e` can be ended now (no exchange under way on it).
  virtual bool Quiet(const LoopEntry& e) const {
    (void)e;
    return false;
  }
  // While stopping, for each entry that is quiet, and for all once the grace period is over:
  // the tool ends it (and removes it).
  virtual void EndAtStop(LoopEntry& e) = 0;
  // The end of each round, before the gathered result lines are written.
  virtual void RoundEnds() {}

 protected:
  ~LoopHandler() = default;
};

class EventLoop {
 public:
  // Listens and makes the loop. `out` gets the result lines, `err` the diagnostics; `stop`,
  // when given, stops the loop when one of its signals arrives. Errors: those of
  // StartServing.
  static ErrorOr<std::unique_ptr<EventLoop>> Start(LoopSettings settings, LoopHandler& handler,
                                                   const Clock& clock, Output& out, Output& err,
                                                   StopSignals* stop = nullptr);
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  int64_t port() const { return net_.port; }
  // "listening on HOST:PORT", with " (TLS)" under TLS.
  std::string ListeningLine() const;
  const Clock& clock() const { return clock_; }
  MonoTime Now() const { return clock_.Now(); }
  Poller& poller() { return *net_.poller; }
  Reporter& report() { return report_; }
  const Reporter& report() const { return report_; }

  // One round: waits for the network at most `maxWait` (less when a timer, the tool's deadline
  // or the end of the stop falls due first, none when a turn is owed), then accepts, dispatches,
  // fires the timers and gives the turns.
  void RunOnce(Nanos maxWait);

  // The entries held, by id.
  using Entries = std::unordered_map<uint64_t, std::unique_ptr<LoopEntry>>;
  const Entries& entries() const { return entries_; }
  size_t size() const { return entries_.size(); }
  LoopEntry* Find(uint64_t id) const {
    auto it = entries_.find(id);
    return it == entries_.end() ? nullptr : it->second.get();
  }
  bool Holds(uint64_t id) const { return entries_.contains(id); }
  // Holds `e` from now on (its id held by no other entry); returns it.
  LoopEntry& Add(std::unique_ptr<LoopEntry> e);
  // Drops the entry (its owner has forgotten what the poller watched of it) and takes
  // newcomers again when there is room now.
  void Remove(uint64_t id);
  // Watches the listening socket again when accepting and there is room.
  void AcceptMore();

  // Gives `e` a turn in this round's turns (or the next round's, once it had its turn).
  void MarkReady(LoopEntry& e);
  // For a turn that does not come through the ready list: `e` has had its turn this round.
  void TakesTurn(LoopEntry& e) { e.lastTurn = round_; }
  bool HadTurn(const LoopEntry& e) const { return e.lastTurn == round_; }

  // A timer of the tool's (kind >= 0) for entry `id`, due at `due`.
  void AddTimer(MonoTime due, uint64_t id, int kind) { timers_.Add(due, id, kind); }
  // Under TLS: `e`'s accepted handshake must be done by the settings' time after `from`.
  void WatchHandshake(const LoopEntry& e, MonoTime from);
  // Timers held, those of entries removed and not yet swept included.
  size_t timersHeld() const { return timers_.size(); }

  // Stops at the end of this round.
  void RequestStop() { stopWanted_ = true; }
  bool stopWanted() const { return stopWanted_; }
  // Stops accepting (the listening socket is closed) and tells the tool; each entry is ended
  // once it is quiet, and every one when the grace period is over.
  void Stop();
  bool stopping() const { return stopping_; }
  MonoTime stopBy() const { return stopBy_; }
  // True once stopping is over: every entry removed.
  bool Finished() const { return stopping_ && entries_.empty(); }
  // Once finished: the last result lines get until the end of the grace period, and at least
  // `least` from now, to be written; those that are not are counted.
  void FinishOutput(Nanos least = Nanos(0));
  // After the run, for a tool that still has something to write (a pipe's records): waits for
  // the poller at most until `by`. kOver once `by` has passed or the wait failed, kStopSignal
  // when a stop signal came, kWoke otherwise.
  enum class Waited { kWoke, kStopSignal, kOver };
  Waited WaitAfterRun(MonoTime by);

 private:
  EventLoop(LoopSettings settings, LoopHandler& handler, const Clock& clock, Output& out,
            Output& err);
  void acceptSome();
  void fireTimers(MonoTime now);
  void giveTurns();
  void endQuiet();
  // Drops the timers of removed entries once they outnumber the held ones.
  void sweep();

  LoopSettings settings_;
  LoopHandler& handler_;
  const Clock& clock_;
  Reporter report_;
  Serving net_;
  bool accepting_ = false;
  Entries entries_;
  Timers<int> timers_;
  uint64_t round_ = 0;
  std::vector<PollEvent> events_;
  std::vector<uint64_t> ready_;  // entries to serve without waiting for the network
  bool stopping_ = false;
  bool stopWanted_ = false;
  MonoTime stopBy_;
};

}  // namespace platform
