/*
 * Turns the bytes of one connection into HL7 acknowledgements, result lines and running counts.
 * Intake::Take cuts frames from the data and passes each payload to Responder::Take, which
 * inspects it, adds it to the capture and picks a decision, leaving an item in items_. One
 * Responder::Answer call then flushes the capture and turns the waiting items into replies and
 * lines, in order. Replies carry a due time and are only appended to the caller's vector; nothing
 * is sent from here. Items hold no peer, so those of one connection must be answered before frames
 * of another are taken.
 */
#include "tools/trellan-listener/responder.h"

#include <algorithm>
#include <utility>

#include "hl7/frame.h"
#include "hl7/visible.h"
#include "platform/conn.h"

namespace listener {

using platform::Sprintf;

namespace {

constexpr std::string_view kNotHL7 = "not an HL7 message: no MSH segment with a field separator";
constexpr std::string_view kNotStored = "the message could not be stored";
constexpr std::string_view kUnusable =
    "not a usable HL7 message: the encoding characters (MSH-2) include a letter or digit";
// Bytes outside frames are said at most this often per connection, showing this many.
constexpr std::chrono::seconds kOutsideNoteEvery{1};
constexpr size_t kOutsideShown = 16;

}  // namespace

// The initializers rely on the order in which the class declares its members: fallbackText_ reads
// config_ and ids_ calls wall_, so both must stay declared after what they use.
Responder::Responder(ResponderConfig config, std::function<MonoTime()> now,
                     std::function<WallTime()> wall,
                     std::function<void(const std::string&)> diagnose)
    : config_(std::move(config)),
      now_(std::move(now)),
      wall_(std::move(wall)),
      diagnose_(std::move(diagnose)),
      fallbackText_(config_.text),
      ids_(wall_()) {
  if (fallbackText_.empty() && IsNegative(config_.ack.code)) {
    fallbackText_ = "-ack " + config_.ack.code;
  }
}

Responder::Next Responder::Take(std::string_view payload) {
  tallies_.messages++;
  FrameInfo info = Inspect(payload);
  Item& it = items_.emplace_back();
  it.isMessage = info.isMessage;
  it.isAck = info.isAck;
  it.unusable = info.unusable;
  it.msh = info.msh;
  it.controlID = platform::Trim(info.controlID);
  it.type = info.type;
  // Every payload goes in, even acknowledgements and data that is not HL7. Answer flushes it
  // before any reply is made.
  if (config_.capture != nullptr) config_.capture->Add(payload);
  if (config_.verbose)
    it.visible = hl7::Visible(hl7::Frame(hl7::ShownUTF8(payload, config_.charset)));
  Next next = Next::kGoOn;
  // Answer reads the decision only under these same three conditions, so the two places must
  // change together.
  if (it.isMessage && !it.isAck && !it.unusable) {
    it.decision = Decide(config_.rules, payload, config_.ack, fallbackText_,
                         config_.charset ? &*config_.charset : nullptr);
    if (it.decision.action.kind == Action::Kind::kClose) next = Next::kReadNoMore;
  }
  // Replaces a kReadNoMore set just above. The close is not lost, since it stays in the item's
  // decision and Intake stops reading on kStopRun too. With a count of 3, the third frame stops
  // the run whatever it held.
  if (config_.count > 0 && tallies_.messages >= config_.count) next = Next::kStopRun;
  return next;
}

void Responder::Answer(std::string_view peer, std::vector<Reply>& replies, std::string& lines) {
  if (items_.empty()) return;
  bool stored = true;
  if (config_.capture != nullptr && !config_.capture->empty()) {
    // Written and checked to be in the file at the path before anything is acknowledged.
    Capture::Flushed f = config_.capture->Flush();
    if (f.reopened) {
      diagnose_(
          Sprintf("trellan-listener: the -save file %s was removed or replaced; saving goes on "
                  "in the file now at that path\n",
                  config_.capture->path()));
    }
    if (f.err) {
      // One flush covers the whole batch, so a failure turns every usable message in it to AE.
      // Refusals stay AR and acknowledgements still get no reply.
      stored = false;
      diagnose_(
          Sprintf("trellan-listener: cannot save to the -save file: %v; answering AE\n", f.err));
    }
  }
  // Taken after the flush, so time spent saving does not eat into the delay. The addition
  // saturates, so a huge delay cannot wrap round to a time in the past.
  const MonoTime due = platform::AddSaturating(now_(), config_.delay);
  const std::string timestamp = Timestamp(wall_());
  auto send = [&](std::string ack) {
    replies.push_back(Reply{.due = due, .bytes = hl7::Frame(ack)});
  };
  for (const Item& it : items_) {
    std::string_view code = "--";
    if (!it.isMessage) {
      code = "AR";
      tallies_.notHL7++;
      send(BuildRefusal(kNotHL7, ids_.Next(), timestamp));
    } else if (it.isAck) {
      // An acknowledgement is never acknowledged: peers that answer every ACK would
      // ping-pong with us forever.
    } else if (it.unusable) {
      code = "AR";
      tallies_.notHL7++;
      send(BuildUnusableRefusal(it.msh, kUnusable, ids_.Next(), timestamp));
    } else if (!stored) {
      code = "AE";
      tallies_.saveFailures++;
      send(BuildAck(it.msh, "AE", kNotStored, ids_.Next(), timestamp));
    } else {
      if (config_.enhanced) {
        send(BuildAck(it.msh, "CA", "", ids_.Next(), timestamp));
        // Counted here because the call after the branches sees only the final code. A message
        // answered CA and then AA adds two to the codes but one to messages.
        countCode("CA");
      }
      const Action& a = it.decision.action;
      if (a.kind == Action::Kind::kAck) {
        code = a.code;
        send(BuildAck(it.msh, a.code, it.decision.text, ids_.Next(), timestamp));
      } else if (a.kind == Action::Kind::kClose) {
        // Intake takes no frame after a close, so this is the last reply of its batch.
        replies.push_back(Reply{.due = due, .close = true});
      }
    }
    countCode(code);
    lines += line(it, code, peer);
  }
  items_.clear();
}

std::string Responder::line(const Item& it, std::string_view code, std::string_view peer) const {
  std::string type = it.isMessage ? it.type : std::string("not HL7");
  // Everything but the code came off the wire: it must not drive the terminal.
  std::string l = hl7::NameControls(Sprintf("%-4s%s  %s  %s", code, it.controlID, type, peer));
  // Added after NameControls has run, so that it stays a real line end.
  l += '\n';
  l += it.visible;
  if (!config_.timestamps) return l;
  // Every line, those of the message shown by -v too, so that each stands on its own.
  const std::string stamp = LineTime(wall_()) + ' ';
  std::string stamped;
  stamped.reserve(l.size() + stamp.size() * 2);
  platform::AppendPrefixedLines(stamped, l, stamp);
  return stamped;
}

void Responder::countCode(std::string_view code) {
  for (size_t i = 0; i < std::size(kAckCodes); i++) {
    if (kAckCodes[i] == code) {
      tallies_.codes[i]++;
      return;
    }
  }
  // Reached by "--" and by any code that is not in kAckCodes.
  tallies_.noAck++;
}

Intake::Taken Intake::Take(Responder& responder, std::string_view data, int maxFrames,
                           size_t maxFrame, std::string_view peer, std::vector<Reply>& replies,
                           std::string& lines) {
  Taken t;
  const size_t size = data.size();
  // The reader's count runs for the whole connection, so the difference gives what this call
  // dropped.
  const uint64_t discardedBefore = reader_.discarded();
  std::string_view firstDropped;
  std::string_view payload;
  for (int taken = 0; taken < maxFrames && !t.readNoMore && !t.stopRun; taken++) {
    hl7::FrameReader::Next next = reader_.Read(data, payload);
    // Checked before the breaks below, so bytes dropped without a complete frame after them are
    // still noted.
    if (firstDropped.empty()) firstDropped = reader_.dropped();
    if (next == hl7::FrameReader::Next::kNeedMore) break;
    if (next == hl7::FrameReader::Next::kTooLong) {
      t.tooLong = true;
      // Leaves the loop, not the function: frames cut before the long one are still answered.
      break;
    }
    t.frames++;
    switch (responder.Take(payload)) {
      case Responder::Next::kGoOn:
        break;
      case Responder::Next::kReadNoMore:
        t.readNoMore = true;
        // Leaves only the switch; the loop ends because its condition tests readNoMore.
        break;
      case Responder::Next::kStopRun:
        t.readNoMore = true;
        t.stopRun = true;
        break;
    }
  }
  responder.Answer(peer, replies, lines);
  noteOutside(responder, reader_.discarded() - discardedBefore, firstDropped, peer);
  if (t.tooLong) {
    responder.diagnose_(Sprintf(
        "trellan-listener: %s: a frame longer than -max-frame (%d bytes); connection closed\n",
        peer, static_cast<int64_t>(maxFrame)));
  }
  // Read shortens data as it consumes it. If 100 bytes came in and 30 are left, 70 were used.
  t.used = size - data.size();
  return t;
}

void Intake::noteOutside(Responder& responder, uint64_t bytes, std::string_view shown,
                         std::string_view peer) {
  if (bytes == 0) return;
  const MonoTime now = responder.now_();
  // The test for min() comes first because subtracting it from a positive time would overflow.
  // Bytes that fall inside the interval are not carried into the next note, though discarded()
  // still counts them.
  if (outsideNoted_ != MonoTime::min() && now - outsideNoted_ < kOutsideNoteEvery) return;
  outsideNoted_ = now;
  size_t cut = std::min(shown.size(), kOutsideShown);
  // Not in the middle of a UTF-8 character.
  for (int back = 0; back < 3 && cut > 0 && cut < shown.size() &&
                     (static_cast<unsigned char>(shown[cut]) & 0xC0) == 0x80;
       back++) {
    // shown[cut] is the first byte left out. If a three-byte character fills bytes 15 to 17, byte
    // 16 is a continuation byte, so cut drops from 16 to 15 and the whole character is left out.
    cut--;
  }
  responder.diagnose_(Sprintf("trellan-listener: %s: %d bytes outside frames: %s%s\n", peer,
                              static_cast<int64_t>(bytes), hl7::NameControls(shown.substr(0, cut)),
                              bytes > cut ? "\u2026" : ""));
}

std::string CodesText(const Tallies& tallies) {
  std::string codes;
  for (size_t i = 0; i < std::size(kAckCodes); i++) {
    if (tallies.codes[i] == 0) continue;
    if (!codes.empty()) codes += ", ";
    codes += Sprintf("%s %d", kAckCodes[i], tallies.codes[i]);
  }
  if (tallies.noAck > 0) {
    if (!codes.empty()) codes += ", ";
    codes += Sprintf("-- %d", tallies.noAck);
  }
  // Frames without an ACK count as "--", so this is reached only when no frame has been counted at
  // all.
  if (codes.empty()) codes = "nothing answered";
  return codes;
}

}  // namespace listener
