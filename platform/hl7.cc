/*
 * Wraps messages in start and end bytes, takes such frames out of a byte stream, shows raw bytes
 * readably and reads single fields of a message. FrameReader::Read is a state machine that keeps
 * its state and the held part of a frame between calls, so a frame may be split anywhere; it
 * shortens the caller's input view, which is used up once it answers kNeedMore. For a field,
 * ParseFieldRef makes the reference, and FieldValue finds the header, learns the separators from
 * it and cuts out the piece.
 */
#include "platform/hl7.h"

#include <charconv>

#include "platform/text.h"

namespace platform {

std::string Frame(std::string_view message) {
  std::string frame;
  FrameInto(frame, message);
  return frame;
}

// message must not point into out, which is cleared before the copy.
void FrameInto(std::string& out, std::string_view message) {
  out.clear();
  out.reserve(message.size() + 3);
  out += kStartBlock;
  out += message;
  out += kEndBlock;
  out += '\r';
}

std::string Visible(std::string_view raw) {
  std::string out;
  AppendVisible(out, raw);
  return out;
}

void AppendVisible(std::string& out, std::string_view raw) {
  out.reserve(out.size() + raw.size() + raw.size() / 8 + 16);
  // The framing bytes and line ends are shown here; the text between them goes through the
  // one control-byte namer whole, so a UTF-8 character is judged as a character.
  size_t start = 0;
  for (size_t i = 0; i < raw.size(); i++) {
    std::string_view shown;
    switch (raw[i]) {
      case kStartBlock:
        shown = "<VT>";
        break;
      case kEndBlock:
        shown = "<FS>";
        break;
      case '\r':
        shown = "<CR>\n";
        break;
      case '\n':
        shown = "<LF>\n";
        break;
      default:
        continue;
    }
    // The pending run goes out before its marker, which keeps the bytes in order; the call after
    // the loop writes the last run.
    AppendNameControls(out, raw.substr(start, i - start));
    out += shown;
    start = i + 1;
  }
  AppendNameControls(out, raw.substr(start));
}

namespace {

bool isAsciiAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool isLineEnd(char c) { return c == '\r' || c == '\n'; }

// A positive decimal number without sign or leading zeros, and small enough to mean something.
std::optional<int64_t> positive(std::string_view s) {
  // Nine digits reach 999999999 at most, so n cannot overflow. "0" and "05" fail on the first
  // digit.
  if (s.empty() || s.size() > 9 || s[0] < '1' || s[0] > '9') return std::nullopt;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

}  // namespace

std::optional<char> SeparatorOf(std::string_view segment) {
  if (segment.size() <= 3) return std::nullopt;
  unsigned char c = static_cast<unsigned char>(segment[3]);
  switch (c) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
      return std::nullopt;
    default:
      if (isAsciiAlnum(c)) return std::nullopt;
      return static_cast<char>(c);
  }
}

// "PID-5.1" gives the segment PID, field 5, component 1. Only the first dash and the first dot
// split, so "PID-5.1.2" fails on the component "1.2"; "PID-5." fails too, because a dot demands a
// number after it.
ErrorOr<FieldRef> ParseFieldRef(std::string_view text) {
  size_t dash = text.find('-');
  if (dash == std::string_view::npos) {
    return Fail(Errorf("the field %q is not SEG-N or SEG-N.C", text));
  }
  std::string_view seg = text.substr(0, dash);
  auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (seg.size() != 3 || !upper(seg[0]) || !(upper(seg[1]) || digit(seg[1])) ||
      !(upper(seg[2]) || digit(seg[2]))) {
    return Fail(Errorf("the segment name %q is not three upper-case letters or digits", seg));
  }
  std::string_view rest = text.substr(dash + 1);
  std::string_view fieldText = rest;
  std::string_view compText;
  bool hasComponent = false;
  if (size_t dot = rest.find('.'); dot != std::string_view::npos) {
    fieldText = rest.substr(0, dot);
    compText = rest.substr(dot + 1);
    hasComponent = true;
  }
  std::optional<int64_t> field = positive(fieldText);
  if (!field) return Fail(Errorf("the field number %q is not a number from 1", fieldText));
  FieldRef ref{.segment = std::string(seg), .field = *field};
  if (hasComponent) {
    std::optional<int64_t> comp = positive(compText);
    if (!comp) return Fail(Errorf("the component number %q is not a number from 1", compText));
    ref.component = *comp;
  }
  return ref;
}

// Blank space before the header is skipped. The result points into message, and FieldValue relies
// on that to work out where the header starts; an empty result means there is no usable header.
std::string_view HeaderOf(std::string_view message) {
  size_t start = message.find_first_not_of("\r\n \t");
  if (start == std::string_view::npos) return {};
  message.remove_prefix(start);
  size_t end = 0;
  while (end < message.size() && !isLineEnd(message[end])) end++;
  std::string_view msh = message.substr(0, end);
  if (!msh.starts_with("MSH") || !SeparatorOf(msh)) return {};
  return msh;
}

Separators SeparatorsOf(std::string_view msh) {
  Separators s;
  if (std::optional<char> f = SeparatorOf(msh)) s.field = *f;
  std::string_view enc = msh.substr(std::min<size_t>(4, msh.size()));
  enc = enc.substr(0, enc.find(s.field));
  char* slots[] = {&s.component, &s.repetition, &s.escape, &s.subcomponent};
  for (size_t i = 0; i < enc.size() && i < 4; i++) *slots[i] = enc[i];
  return s;
}

// A missing header, segment, field or component gives an empty view, the same as a field that is
// there but empty.
std::string_view FieldValue(std::string_view message, const FieldRef& ref) {
  std::string_view msh = HeaderOf(message);
  if (msh.empty() || ref.field < 1) return {};
  Separators sep = SeparatorsOf(msh);
  // The segment: the first one whose name matches.
  std::string_view segment;
  std::string_view rest = message.substr(static_cast<size_t>(msh.data() - message.data()));
  while (!rest.empty()) {
    size_t end = 0;
    while (end < rest.size() && !isLineEnd(rest[end])) end++;
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end < rest.size() ? end + 1 : end);
    // The name must be followed by the separator or the line end, so "PIDX|" is no match for PID.
    // The empty line between CR and LF fails on its length.
    if (line.size() >= 3 && line.substr(0, 3) == ref.segment &&
        (line.size() == 3 || line[3] == sep.field)) {
      segment = line;
      break;
    }
  }
  if (segment.empty()) return {};
  bool isHeader = ref.segment == "MSH";
  // MSH-1 is the separator itself, so MSH-n is piece n - 1.
  if (isHeader && ref.field == 1) return ref.component <= 1 ? segment.substr(3, 1) : "";
  // Piece 0 is the segment name. In "MSH|^~\&|LAB" field 3 is piece 2, LAB; in any other segment
  // field 3 is piece 3.
  int64_t piece = isHeader ? ref.field - 1 : ref.field;
  std::string_view value;
  bool found = false;
  size_t start = 0;
  // The <= lets a separator at the very end open one more, empty piece: in "PID|" piece 1 starts
  // at 4, the size of the line.
  for (int64_t i = 0; start <= segment.size(); i++) {
    size_t end = segment.find(sep.field, start);
    if (end == std::string_view::npos) end = segment.size();
    if (i == piece) {
      value = segment.substr(start, end - start);
      found = true;
      break;
    }
    start = end + 1;
  }
  if (!found) return {};
  // MSH-2 holds the separators themselves and is never split.
  if (ref.component == 0 || (isHeader && ref.field == 2)) {
    return isHeader && ref.field == 2 && ref.component > 1 ? std::string_view() : value;
  }
  // A component is taken from the first repetition only: component 2 of "A^B~C^D" is B.
  value = value.substr(0, value.find(sep.repetition));
  start = 0;
  for (int64_t i = 1; start <= value.size(); i++) {
    size_t end = value.find(sep.component, start);
    if (end == std::string_view::npos) end = value.size();
    if (i == ref.component) return value.substr(start, end - start);
    start = end + 1;
  }
  return {};
}

