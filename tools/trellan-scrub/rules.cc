/*
 * Turns rule text into the table that says which message fields are identifying and of what kind.
 * The built-in table is itself written as rules and goes through ApplyRules like a site's own
 * file, so both share one syntax and one set of checks. Rules act in order on the table they are
 * given: each adds an entry, changes one in place or, with "keep", removes some. KindName and
 * parseKind translate through one list of names, and TableText prints the result.
 */
#include "tools/trellan-scrub/rules.h"

#include <algorithm>
#include <array>
#include <utility>

#include "platform/text.h"

namespace scrub {

using platform::Error;
using platform::Errorf;
using platform::ErrorOr;

namespace {

// Read in both directions, by parseKind and KindName. A kind left out here could not be written in
// a rule and would print as "?". The order is also the order in the "unknown kind" message, which
// the tests compare word for word.
constexpr std::array<std::pair<Kind, std::string_view>, 14> kKinds = {{
    {Kind::kName, "name"},
    {Kind::kID, "id"},
    {Kind::kDate, "date"},
    {Kind::kBirth, "birth"},
    {Kind::kAddress, "address"},
    {Kind::kCity, "city"},
    {Kind::kZip, "zip"},
    {Kind::kPhone, "phone"},
    {Kind::kEmail, "email"},
    {Kind::kURL, "url"},
    {Kind::kText, "text"},
    {Kind::kClear, "clear"},
    {Kind::kControlID, "control-id"},
    {Kind::kKeep, "keep"},
}};

// The built-in table, in the form of rules. Dates are those of the patient's care (birth,
// death, admission, discharge, observation, order, document, appointment); identifiers are the
// patient's, their visits', accounts', orders', documents', devices' and insurance's.
constexpr std::string_view kDefaultRules = R"(# the header: the time of the message is the patient's
MSH-7 date
# event
EVN-2 date
EVN-3 date
EVN-6 date
# patient
PID-2 id
PID-3 id
PID-4 id
PID-5 name
PID-6 name
PID-7 birth
PID-9 name
PID-11 address
PID-12 id
PID-13 phone
PID-14 phone
PID-18 id
PID-19 id
PID-20 id
PID-21 id
PID-23 city
PID-29 date
PID-33 date
# additional demographics: the primary care provider and facility stay
PD1-10 id
PD1-13 date
PD1-17 date
PD1-18 date
# next of kin and associated parties
NK1-2 name
NK1-4 address
NK1-5 phone
NK1-6 phone
NK1-8 date
NK1-9 date
NK1-12 id
NK1-16 birth
NK1-26 name
NK1-30 name
NK1-31 phone
NK1-32 address
NK1-33 id
NK1-37 id
NK1-38 city
# visit: the doctors and the locations stay
PV1-5 id
PV1-19 id
PV1-44 date
PV1-45 date
PV1-50 id
PV2-8 date
PV2-9 date
PV2-12 text
PV2-26 date
PV2-29 date
PV2-33 date
# merge
MRG-1 id
MRG-2 id
MRG-3 id
MRG-4 id
MRG-5 id
MRG-6 id
MRG-7 name
# guarantor
GT1-2 id
GT1-3 name
GT1-4 name
GT1-5 address
GT1-6 phone
GT1-7 phone
GT1-8 birth
GT1-12 id
GT1-13 date
GT1-14 date
GT1-16 name
GT1-17 address
GT1-18 phone
GT1-19 id
# insurance: the plan and the company stay
IN1-8 id
IN1-12 date
IN1-13 date
IN1-16 name
IN1-18 birth
IN1-19 address
IN1-29 date
IN1-36 id
IN1-49 id
IN2-1 id
IN2-2 id
IN2-6 id
IN2-7 name
IN2-8 id
IN2-9 name
IN2-10 id
IN2-61 id
IN2-63 phone
# orders and results
ORC-2 id
ORC-3 id
ORC-4 id
ORC-9 date
ORC-15 date
OBR-2 id
OBR-3 id
OBR-6 date
OBR-7 date
OBR-8 date
OBR-13 text
OBR-14 date
OBR-22 date
OBR-36 date
OBX-5 text
OBX-14 date
OBX-18 id
OBX-19 date
NTE-3 text
SPM-2 id
SPM-17 date
SPM-18 date
DG1-5 date
DG1-19 date
PR1-5 date
AL1-6 date
ACC-1 date
# documents
TXA-4 date
TXA-6 date
TXA-7 date
TXA-8 date
TXA-12 id
TXA-13 id
TXA-14 id
TXA-15 id
TXA-16 id
# appointments
SCH-1 id
SCH-2 id
SCH-11.4 date
AIS-4 date
AIG-8 date
AIL-6 date
AIP-6 date
)";

// OBX-5 is free text only where OBX-2 says so; otherwise a coded or numeric value.
const std::vector<std::string> kTextTypes = {"TX", "FT", "ST", "ED"};

// Names match exactly, case included. The list of valid names is put together only after the
// search has failed.
ErrorOr<Kind> parseKind(std::string_view name) {
  for (const auto& [kind, text] : kKinds) {
    if (text == name) return kind;
  }
  std::string names;
  for (const auto& [kind, text] : kKinds) {
    if (!names.empty()) names += ", ";
    names += text;
  }
  return platform::Fail(Errorf("unknown kind %q (one of %s)", name, names));
}

// Compares the parsed parts and leaves out the path's text, so two spellings that parse alike
// count as one entry.
bool samePath(const hl7::Path& a, const hl7::Path& b) {
  return a.segment == b.segment && a.segmentIndex == b.segmentIndex && a.field == b.field &&
         a.repetition == b.repetition && a.component == b.component &&
         a.subcomponent == b.subcomponent;
}

// Whether `inner` is `outer` or lies beneath it.
bool beneath(const hl7::Path& inner, const hl7::Path& outer) {
  // A zero in the outer path stands for any value. So ZPI-4 covers ZPI-4.1, but ZPI-4.1 does not
  // cover ZPI-4, whose component is 0: keeping one component leaves an entry for the whole field
  // in place.
  auto within = [](int64_t in, int64_t out) { return out == 0 || in == out; };
  return inner.segment == outer.segment && within(inner.segmentIndex, outer.segmentIndex) &&
         within(inner.field, outer.field) && within(inner.repetition, outer.repetition) &&
         within(inner.component, outer.component) && within(inner.subcomponent, outer.subcomponent);
}

// The carriage return counts as blank, so files with CRLF line ends read the same after the split
// at '\n'.
bool isBlankByte(char c) { return c == ' ' || c == '\t' || c == '\r'; }

}  // namespace

