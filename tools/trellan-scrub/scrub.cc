#include "tools/trellan-scrub/scrub.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <span>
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
  // "SEG-N" compared in place: this is asked for every repetition of a name.
  return std::any_of(
      kPersonWithIDFields.begin(), kPersonWithIDFields.end(), [&](std::string_view f) {
        if (f.size() <= segment.size() + 1 || !f.starts_with(segment) || f[segment.size()] != '-') {
          return false;
        }
        int64_t n = 0;
        for (char c : f.substr(segment.size() + 1)) n = n * 10 + (c - '0');
        return n == field;
      });
}

// The layout of a kind in a field; empty for a kind of one value (its op alone).
std::span<const Leaf> layoutOf(Kind kind, std::string_view segment, int64_t field) {
  switch (kind) {
    case Kind::kName:
      if (holdsPersonWithID(segment, field)) return kPersonWithID;
      return kPersonName;
    case Kind::kAddress:
      return kAddress;
    case Kind::kPhone:
      return kTelephone;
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

// Where a replaced value stood: numbers from 1, 0 where the level has one piece only (so it is
// left out of the name: "PID-19", "PID-3[2].1").
struct Place {
  uint32_t segment = 0;  // index among the message's segments
  uint32_t field = 0;
  uint32_t repetition = 0;
  uint32_t component = 0;
  uint32_t subcomponent = 0;
};

// A value that was replaced, for the check after.
struct Replaced {
  std::string original;  // decoded text
  std::string standIn;   // decoded text
  std::string_view raw;  // the original as the message writes it (its escapes)
  Place place;
  bool isDate;  // found also with digits after it (a time of day)
  bool isName;  // replaced in the letter case it is found in
};

enum class CharClass : uint8_t { kDigit, kLetter, kOther };

constexpr std::array<CharClass, 256> kClasses = [] {
  std::array<CharClass, 256> t{};
  for (int c = 0; c < 256; ++c) {
    t[c] = c >= '0' && c <= '9'                                            ? CharClass::kDigit
           : (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c >= 0x80 ? CharClass::kLetter
                                                                           : CharClass::kOther;
  }
  return t;
}();
CharClass classOf(unsigned char c) { return kClasses[c]; }

// FNV-1a of a word, for the table of needles.
uint64_t wordHash(std::string_view w) {
  uint64_t h = 0xcbf29ce484222325u;
  for (char c : w) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3u;
  return h;
}

std::string lowered(std::string_view s) {
  std::string out(s);
  // Without a branch, so that the compiler can lower many bytes at once.
  for (char& c : out) {
    auto u = static_cast<unsigned char>(c);
    c = static_cast<char>(u + (static_cast<unsigned char>(u - 'A') < 26 ? 32 : 0));
  }
  return out;
}

// The edits applied: the new bytes, and where each edit's bytes stand in them.
struct Applied {
  std::string bytes;
  std::vector<std::pair<size_t, size_t>> spans;  // [begin, end) in `bytes`, in order
  // For each edit made, where it ended in the input and how far the bytes after it moved.
  std::vector<std::pair<size_t, int64_t>> shifts;

  // Where offset `x` of the input stands in `bytes` (x not inside an edit).
  size_t moved(size_t x) const {
    auto after = std::upper_bound(shifts.begin(), shifts.end(), std::make_pair(x, INT64_MAX));
    if (after == shifts.begin()) return x;
    return static_cast<size_t>(static_cast<int64_t>(x) + std::prev(after)->second);
  }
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
  int64_t delta = 0;
  for (const Edit& e : edits) {
    if (e.at < at) continue;  // inside one already made
    out.bytes.append(in.substr(at, e.at - at));
    out.spans.emplace_back(out.bytes.size(), out.bytes.size() + e.with.size());
    out.bytes += e.with;
    at = e.at + e.size;
    delta += static_cast<int64_t>(e.with.size()) - static_cast<int64_t>(e.size);
    out.shifts.emplace_back(at, delta);
  }
  out.bytes.append(in.substr(at));
  return out;
}

// The pieces of `p` on `sep` as the model splits them (`split`), without a list where `p` is a
// single piece, as most values are; `store` holds them otherwise.
template <typename Split>
std::span<const hl7::Part> piecesOf(const hl7::Part& p, char sep, std::vector<hl7::Part>& store,
                                    Split split) {
  if (p.present && (p.literal || sep == 0 || p.raw.find(sep) == std::string_view::npos)) {
    return {&p, 1};
  }
  store = split();
  return store;
}

// One message being scrubbed.
class Job {
 public:
  Job(const Settings& settings, StandIns& standIns, const hl7::Message& msg)
      : settings_(settings), standIns_(standIns), msg_(msg) {}

  // Applies one entry to a segment (the `index`-th of the message) whose fields are `fields`.
  void entry(const Entry& e, const hl7::Part& segment, const std::vector<hl7::Part>& fields,
             uint32_t index);
  void setShift(int days) { shift_ = days; }
  void setReference(Day day) { reference_ = day; }

  std::vector<Edit>& edits() { return edits_; }
  std::vector<Replaced>& replaced() { return replaced_; }
  // The input spans of text fields kept under -keep-text.
  const std::vector<std::pair<size_t, size_t>>& keptText() const { return keptText_; }

 private:
  void repetition(const Entry& e, const hl7::Part& rep, Place place);
  void component(std::span<const Leaf> layout, Op op, const hl7::Part& comp, int number, bool named,
                 int onlySub, Place place);
  void leaf(const hl7::Part& part, Op op, Place place);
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

void Job::entry(const Entry& e, const hl7::Part& segment, const std::vector<hl7::Part>& fields,
                uint32_t index) {
  if (!e.whenType.empty()) {
    if (fields.size() < 2) return;
    std::string type = msg_.Text(fields[1]);
    std::string_view trimmed = platform::Trim(type);
    if (std::find(e.whenType.begin(), e.whenType.end(), trimmed) == e.whenType.end()) return;
  }
  (void)segment;
  if (static_cast<size_t>(e.path.field) > fields.size()) return;
  const hl7::Part& field = fields[static_cast<size_t>(e.path.field) - 1];
  if (!field.present || field.literal || field.raw.empty()) return;
  Place place{.segment = index, .field = static_cast<uint32_t>(e.path.field)};
  bool whole = e.path.repetition <= 0 && e.path.component == 0;
  if (e.kind == Kind::kText && whole) {
    if (settings_.keepText) {
      keptText_.emplace_back(field.offset, field.end());
    } else {
      edits_.push_back({field.offset, field.raw.size(), {}});
    }
    return;
  }
  std::vector<hl7::Part> store;
  std::span<const hl7::Part> reps =
      piecesOf(field, msg_.encoding().repetition, store, [&] { return msg_.Repetitions(field); });
  for (size_t r = 0; r < reps.size(); ++r) {
    if (e.path.repetition > 0 && static_cast<size_t>(e.path.repetition) != r + 1) continue;
    place.repetition = reps.size() > 1 ? static_cast<uint32_t>(r + 1) : 0;
    repetition(e, reps[r], place);
  }
}

void Job::repetition(const Entry& e, const hl7::Part& rep, Place place) {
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
          if (text.size() >= 3) replaced_.push_back({text, {}, s.raw, place, false, false});
        }
      }
    }
    edits_.push_back({target.offset, target.raw.size(), {}});
    return;
  }
  std::span<const Leaf> layout = layoutOf(e.kind, e.path.segment, e.path.field);
  Op op = opOf(e.kind);
  std::vector<hl7::Part> store;
  std::span<const hl7::Part> comps =
      piecesOf(rep, msg_.encoding().component, store, [&] { return msg_.Components(rep); });
  for (size_t c = 0; c < comps.size(); ++c) {
    int number = static_cast<int>(c) + 1;
    if (e.path.component > 0 && e.path.component != number) continue;
    if (e.path.component == 0 && layout.empty() && number != 1) break;  // one value: the first
    place.component = comps.size() > 1 ? static_cast<uint32_t>(number) : 0;
    component(layout, op, comps[c], number, e.path.component > 0,
              static_cast<int>(e.path.subcomponent), place);
  }
}

