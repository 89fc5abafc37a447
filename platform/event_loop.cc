#include "platform/event_loop.h"

#include <algorithm>

namespace platform {

namespace {

constexpr uint64_t kListenToken = 0;
constexpr uint64_t kStopToken = 1;
// The kind of the loop's own timer: an accepted connection's handshake deadline.
constexpr int kHandshakeTimer = -1;

}  // namespace

void Reporter::WriteLines() {
  if (lines_.empty()) return;
  out_.Write(lines_);
  if (lines_.capacity() > linesRoom_) {
    std::string().swap(lines_);
  } else {
    lines_.clear();
  }
}

void Reporter::Finish(MonoTime by) {
  WriteLines();
  (void)out_.Drain(by);
  linesLost_ = out_.GiveUp();
}

void Reporter::AppendSummary(std::string& summary) const {
  auto plural = [](int64_t n) { return n == 1 ? "" : "s"; };
  if (int64_t lost = linesLost(); lost > 0) {
    summary += Sprintf("; %d result line%s lost", lost, plural(lost));
  }
  if (diagnosticsDropped_ > 0) {
    summary +=
        Sprintf("; %d diagnostic%s dropped", diagnosticsDropped_, plural(diagnosticsDropped_));
  }
}

EventLoop::EventLoop(LoopSettings settings, LoopHandler& handler, const Clock& clock, Output& out,
                     Output& err)
    : settings_(std::move(settings)),
      handler_(handler),
      clock_(clock),
      report_(out, err, settings_.maxDiagnosticsWaiting, settings_.linesRoom) {}

EventLoop::~EventLoop() = default;

ErrorOr<std::unique_ptr<EventLoop>> EventLoop::Start(LoopSettings settings, LoopHandler& handler,
                                                     const Clock& clock, Output& out, Output& err,
                                                     StopSignals* stop) {
  std::unique_ptr<EventLoop> loop(new EventLoop(std::move(settings), handler, clock, out, err));
  ErrorOr<Serving> serving =
      StartServing(loop->settings_.host, loop->settings_.port, kListenToken, stop, kStopToken);
  if (!serving) return Fail(serving.error());
  loop->net_ = std::move(*serving);
  loop->accepting_ = true;
  return loop;
}

std::string EventLoop::ListeningLine() const {
  return platform::ListeningLine(settings_.host, net_.port, settings_.tls != nullptr);
}

void EventLoop::RunOnce(Nanos maxWait) {
  round_++;
  // Before the wait, so that what the poller reports is what the tool asked for.
  Nanos wait = std::min(maxWait, handler_.BeforeWait());
  const MonoTime now = clock_.Now();
  auto until = [&](MonoTime t) { return std::max<Nanos>(Nanos(0), t - now); };
  if (!timers_.empty()) wait = std::min(wait, until(timers_.NextDue()));
  if (MonoTime next = handler_.NextDeadline(); next != MonoTime::max()) {
    wait = std::min(wait, until(next));
  }
  if (stopping_) wait = std::min(wait, until(stopBy_));
  if (!ready_.empty()) wait = Nanos(0);
  if (Error e = net_.poller->Wait(wait, events_)) {
    report_.Diag("%s: waiting for the network: %v\n", settings_.program, e);
  }
  size_t busy = ready_.size();
  for (const PollEvent& ev : events_) busy += ev.token > kStopToken ? 1 : 0;
  handler_.Woke(busy);
  for (const PollEvent& ev : events_) {
    if (ev.token == kListenToken) {
      acceptSome();
    } else if (ev.token == kStopToken) {
      std::string name = net_.TakeStop();
      if (!name.empty()) {
        handler_.StopSignal(name);
        stopWanted_ = true;
      }
    } else {
      handler_.Event(ev);
    }
  }
  const MonoTime due = clock_.Now();
  fireTimers(due);
  handler_.Tick(due);
  giveTurns();
  if (stopWanted_) Stop();
  if (stopping_) endQuiet();
  handler_.RoundEnds();
  report_.WriteLines();
  sweep();
}

void EventLoop::acceptSome() {
  for (int i = 0; i < settings_.acceptsPerRound && accepting_; i++) {
    if (!handler_.RoomForAnother()) break;
    Step<std::unique_ptr<Stream>> got = net_.listen->Accept();
    if (!got) {
      // Out of descriptors, most likely: waiting connections stay in the backlog until one of
      // ours closes, rather than waking this loop again at once.
      report_.Diag("%s: accept: %v; new connections wait\n", settings_.program, got.error());
      net_.Accepting(false);
      break;
    }
    if (!*got) break;  // none waits
    std::unique_ptr<Stream> conn = std::move(**got);
    if (settings_.tls) {
      ErrorOr<std::unique_ptr<Stream>> tls = TlsServer(std::move(conn), settings_.tls);
      if (!tls) {
        handler_.NotLayered(tls.error());
        continue;
      }
      conn = std::move(*tls);
    }
    handler_.Accepted(std::move(conn));
  }
  // Past the limits newcomers wait in the backlog until there is room again.
  if (accepting_ && !handler_.RoomForAnother()) net_.Accepting(false);
}

void EventLoop::AcceptMore() {
  if (accepting_ && handler_.RoomForAnother()) net_.Accepting(true);
}

LoopEntry& EventLoop::Add(std::unique_ptr<LoopEntry> e) {
  LoopEntry& ref = *e;
  entries_.emplace(ref.id, std::move(e));
  return ref;
}

void EventLoop::Remove(uint64_t id) {
  entries_.erase(id);
  AcceptMore();
}

void EventLoop::MarkReady(LoopEntry& e) {
  if (e.ready) return;
  e.ready = true;
  ready_.push_back(e.id);
}

void EventLoop::WatchHandshake(const LoopEntry& e, MonoTime from) {
  // Whatever else limits it: a peer that never finishes its handshake does not keep the slot.
  if (settings_.tls) AddTimer(AddSaturating(from, settings_.handshake), e.id, kHandshakeTimer);
}

void EventLoop::fireTimers(MonoTime now) {
  while (std::optional<Timers<int>::Timer> due = timers_.TakeDue(now)) {
    LoopEntry* e = Find(due->id);
    if (e == nullptr) continue;
    if (due->kind == kHandshakeTimer) {
      handler_.HandshakeDue(*e);
    } else {
      handler_.Timer(*e, due->kind, now);
    }
  }
}

void EventLoop::giveTurns() {
  // Entries with something left from their last turn, newcomers, and those that may go on
  // again: one turn each, unless they had it this round.
  std::vector<uint64_t> turns;  // the ready list's room goes with it: a burst keeps none
  turns.swap(ready_);
  // Started after the network's wait, so that a round's turns get their time however long the
  // wait was.
  const MonoTime turnsBy = settings_.roundTime == Nanos::max()
                               ? MonoTime::max()
                               : AddSaturating(clock_.Now(), settings_.roundTime);
  std::vector<uint64_t> later;  // spent entries past the round's time, first in the next round
  for (uint64_t id : turns) {
    LoopEntry* e = Find(id);
    if (e == nullptr) continue;
    e->ready = false;
    if (e->lastTurn == round_) {
      MarkReady(*e);
    } else if (e->spent && turnsBy != MonoTime::max() && clock_.Now() >= turnsBy) {
      e->ready = true;
      later.push_back(id);
    } else {
      e->lastTurn = round_;
      handler_.Turn(*e);
    }
  }
  if (!later.empty()) {
    later.insert(later.end(), ready_.begin(), ready_.end());
    ready_.swap(later);
  }
}

void EventLoop::Stop() {
  stopWanted_ = false;
  if (stopping_) return;
  stopping_ = true;
  stopBy_ = AddSaturating(clock_.Now(), settings_.stopGrace);
  net_.StopListening();
  accepting_ = false;
  handler_.Stopping();
}

void EventLoop::endQuiet() {
  if (entries_.empty()) return;
  const bool late = clock_.Now() >= stopBy_;
  std::vector<uint64_t> done;
  for (const auto& [id, e] : entries_) {
    if (late || handler_.Quiet(*e)) done.push_back(id);
  }
  for (uint64_t id : done) {
    if (LoopEntry* e = Find(id)) handler_.EndAtStop(*e);
  }
}

void EventLoop::sweep() {
  // Each held entry holds at most one timer of each kind.
  timers_.Sweep(entries_.size(), [this](uint64_t id) { return entries_.contains(id); });
  if (entries_.bucket_count() > 8 * entries_.size() + 1024) entries_.rehash(0);
}

void EventLoop::FinishOutput(Nanos least) {
  // The bound is on the loop's clock, as the stop's grace period is.
  report_.Finish(std::max(stopBy_, AddSaturating(clock_.Now(), least)));
}

EventLoop::Waited EventLoop::WaitAfterRun(MonoTime by) {
  const MonoTime now = clock_.Now();
  if (now >= by) return Waited::kOver;
  if (Error e = net_.poller->Wait(by - now, events_)) return Waited::kOver;
  bool stopped = false;
  for (const PollEvent& ev : events_) {
    if (ev.token == kStopToken && !net_.TakeStop().empty()) stopped = true;
  }
  return stopped ? Waited::kStopSignal : Waited::kWoke;
}

}  // namespace platform
