#pragma once

// The server loop: one thread, an epoll poller over non-blocking connections. Each connection
// has a bounded input (its frame reader) and a queue of replies that go out in the order the
// frames came, each when it is due. A connection's turn in a round is bounded (one read, a
// number of frames), so a flood never starves the others, a newcomer or the stop. The loop
// never waits on its own output: result lines that standard output cannot take yet hold back
// reading, and diagnostics that standard error cannot take are dropped and counted. Time comes
// from one clock seam, so delays, idle limits and the stop are tested on a fake clock. What to
// answer, record and count is the responder's (responder.h): the loop hands it the frames it
// cuts from a connection and sends the replies it gets back.

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "hl7/frame.h"
#include "platform/conn.h"
#include "platform/error.h"
#include "platform/output.h"
#include "platform/serving.h"
#include "platform/stop_signals.h"
#include "platform/stream.h"
#include "platform/tcp.h"
#include "platform/text.h"
#include "platform/timers.h"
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

// The clocks: `now` for delays and limits, `wall` for MSH-7 and the control IDs.
struct ServerEnv {
  std::function<TimePoint()> now;
  std::function<std::chrono::system_clock::time_point()> wall;
  static ServerEnv Real();
};

// What happened during the run, for the summary: the responder's tallies and the loop's.
struct Counts : Tallies {
  int64_t connections = 0;
  int64_t limitCloses = 0;
  uint64_t discarded = 0;          // bytes outside frames
  int64_t diagnosticsDropped = 0;  // standard error could not take them
  int64_t linesLost = 0;           // result lines standard output had not taken by the end
};

class Server {
 public:
  // Listens and makes the loop. `out` gets the lines of the messages, `err` the diagnostics.
  // `stop`, when given, stops the loop when one of its signals arrives. Error: "cannot listen
  // on %s: %v" and the poller's own.
  static platform::ErrorOr<std::unique_ptr<Server>> Start(ServerConfig config, ServerEnv env,
                                                          platform::Output& out,
                                                          platform::Output& err,
                                                          platform::StopSignals* stop = nullptr);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int64_t port() const { return net_.port; }
  // "listening on HOST:PORT", with " (TLS)" under TLS.
  std::string ListeningLine() const;

  // One round: waits for the network at most `maxWait` (less when a reply, an idle limit or
  // the end of the stop falls due first), handles what arrived, then what fell due.
  void RunOnce(Nanos maxWait);
  // Stops accepting and reading, sends the replies already queued without their delay, and
  // closes each connection once its replies are out; at most one second later every
  // connection is closed.
  void Stop();
  // True once stopping is over: every connection closed.
  bool Finished() const;
  // Once finished: waits for the result lines to be written, at most until the end of the
  // stop's second, and counts those given up for the summary.
  void FinishOutput();

  Counts counts() const;
  // "%d messages on %d connections: AA 3, AE 1, -- 2; %d not HL7; %d bytes outside frames;
  // %d closed for a limit", then "; %d result lines lost" and "; %d diagnostics dropped" when
  // there are any, with "message", "connection", "byte", "line" and "diagnostic" for a count of one
  std::string Summary() const;
  int64_t openConnections() const { return static_cast<int64_t>(conns_.size()); }
  // Timers held, those of closed connections not yet swept included.
  size_t timersHeld() const { return timers_.size(); }
  // The most bytes of ACKs one connection holds for its peer (due or not).
  size_t mostUnwritten() const;

 private:
  struct Connection {
    uint64_t id = 0;
    std::unique_ptr<platform::Stream> conn;
    hl7::FrameReader reader;
    std::deque<Reply> replies;  // not yet due, in order
    size_t repliesBytes = 0;    // in `replies`
    std::string out;            // due and not yet written
    size_t outPos = 0;
    std::string held;  // read, not yet cut into frames: the rest of a turn's read
    size_t heldPos = 0;
    TimePoint lastInput;
    TimePoint outsideNoted;  // when bytes outside frames were last reported
    bool outsideNotedOnce = false;
    uint64_t lastTurn = 0;    // the round of its last turn
    bool ready = false;       // in ready_
    bool readDone = false;    // nothing more is read (end of stream, close, stop, limit)
    bool closeAfter = false;  // close once `out` is written
    bool paused = false;      // too much unwritten output: reading waits
    bool watched = false, watchRead = false, watchWrite = false;
    explicit Connection(size_t maxFrame) : reader(maxFrame) {}
  };
  Server(ServerConfig config, ServerEnv env, platform::Output& out, platform::Output& err);
  void acceptSome();
  void onEvent(Connection& c, bool readable, bool writable);
  // One turn: the bytes held from the last read, then reads, up to the turn's frames; the
  // connection's unwritten output is looked at every kFramesPerTurn frames.
  void serve(Connection& c);
  bool mayRead(const Connection& c) const;
  void markReady(Connection& c);
  // Cuts up to `maxFrames` frames from `data` and answers them; returns how many bytes it
  // used, and adds the frames to `frames`.
  size_t takeBytes(Connection& c, std::string_view data, int maxFrames, int& frames);
  void noteOutside(Connection& c, uint64_t bytes, std::string_view shown);
  void queue(Connection& c, std::string bytes, bool close, TimePoint due);
  // Writes what is due; false when the connection is gone (closed by this call).
  bool flush(Connection& c);
  void updateWatch(Connection& c);
  // Holds back reading while standard output has not taken the lines already made.
  void watchOutput();
  // Writes a diagnostic line to standard error, or counts it dropped when that cannot take it.
  void diagnose(const std::string& line);
  template <typename... Args>
  void diag(std::string_view format, const Args&... args);
  void close(uint64_t id);
  enum class TimerKind { kReply, kIdle, kHandshake };
  void addTimer(TimePoint due, uint64_t id, TimerKind kind);
  void fireTimers(TimePoint now);
  // Drops the timers of closed connections once they outnumber the open ones.
  void sweep();
  void finishStopIfDone();

  ServerConfig config_;
  ServerEnv env_;
  platform::Output& out_;
  platform::Output& err_;
  platform::Serving net_;  // the poller, the listening socket and the stop signals
  bool accepting_ = false;
  std::unordered_map<uint64_t, std::unique_ptr<Connection>> conns_;
  uint64_t nextID_ = 2;  // 0 is the listening socket, 1 the stop signals
  // The head of the reply queue, the idle limit, or the end of the time for a TLS handshake.
  platform::Timers<TimerKind> timers_;
  Responder responder_;
  Counts counts_;  // the loop's; the responder keeps its tallies
  bool stopping_ = false;
  TimePoint stopBy_;
  std::vector<char> buf_;
  std::vector<platform::PollEvent> events_;
  std::vector<Reply> replies_;  // the responder's answers to one connection's frames
  std::string lines_;           // result lines of this round, for `out_` at its end
  bool outputHeld_ = false;     // standard output is behind: nothing is read
  bool stopWanted_ = false;     // a signal or -count: stop at the end of the round
  uint64_t round_ = 0;
  int turnFrames_ = kFramesPerRound;  // this round's share per connection
  std::vector<uint64_t> ready_;       // connections to serve without waiting for the network
};

}  // namespace listener
