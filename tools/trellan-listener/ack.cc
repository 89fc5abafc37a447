#include "tools/trellan-listener/ack.h"

#include <cstdio>
#include <ctime>
#include <vector>

#include "hl7/fields.h"
#include "platform/text.h"

namespace listener {

bool IsAckCode(std::string_view code) {
  for (std::string_view c : kAckCodes) {
    if (c == code) return true;
  }
  return false;
}

bool IsNegative(std::string_view code) {
  return code == "AE" || code == "AR" || code == "CE" || code == "CR";
}

namespace {

// The pieces of a header segment split on its field separator; piece n is MSH-(n+1).
std::vector<std::string_view> headerPieces(std::string_view msh) {
  if (msh.size() < 4) return {};
  return platform::SplitAll(msh, msh[3]);
}

std::string_view pieceAt(const std::vector<std::string_view>& pieces, size_t i) {
  return i < pieces.size() ? pieces[i] : std::string_view();
}

// Text made safe inside a field: the separators as HL7 escape sequences, control bytes as
// spaces.
std::string escaped(std::string_view text, const hl7::Separators& s) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == s.escape) {
      out += s.escape;
      out += 'E';
      out += s.escape;
    } else if (c == s.field) {
      out += s.escape;
      out += 'F';
      out += s.escape;
    } else if (c == s.component) {
      out += s.escape;
      out += 'S';
      out += s.escape;
    } else if (c == s.repetition) {
      out += s.escape;
      out += 'R';
      out += s.escape;
    } else if (c == s.subcomponent) {
      out += s.escape;
      out += 'T';
      out += s.escape;
    } else if (static_cast<unsigned char>(c) < 0x20 || c == '\x7f') {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// MSA and, for a code that says something went wrong, ERR.
void appendAnswer(std::string& ack, const hl7::Separators& s, std::string_view code,
                  std::string_view ackedID, std::string_view text) {
  const char f = s.field;
  std::string safe = escaped(text, s);
  ack += "MSA";
  ack += f;
  ack += code;
  ack += f;
  ack += ackedID;
  if (!safe.empty()) {
    ack += f;
    ack += safe;
  }
  ack += '\r';
  if (IsNegative(code)) {
    // ERR-3 the HL7 error code (207, application internal error), ERR-4 severity E, ERR-8
    // the text for the user.
    ack += "ERR";
    ack += f;
    ack += f;
    ack += f;
    ack += "207";
    ack += s.component;
    ack += "Application internal error";
    ack += s.component;
    ack += "HL70357";
    ack += f;
    ack += 'E';
    ack += f;
    ack += f;
    ack += f;
    ack += f;
    ack += safe;
    ack += '\r';
  }
}

// MSH-9 up to its first repetition separator: a message has one type.
std::string_view firstRepetition(std::string_view type, const hl7::Separators& s) {
  return type.substr(0, type.find(s.repetition));
}

bool isAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// A field copied into a header whose separators are not the message's own: the new field
// separator inside it is escaped, so the header keeps its fields.
std::string copiedField(std::string_view value, char field) {
  std::string out;
  for (char c : value) {
    if (c == field) {
      out += "\\F\\";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

FrameInfo Inspect(std::string_view payload) {
  FrameInfo info;
  info.msh = hl7::HeaderOf(payload);
  if (info.msh.empty()) return info;
  info.isMessage = true;
  std::vector<std::string_view> p = headerPieces(info.msh);
  info.type = pieceAt(p, 8);
  info.controlID = pieceAt(p, 9);
  hl7::Separators s = hl7::SeparatorsOf(info.msh);
  // ACK alone, or ACK as the first component (whatever the component separator is), in the
  // first repetition.
  std::string_view type = platform::Trim(firstRepetition(info.type, s));
  info.isAck =
      type == "ACK" || (type.size() > 3 && type.starts_with("ACK") && type[3] == s.component);
  for (char c : pieceAt(p, 1)) {
    if (isAsciiAlnum(c)) info.unusable = true;
  }
  return info;
}

std::string BuildAck(std::string_view msh, std::string_view code, std::string_view text,
                     std::string_view controlID, std::string_view timestamp) {
  std::vector<std::string_view> p = headerPieces(msh);
  hl7::Separators s = hl7::SeparatorsOf(msh);
  const char f = s.field;
  std::string_view type = firstRepetition(pieceAt(p, 8), s);
  std::string_view trigger;
  if (size_t c = type.find(s.component); c != std::string_view::npos) {
    trigger = type.substr(c + 1);
    trigger = trigger.substr(0, trigger.find(s.component));
  }
  std::string ack;
  ack.reserve(msh.size() + 64 + text.size() * 2);
  ack += "MSH";
  ack += f;
  ack += pieceAt(p, 1);  // the encoding characters as the message has them
  for (size_t i : {4, 5, 2, 3}) {
    ack += f;
    ack += pieceAt(p, i);
  }
  ack += f;
  ack += timestamp;
  ack += f;
  ack += f;
  ack += "ACK";
  if (!trigger.empty()) {
    ack += s.component;
    ack += trigger;
    ack += s.component;
    ack += "ACK";
  }
  ack += f;
  ack += controlID;
  ack += f;
  ack += pieceAt(p, 10);
  ack += f;
  ack += pieceAt(p, 11);
  ack += '\r';
  appendAnswer(ack, s, code, pieceAt(p, 9), text);
  return ack;
}

std::string BuildRefusal(std::string_view text, std::string_view controlID,
                         std::string_view timestamp) {
  std::string ack = "MSH|^~\\&|||||";
  ack += timestamp;
  ack += "||ACK|";
  ack += controlID;
  ack += "|P|2.5\r";
  appendAnswer(ack, hl7::Separators{}, "AR", "", text);
  return ack;
}

std::string BuildUnusableRefusal(std::string_view msh, std::string_view text,
                                 std::string_view controlID, std::string_view timestamp) {
  std::vector<std::string_view> p = headerPieces(msh);
  // The message's field separator, unless it is one of the standard encoding characters.
  hl7::Separators s;
  char own = hl7::SeparatorsOf(msh).field;
  if (std::string_view("^~\\&").find(own) == std::string_view::npos) s.field = own;
  const char f = s.field;
  std::string ack = "MSH";
  ack += f;
  ack += "^~\\&";
  for (size_t i : {4, 5, 2, 3}) {
    ack += f;
    ack += copiedField(pieceAt(p, i), f);
  }
  ack += f;
  ack += timestamp;
  ack += f;
  ack += f;
  ack += "ACK";
  ack += f;
  ack += controlID;
  ack += f;
  ack += copiedField(pieceAt(p, 10), f);
  ack += f;
  ack += copiedField(pieceAt(p, 11), f);
  ack += '\r';
  appendAnswer(ack, s, "AR", copiedField(pieceAt(p, 9), f), text);
  return ack;
}

std::string Timestamp(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
  return buf;
}

std::string LineTime(std::chrono::system_clock::time_point t) {
  auto ms = std::chrono::floor<std::chrono::milliseconds>(t);
  auto secs = std::chrono::floor<std::chrono::seconds>(ms);
  std::time_t whole = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&whole, &tm);
  char buf[48];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  int frac = static_cast<int>((ms - secs).count());
  std::snprintf(buf + n, sizeof buf - n, ".%03dZ", frac);
  return buf;
}

AckIDs::AckIDs(std::chrono::system_clock::time_point start)
    : next_(
          std::chrono::duration_cast<std::chrono::microseconds>(start.time_since_epoch()).count()) {
}

std::string AckIDs::Next() { return "AK" + platform::Base36(static_cast<uint64_t>(next_++)); }

}  // namespace listener
