#pragma once

// Which values are identifying, and of what kind: the built-in table, and the rules (-rules
// FILE) that add, change or remove its entries.

#include <string>
#include <string_view>
#include <vector>

#include "hl7/path.h"
#include "platform/error.h"

namespace scrub {

// What a value is, which decides its stand-in.
enum class Kind {
  kName,       // a person's name (XPN; in the fields that hold a person with an ID, XCN)
  kID,         // an identifier: the same length and character classes
  kDate,       // a date or time: moved by the patient's days
  kBirth,      // a date of birth: moved likewise, an age over 89 made 90
  kAddress,    // an address (XAD): street and city synthetic, ZIP cut to three characters
  kCity,       // a place name
  kZip,        // a ZIP code or postcode: its first three characters
  kPhone,      // a telephone number (XTN; an e-mail address in it too)
  kEmail,      // an e-mail address
  kURL,        // a URL
  kText,       // free text: cleared (unless -keep-text)
  kClear,      // anything: cleared
  kControlID,  // a control ID (MSH-10, MSA-2): replaced only with -ids
  kKeep,       // not identifying: in rules only, it removes an entry
};

// The name of a kind as rules write it ("name", "id", ..., "keep").
std::string_view KindName(Kind kind);

// One entry: the values a path names and their kind. A path without an index names every
// segment of its name and every repetition of the field; an index names the one.
struct Entry {
  hl7::Path path;
  Kind kind = Kind::kID;
  // Only where field 2 of the same segment is one of these (OBX-5 read as text only when
  // OBX-2 says the value is text); empty: always.
  std::vector<std::string> whenType;
};

// The built-in table: the identifiers of a patient, their relatives, guarantors and insured,
// where they stand in PID, PD1, NK1, PV1, PV2, MRG, GT1, IN1, IN2, ORC, OBR, OBX, NTE, TXA,
// SCH and the other segments of everyday messages. Providers' and facilities' names are not
// in it.
std::vector<Entry> DefaultTable();

// Applies rules to a table, one rule a line: "PATH KIND", blanks around and between; empty
// lines and lines starting with "#" are skipped. A rule replaces the entry of the same path or
// is added; "keep" removes the entry of that path and those beneath it. Errors: "line %d: %v"
// around "a rule is PATH KIND, got %q", the path's own error, "unknown kind %q (one of name,
// id, ...)", "%s is a whole segment: a rule names a field (%s-1)".
platform::Error ApplyRules(std::vector<Entry>& table, std::string_view rules);

// The table as the rules would write it, one "PATH KIND" line each, for the manual page and
// the tests.
std::string TableText(const std::vector<Entry>& table);

}  // namespace scrub
