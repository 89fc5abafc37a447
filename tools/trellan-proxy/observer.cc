#include "tools/trellan-proxy/observer.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <deque>
#include <functional>
#include <iterator>
#include <unordered_map>

#include "hl7/ack.h"
#include "hl7/ack_codes.h"
#include "hl7/fields.h"
#include "hl7/frame.h"
#include "hl7/visible.h"
#include "tools/trellan-proxy/pairing.h"
#include "tools/trellan-proxy/remembered.h"

namespace proxy {

using platform::Sprintf;

namespace {

// What a pair keeps of an ACK code off the wire.
constexpr size_t kKeptCode = 16;
// The first bytes shown of a run outside frames.
constexpr size_t kShownOutside = 16;
// Awaiting messages named in one close problem.
constexpr size_t kNamedOnClose = 10;
// The framing faults, the first of Fault, each said at most once a second per direction of a
// pair; what else came meanwhile is counted and said in one line.
constexpr size_t kFramingKinds = static_cast<size_t>(Fault::kNotHL7) + 1;
constexpr Nanos kFaultEvery = std::chrono::seconds(1);
// What comes more often than that, by kind, for one and for more: "12 more frames that are
// not HL7 messages".
constexpr std::string_view kFaultsMore[kFramingKinds][2] = {
    {"run of bytes outside frames", "runs of bytes outside frames"},
    {"FS not followed by CR", "FSs not followed by CR"},
    {"VT inside a frame", "VTs inside a frame"},
    {"frame with segments ended by LF", "frames with segments ended by LF"},
    {"frame with segments ended by CR LF", "frames with segments ended by CR LF"},
    {"frame over -max-frame", "frames over -max-frame"},
    {"frame cut short", "frames cut short"},
    {"frame that is not an HL7 message", "frames that are not HL7 messages"}};
// On the line of an ACK that came once the sender had ended its side.
constexpr std::string_view kNeverRead = "after the sender closed: it never read this ACK";

const hl7::FieldRef kMsh9Type{.segment = "MSH", .field = 9, .component = 1};

std::string cut(std::string_view s, size_t keep) {
  if (s.size() <= keep) return std::string(s);
  return std::string(s.substr(0, keep)) + "...";
}

std::string plural(uint64_t n, std::string_view one, std::string_view many) {
  return Sprintf("%d %s", n, n == 1 ? one : many);
}

// By Fault, in its order.
constexpr std::string_view kFaultNames[] = {
    "bytes outside frames",    "FS not followed by CR",
    "VT inside a frame",       "segments ended by LF",
    "segments ended by CR LF", "frames over -max-frame",
    "frames cut short",        "not HL7",
    "ACKs without MSA",        "messages without MSH-10",
    "MSH-10 already awaiting", "ACKs out of order",
    "ACKs acknowledged",       "messages awaiting at a close"};
static_assert(std::size(kFaultNames) == static_cast<size_t>(Fault::kCount));

// The time from `from` to `to`; zero when `to` is not later, and held at the largest duration
// instead of overflowing.
Nanos elapsed(MonoTime from, MonoTime to) {
  int64_t a = from.time_since_epoch().count(), b = to.time_since_epoch().count();
  if (b <= a) return Nanos(0);
  uint64_t d = static_cast<uint64_t>(b) - static_cast<uint64_t>(a);
  return Nanos(static_cast<int64_t>(std::min<uint64_t>(d, INT64_MAX)));
}

// The summary counts the six codes by name and anything else together, so that a peer inventing
// codes cannot grow the tally.
std::string tallyCode(std::string_view code) {
  if (hl7::IsAckCode(code)) return std::string(code);
  return code.empty() ? "--" : "other";
}

}  // namespace

struct Observer::Direction {
  explicit Direction(size_t maxFrame) : reader(maxFrame, hl7::FrameReader::Mode::kReportFaults) {}
  hl7::FrameReader reader;
  uint64_t outsideRun = 0;  // bytes of the run outside frames not yet reported
  std::string outsideShown;
  // The frame read last, which an FS without CR after it belongs to: its event while it has
  // not been taken, the message awaiting its ACK, or else its ID and type for a line of its own.
  struct Last {
    size_t event = SIZE_MAX;  // in events_, while `take` is still Observer::takes_
    uint64_t take = 0;
    bool awaits = false;  // a message that went to the awaiting list: its hash and time
    uint64_t hash = 0;
    int64_t at = 0;
    std::string id, type;  // shown; "-" for a frame that is not HL7
  } last;
  // Framing faults shown at most once a second, per kind: when the last was shown, and how
  // many came since without being shown (with their bytes, for bytes outside frames).
  struct Gate {
    bool shown = false;
    MonoTime shownAt;
    uint64_t held = 0, heldBytes = 0;
  };
  std::array<Gate, kFramingKinds> gates;
};

// A pair: its messages and their ACKs as paired (Pairing), and what it saw of each direction
// and of its ends.
struct Observer::Pair : Pairing {
  Pair(uint64_t c, size_t maxFrame) : conn(c), dirs{Direction(maxFrame), Direction(maxFrame)} {}
  uint64_t conn;
  std::string sender, receiver;
  Direction dirs[2];
  std::optional<Side> firstEnd;
  Ending firstHow = Ending::kClosed;
  std::string firstWhy;  // what the first end said of itself, when more than closed or reset
  bool senderEnded = false, receiverEnded = false;
  MonoTime faultsDue = MonoTime::max();  // when the first of its held framing faults is said
  // Its deadlines on the heap (Observer::due_), of each kind, if any.
  MonoTime ackScheduled = MonoTime::max(), faultsScheduled = MonoTime::max();
  MonoTime& scheduled(Due kind) { return kind == Due::kAck ? ackScheduled : faultsScheduled; }

