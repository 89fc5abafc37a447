#pragma once

// The messages a pair of the proxy remembers: each sent to the receiver and not yet answered,
// answered by a commit ACK (for the application ACK), or reported without one (for a late
// ACK). A pair remembers thousands, so each is packed small, and a list of them is found by
// control ID through fingerprints of their hashes.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "tools/trellan-proxy/fingerprints.h"

namespace proxy {

// What a pair keeps of a control ID or a type off the wire: enough to show and match it, never
// a frame's worth, so that thousands of awaiting messages stay small.
constexpr size_t kKeptID = 256;
constexpr size_t kKeptType = 64;

// "(none)" for an empty ID, else its kept bytes, and "..." when the whole was longer.
inline std::string ShownID(std::string_view kept, size_t size) {
  if (size == 0) return "(none)";
  std::string s(kept);
  if (size > kKeptID) s += "...";
  return s;
}

// A hash of 64 bits in 32.
inline uint32_t ShortHash(uint64_t h) { return static_cast<uint32_t>(h ^ (h >> 32)); }

// A control ID as it is looked up: its first kKeptID bytes, its length and a hash of the whole.
struct IDRef {
  std::string_view kept;
  size_t size = 0;
  size_t hash = 0;

  static IDRef Of(std::string_view id) {
    return {id.substr(0, kKeptID), id.size(), std::hash<std::string_view>{}(id)};
  }
};

// The same, owning its bytes.
struct ControlKey {
  std::string kept;
  size_t size = 0;
  size_t hash = 0;

  static ControlKey Of(std::string_view id) {
    IDRef r = IDRef::Of(id);
    return {std::string(r.kept), r.size, r.hash};
  }
  bool Is(const IDRef& r) const { return size == r.size && hash == r.hash && kept == r.kept; }
};

// A message sent to the receiver and not yet answered (or answered by a commit ACK, or reported
// without one), kept small: a pair remembers thousands. Its kept ID, and its MSH-9 when the
// pair's table of types lacks it, lie in `chars` when they fit and in `more` when not; `more`
// also holds the problems found in the message while it awaits its ACK.
struct Awaiting {
  struct More {
    std::string text;
    std::vector<std::string> problems;
  };
  static constexpr size_t kInline = 24;
  static constexpr uint8_t kOwnType = 0xff;  // typeRef: MSH-9 is kept after the ID

  // Of the whole ID, cut to 32 bits (ShortHash): with its length and first bytes it tells IDs
  // apart, and the room it saves holds the frame's number.
  uint32_t hash = 0;
  uint32_t frame = 0;       // its frame's number (Event::frame), modulo 2^32
  int64_t lastByte = 0;     // the monotonic time, in the clock's ticks
  uint32_t idSize = 0;      // the whole ID's length, held at UINT32_MAX
  uint16_t idKept : 9 = 0;  // its first bytes kept, at most kKeptID
  // The problems every message of a flood may have, kept as bits rather than texts: no MSH-10,
  // or the MSH-10 of a message still awaiting its ACK.
  uint16_t noID : 1 = 0;
  uint16_t repeated : 1 = 0;
  uint8_t typeRef = 0;         // in the pair's types, or kOwnType
  uint8_t ownType : 7 = 0;     // bytes of MSH-9 after the ID, under kOwnType
  bool untracked : 1 = false;  // dropped past the awaiting limit, not timed out
  std::unique_ptr<More> more;
  char chars[kInline] = {};

  // `type` is kept only under kOwnType; `problems` are those found in its frame.
  Awaiting(IDRef id, uint8_t ref, std::string_view type, platform::MonoTime at,
           std::vector<std::string> problems, bool repeatedID);

  bool textInline() const { return size_t{idKept} + ownType <= kInline; }
  std::string_view text() const {
    return textInline() ? std::string_view(chars, size_t{idKept} + ownType)
                        : std::string_view(more->text);
  }
  std::string_view id() const { return text().substr(0, idKept); }
  std::string_view typeKept() const { return text().substr(idKept); }
  platform::MonoTime at() const {
    return platform::MonoTime(platform::MonoTime::duration(lastByte));
  }
  bool Is(const IDRef& r) const {
    return hash == ShortHash(r.hash) && idSize == std::min<size_t>(r.size, UINT32_MAX) &&
           id() == r.kept;
  }
  std::string shown() const { return ShownID(id(), idSize); }
  void addProblem(std::string text);
  // Those found in it, in the order found: the frame's, then its MSH-10's.
  std::vector<std::string> problems() const;
  // Once it is reported or answered, only a late ACK's line may still show it, and without the
  // problems found in it: those go.
  void dropProblems();
  // The bytes it holds, its own and those it points to.
  size_t held() const;
};

inline Awaiting::Awaiting(IDRef id, uint8_t ref, std::string_view type, platform::MonoTime at,
                          std::vector<std::string> problems, bool repeatedID)
    : hash(ShortHash(id.hash)),
      lastByte(at.time_since_epoch().count()),
      idSize(static_cast<uint32_t>(std::min<size_t>(id.size, UINT32_MAX))),
      idKept(static_cast<uint16_t>(id.kept.size()) & 0x1ff),
      noID(id.size == 0),
      repeated(repeatedID),
      typeRef(ref),
      ownType(static_cast<uint8_t>(ref == kOwnType ? type.size() : 0)) {
  static_assert(kKeptID < (1 << 9) && kKeptType + 3 < (1 << 7));
  std::string_view own = ref == kOwnType ? type : std::string_view();
  if (textInline()) {
    std::copy(id.kept.begin(), id.kept.end(), chars);
    std::copy(own.begin(), own.end(), chars + idKept);
  } else {
    more = std::make_unique<More>();
    more->text.reserve(id.kept.size() + own.size());
    more->text.append(id.kept).append(own);
  }
  if (!problems.empty()) {
    if (!more) more = std::make_unique<More>();
    more->problems = std::move(problems);
  }
}

// Messages in the order they were sent, found by control ID.
struct Tracked {
  std::deque<Awaiting> list;
  Fingerprints hashes;

  using Iterator = std::deque<Awaiting>::iterator;
  void push(Awaiting a) {
    hashes.Add(a.hash);
    list.push_back(std::move(a));
  }
  // The first with this ID, or list.end().
  Iterator find(const IDRef& id) {
    if (!hashes.MayHold(ShortHash(id.hash))) return list.end();
    return std::find_if(list.begin(), list.end(), [&](const Awaiting& a) { return a.Is(id); });
  }
  Awaiting take(Iterator it) {
    Awaiting a = std::move(*it);
    list.erase(it);
    hashes.Remove(a.hash);
    return a;
  }
  Awaiting takeFront() { return take(list.begin()); }
  bool empty() const { return list.empty(); }
  size_t size() const { return list.size(); }
  const Awaiting& front() const { return list.front(); }
  size_t held() const;
};

}  // namespace proxy
