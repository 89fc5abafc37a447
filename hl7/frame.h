#pragma once

// The MLLP frame: building one, and the reader that cuts a byte stream into frames.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace hl7 {

inline constexpr char kStartBlock = '\x0b';  // VT
inline constexpr char kEndBlock = '\x1c';    // FS

// VT, the message, FS, CR: the MLLP frame, built in one buffer of exactly n + 3 bytes.
std::string Frame(std::string_view message);

// The same frame, written over the contents of `out` (whose room is reused).
void FrameInto(std::string& out, std::string_view message);

// Cuts a byte stream into MLLP frames: VT, the payload, FS, CR. Bytes outside a frame are
// dropped and counted, except the CR that closes a frame (it may come in a later piece). A VT
// inside a frame starts the frame again; what came before it is dropped and counted. A
// payload longer than the limit makes the reader spent: it reports kTooLong from then on.
//
// A reader made with kReportFaults, for a caller that shows how a peer frames, says besides
// the frames what else it met, in stream order, and is never spent:
//   kOutside   bytes outside a frame: `payload` holds them, at most one piece's worth at a
//              time (a run that spans pieces comes as several)
//   kNoEndCR   an FS followed by a byte other than CR; that byte is left in `input`
//   kRestart   a VT inside a frame: `payload` holds the unfinished frame's bytes, dropped
//   kTooLong   once per frame over the limit; its bytes are then skipped up to its FS (or a
//              VT, which starts a new frame and is a kRestart with an empty payload)
class FrameReader {
 public:
  enum class Mode { kQuiet, kReportFaults };

  explicit FrameReader(size_t maxPayload, Mode mode = Mode::kQuiet)
      : max_(maxPayload), report_(mode == Mode::kReportFaults) {}

  enum class Next { kFrame, kNeedMore, kTooLong, kOutside, kNoEndCR, kRestart };

  // Consumes bytes from the front of `input` up to and including the end of the next frame.
  // On kFrame `payload` holds the bytes between VT and FS, valid until the next call.
  Next Read(std::string_view& input, std::string_view& payload);

  uint64_t discarded() const { return discarded_; }
  // The first run of bytes the last Read dropped from its input (outside frames, or a frame
  // cut short by a new VT), a view into that input; empty when it dropped none there.
  std::string_view dropped() const { return dropped_; }
  // Bytes held for a frame not yet complete.
  size_t buffered() const { return partial_.size(); }
  // True between a frame's VT and its FS (a frame over the limit included).
  bool inFrame() const { return state_ == State::kInside || state_ == State::kSkipping; }

 private:
  enum class State { kOutside, kInside, kAfterEnd, kSkipping };
  size_t max_;
  bool report_;
  State state_ = State::kOutside;
  std::string partial_;       // the payload so far, when a frame spans pieces
  bool dropPartial_ = false;  // partial_ was last handed out as a kRestart's payload
  bool spent_ = false;
  uint64_t discarded_ = 0;
  std::string_view dropped_;
};

}  // namespace hl7
