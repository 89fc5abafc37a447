#pragma once

// What the proxy sees pass between a sender and its receiver, pair by pair: the frames of each
// direction, each message paired with its ACK, and every fault of framing, pairing and
// connection, turned into result lines, diagnostics and log records. Knows HL7 and no sockets:
// the event loop hands it the bytes it forwarded, the connection events and the time.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/text.h"
#include "platform/timers.h"
#include "tools/trellan-proxy/latency.h"
#include "tools/trellan-proxy/log_record.h"
#include "tools/trellan-proxy/result_line.h"

namespace proxy {

struct Awaiting;

using platform::MonoTime;
using platform::Nanos;
using platform::WallTime;

// When something happened, from the one clock of the loop: the monotonic time for latencies
// and timeouts, the wall time for the records.
struct Stamp {
  MonoTime at;
  WallTime wall;
};

// The two ends of a pair.
enum class Side { kSender, kReceiver };

// How one end stopped: an orderly end of stream, or a reset.
enum class Ending { kClosed, kReset };

// What one call to the observer produced, in order: always a record; a message's or an ACK's
// line for standard output; a diagnostic for standard error (the whole line, with the
// program's name and the line end; empty when none).
struct Event {
  Record record;
  std::optional<Line> line;
  std::string diagnostic;
  std::string payload;  // a frame's bytes between VT and FS, when asked for (keepFrames)
  // False for a frame whose fault is only counted (said with the others of its second): its
  // record is not logged, its bytes are still captured.
  bool logged = true;
  // A message's frame is numbered (from 1), so that the record of its exchange can name it:
  // `frame` on the message's frame event; `exchangeOf` on the event whose record (an unanswered
  // message's) or `exchange` (beside an ACK's frame) is that exchange. The writer of the
  // capture gives the exchange the offset the message's frame got.
  uint32_t frame = 0;
  uint32_t exchangeOf = 0;
  std::optional<Record> exchange;
};

// The kinds of framing fault the summary counts.
enum class Fault {
  kOutside,    // bytes outside frames
  kNoEndCR,    // FS not followed by CR
  kVTInFrame,  // VT inside a frame
  kLFEnds,     // segments ended by LF
  kCRLFEnds,   // segments ended by CR LF
  kTooLong,    // frame longer than -max-frame
  kCutShort,   // a frame the end of its stream cut short
  kNotHL7,     // a frame that is no HL7 message
  kAckWithoutMSA,
  kNoControlID,  // message without MSH-10
  kDuplicateID,  // MSH-10 of a message still awaiting its ACK
  kOutOfOrder,
  kPingPong,
  kClosedAwaiting,  // messages awaiting ACKs when a side closed or reset
  kCount,
};

// The run's figures for the summary.
struct Tally {
  uint64_t pairs = 0;
  uint64_t messages = 0;
  std::map<std::string, uint64_t> codes;  // AA, AE, AR, CA, CE, CR, "other" -> ACKs paired
  uint64_t noAck = 0;                     // messages left without an ACK
  uint64_t untracked = 0;                 // of those, dropped past the awaiting limit
  uint64_t mismatched = 0;                // ACKs that matched no message awaiting one
  uint64_t unknownAcks = 0;  // ACKs that matched nothing once messages were no longer kept
  // ACKs of messages that came once the sender had ended its side: it never read them. Not
  // counted in `codes`.
  uint64_t afterSenderClosed = 0;
  uint64_t lateAcks = 0;  // ACKs of messages already reported without one (after -timeout)
  std::array<uint64_t, static_cast<size_t>(Fault::kCount)> faults{};
  uint64_t outsideBytes = 0;
  uint64_t connectFailed = 0;
  uint64_t handshakeFailed = 0;
};

struct ObserverOptions {
  size_t maxFrame = 16 << 20;                // longer frames are forwarded, not observed
  Nanos timeout = std::chrono::seconds(30);  // a message without ACK after this is reported
  size_t maxAwaiting = 4096;                 // per pair; past it the oldest is no longer tracked
  bool keepFrames = false;  // frame events carry the frame (for a capture, or to show it)
};

// Watches every pair of one proxy. Each call appends what it found to the events that Take
// hands out; the loop drains them every round. What a pair holds is bounded whatever its
// peers send: per direction one frame up to maxFrame, and up to maxAwaiting messages in each
// of three lists (awaiting an ACK; answered by a commit ACK, for the application ACK; reported
// without one, for a late ACK). A message there keeps its control ID (the first 256 bytes),
// its MSH-9 and the time of its last byte: about 72 bytes, its lookup included, when the ID is
// short; the problems found in it only while it awaits its ACK (a missing or repeated MSH-10 as
// a bit, so that a flood of them costs no more than one of distinct IDs).
class Observer {
 public:
  explicit Observer(ObserverOptions options);
  ~Observer();

  // A sender's connection was accepted as pair `conn` and the proxy dials `receiver` for it;
  // `tls`, when not empty, says its TLS session (TlsText).
  void Open(uint64_t conn, std::string_view sender, std::string_view receiver, Stamp t,
            std::string_view tls = {});
  // The TLS session with the receiver is up.
  void ReceiverTls(uint64_t conn, std::string_view tls, Stamp t);

  // Bytes forwarded in direction `dir`, as they came (any piece, any size).
  void Bytes(uint64_t conn, Dir dir, std::string_view chunk, Stamp t);

