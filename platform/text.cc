#include "platform/text.h"

#include <array>

namespace platform {

std::vector<std::string_view> SplitAll(std::string_view s, char sep) {
  std::vector<std::string_view> pieces;
  for (;;) {
    size_t at = s.find(sep);
    if (at == std::string_view::npos) break;
    pieces.push_back(s.substr(0, at));
    s.remove_prefix(at + 1);
  }
  // What follows the last separator is a piece even when empty: "a," split at ',' gives "a" and
  // "", and an empty text gives one empty piece.
  pieces.push_back(s);
  return pieces;
}

namespace {

constexpr char kBase36Digits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";

// The two digits of every number below 36 * 36, so that a number is taken apart two digits a
// division: the divisions depend on each other, and control IDs are some fourteen digits long.
constexpr std::array<char, 2 * 36 * 36> kBase36Pairs = [] {
  std::array<char, 2 * 36 * 36> pairs{};
  for (size_t i = 0; i < 36 * 36; i++) {
    // The pair for i starts at 2 * i: 46 is stored as "1A" at 92 and 93.
    pairs[2 * i] = kBase36Digits[i / 36];
    pairs[2 * i + 1] = kBase36Digits[i % 36];
  }
  return pairs;
}();

}  // namespace

void AppendBase36(std::string& out, uint64_t v) {
  // 36^13 exceeds the uint64_t range, so at most 13 digits are needed.
  char buf[16];
  size_t at = sizeof buf;
  // Fills the buffer from its end. For 1300 the remainder 4 writes "04" and leaves v at 1, which
  // the last step turns into "104".
  while (v >= 36 * 36) {
    size_t pair = 2 * static_cast<size_t>(v % (36 * 36));
    v /= 36 * 36;
    buf[--at] = kBase36Pairs[pair + 1];
    buf[--at] = kBase36Pairs[pair];
  }
  // One or two digits remain; a single one is written alone to avoid a leading zero, and this also
  // makes 0 come out as "0".
  if (v >= 36) {
    buf[--at] = kBase36Pairs[2 * v + 1];
    buf[--at] = kBase36Pairs[2 * v];
  } else {
    buf[--at] = kBase36Digits[v];
  }
  out.append(buf + at, sizeof buf - at);
}

std::string Base36(uint64_t v) {
  std::string out;
  AppendBase36(out, v);
  return out;
}

void AppendPrefixedLines(std::string& out, std::string_view text, std::string_view prefix) {
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    end = end == std::string_view::npos ? text.size() : end + 1;
    out += prefix;
    out.append(text, start, end - start);
    start = end;
  }
}

}  // namespace platform
