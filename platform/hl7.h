#pragma once

// The HL7 v2 and MLLP pieces that the sender and the listener both use: the frame, the
// readable form of framed bytes, the field separator of a header segment, field access by
// SEG-N.C, and the reader that cuts a byte stream into MLLP frames.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace platform {

inline constexpr char kStartBlock = '\x0b';  // VT
inline constexpr char kEndBlock = '\x1c';    // FS

// VT, the message, FS, CR: the MLLP frame, built in one buffer of exactly n + 3 bytes.
std::string Frame(std::string_view message);

// The same frame, written over the contents of `out` (whose room is reused).
void FrameInto(std::string& out, std::string_view message);

// Framed bytes made readable: VT as "<VT>", FS as "<FS>", CR as "<CR>\n", LF as "<LF>\n", and
// the other control characters as NameControls writes them ("<ESC>", "<DEL>", "<U+009B>").
std::string Visible(std::string_view raw);

// The same, appended to `out` without a copy in between (a reply can be 16 MiB).
void AppendVisible(std::string& out, std::string_view raw);

// The field separator of a header segment (MSH, FHS, BHS): its fourth byte, unless the
// segment is three bytes or shorter or that byte is a space, letter, digit, TAB, LF, VT, FF
// or CR.
std::optional<char> SeparatorOf(std::string_view segment);

// A field named as SEG-N or SEG-N.C ("MSH-9", "MSH-9.2", "PID-3.1"). MSH is counted as HL7
// counts it: MSH-1 is the field separator itself, MSH-2 the encoding characters.
struct FieldRef {
  std::string segment;    // three upper-case letters or digits, the first a letter
  int64_t field = 0;      // from 1
  int64_t component = 0;  // from 1; 0 means the whole field
};

// Reads "SEG-N" or "SEG-N.C". Errors name what is wrong: "the segment name must be three
// upper-case letters or digits", "the field number must be 1 or more", ...
ErrorOr<FieldRef> ParseFieldRef(std::string_view text);

// The text of a field in a message (segments ended by CR or LF), untrimmed: the first segment
// with that name; with a component, the component of the field's first repetition. Empty when
// the message has no such segment, field or component, or no MSH with a field separator.
std::string_view FieldValue(std::string_view message, const FieldRef& ref);

// The separators a message declares in its MSH: the field separator and MSH-2's component,
// repetition, escape and subcomponent characters (defaults for those MSH-2 leaves out).
struct Separators {
  char field = '|';
  char component = '^';
  char repetition = '~';
  char escape = '\\';
  char subcomponent = '&';
};

// The first segment of `message` when it is an MSH with a field separator (leading CR, LF,
// space and TAB skipped), else empty.
std::string_view HeaderOf(std::string_view message);

// The separators of an MSH segment that HeaderOf returned.
Separators SeparatorsOf(std::string_view msh);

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

}  // namespace platform
