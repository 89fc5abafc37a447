#include "hl7/visible.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "hl7/frame.h"
#include "platform/text.h"

namespace hl7 {

using platform::DecodeRune;
using platform::Rune;

std::string_view ControlName(unsigned char c) {
  static constexpr std::string_view kNames[32] = {
      "NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL", "BS",  "HT",  "LF",
      "VT",  "FF",  "CR",  "SO",  "SI",  "DLE", "DC1", "DC2", "DC3", "DC4", "NAK",
      "SYN", "ETB", "CAN", "EM",  "SUB", "ESC", "FS",  "GS",  "RS",  "US"};
  if (c < 32) return kNames[c];
  if (c == 0x7f) return "DEL";
  return {};
}

std::string NameControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  AppendNameControls(out, s);
  return out;
}

namespace {

// Whether one of the eight bytes at `p` may need a name: below 0x20 (a TAB counts too), DEL, or
// at 0x80 and above (a C1 control may start there).
bool hasNamedIn8(const char* p) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  uint64_t del = w ^ (0x7f * kOnes);  // DEL becomes 0
  return ((((w - 0x20 * kOnes) & ~w) | ((del - kOnes) & ~del)) | w) & kHigh;
}

}  // namespace

void AppendNameControls(std::string& out, std::string_view s) {
  size_t plain = 0;  // start of the bytes not yet copied
  size_t i = 0;
  while (i < s.size()) {
    // Eight plain bytes at a time: result lines seldom hold anything to name.
    while (i + 8 <= s.size() && !hasNamedIn8(s.data() + i)) i += 8;
    // Fewer than eight left: the last eight bytes, looked at together, settle them.
    if (i + 8 > s.size() && s.size() >= 8 && !hasNamedIn8(s.data() + s.size() - 8)) {
      i = s.size();
    }
    if (i == s.size()) break;
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7f) {
      i++;
      continue;
    }
    size_t len = 1;
    int32_t code = c;  // the character, or -1 for a byte that is not valid UTF-8
    bool named = false;
    if (c < 0x80) {
      named = c != '\t';
    } else {
      // C1 controls (U+0080-U+009F) act on terminals too: a few read the encoded character,
      // others the single byte, so both are named; every other character stays.
      Rune r = DecodeRune(s.substr(i));
      code = r.code;
      if (code >= 0) len = static_cast<size_t>(r.size);
      named = (code >= 0x80 && code <= 0x9f) || (code < 0 && c <= 0x9f);
    }
    if (named) {
      out.append(s.substr(plain, i - plain));
      char name[16];
      if (c < 0x80) {
        std::snprintf(name, sizeof name, "<%s>", ControlName(c).data());
      } else if (len == 1) {
        std::snprintf(name, sizeof name, "<x%02X>", c);
      } else {
        std::snprintf(name, sizeof name, "<U+%04X>", static_cast<unsigned>(code));
      }
      out += name;
      plain = i + len;
    }
    i += len;
  }
  out.append(s.substr(plain));
}

std::string Visible(std::string_view raw) {
  std::string out;
  AppendVisible(out, raw);
  return out;
}

void AppendVisible(std::string& out, std::string_view raw) {
  out.reserve(out.size() + raw.size() + raw.size() / 8 + 16);
  // The framing bytes and line ends are shown here; the text between them goes through the
  // one control-byte namer whole, so a UTF-8 character is judged as a character.
  size_t start = 0;
  for (size_t i = 0; i < raw.size(); i++) {
    std::string_view shown;
    switch (raw[i]) {
      case kStartBlock:
        shown = "<VT>";
        break;
      case kEndBlock:
        shown = "<FS>";
        break;
      case '\r':
        shown = "<CR>\n";
        break;
      case '\n':
        shown = "<LF>\n";
        break;
      default:
        continue;
    }
    AppendNameControls(out, raw.substr(start, i - start));
    out += shown;
    start = i + 1;
  }
  AppendNameControls(out, raw.substr(start));
}

}  // namespace hl7
