#include "tools/trellan/send.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/tcp.h"
#include "platform/tls_flags.h"

namespace trellan {

using platform::Conn;
using platform::ErrorKind;

namespace {

// The reason of every message that a stop signal cut short.
constexpr const char* kInterrupted = "interrupted";

}  // namespace

ErrorOr<TlsConfigPtr> makeTlsConfig(const TlsFlags& flags) {
  return platform::ClientTlsFlags{.host = flags.host,
                                  .servername = flags.servername,
                                  .ca = flags.ca,
                                  .cert = flags.cert,
                                  .key = flags.key,
                                  .insecure = flags.insecure}
      .Config();
}

std::string Target::addr() const { return platform::HostPort(Host, Port); }

ErrorOr<std::unique_ptr<Conn>> Target::dial(const platform::StopSignals* stop,
                                            const platform::Clock& clock) const {
  TimePoint deadline = platform::AddSaturating(clock.Now(), Timeout);
  auto fail = [&](const Error& e) {
    if (e.Is(ErrorKind::kTimeout)) {
      return platform::Fail(platform::Errorf("connect to %s timed out after %s", addr(),
                                             platform::DurationText(Timeout)));
    }
    return platform::Fail(platform::Errorf("connect to %s failed: %v", addr(), e));
  };
  ErrorOr<std::unique_ptr<Conn>> conn = platform::DialTcp(Host, Port, deadline, stop, clock);
  if (!conn) return fail(conn.error());
  if (!TLS) return std::move(*conn);
  // The TLS connection stays on the clock of the one it is layered on.
  ErrorOr<std::unique_ptr<Conn>> tls = platform::StartTls(std::move(*conn), TLS, deadline);
  if (!tls) return fail(tls.error());
  return std::move(*tls);
}

Result exchange(Conn& conn, const Message& m, Nanos timeout) {
  std::string frame;
  return exchange(conn,
                  MessageRef{.Index = m.Index, .ControlID = m.ControlID, .Message = m.Message},
                  frame, timeout, nullptr);
}

namespace {

// The codes of an application ACK, as opposed to a commit ACK.
bool isApplicationCode(std::string_view code) {
  return code == "AA" || code == "AE" || code == "AR";
}

// The outcome of a message whose commit ACK came and whose application ACK did not: an error,
// since the run asked for the application's verdict, though the receiver has the message.
Outcome commitOnly(std::string text) {
  return Outcome{
      .Status = Status::Uncertain, .Code = "CA", .Text = "commit ACK; " + std::move(text)};
}

}  // namespace

Result exchange(Conn& conn, const MessageRef& m, std::string& frame, Nanos timeout,
                EnhancedConn* enhanced) {
  Result result{.Index = m.Index,
                .ControlID = std::string(m.ControlID),
                .OriginalID = std::string(m.OriginalID),
                .Offset = m.Offset};
  if (enhanced != nullptr) enhanced->awaiting = false;
  const platform::Clock& clock = conn.clock();
  conn.SetDeadline(platform::AddSaturating(clock.Now(), timeout));
  std::string_view framed = m.Frame;
  if (framed.empty()) {
    FrameInto(frame, m.Message);
    framed = frame;
  }
  result.Bytes = static_cast<int64_t>(m.Message.size());
  if (Error err = conn.Write(framed)) {
    result.Outcome = uncertain("the write failed (" + err.text() + ")");
    return result;
  }
  const TimePoint written = clock.Now();

  std::string received;
  char buf[4096];
  size_t from = 0;          // where the frame being read begins: what came before it was judged
  size_t searched = 0;      // bytes before this hold no FS; a full rescan would find the same one
  size_t committedEnd = 0;  // enhanced mode: the end of this message's commit ACK, once it came
  for (;;) {
    size_t fs = received.find('\x1c', searched);
    if (fs == std::string::npos) {
      searched = received.size();
      // A reply that never ends its frame must not grow until the deadline, nor may replies
      // that never bring the application ACK.
      if (received.size() > kMaxReplyBytes) {
        if (committedEnd > 0) {
          result.Raw = received.substr(0, committedEnd);
          result.Outcome = commitOnly("16 MiB of replies came without the application ACK");
        } else {
          result.Outcome = uncertain("the reply passed 16 MiB without an end of frame");
        }
        return result;
      }
      ErrorOr<size_t> n = conn.Read(buf, sizeof buf);
      if (n) {
        received.append(buf, *n);
        continue;
      }
      const Error& err = n.error();
      if (committedEnd > 0) {
        result.Raw = received.substr(0, committedEnd);
        switch (err.kind()) {
          case ErrorKind::kTimeout:
            // The receiver has the message and owes its application ACK on this connection,
            // which stays open: when the ACK comes later, it is passed over.
            result.Outcome =
                commitOnly("no application ACK within " + platform::DurationText(timeout));
            enhanced->awaiting = true;
            enhanced->owed.push_back(result.ControlID);
            if (enhanced->owed.size() > EnhancedConn::kMaxOwed) enhanced->owed.pop_front();
            break;
          case ErrorKind::kEndOfStream:
            result.Outcome = commitOnly("the connection closed before the application ACK");
            break;
          case ErrorKind::kStopped:
            result.Outcome = commitOnly("interrupted before the application ACK");
            break;
          default:
            result.Outcome =
                commitOnly("the connection closed before the application ACK (" + err.text() + ")");
            break;
        }
        return result;
      }
      received.clear();  // bytes without an end of frame, or late ACKs passed over, are dropped
      switch (err.kind()) {
        case ErrorKind::kTimeout:
          result.Outcome = uncertain("no ACK within " + platform::DurationText(timeout));
          break;
        case ErrorKind::kEndOfStream:
          result.Outcome = uncertain("the connection closed before the ACK");
          break;
        case ErrorKind::kStopped:
          result.Outcome = uncertain(kInterrupted);
          break;
        default:
          result.Outcome = uncertain("the connection closed before the ACK (" + err.text() + ")");
          break;
      }
      return result;
    }

    std::string_view bytes(received);
    std::string_view frameBytes = bytes.substr(from, fs - from);
    size_t vt = frameBytes.find('\x0b');
    std::string_view payload =
        vt == std::string_view::npos ? frameBytes : frameBytes.substr(vt + 1);
    size_t end = fs + 1;
    if (bytes.size() > end && bytes[end] == '\r') ++end;
    Outcome outcome = Classify(payload, m.ControlID);
    if (enhanced != nullptr) {
      // Before the verdict: this message's commit ACK, said once or more, and the late
      // application ACKs of earlier messages on this connection, each passed over once.
      bool passOver = false;
      if (outcome.Status == Status::CommitAccepted) {
        if (committedEnd == 0) result.Outcome = outcome;
        passOver = true;
      } else if (outcome.Desynced && isApplicationCode(outcome.Code)) {
        Ack ack = ParseAck(payload);
        auto owed = std::find(enhanced->owed.begin(), enhanced->owed.end(), ack.ControlID);
        if (owed != enhanced->owed.end()) {
          enhanced->owed.erase(owed);
          result.Skipped.push_back(outcome.Code + " for " + ack.ControlID);
          passOver = true;
        }
      }
      if (passOver) {
        if (outcome.Status == Status::CommitAccepted) committedEnd = end;
        // The next frame's bytes start here; a CR of this one's end that comes later stands
        // before the next VT, outside the payload.
        from = end;
        searched = end;
        continue;
      }
    }
    result.Latency = clock.Now() - written;
    result.Raw = std::string(bytes.substr(0, end));
    result.Outcome = std::move(outcome);
    return result;
  }
}

Nanos intervalFor(double rate) {
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  double ns = 1e9 / rate;
  if (!(ns < kLimit)) return Nanos::max();  // also a rate of 0 and NaN: never due again
  if (ns < -kLimit) return Nanos::min();
  return Nanos(static_cast<int64_t>(ns));
}

TimePoint dueTime(TimePoint start, Nanos interval, int64_t i) {
  int64_t offset;
  if (__builtin_mul_overflow(interval.count(), i, &offset)) {
    return (interval.count() > 0) == (i > 0) ? TimePoint::max() : TimePoint::min();
  }
  return platform::AddSaturating(start, Nanos(offset));
}

namespace {

// Makes `r` the NotSent result of `m` with the given text, reusing the room its texts have.
void setNotSent(Result& r, const MessageRef& m, std::string_view text) {
  r.Index = m.Index;
  r.ControlID.assign(m.ControlID);
  r.Outcome.Status = Status::NotSent;
  r.Outcome.Code.clear();
  if (r.Outcome.Text != text) r.Outcome.Text.assign(text);
  r.Outcome.Err.clear();
  r.Outcome.Desynced = false;
  r.Raw.clear();
  r.Skipped.clear();
  r.OriginalID.assign(m.OriginalID);
  r.Offset = m.Offset;
  r.Conn = 0;
  r.Bytes = 0;
  r.Latency = Nanos(-1);
}

// Gives every message left in `feed` its "not sent" result with `text`, in order. The rest of
// the input is split on a second thread while this one reports, so that the lines owed after
// a stop go out at the speed of the one or the other, not of both in turn. The splitting
// thread keeps at most a few thousand messages ahead.
void reportRestNotSent(MessageFeed& feed, std::string_view text,
                       const std::function<void(const Result&)>& onResult) {
  struct Batch {
    std::vector<int64_t> index;
    std::string ids;           // the control IDs one after the other
    std::vector<size_t> ends;  // where each ends in `ids`
    std::vector<int64_t> offsets;
    std::string originals;             // the original IDs one after the other
    std::vector<size_t> originalEnds;  // where each ends in `originals`
    bool last = false;
  };
  constexpr size_t kBatchSize = 4096;
  constexpr size_t kBatchesAhead = 4;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Batch> ready;
  bool abandoned = false;  // the reporting side has stopped taking
  std::exception_ptr failure;

  std::thread splitter([&] {
    try {
      Batch b;
      MessageRef m;
      for (;;) {
        bool more = feed.Next(m);
        if (more) {
          b.index.push_back(m.Index);
          b.ids.append(m.ControlID);
          b.ends.push_back(b.ids.size());
          b.offsets.push_back(m.Offset);
          b.originals.append(m.OriginalID);
          b.originalEnds.push_back(b.originals.size());
          if (b.index.size() < kBatchSize) continue;
        }
        b.last = !more;
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return ready.size() < kBatchesAhead || abandoned; });
        if (abandoned) return;
        ready.push_back(std::move(b));
        cv.notify_all();
        if (!more) return;
        b = Batch{};
      }
    } catch (...) {
      std::lock_guard lock(mu);
      failure = std::current_exception();
      Batch end;
      end.last = true;
      ready.push_back(std::move(end));
      cv.notify_all();
    }
  });
  // However reporting ends (a result line that cannot be made throws), the splitting thread
  // is told and joined before the batches it writes to go away.
  struct Join {
    std::thread& t;
    std::mutex& mu;
    std::condition_variable& cv;
    bool& abandoned;
    ~Join() {
      {
        std::lock_guard lock(mu);
        abandoned = true;
      }
      cv.notify_all();
      t.join();
    }
  } join{splitter, mu, cv, abandoned};

