#include "tools/trellan-listener/server.h"

#include <algorithm>

namespace listener {

using platform::Error;
using platform::ErrorOr;
using platform::Fprintf;
using platform::Sprintf;

namespace {

constexpr size_t kReadSize = 64 * 1024;
// Past these a connection is not read until its peer takes its ACKs.
constexpr size_t kMaxUnwritten = 1 << 20;
constexpr size_t kMaxQueued = 4096;
// Reads per connection per round, so one busy sender does not hold up the others.
constexpr int kReadsPerRound = 16;
constexpr int kAcceptsPerRound = 64;
constexpr std::chrono::seconds kStopGrace{1};

constexpr uint64_t kListenToken = 0;
constexpr uint64_t kStopToken = 1;

constexpr std::string_view kNotHL7 = "not an HL7 message: no MSH segment with a field separator";
constexpr std::string_view kNotStored = "the message could not be stored";
constexpr std::string_view kUnusable =
    "not a usable HL7 message: the encoding characters (MSH-2) include a letter or digit";

}  // namespace

ServerEnv ServerEnv::Real() {
  return ServerEnv{.now = [] { return std::chrono::steady_clock::now(); },
                   .wall = [] { return std::chrono::system_clock::now(); }};
}

Server::Server(ServerConfig config, ServerEnv env, std::ostream& out, std::ostream& err)
    : config_(std::move(config)),
      env_(std::move(env)),
      out_(out),
      err_(err),
      ids_(env_.wall()),
      buf_(kReadSize) {}

Server::~Server() {
  for (auto& [id, c] : conns_) poller_->Forget(*c->conn);
  if (listen_) poller_->Forget(*listen_);
  if (stop_ != nullptr) poller_->Forget(*stop_);
}

ErrorOr<std::unique_ptr<Server>> Server::Start(ServerConfig config, ServerEnv env,
                                               std::ostream& out, std::ostream& err,
                                               platform::StopSignals* stop) {
  std::unique_ptr<Server> s(new Server(std::move(config), std::move(env), out, err));
  ErrorOr<std::unique_ptr<platform::Poller>> poller = platform::Poller::New();
  if (!poller) return platform::Fail(poller.error());
  s->poller_ = std::move(*poller);
  ErrorOr<std::unique_ptr<platform::ListenSocket>> listen =
      platform::ListenSocket::Open(s->config_.host, s->config_.port);
  if (!listen) return platform::Fail(listen.error());
  s->listen_ = std::move(*listen);
  s->port_ = s->listen_->port();
  if (Error e = s->poller_->Watch(*s->listen_, kListenToken, true, false)) {
    return platform::Fail(e.Prefixed("cannot watch the listening socket: "));
  }
  s->accepting_ = true;
  if (stop != nullptr) {
    if (Error e = s->poller_->Watch(*stop, kStopToken, true, false)) {
      return platform::Fail(e.Prefixed("cannot watch the stop signals: "));
    }
    s->stop_ = stop;
  }
  return s;
}

std::string Server::ListeningLine() const {
  return "listening on " + platform::HostPort(config_.host, port_) + (config_.tls ? " (TLS)" : "");
}

void Server::RunOnce(Nanos maxWait) {
  TimePoint now = env_.now();
  Nanos wait = maxWait;
  if (!timers_.empty()) wait = std::min<Nanos>(wait, std::max<Nanos>(Nanos(0), timers_.top().due - now));
  if (stopping_) wait = std::min<Nanos>(wait, std::max<Nanos>(Nanos(0), stopBy_ - now));
  if (Error e = poller_->Wait(wait, events_)) {
    Fprintf(err_, "trellan-listener: waiting for the network: %v\n", e);
  }
  for (const platform::PollEvent& ev : events_) {
    if (ev.token == kListenToken) {
      acceptSome();
    } else if (ev.token == kStopToken) {
      std::string name = stop_ != nullptr ? stop_->Take() : std::string();
      if (!name.empty()) {
        Fprintf(err_, "trellan-listener: %s: stopping\n", name);
        stopWanted_ = true;
      }
    } else if (auto it = conns_.find(ev.token); it != conns_.end()) {
      onEvent(*it->second, ev.readable, ev.writable);
    }
  }
  fireTimers(env_.now());
  for (uint64_t id : resumed_) {
    if (auto it = conns_.find(id); it != conns_.end()) readSome(*it->second);
  }
  resumed_.clear();
  if (stopWanted_) Stop();
  if (stopping_) finishStopIfDone();
  if (printed_) {
    out_.flush();
    printed_ = false;
  }
}

void Server::acceptSome() {
  for (int i = 0; i < kAcceptsPerRound && accepting_; i++) {
    if (static_cast<int64_t>(conns_.size()) >= config_.maxConns) break;
    ErrorOr<std::unique_ptr<platform::ServerConn>> got = listen_->Accept();
    if (!got) {
      // Out of descriptors, most likely: waiting connections stay in the backlog until one of
      // ours closes, rather than waking this loop again at once.
      Fprintf(err_, "trellan-listener: accept: %v; new connections wait\n", got.error());
      (void)poller_->Watch(*listen_, kListenToken, false, false);  // it is watched already
      break;
    }
    if (!*got) break;
    std::unique_ptr<platform::ServerConn> conn = std::move(*got);
    if (config_.tls) {
      conn = platform::AcceptTls(std::move(conn), config_.tls);
      if (!conn) continue;  // no memory for the TLS layer: the connection is dropped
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
      timers_.push(Timer{
          .due = platform::AddSaturating(ref.lastInput, config_.idle), .id = ref.id, .idle = true});
    }
  }
  // Past the limit new connections wait in the backlog until one closes.
  if (accepting_ && static_cast<int64_t>(conns_.size()) >= config_.maxConns) {
    (void)poller_->Watch(*listen_, kListenToken, false, false);  // it is watched already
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
      readSome(c);
      return;
    }
  }
  if (readable && conns_.contains(id) && c.watchRead) readSome(c);
}