void Job::component(std::span<const Leaf> layout, Op op, const hl7::Part& comp, int number,
                    bool named, int onlySub, Place place) {
  std::vector<hl7::Part> store;
  std::span<const hl7::Part> subs =
      piecesOf(comp, msg_.encoding().subcomponent, store, [&] { return msg_.Subcomponents(comp); });
  auto at = [&](size_t s) {
    Place p = place;
    p.subcomponent = subs.size() > 1 ? static_cast<uint32_t>(s + 1) : 0;
    return p;
  };
  bool laidOut = false;
  for (const Leaf& item : layout) {
    if (item.component != number) continue;
    laidOut = true;
    for (size_t s = 0; s < subs.size(); ++s) {
      int sub = static_cast<int>(s) + 1;
      if (item.subcomponent != sub) continue;
      if (onlySub != 0 && onlySub != sub) continue;
      leaf(subs[s], item.op, at(s));
    }
  }
  if (laidOut || (!layout.empty() && !named)) return;
  // A value of a kind of one value, or a part a rule names that the layout does not: its first
  // subcomponent (or the one named).
  for (size_t s = 0; s < subs.size(); ++s) {
    int sub = static_cast<int>(s) + 1;
    if (onlySub != 0 ? onlySub != sub : sub != 1) continue;
    leaf(subs[s], op, at(s));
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

void Job::leaf(const hl7::Part& part, Op op, Place place) {
  if (!part.present || part.raw.empty()) return;
  std::string text = msg_.Text(part);
  // HL7's explicit null ("") says the value was deleted: it stays as it is.
  if (text == "\"\"") return;
  std::string with = standIn(op, text);
  std::string raw = msg_.Escape(with);
  if (raw != part.raw) edits_.push_back({part.offset, part.raw.size(), std::move(raw)});
  if (text.size() < 3 || text == with) return;
  bool isDate = op == Op::kDate || op == Op::kBirth;
  // A year alone, an area code or the first digits of a ZIP code identify no one, and are
  // found in too many places (a facility's address, a provider's telephone).
  size_t least = isDate ? 8 : op == Op::kPhone ? 7 : op == Op::kZip ? 5 : 3;
  if (text.size() < least) return;
  replaced_.push_back({std::move(text), std::move(with), part.raw, place, isDate,
                       op == Op::kFamily || op == Op::kGiven || op == Op::kMiddle ||
                           op == Op::kCity || op == Op::kStreet});
}

// The name of each segment of a message as places are written: "PID", or "NTE[2]" where a
// name occurs more than once.
std::vector<std::string> segmentLabels(const hl7::Message& msg,
                                       const std::vector<hl7::Part>& segments) {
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
  std::vector<std::string> labels;
  labels.reserve(segments.size());
  for (size_t i = 0; i < segments.size(); ++i) {
    std::string_view name = msg.SegmentName(segments[i]);
    auto it =
        std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == name; });
    std::string label(name);
    if (it->second > 1) label += "[" + std::to_string(occurrence[i]) + "]";
    labels.push_back(std::move(label));
  }
  return labels;
}