  Result r;
  r.Outcome.Status = Status::NotSent;
  r.Outcome.Text.assign(text);
  for (bool last = false; !last;) {
    Batch b;
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return !ready.empty(); });
      b = std::move(ready.front());
      ready.pop_front();
      cv.notify_all();
    }
    last = b.last;
    size_t from = 0;
    size_t originalFrom = 0;
    for (size_t i = 0; i < b.index.size(); i++) {
      r.Index = b.index[i];
      r.ControlID.assign(b.ids, from, b.ends[i] - from);
      from = b.ends[i];
      r.Offset = b.offsets[i];
      r.OriginalID.assign(b.originals, originalFrom, b.originalEnds[i] - originalFrom);
      originalFrom = b.originalEnds[i];
      onResult(r);
    }
  }
  std::exception_ptr failed;
  {
    std::lock_guard lock(mu);
    failed = failure;
  }
  if (failed) std::rethrow_exception(failed);
}

// The messages of a list.
class ListFeed : public MessageFeed {
 public:
  explicit ListFeed(const std::vector<Message>& messages) : messages_(messages) {}
  bool Next(MessageRef& m) override {
    if (next_ == messages_.size()) return false;
    const Message& msg = messages_[next_++];
    m = MessageRef{.Index = msg.Index, .ControlID = msg.ControlID, .Message = msg.Message};
    return true;
  }

