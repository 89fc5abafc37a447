#pragma once

// Cutting raw input (one message, an FHS/BHS batch, an MLLP capture, an engine export, with
// CR, LF or CR LF line ends in any mix) into blocks: messages, acknowledgements and refused
// blocks, by one set of rules for every tool that reads such input, and the byte tests that
// HL7 header segments are read with.
//
// How a block is cut: the bytes are read as lines (a CR, an LF or a CR LF ends a line; a VT
// or an FS ends it too and stands for a line of its own, the end of a frame; NUL bytes are
// dropped; a byte-order mark at the very start is dropped). A line beginning MSH (after
// leading spaces, TABs, VTs and FFs) begins a block; FS, FHS and BHS headers, BTS and FTS
// trailers end the block and are dropped; blank lines are passed over; any other line joins
// the current block, or begins an orphan block where there is none. A block is a message when
// its MSH and its segments pass CheckMessage, an acknowledgement when it is a message whose
// MSH-9 is ACK, and refused otherwise.
//
// BlockReader does that over bytes in memory: the whole input at once, or the input a piece at
// a time as it is read. BlockStream reads files and standard input in pieces with it, with the
// memory of the largest message, however large the input.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hl7/fields.h"
#include "platform/error.h"
#include "platform/os.h"

namespace hl7 {

using platform::Error;

// IsAlnum (ASCII letter or digit) and SeparatorOf come from fields.h.

// ASCII letter, digit or underscore: where a word such as BTS or ACK ends.
bool IsWordByte(unsigned char c);

// An HL7 segment: an upper-case letter, two upper-case letters or digits, and then nothing or
// the field separator.
bool IsSegmentName(std::string_view segment, char fieldSeparator);

// Judges a block that begins with an MSH line (at least one segment, each as the splitter
// keeps it): the reason why it is not a message, or the empty text when it is one. Reasons:
// "MSH has no field separator", "MSH-2 (encoding characters) is empty", "MSH-9 (message type)
// is empty", "MSH-10 (message control ID) is empty", "Segment %d is not an HL7 segment" (%d
// its position, the MSH being 1).
std::string CheckMessage(const std::vector<std::string_view>& segments);

enum class BlockKind {
  kMessage,  // a message
  kAck,      // a message whose MSH-9 is ACK (alone, or followed by a byte that ends a word)
  kRefused,  // not a message: Reason says why
};

// The form in which a reader builds the text of messages and acknowledgements.
enum class TextForm {
  kNone,   // no text: the rest of the block comes the same, and nothing is copied
  kSplit,  // the segments as the splitter keeps them, each followed by CR
  kRaw,    // the block's bytes as they stand in the input (Raw)
};

// One block of the input. The views stay valid until the reader is asked for the next block.
struct Block {
  BlockKind Kind = BlockKind::kMessage;
  int64_t Index = 0;           // counted from 1 over every block of the input, in input order
  std::string_view ControlID;  // messages and ACKs: MSH-10, trimmed
  std::string_view Text;       // messages and ACKs, in the reader's TextForm (empty for kNone)
  std::string_view Frame;      // the same framed for MLLP: VT, Text, FS, CR
  std::string_view Reason;     // refused blocks
  // The block's bytes as they stand in the input: in a frame (a block begun right after a VT
  // and ended by an FS, with blank lines alone besides), every byte between the VT and the FS;
  // otherwise from its first line's first byte after the leading spaces, TABs, VTs, FFs and
  // NULs to the line end of its last line (CR, LF or CR LF) included, or to the VT or FS that
  // ends it. Segment ends, NULs and blank lines inside stand as they are. Empty only for a
  // refused block that a stream gave up holding (RawHeld false).
  std::string_view Raw;
  bool RawHeld = true;
  // Where Raw's first byte stands in the input, counted from the first byte read (for a file
  // named by its path, its start).
  uint64_t Offset = 0;
  uint64_t Size = 0;  // Raw's length in the input, held or not
  // Messages and ACKs: where MSH-10 stands in Raw, untrimmed, and its length.
  size_t RawIDAt = 0;
  size_t RawIDBytes = 0;
};

struct BlockOptions {
  bool acks = true;  // hand out acknowledgements; false: skip them (their numbers stay used)
  TextForm text = TextForm::kSplit;
  // Given the input in pieces, a refused block whose bytes run past this many is handed out
  // without them (RawHeld false), and a line that runs past this many without ending is let
  // go of where its bytes cannot matter (outside any message), so that a file that holds no
  // message is read in bounded memory. Given the whole input, every block keeps its bytes.
  uint64_t maxRefusedBytes = uint64_t{16} << 20;
};

// The splitter. Given the whole input, it hands out the blocks one at a time; given the input
// in pieces (Supply), it says when it needs more, and which bytes it still needs. A block
// takes memory of its own for its Text alone (kSplit, kRaw); nothing else is copied.
class BlockReader {
 public:
  // Over the whole input, which must outlive the reader.
  explicit BlockReader(std::string_view data, BlockOptions options = {});
  // Over input to come in pieces by Supply.
  explicit BlockReader(BlockOptions options);

