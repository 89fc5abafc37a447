/*
 * Walks two HL7 messages in step and records where their text differs. compareSegments pairs
 * segments by name and occurrence and passes each pair to a Walk, whose methods descend through
 * fields, repetitions and components, stopping early where raw bytes settle the matter, down to
 * leaf, which compares text. What a Walk finds passes through addShown, where the ignore rules
 * apply. Compare covers whole messages, while CompareAcks looks at two MSA fields and the ERR
 * segments. Throughout, a 0 in a Where means that the level is not named.
 */
#include "tools/trellan-diff/compare.h"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "platform/text.h"

namespace diff {

namespace {

using hl7::Message;
using hl7::Part;

// One differing separator is enough to stop Walk from trusting equal raw bytes, since the same
// bytes may then split into other parts.
bool sameEncoding(const hl7::Encoding& a, const hl7::Encoding& b) {
  return a.field == b.field && a.component == b.component && a.repetition == b.repetition &&
         a.escape == b.escape && a.subcomponent == b.subcomponent && a.truncation == b.truncation;
}

// The line end after a segment: CR, LF, CR LF, or nothing at the end of the message.
std::string_view lineEnd(const Message& m, const Part& segment) {
  std::string_view rest = m.bytes().substr(segment.end());
  // Must come before the single-byte test, which would return only the CR of a CR LF.
  if (rest.starts_with("\r\n")) return rest.substr(0, 2);
  if (!rest.empty() && (rest[0] == '\r' || rest[0] == '\n')) return rest.substr(0, 1);
  return {};
}

// One side of a comparison: a message and the parts of it being compared.
class Walk {
 public:
  // Keeps references to the messages, configuration, character sets and output, and a view of the
  // type, so all of them must outlive the Walk. same_ is computed from sameSet_, which therefore
  // has to stay declared before it.
  Walk(const Message& b, const Message& c, const CompareConfig& config, const hl7::Charset& cb,
       const hl7::Charset& cc, std::string_view type, bool ack, std::vector<Difference>& out)
      : b_(b),
        c_(c),
        config_(config),
        cb_(cb),
        cc_(cc),
        type_(type),
        ack_(ack),
        sameSet_(cb.name() == cc.name()),
        same_(sameSet_ && sameEncoding(b.encoding(), c.encoding())),
        out_(out) {}

  // Two segments of the same name and occurrence.
  void segments(const Part& sb, const Part& sc, Where where) {
    // Checked before the shortcut below, which would return for segments that differ in nothing
    // but their line ends.
    if (config_.strict && lineEnd(b_, sb) != lineEnd(c_, sc)) {
      add(where, Difference::Kind::kValue, lineEnd(b_, sb), lineEnd(c_, sc));
    }
    if (same_ && sb.raw == sc.raw) return;
    const bool header = b_.SegmentName(sb) == "MSH";
    std::vector<Part> fb = trimmed(b_.Fields(sb)), fc = trimmed(c_.Fields(sc));
    const size_t n = std::max(fb.size(), fc.size());
    for (size_t i = 0; i < n; ++i) {
      const int64_t number = static_cast<int64_t>(i) + 1;
      // MSH-1 and MSH-2 declare the separators and MSH-7 holds the message's time, so messages
      // with the same content can differ there. Only strict mode compares them.
      if (header && !config_.strict && (number == 1 || number == 2 || number == 7)) continue;
      where.field = number;
      field(i < fb.size() ? fb[i] : Part{}, i < fc.size() ? fc[i] : Part{}, where);
    }
  }

  // Field `where.field` of two segments.
  void field(const Part& pb, const Part& pc, Where where) {
    // An absent part and an empty one both have empty raw bytes; comparing `present` as well lets
    // strict mode tell them apart.
    if (same_ && pb.raw == pc.raw && pb.present == pc.present) return;
    if (ignored(where)) return;
    if (!config_.strict && pb.raw.empty() && pc.raw.empty()) return;
    if (config_.strict && pb.present != pc.present) {
      onlyOne(pb, pc, where);
      return;
    }
    if (pb.literal || pc.literal) {  // MSH-1, MSH-2: compared as they stand
      if (pb.raw != pc.raw) add(where, Difference::Kind::kValue, pb.raw, pc.raw);
      return;
    }
    std::vector<Part> rb = trimmed(b_.Repetitions(pb)), rc = trimmed(c_.Repetitions(pc));
    const size_t n = std::max(rb.size(), rc.size());
    // Decides whether a path names the repetition: a field with one repetition on both sides is
    // reported without a number.
    const bool several = n > 1;
    for (size_t i = 0; i < n; ++i) {
      where.repetition = static_cast<int64_t>(i) + 1;
      repetition(i < rb.size() ? rb[i] : Part{}, i < rc.size() ? rc[i] : Part{}, where, several);
    }
  }

