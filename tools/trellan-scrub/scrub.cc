#include "tools/trellan-scrub/scrub.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <utility>

#include "hl7/message.h"
#include "platform/text.h"

namespace scrub {

using platform::ErrorOr;

namespace {

// How one value is replaced.
enum class Op {
  kFamily,
  kGiven,
  kMiddle,
  kIdentifier,
  kDate,
  kBirth,
  kStreet,
  kCity,
  kZip,
  kPhone,
  kEmail,
  kURL,
  kClear,
  kControlID,
};

// One value of a kind's layout: a component and its subcomponent. Later subcomponents are codes
// of a coding system and the like, which stay.
struct Leaf {
  int component;
  int subcomponent;
  Op op;
};

// A person's name (XPN): the family name (its surname, own surname and spouse's surname; the
// prefixes "van", "de" stay), the given name and the middle names. Suffix, prefix and degree
// stay.
constexpr std::array<Leaf, 5> kPersonName = {{{1, 1, Op::kFamily},
                                              {1, 3, Op::kFamily},
                                              {1, 5, Op::kFamily},
                                              {2, 1, Op::kGiven},
                                              {3, 1, Op::kMiddle}}};
// A person with an ID (XCN): the ID, then the name one component on.
constexpr std::array<Leaf, 6> kPersonWithID = {{{1, 1, Op::kIdentifier},
                                                {2, 1, Op::kFamily},
                                                {2, 3, Op::kFamily},
                                                {2, 5, Op::kFamily},
                                                {3, 1, Op::kGiven},
                                                {4, 1, Op::kMiddle}}};
// An address (XAD): the street, its name and the dwelling number, the other designation, the
// city, the ZIP code, the other geographic designation, the county (its code and, where it is
// coded with a text, its name) and the census tract. The
// state, the country and the address type stay.
constexpr std::array<Leaf, 10> kAddress = {{{1, 1, Op::kStreet},
                                            {1, 2, Op::kStreet},
                                            {1, 3, Op::kIdentifier},
                                            {2, 1, Op::kIdentifier},
                                            {3, 1, Op::kCity},
                                            {5, 1, Op::kZip},
                                            {8, 1, Op::kIdentifier},
                                            {9, 1, Op::kIdentifier},
                                            {9, 2, Op::kCity},
                                            {10, 1, Op::kIdentifier}}};
// A telephone number (XTN): the number as written, the e-mail address, the area code, the
// local number, the extension, the free text and the unformatted number. The use and equipment
// codes and the country code stay.
constexpr std::array<Leaf, 7> kTelephone = {{{1, 1, Op::kPhone},
                                             {4, 1, Op::kEmail},
                                             {6, 1, Op::kPhone},
                                             {7, 1, Op::kPhone},
                                             {8, 1, Op::kPhone},
                                             {9, 1, Op::kClear},
                                             {12, 1, Op::kPhone}}};

// The fields that hold a person with an ID first (XCN), where a name rule takes that layout.
constexpr std::array<std::string_view, 26> kPersonWithIDFields = {
    "PV1-7",  "PV1-8",  "PV1-9",  "PV1-17", "PV1-52", "PV2-13", "PD1-4", "ORC-10", "ORC-11",
    "ORC-12", "ORC-19", "OBR-10", "OBR-16", "OBR-28", "OBX-16", "TXA-5", "TXA-9",  "TXA-10",
    "TXA-11", "TXA-22", "SCH-12", "SCH-16", "AIP-3",  "EVN-5",  "ROL-4", "PRT-5"};

bool holdsPersonWithID(std::string_view segment, int64_t field) {
  std::string name(segment);
  name += '-';
  name += std::to_string(field);
  return std::find(kPersonWithIDFields.begin(), kPersonWithIDFields.end(), name) !=
         kPersonWithIDFields.end();
}

// The layout of a kind in a field; empty for a kind of one value (its op alone).
std::vector<Leaf> layoutOf(Kind kind, std::string_view segment, int64_t field) {
  switch (kind) {
    case Kind::kName:
      if (holdsPersonWithID(segment, field)) return {kPersonWithID.begin(), kPersonWithID.end()};
      return {kPersonName.begin(), kPersonName.end()};
    case Kind::kAddress:
      return {kAddress.begin(), kAddress.end()};
    case Kind::kPhone:
      return {kTelephone.begin(), kTelephone.end()};
    default:
      return {};
  }
}

// The op of a kind for one value: a kind of one value, or a component or subcomponent a rule
// names that its layout does not.
Op opOf(Kind kind) {
  switch (kind) {
    case Kind::kName:
      return Op::kFamily;
    case Kind::kID:
    case Kind::kAddress:
      return Op::kIdentifier;
    case Kind::kDate:
      return Op::kDate;
    case Kind::kBirth:
      return Op::kBirth;
    case Kind::kCity:
      return Op::kCity;
    case Kind::kZip:
      return Op::kZip;
    case Kind::kPhone:
      return Op::kPhone;
    case Kind::kEmail:
      return Op::kEmail;
    case Kind::kURL:
      return Op::kURL;
    case Kind::kControlID:
      return Op::kControlID;
    case Kind::kText:
    case Kind::kClear:
    case Kind::kKeep:
      break;
  }
  return Op::kClear;
}

// Bytes [at, at + size) of the message become `with`.
struct Edit {
  size_t at;
  size_t size;
  std::string with;
};

// A value that was replaced, for the check after.
struct Replaced {
  std::string original;  // decoded text
  std::string standIn;   // decoded text
  std::string field;     // "PID-5.1"
  bool isDate;           // found also with digits after it (a time of day)
  bool isName;           // replaced in the letter case it is found in
};

enum class CharClass { kDigit, kLetter, kOther };
CharClass classOf(unsigned char c) {
  if (c >= '0' && c <= '9') return CharClass::kDigit;
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c >= 0x80) return CharClass::kLetter;
  return CharClass::kOther;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

// The edits applied: the new bytes, and where each edit's bytes stand in them.
struct Applied {
  std::string bytes;
  std::vector<std::pair<size_t, size_t>> spans;  // [begin, end) in `bytes`, in order
};

// Sorts the edits, keeps the first of any that overlap (the wider of two at one place), and
// applies them.
Applied applyEdits(std::string_view in, std::vector<Edit>& edits) {
  std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) {
    return a.at != b.at ? a.at < b.at : a.size > b.size;
  });
  Applied out;
  out.bytes.reserve(in.size() + in.size() / 8);
  size_t at = 0;
  for (const Edit& e : edits) {
    if (e.at < at) continue;  // inside one already made
    out.bytes.append(in.substr(at, e.at - at));
    out.spans.emplace_back(out.bytes.size(), out.bytes.size() + e.with.size());
    out.bytes += e.with;
    at = e.at + e.size;
  }
  out.bytes.append(in.substr(at));
  return out;
}

