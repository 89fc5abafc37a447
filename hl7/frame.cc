/*
 * Wraps messages in MLLP frames and cuts a byte stream back into payloads. Read is a state
 * machine: the caller passes the same `input` view until it gets kNeedMore, then the next piece,
 * while state_ and partial_ carry an unfinished frame across. A payload that lies whole in one
 * piece is returned as a view into that piece, so the piece must outlive its use; one that spans
 * pieces is joined in partial_.
 */
#include "hl7/frame.h"

namespace hl7 {

namespace {

// Where the first VT or FS of `input` is, or npos. Two searches for one byte each: a search for
// either of two bytes looks at them one by one.
size_t findBlockByte(std::string_view input) {
  size_t end = input.find(kEndBlock);
  // Only the part before the FS is searched, so a VT found here is the earlier of the two.
  size_t start = input.substr(0, end).find(kStartBlock);
  return start != std::string_view::npos ? start : end;
}

}  // namespace

std::string Frame(std::string_view message) {
  std::string frame;
  FrameInto(frame, message);
  return frame;
}

void FrameInto(std::string& out, std::string_view message) {
  // `message` must not be a view into `out`, whose contents go first.
  out.clear();
  out.reserve(message.size() + 3);
  out += kStartBlock;
  out += message;
  out += kEndBlock;
  out += '\r';
}

FrameReader::Next FrameReader::Read(std::string_view& input, std::string_view& payload) {
  dropped_ = {};
  // The last kRestart payload was a view of partial_, so clearing it had to wait for this call.
  if (dropPartial_) {
    partial_.clear();
    dropPartial_ = false;
  }
  for (;;) {
    if (spent_) return Next::kTooLong;
    if (input.empty()) return Next::kNeedMore;
    switch (state_) {
      case State::kAfterEnd:
        // Set before the byte is looked at, so a CR counts as the frame's own only directly after
        // the FS. On empty input kAfterEnd outlasts the call, and a CR that opens the next piece
        // is still taken.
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
      case State::kSkipping: {
        size_t end = findBlockByte(input);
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
        size_t end = findBlockByte(input);
        size_t held = end == std::string_view::npos ? input.size() : end;
        // Tested before anything is appended, so partial_ never grows past max_: with a limit of 4
        // and "ab" held, "cde" makes 5 and is refused.
        if (partial_.size() + held > max_) {
          if (!report_) {
            spent_ = true;
            return Next::kTooLong;
          }
          std::string().swap(partial_);
          // Nothing is consumed here; the next call skips on from the same bytes.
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
          // Only this input's share of the frame: bytes from earlier pieces are in partial_ and
          // cannot be part of the view.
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

}  // namespace hl7