  // One repetition of a field on each side.
  void repetition(const Part& pb, const Part& pc, Where where, bool several) {
    if (same_ && pb.raw == pc.raw && pb.present == pc.present) return;
    Where here = where;
    // Only `here` loses the number. The component loop below goes on with `where`, and PathText
    // leaves out repetition 1 once a component is named.
    if (!several) here.repetition = 0;
    if (config_.strict && pb.present != pc.present) {
      onlyOne(pb, pc, here);
      return;
    }
    std::vector<Part> cb = trimmed(b_.Components(pb)), cc = trimmed(c_.Components(pc));
    // With at most one component on both sides the place stays that of the field or repetition, so
    // the path reads PID-3 and not PID-3.1.
    if (std::max(cb.size(), cc.size()) <= 1) {
      component(cb.empty() ? Part{} : cb[0], cc.empty() ? Part{} : cc[0], here, false);
      return;
    }
    const size_t n = std::max(cb.size(), cc.size());
    for (size_t i = 0; i < n; ++i) {
      where.component = static_cast<int64_t>(i) + 1;
      component(i < cb.size() ? cb[i] : Part{}, i < cc.size() ? cc[i] : Part{}, where, true);
    }
  }

  // One component on each side; `named`: the path names it.
  void component(const Part& pb, const Part& pc, Where where, bool named) {
    if (same_ && pb.raw == pc.raw && pb.present == pc.present) return;
    if (named && config_.strict && pb.present != pc.present) {
      onlyOne(pb, pc, where);
      return;
    }
    std::vector<Part> sb = trimmed(b_.Subcomponents(pb)), sc = trimmed(c_.Subcomponents(pc));
    if (std::max(sb.size(), sc.size()) <= 1) {
      leaf(sb.empty() ? Part{} : sb[0], sc.empty() ? Part{} : sc[0], where);
      return;
    }
    // A subcomponent needs a component number before it: without this, the second subcomponent of
    // PID-3 would read PID-3.2, the path of component 2, instead of PID-3.1.2.
    if (!named) where.component = 1;
    const size_t n = std::max(sb.size(), sc.size());
    for (size_t i = 0; i < n; ++i) {
      where.subcomponent = static_cast<int64_t>(i) + 1;
      const Part& xb = i < sb.size() ? sb[i] : Part{};
      const Part& xc = i < sc.size() ? sc[i] : Part{};
      if (config_.strict && xb.present != xc.present) {
        if (!ignored(where)) onlyOne(xb, xc, where);
        continue;
      }
      leaf(xb, xc, where);
    }
  }

  // Goes from the cheapest test to the dearest: raw bytes, then the decoded text, then both texts
  // converted to UTF-8. The second can settle the matter only when both sides share a character
  // set, since equal bytes may otherwise stand for different characters.
  void leaf(const Part& pb, const Part& pc, const Where& where) {
    if (same_ && pb.raw == pc.raw) return;
    std::string tb = b_.Text(pb), tc = c_.Text(pc);
    if (sameSet_ && tb == tc) return;
    std::string sb = shown(cb_, tb), sc = shown(cc_, tc);
    if (sb == sc) return;  // other bytes, the same text (another set, or \X..\ for a byte)
    addShown(where, Difference::Kind::kValue, std::move(sb), std::move(sc));
  }

  // A part that one side has and the other has not (counted only with -strict).
  void onlyOne(const Part& pb, const Part& pc, const Where& where) {
    // Looks at the baseline alone, so callers must pass exactly one part that is present.
    // compareSegments also uses this for whole unpaired segments, in strict mode or not.
    if (pb.present) {
      add(where, Difference::Kind::kOnlyBaseline, pb.raw, {});
    } else {
      add(where, Difference::Kind::kOnlyCandidate, {}, pc.raw);
    }
  }

  static std::string shown(const hl7::Charset& cs, std::string_view bytes) {
    std::string out;
    cs.AppendUTF8(out, bytes);
    return out;
  }

  // A difference with both values as they stand in their messages.
  void add(const Where& where, Difference::Kind kind, std::string_view vb, std::string_view vc) {
    addShown(where, kind, shown(cb_, vb), shown(cc_, vc));
  }

  void addShown(const Where& where, Difference::Kind kind, std::string vb, std::string vc) {
    // What the Walk methods report passes this check, so rules for a single component or
    // subcomponent take effect here at the latest.
    if (ignored(where)) return;
    Difference d{.path = PathText(where), .kind = kind};
    if (ack_) d.path = "ACK:" + d.path;
    d.baseline = std::move(vb);
    d.candidate = std::move(vc);
    out_.push_back(std::move(d));
  }

