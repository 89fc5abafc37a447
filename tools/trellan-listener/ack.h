#pragma once

// ACK building: the ACK the listener sends back for a received frame, built from the
// message's own MSH.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "hl7/ack_codes.h"
#include "hl7/control_id.h"
#include "hl7/fields.h"
#include "hl7/timestamp.h"

namespace listener {

// What the listener's parts use of hl7/ under the names they know it by.
using hl7::FrameInfo;
using hl7::Inspect;
using hl7::IsAckCode;
using hl7::IsNegative;
using hl7::kAckCodes;
using hl7::LineTime;
using hl7::Timestamp;

// The ACK for a message with header `msh` (as Inspect found it): MSH with the message's own
// separators, MSH-3/4 and MSH-5/6 swapped, MSH-7 `timestamp`, MSH-9 ACK^<trigger>^ACK (the
// trigger event from MSH-9's first repetition),
// MSH-10 `controlID`, MSH-11 and MSH-12 copied; MSA with `code`, the message's MSH-10 and
// `text` as MSA-3 when it is not empty; for AE, AR, CE and CR an ERR segment with `text`.
// Separators and control bytes in `text` are escaped. Every segment ends with CR.
std::string BuildAck(std::string_view msh, std::string_view code, std::string_view text,
                     std::string_view controlID, std::string_view timestamp);

// The AR for a message whose encoding characters (MSH-2) hold a letter or digit, in the
// standard encoding characters ^~\& and the message's field separator ('|' when that is one of
// them): MSH-3/4 and MSH-5/6 swapped, MSH-9 ACK, MSH-11 and MSH-12 copied, MSA-2 the message's
// MSH-10 as received, and `text` in MSA-3 and ERR. The new field separator, where a copied
// field holds it, is written as \F\.
std::string BuildUnusableRefusal(std::string_view msh, std::string_view text,
                                 std::string_view controlID, std::string_view timestamp);

// The AR for a frame that is not an HL7 message: a plain header (|^~\&, processing ID P,
// version 2.5), MSA-2 empty, and `text` in MSA-3 and ERR.
std::string BuildRefusal(std::string_view text, std::string_view controlID,
                         std::string_view timestamp);

// Control IDs for the ACKs of one run: "AK" and a number in base 36 that starts at the
// microseconds of the start time and counts up, so no two in a run are alike and runs that
// follow each other do not repeat each other's.
class AckIDs {
 public:
  explicit AckIDs(std::chrono::system_clock::time_point start);
  std::string Next();

 private:
  hl7::ControlIDs ids_;
};

}  // namespace listener
