/*
 * Classifies and explains acknowledgement codes by exact comparison with short fixed lists, so
 * lower case or padded codes match nothing. The lists are separate: a new code has to be added to
 * each one it belongs to, kAckCodes included.
 */
#include "hl7/ack_codes.h"

#include <utility>

namespace hl7 {

bool IsAckCode(std::string_view code) {
  for (std::string_view c : kAckCodes) {
    if (c == code) return true;
  }
  return false;
}

bool IsNegative(std::string_view code) {
  return code == "AE" || code == "AR" || code == "CE" || code == "CR";
}

bool IsCommitCode(std::string_view code) { return code == "CA" || code == "CE" || code == "CR"; }

namespace {

constexpr std::pair<std::string_view, std::string_view> kAckCodeText[] = {
    {"AA", "Message accepted"},
    {"AE", "Application error: the receiver could not process it; send it again later"},
    {"AR", "Application reject: the receiver rejected it for good; resending gets the same answer"},
    {"CE", "Commit error: the receiver could not store it; send it again later"},
    {"CR", "Commit reject: the receiver refused it for good"},
};

}  // namespace

// The result views a string literal, so it stays valid after the call.
std::string_view ackCodeText(std::string_view code) {
  for (const auto& [c, text] : kAckCodeText) {
    if (c == code) return text;
  }
  return {};
}

}  // namespace hl7
