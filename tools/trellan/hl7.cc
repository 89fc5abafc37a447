#include "tools/trellan/hl7.h"

#include "platform/text.h"

namespace trellan {

std::ostream& operator<<(std::ostream& os, Status s) {
  switch (s) {
    case Status::Accepted: return os << "Accepted";
    case Status::CommitAccepted: return os << "CommitAccepted";
    case Status::Negative: return os << "Negative";
    case Status::Uncertain: return os << "Uncertain";
    case Status::NotSent: return os << "NotSent";
  }
  return os << "Status(" << static_cast<int>(s) << ")";
}

bool Outcome::OK() const { return Status == Status::Accepted || Status == Status::CommitAccepted; }

Outcome uncertain(std::string_view reason) {
  return Outcome{.Status = Status::Uncertain, .Text = "delivery uncertain: " + std::string(reason)};
}

std::string Frame(std::string_view message) {
  std::string frame;
  frame.reserve(message.size() + 3);
  frame += '\x0b';
  frame += message;
  frame += "\x1c\r";
  return frame;
}

std::string itoa(int64_t n) { return std::to_string(n); }

std::string Visible(std::string_view raw) {
  std::string out;
  out.reserve(raw.size() + raw.size() / 8 + 16);
  for (char c : raw) {
    switch (c) {
      case '\x0b': out += "<VT>"; break;
      case '\x1c': out += "<FS>"; break;
      case '\r': out += "<CR>\n"; break;
      case '\n': out += "<LF>\n"; break;
      default: out += c;
    }
  }
  return out;
}

// ---- ACK parsing ----

// ---- ACK classification ----

// ---- Control IDs ----

// ---- Sample messages ----

}  // namespace trellan
