/*
 * Reads header segments and single fields straight from a message's bytes, handing back views into
 * them rather than copies. HeaderOf finds the MSH line, SeparatorsOf takes the separators from it,
 * and FieldValue and Inspect build on both. A missing header or field comes back as an empty view;
 * only ParseFieldRef, which reads what names a field, reports errors.
 */
#include "hl7/fields.h"

#include <algorithm>
#include <charconv>

#include "platform/text.h"

namespace hl7 {

using platform::Errorf;
using platform::Fail;

namespace {

// Where the first line of `s` ends: its first CR or LF, or its end. Found by a search for each
// of the two, which is quicker than looking at the bytes one by one.
size_t lineLength(std::string_view s) {
  // A search that finds nothing returns npos, the largest size_t, so std::min turns it into the
  // end. The LF is looked for only before the CR, which keeps the second search short.
  size_t cr = std::min(s.find('\r'), s.size());
  return std::min(s.substr(0, cr).find('\n'), cr);
}

// A positive decimal number without sign or leading zeros, and small enough to mean something.
std::optional<int64_t> positive(std::string_view s) {
  // At most nine digits keeps the value within 1 to 999999999, so the conversion cannot overflow.
  if (s.empty() || s.size() > 9 || s[0] < '1' || s[0] > '9') return std::nullopt;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // The end check refuses trailing text: "1a" converts to 1 but stops before the "a".
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

}  // namespace

std::optional<char> SeparatorOf(std::string_view segment) {
  if (segment.size() <= 3) return std::nullopt;
  unsigned char c = static_cast<unsigned char>(segment[3]);
  switch (c) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
      return std::nullopt;
    default:
      if (IsAlnum(c)) return std::nullopt;
      return static_cast<char>(c);
  }
}

ErrorOr<FieldRef> ParseFieldRef(std::string_view text) {
  size_t dash = text.find('-');
  if (dash == std::string_view::npos) {
    return Fail(Errorf("the field %q is not SEG-N or SEG-N.C", text));
  }
  std::string_view seg = text.substr(0, dash);
  auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (seg.size() != 3 || !upper(seg[0]) || !(upper(seg[1]) || digit(seg[1])) ||
      !(upper(seg[2]) || digit(seg[2]))) {
    return Fail(Errorf("the segment name %q is not three upper-case letters or digits", seg));
  }
  std::string_view rest = text.substr(dash + 1);
  std::string_view fieldText = rest;
  std::string_view compText;
  bool hasComponent = false;
  // Splits at the first dot, so "3.1.2" leaves "1.2" as the component, which positive refuses.
  // "PID-3." has an empty component and is an error too, not the whole field.
  if (size_t dot = rest.find('.'); dot != std::string_view::npos) {
    fieldText = rest.substr(0, dot);
    compText = rest.substr(dot + 1);
    hasComponent = true;
  }
  std::optional<int64_t> field = positive(fieldText);
  if (!field) return Fail(Errorf("the field number %q is not a number from 1", fieldText));
  FieldRef ref{.segment = std::string(seg), .field = *field};
  if (hasComponent) {
    std::optional<int64_t> comp = positive(compText);
    if (!comp) return Fail(Errorf("the component number %q is not a number from 1", compText));
    ref.component = *comp;
  }
  return ref;
}

std::string_view HeaderOf(std::string_view message) {
  size_t start = message.find_first_not_of("\r\n \t");
  if (start == std::string_view::npos) return {};
  message.remove_prefix(start);
  std::string_view msh = message.substr(0, lineLength(message));
  if (!msh.starts_with("MSH") || !SeparatorOf(msh)) return {};
  return msh;
}

Separators SeparatorsOf(std::string_view msh) {
  Separators s;
  if (std::optional<char> f = SeparatorOf(msh)) s.field = *f;
  // substr throws for a start past the end, hence the clamp for a segment shorter than four bytes.
  std::string_view enc = msh.substr(std::min<size_t>(4, msh.size()));
  enc = enc.substr(0, enc.find(s.field));
  char* slots[] = {&s.component, &s.repetition, &s.escape, &s.subcomponent};
  // With "^~" only the first two slots are set and the others keep their defaults; characters
  // after the fourth are ignored.
  for (size_t i = 0; i < enc.size() && i < 4; i++) *slots[i] = enc[i];
  return s;
}

std::string_view FieldValue(std::string_view message, const FieldRef& ref) {
  std::string_view msh = HeaderOf(message);
  if (msh.empty() || ref.field < 1) return {};
  Separators sep = SeparatorsOf(msh);
  // The segment: the first one whose name matches.
  std::string_view segment;
  // The header is a view into `message`, so the difference of the pointers is its offset; the
  // search begins at the MSH itself.
  std::string_view rest = message.substr(static_cast<size_t>(msh.data() - message.data()));
  while (!rest.empty()) {
    size_t end = lineLength(rest);
    std::string_view line = rest.substr(0, end);
    // Steps over one line-end byte. After CR LF the next line is empty, too short to match a name.
    rest.remove_prefix(end < rest.size() ? end + 1 : end);
    // The separator check keeps "PIDX|1" from matching PID, while a bare "PID" still does.
    if (line.size() >= 3 && line.substr(0, 3) == ref.segment &&
        (line.size() == 3 || line[3] == sep.field)) {
      segment = line;
      break;
    }
  }
  if (segment.empty()) return {};
  bool isHeader = ref.segment == "MSH";
  // MSH-1 is the separator itself, so MSH-n is piece n - 1.
  if (isHeader && ref.field == 1) return ref.component <= 1 ? segment.substr(3, 1) : "";
  int64_t piece = isHeader ? ref.field - 1 : ref.field;
  std::string_view value;
  bool found = false;
  size_t start = 0;
  // `<=` lets a last empty piece be found: in "PID|1|" piece 2 starts at the segment's end.
  for (int64_t i = 0; start <= segment.size(); i++) {
    size_t end = segment.find(sep.field, start);
    if (end == std::string_view::npos) end = segment.size();
    if (i == piece) {
      value = segment.substr(start, end - start);
      found = true;
      break;
    }
    start = end + 1;
  }
  if (!found) return {};
  // MSH-2 holds the separators themselves and is never split.
  if (ref.component == 0 || (isHeader && ref.field == 2)) {
    return isHeader && ref.field == 2 && ref.component > 1 ? std::string_view() : value;
  }
  value = value.substr(0, value.find(sep.repetition));
  start = 0;
  // Components count from 1: of "12^^X~34" the first repetition is "12^^X", its component 2 is
  // empty and its component 3 is "X".
  for (int64_t i = 1; start <= value.size(); i++) {
    size_t end = value.find(sep.component, start);
    if (end == std::string_view::npos) end = value.size();
    if (i == ref.component) return value.substr(start, end - start);
    start = end + 1;
  }
  return {};
}

std::vector<std::string_view> HeaderPieces(std::string_view msh) {
  if (msh.size() < 4) return {};
  return platform::SplitAll(msh, msh[3]);
}

std::string_view PieceAt(const std::vector<std::string_view>& pieces, size_t i) {
  return i < pieces.size() ? pieces[i] : std::string_view();
}

FrameInfo Inspect(std::string_view payload) {
  FrameInfo info;
  info.msh = HeaderOf(payload);
  if (info.msh.empty()) return info;
  info.isMessage = true;
  // MSH-2, MSH-9 and MSH-10: the header's pieces 1, 8 and 9, empty when it has fewer.
  std::string_view encoding;
  std::string_view rest = info.msh;
  // Stops after piece 9, so the rest of a long header is not searched.
  for (size_t i = 0; i <= 9; i++) {
    size_t at = rest.find(info.msh[3]);
    std::string_view piece = rest.substr(0, at);
    if (i == 1) encoding = piece;
    if (i == 8) info.type = piece;
    if (i == 9) info.controlID = piece;
    if (at == std::string_view::npos) break;
    rest.remove_prefix(at + 1);
  }
  Separators s = SeparatorsOf(info.msh);
  // ACK alone, or ACK as the first component (whatever the component separator is), in the
  // first repetition.
  std::string_view type = platform::Trim(info.type.substr(0, info.type.find(s.repetition)));
  info.isAck =
      type == "ACK" || (type.size() > 3 && type.starts_with("ACK") && type[3] == s.component);
  // `encoding` is all of MSH-2 here, so a letter or digit after the fourth character counts as
  // well.
  for (char c : encoding) {
    if (IsAlnum(static_cast<unsigned char>(c))) info.unusable = true;
  }
  return info;
}

}  // namespace hl7
