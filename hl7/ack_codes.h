#pragma once

// The acknowledgement codes of MSA-1 and what each says.

#include <array>
#include <string_view>

namespace hl7 {

// The six codes, in the order the summaries count them.
inline constexpr std::array<std::string_view, 6> kAckCodes = {"AA", "CA", "AE", "AR", "CE", "CR"};

// True for one of the six codes (upper case).
bool IsAckCode(std::string_view code);

// True for the codes that say something went wrong: AE, AR, CE, CR.
bool IsNegative(std::string_view code);

// True for the codes of a commit ACK, which speak for the receiver's store and not for the
// application behind it: CA, CE, CR.
bool IsCommitCode(std::string_view code);

// What an ACK code means, for a person reading a result; empty for a code without a row (CA,
// whose meaning depends on what came with it, among them). Fixed when the program is built.
std::string_view ackCodeText(std::string_view code);

}  // namespace hl7