  // A rule without a type applies to messages and acknowledgements alike. In an acknowledgement a
  // typed rule counts only if its type is exactly "ACK"; otherwise the type is matched using the
  // baseline's component separator.
  bool ignored(const Where& where) const {
    for (const Ignore& ig : config_.ignores) {
      if (!ig.type.empty()) {
        if (ack_ ? ig.type != "ACK" : !TypeMatches(ig.type, type_, b_.encoding().component)) {
          continue;
        }
      }
      if (Covers(ig.where, where)) return true;
    }
    return false;
  }

  // Trailing empty parts are the same as absent ones, unless -strict.
  std::vector<Part> trimmed(std::vector<Part> parts) const {
    // Only the tail is cut, so parts keep their positions: "a", "", "b", "" becomes three parts,
    // the empty second one included. If all are empty the result is empty, and the callers put a
    // default Part in place of what is missing.
    if (config_.strict) return parts;
    while (!parts.empty() && parts.back().raw.empty()) parts.pop_back();
    return parts;
  }

 private:
  const Message& b_;
  const Message& c_;
  const CompareConfig& config_;
  const hl7::Charset& cb_;
  const hl7::Charset& cc_;
  std::string_view type_;
  bool ack_;
  bool sameSet_;  // the two are read in the same character set: equal text is equal bytes
  bool same_;     // the two declare the same separators: equal bytes are equal text
  std::vector<Difference>& out_;
};

// Segments by name and occurrence, for the pairing of one message's segments with another's.
struct Placed {
  Part part;
  std::string_view name;
  int64_t occurrence = 1;
};

// Numbers each name separately, from 1 in message order: OBX, NTE, OBX become OBX 1, NTE 1 and OBX
// 2. The names are views, so the message must outlive the result.
std::vector<Placed> placed(const Message& m) {
  std::vector<Placed> out;
  std::unordered_map<std::string_view, int64_t> seen;
  for (const Part& p : m.Segments()) {
    std::string_view name = m.SegmentName(p);
    out.push_back({.part = p, .name = name, .occurrence = ++seen[name]});
  }
  return out;
}

// Because pairing goes by name and occurrence, a segment that merely moved among segments of other
// names is no difference. Results follow the baseline's order, then come the candidate's unpaired
// segments. A non-empty `only` limits both passes to that segment name.
void compareSegments(const Message& b, const Message& c, const CompareConfig& config,
                     const hl7::Charset& cb, const hl7::Charset& cc, std::string_view type,
                     bool ack, std::vector<Difference>& out, std::string_view only = {}) {
  std::vector<Placed> pb = placed(b), pc = placed(c);
  // For each name, the indexes into pc in message order, so that occurrence k is at position k -
  // 1.
  std::unordered_map<std::string_view, std::vector<size_t>> byName;
  for (size_t i = 0; i < pc.size(); ++i) {
    if (only.empty() || pc[i].name == only) byName[pc[i].name].push_back(i);
  }
  std::vector<bool> used(pc.size());
  Walk walk(b, c, config, cb, cc, type, ack, out);
  for (const Placed& s : pb) {
    if (!only.empty() && s.name != only) continue;
    Where where{.segment = std::string(s.name), .occurrence = s.occurrence};
    auto it = byName.find(s.name);
    // With three OBX in the baseline and two in the candidate, the third fails 3 <= 2 and is
    // reported as only in the baseline, at OBX[3].
    if (it != byName.end() && static_cast<size_t>(s.occurrence) <= it->second.size()) {
      size_t j = it->second[static_cast<size_t>(s.occurrence) - 1];
      used[j] = true;
      walk.segments(s.part, pc[j].part, where);
    } else {
      walk.onlyOne(s.part, Part{}, where);
    }
  }
  for (size_t j = 0; j < pc.size(); ++j) {
    if (used[j] || (!only.empty() && pc[j].name != only)) continue;
    walk.onlyOne(Part{}, pc[j].part,
                 Where{.segment = std::string(pc[j].name), .occurrence = pc[j].occurrence});
  }
}

}  // namespace

// Occurrence 2 of OBX, field 5, repetition 1, component 3 gives "OBX[2]-5.3".
std::string PathText(const Where& at) {
  std::string out = at.segment;
  if (at.occurrence > 1) out += platform::Sprintf("[%d]", at.occurrence);
  if (at.field == 0) return out;
  out += platform::Sprintf("-%d", at.field);
  // Repetition 1 is written only where no component follows, as in PID-3[1]; higher numbers are
  // always written, as in PID-3[2].1.
  if (at.repetition > 1 || (at.repetition == 1 && at.component == 0)) {
    out += platform::Sprintf("[%d]", at.repetition);
  }
  if (at.component > 0) out += platform::Sprintf(".%d", at.component);
  if (at.subcomponent > 0) out += platform::Sprintf(".%d", at.subcomponent);
  return out;
}

// `p` is the rule and `at` the place; the two are not interchangeable. The levels are checked from
// the outside in, and a rule that stops at a level covers what lies below it.
bool Covers(const Where& p, const Where& at) {
  // An unnamed level counts as the first, so a rule for PID-3.1 covers a difference reported as
  // PID-3. It also means that a rule without an occurrence covers only the first such segment,
  // unless it holds kAny.
  auto first = [](int64_t n) { return n == 0 ? 1 : n; };
  if (p.segment != at.segment) return false;
  if (p.occurrence != Where::kAny && first(p.occurrence) != first(at.occurrence)) return false;
  if (p.field == 0) return true;
  if (at.field != p.field) return false;
  // Has to come before the repetition test, where a 0 would count as repetition 1 and leave the
  // later repetitions uncovered.
  if (p.repetition == 0 && p.component == 0) return true;  // the whole field
  if (p.repetition != Where::kAny && first(p.repetition) != first(at.repetition)) return false;
  if (p.component == 0) return true;
  if (first(p.component) != first(at.component)) return false;
  if (p.subcomponent == 0) return true;
  return first(p.subcomponent) == first(at.subcomponent);
}

// Matches by leading components: "ADT" and "ADT^A01" both match a type of ADT^A01^ADT_A01, while
// "ADT^A02" does not. The rule is split at '^' whatever separator the message declares, and a rule
// with more components than the type never matches.
bool TypeMatches(std::string_view ignoreType, std::string_view type, char componentSeparator) {
  std::vector<std::string_view> want = platform::SplitAll(ignoreType, '^');
  std::vector<std::string_view> have = platform::SplitAll(type, componentSeparator);
  if (want.size() > have.size()) return false;
  for (size_t i = 0; i < want.size(); ++i) {
    if (platform::Trim(want[i]) != platform::Trim(have[i])) return false;
  }
  return true;
}

std::vector<Difference> Compare(const Message& baseline, const Message& candidate,
                                const CompareConfig& config, const hl7::Charset& baselineSet,
                                const hl7::Charset& candidateSet, std::string_view type) {
  std::vector<Difference> out;
  if (baseline.bytes() == candidate.bytes()) return out;
  compareSegments(baseline, candidate, config, baselineSet, candidateSet, type, false, out);
  return out;
}

std::vector<Difference> CompareAcks(const Message* baseline, const Message* candidate,
                                    const CompareConfig& config, const hl7::Charset& baselineSet,
                                    const hl7::Charset& candidateSet) {
  std::vector<Difference> out;
  // Null stands for a side without an acknowledgement; when both lack one, they agree.
  if (baseline == nullptr && candidate == nullptr) return out;
  if (baseline == nullptr || candidate == nullptr) {
    // Exactly one of the pointers is non-null here, so the dereference holds.
    const Message& m = baseline != nullptr ? *baseline : *candidate;
    Part msa = m.FindSegment("MSA");
    Difference d{.path = "ACK",
                 .kind = baseline != nullptr ? Difference::Kind::kOnlyBaseline
                                             : Difference::Kind::kOnlyCandidate};
    (baseline != nullptr ? baselineSet : candidateSet)
        .AppendUTF8(baseline != nullptr ? d.baseline : d.candidate, msa.raw);
    for (const Ignore& ig : config.ignores) {
      // A missing acknowledgement is one difference at path "ACK", not one for each field, so only
      // a rule whose segment is "ACK" suppresses it.
      if ((ig.type.empty() || ig.type == "ACK") && ig.where.segment == "ACK") return out;
    }
    out.push_back(std::move(d));
    return out;
  }
  Walk walk(*baseline, *candidate, config, baselineSet, candidateSet, "ACK", true, out);
  Part mb = baseline->FindSegment("MSA"), mc = candidate->FindSegment("MSA");
  // MSA-1 is the acknowledgement code and MSA-3 its text. MSA-2, the control ID of the message
  // being answered, is not compared.
  for (int64_t n : {1, 3}) {
    Where where{.segment = "MSA", .occurrence = 1, .field = n};
    walk.field(baseline->Field(mb, static_cast<size_t>(n)),
               candidate->Field(mc, static_cast<size_t>(n)), where);
  }
  // ERR segments are compared in full, and one that only one side has is reported too.
  compareSegments(*baseline, *candidate, config, baselineSet, candidateSet, "ACK", true, out,
                  "ERR");
  return out;
}

}  // namespace diff