// "PID-5.1", "PID-3[2].1", "NK1[2]-4.1.2".
std::string nameOf(const Place& p, const std::vector<std::string>& labels) {
  std::string out = labels[p.segment] + "-" + std::to_string(p.field);
  if (p.repetition > 0) out += "[" + std::to_string(p.repetition) + "]";
  if (p.component > 0) out += "." + std::to_string(p.component);
  if (p.subcomponent > 0) out += "." + std::to_string(p.subcomponent);
  return out;
}

// Where offsets of a message stand, asked in increasing order: the segment and the field, each
// byte of the message read once however many are asked.
class Locator {
 public:
  Locator(const hl7::Message& msg, const std::vector<hl7::Part>& segments)
      : msg_(msg), segments_(segments) {}
  // The index of the segment `at` is in and its field number (0: its name), or the number of
  // segments for an offset between them.
  std::pair<size_t, size_t> At(size_t at) {
    while (seg_ < segments_.size() && at >= segments_[seg_].end()) {
      ++seg_;
      started_ = false;
    }
    if (seg_ == segments_.size() || at < segments_[seg_].offset) return {segments_.size(), 0};
    const hl7::Part& seg = segments_[seg_];
    if (!started_) {
      started_ = true;
      pos_ = seg.offset;
      separators_ = 0;
      header_ = msg_.SegmentName(seg) == "MSH";
    }
    std::string_view between = msg_.bytes().substr(pos_, at - pos_);
    separators_ +=
        static_cast<size_t>(std::count(between.begin(), between.end(), msg_.encoding().field));
    pos_ = at;
    // MSH-1 is the separator itself, so the bytes after the first one are MSH-2.
    return {seg_, separators_ == 0 ? 0 : header_ ? separators_ + 1 : separators_};
  }