std::string_view KindName(Kind kind) {
  for (const auto& [k, text] : kKinds) {
    if (k == kind) return text;
  }
  return "?";
}

std::vector<Entry> DefaultTable() {
  std::vector<Entry> table;
  Error err = ApplyRules(table, kDefaultRules);
  (void)err;  // the built-in rules are read by the tests; they have no error
  // The rule syntax has no way to write a condition, so it is attached after the rules are read.
  // Component 0 limits it to the entry for the whole field.
  for (Entry& e : table) {
    if (e.path.segment == "OBX" && e.path.field == 5 && e.path.component == 0) {
      e.whenType = kTextTypes;
    }
  }
  return table;
}

// Edits the table in place and stops at the first error, so rules on the lines before the bad one
// have already taken effect when an error is returned.
Error ApplyRules(std::vector<Entry>& table, std::string_view rules) {
  int64_t lineNo = 0;
  for (std::string_view line : platform::SplitAll(rules, '\n')) {
    // Counted before blank lines and comments are skipped, so the number in an error is the line's
    // place in the file.
    ++lineNo;
    while (!line.empty() && isBlankByte(line.front())) line.remove_prefix(1);
    while (!line.empty() && isBlankByte(line.back())) line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    size_t gap = line.find_first_of(" \t");
    std::string_view pathText = line.substr(0, gap);
    std::string_view kindText;
    if (gap != std::string_view::npos) {
      kindText = line.substr(gap);
      while (!kindText.empty() && isBlankByte(kindText.front())) kindText.remove_prefix(1);
    }
    // Catches both a lone path, where the kind is empty, and a third word, as in "PID-3 id id",
    // where a blank is left inside the kind.
    if (kindText.empty() || kindText.find_first_of(" \t") != std::string_view::npos) {
      return Errorf("line %d: a rule is PATH KIND, got %q", lineNo, line);
    }
    ErrorOr<hl7::Path> path = hl7::ParsePath(pathText);
    if (!path) return path.error().Prefixed(platform::Sprintf("line %d: ", lineNo));
    if (path->field == 0) {
      return Errorf("line %d: %s is a whole segment: a rule names a field (%s-1)", lineNo, pathText,
                    path->segment);
    }
    ErrorOr<Kind> kind = parseKind(kindText);
    if (!kind) return kind.error().Prefixed(platform::Sprintf("line %d: ", lineNo));
    if (*kind == Kind::kKeep) {
      // Matching nothing is no error. Order matters: a later rule can add back what this removes,
      // and a "keep" placed first does not hold off rules after it.
      std::erase_if(table, [&](const Entry& e) { return beneath(e.path, *path); });
      continue;
    }
    auto same = std::find_if(table.begin(), table.end(),
                             [&](const Entry& e) { return samePath(e.path, *path); });
    if (same != table.end()) {
      same->kind = *kind;
      // A site's rule holds without condition: "OBX-5 text" makes OBX-5 text whatever OBX-2 says.
      same->whenType.clear();
    } else {
      table.push_back(Entry{.path = std::move(*path), .kind = *kind});
    }
  }
  return {};
}

std::string TableText(const std::vector<Entry>& table) {
  std::string out;
  for (const Entry& e : table) {
    out += e.path.text;
    out += ' ';
    out += KindName(e.kind);
    if (!e.whenType.empty()) {
      out += " (where ";
      out += e.path.segment;
      out += "-2 is ";
      for (size_t i = 0; i < e.whenType.size(); ++i) {
        // Puts " or " before the last type and commas before the others, giving "TX, FT, ST or ED"
        // for four.
        if (i > 0) out += i + 1 == e.whenType.size() ? " or " : ", ";
        out += e.whenType[i];
      }
      out += ')';
    }
    out += '\n';
  }
  return out;
}

}  // namespace scrub