// Where offset `x` of the input stands after the edits (x not inside one).
size_t moved(size_t x, const std::vector<Edit>& edits) {
  int64_t delta = 0;
  size_t at = 0;
  for (const Edit& e : edits) {
    if (e.at < at) continue;
    if (e.at + e.size > x) break;
    delta += static_cast<int64_t>(e.with.size()) - static_cast<int64_t>(e.size);
    at = e.at + e.size;
  }
  return static_cast<size_t>(static_cast<int64_t>(x) + delta);
}

// One message being scrubbed.
class Job {
 public:
  Job(const Settings& settings, StandIns& standIns, const hl7::Message& msg)
      : settings_(settings), standIns_(standIns), msg_(msg) {}

  void entry(const Entry& e, const hl7::Part& segment, const std::string& segmentLabel);
  void setShift(int days) { shift_ = days; }
  void setReference(Day day) { reference_ = day; }

  std::vector<Edit>& edits() { return edits_; }
  std::vector<Replaced>& replaced() { return replaced_; }
  // The input spans of text fields kept under -keep-text.
  const std::vector<std::pair<size_t, size_t>>& keptText() const { return keptText_; }

 private:
  void repetition(const Entry& e, const hl7::Part& rep, std::string_view label);
  void component(const std::vector<Leaf>& layout, Op op, const hl7::Part& comp, int number,
                 bool named, int onlySub, std::string_view label);
  void leaf(const hl7::Part& part, Op op, std::string_view label);
  std::string standIn(Op op, const std::string& text);

