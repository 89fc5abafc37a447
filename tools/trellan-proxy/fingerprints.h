#pragma once

// The proxy's quick "not there" for the control IDs a pair remembers.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace proxy {

// The hashes of a list's IDs, each with how often it is there: answers "not there" at once for
// most lookups (an ACK for nothing sent) in a few bytes a message, where a map of nodes takes
// forty. Open addressing over 32-bit fingerprints, so "there" may now and then be wrong and
// the caller compares the IDs themselves. An ID sent again and again (or none at all, in a
// flood of messages without MSH-10) takes one slot, so that adding and taking it stays cheap.
class Fingerprints {
 public:
  void Add(uint64_t hash) {
    const uint32_t f = print(hash);
    if (size_t at = indexOf(f); at != kNone) {
      slots_[at].count++;
      return;
    }
    if ((used_ + 1) * 8 > slots_.size() * 5) {
      resize(std::max<size_t>(kMinSlots, slots_.size() * 2));
    }
    place({f, 1});
    used_++;
  }
  // Takes one that was added (one that was not is ignored).
  void Remove(uint64_t hash) {
    if (slots_.empty()) return;
    const uint32_t f = print(hash);
    const size_t mask = slots_.size() - 1;
    size_t i = f & mask;
    for (; slots_[i].print != f; i = (i + 1) & mask) {
      if (slots_[i].print == 0) return;
    }
    if (--slots_[i].count > 0) return;
    // Later ones of the same run move back into the hole when their home slot allows.
    for (size_t j = (i + 1) & mask; slots_[j].print != 0; j = (j + 1) & mask) {
      size_t home = slots_[j].print & mask;
      if (((j - home) & mask) >= ((j - i) & mask)) {
        slots_[i] = slots_[j];
        i = j;
      }
    }
    slots_[i] = {};
    used_--;
    if (used_ == 0) {
      std::vector<Slot>().swap(slots_);
    } else if (slots_.size() > kMinSlots && used_ * 8 < slots_.size()) {
      resize(slots_.size() / 2);
    }
  }
  bool MayHold(uint64_t hash) const { return indexOf(print(hash)) != kNone; }
  size_t bytes() const { return slots_.capacity() * sizeof(Slot); }

 private:
  struct Slot {
    uint32_t print = 0;  // 0 marks an empty slot
    uint32_t count = 0;
  };
  static constexpr size_t kMinSlots = 16;
  static uint32_t print(uint64_t h) {
    uint32_t f = static_cast<uint32_t>(h ^ (h >> 32));
    return f == 0 ? 1 : f;
  }
  static constexpr size_t kNone = SIZE_MAX;
  size_t indexOf(uint32_t f) const {
    if (slots_.empty()) return kNone;
    const size_t mask = slots_.size() - 1;
    for (size_t i = f & mask; slots_[i].print != 0; i = (i + 1) & mask) {
      if (slots_[i].print == f) return i;
    }
    return kNone;
  }
  void place(Slot s) {
    const size_t mask = slots_.size() - 1;
    size_t i = s.print & mask;
    while (slots_[i].print != 0) i = (i + 1) & mask;
    slots_[i] = s;
  }
  void resize(size_t n) {
    std::vector<Slot> old(n);
    old.swap(slots_);
    for (const Slot& s : old) {
      if (s.print != 0) place(s);
    }
  }

  std::vector<Slot> slots_;  // a power of two of them, or none
  size_t used_ = 0;          // slots in use
};

}  // namespace proxy