 private:
  const hl7::Message& msg_;
  const std::vector<hl7::Part>& segments_;
  size_t seg_ = 0;
  bool started_ = false;
  size_t pos_ = 0;
  size_t separators_ = 0;
  bool header_ = false;
};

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

  Job job(settings_, *standIns_, msg);
  job.edits().reserve(64);  // a message of the usual kind holds fewer values than that
  job.replaced().reserve(64);
  job.setShift(standIns_->ShiftDays(patientID(msg)));
  hl7::Part msh = segments.empty() ? hl7::Part{} : segments[0];
  std::optional<Day> sent = DayOf(msg.Text(msg.Component(msg.Repetition(msg.Field(msh, 7), 1), 1)));
  job.setReference(sent ? *sent : settings_.today);

  std::vector<std::pair<std::string_view, int64_t>> seen;  // occurrences so far, by name
  std::vector<hl7::Part> fields;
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
    fields = msg.Fields(segments[i]);
    for (size_t index : entries->second) {
      const Entry& e = settings_.table[index];
      if (e.path.segmentIndex > 0 && e.path.segmentIndex != count->second) continue;
      job.entry(e, segments[i], fields, static_cast<uint32_t>(i));
    }
  }

  std::vector<Edit>& edits = job.edits();
  Applied first = applyEdits(message, edits);
  Scrubbed out;
  std::vector<Replaced>& replaced = job.replaced();
  if (replaced.empty()) {
    out.message = std::move(first.bytes);
    return out;
  }

  // The check after: each replaced value looked for in what was not replaced, as a word of
  // its own (a date also followed by a time of day), in any letter case. The needles are
  // sorted by their first word, and the message is read once, word by word.
  std::vector<std::pair<size_t, size_t>> kept;
  for (const auto& [b, e] : job.keptText()) kept.emplace_back(first.moved(b), first.moved(e));
  std::sort(kept.begin(), kept.end());
  struct Needle {
    std::string text;  // lower case, escaped as the message writes it
    size_t head;       // the length of its first word
    const Replaced* r;
  };
  // The needles by the hash of their first word: chains from a power-of-two table. One needle
  // for each text, named by the first field that held it.
  std::vector<Needle> needles;
  needles.reserve(replaced.size());
  size_t buckets = 16;
  while (buckets < 2 * replaced.size()) buckets *= 2;
  std::vector<int> bucket(buckets, -1), next;
  next.reserve(replaced.size());
  for (const Replaced& r : replaced) {
    std::string text = lowered(r.raw);
    size_t head = 1;
    CharClass c = classOf(static_cast<unsigned char>(text[0]));
    while (head < text.size() && classOf(static_cast<unsigned char>(text[head])) == c) ++head;
    size_t slot = wordHash(std::string_view(text).substr(0, head)) & (buckets - 1);
    bool known = false;
    for (int i = bucket[slot]; i >= 0 && !known; i = next[static_cast<size_t>(i)]) {
      known = needles[static_cast<size_t>(i)].text == text;
    }
    if (known) continue;
    next.push_back(bucket[slot]);
    bucket[slot] = static_cast<int>(needles.size());
    needles.push_back({std::move(text), head, &r});
  }

  std::string haystack = lowered(first.bytes);
  struct Hit {
    size_t at;
    size_t size;
    const Replaced* r;
  };
  std::vector<Hit> hits;
  // A needle that begins with its first word at `at`, where the word is `word` long.
  auto tryAt = [&](size_t at, std::string_view word, bool prefixOnly) {
    size_t slot = wordHash(word) & (buckets - 1);
    for (int i = bucket[slot]; i >= 0; i = next[static_cast<size_t>(i)]) {
      const Needle& n = needles[static_cast<size_t>(i)];
      if (n.head != word.size() || (prefixOnly && !n.r->isDate)) continue;
      size_t end = at + n.text.size();
      if (end > haystack.size() || haystack.compare(at, n.text.size(), n.text) != 0) continue;
      CharClass tail = classOf(static_cast<unsigned char>(n.text.back()));
      if (!n.r->isDate && tail != CharClass::kOther && end < haystack.size() &&
          classOf(static_cast<unsigned char>(haystack[end])) == tail) {
        continue;
      }
      hits.push_back({at, n.text.size(), n.r});
    }
  };
  // Reads the bytes between the stand-ins, word by word.
  size_t from = 0;
  for (size_t span = 0; span <= first.spans.size(); ++span) {
    size_t to = span < first.spans.size() ? first.spans[span].first : haystack.size();
    size_t i = from;
    while (i < to) {
      CharClass c = classOf(static_cast<unsigned char>(haystack[i]));
      size_t j = i + 1;
      while (j < to && classOf(static_cast<unsigned char>(haystack[j])) == c) ++j;
      bool startsWord = i == 0 || classOf(static_cast<unsigned char>(haystack[i - 1])) != c;
      if (c != CharClass::kOther && startsWord) {
        tryAt(i, std::string_view(haystack).substr(i, j - i), false);
        if (c == CharClass::kDigit && j - i > 8) {
          // A date to the day, followed by its time.
          tryAt(i, std::string_view(haystack).substr(i, 8), true);
        }
      }
      i = j;
    }
    if (span < first.spans.size()) from = first.spans[span].second;
  }
  // A needle that begins with punctuation (a telephone number in parentheses) may begin
  // anywhere in a run of it: looked for as it is.
  for (const Needle& n : needles) {
    if (classOf(static_cast<unsigned char>(n.text[0])) != CharClass::kOther) continue;
    for (size_t at = haystack.find(n.text); at != std::string::npos;
         at = haystack.find(n.text, at + 1)) {
      size_t end = at + n.text.size();
      CharClass tail = classOf(static_cast<unsigned char>(n.text.back()));
      if (tail != CharClass::kOther && end < haystack.size() &&
          classOf(static_cast<unsigned char>(haystack[end])) == tail) {
        continue;
      }
      hits.push_back({at, n.text.size(), n.r});
    }
  }

  if (!hits.empty()) {
    std::sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) {
      return a.at != b.at ? a.at < b.at : a.size > b.size;
    });
    std::vector<std::string> labels = segmentLabels(msg, segments);
    ErrorOr<hl7::Message> after = hl7::Message::Parse(first.bytes);
    if (!after) {  // the model reads what it wrote; without it nothing can be named
      out.message = std::move(first.bytes);
      return out;
    }
    std::vector<hl7::Part> afterSegments = after->Segments();
    std::vector<std::string> afterLabels = segmentLabels(*after, afterSegments);
    Locator locate(*after, afterSegments);
    // Each value named once for each field it was found in, however often it stands there:
    // the hits come in order, so those of one field come together.
    std::pair<size_t, size_t> here{SIZE_MAX, 0};
    std::vector<const Replaced*> namedHere;
    // What replaces each value, escaped, in each letter case it is found in: 0 as the stand-in
    // is, 1 upper case, 2 lower case, 3 capitalised (names only).
    std::vector<std::array<std::optional<std::string>, 4>> written(replaced.size());
    struct Replacement {
      size_t at;
      size_t size;
      const std::string* with;
    };
    std::vector<Replacement> second;
    size_t until = 0;
    for (const Hit& h : hits) {
      size_t end = h.at + h.size;
      if (h.at < until) continue;  // inside a longer one
      auto [segment, field] = locate.At(h.at);
      // Not in a segment's name (a line without a field separator is all name), nor in the
      // separators MSH-1 and MSH-2, nor between segments.
      if (segment >= afterSegments.size() || field == 0) continue;
      if (field <= 2 && msg.SegmentName(afterSegments[segment]) == "MSH") continue;
      // Not across a stand-in either.
      auto span =
          std::lower_bound(first.spans.begin(), first.spans.end(), std::make_pair(h.at, size_t{0}));
      if (span != first.spans.end() && span->first < end) continue;
      auto keptAt = std::upper_bound(kept.begin(), kept.end(), std::make_pair(h.at, SIZE_MAX));
      bool inKeptText = keptAt != kept.begin() && end <= std::prev(keptAt)->second;
      if (here != std::make_pair(segment, field)) {
        here = {segment, field};
        namedHere.clear();
      }
      if (std::find(namedHere.begin(), namedHere.end(), h.r) == namedHere.end()) {
        namedHere.push_back(h.r);
        out.leftovers.push_back(
            {nameOf(h.r->place, labels), afterLabels[segment] + "-" + std::to_string(field)});
      }
      // Text kept under -keep-text has its values replaced all the same.
      if (settings_.checkOnly && !inKeptText) continue;
      size_t variant = 0;
      if (h.r->isName) {
        std::string_view found = std::string_view(first.bytes).substr(h.at, h.size);
        bool upper =
            std::any_of(found.begin(), found.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
        bool lowerCase =
            std::any_of(found.begin(), found.end(), [](char c) { return c >= 'a' && c <= 'z'; });
        variant = upper && !lowerCase ? 1 : lowerCase && !upper ? 2 : 3;
      }
      std::optional<std::string>& with =
          written[static_cast<size_t>(h.r - replaced.data())][variant];
      if (!with) {
        static constexpr std::string_view kLike[] = {"", "X", "x", "Xx"};
        with = msg.Escape(variant == 0 ? h.r->standIn : InCaseOf(h.r->standIn, kLike[variant]));
      }
      second.push_back({h.at, h.size, &*with});
      until = end;
    }
    if (!second.empty()) {
      std::string bytes;
      bytes.reserve(first.bytes.size());
      size_t at = 0;
      for (const Replacement& r : second) {
        bytes.append(first.bytes, at, r.at - at);
        bytes += *r.with;
        at = r.at + r.size;
      }
      bytes.append(first.bytes, at);
      out.message = std::move(bytes);
      return out;
    }
  }
  out.message = std::move(first.bytes);
  return out;
}

}  // namespace scrub