void Server::readSome(Connection& c) {
  // Once -count is reached nothing more is read, on any connection.
  for (int round = 0; round < kReadsPerRound && !c.readDone && !c.paused && !stopWanted_;
       round++) {
    platform::IoResult r = c.conn->Read(buf_.data(), buf_.size());
    if (r.n > 0) {
      c.lastInput = env_.now();
      takeBytes(c, std::string_view(buf_.data(), r.n));
      continue;
    }
    if (r.end == platform::IoEnd::kWouldBlock || r.end == platform::IoEnd::kMore) break;
    c.readDone = true;
    if (r.end == platform::IoEnd::kFailed) {
      Fprintf(err_, "trellan-listener: %s: %v\n", c.conn->peer(), r.err);
      close(c.id);
      return;
    }
    // The peer has sent all it will: the replies still owed go out, then the close.
    queue(c, "", true, c.replies.empty() ? env_.now() : c.replies.back().due);
  }
  flush(c);
}

void Server::takeBytes(Connection& c, std::string_view data) {
  items_.clear();
  bool tooLong = false;
  std::string_view payload;
  while (!c.readDone && !stopWanted_) {
    platform::FrameReader::Next next = c.reader.Read(data, payload);
    if (next == platform::FrameReader::Next::kNeedMore) break;
    if (next == platform::FrameReader::Next::kTooLong) {
      tooLong = true;
      break;
    }
    counts_.messages++;
    FrameInfo info = Inspect(payload);
    Item& it = items_.emplace_back();
    it.isMessage = info.isMessage;
    it.isAck = info.isAck;
    it.unusable = info.unusable;
    it.msh = info.msh;
    it.controlID = platform::Trim(info.controlID);
    it.type = info.type;
    if (config_.capture != nullptr) config_.capture->Add(payload);
    if (config_.verbose) it.visible = platform::Visible(platform::Frame(payload));
    if (it.isMessage && !it.isAck && !it.unusable) {
      std::string fallbackText = config_.text;
      if (fallbackText.empty() && IsNegative(config_.ack.code)) fallbackText = "-ack " + config_.ack.code;
      it.decision = Decide(config_.rules, payload, config_.ack, fallbackText);
      if (it.decision.action.kind == Action::Kind::kClose) c.readDone = true;
    }
    if (config_.count > 0 && counts_.messages >= config_.count) {
      c.readDone = true;
      stopWanted_ = true;
    }
  }
  answer(c, items_);
  if (tooLong) {
    Fprintf(err_, "trellan-listener: %s: a frame longer than -max-frame (%d bytes); connection closed\n",
            c.conn->peer(), static_cast<int64_t>(config_.maxFrame));
    counts_.limitCloses++;
    c.readDone = true;
    queue(c, "", true, c.replies.empty() ? env_.now() : c.replies.back().due);
  }
}

