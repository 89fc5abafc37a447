#include "tools/trellan-listener/server.h"

#include <algorithm>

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
constexpr std::chrono::seconds kStopGrace{1};
// Result lines standard output has not taken past this: nothing is read until it has.
constexpr size_t kMaxLinesWaiting = 1 << 20;
// Diagnostics standard error has not taken past this: further ones are dropped and counted.
constexpr size_t kMaxDiagnosticsWaiting = 64 * 1024;
// How often standard output is looked at while it holds up reading.
constexpr std::chrono::milliseconds kOutputRecheck{10};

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

Server::Server(ServerConfig config, const platform::Clock& clock)
    : config_(std::move(config)),
      clock_(clock),
      responder_(
          responderConfig(config_), [this] { return clock_.Now(); },
          [this] { return clock_.Wall(); },
          [this](const std::string& line) { loop_->report().Diagnose(line); }),
      buf_(kReadSize) {}

Server::~Server() {
  if (!loop_) return;
  for (const auto& [id, e] : loop_->entries()) {
    loop_->poller().Forget(*static_cast<const Connection&>(*e).conn);
  }
}

ErrorOr<std::unique_ptr<Server>> Server::Start(ServerConfig config, const platform::Clock& clock,
                                               platform::Output& out, platform::Output& err,
                                               platform::StopSignals* stop) {
  std::unique_ptr<Server> s(new Server(std::move(config), clock));
  ErrorOr<std::unique_ptr<platform::EventLoop>> loop = platform::EventLoop::Start(
      platform::LoopSettings{.program = "trellan-listener",
                             .host = s->config_.host,
                             .port = s->config_.port,
                             .tls = s->config_.tls,
                             .handshake = s->config_.handshake,
                             .stopGrace = kStopGrace,
                             .maxDiagnosticsWaiting = kMaxDiagnosticsWaiting,
                             .linesRoom = kMaxLinesWaiting},
      *s, clock, out, err, stop);
  if (!loop) return platform::Fail(loop.error());
  s->loop_ = std::move(*loop);
  return s;
}

Nanos Server::BeforeWait() {
  // Holds back reading while standard output has not taken the lines already made.
  bool held = loop_->report().OutputWaiting() >= kMaxLinesWaiting;
  if (held != outputHeld_) {
    outputHeld_ = held;
    for (const auto& [id, e] : loop_->entries()) {
      Connection& c = static_cast<Connection&>(*e);
      updateWatch(c);
      if (!held && c.heldPos < c.held.size()) loop_->MarkReady(c);
    }
  }
  return outputHeld_ ? Nanos(kOutputRecheck) : Nanos::max();
}

void Server::Woke(size_t busy) {
  turnFrames_ =
      std::max<int>(kFramesPerTurn, kFramesPerRound / static_cast<int>(std::max<size_t>(busy, 1)));
}

void Server::StopSignal(std::string_view name) {
  loop_->report().err().Write(Sprintf("trellan-listener: %s: stopping\n", name));
}

bool Server::RoomForAnother() const {
  return static_cast<int64_t>(loop_->size()) < config_.maxConns;
}

void Server::Accepted(std::unique_ptr<platform::Stream> conn) {
  auto made = std::make_unique<Connection>(config_.maxFrame);
  made->id = nextID_++;
  made->conn = std::move(conn);
  made->lastInput = clock_.Now();
  counts_.connections++;
  Connection& c = static_cast<Connection&>(loop_->Add(std::move(made)));
  updateWatch(c);
  if (config_.idle > Nanos(0)) {
    loop_->AddTimer(platform::AddSaturating(c.lastInput, config_.idle), c.id, kIdle);
  }
  loop_->WatchHandshake(c, c.lastInput);
  loop_->MarkReady(c);  // its first message may be there already
}

void Server::Event(const platform::PollEvent& ev) {
  Connection* found = find(ev.token);
  if (found == nullptr) return;
  Connection& c = *found;
  uint64_t id = c.id;
  if (!c.watchRead && !c.watchWrite) {
    // Neither asked for: the peer hung up or the socket failed, and nothing can reach it.
    close(id);
    return;
  }
  if (ev.writable) {
    if (c.outPos < c.out.size()) {
      if (!flush(c)) return;
    } else if (c.conn->WantsWrite()) {
      serve(c);
      return;
    }
  }
  if (ev.readable && loop_->Holds(id) && c.watchRead) serve(c);
}

bool Server::mayRead(const Connection& c) const {
  // Once -count is reached nothing more is read, on any connection.
  return !c.readDone && !c.paused && !outputHeld_ && !loop_->stopWanted();
}