  enum class Step { kBlock, kMore, kEnd };

  // The next block (kBlock); kEnd after the last; kMore (input in pieces only) when the bytes
  // supplied so far end before the next block is known.
  Step Read(Block& b);
  // Read for the whole input: true for a block, false after the last.
  bool Next(Block& b) { return Read(b) == Step::kBlock; }

  // Input in pieces: the bytes from input offset `offset` on now stand at `data`, from at most
  // KeepFrom() on, as far as before or further; `final` when they run to the input's end.
  // Blocks handed out before are no longer valid.
  void Supply(std::string_view data, uint64_t offset, bool final);
  // The input offset from which the reader still needs the bytes. May give up holding the
  // bytes of a long refused block (BlockOptions::maxRefusedBytes).
  uint64_t KeepFrom();

  void setTextForm(TextForm form) { text_ = form; }
  TextForm textForm() const { return text_; }

  // The next message or ACK handed out gets `id` as its ControlID and, when it comes with its
  // text, as its whole MSH-10 there. Holds for that one block.
  void setNextControlID(std::string_view id) {
    nextID_.assign(id);
    haveNextID_ = true;
  }

 private:
  enum class Kind { kNone, kOrphan, kMessage };

  uint64_t offsetOf(const char* p) const { return baseOffset_ + static_cast<uint64_t>(p - base_); }
  const char* at(uint64_t offset) const { return base_ + (offset - baseOffset_); }

  // Drops a byte-order mark at the start; false when more input is needed to know.
  bool start();
  // Reads lines until a block is ready (kBlock), the input ends (kEnd) or, given in pieces
  // (kPieces), runs out (kMore).
  template <bool kPieces>
  Step advance();
  // One line [b, e) without its line end; `hasNul` when NUL bytes are still in it.
  void line(const char* b, const char* e, bool hasNul);
  // A line longer than the bytes worth holding that has not ended yet, [lineBegin, stop):
  // lets go of its bytes where they cannot matter.
  void passOver(const char* lineBegin, const char* stop, bool hasNul);
  // The input offset where the line at `b` began.
  uint64_t lineAt(const char* b) const { return dropped_ ? droppedFrom_ : offsetOf(b); }
  // A blank line that begins at `b`.
  void blank(const char* b);
  // Ends the current block, if any, its bytes running to input offset `end` (less the blank
  // lines before it, unless `atFS`), and makes what it came to the next block handed out.
  void endBlock(uint64_t end, bool atFS);
  void ready(BlockKind kind, std::string reason);
  void beginBlock(const char* start);
  void beginMessage(const char* start, const char* e, bool hasNul);
  // A later segment of a message block, `head` being its first four bytes: judged at once,
  // stored only while the block may still become a message.
  void addSegment(std::string_view head, const char* start, const char* e, bool hasNul);
  bool keepsText() const;
  bool refused() const { return kind_ == Kind::kOrphan || !reason_.empty(); }
  // Appends [start, e) without its NULs.
  void append(const char* start, const char* e, bool hasNul);

  BlockOptions options_;
  TextForm text_;

  // The bytes at hand: input offset baseOffset_ stands at base_.
  const char* base_ = nullptr;
  uint64_t baseOffset_ = 0;
  const char* p_ = nullptr;  // the next line begins here
  const char* end_ = nullptr;
  bool final_ = false;         // end_ is the end of the input
  bool started_ = false;       // the byte-order mark has been looked for
  bool resumed_ = false;       // the line at p_ was scanned in part before more came:
  size_t scanned_ = 0;         // so many bytes of it,
  bool scannedNul_ = false;    // and whether they held a NUL
  bool skipping_ = false;      // the line at p_ was taken in: the rest of it is passed over
  bool dropped_ = false;       // the start of the line at p_ was let go:
  uint64_t droppedFrom_ = 0;   // it began here
  bool atEnd_ = false;         // the last line has been handled
  bool pendingEnd_ = false;    // a VT or FS ended the line just handled: it ends the block too
  uint64_t pendingEndAt_ = 0;  // where it stands
  bool pendingAtFS_ = false;   // and which of the two it is
  bool done_ = false;
  int64_t blocks_ = 0;
  bool mshSeen_ = false;
  bool inFrame_ = false;     // a VT came, and blank lines alone since
  uint64_t frameStart_ = 0;  // right after that VT