  // One end of the pair stopped sending (closed or reset). The first of these on a pair with
  // messages awaiting ACKs is a problem naming the side and the messages.
  // `why`, when not empty, says more than closed or reset: "the receiver ended TLS: certificate
  // required".
  void Ended(uint64_t conn, Side side, Ending how, Stamp t, std::string_view why = {});

  // The receiver could not be reached (refused, timed out: `why` says) or a TLS handshake on
  // `side` failed. The pair is then finished.
  void ConnectFailed(uint64_t conn, std::string_view why, Stamp t);
  void HandshakeFailed(uint64_t conn, Side side, std::string_view why, Stamp t);

  // The pair is gone: messages still awaiting an ACK get their "--" lines, with `why` (empty:
  // why the ends said). Unknown pairs are ignored.
  void Finished(uint64_t conn, Stamp t, std::string_view why = {});

  // Reports the messages whose ACK is overdue at `t`, and the framing faults held back whose
  // second is over, of the pairs that have something due: in the order of the pairs.
  void Tick(Stamp t);

  // When Tick may have something to report next (at the latest when it has); MonoTime::max()
  // when nothing awaits. Each pair's next deadline waits on a heap, the earliest first.
  MonoTime NextDeadline() const { return due_.empty() ? MonoTime::max() : due_.NextDue(); }

  // The events since the last call, oldest first.
  std::vector<Event> Take();
  // The same, into `into` (emptied first): the room of both vectors is kept, so that a loop
  // taking events every round does not make and fill a new one each time.
  void TakeInto(std::vector<Event>& into);
  // How many events wait for Take.
  size_t Waiting() const { return events_.size(); }

  const Tally& tally() const { return tally_; }
  const LatencyHistogram& latencies() const { return latencies_; }

  // The summary's text without a line end: pairs, messages, ACKs per code, messages without
  // ACK, mismatched ACKs, framing problems by kind, latency median, 99th percentile and max.
  std::string Summary() const;

  // Pairs being watched.
  size_t pairs() const { return pairs_.size(); }
  // Deadlines on the heap, those no longer wanted among them (swept past four times the pairs).
  size_t deadlines() const { return due_.size(); }

  // Whether an exchange is under way on pair `conn`: a message awaits its ACK, or a frame has
  // begun in either direction and not ended. False for unknown pairs.
  bool Busy(uint64_t conn) const;

  // The bytes pair `conn` holds for what it saw: the unfinished frames of both directions, and
  // the messages it remembers with their IDs, types, problems and lookup tables, the MSH-9
  // values they share and the IDs of the last ACKs sent to the receiver. At most
  // 2 * maxFrame + 3 * maxAwaiting * kHeldPerMessage + kHeldShared, whatever the peers send.
  size_t Held(uint64_t conn) const;
  static constexpr size_t kHeldPerMessage = 2048;
  static constexpr size_t kHeldShared = 32 * 1024;

 private:
  struct Pair;
  struct Direction;
  Pair* find(uint64_t conn);
  Record record(const Pair& p, EventKind kind, Stamp t) const;
  void emit(Event e);
  // Counts a framing fault; true when it is to be said now, at most once a second per pair,
  // direction and kind: the others wait to be said together (flushFaults).
  bool pass(Pair& p, Dir dir, Fault fault, Stamp t, uint64_t bytes = 0);
  // Says the framing faults that waited: those whose second is over at `t`, or all of them.
  void flushFaults(Pair& p, Stamp t, bool all);
  // A framing fault: counted, and when `pass` lets it, its record, its diagnostic and its line
  // of its own (`own`, when it belongs to no message's line).
  void problem(Pair& p, Dir dir, Stamp t, std::string text, Fault fault,
               std::optional<Line> own = {}, uint64_t bytes = 0);
  void noEndCR(Pair& p, Dir dir, std::string text, Stamp t);
  void flushOutside(Pair& p, Dir dir, Stamp t);
  void frame(Pair& p, Dir dir, std::string_view payload, Stamp t);
  void message(Pair& p, std::string_view controlID, Event& e, Stamp t);
  void answer(Pair& p, std::string_view payload, Event& e, Stamp t);
  void expire(Pair& p, Stamp t);
  // Puts the pair's next deadline of each kind on the heap when it is sooner than the one
  // there.
  void schedule(Pair& p);
  void unanswered(Pair& p, const Awaiting& a, Stamp t, std::string instead,
                  std::string_view extra = {});
  // Why a pair's receiver sends no more ACKs: "the receiver closed", "the receiver reset",
  // or how the sender ended first.
  static std::string receiverEndText(const Pair& p);

  ObserverOptions options_;
  const std::string untrackedText_;  // the problem of a message past the awaiting limit
  const std::string overdueText_;    // "no ACK after 30s"
  std::map<uint64_t, std::unique_ptr<Pair>> pairs_;
  // Each pair's next deadlines by its number, of two kinds: its first awaiting message's ACK
  // overdue, and its held framing faults to be said. A pair keeps the earliest it needs of
  // each kind, and looks again when it comes due; one that a sooner one replaced, or whose
  // pair is gone, is skipped when it comes due and swept as platform::Timers does.
  enum class Due : uint8_t { kAck, kFaults };
  platform::Timers<Due> due_;
  std::vector<uint64_t> dueNow_;  // the pairs one Tick takes, its room kept
  std::vector<Event> events_;
  uint64_t takes_ = 0;   // how often events_ was handed out
  uint32_t frames_ = 0;  // messages' frames numbered (Event::frame)
  Tally tally_;
  LatencyHistogram latencies_;
};

}  // namespace proxy
