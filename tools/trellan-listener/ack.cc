#include "tools/trellan-listener/ack.h"

#include <limits>
#include <vector>

#include "hl7/fields.h"
#include "platform/text.h"

namespace listener {

namespace {

using hl7::HeaderPieces;
using hl7::PieceAt;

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

std::string BuildAck(std::string_view msh, std::string_view code, std::string_view text,
                     std::string_view controlID, std::string_view timestamp) {
  std::vector<std::string_view> p = HeaderPieces(msh);
  hl7::Separators s = hl7::SeparatorsOf(msh);
  const char f = s.field;
  std::string_view type = firstRepetition(PieceAt(p, 8), s);
  std::string_view trigger;
  if (size_t c = type.find(s.component); c != std::string_view::npos) {
    trigger = type.substr(c + 1);
    trigger = trigger.substr(0, trigger.find(s.component));
  }
  std::string ack;
  ack.reserve(msh.size() + 64 + text.size() * 2);
  ack += "MSH";
  ack += f;
  ack += PieceAt(p, 1);  // the encoding characters as the message has them
  for (size_t i : {4, 5, 2, 3}) {
    ack += f;
    ack += PieceAt(p, i);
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
  ack += PieceAt(p, 10);
  ack += f;
  ack += PieceAt(p, 11);
  ack += '\r';
  appendAnswer(ack, s, code, PieceAt(p, 9), text);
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
  std::vector<std::string_view> p = HeaderPieces(msh);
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
    ack += copiedField(PieceAt(p, i), f);
  }
  ack += f;
  ack += timestamp;
  ack += f;
  ack += f;
  ack += "ACK";
  ack += f;
  ack += controlID;
  ack += f;
  ack += copiedField(PieceAt(p, 10), f);
  ack += f;
  ack += copiedField(PieceAt(p, 11), f);
  ack += '\r';
  appendAnswer(ack, s, "AR", copiedField(PieceAt(p, 9), f), text);
  return ack;
}

AckIDs::AckIDs(std::chrono::system_clock::time_point start)
    : ids_(
          "AK",
          std::chrono::duration_cast<std::chrono::microseconds>(start.time_since_epoch()).count()) {
}

// A clock that never passes the last number: each one is the one before and 1.
std::string AckIDs::Next() { return ids_.Next(std::numeric_limits<int64_t>::min()); }

}  // namespace listener
