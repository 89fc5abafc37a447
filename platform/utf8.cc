/*
 * Works through UTF-8 text one character at a time to trim, upper-case and escape it. DecodeRune
 * holds the validity rules; the loops take a rune from the front, act on it and drop r.size bytes.
 * Those loops end because a failed decode of non-empty input still reports one byte. Trim also
 * works from the back, through lastRune, which finds a start byte and hands it to the same
 * decoder. The trimming functions return views of the caller's bytes, while the others build or
 * extend a std::string.
 */
#include "platform/utf8.h"

#include <cstdio>

namespace platform {
namespace {

// Expects a decoded code point, not a raw byte: U+0085 and U+00A0 arrive as two-byte sequences,
// and a lone 0x85 or 0xA0 has already failed to decode.
bool isWhiteSpace(int32_t r) {
  switch (r) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// The last character of `s`: its code point (or -1 when the tail is not valid UTF-8) and
// its length in bytes.
Rune lastRune(std::string_view s) {
  if (s.empty()) return {-1, 0};
  size_t start = s.size() - 1;
  // A character has at most four bytes, so the backward search over continuation bytes stops
  // there, even in a long run of them.
  size_t limit = s.size() >= 4 ? s.size() - 4 : 0;
  while (start > limit && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  Rune r = DecodeRune(s.substr(start));
  // The decoded character must reach exactly to the end. In "a" followed by 0x80 the search lands
  // on "a", which decodes with size 1, but 0 + 1 is not 2, so the stray byte counts as invalid.
  if (r.code < 0 || start + static_cast<size_t>(r.size) != s.size()) return {-1, 1};
  return r;
}

// Expects a valid code point and does not check it. U+00E9 takes the second branch: 0xC0 | 3 gives
// C3, and 0x80 | 0x29 gives A9.
void appendRune(std::string& out, int32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

int32_t upperRune(int32_t r) {
  if (r >= 'a' && r <= 'z') return r - 0x20;
  if (r < 0x80) return r;
  if (r == 0xB5) return 0x39C;
  // U+00F7 is the division sign, which sits among the lower-case letters but has no upper case.
  if (r >= 0xE0 && r <= 0xFE && r != 0xF7) return r - 0x20;
  if (r == 0xFF) return 0x178;
  if (r == 0x131) return 'I';
  if (r == 0x17F) return 'S';
  // In these ranges the capital is the even number of each pair, so 0x101 becomes 0x100.
  if ((r >= 0x100 && r <= 0x12F) || (r >= 0x132 && r <= 0x137) || (r >= 0x14A && r <= 0x177)) {
    return (r & 1) ? r - 1 : r;
  }
  // Here the pairs start on an odd number, so the parity test is reversed: 0x13A becomes 0x139.
  if ((r >= 0x139 && r <= 0x148) || (r >= 0x179 && r <= 0x17E)) return (r & 1) ? r : r - 1;
  // Final sigma shares its capital with the ordinary sigma; subtracting 0x20 would give the
  // unassigned 0x3A2.
  if (r >= 0x3B1 && r <= 0x3C9) return r == 0x3C2 ? 0x3A3 : r - 0x20;
  if (r == 0x3AC) return 0x386;
  if (r >= 0x3AD && r <= 0x3AF) return r - 0x25;
  if (r == 0x3CC) return 0x38C;
  if (r == 0x3CD || r == 0x3CE) return r - 0x3F;
  if (r >= 0x430 && r <= 0x44F) return r - 0x20;
  if (r >= 0x450 && r <= 0x45F) return r - 0x50;
  if ((r >= 0x460 && r <= 0x481) || (r >= 0x48A && r <= 0x4BF)) return (r & 1) ? r - 1 : r;
  if (r >= 0xFF41 && r <= 0xFF5A) return r - 0x20;
  return r;
}

// Whether a character prints as itself inside a quoted text.
bool isPrintable(int32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r <= 0xA0 || r == 0xAD) return false;
  if (r == 0x1680 || r == 0x180E || r == 0x3000 || r == 0xFEFF) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  // The mask ignores the lowest bit and the plane, so this catches the last two code points of
  // each plane, such as 0x1FFFE and 0x1FFFF.
  if ((r & 0xFFFE) == 0xFFFE) return false;  // non-characters
  if (r >= 0xF0000) return false;            // private use planes
  return true;
}

// `digits` is a minimum width filled with zeros: 0xa with 2 gives "0a". A 32-bit value needs at
// most 8 digits, so the buffer suffices for the widths used here.
void appendHex(std::string& out, const char* prefix, uint32_t v, int digits) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%0*x", digits, v);
  out += prefix;
  out += buf;
}

// The short escape of a control character that both Go-style quoting and JSON have ("\\n"),
// or null.
const char* commonEscape(int32_t code) {
  switch (code) {
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default:
      return nullptr;
  }
}

}  // namespace

Rune DecodeRune(std::string_view s) {
  if (s.empty()) return {-1, 0};
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) return {c, 1};
  int n;
  int32_t r;
  int32_t min;
  // C0 and C1 could begin only overlong forms, and F5 and above would exceed U+10FFFF, so these
  // fall through to the failure case with stray continuation bytes.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, r = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, r = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, r = c & 0x07, min = 0x10000;
  } else {
    return {-1, 1};
  }
  if (s.size() < static_cast<size_t>(n)) return {-1, 1};
  for (int i = 1; i < n; i++) {
    if ((b(i) & 0xC0) != 0x80) return {-1, 1};
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    r = (r << 6) | (b(i) & 0x3F);
  }
  // `min` rejects overlong forms: E0 80 AF yields 0x2F, below 0x800. Surrogates are refused too.
  // Failure reports one byte, so a caller resumes at the very next one.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {-1, 1};
  return {r, n};
}

