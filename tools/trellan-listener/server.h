#pragma once

// The server loop: one thread, an epoll poller over non-blocking connections. Each connection
// has a bounded input (its frame reader) and a queue of replies that go out in the order the
// frames came, each when it is due. Time comes from one clock seam, so delays, idle limits and
// the stop are tested on a fake clock.

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <ostream>
#include <queue>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/conn.h"
#include "platform/error.h"
#include "platform/hl7.h"
#include "platform/server.h"
#include "platform/stop_signals.h"
#include "platform/text.h"
#include "platform/tls_server.h"
#include "tools/trellan-listener/ack.h"
#include "tools/trellan-listener/capture.h"
#include "tools/trellan-listener/rules.h"

namespace listener {

using platform::Nanos;
using platform::TimePoint;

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
  bool timestamps = false;  // each line on standard output starts with the UTC time
  size_t maxFrame = 16 << 20;
  Nanos idle{0};  // 0: never
  int64_t maxConns = 1024;
  platform::TlsServerConfigPtr tls;  // null: plain TCP
  Capture* capture = nullptr;        // null: nothing saved
};

// The clocks: `now` for delays and limits, `wall` for MSH-7 and the control IDs.
struct ServerEnv {
  std::function<TimePoint()> now;
  std::function<std::chrono::system_clock::time_point()> wall;
  static ServerEnv Real();
};

// What happened during the run, for the summary.
struct Counts {
  int64_t messages = 0;  // frames answered or not, HL7 or not
  int64_t connections = 0;
  std::array<int64_t, 6> codes{};  // per code, in the order of kAckCodes
  int64_t noAck = 0;               // none, close, and acknowledgements received
  int64_t notHL7 = 0;
  int64_t limitCloses = 0;
  uint64_t discarded = 0;  // bytes outside frames
  int64_t saveFailures = 0;
};

class Server {
 public:
  // Listens and makes the loop. `out` gets the lines of the messages, `err` the diagnostics.
  // `stop`, when given, stops the loop when one of its signals arrives. Error: "cannot listen
  // on %s: %v" and the poller's own.
  static platform::ErrorOr<std::unique_ptr<Server>> Start(ServerConfig config, ServerEnv env,
                                                           std::ostream& out, std::ostream& err,
                                                           platform::StopSignals* stop = nullptr);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int64_t port() const { return port_; }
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

  const Counts& counts() const { return counts_; }
  // "%d messages on %d connections: AA 3, AE 1, -- 2; %d not HL7; %d bytes outside frames;
  // %d closed for a limit", with "message", "connection" and "byte" for a count of one
  std::string Summary() const;
  int64_t openConnections() const { return static_cast<int64_t>(conns_.size()); }

 private:
  struct Reply {
    TimePoint due;
    std::string bytes;
    bool close = false;  // close the connection once this point is reached
  };
  struct Connection {
    uint64_t id = 0;
    std::unique_ptr<platform::ServerConn> conn;
    platform::FrameReader reader;
    std::deque<Reply> replies;  // not yet due, in order
    std::string out;            // due and not yet written
    size_t outPos = 0;
    TimePoint lastInput;
    bool readDone = false;    // nothing more is read (end of stream, close, stop, limit)
    bool closeAfter = false;  // close once `out` is written
    bool paused = false;      // too much unwritten output: reading waits
    bool watched = false, watchRead = false, watchWrite = false;
    explicit Connection(size_t maxFrame) : reader(maxFrame) {}
  };
  // One received frame on its way to its line and its replies.
  struct Item {
    std::string msh;
    std::string controlID;
    std::string type;
    bool isMessage = false;
    bool isAck = false;
    bool unusable = false;  // encoding characters that are letters or digits
    Decision decision;
    std::string visible;
  };

  Server(ServerConfig config, ServerEnv env, std::ostream& out, std::ostream& err);
  void acceptSome();
  void onEvent(Connection& c, bool readable, bool writable);
  void readSome(Connection& c);
  void takeBytes(Connection& c, std::string_view data);
  void answer(Connection& c, std::vector<Item>& items);
  void queue(Connection& c, std::string bytes, bool close, TimePoint due);
  // Writes what is due; false when the connection is gone (closed by this call).
  bool flush(Connection& c);
  void updateWatch(Connection& c);
  void close(uint64_t id);
  void fireTimers(TimePoint now);
  void finishStopIfDone();
  std::string line(const Item& item, std::string_view code, const Connection& c) const;
  void countCode(std::string_view code);

  ServerConfig config_;
  ServerEnv env_;
  std::ostream& out_;
  std::ostream& err_;
  std::unique_ptr<platform::Poller> poller_;
  std::unique_ptr<platform::ListenSocket> listen_;
  platform::StopSignals* stop_ = nullptr;
  int64_t port_ = 0;
  bool accepting_ = false;
  std::unordered_map<uint64_t, std::unique_ptr<Connection>> conns_;
  uint64_t nextID_ = 2;  // 0 is the listening socket, 1 the stop signals
  struct Timer {
    TimePoint due;
    uint64_t id = 0;
    bool idle = false;  // the idle limit, else the head of the reply queue
    bool operator>(const Timer& o) const { return due > o.due; }
  };
  std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timers_;
  AckIDs ids_;
  Counts counts_;
  bool stopping_ = false;
  TimePoint stopBy_;
  std::vector<char> buf_;
  std::vector<platform::PollEvent> events_;
  std::vector<Item> items_;
  bool printed_ = false;
  bool stopWanted_ = false;       // a signal or -count: stop at the end of the round
  std::vector<uint64_t> resumed_;  // connections that may read again
};

}  // namespace listener