void Server::answer(Connection& c, std::vector<Item>& items) {
  if (items.empty()) return;
  bool stored = true;
  if (config_.capture != nullptr && !config_.capture->empty()) {
    // Written and checked to be in the file at the path before anything is acknowledged.
    Capture::Flushed f = config_.capture->Flush();
    if (f.reopened) {
      Fprintf(err_,
              "trellan-listener: the -save file %s was removed or replaced; saving goes on in the "
              "file now at that path\n",
              config_.capture->path());
    }
    if (f.err) {
      stored = false;
      Fprintf(err_, "trellan-listener: cannot save to the -save file: %v; answering AE\n", f.err);
    }
  }
  TimePoint now = env_.now();
  TimePoint due = platform::AddSaturating(now, config_.delay);
  std::string timestamp = Timestamp(env_.wall());
  std::string text;
  for (const Item& it : items) {
    std::string_view code = "--";
    if (!it.isMessage) {
      code = "AR";
      counts_.notHL7++;
      queue(c, platform::Frame(BuildRefusal(kNotHL7, ids_.Next(), timestamp)), false, due);
    } else if (it.isAck) {
      // An acknowledgement is never acknowledged: peers that answer every ACK would
      // ping-pong with us forever.
    } else if (it.unusable) {
      code = "AR";
      counts_.notHL7++;
      queue(c, platform::Frame(BuildUnusableRefusal(it.msh, kUnusable, ids_.Next(), timestamp)),
            false, due);
    } else if (!stored) {
      code = "AE";
      counts_.saveFailures++;
      queue(c, platform::Frame(BuildAck(it.msh, "AE", kNotStored, ids_.Next(), timestamp)), false,
            due);
    } else {
      if (config_.enhanced) {
        queue(c, platform::Frame(BuildAck(it.msh, "CA", "", ids_.Next(), timestamp)), false, due);
        countCode("CA");
      }
      const Action& a = it.decision.action;
      if (a.kind == Action::Kind::kAck) {
        code = a.code;
        queue(c, platform::Frame(BuildAck(it.msh, a.code, it.decision.text, ids_.Next(), timestamp)),
              false, due);
      } else if (a.kind == Action::Kind::kClose) {
        queue(c, "", true, due);
      }
    }
    countCode(code);
    std::string l = line(it, code, c);
    out_.write(l.data(), static_cast<std::streamsize>(l.size()));
    printed_ = true;
  }
}

std::string Server::line(const Item& it, std::string_view code, const Connection& c) const {
  std::string type = it.isMessage ? it.type : std::string("not HL7");
  // Everything but the code came off the wire: it must not drive the terminal.
  std::string l =
      platform::NameControls(Sprintf("%-4s%s  %s  %s", code, it.controlID, type, c.conn->peer()));
  l += '\n';
  l += it.visible;
  if (!config_.timestamps) return l;
  // Every line, those of the message shown by -v too, so that each stands on its own.
  const std::string stamp = LineTime(env_.wall()) + ' ';
  std::string stamped;
  stamped.reserve(l.size() + stamp.size() * 2);
  for (size_t start = 0; start < l.size();) {
    size_t end = l.find('\n', start);
    end = end == std::string::npos ? l.size() : end + 1;
    stamped += stamp;
    stamped.append(l, start, end - start);
    start = end;
  }
  return stamped;
}

void Server::countCode(std::string_view code) {
  for (size_t i = 0; i < std::size(kAckCodes); i++) {
    if (kAckCodes[i] == code) {
      counts_.codes[i]++;
      return;
    }
  }
  counts_.noAck++;
}

void Server::queue(Connection& c, std::string bytes, bool close, TimePoint due) {
  if (c.replies.empty() && due <= env_.now()) {
    c.out += bytes;
    if (close) c.closeAfter = true;
    return;
  }
  if (c.replies.empty()) timers_.push(Timer{.due = due, .id = c.id, .idle = false});
  c.replies.push_back(Reply{.due = due, .bytes = std::move(bytes), .close = close});
}

