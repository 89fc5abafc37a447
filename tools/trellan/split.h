#pragma once

// Cutting raw input (one message, a batch, an MLLP capture, an engine export) into messages
// and refused blocks, and the byte tests that HL7 header segments are read with.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/trellan/hl7.h"

namespace trellan {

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
