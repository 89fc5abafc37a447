#include "tools/trellan/split.h"

namespace trellan {

bool isAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool isWordByte(unsigned char c) { return isAlnum(c) || c == '_'; }

std::optional<char> separatorOf(std::string_view segment) {
  if (segment.size() <= 3) return std::nullopt;
  unsigned char c = static_cast<unsigned char>(segment[3]);
  switch (c) {
    case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
      return std::nullopt;
    default:
      if (isAlnum(c)) return std::nullopt;
      return static_cast<char>(c);
  }
}

bool isSegmentName(std::string_view segment, char fieldSeparator) {
  auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (segment.size() < 3) return false;
  if (!upper(segment[0])) return false;
  for (size_t i = 1; i < 3; i++) {
    if (!upper(segment[i]) && !digit(segment[i])) return false;
  }
  return segment.size() == 3 || segment[3] == fieldSeparator;
}

}  // namespace trellan
