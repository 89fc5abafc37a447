#pragma once

// Reading an HL7 v2 message: the field separator of a header segment, the separators a
// message declares, and field access by SEG-N.C.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace hl7 {

using platform::ErrorOr;

// ASCII letter or digit.
inline bool IsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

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

// The pieces of a header segment split on its field separator (its fourth byte): piece n is
// MSH-(n+1), piece 0 the segment name. Empty for a segment of three bytes or fewer.
std::vector<std::string_view> HeaderPieces(std::string_view msh);

// Piece `i` of them, or empty when there are fewer.
std::string_view PieceAt(const std::vector<std::string_view>& pieces, size_t i);

// What a frame's payload is.
struct FrameInfo {
  bool isMessage = false;      // it begins with an MSH that has a field separator
  bool isAck = false;          // the message type (MSH-9.1) is ACK
  std::string_view msh;        // the MSH segment, a view into the payload
  std::string_view controlID;  // MSH-10 as received
  std::string_view type;       // MSH-9 as received
  // A letter or digit among the encoding characters (MSH-2): the fields cannot be read.
  bool unusable = false;
};

// Looks at a frame's payload; the views point into it.
FrameInfo Inspect(std::string_view payload);

}  // namespace hl7
