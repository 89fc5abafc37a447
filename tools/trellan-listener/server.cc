#include "tools/trellan-listener/server.h"

#include <algorithm>

#include "hl7/frame.h"
#include "hl7/visible.h"
#include "platform/serving.h"

namespace listener {

using platform::Error;
using platform::ErrorOr;
using platform::Sprintf;

namespace {

constexpr size_t kReadSize = 64 * 1024;
// Past this many replies waiting for their time a connection is not read either.
constexpr size_t kMaxQueued = 4096;
// Written output is cut from the front of a connection's buffer once this much is behind it.
constexpr size_t kCompactAfter = 64 * 1024;
constexpr int kAcceptsPerRound = 64;
constexpr std::chrono::seconds kStopGrace{1};
// Result lines standard output has not taken past this: nothing is read until it has.
constexpr size_t kMaxLinesWaiting = 1 << 20;
// Diagnostics standard error has not taken past this: further ones are dropped and counted.
constexpr size_t kMaxDiagnosticsWaiting = 64 * 1024;
// How often standard output is looked at while it holds up reading.
constexpr std::chrono::milliseconds kOutputRecheck{10};
// Bytes outside frames are reported at most this often per connection, showing this many.
constexpr std::chrono::seconds kOutsideNoteEvery{1};
constexpr size_t kOutsideShown = 16;

constexpr uint64_t kListenToken = 0;
constexpr uint64_t kStopToken = 1;

ResponderConfig responderConfig(const ServerConfig& c) {
  return ResponderConfig{.ack = c.ack,
                         .text = c.text,
                         .rules = c.rules,
                         .delay = c.delay,
                         .enhanced = c.enhanced,
                         .count = c.count,
                         .verbose = c.verbose,
                         .charset = c.charset,
                         .timestamps = c.timestamps,
                         .capture = c.capture};
}

}  // namespace

ServerEnv ServerEnv::Real() {
  return ServerEnv{.now = [] { return std::chrono::steady_clock::now(); },
                   .wall = [] { return std::chrono::system_clock::now(); }};
}

Server::Server(ServerConfig config, ServerEnv env, platform::Output& out, platform::Output& err)
    : config_(std::move(config)),
      env_(std::move(env)),
      out_(out),
      err_(err),
      responder_(responderConfig(config_), env_.now, env_.wall,
                 [this](const std::string& line) { diagnose(line); }),
      buf_(kReadSize) {}

Server::~Server() {
  for (auto& [id, c] : conns_) net_.poller->Forget(*c->conn);
}

ErrorOr<std::unique_ptr<Server>> Server::Start(ServerConfig config, ServerEnv env,
                                               platform::Output& out, platform::Output& err,
                                               platform::StopSignals* stop) {
  std::unique_ptr<Server> s(new Server(std::move(config), std::move(env), out, err));
  ErrorOr<platform::Serving> serving =
      platform::StartServing(s->config_.host, s->config_.port, kListenToken, stop, kStopToken);
  if (!serving) return platform::Fail(serving.error());
  s->net_ = std::move(*serving);
  s->accepting_ = true;
  return s;
}

std::string Server::ListeningLine() const {
  return platform::ListeningLine(config_.host, net_.port, config_.tls != nullptr);
}

void Server::diagnose(const std::string& line) {
  // Peers set most of them off: a standard error that is not read must not stop the loop.
  if (!err_.TryWrite(line, kMaxDiagnosticsWaiting)) counts_.diagnosticsDropped++;
}

template <typename... Args>
void Server::diag(std::string_view format, const Args&... args) {
  diagnose(Sprintf(format, args...));
}

void Server::RunOnce(Nanos maxWait) {
  round_++;
  // Before the wait, so that what the poller reports is what was asked for.
  watchOutput();
  TimePoint now = env_.now();
  Nanos wait = maxWait;
  if (!timers_.empty())
    wait = std::min<Nanos>(wait, std::max<Nanos>(Nanos(0), timers_.NextDue() - now));
  if (stopping_) wait = std::min<Nanos>(wait, std::max<Nanos>(Nanos(0), stopBy_ - now));
  if (outputHeld_) wait = std::min<Nanos>(wait, kOutputRecheck);
  if (!ready_.empty()) wait = Nanos(0);
  if (Error e = net_.poller->Wait(wait, events_)) {
    diag("trellan-listener: waiting for the network: %v\n", e);
  }
  size_t busy = ready_.size();
  for (const platform::PollEvent& ev : events_) busy += ev.token > kStopToken ? 1 : 0;
  turnFrames_ =
      std::max<int>(kFramesPerTurn, kFramesPerRound / static_cast<int>(std::max<size_t>(busy, 1)));
  for (const platform::PollEvent& ev : events_) {
    if (ev.token == kListenToken) {
      acceptSome();
    } else if (ev.token == kStopToken) {
      std::string name = net_.TakeStop();
      if (!name.empty()) {
        err_.Write(Sprintf("trellan-listener: %s: stopping\n", name));
        stopWanted_ = true;
      }
    } else if (auto it = conns_.find(ev.token); it != conns_.end()) {
      onEvent(*it->second, ev.readable, ev.writable);
    }
  }
  fireTimers(env_.now());
  // Connections with frames left from their last read, new ones, and those that may read
  // again: one turn each, unless they had it this round.
  std::vector<uint64_t> turns;
  turns.swap(ready_);
  for (uint64_t id : turns) {
    auto it = conns_.find(id);
    if (it == conns_.end()) continue;
    Connection& c = *it->second;
    c.ready = false;
    if (c.lastTurn == round_) {
      markReady(c);
    } else {
      serve(c);
    }
  }
  if (stopWanted_) Stop();
  if (stopping_) finishStopIfDone();
  if (!lines_.empty()) {
    out_.Write(lines_);
    if (lines_.capacity() > kMaxLinesWaiting) {
      std::string().swap(lines_);
    } else {
      lines_.clear();
    }
  }
  sweep();
}

void Server::watchOutput() {
  bool held = out_.Pending() >= kMaxLinesWaiting;
  if (held == outputHeld_) return;
  outputHeld_ = held;
  for (auto& [id, c] : conns_) {
    updateWatch(*c);
    if (!held && c->heldPos < c->held.size()) markReady(*c);
  }
}

void Server::acceptSome() {
  for (int i = 0; i < kAcceptsPerRound && accepting_; i++) {
    if (static_cast<int64_t>(conns_.size()) >= config_.maxConns) break;
    platform::Step<std::unique_ptr<platform::Stream>> got = net_.listen->Accept();
    if (!got) {
      // Out of descriptors, most likely: waiting connections stay in the backlog until one of
      // ours closes, rather than waking this loop again at once.
      diag("trellan-listener: accept: %v; new connections wait\n", got.error());
      net_.Accepting(false);
      break;
    }
    if (!*got) break;  // none waits
    std::unique_ptr<platform::Stream> conn = std::move(**got);
    if (config_.tls) {
      ErrorOr<std::unique_ptr<platform::Stream>> tls =
          platform::TlsServer(std::move(conn), config_.tls);
      if (!tls) continue;  // no memory for the TLS layer: the connection is dropped
      conn = std::move(*tls);
    }
    auto c = std::make_unique<Connection>(config_.maxFrame);
    c->id = nextID_++;
    c->conn = std::move(conn);
    c->lastInput = env_.now();
    counts_.connections++;
    Connection& ref = *c;
    conns_.emplace(c->id, std::move(c));
    updateWatch(ref);
    if (config_.idle > Nanos(0)) {
      addTimer(platform::AddSaturating(ref.lastInput, config_.idle), ref.id, TimerKind::kIdle);
    }
    // Whatever -idle says: a peer that never finishes its handshake does not keep the slot.
    if (config_.tls) {
      addTimer(platform::AddSaturating(ref.lastInput, config_.handshake), ref.id,
               TimerKind::kHandshake);
    }
    markReady(ref);  // its first message may be there already
  }
  // Past the limit new connections wait in the backlog until one closes.
  if (accepting_ && static_cast<int64_t>(conns_.size()) >= config_.maxConns) {
    net_.Accepting(false);
  }
}

void Server::onEvent(Connection& c, bool readable, bool writable) {
  uint64_t id = c.id;
  if (!c.watchRead && !c.watchWrite) {
    // Neither asked for: the peer hung up or the socket failed, and nothing can reach it.
    close(id);
    return;
  }
  if (writable) {
    if (c.outPos < c.out.size()) {
      if (!flush(c)) return;
    } else if (c.conn->WantsWrite()) {
      serve(c);
      return;
    }
  }
  if (readable && conns_.contains(id) && c.watchRead) serve(c);
}

bool Server::mayRead(const Connection& c) const {
  // Once -count is reached nothing more is read, on any connection.
  return !c.readDone && !c.paused && !outputHeld_ && !stopWanted_;
}

void Server::markReady(Connection& c) {
  if (c.ready) return;
  c.ready = true;
  ready_.push_back(c.id);
}

void Server::serve(Connection& c) {
  c.lastTurn = round_;
  int frames = 0;
  while (frames < turnFrames_ && mayRead(c) &&
         c.out.size() - c.outPos + c.repliesBytes < kMaxUnwritten &&
         c.replies.size() < kMaxQueued) {
    int batch = std::min(kFramesPerTurn, turnFrames_ - frames);
    if (c.heldPos < c.held.size()) {
      c.heldPos += takeBytes(c, std::string_view(c.held).substr(c.heldPos), batch, frames);
      if (c.heldPos == c.held.size()) {
        c.held.clear();
        c.heldPos = 0;
      }
      continue;
    }
    platform::Step<size_t> r = c.conn->Read(buf_.data(), buf_.size());
    if (r && *r) {
      c.lastInput = env_.now();
      size_t used = takeBytes(c, std::string_view(buf_.data(), **r), batch, frames);
      c.held.assign(buf_.data() + used, **r - used);
      c.heldPos = 0;
      continue;
    }
    if (r) break;  // nothing more now
    c.readDone = true;
    if (!r.error().Is(platform::ErrorKind::kEndOfStream)) {
      diag("trellan-listener: %s: %v\n", c.conn->peer(), r.error());
      close(c.id);
      return;
    }
    // The peer has sent all it will: the replies still owed go out, then the close.
    queue(c, "", true, c.replies.empty() ? env_.now() : c.replies.back().due);
  }
  if (c.readDone) {
    std::string().swap(c.held);
    c.heldPos = 0;
  }
  if (flush(c) && c.heldPos < c.held.size() && mayRead(c)) markReady(c);
}

size_t Server::takeBytes(Connection& c, std::string_view data, int maxFrames, int& frames) {
  const size_t size = data.size();
  bool tooLong = false;
  const uint64_t discardedBefore = c.reader.discarded();
  std::string_view firstDropped;
  std::string_view payload;
  for (int taken = 0; taken < maxFrames && !c.readDone && !stopWanted_; taken++) {
    hl7::FrameReader::Next next = c.reader.Read(data, payload);
    if (firstDropped.empty()) firstDropped = c.reader.dropped();
    if (next == hl7::FrameReader::Next::kNeedMore) break;
    if (next == hl7::FrameReader::Next::kTooLong) {
      tooLong = true;
      break;
    }
    frames++;
    switch (responder_.Take(payload)) {
      case Responder::Next::kGoOn:
        break;
      case Responder::Next::kReadNoMore:
        c.readDone = true;
        break;
      case Responder::Next::kStopRun:
        c.readDone = true;
        stopWanted_ = true;
        break;
    }
  }
  replies_.clear();
  responder_.Answer(c.conn->peer(), replies_, lines_);
  for (Reply& r : replies_) queue(c, std::move(r.bytes), r.close, r.due);
  noteOutside(c, c.reader.discarded() - discardedBefore, firstDropped);
  if (tooLong) {
    diag("trellan-listener: %s: a frame longer than -max-frame (%d bytes); connection closed\n",
         c.conn->peer(), static_cast<int64_t>(config_.maxFrame));
    counts_.limitCloses++;
    c.readDone = true;
    queue(c, "", true, c.replies.empty() ? env_.now() : c.replies.back().due);
  }
  return size - data.size();
}

void Server::noteOutside(Connection& c, uint64_t bytes, std::string_view shown) {
  if (bytes == 0) return;
  TimePoint now = env_.now();
  if (c.outsideNotedOnce && now - c.outsideNoted < kOutsideNoteEvery) return;
  c.outsideNotedOnce = true;
  c.outsideNoted = now;
  size_t cut = std::min(shown.size(), kOutsideShown);
  // Not in the middle of a UTF-8 character.
  for (int back = 0; back < 3 && cut > 0 && cut < shown.size() &&
                     (static_cast<unsigned char>(shown[cut]) & 0xC0) == 0x80;
       back++) {
    cut--;
  }
  diag("trellan-listener: %s: %d bytes outside frames: %s%s\n", c.conn->peer(),
       static_cast<int64_t>(bytes), hl7::NameControls(shown.substr(0, cut)),
       bytes > cut ? "\u2026" : "");
}

void Server::queue(Connection& c, std::string bytes, bool close, TimePoint due) {
  if (c.replies.empty() && due <= env_.now()) {
    c.out += bytes;
    if (close) c.closeAfter = true;
    return;
  }
  if (c.replies.empty()) addTimer(due, c.id, TimerKind::kReply);
  c.repliesBytes += bytes.size();
  c.replies.push_back(Reply{.due = due, .bytes = std::move(bytes), .close = close});
}

bool Server::flush(Connection& c) {
  while (c.outPos < c.out.size()) {
    platform::Step<size_t> r = c.conn->Write(std::string_view(c.out).substr(c.outPos));
    if (r && *r) {
      c.outPos += **r;
      continue;
    }
    if (r) break;  // nothing more now
    close(c.id);   // the peer is gone: what it was owed cannot reach it
    return false;
  }
  if (c.outPos == c.out.size()) {
    if (c.out.capacity() > kMaxUnwritten) {
      std::string().swap(c.out);
    } else {
      c.out.clear();
    }
    c.outPos = 0;
    if (c.closeAfter) {
      close(c.id);
      return false;
    }
  } else if (c.outPos >= kCompactAfter && c.outPos >= c.out.size() / 2) {
    // A peer that reads slowly while more is added: what it took is not kept.
    c.out.erase(0, c.outPos);
    c.outPos = 0;
  }
  updateWatch(c);
  return true;
}

void Server::updateWatch(Connection& c) {
  bool wasPaused = c.paused;
  c.paused =
      c.out.size() - c.outPos + c.repliesBytes >= kMaxUnwritten || c.replies.size() >= kMaxQueued;
  if (wasPaused && !c.paused) markReady(c);
  bool read = !c.readDone && !c.paused && !outputHeld_;
  bool write = c.outPos < c.out.size() || c.conn->WantsWrite();
  if (read == c.watchRead && write == c.watchWrite && c.watched) return;
  if (Error e = net_.poller->Watch(*c.conn, c.id, read, write)) {
    diag("trellan-listener: %s: %v\n", c.conn->peer(), e);
  }
  c.watched = true;
  c.watchRead = read;
  c.watchWrite = write;
}

void Server::close(uint64_t id) {
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  net_.poller->Forget(*it->second->conn);
  counts_.discarded += it->second->reader.discarded();
  conns_.erase(it);
  if (accepting_ && static_cast<int64_t>(conns_.size()) < config_.maxConns) {
    net_.Accepting(true);
  }
}

void Server::addTimer(TimePoint due, uint64_t id, TimerKind kind) { timers_.Add(due, id, kind); }

void Server::sweep() {
  // Each open connection holds at most one timer of each kind.
  timers_.Sweep(conns_.size(), [this](uint64_t id) { return conns_.contains(id); });
  if (conns_.bucket_count() > 8 * conns_.size() + 1024) conns_.rehash(0);
}

void Server::fireTimers(TimePoint now) {
  while (std::optional<platform::Timers<TimerKind>::Timer> due = timers_.TakeDue(now)) {
    const auto& t = *due;
    auto it = conns_.find(t.id);
    if (it == conns_.end()) continue;
    Connection& c = *it->second;
    if (t.kind == TimerKind::kHandshake) {
      if (!stopping_ && c.conn->Handshaking()) {
        diag("trellan-listener: %s: no TLS handshake within %v; connection closed\n",
             c.conn->peer(), config_.handshake);
        counts_.limitCloses++;
        close(c.id);
      }
      continue;
    }
    if (t.kind == TimerKind::kIdle) {
      if (stopping_) continue;
      TimePoint limit = platform::AddSaturating(c.lastInput, config_.idle);
      if (limit <= now && c.replies.empty() && c.outPos == c.out.size()) {
        diag("trellan-listener: %s: nothing received for %v; connection closed\n", c.conn->peer(),
             config_.idle);
        counts_.limitCloses++;
        close(c.id);
      } else {
        // Input came since: the limit counts from it. Replies still owed: look again later.
        addTimer(limit > now ? limit : platform::AddSaturating(now, config_.idle), c.id,
                 TimerKind::kIdle);
      }
      continue;
    }
    bool moved = false;
    while (!c.replies.empty() && c.replies.front().due <= now) {
      c.out += c.replies.front().bytes;
      c.repliesBytes -= c.replies.front().bytes.size();
      if (c.replies.front().close) c.closeAfter = true;
      c.replies.pop_front();
      moved = true;
    }
    if (!c.replies.empty()) addTimer(c.replies.front().due, c.id, TimerKind::kReply);
    if (moved) flush(c);
  }
}

void Server::Stop() {
  stopWanted_ = false;
  if (stopping_) return;
  stopping_ = true;
  stopBy_ = env_.now() + kStopGrace;
  net_.StopListening();
  accepting_ = false;
  std::vector<uint64_t> ids;
  ids.reserve(conns_.size());
  for (const auto& [id, c] : conns_) ids.push_back(id);
  for (uint64_t id : ids) {
    Connection& c = *conns_.at(id);
    c.readDone = true;
    // What is owed goes out now, without its delay; then the connection closes.
    for (Reply& r : c.replies) c.out += r.bytes;
    c.replies.clear();
    c.repliesBytes = 0;
    c.closeAfter = true;
    flush(c);
  }
}

void Server::finishStopIfDone() {
  if (conns_.empty() || env_.now() < stopBy_) return;
  std::vector<uint64_t> ids;
  for (const auto& [id, c] : conns_) ids.push_back(id);
  for (uint64_t id : ids) close(id);
}

bool Server::Finished() const { return stopping_ && conns_.empty(); }

size_t Server::mostUnwritten() const {
  size_t most = 0;
  for (const auto& [id, c] : conns_)
    most = std::max(most, c->out.size() - c->outPos + c->repliesBytes);
  return most;
}

void Server::FinishOutput() {
  if (!lines_.empty()) {
    out_.Write(lines_);
    lines_.clear();
  }
  // The stop's bound is on the loop's clock; the wait is a real one.
  Nanos left = std::max<Nanos>(Nanos(0), stopBy_ - env_.now());
  (void)out_.Drain(std::chrono::steady_clock::now() + left);
  counts_.linesLost = out_.GiveUp();
}

Counts Server::counts() const {
  Counts all = counts_;
  static_cast<Tallies&>(all) = responder_.tallies();
  return all;
}

std::string Server::Summary() const {
  const Counts counts = this->counts();
  auto plural = [](auto n) { return n == 1 ? "" : "s"; };
  std::string summary = Sprintf(
      "%d message%s on %d connection%s: %s; %d not HL7; %d byte%s outside frames; %d closed for "
      "a limit",
      counts.messages, plural(counts.messages), counts.connections, plural(counts.connections),
      CodesText(counts), counts.notHL7, static_cast<int64_t>(counts.discarded),
      plural(counts.discarded), counts.limitCloses);
  if (counts.linesLost > 0) {
    summary += Sprintf("; %d result line%s lost", counts.linesLost, plural(counts.linesLost));
  }
  if (counts.diagnosticsDropped > 0) {
    summary += Sprintf("; %d diagnostic%s dropped", counts.diagnosticsDropped,
                       plural(counts.diagnosticsDropped));
  }
  return summary;
}

}  // namespace listener