  Direction& dir(Dir d) { return dirs[d == Dir::kToReceiver ? 0 : 1]; }
  std::string label() const { return Sprintf("#%d %s", conn, sender); }
};

Observer::Observer(ObserverOptions options)
    : options_(options),
      untrackedText_(Sprintf("%d later messages await an ACK", options.maxAwaiting)),
      overdueText_(Sprintf("no ACK after %v", options.timeout)) {}
Observer::~Observer() = default;

Observer::Pair* Observer::find(uint64_t conn) {
  auto it = pairs_.find(conn);
  return it == pairs_.end() ? nullptr : it->second.get();
}

Record Observer::record(const Pair& p, EventKind kind, Stamp t) const {
  return Record{
      .time = t.wall, .conn = p.conn, .event = kind, .sender = p.sender, .receiver = p.receiver};
}

void Observer::emit(Event e) { events_.push_back(std::move(e)); }

std::vector<Event> Observer::Take() {
  std::vector<Event> out;
  out.swap(events_);
  takes_++;
  return out;
}

void Observer::TakeInto(std::vector<Event>& into) {
  into.clear();
  into.swap(events_);
  takes_++;
}

namespace {

// A line of its own for a fault: "!!", the frame's MSH-10 and MSH-9 when it has them ("-"
// when it is no message), the direction and what is wrong.
Line faultLine(std::string_view sender, Dir dir, std::string_view text, std::string id = "-",
               std::string type = "-") {
  return Line{.code = "!!",
              .controlID = std::move(id),
              .type = std::move(type),
              .instead = std::string(DirName(dir)) + ": " + std::string(text),
              .sender = std::string(sender)};
}

}  // namespace

bool Observer::pass(Pair& p, Dir dir, Fault fault, Stamp t, uint64_t bytes) {
  const auto kind = static_cast<size_t>(fault);
  tally_.faults[kind]++;
  Direction::Gate& g = p.dir(dir).gates[kind];
  if (!g.shown || platform::AddSaturating(g.shownAt, kFaultEvery) <= t.at) {
    if (g.held == 0) {
      g.shown = true;
      g.shownAt = t.at;
      return true;
    }
    // The second is over and some waited: this one is said with them.
    g.held++;
    g.heldBytes += bytes;
    flushFaults(p, t, true);
    return false;
  }
  if (g.held == 0)
    p.faultsDue = std::min(p.faultsDue, platform::AddSaturating(g.shownAt, kFaultEvery));
  g.held++;
  g.heldBytes += bytes;
  return false;
}

void Observer::flushFaults(Pair& p, Stamp t, bool all) {
  p.faultsDue = MonoTime::max();
  for (Dir dir : {Dir::kToReceiver, Dir::kToSender}) {
    for (size_t kind = 0; kind < kFramingKinds; kind++) {
      Direction::Gate& g = p.dir(dir).gates[kind];
      if (g.held == 0) continue;
      const MonoTime due = platform::AddSaturating(g.shownAt, kFaultEvery);
      if (!all && due > t.at) {
        p.faultsDue = std::min(p.faultsDue, due);
        continue;
      }
      std::string text =
          Sprintf("%d more %s in the last second", g.held, kFaultsMore[kind][g.held == 1 ? 0 : 1]);
      if (kind == static_cast<size_t>(Fault::kOutside)) {
        text += Sprintf(" (%s)", plural(g.heldBytes, "byte", "bytes"));
      }
      Event e{.record = record(p, EventKind::kProblem, t)};
      e.record.dir = dir;
      e.diagnostic =
          hl7::NameControls(Sprintf("trellan-proxy: %s: %s: %s", p.label(), DirName(dir), text));
      e.diagnostic += '\n';
      e.line = faultLine(p.sender, dir, text);
      e.record.problems.push_back(std::move(text));
      emit(std::move(e));
      g.held = g.heldBytes = 0;
      g.shownAt = t.at;
    }
  }
}

void Observer::problem(Pair& p, Dir dir, Stamp t, std::string text, Fault fault,
                       std::optional<Line> own, uint64_t bytes) {
  if (!pass(p, dir, fault, t, bytes)) return;
  Event e{.record = record(p, EventKind::kProblem, t)};
  e.record.dir = dir;
  e.diagnostic =
      hl7::NameControls(Sprintf("trellan-proxy: %s: %s: %s", p.label(), DirName(dir), text));
  e.diagnostic += '\n';
  if (bytes > 0) e.record.bytes = bytes;
  e.line = std::move(own);
  e.record.problems.push_back(std::move(text));
  emit(std::move(e));
}

void Observer::Open(uint64_t conn, std::string_view sender, std::string_view receiver, Stamp t,
                    std::string_view tls) {
  if (find(conn)) Finished(conn, t);
  auto p = std::make_unique<Pair>(conn, options_.maxFrame);
  p->sender = std::string(sender);
  p->receiver = std::string(receiver);
  tally_.pairs++;
  Event e{.record = record(*p, EventKind::kOpen, t)};
  if (!tls.empty()) e.record.tls = std::string(tls);
  e.diagnostic = hl7::NameControls(
      Sprintf("trellan-proxy: %s: accepted, forwarding to %s%s", p->label(), p->receiver,
              tls.empty() ? std::string() : "; TLS with the sender: " + std::string(tls)));
  e.diagnostic += '\n';
  emit(std::move(e));
  pairs_[conn] = std::move(p);
}

void Observer::flushOutside(Pair& p, Dir dir, Stamp t) {
  Direction& d = p.dir(dir);
  if (d.outsideRun == 0) return;
  std::string text = d.outsideRun > kShownOutside
                         ? Sprintf("%d bytes outside frames, the first %d: \"%s\"", d.outsideRun,
                                   kShownOutside, d.outsideShown)
                         : Sprintf("%s outside frames: \"%s\"",
                                   plural(d.outsideRun, "byte", "bytes"), d.outsideShown);
  tally_.outsideBytes += d.outsideRun;
  uint64_t run = d.outsideRun;
  d.outsideRun = 0;
  d.outsideShown.clear();
  Line own = faultLine(p.sender, dir, text);
  problem(p, dir, t, std::move(text), Fault::kOutside, std::move(own), run);
}

void Observer::Bytes(uint64_t conn, Dir dir, std::string_view chunk, Stamp t) {
  Pair* p = find(conn);
  if (!p) return;
  // An ACK that comes after the timeout is late even when no tick came in between.
  expire(*p, t);
  Direction& d = p->dir(dir);
  std::string_view payload;
  for (;;) {
    hl7::FrameReader::Next next = d.reader.Read(chunk, payload);
    using Next = hl7::FrameReader::Next;
    if (next == Next::kNeedMore) break;
    if (next == Next::kOutside) {
      d.outsideRun += payload.size();
      if (d.outsideShown.size() < kShownOutside) {
        d.outsideShown.append(payload.substr(0, kShownOutside - d.outsideShown.size()));
      }
      continue;
    }
    flushOutside(*p, dir, t);
    switch (next) {
      case Next::kFrame:
        frame(*p, dir, payload, t);
        break;
      case Next::kNoEndCR: {
        char c = chunk[0];
        std::string_view name = hl7::ControlName(static_cast<unsigned char>(c));
        std::string shown = name.empty() ? std::string(1, c) : "<" + std::string(name) + ">";
        noEndCR(*p, dir, Sprintf("FS followed by %s, not CR", shown), t);
        break;
      }
      case Next::kRestart: {
        // The frame the VT cuts never ends: the line is its own, named by its MSH-10 when what
        // came of it shows one.
        std::string text =
            payload.empty() ? std::string("VT inside a frame: a new frame starts there")
                            : Sprintf("VT inside a frame, after %s of it: a new frame starts there",
                                      plural(payload.size(), "byte", "bytes"));
        hl7::FrameInfo cut = hl7::Inspect(payload);
        Line own = cut.isMessage
                       ? faultLine(p->sender, dir, text,
                                   ShownID(cut.controlID.substr(0, kKeptID), cut.controlID.size()),
                                   std::string(cut.type.substr(0, kKeptType)))
                       : faultLine(p->sender, dir, text);
        problem(*p, dir, t, std::move(text), Fault::kVTInFrame, std::move(own));
        break;
      }
      case Next::kTooLong: {
        std::string text =
            Sprintf("a frame longer than -max-frame (%d bytes): forwarded, not observed",
                    options_.maxFrame);
        Line own = faultLine(p->sender, dir, text);
        problem(*p, dir, t, std::move(text), Fault::kTooLong, std::move(own));
        break;
      }
      default:
        break;
    }
  }
  if (d.reader.inFrame()) flushOutside(*p, dir, t);
  schedule(*p);
}

void Observer::frame(Pair& p, Dir dir, std::string_view payload, Stamp t) {
  hl7::FrameInfo info = hl7::Inspect(payload);
  // Decided first: saying the faults that waited is an event of its own, before this frame's.
  const bool shown = info.isMessage || pass(p, dir, Fault::kNotHL7, t);
  // Made where it is kept: nothing else is reported before it, and it is filled in place.
  Event& e = events_.emplace_back();
  Direction::Last& last = p.dir(dir).last;
  last = {.event = events_.size() - 1, .take = takes_};
  e.record = record(p, EventKind::kFrame, t);
  Record& rec = e.record;
  rec.dir = dir;
  rec.bytes = payload.size();
  if (options_.keepFrames) e.payload = std::string(payload);
  if (size_t lf = payload.find('\n'); lf != std::string_view::npos) {
    bool crlf = payload.find("\r\n") != std::string_view::npos;
    rec.problems.push_back(crlf ? "segments ended by CR LF" : "segments ended by LF");
    tally_.faults[static_cast<size_t>(crlf ? Fault::kCRLFEnds : Fault::kLFEnds)]++;
  }
  if (!info.isMessage) {
    std::string text = Sprintf(
        "a frame of %s that is not an HL7 message (no MSH segment with a "
        "field separator)",
        plural(payload.size(), "byte", "bytes"));
    last.id = last.type = "-";
    if (shown) {
      e.diagnostic =
          hl7::NameControls(Sprintf("trellan-proxy: %s: %s: %s", p.label(), DirName(dir), text));
      e.diagnostic += '\n';
      e.line = faultLine(p.sender, dir, text);
    } else {
      e.logged = false;  // counted, and said with the others of its second
    }
    rec.problems.push_back(std::move(text));
    return;
  }
  rec.controlID = cut(info.controlID, kKeptID);
  rec.type = cut(info.type, kKeptType);
  last.id = ShownID(info.controlID.substr(0, kKeptID), info.controlID.size());
  last.type = *rec.type;
  // Wider than Inspect's test: what carries an MSA is answered as an ACK whatever its MSH-9
  // says, and spaces around the first component of MSH-9 are forgiven. That component lies
  // in MSH-9 (info.type), so a type without "ACK" needs no closer look.
  bool isAck = info.isAck || hl7::HasMSA(payload) ||
               (info.type.find("ACK") != std::string_view::npos &&
                platform::Trim(hl7::FieldValue(payload, kMsh9Type)) == "ACK");
  if (!isAck) {
    // A message from the receiver to the sender is shown, not paired.
    if (dir == Dir::kToReceiver) message(p, info.controlID, e, t);
    return;
  }
  if (dir == Dir::kToSender) return answer(p, payload, e, t);
  // An ACK going to the receiver answers nothing here; kept to know a ping-pong.
  p.AckToReceiver(info.controlID);
  hl7::MsaView msa = hl7::ReadMSA(payload);
  if (!msa.code.empty()) rec.ackCode = platform::ToUpper(cut(msa.code, kKeptCode));
  rec.ackFor = cut(msa.controlID, kKeptID);
}

void Observer::noEndCR(Pair& p, Dir dir, std::string text, Stamp t) {
  // On the line of the frame this FS ended: its own while it has not been handed out, or the
  // line its message gets with its ACK.
  Direction::Last& last = p.dir(dir).last;
  bool onItsLine = false;
  if (last.take == takes_ && last.event < events_.size() && events_[last.event].line) {
    events_[last.event].line->problems.push_back(text);
    events_[last.event].record.problems.push_back(text);
    onItsLine = true;
  } else if (last.awaits && !p.awaiting.empty() && p.awaiting.list.back().hash == last.hash &&
             p.awaiting.list.back().lastByte == last.at) {
    p.awaiting.list.back().addProblem(text);
    onItsLine = true;
  }
  std::optional<Line> own;
  if (!onItsLine) {
    own = faultLine(p.sender, dir, text, last.id.empty() ? "-" : last.id,
                    last.type.empty() ? "-" : last.type);
  }
  problem(p, dir, t, std::move(text), Fault::kNoEndCR, std::move(own));
}

void Observer::message(Pair& p, std::string_view controlID, Event& e, Stamp t) {
  tally_.messages++;
  IDRef id = IDRef::Of(controlID);
  std::vector<std::string>& problems = e.record.problems;
  // The message keeps the frame's problems; those of its MSH-10 it keeps as bits.
  std::vector<std::string> found = problems;
  bool repeated = false;
  if (id.size == 0) {
    problems.push_back("no MSH-10");
    tally_.faults[static_cast<size_t>(Fault::kNoControlID)]++;
  } else if (p.awaiting.find(id) != p.awaiting.list.end()) {
    repeated = true;
    problems.push_back(Sprintf("MSH-10 %s is already awaiting an ACK", ShownID(id.kept, id.size)));
    tally_.faults[static_cast<size_t>(Fault::kDuplicateID)]++;
  }
  p.Sent(ShownID(id.kept, id.size));
  const std::string& type = *e.record.type;
  Awaiting a(id, p.typeRef(type), type, t.at, std::move(found), repeated);
  if (++frames_ == 0) frames_ = 1;  // 0 names none; those that await are far fewer than 2^32
  a.frame = e.frame = frames_;
  if (p.receiverEnded) {
    // Nothing can answer it any more.
    unanswered(p, a, t, "no ACK: " + receiverEndText(p));
    return;
  }
  p.dir(Dir::kToReceiver).last.awaits = true;
  p.dir(Dir::kToReceiver).last.hash = a.hash;
  p.dir(Dir::kToReceiver).last.at = a.lastByte;
  p.awaiting.push(std::move(a));
  if (p.awaiting.size() > options_.maxAwaiting) {
    Awaiting oldest = p.awaiting.takeFront();
    tally_.untracked++;
    unanswered(p, oldest, t, "no longer tracked", untrackedText_);
    oldest.untracked = true;
    p.Remember(p.expired, std::move(oldest), options_.maxAwaiting);
  }
}

void Observer::answer(Pair& p, std::string_view payload, Event& e, Stamp t) {
  Record& rec = e.record;
  std::vector<std::string> ackProblems;
  for (const std::string& s : rec.problems) ackProblems.push_back("ACK " + s);
  Line own{.type = *rec.type, .sender = p.sender};
  const uint64_t nth = ++p.acksRead;
  auto credit = [&]() -> std::string {
    std::string to = p.nthSent(nth);
    if (to.empty()) return "";
    return "; a sender that trusts order would credit it to " + to;
  };
  // The sender has ended its side: what comes for its messages now is never read.
  auto neverRead = [&](Line& l) {
    if (!p.senderEnded) return false;
    tally_.afterSenderClosed++;
    l.problems.emplace_back(kNeverRead);
    rec.problems.emplace_back(kNeverRead);
    return true;
  };
  // Read as the sender reads it.
  const hl7::MsaView msa = hl7::ReadMSA(payload);
  if (!msa.found) {
    tally_.faults[static_cast<size_t>(Fault::kAckWithoutMSA)]++;
    own.code = "--";
    own.controlID = "(none)";
    rec.problems.push_back("ACK without MSA" + credit());
    own.problems = rec.problems;
    e.line = std::move(own);
    return;
  }
  std::string code = platform::ToUpper(cut(msa.code, kKeptCode));
  std::string_view ackFor = msa.controlID;
  IDRef key = IDRef::Of(ackFor);
  rec.ackCode = code;
  rec.ackFor = cut(ackFor, kKeptID);
  own.code = code.empty() ? "--" : code;
  own.controlID = ShownID(key.kept, key.size);
  // The line of the message this ACK answers, timed from the message's last byte.
  auto lineFor = [&](const Awaiting& a, std::vector<std::string> problems) {
    rec.latency = elapsed(a.at(), t.at);
    return Line{.code = own.code,
                .controlID = a.shown(),
                .type = std::string(p.typeOf(a)),
                .latency = rec.latency,
                .sender = p.sender,
                .problems = std::move(problems)};
  };
  // The record of the exchange, once the line is whole.
  auto exchange = [&](const Awaiting& a, const Line& l) {
    Record x = record(p, EventKind::kExchange, t);
    x.dir = Dir::kToReceiver;
    x.controlID = std::string(a.id());
    if (a.idSize > kKeptID) *x.controlID += "...";
    x.type = l.type;
    x.ackCode = code;
    x.latency = rec.latency;
    x.problems = l.problems;
    e.exchange = std::move(x);
    e.exchangeOf = a.frame;
  };

  using Answers = Pairing::Answers;
  const bool commit = hl7::IsCommitCode(code);
  const Pairing::Match match = p.Find(key, commit);
  if (match.answers == Answers::kAwaiting) {
    const size_t before = match.before;
    Awaiting a = p.awaiting.take(match.it);
    Line l = lineFor(a, a.problems());
    if (before > 0) {
      // Sent before it, so still the first.
      const std::string firstID = p.awaiting.front().shown();
      tally_.faults[static_cast<size_t>(Fault::kOutOfOrder)]++;
      std::string text =
          before == 1
              ? Sprintf("out of order: %s, sent before it, still awaits an ACK", firstID)
              : Sprintf("out of order: %d messages sent before it still await ACKs, the first %s",
                        before, firstID);
      l.problems.push_back(text);
      rec.problems.push_back(std::move(text));
    }
    l.problems.insert(l.problems.end(), ackProblems.begin(), ackProblems.end());
    if (!neverRead(l)) tally_.codes[tallyCode(code)]++;
    latencies_.Add(*rec.latency);
    exchange(a, l);
    e.line = std::move(l);
    if (commit) {
      p.Remember(p.committed, std::move(a), options_.maxAwaiting);
    }
    return;
  }
  if (match.answers == Answers::kCommitted) {
    auto c = match.it;
    Line l = lineFor(*c, ackProblems);
    l.applicationAck = true;
    (void)p.committed.take(c);
    p.acksRead--;  // read by the sender as the second of one message's
    if (!neverRead(l)) tally_.codes[tallyCode(code)]++;
    exchange(*c, l);
    e.line = std::move(l);
    return;
  }
  if (match.answers == Answers::kExpired) {
    auto x = match.it;
    Line l = lineFor(*x, ackProblems);
    std::string text = x->untracked ? std::string("late: the message was no longer tracked")
                                    : Sprintf("late: after the %v timeout", options_.timeout);
    l.problems.push_back(text);
    rec.problems.push_back(std::move(text));
    if (!neverRead(l)) tally_.lateAcks++;
    exchange(*x, l);
    (void)p.expired.take(x);
    e.line = std::move(l);
    return;
  }
  if (match.answers == Answers::kAnAck) {
    tally_.faults[static_cast<size_t>(Fault::kPingPong)]++;
    rec.problems.push_back("the receiver acknowledged an ACK (ping-pong)");
  } else if (match.answers == Answers::kForgotten) {
    // It may answer one of the messages no longer kept: nothing tells, so it is not called a
    // mismatch.
    tally_.unknownAcks++;
    rec.problems.push_back(
        Sprintf("matches no message still kept; it may answer one of %d earlier messages no "
                "longer kept",
                p.forgotten));
  } else {
    tally_.mismatched++;
    rec.problems.push_back("matches no message awaiting an ACK" + credit());
  }
  own.problems = rec.problems;
  e.line = std::move(own);
}

void Observer::unanswered(Pair& p, const Awaiting& a, Stamp t, std::string instead,
                          std::string_view extra) {
  // A flood past the awaiting limit makes one of these for every message: made in place,
  // each text copied once where it is kept.
  tally_.noAck++;
  Event& e = events_.emplace_back();
  e.record = record(p, EventKind::kExchange, t);
  e.exchangeOf = a.frame;
  e.record.dir = Dir::kToReceiver;
  e.record.controlID = std::string(a.id());
  if (a.idSize > kKeptID) *e.record.controlID += "...";
  e.record.type = std::string(p.typeOf(a));
  const std::vector<std::string> own = a.problems();
  std::vector<std::string>& problems = e.record.problems;
  problems.reserve(1 + own.size() + (extra.empty() ? 0 : 1));
  problems.push_back(instead);
  problems.insert(problems.end(), own.begin(), own.end());
  if (!extra.empty()) problems.emplace_back(extra);
  e.line.emplace(Line{.code = "--",
                      .controlID = a.shown(),
                      .type = *e.record.type,
                      .instead = std::move(instead),
                      .sender = p.sender});
  e.line->problems.assign(problems.begin() + 1, problems.end());
}

void Observer::expire(Pair& p, Stamp t) {
  while (!p.awaiting.empty() &&
         platform::AddSaturating(p.awaiting.front().at(), options_.timeout) <= t.at) {
    Awaiting a = p.awaiting.takeFront();
    unanswered(p, a, t, overdueText_);
    p.Remember(p.expired, std::move(a), options_.maxAwaiting);
  }
}

void Observer::schedule(Pair& p) {
  // Most calls find nothing sooner than what waits on the heap: they stop here.
  const MonoTime ackDue = p.awaiting.empty()
                              ? MonoTime::max()
                              : platform::AddSaturating(p.awaiting.front().at(), options_.timeout);
  if (ackDue >= p.ackScheduled && p.faultsDue >= p.faultsScheduled) return;
  bool added = false;
  auto put = [&](MonoTime due, Due kind) {
    // One that is due sooner than this is on the heap already: Tick looks again then.
    MonoTime& scheduled = p.scheduled(kind);
    if (due == MonoTime::max() || due >= scheduled) return;
    due_.Add(due, p.conn, kind);
    scheduled = due;
    added = true;
  };
  put(ackDue, Due::kAck);
  put(p.faultsDue, Due::kFaults);
  if (!added) return;
  due_.SweepStale(pairs_.size(), [this](const platform::Timers<Due>::Timer& d) {
    auto it = pairs_.find(d.id);
    return it != pairs_.end() && it->second->scheduled(d.kind) == d.due;
  });
}

void Observer::Tick(Stamp t) {
  dueNow_.clear();
  while (std::optional<platform::Timers<Due>::Timer> d = due_.TakeDue(t.at)) {
    auto it = pairs_.find(d->id);
    if (it == pairs_.end() || it->second->scheduled(d->kind) != d->due) continue;  // stale
    it->second->scheduled(d->kind) = MonoTime::max();
    dueNow_.push_back(d->id);
  }
  // In the order of the pairs, whatever the order their deadlines came in.
  std::sort(dueNow_.begin(), dueNow_.end());
  dueNow_.erase(std::unique(dueNow_.begin(), dueNow_.end()), dueNow_.end());
  for (uint64_t conn : dueNow_) {
    Pair& p = *pairs_.at(conn);
    expire(p, t);
    if (p.faultsDue <= t.at) flushFaults(p, t, false);
    schedule(p);
  }
}

namespace {

std::string sideName(Side s) { return s == Side::kSender ? "the sender" : "the receiver"; }

std::string endText(Side s, Ending how) {
  return (how == Ending::kReset ? "reset by " : "closed by ") + sideName(s);
}

}  // namespace

std::string Observer::receiverEndText(const Pair& p) {
  if (!p.firstWhy.empty()) return p.firstWhy;
  if (p.firstEnd == Side::kSender) return endText(Side::kSender, p.firstHow);
  return p.firstHow == Ending::kReset ? "the receiver reset" : "the receiver closed";
}

void Observer::Ended(uint64_t conn, Side side, Ending how, Stamp t, std::string_view why) {
  Pair* p = find(conn);
  if (!p) return;
  expire(*p, t);
  Dir from = side == Side::kSender ? Dir::kToReceiver : Dir::kToSender;
  flushOutside(*p, from, t);
  Direction& d = p->dir(from);
  if (d.reader.inFrame()) {
    std::string text = Sprintf("%s inside a frame (%s of it held)",
                               why.empty() ? endText(side, how) : std::string(why),
                               plural(d.reader.buffered(), "byte", "bytes"));
    Line own = faultLine(p->sender, from, text);
    problem(*p, from, t, std::move(text), Fault::kCutShort, std::move(own));
    // What was held is not a frame any more; a new reader keeps the stream's faults apart.
    d.reader = hl7::FrameReader(options_.maxFrame, hl7::FrameReader::Mode::kReportFaults);
  }
  Event e{.record = record(*p, EventKind::kClose, t)};
  e.record.dir = from;
  std::string text = why.empty() ? endText(side, how) : std::string(why);
  bool first = !p->firstEnd;
  if (first) {
    p->firstEnd = side;
    p->firstHow = how;
    p->firstWhy = why;
  }
  (side == Side::kSender ? p->senderEnded : p->receiverEnded) = true;
  // Those already reported past -timeout have no ACK either: the close names them too.
  const size_t left = p->expired.size() + p->awaiting.size();
  if (first && left > 0) {
    tally_.faults[static_cast<size_t>(Fault::kClosedAwaiting)] += left;
    std::string ids;
    size_t named = 0;
    for (const Tracked* list : {&p->expired, &p->awaiting}) {
      for (const Awaiting& a : list->list) {
        if (named == kNamedOnClose) break;
        ids += named == 0 ? "" : ", ";
        ids += a.shown();
        named++;
      }
    }
    if (named < left) ids += Sprintf(" and %d more", left - named);
    std::string problemText = Sprintf(
        why.empty() ? "%s first, with %s awaiting an ACK: %s" : "%s, with %s awaiting an ACK: %s",
        text, plural(left, "message", "messages"), ids);
    e.record.problems.push_back(problemText);
    text = problemText;
  } else if (!why.empty()) {
    e.record.problems.push_back(text);  // the log says the alert as the line does
  }
  e.diagnostic = hl7::NameControls(Sprintf("trellan-proxy: %s: %s", p->label(), text));
  e.diagnostic += '\n';
  emit(std::move(e));
  if (side == Side::kReceiver) {
    // A receiver that has ended its side sends no more ACKs: its messages are answered now.
    const std::string noAck = "no ACK: " + receiverEndText(*p);
    while (!p->awaiting.empty()) unanswered(*p, p->awaiting.takeFront(), t, noAck);
  }
  schedule(*p);
}

void Observer::ReceiverTls(uint64_t conn, std::string_view tls, Stamp t) {
  Pair* p = find(conn);
  if (!p) return;
  Event e{.record = record(*p, EventKind::kTls, t)};
  e.record.dir = Dir::kToReceiver;
  e.record.tls = std::string(tls);
  e.diagnostic = hl7::NameControls(
      Sprintf("trellan-proxy: %s: TLS with the receiver %s: %s", p->label(), p->receiver, tls));
  e.diagnostic += '\n';
  emit(std::move(e));
}

void Observer::ConnectFailed(uint64_t conn, std::string_view why, Stamp t) {
  Pair* p = find(conn);
  if (!p) return;
  tally_.connectFailed++;
  Event e{.record = record(*p, EventKind::kConnectFailed, t)};
  std::string text = Sprintf("cannot connect to %s: %s", p->receiver, why);
  e.diagnostic =
      hl7::NameControls(Sprintf("trellan-proxy: %s: %s; connection closed", p->label(), text));
  e.diagnostic += '\n';
  e.record.problems.push_back(std::move(text));
  emit(std::move(e));
  Finished(conn, t, "the receiver could not be reached");
}

void Observer::HandshakeFailed(uint64_t conn, Side side, std::string_view why, Stamp t) {
  Pair* p = find(conn);
  if (!p) return;
  tally_.handshakeFailed++;
  Event e{.record = record(*p, EventKind::kHandshakeFailed, t)};
  e.record.dir = side == Side::kSender ? Dir::kToReceiver : Dir::kToSender;
  std::string text = side == Side::kSender
                         ? Sprintf("TLS handshake with the sender failed: %s", why)
                         : Sprintf("TLS handshake with %s failed: %s", p->receiver, why);
  e.diagnostic =
      hl7::NameControls(Sprintf("trellan-proxy: %s: %s; connection closed", p->label(), text));
  e.diagnostic += '\n';
  e.record.problems.push_back(std::move(text));
  emit(std::move(e));
  Finished(conn, t,
           side == Side::kSender ? "the sender's TLS handshake failed"
                                 : "the receiver's TLS handshake failed");
}

void Observer::Finished(uint64_t conn, Stamp t, std::string_view why) {
  auto it = pairs_.find(conn);
  if (it == pairs_.end()) return;
  Pair& p = *it->second;
  expire(p, t);
  for (Dir d : {Dir::kToReceiver, Dir::kToSender}) {
    flushOutside(p, d, t);
    if (p.dir(d).reader.inFrame()) {
      std::string text = Sprintf("the connection ended inside a frame (%s of it held)",
                                 plural(p.dir(d).reader.buffered(), "byte", "bytes"));
      Line own = faultLine(p.sender, d, text);
      problem(p, d, t, std::move(text), Fault::kCutShort, std::move(own));
    }
  }
  flushFaults(p, t, true);
  std::string reason = !why.empty()          ? std::string(why)
                       : !p.firstWhy.empty() ? p.firstWhy
                       : p.firstEnd          ? endText(*p.firstEnd, p.firstHow)
                                             : std::string("the connection ended");
  for (const Awaiting& a : p.awaiting.list) unanswered(p, a, t, "no ACK: " + reason);
  pairs_.erase(it);
}

bool Observer::Busy(uint64_t conn) const {
  auto it = pairs_.find(conn);
  if (it == pairs_.end()) return false;
  const Pair& p = *it->second;
  return !p.awaiting.empty() || p.dirs[0].reader.inFrame() || p.dirs[1].reader.inFrame();
}

size_t Observer::Held(uint64_t conn) const {
  auto it = pairs_.find(conn);
  if (it == pairs_.end()) return 0;
  const Pair& p = *it->second;
  size_t held = p.dirs[0].reader.buffered() + p.dirs[1].reader.buffered() +
                p.dirs[0].outsideShown.size() + p.dirs[1].outsideShown.size();
  held += p.awaiting.held() + p.committed.held() + p.expired.held();
  for (const ControlKey& k : p.acksToReceiver) held += sizeof k + k.kept.capacity();
  for (const std::string& type : p.types) held += sizeof type + type.capacity();
  return held;
}

std::string Observer::Summary() const {
  std::string codes;
  for (const auto& [code, n] : tally_.codes) {
    if (!codes.empty()) codes += ", ";
    codes += Sprintf("%s %d", code, n);
  }
  if (tally_.noAck > 0) {
    if (!codes.empty()) codes += ", ";
    codes += Sprintf("-- %d", tally_.noAck);
    if (tally_.untracked > 0) codes += Sprintf(" (%d no longer tracked)", tally_.untracked);
  }
  if (codes.empty()) codes = "nothing answered";
  // Every kind of problem, those counted above too, so that "none" means none at all.
  std::string faults;
  auto add = [&](std::string_view name, uint64_t n) {
    if (n == 0) return;
    if (!faults.empty()) faults += ", ";
    faults += Sprintf("%s %d", name, n);
  };
  for (size_t i = 0; i < tally_.faults.size(); i++) {
    add(kFaultNames[i],
        i == static_cast<size_t>(Fault::kOutside) ? tally_.outsideBytes : tally_.faults[i]);
  }
  add("messages without an ACK", tally_.noAck);
  add("mismatched ACKs", tally_.mismatched);
  add("ACKs that may answer messages no longer kept", tally_.unknownAcks);
  add("ACKs after the sender closed", tally_.afterSenderClosed);
  add("late ACKs", tally_.lateAcks);
  add("failed to connect", tally_.connectFailed);
  add("failed the TLS handshake", tally_.handshakeFailed);
  if (faults.empty()) faults = "none";
  std::string latency = "no latency measured";
  if (latencies_.count() > 0) {
    latency =
        // The two percentiles come from the histogram's buckets; the maximum is exact.
        Sprintf("latency median %s, 99th percentile %s (both to within 1.6%%), max %s",
                Millis(latencies_.Quantile(0.5)), Millis(latencies_.Quantile(0.99)),
                Millis(latencies_.max()));
  }
  std::string mismatched = plural(tally_.mismatched, "mismatched ACK", "mismatched ACKs");
  if (tally_.unknownAcks > 0) {
    mismatched += Sprintf(", %s that may answer messages no longer kept",
                          plural(tally_.unknownAcks, "ACK", "ACKs"));
  }
  return Sprintf("%s, %s: %s; %s; problems: %s; %s", plural(tally_.pairs, "pair", "pairs"),
                 plural(tally_.messages, "message", "messages"), codes, mismatched, faults,
                 latency);
}

}  // namespace proxy
