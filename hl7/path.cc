/*
 * Turns text such as PID-3[2].1 into a Path, walks a Message down to the parts it names, and
 * decides conditions on their text. ParseCondition splits off the operator and value and hands the
 * left side to ParsePath, so a condition can fail with the path's own errors. Paths with [*] go
 * through Evaluate, others through EvaluateFirst; Holds and Values then turn the parts into text
 * with AppendShownText before anything is compared.
 */
#include "hl7/path.h"

#include <algorithm>
#include <charconv>

#include "platform/text.h"

namespace hl7 {

using platform::Errorf;
using platform::Fail;

namespace {

// A positive decimal number without sign or leading zeros, small enough to mean something.
bool positive(std::string_view s, int64_t& n) {
  // Nine digits at most keep the value under a billion, so from_chars cannot overflow. Asking for
  // 1 to 9 in front turns away 0, 007, +5 and -1 alike.
  if (s.empty() || s.size() > 9 || s[0] < '1' || s[0] > '9') return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // The whole text has to be digits: for 2.3 from_chars stops at the dot with n already set to 2,
  // so n counts only when this returns true.
  return ec == std::errc() && end == s.data() + s.size();
}

bool segmentName(std::string_view s) {
  auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return s.size() == 3 && upper(s[0]) && (upper(s[1]) || digit(s[1])) &&
         (upper(s[2]) || digit(s[2]));
}

// Reads "[n]" or "[*]" at the start of `rest` when it begins with "[", moving past it.
platform::Error readIndex(std::string_view& rest, std::string_view after, int64_t& index) {
  // Without a bracket the index keeps the caller's value, 0 in a fresh Path, which means none was
  // written.
  if (!rest.starts_with('[')) return {};
  size_t close = rest.find(']');
  std::string_view inside = rest.substr(1, close == std::string_view::npos ? close : close - 1);
  if (close == std::string_view::npos) {
    return Errorf("the index after %s has no closing ]", after);
  }
  if (inside == "*") {
    index = kEvery;
  } else if (!positive(inside, index)) {
    return Errorf("the index %q after %s is not a number from 1 or *", inside, after);
  }
  rest.remove_prefix(close + 1);
  return {};
}

}  // namespace

platform::ErrorOr<Path> ParsePath(std::string_view text) {
  Path p{.text = std::string(text)};
  if (text.empty()) return Fail(platform::Error::New("the path is empty"));
  // find_first_of gives npos when neither character is there; min turns that into the length, so
  // PID alone is all segment name.
  size_t end = std::min(text.find_first_of("[-"), text.size());
  std::string_view seg = text.substr(0, end);
  if (!segmentName(seg)) {
    return Fail(Errorf("the segment name %q is not three upper-case letters or digits", seg));
  }
  p.segment = std::string(seg);
  std::string_view rest = text.substr(end);
  if (platform::Error err = readIndex(rest, seg, p.segmentIndex)) return Fail(err);
  if (rest.empty()) return p;
  if (!rest.starts_with('-')) {
    return Fail(
        Errorf("%q is not a path: %q after the segment, where -FIELD was expected", text, rest));
  }
  rest.remove_prefix(1);
  end = std::min(rest.find_first_of("[."), rest.size());
  std::string_view number = rest.substr(0, end);
  if (!positive(number, p.field)) {
    return Fail(Errorf("the field number %q is not a number from 1", number));
  }
  rest.remove_prefix(end);
  std::string fieldName = platform::Sprintf("%s-%d", seg, p.field);
  if (platform::Error err = readIndex(rest, fieldName, p.repetition)) return Fail(err);
  if (rest.empty()) return p;
  if (!rest.starts_with('.')) {
    return Fail(
        Errorf("%q is not a path: %q after the field, where .COMPONENT was expected", text, rest));
  }
  rest.remove_prefix(1);
  // Only a dot ends the component, so a bracket stays in the number and fails: PID-3.1[2] is
  // refused with 1[2] as the component number.
  end = std::min(rest.find('.'), rest.size());
  number = rest.substr(0, end);
  if (!positive(number, p.component)) {
    return Fail(Errorf("the component number %q is not a number from 1", number));
  }
  rest.remove_prefix(end);
  if (rest.empty()) return p;
  // What is left can only start with the dot found above. The remainder must be one number to its
  // end, which refuses a fourth level as in PID-3.1.2.3.
  rest.remove_prefix(1);
  if (!positive(rest, p.subcomponent)) {
    return Fail(Errorf("the subcomponent number %q is not a number from 1", rest));
  }
  return p;
}

std::vector<Part> Evaluate(const Message& message, const Path& path) {
  std::vector<Part> out;
  std::vector<Part> segments;
  if (path.segmentIndex == kEvery) {
    segments = message.FindSegments(path.segment);
  } else {
    // An index of 0, none written, becomes 1 and so selects the first segment of that name.
    Part seg = message.FindSegment(path.segment,
                                   static_cast<size_t>(std::max<int64_t>(path.segmentIndex, 1)));
    if (seg.present) segments.push_back(seg);
  }
  for (const Part& seg : segments) {
    if (path.field == 0) {
      out.push_back(seg);
      continue;
    }
    Part field = message.Field(seg, static_cast<size_t>(path.field));
    if (!field.present) continue;
    std::vector<Part> reps;
    // With 111^^^A~222^^^B in the field, PID-3 keeps all of it, PID-3[2] takes 222^^^B, and
    // PID-3.1 goes to the first repetition and ends at 111.
    if (path.repetition == kEvery) {
      reps = message.Repetitions(field);
    } else if (path.repetition > 0) {
      reps.push_back(message.Repetition(field, static_cast<size_t>(path.repetition)));
    } else if (path.component == 0) {
      reps.push_back(field);
    } else {
      reps.push_back(message.Repetition(field, 1));
    }
    for (const Part& rep : reps) {
      if (!rep.present) continue;
      if (path.component == 0) {
        out.push_back(rep);
        continue;
      }
      Part comp = message.Component(rep, static_cast<size_t>(path.component));
      // comp is replaced by its subcomponent here, so the one check below covers an absence at
      // either level.
      if (comp.present && path.subcomponent > 0) {
        comp = message.Subcomponent(comp, static_cast<size_t>(path.subcomponent));
      }
      if (comp.present) out.push_back(comp);
    }
  }
  return out;
}

// For a path without [*] this makes the same choices as Evaluate but builds no lists, so a change
// to how an index or a 0 is read belongs in both.
Part EvaluateFirst(const Message& message, const Path& path) {
  if (path.every()) {
    std::vector<Part> all = Evaluate(message, path);
    return all.empty() ? Part{} : all.front();
  }
  Part seg = message.FindSegment(path.segment,
                                 static_cast<size_t>(std::max<int64_t>(path.segmentIndex, 1)));
  if (path.field == 0 || !seg.present) return seg;
  Part field = message.Field(seg, static_cast<size_t>(path.field));
  Part rep = field;
  if (path.repetition > 0) {
    rep = message.Repetition(field, static_cast<size_t>(path.repetition));
  } else if (path.component > 0) {
    rep = message.Repetition(field, 1);
  }
  if (path.component == 0 || !rep.present) return rep;
  Part comp = message.Component(rep, static_cast<size_t>(path.component));
  if (path.subcomponent == 0 || !comp.present) return comp;
  return message.Subcomponent(comp, static_cast<size_t>(path.subcomponent));
}

platform::ErrorOr<Condition> ParseCondition(std::string_view text) {
  Condition c{.text = std::string(text)};
  // The first operator character splits the text, so later ones belong to the value: PID-3=A~B
  // compares with A~B. With none found, pathText is the whole text and op stays kPresent.
  size_t op = text.find_first_of("=~!");
  std::string_view pathText = text.substr(0, op);
  if (op != std::string_view::npos) {
    std::string_view rest = text.substr(op);
    if (rest.starts_with("!=")) {
      c.op = Condition::Op::kNotEquals;
      rest.remove_prefix(2);
    } else if (rest.starts_with("!~")) {
      c.op = Condition::Op::kNotContains;
      rest.remove_prefix(2);
    } else if (rest.starts_with('=')) {
      c.op = Condition::Op::kEquals;
      rest.remove_prefix(1);
    } else if (rest.starts_with('~')) {
      c.op = Condition::Op::kContains;
      rest.remove_prefix(1);
    } else {
      return Fail(Errorf("%q is not PATH, PATH=VALUE, PATH!=VALUE, PATH~TEXT or PATH!~TEXT", text));
    }
    c.value = std::string(rest);
  }
  platform::ErrorOr<Path> path = ParsePath(pathText);
  if (!path) return Fail(path.error());
  c.path = std::move(*path);
  bool contains = c.op == Condition::Op::kContains || c.op == Condition::Op::kNotContains;
  // An empty text is found in any string, so ~ and !~ would test nothing. An empty value after =
  // is allowed and matches a blank or missing part.
  if (contains && c.value.empty()) {
    return Fail(platform::Error::New("the text after ~ is empty (it would match every message)"));
  }
  // The comparisons for = and != trim only the message's side, so the typed value has to be
  // trimmed here. Text for ~ keeps its blanks.
  if (!contains) c.value = std::string(platform::Trim(c.value));
  return c;
}

std::vector<std::string> Values(const Message& message, const Path& path, const Charset& charset) {
  std::vector<std::string> out;
  // One entry is added even for an absent part, while with [*] absent parts add none and the list
  // may be empty.
  if (!path.every()) {
    Part p = EvaluateFirst(message, path);
    AppendShownText(out.emplace_back(), message, p, charset);
    return out;
  }
  for (const Part& p : Evaluate(message, path)) {
    std::string text;
    AppendShownText(text, message, p, charset);
    out.push_back(std::move(text));
  }
  if (out.empty() && !path.every()) out.emplace_back();
  return out;
}

namespace {

// Judges one value; an absent part arrives here as empty text, so PATH= and PATH!=x hold for it.
bool holdsFor(const Condition& condition, std::string_view v) {
  const std::string& want = condition.value;
  switch (condition.op) {
    case Condition::Op::kPresent:
      return !platform::IsBlank(v);
    case Condition::Op::kEquals:
      return platform::Trim(v) == want;
    case Condition::Op::kNotEquals:
      return platform::Trim(v) != want;
    case Condition::Op::kContains:
      return v.find(want) != std::string_view::npos;
    case Condition::Op::kNotContains:
      return v.find(want) == std::string_view::npos;
  }
  return false;
}

}  // namespace

bool Holds(const Condition& condition, const Message& message, const Charset& charset) {
  if (!condition.path.every()) {
    // One value, read without a list of them.
    std::string v;
    AppendShownText(v, message, EvaluateFirst(message, condition.path), charset);
    return holdsFor(condition, v);
  }
  std::vector<std::string> values = Values(message, condition.path, charset);
  // With no values this is false, so OBX[*]-9= fails and OBX[*]-9!=x holds when no OBX has a ninth
  // field.
  auto any = [&](auto pred) { return std::any_of(values.begin(), values.end(), pred); };
  const std::string& want = condition.value;
  switch (condition.op) {
    case Condition::Op::kPresent:
      return any([](const std::string& v) { return !platform::IsBlank(v); });
    case Condition::Op::kEquals:
      return any([&](const std::string& v) { return platform::Trim(v) == want; });
    case Condition::Op::kNotEquals:
      // Negates the search for an equal value instead of looking for a different one: with 111 and
      // 222, != 222 is false although 111 differs.
      return !any([&](const std::string& v) { return platform::Trim(v) == want; });
    case Condition::Op::kContains:
      return any([&](const std::string& v) { return v.find(want) != std::string::npos; });
    case Condition::Op::kNotContains:
      return !any([&](const std::string& v) { return v.find(want) != std::string::npos; });
  }
  return false;
}

}  // namespace hl7