  const Settings& settings_;
  StandIns& standIns_;
  const hl7::Message& msg_;
  int shift_ = 0;
  Day reference_;
  std::vector<Edit> edits_;
  std::vector<Replaced> replaced_;
  std::vector<std::pair<size_t, size_t>> keptText_;
};

void Job::entry(const Entry& e, const hl7::Part& segment, const std::string& segmentLabel) {
  if (!e.whenType.empty()) {
    std::string type = msg_.Text(msg_.Field(segment, 2));
    std::string_view trimmed = platform::Trim(type);
    if (std::find(e.whenType.begin(), e.whenType.end(), trimmed) == e.whenType.end()) return;
  }
  hl7::Part field = msg_.Field(segment, static_cast<size_t>(e.path.field));
  if (!field.present || field.literal || field.raw.empty()) return;
  std::string label = segmentLabel + "-" + std::to_string(e.path.field);
  bool whole = e.path.repetition <= 0 && e.path.component == 0;
  if (e.kind == Kind::kText && whole) {
    if (settings_.keepText) {
      keptText_.emplace_back(field.offset, field.end());
    } else {
      edits_.push_back({field.offset, field.raw.size(), {}});
    }
    return;
  }
  std::vector<hl7::Part> reps = msg_.Repetitions(field);
  for (size_t r = 0; r < reps.size(); ++r) {
    if (e.path.repetition > 0 && static_cast<size_t>(e.path.repetition) != r + 1) continue;
    std::string repLabel = label;
    if (reps.size() > 1) repLabel += "[" + std::to_string(r + 1) + "]";
    repetition(e, reps[r], repLabel);
  }
}

void Job::repetition(const Entry& e, const hl7::Part& rep, std::string_view label) {
  if (e.kind == Kind::kText || e.kind == Kind::kClear) {
    hl7::Part target = rep;
    if (e.path.component > 0) {
      target = msg_.Component(rep, static_cast<size_t>(e.path.component));
      if (e.path.subcomponent > 0) {
        target = msg_.Subcomponent(target, static_cast<size_t>(e.path.subcomponent));
      }
    }
    if (!target.present || target.raw.empty()) return;
    if (e.kind == Kind::kText && settings_.keepText) {
      keptText_.emplace_back(target.offset, target.end());
      return;
    }
    if (e.kind == Kind::kClear) {
      // What is cleared is looked for afterwards like any other value.
      for (const hl7::Part& c : msg_.Components(target)) {
        for (const hl7::Part& s : msg_.Subcomponents(c)) {
          std::string text = msg_.Text(s);
          if (text.size() >= 3) {
            replaced_.push_back({text, {}, std::string(label), false, false});
          }
        }
      }
    }
    edits_.push_back({target.offset, target.raw.size(), {}});
    return;
  }
  std::vector<Leaf> layout = layoutOf(e.kind, e.path.segment, e.path.field);
  Op op = opOf(e.kind);
  std::vector<hl7::Part> comps = msg_.Components(rep);
  for (size_t c = 0; c < comps.size(); ++c) {
    int number = static_cast<int>(c) + 1;
    if (e.path.component > 0 && e.path.component != number) continue;
    std::string compLabel(label);
    if (comps.size() > 1) compLabel += "." + std::to_string(number);
    if (e.path.component == 0 && layout.empty() && number != 1) break;  // one value: the first
    component(layout, op, comps[c], number, e.path.component > 0,
              static_cast<int>(e.path.subcomponent), compLabel);
  }
}

