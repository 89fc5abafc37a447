/*
 * Runs the whole tool: it reads two inputs of HL7 messages, pairs the messages by key, compares
 * each pair and reports the outcome. Blocks are taken in turn from the input that is behind; each
 * message gets its key and goes to the pairer, and a completed pair is compared and added to the
 * report at once. With -acks, messages first wait in a queue per input until their ACK comes, and
 * leave it in input order. What is still unpaired when both inputs have ended is reported as
 * missing or extra. The exit status is 0 for no findings, 1 for differences and 2 for errors.
 */
#include "tools/trellan-diff/main.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>

#include "hl7/blocks.h"
#include "hl7/charset.h"
#include "hl7/message.h"
#include "hl7/path.h"
#include "hl7/visible.h"
#include "platform/os.h"
#include "platform/text.h"
#include "tools/trellan-diff/pair.h"
#include "tools/trellan-diff/report.h"

namespace diff {

using platform::Error;
using platform::Errorf;
using platform::ErrorOr;
using platform::Fprintf;

namespace {

// The two inputs are the arguments after the flags; a third is unexpected.
constexpr platform::Command kCommand{.name = "trellan-diff", .arguments = 2};

// With -acks, a message waits this long for its ACK (messages, bytes) before it is paired
// without one: a capture holds the ACK a few messages after its message.
constexpr size_t kAckWaitMessages = 4096;
// 16 MiB for each input, counted over the waiting messages and the ACKs already attached to them.
constexpr size_t kAckWaitBytes = size_t{16} << 20;

// What pairs the messages: key paths, or the position (-key order).
struct Keys {
  // When set, `paths` stays empty and `names` holds the one entry "order". So `names.size()` is
  // the number of values in a key in both modes, and splitting a key relies on that.
  bool order = false;
  std::vector<hl7::Path> paths;
  std::vector<std::string> names;
};

ErrorOr<Keys> parseKeys(std::string_view text) {
  Keys keys;
  // "order" counts when it is the whole text; within a list it is read as a path like any other
  // piece.
  if (platform::Trim(text) == "order") {
    keys.order = true;
    keys.names = {"order"};
    return keys;
  }
  for (std::string_view piece : platform::SplitAll(text, ',')) {
    std::string_view name = platform::Trim(piece);
    ErrorOr<hl7::Path> path = hl7::ParsePath(name);
    if (!path) return platform::Fail(Errorf("-key %s: %v", name, path.error()));
    keys.paths.push_back(std::move(*path));
    keys.names.emplace_back(name);
  }
  return keys;
}

// "[TYPE:]PATH".
ErrorOr<Ignore> parseIgnore(std::string_view text) {
  Ignore ig;
  std::string_view pathText = text;
  // The first colon divides the text: "ADT^A08:PV1-44" gives the type ADT^A08 and the path PV1-44.
  // Without a colon the type stays empty, which means every type, so an empty type before a colon
  // is refused and not taken to mean that.
  if (size_t colon = text.find(':'); colon != std::string_view::npos) {
    ig.type = std::string(platform::Trim(text.substr(0, colon)));
    pathText = text.substr(colon + 1);
    if (ig.type.empty())
      return platform::Fail(Errorf("-ignore %s: the message type is empty", text));
  }
  ErrorOr<hl7::Path> path = hl7::ParsePath(platform::Trim(pathText));
  if (!path) return platform::Fail(Errorf("-ignore %s: %v", text, path.error()));
  // The path parser's mark for [*] has to become the comparison's own mark. Other indexes carry
  // over unchanged, including 0 for a part that was not written.
  ig.where = {.segment = path->segment,
              .occurrence = path->segmentIndex == hl7::kEvery ? Where::kAny : path->segmentIndex,
              .field = path->field,
              .repetition = path->repetition == hl7::kEvery ? Where::kAny : path->repetition,
              .component = path->component,
              .subcomponent = path->subcomponent};
  return ig;
}

// A key of several values has each written with its length, so that no value can run into
// the next; a key of one value is that value (short keys then fit in the string itself).
void appendKeyValue(std::string& key, std::string_view value, size_t values) {
  // The values "AB" and "C" become "2:AB1:C", while "A" and "BC" become "1:A2:BC"; joined without
  // lengths, both would be "ABC" and pair wrongly.
  if (values > 1) {
    key += std::to_string(value.size());
    key += ':';
  }
  key += value;
}

// Undoes appendKeyValue, so `values` must be the count the key was built with. A key of one value
// is returned whole, since it has no length prefix and may itself contain a colon.
std::vector<std::string> keyValues(std::string_view key, size_t values) {
  if (values <= 1) return {std::string(key)};
  std::vector<std::string> out;
  while (!key.empty()) {
    size_t colon = key.find(':');
    if (colon == std::string_view::npos) break;
    size_t n = 0;
    // appendKeyValue wrote these characters from a size, so they are decimal digits. For "2:AB1:C"
    // the length is 2, the value is "AB", and 1 + 1 + 2 = 4 characters are removed, leaving "1:C".
    for (char c : key.substr(0, colon)) n = n * 10 + static_cast<size_t>(c - '0');
    out.emplace_back(key.substr(colon + 1, n));
    // remove_prefix must not go past the end of the view, hence the limit to what is left.
    key.remove_prefix(std::min(key.size(), colon + 1 + n));
  }
  return out;
}

// One message as read, before the pairing takes it.
struct Read {
  // The block's number in the stream, not the count of messages that -key order uses.
  int64_t index = 0;
  std::string key;
  std::string type;
  // Must not change while the message waits, because release finds its entry in awaitingByID
  // through it.
  std::string controlID;
  std::string message;  // owned while it waits for its ACK
  Span at;
  bool hasAck = false;
  std::string ack;
  Span ackAt;
};

// One of the two inputs as the run reads it.
struct Input {
  Side side = Side::kBaseline;
  std::string path;
  std::unique_ptr<hl7::BlockStream> stream;
  // Next fills this same object again, so take has to be done with a block before advance is
  // called.
  hl7::StreamBlock block;  // the block at hand, while `have`
  bool have = false;
  // Counts parsed messages; ACKs and rejected blocks do not move it. With -key order this count is
  // the key.
  int64_t messages = 0;
  int readBackFd = -1;  // a regular file: its bytes are read again from here
  std::deque<Read> awaitingAck;
  // Lets awaitingByID refer to messages by a number that stays the same while the queue moves. The
  // place in the queue is the number less this one: with 10 here, message 12 is awaitingAck[2].
  uint64_t awaitingFront = 0;  // the number of awaitingAck's first, counted over the input
  // The numbers of the messages still without an ACK, by control ID, oldest first.
  std::unordered_map<std::string, std::deque<uint64_t>> awaitingByID;
  // Has to equal the sizes of all messages and attached ACKs in awaitingAck; it is 0 when the
  // queue is empty, which ends the release loop in take.
  size_t awaitingBytes = 0;

