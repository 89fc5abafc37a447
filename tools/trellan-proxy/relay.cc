#include "tools/trellan-proxy/relay.h"

#include <algorithm>
#include <cstring>

#include "platform/serving.h"

namespace proxy {

using platform::Error;
using platform::ErrorOr;
using platform::Sprintf;

namespace {

// Each direction of a pair holds at most this much that one side sent and the other has not
// taken yet; a side is not read while its buffer is full.
constexpr size_t kPipeSize = 64 * 1024;
// Bytes one pair moves in one turn, both directions together, before the others get theirs.
constexpr size_t kTurnBytes = 256 * 1024;
// What the observer made of one turn's bytes, past which the turn ends: many small frames cost
// more to observe and record than to forward, and a round must stay short for the others and
// the stop.
constexpr size_t kEventsPerTurn = 128;
// The least a read asks for, however small the frames the observer has been seeing.
constexpr size_t kLeastRead = 2048;
constexpr int kAcceptsPerRound = 64;
// Past this much of a round, pairs whose last turn was spent in full wait for the next round,
// in order: a flood of small frames makes each of their turns long, and a new sender's accept,
// dial and first bytes must not wait behind all of them.
constexpr Nanos kRoundTime = std::chrono::milliseconds(10);
// At the stop, the least time standard output gets to take the last lines, whatever -drain.
constexpr Nanos kLastLinesWait = std::chrono::milliseconds(500);

constexpr uint64_t kListenToken = 0;
constexpr uint64_t kStopToken = 1;
// The record files, watched while a pipe holds records back (no pair's token: a pair's id is
// half its tokens).
constexpr uint64_t kSaveToken = ~uint64_t{0} - 1;
constexpr uint64_t kLogToken = ~uint64_t{0};
// A pair's two connections are watched under 2 * id (the sender's) and 2 * id + 1.
uint64_t senderToken(uint64_t id) { return 2 * id; }
uint64_t receiverToken(uint64_t id) { return 2 * id + 1; }

}  // namespace

// One direction: what one side sent and the other has not taken yet.
struct Pipe {
  std::unique_ptr<char[]> buf;  // made at the first read: an idle pair holds none
  size_t start = 0, end = 0;
  bool ended = false;  // the source sent its end of stream
  bool shut = false;   // the destination was told so (its writing shut down)

