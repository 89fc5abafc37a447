#include "tools/trellan-listener/responder.h"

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

}  // namespace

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
  if (config_.capture != nullptr) config_.capture->Add(payload);
  if (config_.verbose)
    it.visible = hl7::Visible(hl7::Frame(hl7::ShownUTF8(payload, config_.charset)));
  Next next = Next::kGoOn;
  if (it.isMessage && !it.isAck && !it.unusable) {
    it.decision = Decide(config_.rules, payload, config_.ack, fallbackText_,
                         config_.charset ? &*config_.charset : nullptr);
    if (it.decision.action.kind == Action::Kind::kClose) next = Next::kReadNoMore;
  }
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
      stored = false;
      diagnose_(
          Sprintf("trellan-listener: cannot save to the -save file: %v; answering AE\n", f.err));
    }
  }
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
        countCode("CA");
      }
      const Action& a = it.decision.action;
      if (a.kind == Action::Kind::kAck) {
        code = a.code;
        send(BuildAck(it.msh, a.code, it.decision.text, ids_.Next(), timestamp));
      } else if (a.kind == Action::Kind::kClose) {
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
  tallies_.noAck++;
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
  if (codes.empty()) codes = "nothing answered";
  return codes;
}

}  // namespace listener
