#pragma once

// The timers of an event loop: when each connection's next thing is due (an answer held back,
// an idle limit, the end of a handshake's time), kept as a heap, the earliest first. A timer
// names its connection by number and is never cancelled: one that comes due for a connection
// that is gone is skipped, and such leftovers are swept once they outnumber the live ones.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "platform/stream.h"

namespace platform {

template <typename Kind>
class Timers {
 public:
  struct Timer {
    TimePoint due;
    uint64_t id = 0;
    Kind kind{};
    bool operator>(const Timer& o) const { return due > o.due; }
  };

  void Add(TimePoint due, uint64_t id, Kind kind) {
    heap_.push_back(Timer{.due = due, .id = id, .kind = kind});
    std::push_heap(heap_.begin(), heap_.end(), std::greater<>());
  }

  bool empty() const { return heap_.empty(); }
  size_t size() const { return heap_.size(); }
  // The earliest due time; only when not empty.
  TimePoint NextDue() const { return heap_.front().due; }

  // Takes the earliest timer if it is due by `now`.
  std::optional<Timer> TakeDue(TimePoint now) {
    if (heap_.empty() || heap_.front().due > now) return std::nullopt;
    std::pop_heap(heap_.begin(), heap_.end(), std::greater<>());
    Timer t = heap_.back();
    heap_.pop_back();
    return t;
  }

  // Drops the timers of connections that are gone (`isOpen` false) once the timers outnumber
  // the `open` connections by four times plus 256: each open one holds at most one timer of
  // each kind, so a loop that opens and closes many connections does not keep all of theirs.
  template <typename IsOpen>
  void Sweep(size_t open, IsOpen isOpen) {
    SweepStale(open, [&isOpen](const Timer& t) { return isOpen(t.id); });
  }

  // The same for timers that go stale while their connection stays open (a later deadline
  // that an earlier one replaced): `isLive(timer)` tells the timers still wanted, and the
  // others are dropped once the timers outnumber the `open` connections as above.
  template <typename IsLive>
  void SweepStale(size_t open, IsLive isLive) {
    if (heap_.size() <= 4 * open + 256) return;
    std::erase_if(heap_, [&isLive](const Timer& t) { return !isLive(t); });
    std::make_heap(heap_.begin(), heap_.end(), std::greater<>());
    if (heap_.capacity() > 2 * heap_.size() + 256) heap_.shrink_to_fit();
  }

 private:
  std::vector<Timer> heap_;
};

}  // namespace platform
