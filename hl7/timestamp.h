#pragma once

// The times the tools write: HL7's date and time (DTM) for header fields, and the time at the
// start of a result line.

#include <chrono>
#include <string>

namespace hl7 {

// "YYYYMMDDHHMMSS" in UTC, the fraction of a second dropped (towards the past, also before
// 1970): a DTM to the second, as MSH-7 and the samples carry it.
std::string Timestamp(std::chrono::system_clock::time_point t);

// "YYYY-MM-DDTHH:MM:SS.mmmZ": UTC to the millisecond, cut down, for the start of a line.
std::string LineTime(std::chrono::system_clock::time_point t);

}  // namespace hl7