  // The read-back functions given to the pairer use this descriptor by number, so an Input must
  // live as long as the pairer may read from it.
  ~Input() {
    if (readBackFd >= 0) ::close(readBackFd);
  }
  std::string_view name() const { return stream->name(0); }
};

// Carries one run from the two inputs to the report. It keeps references to the options, the
// report and the error stream, so these must outlive it.
class Run {
 public:
  Run(const options& opts, Keys keys, CompareConfig compare, std::optional<hl7::Charset> charset,
      Report& report, std::ostream& errOut)
      : opts_(opts),
        keys_(std::move(keys)),
        compare_(std::move(compare)),
        charset_(charset),
        report_(report),
        errOut_(errOut) {}

  // Reads both inputs to their ends; an error ends the run with status 2.
  Error Go(Input (&inputs)[2], size_t heldLimit) {
    PairerConfig config{.heldLimit = heldLimit};
    for (Input& in : inputs) {
      config.names[static_cast<int>(in.side)] = std::string(in.name());
      // Without a descriptor the side gets no read-back function.
      if (in.readBackFd < 0) continue;
      int fd = in.readBackFd;
      std::string name(in.name());
      // Descriptor and name are captured by value, as both locals are gone after this turn of the
      // loop while the pairer keeps the function.
      config.readBack[static_cast<int>(in.side)] = [fd, name](Span s) -> ErrorOr<std::string> {
        ErrorOr<std::string> bytes = ReadSpan(fd, s);
        if (!bytes) return platform::Fail(Errorf("cannot read %s: %v", name, bytes.error()));
        return bytes;
      };
    }
    pairer_ = std::make_unique<Pairer>(std::move(config));

    // Brings the first block of each input to hand, since the choice below compares the offsets of
    // two blocks.
    for (Input& in : inputs) {
      if (Error err = advance(in)) return err;
    }
    while (inputs[0].have || inputs[1].have) {
      // The input that is behind goes on, so that two inputs in the same order pair at once.
      Input& in = !inputs[1].have                                    ? inputs[0]
                  : !inputs[0].have                                  ? inputs[1]
                  : inputs[0].block.Offset <= inputs[1].block.Offset ? inputs[0]
                                                                     : inputs[1];
      if (Error err = take(in)) return err;
      if (Error err = advance(in)) return err;
      // No further ACK can come from an ended input, so all messages still waiting go to the
      // pairing now, oldest first. Otherwise they would never be paired or reported.
      if (!in.have) {
        while (!in.awaitingAck.empty()) {
          if (Error err = release(in)) return err;
        }
      }
    }
    // Done after both inputs have ended, because until then a later message could still match one
    // that waits.
    for (Side side : {Side::kBaseline, Side::kCandidate}) {
      Error err = pairer_->ForEachWaiting(side, [&](const Unmatched& u) -> Error {
        Finding f{.verdict = side == Side::kBaseline ? Verdict::kMissing : Verdict::kExtra,
                  .keyValues = keyValues(u.key, keys_.names.size()),
                  .type = u.type};
        (side == Side::kBaseline ? f.baselineOffset : f.candidateOffset) = u.offset;
        return report_.Add(f);
      });
      if (err) return err;
    }
    return {};
  }

