#pragma once

// The listener on the event loop (platform/event_loop.h): each connection has a bounded input
// (its intake, which cuts frames) and a queue of replies that go out in the order the frames
// came, each when it is due. A connection's turn in a round is bounded (one read, a number of
// frames), so a flood never starves the others, a newcomer or the stop. The loop never waits on
// its own output: result lines that standard output cannot take yet hold back reading, and
// diagnostics that standard error cannot take are dropped and counted. Time comes from one
// clock seam, so delays, idle limits and the stop are tested on a fake clock. What to answer,
// record and count is the responder's (responder.h): the intake hands it the frames it cuts
// from a connection, and the server sends the replies it gets back.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/error.h"
#include "platform/event_loop.h"
#include "platform/output.h"
#include "platform/stop_signals.h"
#include "platform/stream.h"
#include "platform/tls.h"
#include "tools/trellan-listener/capture.h"
#include "tools/trellan-listener/responder.h"
#include "tools/trellan-listener/rules.h"

namespace listener {

using platform::Nanos;
using platform::TimePoint;

// A connection's ACKs not yet taken by its peer, past which it is not read.
inline constexpr size_t kMaxUnwritten = 1 << 20;
// Frames one round answers in all, shared between the connections with something to read,
// but at least kFramesPerTurn each: floods on many connections leave every other one, a
// newcomer and the stop a turn soon, while a lone busy connection goes on in long turns.
inline constexpr int kFramesPerRound = 4096;
inline constexpr int kFramesPerTurn = 64;

// What the loop needs to know; the run fills it from the flags.
struct ServerConfig {
  std::string host = "127.0.0.1";
  int64_t port = 2575;  // 0: a free port
  Action ack;           // the answer when no rule matches
  std::string text;     // MSA-3 of that answer
  std::vector<Rule> rules;
  Nanos delay{0};
  bool enhanced = false;
  int64_t count = 0;  // stop after this many frames; 0: never
  bool verbose = false;
  std::optional<hl7::Charset> charset;  // the text's character set; null: as declared
  bool timestamps = false;              // each line on standard output starts with the UTC time
  size_t maxFrame = 16 << 20;
  Nanos idle{0};  // 0: never
  int64_t maxConns = 1024;
  Nanos handshake = std::chrono::seconds(10);  // a TLS handshake not done by then is closed
  platform::TlsServerConfigPtr tls;            // null: plain TCP
  Capture* capture = nullptr;                  // null: nothing saved
};

// What happened during the run, for the summary: the responder's tallies and the loop's.
struct Counts : Tallies {
  int64_t connections = 0;
  int64_t limitCloses = 0;
  uint64_t discarded = 0;          // bytes outside frames
  int64_t diagnosticsDropped = 0;  // standard error could not take them
  int64_t linesLost = 0;           // result lines standard output had not taken by the end
};

class Server final : private platform::LoopHandler {
 public:
  // Listens and makes the loop. `out` gets the lines of the messages, `err` the diagnostics.
  // `stop`, when given, stops the loop when one of its signals arrives. `clock` gives the time
  // of delays and limits, and the wall time of MSH-7 and the control IDs. Error: "cannot
  // listen on %s: %v" and the poller's own.
  static platform::ErrorOr<std::unique_ptr<Server>> Start(ServerConfig config,
                                                          const platform::Clock& clock,
                                                          platform::Output& out,
                                                          platform::Output& err,
                                                          platform::StopSignals* stop = nullptr);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int64_t port() const { return loop_->port(); }
  // "listening on HOST:PORT", with " (TLS)" under TLS.
  std::string ListeningLine() const { return loop_->ListeningLine(); }

  // One round: waits for the network at most `maxWait` (less when a reply, an idle limit or
  // the end of the stop falls due first), handles what arrived, then what fell due.
  void RunOnce(Nanos maxWait) { loop_->RunOnce(maxWait); }
  // Stops accepting and reading, sends the replies already queued without their delay, and
  // closes each connection once its replies are out; at most one second later every
  // connection is closed.
  void Stop() { loop_->Stop(); }
  // True once stopping is over: every connection closed.
  bool Finished() const { return loop_->Finished(); }
  // Once finished: waits for the result lines to be written, at most until the end of the
  // stop's second, and counts those given up for the summary.
  void FinishOutput() { loop_->FinishOutput(); }