void Server::serve(Connection& c) {
  loop_->TakesTurn(c);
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
      c.lastInput = clock_.Now();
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
    queue(c, "", true, c.replies.empty() ? clock_.Now() : c.replies.back().due);
  }
  if (c.readDone) {
    std::string().swap(c.held);
    c.heldPos = 0;
  }
  if (flush(c) && c.heldPos < c.held.size() && mayRead(c)) loop_->MarkReady(c);
}

size_t Server::takeBytes(Connection& c, std::string_view data, int maxFrames, int& frames) {
  replies_.clear();
  Intake::Taken t = c.intake.Take(responder_, data, maxFrames, config_.maxFrame, c.conn->peer(),
                                  replies_, loop_->report().lines());
  frames += t.frames;
  if (t.readNoMore) c.readDone = true;
  if (t.stopRun) loop_->RequestStop();
  for (Reply& r : replies_) queue(c, std::move(r.bytes), r.close, r.due);
  if (t.tooLong) {
    counts_.limitCloses++;
    c.readDone = true;
    queue(c, "", true, c.replies.empty() ? clock_.Now() : c.replies.back().due);
  }
  return t.used;
}

void Server::queue(Connection& c, std::string bytes, bool close, TimePoint due) {
  if (c.replies.empty() && due <= clock_.Now()) {
    c.out += bytes;
    if (close) c.closeAfter = true;
    return;
  }
  if (c.replies.empty()) loop_->AddTimer(due, c.id, kReply);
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
  if (wasPaused && !c.paused) loop_->MarkReady(c);
  bool read = !c.readDone && !c.paused && !outputHeld_;
  bool write = c.outPos < c.out.size() || c.conn->WantsWrite();
  if (read == c.watchRead && write == c.watchWrite && c.watched) return;
  if (Error e = loop_->poller().Watch(*c.conn, c.id, read, write)) {
    diag("trellan-listener: %s: %v\n", c.conn->peer(), e);
  }
  c.watched = true;
  c.watchRead = read;
  c.watchWrite = write;
}

void Server::close(uint64_t id) {
  Connection* c = find(id);
  if (c == nullptr) return;
  loop_->poller().Forget(*c->conn);
  counts_.discarded += c->intake.discarded();
  loop_->Remove(id);
}

void Server::HandshakeDue(platform::LoopEntry& e) {
  Connection& c = static_cast<Connection&>(e);
  if (loop_->stopping() || !c.conn->Handshaking()) return;
  diag("trellan-listener: %s: no TLS handshake within %v; connection closed\n", c.conn->peer(),
       config_.handshake);
  counts_.limitCloses++;
  close(c.id);
}

void Server::Timer(platform::LoopEntry& e, int kind, TimePoint now) {
  Connection& c = static_cast<Connection&>(e);
  if (kind == kIdle) {
    if (loop_->stopping()) return;
    TimePoint limit = platform::AddSaturating(c.lastInput, config_.idle);
    if (limit <= now && c.replies.empty() && c.outPos == c.out.size()) {
      diag("trellan-listener: %s: nothing received for %v; connection closed\n", c.conn->peer(),
           config_.idle);
      counts_.limitCloses++;
      close(c.id);
    } else {
      // Input came since: the limit counts from it. Replies still owed: look again later.
      loop_->AddTimer(limit > now ? limit : platform::AddSaturating(now, config_.idle), c.id,
                      kIdle);
    }
    return;
  }
  bool moved = false;
  while (!c.replies.empty() && c.replies.front().due <= now) {
    c.out += c.replies.front().bytes;
    c.repliesBytes -= c.replies.front().bytes.size();
    if (c.replies.front().close) c.closeAfter = true;
    c.replies.pop_front();
    moved = true;
  }
  if (!c.replies.empty()) loop_->AddTimer(c.replies.front().due, c.id, kReply);
  if (moved) flush(c);
}

void Server::Stopping() {
  std::vector<uint64_t> ids;
  ids.reserve(loop_->size());
  for (const auto& [id, c] : loop_->entries()) ids.push_back(id);
  for (uint64_t id : ids) {
    Connection& c = *find(id);
    c.readDone = true;
    // What is owed goes out now, without its delay; then the connection closes.
    for (Reply& r : c.replies) c.out += r.bytes;
    c.replies.clear();
    c.repliesBytes = 0;
    c.closeAfter = true;
    flush(c);
  }
}

size_t Server::mostUnwritten() const {
  size_t most = 0;
  for (const auto& [id, e] : loop_->entries()) {
    const Connection& c = static_cast<const Connection&>(*e);
    most = std::max(most, c.out.size() - c.outPos + c.repliesBytes);
  }
  return most;
}

Counts Server::counts() const {
  Counts all = counts_;
  static_cast<Tallies&>(all) = responder_.tallies();
  all.diagnosticsDropped = loop_->report().diagnosticsDropped();
  all.linesLost = loop_->report().linesLost();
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
  loop_->report().AppendSummary(summary);
  return summary;
}

}  // namespace listener
