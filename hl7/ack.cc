#include "hl7/ack.h"

#include <optional>

#include "hl7/fields.h"
#include "platform/text.h"
#include "platform/utf8.h"

namespace hl7 {

namespace {

// The only bytes the ACK reader removes at the start of a line; an FF stays.
constexpr std::string_view kAckLeftTrim = " \t\v";

// Calls `fn` with each line of the payload, cut at every CR and LF, empty pieces dropped, the
// bytes of kAckLeftTrim at its start passed over; stops once `fn` returns false. The lines are
// not kept: a reply of millions of short lines costs no memory per line.
template <typename Fn>
void forEachAckLine(std::string_view payload, Fn fn) {
  for (size_t at = 0; at <= payload.size();) {
    // The line's CR, or an LF before it: two searches for one byte each, which are much
    // quicker than one for either byte.
    size_t end = payload.find('\r', at);
    size_t lf = payload.substr(0, end).find('\n', at);
    if (lf != std::string_view::npos) end = lf;
    if (end == std::string_view::npos) end = payload.size();
    if (end > at && !fn(platform::TrimLeftBytes(payload.substr(at, end - at), kAckLeftTrim))) {
      return;
    }
    at = end + 1;
  }
}

// The first `count` pieces of `s` split on `sep`, each exactly as a full split gives it; the
// rest of the line is never looked at, so a line of millions of empty fields costs nothing.
std::vector<std::string_view> firstPieces(std::string_view s, char sep, size_t count) {
  std::vector<std::string_view> pieces;
  while (pieces.size() + 1 < count) {
    size_t at = s.find(sep);
    if (at == std::string_view::npos) break;
    pieces.push_back(s.substr(0, at));
    s.remove_prefix(at + 1);
  }
  if (pieces.size() < count) pieces.push_back(s.substr(0, s.find(sep)));
  return pieces;
}

// Pieces 0 to 3 of an MSA line and 0 to 8 of an ERR line are all that is read of them.
constexpr size_t kMsaPieces = 4;
constexpr size_t kErrPieces = 9;

// The field and component separators of an ACK.
struct AckSeparators {
  char field = '|';
  char component = '^';
};

AckSeparators separatorsOf(std::string_view payload) {
  AckSeparators seps;
  forEachAckLine(payload, [&](std::string_view l) {
    if (!l.starts_with("MSH")) return true;
    std::optional<char> sep = SeparatorOf(l);
    if (!sep) return true;
    seps.field = *sep;
    seps.component = l.size() >= 5 ? l[4] : '^';
    return false;
  });
  return seps;
}

std::string_view pieceAt(const std::vector<std::string_view>& pieces, size_t pos) {
  return pos < pieces.size() ? platform::Trim(pieces[pos]) : std::string_view();
}

// The words of `s` (cut at runs of Unicode white space), joined with single spaces.
std::string joinWords(std::string_view s) {
  std::string out;
  bool gap = false;
  while (!s.empty()) {
    platform::Rune r = platform::DecodeRune(s);
    size_t n = static_cast<size_t>(r.size);
    if (r.code >= 0 && platform::IsBlank(s.substr(0, n))) {
      gap = true;
    } else {
      if (gap && !out.empty()) out += ' ';
      gap = false;
      out.append(s.substr(0, n));
    }
    s.remove_prefix(n);
  }
  return out;
}

}  // namespace

bool IsLineBreak(char c) { return c == '\r' || c == '\n'; }

std::string FieldAt(const std::vector<std::string_view>& pieces, size_t pos) {
  return std::string(pieceAt(pieces, pos));
}

std::string ErrSummary(const std::vector<std::string_view>& pieces, std::string_view component,
                       FieldGetter field) {
  if (field == nullptr) field = FieldAt;
  std::string e3 = field(pieces, 3);
  if (!e3.empty()) {
    // Without a component separator ERR-3 is one component.
    std::vector<std::string_view> comps = component.empty() ? std::vector<std::string_view>{e3}
                                                            : platform::SplitAll(e3, component[0]);
    std::string summary(platform::Trim(comps[0]));
    if (comps.size() > 1) {
      std::string_view second = platform::Trim(comps[1]);
      if (!second.empty()) {
        summary += ' ';
        summary += second;
      }
    }
    std::string e8 = field(pieces, 8);
    if (!e8.empty()) summary += ": " + e8;
    return summary;
  }
  std::string e1 = field(pieces, 1);
  for (char& c : e1) {
    if (c == '&' || (!component.empty() && c == component[0])) c = ' ';
  }
  return joinWords(e1);
}

bool HasMSA(std::string_view payload) {
  bool found = false;
  forEachAckLine(payload, [&](std::string_view l) {
    found = l.starts_with("MSA");
    return !found;
  });
  return found;
}

MsaView ReadMSA(std::string_view payload) {
  MsaView msa;
  std::string_view line;
  forEachAckLine(payload, [&](std::string_view l) {
    msa.found = l.starts_with("MSA");
    if (msa.found) line = l;
    return !msa.found;
  });
  if (!msa.found) return msa;
  std::vector<std::string_view> pieces = firstPieces(line, separatorsOf(payload).field, kMsaPieces);
  msa.code = pieceAt(pieces, 1);
  msa.controlID = pieceAt(pieces, 2);
  msa.text = pieceAt(pieces, 3);
  return msa;
}

Ack ParseAck(std::string_view payload) {
  const AckSeparators seps = separatorsOf(payload);
  Ack ack;
  const std::string_view component(&seps.component, 1);
  forEachAckLine(payload, [&](std::string_view l) {
    if (!ack.HasMSA && l.starts_with("MSA")) {
      std::vector<std::string_view> pieces = firstPieces(l, seps.field, kMsaPieces);
      ack.HasMSA = true;
      ack.Code = platform::ToUpper(FieldAt(pieces, 1));
      ack.ControlID = FieldAt(pieces, 2);
      ack.Text = FieldAt(pieces, 3);
    } else if (ack.Err.empty() && l.starts_with("ERR")) {
      ack.Err = ErrSummary(firstPieces(l, seps.field, kErrPieces), component, FieldAt);
    }
    return true;
  });
  return ack;
}

}  // namespace hl7