 private:
  Error advance(Input& in) {
    ErrorOr<bool> next = in.stream->Next(in.block);
    if (!next) return next.error();
    // False at the end of the input, which takes it out of the loop in Go.
    in.have = *next;
    return {};
  }

  // A character set given as an option wins over the one each message declares, on both sides.
  hl7::Charset charsetOf(const hl7::Message& m) const {
    return charset_ ? *charset_ : hl7::Charset::Declared(m);
  }

  // One block of an input: a message goes to the pairing (or waits for its ACK first), an ACK
  // finds its message, a refused block is named on standard error.
  Error take(Input& in) {
    const hl7::StreamBlock& b = in.block;
    // A rejected block is named and skipped without ending the run. It returns before the message
    // count goes up, so with -key order the next good message takes its position.
    if (b.Kind == hl7::BlockKind::kRefused) {
      Fprintf(errOut_, "trellan-diff: %s: #%d rejected: %s\n", in.name(), b.Index,
              hl7::NameControls(b.Reason));
      return {};
    }
    ErrorOr<hl7::Message> m = hl7::Message::Parse(b.Raw);
    if (!m) {
      Fprintf(errOut_, "trellan-diff: %s: #%d rejected: %v\n", in.name(), b.Index, m.error());
      return {};
    }
    const Span at{.offset = static_cast<int64_t>(b.Offset), .length = b.Raw.size()};
    if (b.Kind == hl7::BlockKind::kAck) return ack(in, *m, at);

    Read r{.index = b.Index, .at = at};
    const hl7::Charset cs = charsetOf(*m);
    // Comes after the ACK branch, so that ACKs between messages do not shift the positions of -key
    // order.
    ++in.messages;
    if (keys_.order) {
      // The third message gets the key "3", without a length, matching the single name "order".
      appendKeyValue(r.key, std::to_string(in.messages), 1);
    } else {
      // Each path adds one value, even an empty one, so the number of values in a key is the
      // number of paths. Several values of one path are trimmed and joined: "A " and "B" give
      // "A~B".
      for (const hl7::Path& p : keys_.paths) {
        std::vector<std::string> values = hl7::Values(*m, p, cs);
        std::string joined;
        for (size_t i = 0; i < values.size(); ++i) {
          if (i > 0) joined += '~';
          joined += platform::Trim(values[i]);
        }
        appendKeyValue(r.key, joined, keys_.paths.size());
      }
    }
    hl7::Part type = m->Field(m->Segment(0), 9);
    hl7::AppendShownText(r.type, *m, type, cs);
    r.type = std::string(platform::Trim(r.type));
    // There is no ACK to wait for, so the message is paired at once, without the copy that the
    // queue below needs.
    if (!opts_.acks) {
      Arrival a{.index = r.index,
                .key = std::move(r.key),
                .type = r.type,
                .message = b.Raw,
                .messageAt = at};
      return add(in.side, a);
    }
    r.controlID = std::string(b.ControlID);
    r.message = std::string(b.Raw);
    in.awaitingBytes += r.message.size();
    // Must come before the push: the front number plus the present size is the number the new
    // message will have. With front 10 and three messages waiting, it is 13.
    in.awaitingByID[r.controlID].push_back(in.awaitingFront + in.awaitingAck.size());
    in.awaitingAck.push_back(std::move(r));
    // A message larger than the byte limit on its own is released right after it was queued. The
    // loop cannot run on an empty queue, since both measures are then 0.
    while (in.awaitingAck.size() > kAckWaitMessages || in.awaitingBytes > kAckWaitBytes) {
      if (Error err = release(in)) return err;
    }
    return {};
  }