bool Server::flush(Connection& c) {
  while (c.outPos < c.out.size()) {
    platform::IoResult r =
        c.conn->Write(std::string_view(c.out).substr(c.outPos));
    if (r.n > 0) {
      c.outPos += r.n;
      continue;
    }
    if (r.end == platform::IoEnd::kWouldBlock || r.end == platform::IoEnd::kMore) break;
    close(c.id);  // the peer is gone: what it was owed cannot reach it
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
  }
  updateWatch(c);
  return true;
}

void Server::updateWatch(Connection& c) {
  bool wasPaused = c.paused;
  c.paused = c.out.size() - c.outPos > kMaxUnwritten || c.replies.size() > kMaxQueued;
  if (wasPaused && !c.paused) resumed_.push_back(c.id);
  bool read = !c.readDone && !c.paused;
  bool write = c.outPos < c.out.size() || c.conn->WantsWrite();
  if (read == c.watchRead && write == c.watchWrite && c.watched) return;
  if (Error e = poller_->Watch(*c.conn, c.id, read, write)) {
    Fprintf(err_, "trellan-listener: %s: %v\n", c.conn->peer(), e);
  }
  c.watched = true;
  c.watchRead = read;
  c.watchWrite = write;
}

void Server::close(uint64_t id) {
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  poller_->Forget(*it->second->conn);
  counts_.discarded += it->second->reader.discarded();
  conns_.erase(it);
  if (accepting_ && static_cast<int64_t>(conns_.size()) < config_.maxConns) {
    (void)poller_->Watch(*listen_, kListenToken, true, false);  // it is watched already
  }
}

void Server::fireTimers(TimePoint now) {
  while (!timers_.empty() && timers_.top().due <= now) {
    Timer t = timers_.top();
    timers_.pop();
    auto it = conns_.find(t.id);
    if (it == conns_.end()) continue;
    Connection& c = *it->second;
    if (t.idle) {
      if (stopping_) continue;
      TimePoint limit = platform::AddSaturating(c.lastInput, config_.idle);
      if (limit <= now && c.replies.empty() && c.outPos == c.out.size()) {
        Fprintf(err_, "trellan-listener: %s: nothing received for %v; connection closed\n",
                c.conn->peer(), config_.idle);
        counts_.limitCloses++;
        close(c.id);
      } else {
        // Input came since: the limit counts from it. Replies still owed: look again later.
        timers_.push(Timer{.due = limit > now ? limit : platform::AddSaturating(now, config_.idle),
                           .id = c.id,
                           .idle = true});
      }
      continue;
    }
    bool moved = false;
    while (!c.replies.empty() && c.replies.front().due <= now) {
      c.out += c.replies.front().bytes;
      if (c.replies.front().close) c.closeAfter = true;
      c.replies.pop_front();
      moved = true;
    }
    if (!c.replies.empty()) {
      timers_.push(Timer{.due = c.replies.front().due, .id = c.id, .idle = false});
    }
    if (moved) flush(c);
  }
}

void Server::Stop() {
  stopWanted_ = false;
  if (stopping_) return;
  stopping_ = true;
  stopBy_ = env_.now() + kStopGrace;
  if (listen_) {
    poller_->Forget(*listen_);
    listen_.reset();
  }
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

std::string Server::Summary() const {
  std::string codes;
  for (size_t i = 0; i < std::size(kAckCodes); i++) {
    if (counts_.codes[i] == 0) continue;
    if (!codes.empty()) codes += ", ";
    codes += Sprintf("%s %d", kAckCodes[i], counts_.codes[i]);
  }
  if (counts_.noAck > 0) {
    if (!codes.empty()) codes += ", ";
    codes += Sprintf("-- %d", counts_.noAck);
  }
  if (codes.empty()) codes = "nothing answered";
  auto plural = [](auto n) { return n == 1 ? "" : "s"; };
  return Sprintf(
      "%d message%s on %d connection%s: %s; %d not HL7; %d byte%s outside frames; %d closed for "
      "a limit",
      counts_.messages, plural(counts_.messages), counts_.connections, plural(counts_.connections),
      codes, counts_.notHL7, static_cast<int64_t>(counts_.discarded), plural(counts_.discarded),
      counts_.limitCloses);
}

}  // namespace listener
