#pragma once

// Stand-ins for identifying values. Each is derived from the keyed hash of the original value
// (HMAC-SHA-256 under the run's key) and nothing else, so one value always gets one stand-in
// under one key, and nothing about the value can be learnt from it without the key. No table
// of values and their stand-ins is kept.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/hmac.h"

namespace scrub {

class StandIns {
 public:
  // `hmac` must outlive the stand-ins.
  explicit StandIns(platform::Hmac& hmac) : hmac_(&hmac) {}

  // The same length in characters and the same classes: a digit for a digit, an upper-case
  // letter for one, a lower-case letter for one, every other ASCII byte kept (punctuation,
  // spaces); a character beyond ASCII becomes a lower-case letter. Identifiers of every kind
  // share one stand-in, so an MRN stays equal wherever it stands.
  std::string Identifier(std::string_view v);
  // A control ID (MSH-10, and MSA-2 of the ACK that answers it), in the same manner.
  std::string ControlID(std::string_view v);
  // A telephone number in the same manner as an identifier, but apart from identifiers.
  std::string Phone(std::string_view v);

  // Names from built-in synthetic lists, in the letter case of the original: all upper case,
  // all lower case, or capitalised.
  std::string Family(std::string_view v);
  std::string Given(std::string_view v);
  // A middle name, or for an initial ("Q", "Q.") an initial.
  std::string Middle(std::string_view v);

  // A street line: the house number's digits (if it starts with one) as digits, then a
  // synthetic street name and kind ("4821 Larkmoor Road").
  std::string Street(std::string_view v);
  std::string City(std::string_view v);
  // The first three characters of a ZIP code or postcode; no key needed.
  static std::string Zip(std::string_view v);
  // local@domain: the local part and every label of the domain but the last as identifiers,
  // the last (".org") kept. A value without "@" is an identifier.
  std::string Email(std::string_view v);
  // scheme://rest: the scheme and the punctuation kept, the rest as an identifier.
  std::string Url(std::string_view v);

  // Whole days by which one patient's dates are shifted: from -365 to 365, never 0, derived
  // from the patient's first identifier.
  int ShiftDays(std::string_view patientID);

 private:
  std::string shaped(std::string_view label, std::string_view v);
  uint64_t pick(std::string_view label, std::string_view v);
  platform::Hmac* hmac_;
};

// `word` in the letter case of `like`: upper case when `like` has no lower-case letter and
// some upper-case one, lower case when the reverse, else each word capitalised.
std::string InCaseOf(std::string_view word, std::string_view like);

}  // namespace scrub