  Counts counts() const;
  // "%d messages on %d connections: AA 3, AE 1, -- 2; %d not HL7; %d bytes outside frames;
  // %d closed for a limit", then "; %d result lines lost" and "; %d diagnostics dropped" when
  // there are any, with "message", "connection", "byte", "line" and "diagnostic" for a count of one
  std::string Summary() const;
  int64_t openConnections() const { return static_cast<int64_t>(loop_->size()); }
  // Timers held, those of closed connections not yet swept included.
  size_t timersHeld() const { return loop_->timersHeld(); }
  // The most bytes of ACKs one connection holds for its peer (due or not).
  size_t mostUnwritten() const;

 private:
  struct Connection : platform::LoopEntry {
    bool readDone = false;    // nothing more is read (end of stream, close, stop, limit)
    bool closeAfter = false;  // close once `out` is written
    bool paused = false;      // too much unwritten output: reading waits
    bool watched = false, watchRead = false, watchWrite = false;
    std::unique_ptr<platform::Stream> conn;
    Intake intake;
    std::deque<Reply> replies;  // not yet due, in order
    size_t repliesBytes = 0;    // in `replies`
    std::string out;            // due and not yet written
    size_t outPos = 0;
    std::string held;  // read, not yet cut into frames: the rest of a turn's read
    size_t heldPos = 0;
    TimePoint lastInput;
    explicit Connection(size_t maxFrame) : intake(maxFrame) {}
  };
  Server(ServerConfig config, const platform::Clock& clock);

  // The loop's handler.
  bool RoomForAnother() const override;
  void Accepted(std::unique_ptr<platform::Stream> conn) override;
  Nanos BeforeWait() override;
  void Woke(size_t busy) override;
  void StopSignal(std::string_view name) override;
  void Event(const platform::PollEvent& ev) override;
  void Timer(platform::LoopEntry& e, int kind, TimePoint now) override;
  void HandshakeDue(platform::LoopEntry& e) override;
  void Turn(platform::LoopEntry& e) override { serve(static_cast<Connection&>(e)); }
  void Stopping() override;
  void EndAtStop(platform::LoopEntry& e) override { close(e.id); }

  Connection* find(uint64_t id) const { return static_cast<Connection*>(loop_->Find(id)); }
  // One turn: the bytes held from the last read, then reads, up to the turn's frames; the
  // connection's unwritten output is looked at every kFramesPerTurn frames.
  void serve(Connection& c);
  bool mayRead(const Connection& c) const;
  // Cuts up to `maxFrames` frames from `data` and answers them; returns how many bytes it
  // used, and adds the frames to `frames`.
  size_t takeBytes(Connection& c, std::string_view data, int maxFrames, int& frames);
  void queue(Connection& c, std::string bytes, bool close, TimePoint due);
  // Writes what is due; false when the connection is gone (closed by this call).
  bool flush(Connection& c);
  void updateWatch(Connection& c);
  template <typename... Args>
  void diag(std::string_view format, const Args&... args) {
    loop_->report().Diag(format, args...);
  }
  void close(uint64_t id);
  enum TimerKind { kReply, kIdle };

  ServerConfig config_;
  const platform::Clock& clock_;
  std::unique_ptr<platform::EventLoop> loop_;
  Responder responder_;
  Counts counts_;  // the loop's; the responder keeps its tallies
  std::vector<char> buf_;
  std::vector<Reply> replies_;        // the responder's answers to one connection's frames
  uint64_t nextID_ = 2;               // 0 and 1 are the loop's tokens
  bool outputHeld_ = false;           // standard output is behind: nothing is read
  int turnFrames_ = kFramesPerRound;  // this round's share per connection
};

}  // namespace listener