  size_t room() const { return kPipeSize - end; }
  bool empty() const { return start == end; }
  std::string_view waiting() const { return {buf.get() + start, end - start}; }
  void taken(size_t n) {
    start += n;
    if (start == end) start = end = 0;
  }
  // Room at the back, made by moving what waits to the front once the back is full.
  void compact() {
    if (end < kPipeSize || start == 0) return;
    std::memmove(buf.get(), buf.get() + start, end - start);
    end -= start;
    start = 0;
  }
};

struct Relay::Pair {
  uint64_t id = 0;
  std::unique_ptr<platform::Stream> sender;
  std::unique_ptr<platform::TcpDial> dialing;  // while the receiver's TCP connect goes on
  std::unique_ptr<platform::Stream> receiver;  // null until its TCP connect is done
  bool connected = false;                      // the receiver is up, its handshake done
  std::string senderAddress, receiverAddress;
  Pipe toReceiver, toSender;
  TimePoint lastActivity;
  uint64_t lastTurn = 0;
  bool ready = false;
  bool spent = false;  // its last turn ended on its budget, more waiting
  bool senderHungUp = false, receiverHungUp = false;  // not watched while neither read nor written
  bool opened = false;                                // for observing (Relay::opened)
  // Bytes a direction's reads have made into one event of the observer, lately: a read asks
  // for no more than a turn's events are likely to take.
  size_t bytesPerEvent[2] = {kPipeSize, kPipeSize};
  struct Watch {
    bool set = false, read = false, write = false;
  } senderWatch, receiverWatch;
};

RelayEnv RelayEnv::Real() {
  return RelayEnv{.now = [] { return std::chrono::steady_clock::now(); },
                  .wall = [] { return std::chrono::system_clock::now(); }};
}

Relay::Relay(RelayConfig config, RelayEnv env, platform::Output& out, platform::Output& err)
    : config_(std::move(config)),
      env_(std::move(env)),
      clock_(env_),
      observer_(config_.observer),
      report_(ReportOptions{.verbose = config_.verbose,
                            .timestamps = config_.timestamps,
                            .charset = config_.charset,
                            .save = config_.save,
                            .log = config_.log},
              clock_, out, err, [this](const RecordFile& file, bool on) {
                if (!on) {
                  net_.poller->Forget(file.pollable());
                  return Error();
                }
                return net_.poller->Watch(
                    file.pollable(), &file == config_.save ? kSaveToken : kLogToken, false, true);
              }) {}

Relay::~Relay() {
  report_.Unwatch();
  for (auto& [id, p] : pairs_) {
    net_.poller->Forget(*p->sender);
    if (p->dialing) net_.poller->Forget(*p->dialing);
    if (p->receiver) net_.poller->Forget(*p->receiver);
  }
}

ErrorOr<std::unique_ptr<Relay>> Relay::Start(RelayConfig config, RelayEnv env,
                                             platform::Output& out, platform::Output& err,
                                             platform::StopSignals* stop) {
  std::unique_ptr<Relay> r(new Relay(std::move(config), std::move(env), out, err));
  ErrorOr<platform::Serving> serving =
      platform::StartServing(r->config_.host, r->config_.port, kListenToken, stop, kStopToken);
  if (!serving) return platform::Fail(serving.error());
  r->net_ = std::move(*serving);
  r->accepting_ = true;
  return r;
}

std::string Relay::ListeningLine() const {
  return platform::ListeningLine(config_.host, net_.port, config_.tls != nullptr);
}

std::string Relay::ForwardingLine() const {
  return "forwarding to " + platform::HostPort(config_.upstream.host, config_.upstream.port) +
         (config_.toTLS ? " (TLS)" : "");
}

Stamp Relay::stamp() const { return Stamp{.at = env_.now(), .wall = env_.wall()}; }

template <typename... Args>
void Relay::diag(std::string_view format, const Args&... args) {
  report_.Say(Sprintf(format, args...));
}

void Relay::RunOnce(Nanos maxWait) {
  round_++;
  TimePoint now = env_.now();
  Nanos wait = maxWait;
  auto until = [&](TimePoint t) { return std::max<Nanos>(Nanos(0), t - now); };
  if (!timers_.empty()) wait = std::min(wait, until(timers_.NextDue()));
  if (MonoTime next = observer_.NextDeadline(); next != MonoTime::max()) {
    wait = std::min(wait, until(next));
  }
  if (stopping_) wait = std::min(wait, until(stopBy_));
  if (!ready_.empty()) wait = Nanos(0);
  if (Error e = net_.poller->Wait(wait, events_)) {
    diag("trellan-proxy: waiting for the network: %v\n", e);
  }
  for (const platform::PollEvent& ev : events_) {
    if (ev.token == kListenToken) {
      acceptSome();
    } else if (ev.token == kStopToken) {
      std::string name = net_.TakeStop();
      if (!name.empty()) {
        diag("trellan-proxy: %s: stopping\n", name);
        stopWanted_ = true;
      }
    } else if (ev.token == kSaveToken || ev.token == kLogToken) {
      report_.FlushRecords();  // a pipe took what waited, or its reader left
    } else if (auto it = pairs_.find(ev.token / 2); it != pairs_.end()) {
      onEvent(*it->second, ev.token % 2 == 0, ev);
      collect();
    }
  }
  now = env_.now();
  fireTimers(now);
  if (now >= observer_.NextDeadline()) observer_.Tick(stamp());
  std::vector<uint64_t> turns;
  turns.swap(ready_);
  // Started after the network's wait, so that a round's turns get their time however long the
  // wait was.
  const TimePoint turnsBy = env_.now() + kRoundTime;
  std::vector<uint64_t> later;  // spent pairs past the round's time, first in the next round
  for (uint64_t id : turns) {
    auto it = pairs_.find(id);
    if (it == pairs_.end()) continue;
    Pair& p = *it->second;
    p.ready = false;
    if (p.lastTurn == round_) {
      markReady(p);
    } else if (p.spent && env_.now() >= turnsBy) {
      p.ready = true;
      later.push_back(id);
    } else {
      serve(p);
      collect();
    }
  }
  if (!later.empty()) {
    later.insert(later.end(), ready_.begin(), ready_.end());
    ready_.swap(later);
  }
  if (stopWanted_) Stop();
  if (stopping_) drainIdle();
  collect();
  report_.FlushRecords();
  sweep();
}

void Relay::acceptSome() {
  for (int i = 0; i < kAcceptsPerRound && accepting_; i++) {
    if (!roomForAnother()) break;
    platform::Step<std::unique_ptr<platform::Stream>> got = net_.listen->Accept();
    if (!got) {
      // Out of descriptors, most likely: waiting senders stay in the backlog until a pair
      // closes, rather than waking this loop again at once.
      diag("trellan-proxy: accept: %v; new connections wait\n", got.error());
      net_.Accepting(false);
      break;
    }
    if (!*got) break;  // none waits
    std::unique_ptr<platform::Stream> conn = std::move(**got);
    if (config_.tls) {
      ErrorOr<std::unique_ptr<platform::Stream>> tls =
          platform::TlsServer(std::move(conn), config_.tls);
      if (!tls) {
        diag("trellan-proxy: %v; a sender's connection dropped\n", tls.error());
        continue;
      }
      conn = std::move(*tls);
    }
    auto p = std::make_unique<Pair>();
    p->id = nextID_++;
    p->sender = std::move(conn);
    p->senderAddress = p->sender->peer();
    p->receiverAddress = platform::HostPort(config_.upstream.host, config_.upstream.port);
    p->lastActivity = env_.now();
    Pair& ref = *p;
    pairs_.emplace(p->id, std::move(p));
    // Under TLS the pair is opened for observing once the sender's handshake is done, so that
    // its accepted line can say the session (no byte can be observed before).
    if (!config_.tls) opened(ref);
    if (config_.idle > Nanos(0)) {
      addTimer(platform::AddSaturating(ref.lastActivity, config_.idle), ref.id, TimerKind::kIdle);
    }
    // Whatever -idle says: a sender that never finishes its handshake does not keep the slot.
    if (config_.tls) {
      addTimer(platform::AddSaturating(ref.lastActivity, config_.handshake), ref.id,
               TimerKind::kHandshake);
    }
    // Under TLS the receiver is dialled once the sender's handshake has succeeded (serve), so
    // that senders that never finish theirs cost the receiver nothing.
    if (!config_.tls) dial(ref);
    if (pairs_.contains(ref.id)) {
      updateWatch(ref);
      markReady(ref);  // its first bytes may be there already
    }
  }
  if (accepting_ && !roomForAnother()) {
    // Past the limits new senders wait in the backlog until a pair closes or a dial ends.
    net_.Accepting(false);
  }
}

bool Relay::roomForAnother() const {
  const auto pairs = static_cast<int64_t>(pairs_.size());
  if (pairs >= config_.maxConns) return false;
  return config_.descriptors <= 0 || 2 * (pairs + 1) + 2 * (dialing_ + 1) <= config_.descriptors;
}

void Relay::acceptMore() {
  if (accepting_ && roomForAnother()) {
    net_.Accepting(true);
  }
}

void Relay::dial(Pair& p) {
  ErrorOr<std::unique_ptr<platform::TcpDial>> d =
      platform::TcpDial::Start(config_.upstream.host, config_.upstream.port);
  if (!d) {
    observer_.ConnectFailed(p.id, d.error().text(), stamp());
    finish(p.id);
    return;
  }
  p.dialing = std::move(*d);
  dialing_++;
  addTimer(platform::AddSaturating(env_.now(), config_.connectTimeout), p.id, TimerKind::kConnect);
  if (Error e = net_.poller->Watch(*p.dialing, receiverToken(p.id), true, false)) {
    observer_.ConnectFailed(p.id, e.text(), stamp());
    finish(p.id);
    return;
  }
  connecting(p);
}

void Relay::connecting(Pair& p) {
  const uint64_t id = p.id;
  if (p.dialing) {
    platform::Step<std::unique_ptr<platform::Stream>> got = p.dialing->Next();
    if (!got) {
      observer_.ConnectFailed(id, got.error().text(), stamp());
      finish(id);
      return;
    }
    if (!*got) return;  // still under way
    net_.poller->Forget(*p.dialing);
    p.dialing.reset();
    dialing_--;
    acceptMore();
    p.receiver = std::move(**got);
    if (config_.toTLS) {
      ErrorOr<std::unique_ptr<platform::Stream>> tls =
          platform::TlsClient(std::move(p.receiver), config_.toTLS);
      if (!tls) {
        observer_.HandshakeFailed(id, Side::kReceiver, tls.error().text(), stamp());
        finish(id);
        return;
      }
      p.receiver = std::move(*tls);
    }
  }
  platform::Step<platform::Done> done = p.receiver->Handshake();
  if (!done) {
    if (config_.toTLS) {
      std::string why = endedBy(*p.receiver, Side::kReceiver, done.error());
      observer_.HandshakeFailed(id, Side::kReceiver, why.empty() ? done.error().text() : why,
                                stamp());
    } else {
      observer_.ConnectFailed(id, done.error().text(), stamp());
    }
    finish(id);
    return;
  }
  if (!*done) {
    // The handshake goes on when the socket says so.
    bool write = p.receiver->WantsWrite();
    if (Error e = net_.poller->Watch(*p.receiver, receiverToken(id), !write, write)) {
      observer_.HandshakeFailed(id, Side::kReceiver, e.text(), stamp());
      finish(id);
      return;
    }
    p.receiverWatch = {.set = true, .read = !write, .write = write};
    return;
  }
  p.connected = true;
  if (config_.toTLS) {
    if (std::optional<platform::TlsSession> s = platform::SessionOf(*p.receiver)) {
      observer_.ReceiverTls(id, TlsText(*s), stamp());
    }
  }
  p.lastActivity = env_.now();
  serve(p);
}

std::string TlsText(const platform::TlsSession& s) {
  if (!s.peer) return s.version + ", no certificate";
  return Sprintf("%s, certificate subject %q, issuer %q, expires %s", s.version, s.peer->subject,
                 s.peer->issuer, s.peer->expires);
}

void Relay::opened(Pair& p) {
  if (p.opened) return;
  p.opened = true;
  std::string tls;
  if (config_.tls) {
    if (std::optional<platform::TlsSession> s = platform::SessionOf(*p.sender)) tls = TlsText(*s);
  }
  observer_.Open(p.id, p.senderAddress, p.receiverAddress, stamp(), tls);
}

std::string Relay::endedBy(const platform::Stream& s, Side side, const Error& err) const {
  if (!err.Is(platform::ErrorKind::kTlsAlert)) return "";
  std::optional<platform::TlsAlert> alert = platform::PeerAlert(s);
  if (!alert) return "";
  return Sprintf("%s ended TLS: %s", side == Side::kSender ? "the sender" : "the receiver",
                 alert->name);
}

void Relay::onEvent(Pair& p, bool senderSide, const platform::PollEvent& ev) {
  // Level-triggered: a read or a write tells what is there.
  if (!senderSide && !p.connected) {
    connecting(p);
    return;
  }
  if (ev.failed || ev.hungUp) {
    // A side that is not read while its bytes wait for the other: a read would meet its end,
    // but none comes until there is room. A reset ends the pair now.
    Pipe& from = senderSide ? p.toReceiver : p.toSender;
    if (from.ended || from.room() == 0) {
      platform::Stream& s = senderSide ? *p.sender : *p.receiver;
      if (ev.failed && s.TakeError()) {
        observer_.Ended(p.id, senderSide ? Side::kSender : Side::kReceiver, Ending::kReset,
                        stamp());
        finish(p.id);
        return;
      }
      // Ended both ways without an error: nothing to do until it can be read or written, and
      // the poller would say so again at every round.
      (senderSide ? p.senderHungUp : p.receiverHungUp) = true;
    }
  }
  // A pair that spent its last turn in full takes its place in the round's turns, after the
  // others that wait: served here, the first in the poller's order would take every round.
  if (p.lastTurn == round_ || p.spent) {
    markReady(p);
    return;
  }
  serve(p);
}

void Relay::markReady(Pair& p) {
  if (p.ready) return;
  p.ready = true;
  ready_.push_back(p.id);
}

void Relay::serve(Pair& p) {
  const uint64_t id = p.id;
  p.lastTurn = round_;
  size_t budget = kTurnBytes;
  struct Way {
    Pipe& pipe;
    platform::Stream* from;
    platform::Stream* to;
    Dir dir;
    Side fromSide, toSide;
  };
  // A read that got less than it asked for found the socket drained, and a write that put
  // less than it had found it full: neither is tried again in this turn (the poller says when
  // there is more), which saves a system call that would find nothing on every busy turn.
  bool drained[2] = {false, false}, full[2] = {false, false};
  for (bool moved = true; moved && budget > 0 && observer_.Waiting() < kEventsPerTurn;) {
    moved = false;
    platform::Stream* receiver = p.connected ? p.receiver.get() : nullptr;
    Way ways[] = {
        {p.toReceiver, p.sender.get(), receiver, Dir::kToReceiver, Side::kSender, Side::kReceiver},
        {p.toSender, receiver, p.sender.get(), Dir::kToSender, Side::kReceiver, Side::kSender}};
    for (size_t way = 0; way < 2; way++) {
      Way& w = ways[way];
      Pipe& pipe = w.pipe;
      // Read while there is room: the bytes go on as they came, and a copy to the observer.
      pipe.compact();
      if (w.from != nullptr && !pipe.ended && pipe.room() > 0 && budget > 0 && !drained[way]) {
        if (!pipe.buf) pipe.buf.reset(new char[kPipeSize]);
        // A 64 KiB read of 7-byte frames makes thousands of events: many small frames cost far
        // more to observe and record than to forward, and one read must not hold the round up.
        const size_t asked = std::min(
            {pipe.room(), budget, std::max(kLeastRead, kEventsPerTurn * p.bytesPerEvent[way])});
        platform::Step<size_t> r = w.from->Read(pipe.buf.get() + pipe.end, asked);
        if (r && (!*r || **r < asked)) drained[way] = true;
        if (r && *r) {
          const size_t n = **r;
          if (!p.opened) opened(p);  // the read that ended the sender's handshake brought them
          const size_t before = observer_.Waiting();
          observer_.Bytes(id, w.dir, std::string_view(pipe.buf.get() + pipe.end, n), stamp());
          const size_t made = observer_.Waiting() - before;
          const size_t per = made == 0 ? kPipeSize : std::max<size_t>(n / made, 1);
          p.bytesPerEvent[way] = (3 * p.bytesPerEvent[way] + per) / 4;
          pipe.end += n;
          budget -= std::min(budget, n);
          p.lastActivity = env_.now();
          moved = true;
        } else if (!r && r.error().Is(platform::ErrorKind::kEndOfStream)) {
          pipe.ended = true;
          observer_.Ended(id, w.fromSide, Ending::kClosed, stamp());
          moved = true;
        } else if (!r) {
          if (w.fromSide == Side::kSender && w.from->Handshaking()) {
            std::string_view why = r.error().Is(platform::ErrorKind::kTlsHandshake)
                                       ? platform::TlsHandshakeReason(r.error())
                                       : std::string_view(r.error().text());
            // What OpenSSL says of a first record that is no TLS at all (an MLLP frame, HTTP).
            if (why.find("wrong version number") != std::string_view::npos ||
                why.find("http request") != std::string_view::npos ||
                why.find("packet length too long") != std::string_view::npos) {
              why = "the sender is not speaking TLS";
            }
            opened(p);
            observer_.HandshakeFailed(id, Side::kSender, why, stamp());
          } else {
            observer_.Ended(id, w.fromSide, Ending::kReset, stamp(),
                            endedBy(*w.from, w.fromSide, r.error()));
          }
          finish(id);
          return;
        }
      }
      // Write what waits, as much as the other side takes.
      if (w.to != nullptr && !pipe.empty() && !full[way]) {
        const size_t had = pipe.waiting().size();
        platform::Step<size_t> r = w.to->Write(pipe.waiting());
        if (r && (!*r || **r < had)) full[way] = true;
        if (r && *r) {
          pipe.taken(**r);
          moved = true;
        } else if (!r) {
          observer_.Ended(id, w.toSide, Ending::kReset, stamp(),
                          endedBy(*w.to, w.toSide, r.error()));
          finish(id);
          return;
        }
      }
      // End of stream carried across once all that came before it is through.
      if (w.to != nullptr && pipe.ended && pipe.empty() && !pipe.shut) {
        platform::Step<platform::Done> shut = w.to->Shutdown();
        pipe.shut = !shut || *shut;  // best effort: a failure counts as done
        moved = moved || pipe.shut;
      }
    }
  }
  if (p.toReceiver.shut && p.toSender.shut) {
    finish(id);
    return;
  }
  if (!p.receiver && !p.dialing && !p.sender->Handshaking()) {
    opened(p);
    dial(p);  // the sender's TLS handshake is done
    if (!pairs_.contains(id)) return;
  }
  // The turn is spent and more may wait, or TLS holds bytes the poller cannot see.
  p.spent = budget == 0 || observer_.Waiting() >= kEventsPerTurn;
  if (p.spent || p.sender->Buffered() || (p.connected && p.receiver->Buffered())) {
    markReady(p);
  }
  updateWatch(p);
}

void Relay::updateWatch(Pair& p) {
  auto set = [&](platform::Stream& c, uint64_t token, Pair::Watch& w, bool read, bool write,
                 bool& hungUp) {
    if (c.WantsWrite()) write = true;
    if (hungUp && !read && !write) {
      if (w.set) net_.poller->Forget(c);
      w = {};
      return;
    }
    hungUp = false;
    if (w.set && w.read == read && w.write == write) return;
    if (Error e = net_.poller->Watch(c, token, read, write)) {
      diag("trellan-proxy: #%d %s: %v\n", static_cast<int64_t>(p.id), p.senderAddress, e);
    }
    w = {.set = true, .read = read, .write = write};
  };
  const bool receiverUp = p.connected;
  set(*p.sender, senderToken(p.id), p.senderWatch, !p.toReceiver.ended && p.toReceiver.room() > 0,
      !p.toSender.empty() || (receiverUp && p.toSender.ended && !p.toSender.shut), p.senderHungUp);
  // While it is dialled, what is watched of the receiver is the dial's own business.
  if (!receiverUp) return;
  set(*p.receiver, receiverToken(p.id), p.receiverWatch, !p.toSender.ended && p.toSender.room() > 0,
      !p.toReceiver.empty() || (p.toReceiver.ended && !p.toReceiver.shut), p.receiverHungUp);
}

void Relay::finish(uint64_t id, std::string_view why) {
  auto it = pairs_.find(id);
  if (it == pairs_.end()) return;
  Pair& p = *it->second;
  observer_.Finished(id, stamp(), why);
  net_.poller->Forget(*p.sender);
  if (p.dialing) {
    net_.poller->Forget(*p.dialing);
    dialing_--;
  }
  if (p.receiver) net_.poller->Forget(*p.receiver);
  pairs_.erase(it);
  acceptMore();
}

void Relay::addTimer(TimePoint due, uint64_t id, TimerKind kind) { timers_.Add(due, id, kind); }

void Relay::sweep() {
  // Each open pair holds at most one timer of each kind.
  timers_.Sweep(pairs_.size(), [this](uint64_t id) { return pairs_.contains(id); });
  if (pairs_.bucket_count() > 8 * pairs_.size() + 1024) pairs_.rehash(0);
}

void Relay::fireTimers(TimePoint now) {
  while (std::optional<platform::Timers<TimerKind>::Timer> due = timers_.TakeDue(now)) {
    const auto& t = *due;
    auto it = pairs_.find(t.id);
    if (it == pairs_.end()) continue;
    Pair& p = *it->second;
    switch (t.kind) {
      case TimerKind::kConnect:
        if (p.connected) break;
        if (p.dialing) {
          observer_.ConnectFailed(p.id, Sprintf("timed out after %v", config_.connectTimeout),
                                  stamp());
        } else {
          observer_.HandshakeFailed(p.id, Side::kReceiver,
                                    Sprintf("not done within %v", config_.connectTimeout), stamp());
        }
        finish(p.id);
        break;
      case TimerKind::kHandshake:
        if (p.sender->Handshaking()) {
          opened(p);
          observer_.HandshakeFailed(p.id, Side::kSender,
                                    Sprintf("not done within %v", config_.handshake), stamp());
          finish(p.id);
        }
        break;
      case TimerKind::kIdle: {
        TimePoint limit = platform::AddSaturating(p.lastActivity, config_.idle);
        if (limit <= now) {
          diag("trellan-proxy: #%d %s: nothing passed for %v; connection closed\n",
               static_cast<int64_t>(p.id), p.senderAddress, config_.idle);
          finish(p.id, Sprintf("nothing passed for %v (-idle)", config_.idle));
        } else {
          addTimer(limit, p.id, TimerKind::kIdle);
        }
        break;
      }
    }
  }
}

void Relay::Stop() {
  stopWanted_ = false;
  if (stopping_) return;
  stopping_ = true;
  stopBy_ = platform::AddSaturating(env_.now(), config_.drain);
  net_.StopListening();
  accepting_ = false;
}

void Relay::drainIdle() {
  const bool late = env_.now() >= stopBy_;
  std::vector<uint64_t> done;
  for (const auto& [id, p] : pairs_) {
    if (late || (p->toReceiver.empty() && p->toSender.empty() && !observer_.Busy(id))) {
      done.push_back(id);
    }
  }
  for (uint64_t id : done) {
    finish(id, "the proxy stopped");
    collect();  // a pair's unanswered messages, before the next pair's
  }
}

bool Relay::Finished() const { return stopping_ && pairs_.empty(); }

void Relay::FinishOutput() {
  collect();
  report_.FlushRecords();
  // The last pairs' lines were queued just now, when -drain ran out: their time to be written
  // starts here, not at the signal.
  report_.FinishLines(std::chrono::steady_clock::now() + std::max(config_.drain, kLastLinesWait));
  // The records that a pipe still holds back get -drain of their own to go out, as the pipe
  // takes them; what it has not taken by then is given up, said and counted. A stop signal
  // that comes meanwhile ends the wait.
  const auto recordsBy = std::chrono::steady_clock::now() + config_.drain;
  for (bool stopped = false; report_.RecordsWaiting() && !stopped;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= recordsBy) break;
    if (Error e = net_.poller->Wait(recordsBy - now, events_)) break;
    for (const platform::PollEvent& ev : events_) {
      if (ev.token == kStopToken && !net_.TakeStop().empty()) stopped = true;
    }
    report_.FlushRecords();
  }
  report_.FinishRecords(std::chrono::steady_clock::now());
}

std::string Relay::Summary() const {
  std::string s = observer_.Summary();
  report_.AppendSummary(s);
  return s;
}

}  // namespace proxy