// A returned payload views either the input bytes or partial_, so it must be used before the next
// call and while those bytes live.
FrameReader::Next FrameReader::Read(std::string_view& input, std::string_view& payload) {
  dropped_ = {};
  // The last call handed out partial_ as its payload, so clearing it had to wait until now.
  if (dropPartial_) {
    partial_.clear();
    dropPartial_ = false;
  }
  for (;;) {
    // Set when a frame is too long and report_ is off; Read never clears it, so later calls give
    // the same answer.
    if (spent_) return Next::kTooLong;
    if (input.empty()) return Next::kNeedMore;
    switch (state_) {
      case State::kAfterEnd:
        // Only a CR is consumed here; another byte stays in input for kOutside. Empty input has
        // already returned, so the CR may come with the next chunk.
        state_ = State::kOutside;
        if (input[0] == '\r') {
          input.remove_prefix(1);
        } else if (report_) {
          return Next::kNoEndCR;
        }
        continue;
      case State::kOutside: {
        size_t vt = input.find(kStartBlock);
        if (dropped_.empty()) dropped_ = input.substr(0, vt);
        size_t outside = vt == std::string_view::npos ? input.size() : vt;
        discarded_ += outside;
        if (report_ && outside > 0) {
          payload = input.substr(0, outside);
          input.remove_prefix(outside);
          return Next::kOutside;
        }
        if (vt == std::string_view::npos) {
          input = {};
          return Next::kNeedMore;
        }
        input.remove_prefix(vt + 1);
        // A large frame's buffer is not kept for the small ones after it.
        if (partial_.capacity() > 64 * 1024) std::string().swap(partial_);
        partial_.clear();
        state_ = State::kInside;
        continue;
      }
      // The rest of an oversized frame is passed over without being stored, up to its end byte or
      // the start byte of another frame.
      case State::kSkipping: {
        size_t end = input.find_first_of(std::string_view("\x0b\x1c", 2));
        if (end == std::string_view::npos) {
          input = {};
          return Next::kNeedMore;
        }
        bool restart = input[end] == kStartBlock;
        input.remove_prefix(end + 1);
        state_ = restart ? State::kInside : State::kAfterEnd;
        if (restart) {
          payload = {};
          return Next::kRestart;
        }
        continue;
      }
      case State::kInside: {
        size_t end = input.find_first_of(std::string_view("\x0b\x1c", 2));
        size_t held = end == std::string_view::npos ? input.size() : end;
        // Checked before anything is appended, so partial_ never grows past max_: with a limit of
        // 10 and 8 bytes held, 3 more are refused.
        if (partial_.size() + held > max_) {
          if (!report_) {
            spent_ = true;
            return Next::kTooLong;
          }
          // input is left as it is; on the next call kSkipping scans it for the end of this frame.
          std::string().swap(partial_);
          state_ = State::kSkipping;
          return Next::kTooLong;
        }
        if (end == std::string_view::npos) {
          partial_.append(input);
          input = {};
          return Next::kNeedMore;
        }
        if (input[end] == kStartBlock) {
          // A sender that gave up on a frame and starts another: the unfinished one is dropped.
          discarded_ += partial_.size() + end + 1;
          if (dropped_.empty()) dropped_ = input.substr(0, end);
          if (report_) {
            partial_.append(input.substr(0, end));
            payload = partial_;
            dropPartial_ = true;
            input.remove_prefix(end + 1);
            return Next::kRestart;
          }
          partial_.clear();
          input.remove_prefix(end + 1);
          continue;
        }
        // A frame whose bytes all lie in this chunk is returned without a copy.
        if (partial_.empty()) {
          payload = input.substr(0, end);
        } else {
          partial_.append(input.substr(0, end));
          payload = partial_;
        }
        input.remove_prefix(end + 1);
        state_ = State::kAfterEnd;
        return Next::kFrame;
      }
    }
  }
}

}  // namespace platform
