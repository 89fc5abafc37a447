#pragma once

// The MLLP transport: where the listener is and how to reach it (Target, its TLS settings),
// one framed message and its ACK (exchange), and the paced loop over all messages (SendAll).
//
// The loop itself is sendEach, which takes its messages from a MessageFeed and keeps no
// results; a run feeds it from the input one message at a time (main.h). SendAll and
// sendAllWith are the same loop over a list of messages, gathering a list of results: a
// -sample run sends its one message that way, and it is the form for callers that hold their
// messages and want every result back.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/conn.h"
#include "platform/error.h"
#include "platform/stop_signals.h"
#include "platform/text.h"
#include "platform/tls.h"
#include "tools/trellan/hl7.h"

namespace trellan {

using platform::Nanos;
using platform::TimePoint;
using TlsConfigPtr = platform::TlsConfigPtr;

// The TLS flags as given on the command line.
struct TlsFlags {
  std::string host, servername, ca, cert, key;
  bool insecure = false;
};

// Builds the TLS client settings once; they are shared read-only by every connect attempt.
// The name presented and verified is `servername`, or `host` when that is empty. Errors (of
// platform::ClientTlsFlags): "cannot read -ca: %v", "-ca %s holds no PEM certificate", "cannot
// load -cert/-key: %v".
ErrorOr<TlsConfigPtr> makeTlsConfig(const TlsFlags& flags);

// Where and how to reach the listener. A plain value.
struct Target {
  std::string Host;  // name or address literal, used unchanged
  int64_t Port = 0;
  TlsConfigPtr TLS;           // none: plain TCP
  platform::Nanos Timeout{};  // bound on each connect attempt and on each exchange
  double Rate = 0;            // messages per second; only the send loop uses it
  bool Enhanced = false;      // wait past a commit ACK for the application ACK (exchange)

  // "host:port", or "[host]:port" when the host contains a colon.
  std::string addr() const;