void Job::component(const std::vector<Leaf>& layout, Op op, const hl7::Part& comp, int number,
                    bool named, int onlySub, std::string_view label) {
  std::vector<hl7::Part> subs = msg_.Subcomponents(comp);
  auto subLabel = [&](size_t s) {
    std::string l(label);
    if (subs.size() > 1) l += "." + std::to_string(s + 1);
    return l;
  };
  bool laidOut = false;
  for (const Leaf& item : layout) {
    if (item.component != number) continue;
    laidOut = true;
    for (size_t s = 0; s < subs.size(); ++s) {
      int sub = static_cast<int>(s) + 1;
      if (item.subcomponent != 0 && item.subcomponent != sub) continue;
      if (onlySub != 0 && onlySub != sub) continue;
      leaf(subs[s], item.op, subLabel(s));
    }
  }
  if (laidOut || (!layout.empty() && !named)) return;
  // A value of a kind of one value, or a part a rule names that the layout does not: its first
  // subcomponent (or the one named).
  for (size_t s = 0; s < subs.size(); ++s) {
    int sub = static_cast<int>(s) + 1;
    if (onlySub != 0 ? onlySub != sub : sub != 1) continue;
    leaf(subs[s], op, subLabel(s));
  }
}

std::string Job::standIn(Op op, const std::string& text) {
  switch (op) {
    case Op::kFamily:
      return standIns_.Family(text);
    case Op::kGiven:
      return standIns_.Given(text);
    case Op::kMiddle:
      return standIns_.Middle(text);
    case Op::kIdentifier:
      return standIns_.Identifier(text);
    case Op::kDate: {
      std::optional<std::string> d = ShiftDate(text, shift_);
      return d ? *d : standIns_.Identifier(text);
    }
    case Op::kBirth: {
      std::optional<std::string> d = ShiftBirthDate(text, shift_, reference_);
      return d ? *d : standIns_.Identifier(text);
    }
    case Op::kStreet:
      return standIns_.Street(text);
    case Op::kCity:
      return standIns_.City(text);
    case Op::kZip:
      return StandIns::Zip(text);
    case Op::kPhone:
      if (text.find('@') != std::string::npos) return standIns_.Email(text);
      return standIns_.Phone(text);
    case Op::kEmail:
      return standIns_.Email(text);
    case Op::kURL:
      return standIns_.Url(text);
    case Op::kControlID:
      return standIns_.ControlID(text);
    case Op::kClear:
      break;
  }
  return {};
}

void Job::leaf(const hl7::Part& part, Op op, std::string_view label) {
  if (!part.present || part.raw.empty()) return;
  std::string text = msg_.Text(part);
  // HL7's explicit null ("") says the value was deleted: it stays as it is.
  if (text == "\"\"") return;
  std::string with = standIn(op, text);
  if (text.size() >= 3 && text != with) {
    bool isDate = op == Op::kDate || op == Op::kBirth;
    // A year alone, an area code or the first digits of a ZIP code identify no one, and are
    // found in too many places (a facility's address, a provider's telephone).
    size_t least = isDate ? 8 : op == Op::kPhone ? 7 : op == Op::kZip ? 5 : 3;
    if (text.size() >= least) {
      replaced_.push_back({text, with, std::string(label), isDate,
                           op == Op::kFamily || op == Op::kGiven || op == Op::kMiddle ||
                               op == Op::kCity || op == Op::kStreet});
    }
  }
  std::string raw = msg_.Escape(with);
  if (raw != part.raw) edits_.push_back({part.offset, part.raw.size(), std::move(raw)});
}

// Counts the segments of each name, so a place is written with an index only where a name
// occurs more than once.
struct SegmentLabels {
  std::vector<std::string> labels;  // one per segment: "PID", "NTE[2]"
};

