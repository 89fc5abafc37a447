#pragma once

// Cutting raw input (one message, a batch, an MLLP capture, an engine export) into messages
// and refused blocks, and the byte tests that HL7 header segments are read with: the
// sender's names for the splitter that every tool shares (hl7/blocks.h).
//
// A run splits with a BatchReader, one item at a time with the memory of one message.
// SplitBatch is that reader gathered into two lists: the whole result at once, for callers
// that want every message in hand, and the form the splitting rules are checked in (the tests
// against a literal reading of the rules, the fuzz target, the split benchmark).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hl7/blocks.h"
#include "tools/trellan/hl7.h"

namespace trellan {

// What the input holds: the messages to send and the blocks refused before sending, each in
// input order. Block numbers count every block from 1, so ACK blocks leave gaps.
struct SplitResult {
  std::vector<Message> messages;
  std::vector<Rejected> rejected;
};

// Cuts raw input into messages and refused blocks, numbering blocks from 1 in input order.
// Never fails: what is not a message becomes a Rejected, and acknowledgements found in the
// input are skipped. Reads the bytes in one pass without a normalised copy; memory beyond
// the input is about the size of the result.
SplitResult SplitBatch(std::string_view data);

// One block as the splitter finishes it: a message to send, or a refused block. The views
// stay valid until the reader is asked for the next item.
struct SplitItem {
  bool rejected = false;
  int64_t Index = 0;
  std::string_view ControlID;  // a message's MSH-10, trimmed
  std::string_view Message;    // a message's segments, each followed by CR; with `raw`, its bytes
  std::string_view Frame;      // the same framed for MLLP: VT, the message, FS, CR
  std::string_view Reason;     // why a block is refused
  uint64_t Offset = 0;         // where the block's first byte stands in the input
};

// The items of SplitBatch one at a time, in the same order and with the same contents, so a
// large input is split with the memory of one message. A message's text is built framed, so
// that it can be written as it is. Without `withText`, a message comes without its text (the
// rest is the same), which saves copying it. With `raw`, a message's text is its bytes as
// they stand in the input (hl7::Block::Raw), segment ends and all, instead of its segments
// each followed by CR. `data` must outlive it.
class BatchReader {
 public:
  explicit BatchReader(std::string_view data, bool withText = true, bool raw = false);

  // The next message or refused block; false after the last.
  bool Next(SplitItem& item);

  // Whether the messages from the next item on come with their text.
  void setWithText(bool withText) { reader_.setTextForm(withText ? form_ : hl7::TextForm::kNone); }

  // The next message handed out gets `id` as its ControlID and, when it comes with its text,
  // as its whole MSH-10 there (as RewriteControlID puts it in). Holds for that one message.
  void setNextControlID(std::string_view id) { reader_.setNextControlID(id); }

 private:
  hl7::TextForm form_;
  hl7::BlockReader reader_;
};

// Judges a block that begins with an MSH line (at least one segment): the reason why it is
// not a message worth sending, or the empty text when it is. Reasons: "MSH has no field
// separator", "MSH-2 (encoding characters) is empty", "MSH-9 (message type) is empty",
// "MSH-10 (message control ID) is empty", "Segment %d is not an HL7 segment".
std::string checkMessage(const std::vector<std::string_view>& segments);

// ASCII letter or digit.
bool isAlnum(unsigned char c);

// ASCII letter, digit or underscore: where a word such as BTS or ACK ends.
bool isWordByte(unsigned char c);

// The field separator of a header segment (MSH, FHS, BHS): its fourth byte, unless the
// segment is three bytes or shorter or that byte is a space, letter, digit, TAB, LF, VT, FF
// or CR.
std::optional<char> separatorOf(std::string_view segment);

// An HL7 segment: an upper-case letter, two upper-case letters or digits, and then nothing
// or the field separator.
bool isSegmentName(std::string_view segment, char fieldSeparator);

}  // namespace trellan