  // The current block.
  Kind kind_ = Kind::kNone;
  int64_t index_ = 0;
  int64_t segments_ = 0;
  bool beforeFirstMsh_ = false;  // orphan blocks
  char separator_ = '|';         // message blocks whose MSH passed
  std::string reason_;           // message blocks: empty while acceptable
  bool isAck_ = false;
  uint64_t rawStart_ = 0;    // input offsets of the block's bytes
  uint64_t rawEnd_ = 0;      // (known once it ends)
  int64_t blankAfter_ = -1;  // segments_ when a blank line came after a segment, else -1
  uint64_t blankFrom_ = 0;   // where that blank line began
  bool rawHeld_ = true;
  uint64_t rawIDAt_ = 0;  // input offset of MSH-10 as it stands, and its length
  size_t rawIDBytes_ = 0;
  uint64_t controlIDAt_ = 0;  // input offset of the trimmed MSH-10, unless held
  size_t controlIDBytes_ = 0;
  std::string heldID_;  // the trimmed MSH-10 of a line with NULs
  bool idHeld_ = false;
  // The message framed so far: VT, then each segment followed by CR; FS CR come at its end.
  platform::ByteBuffer textBuf_;
  size_t idAt_ = 0;     // where MSH-10 stands in textBuf_, untrimmed
  size_t idBytes_ = 0;  // and its length

  // The block that Read hands out.
  bool ready_ = false;
  BlockKind readyKind_ = BlockKind::kMessage;
  int64_t readyIndex_ = 0;
  std::string_view readyControlID_;
  std::string readyHeldID_;
  platform::ByteBuffer readyText_;
  size_t readyIDAt_ = 0;
  size_t readyIDBytes_ = 0;
  std::string readyReason_;
  std::string_view readyRaw_;
  bool readyRawHeld_ = true;
  uint64_t readyOffset_ = 0;
  uint64_t readySize_ = 0;
  size_t readyRawIDAt_ = 0;
  size_t readyRawIDBytes_ = 0;

  std::string nextID_;
  bool haveNextID_ = false;
};

// One block of a stream, and where it came from.
struct StreamBlock : Block {
  size_t File = 0;        // which of the inputs, from 0
  std::string_view Name;  // its display name: "stdin" for "-", else the path as given
};

struct StreamOptions {
  BlockOptions blocks;
  size_t readSize = size_t{1} << 20;  // bytes asked for by each read
};

// Reads inputs in order, each a file path or "-" for standard input, and hands out the blocks
// of each as a BlockReader cuts them (each input is cut on its own: its blocks are numbered
// from 1 and a block never runs into the next input). Memory: the largest message or ACK
// (its bytes and its text), plus a read's worth of bytes and BlockOptions::maxRefusedBytes,
// whatever the inputs' size and whatever they hold besides messages.
class BlockStream {
 public:
  // `in` is the descriptor read for "-".
  BlockStream(std::vector<std::string> paths, int in, StreamOptions options = {});

  // The next block: true, false after the last block of the last input, or an error, after
  // which nothing more is read: "cannot read stdin: %v", "cannot read %s: %v" with the
  // system's text ("no such file or directory", "is a directory") or "it changed while it was
  // read" for a file that moved (grew, shrank, was written) while it was read.
  platform::ErrorOr<bool> Next(StreamBlock& b);

  // The display name of input `i`.
  const std::string& name(size_t i) const { return names_[i]; }

  // The form of the texts from the next block on (StreamOptions::blocks.text at first).
  void setTextForm(TextForm form);

  // The memory that the bytes read are held in now.
  size_t bufferBytes() const { return window_.size() + window_.room(); }

 private:
  Error open();
  Error fill();
  Error failed(const Error& err);

  std::vector<std::string> paths_;
  std::vector<std::string> names_;
  int in_;
  StreamOptions options_;
  size_t file_ = 0;
  std::optional<platform::InputFile> input_;  // the input being read
  BlockReader reader_;
  platform::ByteBuffer window_;  // the input from windowOffset_ on
  uint64_t windowOffset_ = 0;
  Error err_;
};

}  // namespace hl7