SegmentLabels labelSegments(const hl7::Message& msg, const std::vector<hl7::Part>& segments) {
  std::vector<std::pair<std::string_view, int>> counts;
  std::vector<int> occurrence(segments.size());
  for (size_t i = 0; i < segments.size(); ++i) {
    std::string_view name = msg.SegmentName(segments[i]);
    auto it =
        std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == name; });
    if (it == counts.end()) {
      counts.emplace_back(name, 1);
      occurrence[i] = 1;
    } else {
      occurrence[i] = ++it->second;
    }
  }
  SegmentLabels out;
  out.labels.reserve(segments.size());
  for (size_t i = 0; i < segments.size(); ++i) {
    std::string_view name = msg.SegmentName(segments[i]);
    auto it =
        std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == name; });
    std::string label(name);
    if (it->second > 1) label += "[" + std::to_string(occurrence[i]) + "]";
    out.labels.push_back(std::move(label));
  }
  return out;
}

// Where offset `at` of a message stands: "NTE[2]-3", or the segment alone for its name.
std::string placeOf(const hl7::Message& msg, const std::vector<hl7::Part>& segments,
                    const SegmentLabels& labels, size_t at) {
  for (size_t i = 0; i < segments.size(); ++i) {
    const hl7::Part& seg = segments[i];
    if (at < seg.offset || at >= seg.end()) continue;
    std::string_view before = seg.raw.substr(0, at - seg.offset);
    size_t field =
        static_cast<size_t>(std::count(before.begin(), before.end(), msg.encoding().field));
    if (msg.SegmentName(seg) == "MSH") ++field;  // MSH-1 is the separator itself
    if (field == 0) return labels.labels[i];
    return labels.labels[i] + "-" + std::to_string(field);
  }
  return "?";
}

// The first identifier of the patient, from which the days their dates move by are derived.
std::string patientID(const hl7::Message& msg) {
  hl7::Part pid = msg.FindSegment("PID");
  if (!pid.present) return {};
  for (size_t field : {3, 2, 4, 18, 19}) {
    hl7::Part f = msg.Field(pid, field);
    if (!f.present) continue;
    std::string id = msg.Text(msg.Subcomponent(msg.Component(msg.Repetition(f, 1), 1), 1));
    std::string_view trimmed = platform::Trim(id);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return {};
}

}  // namespace

Scrubber::Scrubber(Settings settings, StandIns& standIns)
    : settings_(std::move(settings)), standIns_(&standIns) {
  if (settings_.ids) {
    platform::Error err = ApplyRules(settings_.table, "MSH-10 control-id\nMSA-2 control-id\n");
    (void)err;  // two rules of this file's own
  }
  for (size_t i = 0; i < settings_.table.size(); ++i) {
    const std::string& seg = settings_.table[i].path.segment;
    auto it = std::find_if(bySegment_.begin(), bySegment_.end(),
                           [&](const auto& s) { return s.first == seg; });
    if (it == bySegment_.end()) {
      bySegment_.push_back({seg, {i}});
    } else {
      it->second.push_back(i);
    }
  }
}