 private:
  const std::vector<Message>& messages_;
  size_t next_ = 0;
};

}  // namespace

void sendEach(MessageFeed& feed, const Target& target,
              const std::function<void(const Result&)>& onResult, const SendEnv& env) {
  MessageRef m;
  if (!feed.Next(m)) return;
  const TimePoint start = env.clock->Now();
  const Nanos interval = intervalFor(target.Rate);
  // The same text for every message after the third failed connect in a row.
  const std::string gaveUp = platform::Sprintf("not sent: %d connection failures in a row", 3);
  std::unique_ptr<Conn> conn;
  int64_t connections = 0;  // opened so far
  EnhancedConn enhanced;    // of the connection open
  int failures = 0;
  auto stopped = [&env] { return env.stopped && env.stopped(); };
  const std::string notSentStopped = std::string("not sent: ") + kInterrupted;
  Result result;      // reused, so that a message that is not sent allocates nothing
  std::string frame;  // reused for every frame written

  bool textsWanted = true;
  for (int64_t i = 0;; ++i) {
    if (stopped()) {
      if (textsWanted) {
        feed.TextsNoLongerNeeded();
        textsWanted = false;
      }
      setNotSent(result, m, notSentStopped);
    } else if (failures >= 3) {
      setNotSent(result, m, gaveUp);
    } else {
      if (env.beforeWait) env.beforeWait();
      TimePoint due = dueTime(start, interval, i);
      if (env.clock->Now() < due) env.sleepUntil(due);
      // A failed connect counts toward the three in a row; so does a session that the
      // receiver refused right after its handshake.
      auto connectFailed = [&] {
        ++failures;
        if (failures == 3 && textsWanted) {
          feed.TextsNoLongerNeeded();
          textsWanted = false;
        }
      };
      int failuresBefore = failures;
      if (!conn && !stopped()) {
        ErrorOr<std::unique_ptr<Conn>> dialed = env.dial();
        if (dialed) {
          conn = std::move(*dialed);
          conn->SetClock(*env.clock);
          connections++;
          enhanced = EnhancedConn{};
          failures = 0;
        } else if (!stopped()) {
          setNotSent(result, m, "not sent: " + dialed.error().text());
          connectFailed();
        }
      }
      if (stopped()) {
        // Nothing of this message has been written.
        setNotSent(result, m, notSentStopped);
      } else if (conn) {
        result = exchange(*conn, m, frame, target.Timeout, target.Enhanced ? &enhanced : nullptr);
        result.Conn = connections;
        // A write or read cut short by the stop: the frame may have gone out, the ACK was not
        // judged. A judged ACK (Raw set) keeps its verdict.
        if (result.Outcome.Status == Status::Uncertain && result.Raw.empty() && stopped()) {
          result.Outcome = uncertain(kInterrupted);
        }
        // A TLS receiver that refuses the session (in TLS 1.3, after the client's handshake is
        // done) sends its alert before reading anything: the message never reached it.
        std::optional<platform::TlsAlert> alert;
        if (result.Outcome.Status == Status::Uncertain && result.Raw.empty()) {
          alert = platform::PeerAlert(*conn);
        }
        if (alert && alert->refused) {
          setNotSent(result, m, "not sent: the receiver refused the TLS session: " + alert->name);
          failures = failuresBefore;
          connectFailed();
          if (env.refused) env.refused(*alert);
        }
        // A judged answer keeps the connection, and so does a commit ACK whose application
        // ACK is late: what comes on the connection is still known.
        const bool answered = result.Outcome.Status == Status::Accepted ||
                              result.Outcome.Status == Status::CommitAccepted ||
                              result.Outcome.Status == Status::Negative;
        if (!answered && !(target.Enhanced && enhanced.awaiting)) {
          conn->Close();
          conn.reset();
        }
      }
    }
    onResult(result);
    if (stopped()) {
      // Every message left is owed its line, and nothing more of it will be written.
      if (textsWanted) {
        feed.TextsNoLongerNeeded();
        textsWanted = false;
      }
      reportRestNotSent(feed, notSentStopped, onResult);
      break;
    }
    if (!feed.Next(m)) break;
  }
  if (conn) conn->Close();
}

std::vector<Result> sendAllWith(const std::vector<Message>& messages, const Target& target,
                                const std::function<void(const Result&)>& onResult,
                                const SendEnv& env) {
  std::vector<Result> results;
  results.reserve(messages.size());
  ListFeed feed(messages);
  sendEach(
      feed, target,
      [&](const Result& r) {
        results.push_back(r);
        if (onResult) onResult(results.back());
      },
      env);
  return results;
}

SendEnv realSendEnv(const Target& target, const platform::StopSignals* stop,
                    const platform::Clock& clock) {
  return SendEnv{
      .dial = [&target, stop, &clock] { return target.dial(stop, clock); },
      .clock = &clock,
      .sleepUntil = [stop, &clock](TimePoint t) { platform::SleepUntil(t, stop, clock); },
      .stopped = [stop] { return stop != nullptr && stop->Stopped(); },
  };
}

std::vector<Result> SendAll(const std::vector<Message>& messages, const Target& target,
                            std::function<void(const Result&)> onResult,
                            platform::StopSignals* stop) {
  // Messages may reach the listener from here on: a stop signal must leave their report.
  if (stop != nullptr) stop->Hold();
  return sendAllWith(messages, target, onResult, realSendEnv(target, stop));
}

}  // namespace trellan