  // An ACK: the first message before it, still without one, that its MSA-2 names.
  Error ack(Input& in, const hl7::Message& m, Span at) {
    if (!opts_.acks) return {};
    hl7::Part msa = m.FindSegment("MSA");
    auto waiting = in.awaitingByID.find(std::string(platform::Trim(m.Field(msa, 2).raw)));
    // An ACK that names no waiting message is dropped. That happens to a second ACK for one
    // message, and to an ACK whose message has already left the queue.
    if (waiting != in.awaitingByID.end()) {
      // The number at the front belongs to the oldest message with this control ID that has no ACK
      // yet. Removing it means a later ACK with the same ID goes to the next such message and does
      // not replace this one.
      Read& r = in.awaitingAck[waiting->second.front() - in.awaitingFront];
      waiting->second.pop_front();
      if (waiting->second.empty()) in.awaitingByID.erase(waiting);
      r.hasAck = true;
      r.ack = std::string(m.bytes());
      r.ackAt = at;
      in.awaitingBytes += r.ack.size();
    }
    // Messages leave from the front, so that input order is kept. If the second has its ACK and
    // the first has not, both stay until the first gets one or a limit pushes it out.
    while (!in.awaitingAck.empty() && in.awaitingAck.front().hasAck) {
      if (Error err = release(in)) return err;
    }
    return {};
  }

  // The oldest message waiting for its ACK goes to the pairing, with it or without.
  Error release(Input& in) {
    // The queue must not be empty. Taking the front away and raising awaitingFront belong
    // together, or the numbers in awaitingByID would point at the wrong messages.
    Read r = std::move(in.awaitingAck.front());
    in.awaitingAck.pop_front();
    ++in.awaitingFront;
    in.awaitingBytes -= r.message.size() + r.ack.size();
    if (!r.hasAck) {  // it is the oldest without an ACK of its control ID: it stops waiting
      // The entry must exist: a number is removed when its ACK comes or here, and this message had
      // no ACK. Numbers were added in rising order, so the front one is this message's.
      auto waiting = in.awaitingByID.find(r.controlID);
      waiting->second.pop_front();
      if (waiting->second.empty()) in.awaitingByID.erase(waiting);
    }
    Arrival a{.index = r.index,
              .key = std::move(r.key),
              .type = r.type,
              .message = r.message,
              .messageAt = r.at,
              .hasAck = r.hasAck,
              .ack = r.ack,
              .ackAt = r.ackAt};
    return add(in.side, a);
  }

  Error add(Side side, const Arrival& a) {
    ErrorOr<std::optional<Pairer::Matched>> m = pairer_->Add(side, a);
    if (!m) return m.error();
    // No partner yet: the pairer holds the message until one arrives or the inputs end.
    if (!m->has_value()) return {};
    return compare(**m);
  }