ErrorOr<Scrubbed> Scrubber::Scrub(std::string_view message) {
  ErrorOr<hl7::Message> parsed = hl7::Message::Parse(message);
  if (!parsed) return platform::Fail(parsed.error());
  const hl7::Message& msg = *parsed;
  std::vector<hl7::Part> segments = msg.Segments();
  SegmentLabels labels = labelSegments(msg, segments);

  Job job(settings_, *standIns_, msg);
  job.setShift(standIns_->ShiftDays(patientID(msg)));
  hl7::Part msh = segments.empty() ? hl7::Part{} : segments[0];
  std::optional<Day> sent = DayOf(msg.Text(msg.Component(msg.Repetition(msg.Field(msh, 7), 1), 1)));
  job.setReference(sent ? *sent : settings_.today);

  std::vector<std::pair<std::string_view, int64_t>> seen;  // occurrences so far, by name
  for (size_t i = 0; i < segments.size(); ++i) {
    std::string_view name = msg.SegmentName(segments[i]);
    auto entries = std::find_if(bySegment_.begin(), bySegment_.end(),
                                [&](const auto& s) { return s.first == name; });
    if (entries == bySegment_.end()) continue;
    auto count =
        std::find_if(seen.begin(), seen.end(), [&](const auto& s) { return s.first == name; });
    if (count == seen.end()) {
      seen.emplace_back(name, 1);
      count = seen.end() - 1;
    } else {
      ++count->second;
    }
    for (size_t index : entries->second) {
      const Entry& e = settings_.table[index];
      if (e.path.segmentIndex > 0 && e.path.segmentIndex != count->second) continue;
      job.entry(e, segments[i], labels.labels[i]);
    }
  }

  std::vector<Edit>& edits = job.edits();
  Applied first = applyEdits(message, edits);

  // The check after: each replaced value looked for in what was not replaced, as a word of
  // its own (a date also followed by a time of day), in any letter case.
  std::vector<Replaced>& replaced = job.replaced();
  std::sort(replaced.begin(), replaced.end(), [](const Replaced& a, const Replaced& b) {
    return a.original.size() > b.original.size();  // the longer first, where two overlap
  });
  std::vector<std::pair<size_t, size_t>> kept;
  for (const auto& [b, e] : job.keptText()) kept.emplace_back(moved(b, edits), moved(e, edits));

  Scrubbed out;
  std::vector<Edit> second;
  if (!replaced.empty()) {
    std::string haystack = lowered(first.bytes);
    std::vector<std::pair<size_t, size_t>> taken = first.spans;
    auto overlaps = [&](size_t b, size_t e) {
      for (const auto& [tb, te] : taken) {
        if (b < te && tb < e) return true;
      }
      return false;
    };
    std::optional<hl7::Message> after;
    std::vector<hl7::Part> afterSegments;
    SegmentLabels afterLabels;
    std::vector<std::string_view> looked;
    for (const Replaced& r : replaced) {
      std::string needle = lowered(msg.Escape(r.original));
      if (std::find(looked.begin(), looked.end(), r.original) != looked.end()) continue;
      looked.push_back(r.original);
      CharClass head = classOf(static_cast<unsigned char>(needle.front()));
      CharClass tail = classOf(static_cast<unsigned char>(needle.back()));
      for (size_t at = haystack.find(needle); at != std::string::npos;
           at = haystack.find(needle, at + 1)) {
        size_t end = at + needle.size();
        if (head != CharClass::kOther && at > 0 &&
            classOf(static_cast<unsigned char>(haystack[at - 1])) == head) {
          continue;
        }
        if (!r.isDate && tail != CharClass::kOther && end < haystack.size() &&
            classOf(static_cast<unsigned char>(haystack[end])) == tail) {
          continue;
        }
        if (overlaps(at, end)) continue;
        bool inKeptText = std::any_of(kept.begin(), kept.end(), [&](const auto& k) {
          return at >= k.first && end <= k.second;
        });
        {
          if (!after) {
            ErrorOr<hl7::Message> reparsed = hl7::Message::Parse(first.bytes);
            if (!reparsed) break;  // the model reads what it wrote; nothing to name it by
            after.emplace(std::move(*reparsed));
            afterSegments = after->Segments();
            afterLabels = labelSegments(*after, afterSegments);
          }
          out.leftovers.push_back({r.field, placeOf(*after, afterSegments, afterLabels, at)});
          // Text kept under -keep-text has its values replaced all the same.
          if (settings_.checkOnly && !inKeptText) continue;
        }
        std::string with =
            r.isName ? InCaseOf(r.standIn, std::string_view(first.bytes).substr(at, needle.size()))
                     : r.standIn;
        second.push_back({at, needle.size(), msg.Escape(with)});
        taken.emplace_back(at, end);
      }
    }
  }
  if (second.empty()) {
    out.message = std::move(first.bytes);
  } else {
    out.message = applyEdits(first.bytes, second).bytes;
  }
  return out;
}

}  // namespace scrub
