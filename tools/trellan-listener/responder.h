#pragma once

// The listener's answer to what its peers send, apart from the loop that carries it: for each
// frame, what to send back (an ACK, a refusal, nothing, or a close), when (after -delay), the
// frame kept in the capture before anything acknowledges it, the result line, and the tallies
// for the summary. Knows HL7 and no sockets: the loop hands it the frames it cut from a
// connection and the peer's name, and sends the replies it gets back; the time comes from the
// loop's clocks. A connection's intake (Intake) cuts its bytes into frames for the responder.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hl7/charset.h"
#include "hl7/frame.h"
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
  friend class Intake;  // says what it finds outside frames through the same diagnostics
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

// One connection's bytes on their way to the responder: cuts them into frames (each at most
// the payload limit), has the responder take and answer them, and says bytes outside frames
// (at most once a second, the first few of them shown with their control characters named).
class Intake {
 public:
  // `maxFrame`: the longest payload a frame may have, as Take is given it too.
  explicit Intake(size_t maxFrame) : reader_(maxFrame) {}

  // What one Take did.
  struct Taken {
    size_t used = 0;          // bytes of the data it took; the rest waits for the next Take
    int frames = 0;           // frames cut and answered
    bool readNoMore = false;  // an answer closes the connection: nothing more is read from it
    bool stopRun = false;     // -count is reached: nothing more is read from any connection
    // A frame longer than the limit (said): the connection is closed once its replies are out.
    bool tooLong = false;
  };
  // Cuts up to `maxFrames` frames from `data` (read from `peer`), has `responder` take them and
  // answer them, appending to `replies` and `lines` (Responder::Answer). `maxFrame` is the
  // intake's own, for the diagnostic of a frame past it.
  Taken Take(Responder& responder, std::string_view data, int maxFrames, size_t maxFrame,
             std::string_view peer, std::vector<Reply>& replies, std::string& lines);

  // Bytes dropped outside frames in all.
  uint64_t discarded() const { return reader_.discarded(); }

 private:
  void noteOutside(Responder& responder, uint64_t bytes, std::string_view shown,
                   std::string_view peer);

  hl7::FrameReader reader_;
  MonoTime outsideNoted_ = MonoTime::min();  // when bytes outside frames were last said; never
};

// The answers in the summary: each code sent with its count in the order of kAckCodes, then
// "--" with the frames given no ACK ("AA 3, AE 1, -- 2"); or "nothing answered".
std::string CodesText(const Tallies& tallies);

}  // namespace listener
