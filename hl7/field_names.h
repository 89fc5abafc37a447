#pragma once

// The names HL7 v2.5.1 gives the fields of the segments interface engineers meet every day
// (MSH, EVN, PID, PD1, NK1, PV1, PV2, MRG, ORC, OBR, OBX, NTE, AL1, DG1, PR1, IN1, GT1, SCH, AIG,
// AIL, AIP, TXA, SPM, MSA, ERR), so that a path can be shown as "PID-5 Patient Name".

#include <cstdint>
#include <string_view>

namespace hl7 {

// The name of field `field` (from 1) of `segment` ("Patient Name" for PID, 5); empty for a
// segment or field not in the table (Z-segments, fields past the last one).
std::string_view FieldName(std::string_view segment, int64_t field);

}  // namespace hl7