std::string_view Trim(std::string_view s) {
  while (!s.empty()) {
    Rune r = DecodeRune(s);
    if (r.code < 0 || !isWhiteSpace(r.code)) break;
    s.remove_prefix(static_cast<size_t>(r.size));
  }
  while (!s.empty()) {
    Rune r = lastRune(s);
    if (r.code < 0 || !isWhiteSpace(r.code)) break;
    s.remove_suffix(static_cast<size_t>(r.size));
  }
  return s;
}

bool IsBlank(std::string_view s) { return Trim(s).empty(); }

std::string_view TrimLeftBytes(std::string_view s, std::string_view set) {
  size_t i = s.find_first_not_of(set);
  // When nothing remains, the result is a default view that does not point into `s`.
  return i == std::string_view::npos ? std::string_view() : s.substr(i);
}

std::string ToUpper(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    Rune r = DecodeRune(s);
    if (r.code < 0) {
      out += s[0];
    } else {
      // The length can shrink: the two-byte U+0131 becomes the one-byte "I".
      appendRune(out, upperRune(r.code));
    }
    s.remove_prefix(static_cast<size_t>(r.size));
  }
  return out;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    Rune r = DecodeRune(s);
    if (r.code < 0) {
      appendHex(out, "\\x", static_cast<unsigned char>(s[0]), 2);
    } else if (r.code == '"' || r.code == '\\') {
      out += '\\';
      out += static_cast<char>(r.code);
    } else if (isPrintable(r.code)) {
      out.append(s.substr(0, static_cast<size_t>(r.size)));
    } else if (const char* e = commonEscape(r.code)) {
      out += e;
    } else if (r.code == '\a' || r.code == '\v') {
      out += r.code == '\a' ? "\\a" : "\\v";
    } else if (r.code < 0x80) {
      appendHex(out, "\\x", static_cast<uint32_t>(r.code), 2);
    } else if (r.code < 0x10000) {
      appendHex(out, "\\u", static_cast<uint32_t>(r.code), 4);
    } else {
      appendHex(out, "\\U", static_cast<uint32_t>(r.code), 8);
    }
    s.remove_prefix(static_cast<size_t>(r.size));
  }
  return out + "\"";
}

void AppendJSONString(std::string& out, std::string_view s) {
  out += '"';
  while (!s.empty()) {
    // Printable ASCII other than the quote and the backslash goes as it is, in one piece.
    size_t plain = 0;
    // Bytes from 0x80 up end the run whether char is signed or not: they are either negative or
    // above 0x7f.
    while (plain < s.size() && s[plain] >= 0x20 && s[plain] < 0x7f && s[plain] != '"' &&
           s[plain] != '\\') {
      plain++;
    }
    if (plain > 0) {
      out.append(s.substr(0, plain));
      s.remove_prefix(plain);
      continue;
    }
    Rune r = DecodeRune(s);
    if (r.code < 0) {
      // Not UTF-8: the byte as the Latin-1 character of the same number.
      appendHex(out, "\\u", static_cast<unsigned char>(s[0]), 4);
      s.remove_prefix(1);
      continue;
    }
    if (r.code == '"' || r.code == '\\') {
      out += '\\';
      out += static_cast<char>(r.code);
    } else if (const char* e = commonEscape(r.code)) {
      out += e;
    } else if (r.code < 0x20 || r.code == 0x7f) {
      // Control characters without a short form take four digits, since JSON has no \x, \a or \v
      // escape.
      appendHex(out, "\\u", static_cast<uint32_t>(r.code), 4);
    } else {
      out.append(s.substr(0, static_cast<size_t>(r.size)));
    }
    s.remove_prefix(static_cast<size_t>(r.size));
  }
  out += '"';
}

}  // namespace platform
