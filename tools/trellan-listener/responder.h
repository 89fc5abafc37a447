#pragma once

// The listener's answer to what its peers send, apart from the loop that carries it: for each
// frame, what to send back (an ACK, a refusal, nothing, or a close), when (after -delay), the
// frame kept in the capture before anything acknowledges it, the result line, and the tallies
// for the summary. Knows HL7 and no sockets: the loop hands it the frames it cut from a
// connection and the peer's name, and sends the replies it gets back; the time comes from the
// loop's clocks.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hl7/charset.h"
#include "platform/clock.h"
#include "platform/text.h"
#include "tools/trellan-listener/ack.h"
#include "tools/trellan-listener/capture.h"
#include "tools/trellan-listener/rules.h"

namespace listener {

using platform::MonoTime;
using platform::Nanos;
using platform::WallTime;

// How the listener answers: the server's configuration, which the run fills from the flags.
struct ResponderConfig {
  Action ack;        // the answer when no rule matches
  std::string text;  // MSA-3 of that answer
  std::vector<Rule> rules;
  Nanos delay{0};
  bool enhanced = false;
  int64_t count = 0;  // the run ends after this many frames; 0: never
  bool verbose = false;
  // The character set of the messages' text (-v and rules); null: as each declares it.
  std::optional<hl7::Charset> charset;
  bool timestamps = false;     // each result line starts with the UTC time
  Capture* capture = nullptr;  // null: nothing saved
};

// What the responder has answered, for the summary.
struct Tallies {
  int64_t messages = 0;            // frames answered or not, HL7 or not
  std::array<int64_t, 6> codes{};  // per code, in the order of kAckCodes
  int64_t noAck = 0;               // none, close, and acknowledgements received
  int64_t notHL7 = 0;
  int64_t saveFailures = 0;
};

// One thing to send a peer: bytes (a framed ACK), or with `close` the end of the connection
// once everything before it has gone out. Not sent before `due`.
struct Reply {
  MonoTime due;
  std::string bytes;
  bool close = false;
};

class Responder {
 public:
  // `now` is the loop's clock, from which the delays count; `wall` gives MSH-7, the control
  // IDs (counted from its time now) and the lines' times; `diagnose` takes each diagnostic, a
  // whole line for standard error.
  Responder(ResponderConfig config, std::function<MonoTime()> now, std::function<WallTime()> wall,
            std::function<void(const std::string&)> diagnose);

  // What a frame means for the reading of its connection and of the run.
  enum class Next {
    kGoOn,
    kReadNoMore,  // the answer closes the connection: nothing more is read from it
    kStopRun,     // -count is reached: nothing more is read from any connection
  };
  // Takes one frame's payload for the next Answer, into the capture too; counts it.
  Next Take(std::string_view payload);

  // Answers the frames taken since the last Answer, all from `peer`, in their order: keeps
  // them in the capture first (a frame that could not be kept is answered AE), then appends
  // their replies to `replies`, each due -delay after that, and their result lines to `lines`:
  // "CODE  MSH-10  MSH-9  PEER", CODE "--" when nothing was sent, the message after it with -v.
  void Answer(std::string_view peer, std::vector<Reply>& replies, std::string& lines);

  const Tallies& tallies() const { return tallies_; }

 private:
  // One frame taken, on its way to its line and its replies.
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
  std::string line(const Item& item, std::string_view code, std::string_view peer) const;
  void countCode(std::string_view code);

  ResponderConfig config_;
  std::function<MonoTime()> now_;
  std::function<WallTime()> wall_;
  std::function<void(const std::string&)> diagnose_;
  std::string fallbackText_;  // MSA-3 of the answer no rule decides
  AckIDs ids_;
  Tallies tallies_;
  std::vector<Item> items_;  // taken, not yet answered
};

// The answers in the summary: each code sent with its count in the order of kAckCodes, then
// "--" with the frames given no ACK ("AA 3, AE 1, -- 2"); or "nothing answered".
std::string CodesText(const Tallies& tallies);

}  // namespace listener
