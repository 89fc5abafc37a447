#pragma once

// The comparison of two messages of a pair, field by field on the decoded text. Segments pair
// by name and occurrence (the second OBX with the second OBX); a segment on one side only is
// one difference. A difference is named at the smallest part that differs: PID-5.2,
// PID-3[2].1, OBX[2]-5, PID-5.1.2.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "hl7/charset.h"
#include "hl7/message.h"
#include "platform/error.h"
#include "tools/trellan-diff/report.h"

namespace diff {

// Where a difference is, or which parts an -ignore leaves out. Indexes count from 1; in a
// pattern 0 means "not written" (the first segment; for a field, the whole field) and kAny
// is [*].
struct Where {
  static constexpr int64_t kAny = -1;
  std::string segment;  // "PID"; for the parts of an ACK, its segment ("MSA", "ERR")
  int64_t occurrence = 0;
  int64_t field = 0;  // 0: the whole segment
  int64_t repetition = 0;
  int64_t component = 0;
  int64_t subcomponent = 0;
};

// A part of the message that -ignore leaves out, for every message or for one type.
struct Ignore {
  std::string type;  // "" for every type; else the leading components of MSH-9 ("ADT^A08")
  Where where;
};

struct CompareConfig {
  // Trailing empty parts, segment ends, MSH-1 and MSH-2 and MSH-7 count too.
  bool strict = false;
  std::vector<Ignore> ignores;
};

// The differences between two messages, in the order of the baseline's segments, then those
// only the candidate has; none when they are the same. Each side is read in its character set
// (values compare as bytes where the two sets are the same, else as UTF-8) and its values are
// given in UTF-8. `type` is MSH-9 (for ignores that name one).
std::vector<Difference> Compare(const hl7::Message& baseline, const hl7::Message& candidate,
                                const CompareConfig& config, const hl7::Charset& baselineSet,
                                const hl7::Charset& candidateSet, std::string_view type);

// The differences between the first ACKs of a pair: MSA-1, MSA-3 and the ERR segments, named
// "ACK:MSA-1", "ACK:ERR-3.1"; a side without an ACK (nullptr) gives one difference, "ACK".
std::vector<Difference> CompareAcks(const hl7::Message* baseline, const hl7::Message* candidate,
                                    const CompareConfig& config, const hl7::Charset& baselineSet,
                                    const hl7::Charset& candidateSet);

// Whether the ignore pattern `pattern` covers the part `at` (a difference's place).
bool Covers(const Where& pattern, const Where& at);

// Whether an ignore's type names the message type `type` (MSH-9): each of its components
// equals the same component of `type` ("ADT^A08" names "ADT^A08^ADT_A01").
bool TypeMatches(std::string_view ignoreType, std::string_view type, char componentSeparator);

// The path of a place: "PID-5.1", "PID-3[2].1", "OBX[2]-5", "PID-3[1]" for a repetition's
// whole value where there are several.
std::string PathText(const Where& at);

}  // namespace diff
