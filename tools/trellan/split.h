#pragma once

// Cutting raw input (one message, a batch, an MLLP capture, an engine export) into messages
// and refused blocks, and the byte tests that HL7 header segments are read with.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