  Error compare(const Pairer::Matched& m) {
    Finding f{.verdict = Verdict::kIdentical,
              .keyValues = keyValues(m.key, keys_.names.size()),
              .type = m.baseline.type,
              .baselineOffset = m.baseline.offset,
              .candidateOffset = m.candidate.offset};
    // Most pairs are the same bytes: nothing to parse.
    if (m.baseline.message() == m.candidate.message() &&
        (!opts_.acks ||
         (m.baseline.hasAck == m.candidate.hasAck && m.baseline.ack() == m.candidate.ack()))) {
      // Equal bytes cannot differ under any setting, so the pair is identical without parsing.
      // With -acks this also needs both ACKs to be equal or both absent.
      return report_.Add(f);
    }
    ErrorOr<hl7::Message> b = hl7::Message::Parse(m.baseline.message());
    ErrorOr<hl7::Message> c = hl7::Message::Parse(m.candidate.message());
    if (!b || !c) {  // read back changed under it
      return Error::New(
          "a message read back no longer parses: the input changed while it was read");
    }
    // Ignores that name a type are tested against the baseline's type, also where the candidate's
    // MSH-9 differs.
    f.differences = Compare(*b, *c, compare_, charsetOf(*b), charsetOf(*c), m.baseline.type);
    if (opts_.acks) {
      std::optional<hl7::Message> ab, ac;
      if (m.baseline.hasAck) {
        // If the ACK does not parse, the optional stays empty and CompareAcks gets nullptr, as for
        // a side without an ACK.
        if (ErrorOr<hl7::Message> p = hl7::Message::Parse(m.baseline.ack())) ab = std::move(*p);
      }
      if (m.candidate.hasAck) {
        if (ErrorOr<hl7::Message> p = hl7::Message::Parse(m.candidate.ack())) ac = std::move(*p);
      }
      std::vector<Difference> acks =
          CompareAcks(ab ? &*ab : nullptr, ac ? &*ac : nullptr, compare_,
                      ab ? charsetOf(*ab) : hl7::Charset(), ac ? charsetOf(*ac) : hl7::Charset());
      for (Difference& d : acks) f.differences.push_back(std::move(d));
    }
    // Messages with different bytes can still end up identical, for example when they differ in
    // nothing but MSH-7 and -strict is off.
    if (!f.differences.empty()) f.verdict = Verdict::kDifferent;
    return report_.Add(f);
  }