  // One connect attempt (resolution, TCP connect and TLS handshake) bounded by Timeout on
  // `clock` and cut short by a stop signal of `stop` (may be null). The connection is on
  // `clock`. Errors: "connect to %s timed out after %s", "connect to %s failed: %v"
  // ("interrupted" for a stop).
  ErrorOr<std::unique_ptr<platform::Conn>> dial(
      const platform::StopSignals* stop = nullptr,
      const platform::Clock& clock = platform::SystemClock()) const;
};

// The largest reply one exchange accumulates without finding an end of frame.
inline constexpr size_t kMaxReplyBytes = size_t{16} << 20;

// One message as the send loop takes it; the views stay valid until the loop asks for the
// next one.
struct MessageRef {
  int64_t Index = 0;
  std::string_view ControlID;
  std::string_view Message;     // segments, each followed by CR
  std::string_view Frame;       // the message framed already (VT, Message, FS, CR), or empty
  std::string_view OriginalID;  // MSH-10 as it stood in the input, when ControlID replaced it
  int64_t Offset = -1;          // where the message's first byte stands in the input; -1: unknown
};

// Hands the send loop its messages one at a time, in order.
class MessageFeed {
 public:
  virtual ~MessageFeed() = default;
  // The next message; false after the last.
  virtual bool Next(MessageRef& m) = 0;
  // Told once no later message will be written (three connects failed in a row, or a stop
  // signal came): from then on a message's text may be left empty.
  virtual void TextsNoLongerNeeded() {}
};

// Writes the message framed for MLLP and reads its ACK, all within `timeout` counted from
// before the write, on the connection's clock (as is the latency). Never fails: every problem
// is an Uncertain outcome. Leaves `conn` open.
Result exchange(platform::Conn& conn, const Message& m, platform::Nanos timeout);

// What enhanced mode keeps of one connection from one exchange to the next.
struct EnhancedConn {
  static constexpr size_t kMaxOwed = 1024;
  // The control IDs of messages on the connection whose commit ACK came and whose application
  // ACK had not by their deadline, oldest first (the latest kMaxOwed).
  std::deque<std::string> owed;
  // The last exchange ended so: the connection is sound and stays open.
  bool awaiting = false;
};

// The same, writing the message's Frame, or framing the message into `frame`, a buffer that
// the caller reuses, when it comes unframed. With `enhanced` (enhanced acknowledgement mode),
// a commit ACK (CA) for the message is not the verdict: the reading goes on, within the same
// deadline, until the message's application ACK (AA, AE, AR) or a CE or CR for it, which is
// the verdict; application ACKs of the messages in enhanced->owed are passed over (named in
// the Result's Skipped), once each. Without the application ACK by the deadline the outcome
// is Uncertain with code CA, "commit ACK; no application ACK within %s", and the message joins
// enhanced->owed; the connection ending first gives "commit ACK; the connection closed before
// the application ACK". A CA is never the verdict then, whatever else comes.
Result exchange(platform::Conn& conn, const MessageRef& m, std::string& frame,
                platform::Nanos timeout, EnhancedConn* enhanced);

// What the send loop needs from the world, so that tests can run it on a fake clock.
struct SendEnv {
  std::function<ErrorOr<std::unique_ptr<platform::Conn>>()> dial;
  // The monotonic clock of the schedule, and of every connection dialled (put on it before
  // its first exchange), so that each ACK deadline is on it too. Must outlive the loop.
  const platform::Clock* clock = &platform::SystemClock();
  std::function<void(TimePoint)> sleepUntil;  // returns at once for a time passed, or on a stop
  std::function<bool()> stopped;              // a stop signal has come; empty: never
  // Called before the loop may block (for a slot, a connect or an ACK), so that results
  // reported so far can be put out first; may be empty.
  std::function<void()> beforeWait;
  // Told of each TLS session that the receiver refused with an alert before reading anything
  // (its message is "not sent: the receiver refused the TLS session: <alert>", and it counts
  // as a failed connect), before that message's result; may be empty.
  std::function<void(const platform::TlsAlert&)> refused;
};

// The gap between two messages at `rate` per second, truncated to whole nanoseconds; held at
// the range of a signed 64-bit count for rates too small to fit.
Nanos intervalFor(double rate);

// `start + interval * i`, held at the end of the clock's range instead of overflowing.
TimePoint dueTime(TimePoint start, Nanos interval, int64_t i);

// The real environment: target.dial() (the target must outlive it), `clock` (the system's
// unless given; must outlive it), a sleep on that clock until an absolute time, and the stop
// signals `stop` (may be null: none; must outlive it); the sleep, the connect and the
// exchange all end early on a stop signal.
SendEnv realSendEnv(const Target& target, const platform::StopSignals* stop = nullptr,
                    const platform::Clock& clock = platform::SystemClock());

// SendAll on the given environment. Once `env.stopped()` says so, the message under way ends
// as "delivery uncertain: interrupted" if its frame was written (even in part) and its ACK not
// judged, else "not sent: interrupted", like every later message.
std::vector<Result> sendAllWith(const std::vector<Message>& messages, const Target& target,
                                const std::function<void(const Result&)>& onResult,
                                const SendEnv& env);

// The loop of SendAll over a feed, keeping no results: each goes to `onResult` (which must
// be set) and is gone after the call.
void sendEach(MessageFeed& feed, const Target& target,
              const std::function<void(const Result&)>& onResult, const SendEnv& env);

// Sends every message in order over one reused connection, paced at target.Rate on an
// absolute schedule, reconnecting after an Uncertain outcome and giving up connecting after
// three failures in a row (a TLS session that the receiver refused with an alert before
// reading anything counts as one, and its message is not sent). One Result per message, each handed
// to `onResult` (may be empty) before the next wait. Given stop signals, it holds them from its
// start: a stop signal then no longer ends the process but the sending, as sendAllWith describes.
std::vector<Result> SendAll(const std::vector<Message>& messages, const Target& target,
                            std::function<void(const Result&)> onResult,
                            platform::StopSignals* stop = nullptr);

}  // namespace trellan
