#pragma once

// Reading an ACK: the one reading the whole kit shares, so that every tool sees the same code,
// control ID, text and error in the same bytes.
//
// Lines are cut at every CR and LF, empty ones dropped, and a space, TAB or VT at the start of
// a line is passed over. The separators are those of the first line that is an MSH segment
// with a field separator ("|" and "^" when there is none); the first line that starts with
// "MSA" is the MSA segment, and the first ERR line with something to say gives the error.

#include <string>
#include <string_view>
#include <vector>

namespace hl7 {

// What an ACK says. Its texts are its own copies.
struct Ack {
  bool HasMSA = false;
  std::string Code;       // MSA-1 trimmed and upper-cased
  std::string ControlID;  // MSA-2 trimmed
  std::string Text;       // MSA-3 trimmed
  std::string Err;        // first non-empty ERR summary
};

// The same MSA fields as views into the payload, trimmed; the code as written. For callers that
// read many ACKs and need no copy and no ERR.
struct MsaView {
  bool found = false;
  std::string_view code;
  std::string_view controlID;
  std::string_view text;
};

// Reads separators, MSA and ERR out of an ACK payload (the bytes between VT and FS).
// Lenient: never fails; what is missing comes out empty.
Ack ParseAck(std::string_view payload);

// The MSA fields alone, read as ParseAck reads them.
MsaView ReadMSA(std::string_view payload);

// The kit's rule for "this message carries an acknowledgement": it has an MSA line as ParseAck
// finds one.
bool HasMSA(std::string_view payload);

// The field getter: the piece at `pos` trimmed, or empty when there is no such piece.
using FieldGetter = std::string (*)(const std::vector<std::string_view>& pieces, size_t pos);
std::string FieldAt(const std::vector<std::string_view>& pieces, size_t pos);

// One-line summary of an ERR segment's pieces; may be empty.
std::string ErrSummary(const std::vector<std::string_view>& pieces, std::string_view component,
                       FieldGetter field);

// True for CR and LF: where an ACK payload is cut into lines.
bool IsLineBreak(char c);

}  // namespace hl7