  const options& opts_;
  Keys keys_;
  CompareConfig compare_;
  std::optional<hl7::Charset> charset_;
  Report& report_;
  std::ostream& errOut_;
  // Empty until Go makes it, because its configuration needs the names and descriptors of the
  // inputs.
  std::unique_ptr<Pairer> pairer_;
};

// Opens an input for reading again by offset when it is a regular file (standard input is
// not: what leaves memory from it is spilled). -1 when it cannot be.
int readBackFd(const std::string& path) {
  if (path == "-") return -1;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // A failure here is not reported; it just means that this input is not read again by offset.
  if (fd < 0) return -1;
  struct stat st{};
  // Asks about the open descriptor and not the path, so the answer holds for the very file that
  // would be read. Pipes and devices are turned away, as their bytes cannot be fetched again by
  // offset.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// Parses the keys and ignores just to find errors. The run parses them again and dereferences the
// results unchecked, so each text it uses must be tested here.
Error options::validate() const {
  if (baseline.empty() || candidate.empty()) {
    return Error::New("BASELINE and CANDIDATE are both needed");
  }
  if (baseline == "-" && candidate == "-") {
    return Error::New("BASELINE and CANDIDATE cannot both be standard input");
  }
  if (ErrorOr<Keys> keys = parseKeys(key); !keys) return keys.error();
  for (const std::string& text : ignoreTexts) {
    if (ErrorOr<Ignore> ig = parseIgnore(text); !ig) return ig.error();
  }
  // Two empty names mean that neither file is written, so they may be equal.
  if (!log.empty() && log == junit) return Error::New("-log and -junit cannot be the same file");
  return {};
}

void defineFlags(platform::FlagSet& flags, options& opts) {
  // A fresh object supplies the defaults, which keeps them in one place, the struct itself.
  const options defaults;
  flags.NonEmptyString(
      &opts.key, "key", defaults.key,
      "what pairs the messages: PATH[,PATH...] (e.g. PID-3.1,MSH-9,EVN-2 where the\n"
      "engine makes its own control IDs), or order (the n-th with the n-th)");
  flags.Func("ignore",
             "[TYPE:]PATH, repeatable: leave this part out of the comparison, in every message\n"
             "or in those of one type (e.g. PV1-44, OBX[*]-14, 'ADT^A08:PV1-44')",
             [&opts](std::string_view v) -> Error {
               // Parsed at once so that a bad value is refused at its flag, but stored as text;
               // `opts` is captured by reference and has to outlive the flag set.
               if (ErrorOr<Ignore> ig = parseIgnore(v); !ig) return ig.error();
               opts.ignoreTexts.emplace_back(v);
               return {};
             });
  flags.Bool(&opts.strict, "strict", defaults.strict,
             "count trailing empty parts, segment ends, MSH-1, MSH-2 and MSH-7 too");
  flags.Bool(&opts.acks, "acks", defaults.acks,
             "also compare each message's first ACK in each input (MSA-1, MSA-3, ERR)");
  flags.Bool(&opts.verbose, "v", defaults.verbose, "add a line per difference with both values");
  flags.Bool(&opts.all, "all", defaults.all, "add a line for each identical pair too (SAME)");
  flags.NonEmptyString(&opts.log, "log", defaults.log,
                       "write one JSON object per pair, missing or extra message to this file");
  flags.NonEmptyString(
      &opts.junit, "junit", defaults.junit,
      "write a JUnit XML report to this file: a test suite per message type, a test\n"
      "case per message");
  hl7::DefineCharsetFlag(flags, &opts.charset);
  kCommand.DefineVersion(flags, &opts.showVersion);
  kCommand.SetHelp(flags, usageText);
}

std::string versionLine() { return kCommand.Version(); }

// `in` is the descriptor used as standard input. Status 2 stands for failures, so that a caller
// can tell them from 1, which means the inputs differ.
int run(const std::vector<std::string>& args, int in, std::ostream& out, std::ostream& errOut,
        const RunLimits& limits) {
  options opts;
  std::vector<std::string> named;
  if (std::optional<int> ended = kCommand.Start(
          args, [&](platform::FlagSet& flags) { defineFlags(flags, opts); }, opts.showVersion,
          &named, out, errOut,
          [&] {
            // The arguments must be in `opts` before validate runs, since it refuses an empty
            // baseline or candidate.
            if (!named.empty()) opts.baseline = named[0];
            if (named.size() > 1) opts.candidate = named[1];
            return opts.validate();
          })) {
    return *ended;
  }
  Keys keys = *parseKeys(opts.key);  // validate has read them
  CompareConfig compare{.strict = opts.strict};
  for (const std::string& text : opts.ignoreTexts) compare.ignores.push_back(*parseIgnore(text));
  std::optional<hl7::Charset> charset = opts.charset;

  auto inputError = [&errOut](const Error& err) {
    Fprintf(errOut, "trellan-diff: %v\n", err);
    return 2;
  };
  // Takes the key names while `keys` still has them; further down `keys` is moved into the Run.
  ErrorOr<std::unique_ptr<Report>> report = Report::New({.keyNames = keys.names,
                                                         .verbose = opts.verbose,
                                                         .all = opts.all,
                                                         .logPath = opts.log,
                                                         .junitPath = opts.junit},
                                                        out);
  if (!report) return inputError(report.error());

  // Declared before the Run so that it is destroyed after it: the descriptors stay open as long as
  // the pairer exists.
  Input inputs[2];
  const std::string* paths[2] = {&opts.baseline, &opts.candidate};
  for (int s = 0; s < 2; ++s) {
    // Index 0 has to be the baseline and 1 the candidate, as in `paths`.
    inputs[s].side = static_cast<Side>(s);
    inputs[s].path = *paths[s];
    inputs[s].stream = std::make_unique<hl7::BlockStream>(
        std::vector<std::string>{*paths[s]}, in,
        hl7::StreamOptions{.blocks = {.acks = opts.acks, .text = hl7::TextForm::kNone}});
    // A descriptor of its own, apart from the stream's, so reading an earlier message again does
    // not move the place where the stream reads on.
    inputs[s].readBackFd = readBackFd(*paths[s]);
  }
  Run r(opts, std::move(keys), std::move(compare), charset, **report, errOut);
  if (Error err = r.Go(inputs, limits.heldLimit)) return inputError(err);
  // Finish can fail too, and then the status is 2 even if all pairs were compared.
  if (Error err = (*report)->Finish()) return inputError(err);
  Fprintf(errOut, "%s\n", (*report)->Summary());
  const Totals& t = (*report)->totals();
  // Rejected blocks are not added to the report as findings, so they do not change the status by
  // themselves.
  return t.different + t.missing + t.extra > 0 ? 1 : 0;
}

}  // namespace diff
