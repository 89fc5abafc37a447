// Feeds arbitrary bytes to SplitBatch: every result must keep the splitter's invariants and
// equal what the plain, whole-text version of the rules gives.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text.h"
#include "tools/trellan/split.h"

namespace {

using trellan::Message;
using trellan::Rejected;
using trellan::SplitResult;

void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "split_fuzz: %s\n", what);
    std::abort();
  }
}

bool beginsWithWord(std::string_view s, std::string_view w) {
  return s.starts_with(w) &&
         (s.size() == w.size() || !trellan::isWordByte(static_cast<unsigned char>(s[w.size()])));
}

// The rules applied literally: normalise the whole text, cut lines, group, judge.
SplitResult literalSplit(std::string_view data) {
  if (data.starts_with("\xEF\xBB\xBF")) data.remove_prefix(3);
  std::string framed;
  for (char c : data) {
    if (c == '\v' || c == '\x1c') {
      framed += "\n\x1c\n";
    } else if (c != '\0') {
      framed += c;
    }
  }
  std::string text;
  for (size_t i = 0; i < framed.size(); i++) {
    text += framed[i] == '\r' ? '\n' : framed[i];
    if (framed[i] == '\r' && i + 1 < framed.size() && framed[i + 1] == '\n') i++;
  }
  struct Block {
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
    if (l == "\x1c" || header || beginsWithWord(l, "BTS") || beginsWithWord(l, "FTS")) {
      current = false;
    } else if (l.starts_with("MSH")) {
      blocks.push_back({.segments = {l}});
      current = mshSeen = true;
    } else {
      if (!current) blocks.push_back({.orphan = true, .beforeFirstMsh = !mshSeen});
      current = true;
      blocks.back().segments.push_back(l);
    }
  }
  SplitResult out;
  for (size_t i = 0; i < blocks.size(); i++) {
    const Block& b = blocks[i];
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
    if (beginsWithWord(platform::Trim(pieces[8]), "ACK")) continue;
    std::string message;
    for (std::string_view s : b.segments) (message += s) += '\r';
    out.messages.push_back({index, std::string(platform::Trim(pieces[9])), message});
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  SplitResult got = trellan::SplitBatch(input);

  std::vector<bool> used;
  auto take = [&](int64_t index) {
    require(index >= 1, "index below 1");
    size_t i = static_cast<size_t>(index);
    if (used.size() <= i) used.resize(i + 1);
    require(!used[i], "index used twice");
    used[i] = true;
  };
  int64_t last = 0;
  for (const Message& m : got.messages) {
    require(m.Index > last, "message indices do not increase");
    last = m.Index;
    take(m.Index);
    require(m.Message.find_first_of(std::string_view("\n\v\x1c\0", 4)) == std::string::npos,
            "message text holds LF, VT, FS or NUL");
    require(m.Message.starts_with("MSH"), "message text does not start with MSH");
    require(m.Message.ends_with('\r'), "message text does not end with CR");
    require(!m.ControlID.empty(), "empty control ID");
    require(platform::Trim(m.ControlID) == m.ControlID, "control ID not trimmed");
  }
  last = 0;
  for (const Rejected& r : got.rejected) {
    require(r.Index > last, "rejected indices do not increase");
    last = r.Index;
    take(r.Index);
    require(!r.Reason.empty(), "empty reason");
  }

  SplitResult want = literalSplit(input);
  require(got.messages.size() == want.messages.size(), "message count differs");
  for (size_t i = 0; i < got.messages.size(); i++) {
    const Message& g = got.messages[i];
    const Message& w = want.messages[i];
    require(g.Index == w.Index && g.ControlID == w.ControlID && g.Message == w.Message,
            "message differs from the literal rules");
  }
  require(got.rejected.size() == want.rejected.size(), "rejected count differs");
  for (size_t i = 0; i < got.rejected.size(); i++) {
    require(got.rejected[i].Index == want.rejected[i].Index &&
                got.rejected[i].Reason == want.rejected[i].Reason,
            "rejection differs from the literal rules");
  }
  return 0;
}
