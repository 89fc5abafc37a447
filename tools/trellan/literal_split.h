/*
 * Turns a whole HL7 v2 input into accepted messages and rejected blocks. The blocks hold views
 * into one cleaned copy of the text, and checkMessage decides which headed blocks may become
 * messages. Both result lists keep input order and share one block numbering.
 */
#pragma once

// The splitting rules applied literally, for tests and fuzzing only: normalise the whole text,
// cut it into lines, group the lines into blocks, then judge each block. Slow and obviously so;
// SplitBatch must give exactly the same result in one pass.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text.h"
#include "tools/trellan/split.h"

namespace trellan::test {

namespace literal {

inline bool beginsWithWord(std::string_view s, std::string_view w) {
  // The end of the text also ends the word; testing the size first keeps the index in range.
  return s.starts_with(w) &&
         (s.size() == w.size() || !trellan::isWordByte(static_cast<unsigned char>(s[w.size()])));
}

}  // namespace literal

inline SplitResult LiteralSplit(std::string_view data) {
  if (data.starts_with("\xEF\xBB\xBF")) data.remove_prefix(3);
  std::string framed;
  for (char c : data) {
    if (c == '\v' || c == '\x1c') {
      framed += "\n\x1c\n";
    } else if (c != '\0') {
      // NULs go before line ends are paired, so CR NUL LF still makes one line end.
      framed += c;
    }
  }
  std::string text;
  for (size_t i = 0; i < framed.size(); i++) {
    text += framed[i] == '\r' ? '\n' : framed[i];
    if (framed[i] == '\r' && i + 1 < framed.size() && framed[i + 1] == '\n') i++;
  }
  struct Block {
    // These views point into text, which must stay unchanged while the blocks are in use.
    std::vector<std::string_view> segments;
    bool orphan = false;
    bool beforeFirstMsh = false;
  };
  std::vector<Block> blocks;
  bool current = false;
  bool mshSeen = false;
  for (std::string_view raw : platform::SplitAll(text, '\n')) {
    std::string_view l = platform::TrimLeftBytes(raw, " \t\v\f");
    if (platform::IsBlank(l)) continue;
    bool header = (l.starts_with("FHS") || l.starts_with("BHS")) && trellan::separatorOf(l);
    if (l == "\x1c" || header || literal::beginsWithWord(l, "BTS") ||
        literal::beginsWithWord(l, "FTS")) {
      current = false;
    } else if (l.starts_with("MSH")) {
      blocks.push_back({.segments = {l}});
      current = mshSeen = true;
    } else {
      // Consecutive stray segments share one orphan block until a break or an MSH line.
      if (!current) blocks.push_back({.orphan = true, .beforeFirstMsh = !mshSeen});
      current = true;
      blocks.back().segments.push_back(l);
    }
  }
  SplitResult out;
  for (size_t i = 0; i < blocks.size(); i++) {
    const Block& b = blocks[i];
    // Every block takes a number, even a skipped one: stray segments, an ACK, then a good message
    // give rejection 1 and message 3.
    int64_t index = static_cast<int64_t>(i) + 1;
    if (b.orphan) {
      size_t n = b.segments.size();
      out.rejected.push_back(
          {index,
           platform::Sprintf(n == 1 ? "%d segment %s" : "%d segments %s", n,
                             b.beforeFirstMsh ? "before the first MSH" : "with no MSH header")});
      continue;
    }
    std::string reason = trellan::checkMessage(b.segments);
    if (!reason.empty()) {
      out.rejected.push_back({index, reason});
      continue;
    }
    auto pieces = platform::SplitAll(b.segments[0], *trellan::separatorOf(b.segments[0]));
    // The separator itself is MSH-1, so pieces[8] is MSH-9. Acknowledgements are dropped without a
    // rejection.
    if (literal::beginsWithWord(platform::Trim(pieces[8]), "ACK")) continue;
    std::string message;
    for (std::string_view s : b.segments) (message += s) += '\r';
    out.messages.push_back({index, std::string(platform::Trim(pieces[9])), message});
  }
  return out;
}

}  // namespace trellan::test
