#pragma once

// Pairing the messages of two inputs by key. Each message waits until its counterpart comes
// from the other input; what still waits when both have ended is missing (baseline only) or
// extra (candidate only). Messages that share a key within one input pair in the order they
// appear: the n-th of the baseline with the n-th of the candidate.
//
// Memory: a waiting message keeps its bytes while the bytes held stay under a limit (the
// window, where two inputs in about the same order pair at once). Beyond it the oldest give
// up their bytes and keep only their key and where the bytes are: the input file itself,
// read back when the counterpart comes, or for an input that cannot be read twice (a pipe)
// a spill file that this writes them to.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/error.h"

namespace diff {

enum class Side { kBaseline = 0, kCandidate = 1 };

// Bytes of one input: where they stand in its file.
struct Span {
  int64_t offset = -1;  // -1: nowhere (an ACK that never came)
  size_t length = 0;
};

// Reads the bytes of `span` from descriptor `fd`, at its offset. Errors: the system's text, or
// "it changed while it was read" when the file ends before the span does.
platform::ErrorOr<std::string> ReadSpan(int fd, Span span);

// Temporary bytes on disk, written once and read back by span. The file is removed from its
// directory as soon as it is made, so nothing is left behind however the process ends.
class SpillFile {
 public:
  // Makes the file in $TMPDIR, else /tmp. Errors: "cannot make a temporary file in %s: %v".
  static platform::ErrorOr<std::unique_ptr<SpillFile>> New();
  ~SpillFile();
  SpillFile(const SpillFile&) = delete;
  SpillFile& operator=(const SpillFile&) = delete;

  // Appends `bytes`, and says where they went. Errors: "cannot write a temporary file: %v".
  platform::ErrorOr<Span> Put(std::string_view bytes);
  // The bytes of a span Put returned. Errors: "cannot read a temporary file: %v".
  platform::ErrorOr<std::string> Get(Span span) const;

 private:
  explicit SpillFile(int fd) : fd_(fd) {}
  int fd_;
  int64_t size_ = 0;
};

// Reads the bytes of one input back by span; errors name the file.
using ReadBack = std::function<platform::ErrorOr<std::string>(Span)>;

// One message of one input as it is handed to the pairing.
struct Arrival {
  int64_t index = 0;         // its block number in its input
  std::string key;           // what it pairs by
  std::string_view type;     // MSH-9 as shown
  std::string_view message;  // its bytes, as they are parsed
  Span messageAt;            // and where they stand in the file (read back from there)
  bool hasAck = false;       // -acks: the first ACK that names it
  std::string_view ack;
  Span ackAt;
};

// A message given back by the pairing, its bytes in hand: its own copy for one that waited, a
// view of the Arrival's bytes for the one that just came (valid as long as those).
struct Member {
  int64_t index = 0;
  int64_t offset = -1;  // of the message in its file
  std::string type;
  bool hasAck = false;
  bool borrowed = false;
  std::string ownMessage, ownAck;
  std::string_view borrowedMessage, borrowedAck;

  std::string_view message() const { return borrowed ? borrowedMessage : ownMessage; }
  std::string_view ack() const { return borrowed ? borrowedAck : ownAck; }
};

// A message that found no counterpart: what its line names.
struct Unmatched {
  int64_t index = 0;
  int64_t offset = -1;
  std::string key;
  std::string type;
};

struct PairerConfig {
  size_t heldLimit = size_t{64} << 20;  // bytes of waiting messages kept in memory
  // Per side: how its bytes are read again (nothing: the input cannot be read twice, so the
  // bytes that leave memory are spilled to a temporary file).
  ReadBack readBack[2];
  std::string names[2];  // of the inputs, for the error of one that changed under the reading
};

class Pairer {
 public:
  explicit Pairer(PairerConfig config);
  ~Pairer();
  Pairer(const Pairer&) = delete;
  Pairer& operator=(const Pairer&) = delete;

  struct Matched {
    std::string key;
    Member baseline, candidate;
  };
  // Takes one message of `side`: the pair when its counterpart was waiting (the earliest
  // one with its key), else nothing (it waits). Errors come from reading bytes back or
  // spilling them.
  platform::ErrorOr<std::optional<Matched>> Add(Side side, const Arrival& arrival);

  // The messages of `side` still waiting, in input order.
  std::vector<Unmatched> Waiting(Side side) const;
  // The same one at a time, without a list of them all: `each` stops the walk with an error.
  platform::Error ForEachWaiting(
      Side side, const std::function<platform::Error(const Unmatched&)>& each) const;

  // How many wait, and how many of them without their bytes in memory.
  size_t waiting() const { return waitingCount_; }
  size_t indexed() const { return indexedCount_; }
  size_t heldBytes() const { return heldBytes_; }

 private:
  struct Entry;
  using Entries = std::list<Entry>;
  struct Entry {
    std::string key;
    uint64_t hash = 0;
    uint64_t seq = 0;        // arrival order across both inputs
    Entries::iterator next;  // the next with the same key in the same input, or end
    Entries::iterator tail;  // in the first of its key: the last with it
    int64_t index = 0;
    int64_t offset = -1;
    uint32_t type = 0;
    bool held = true;
    bool hasAck = false;
    Span messageAt, ackAt;  // held: where to read them back; spilled: where they went
    bool spilled = false;
    uint64_t digest = 0;  // read back from the input: what its bytes were
    std::string message, ack;
  };
  // The keys that wait, in a table of their own (open addressing, linear probing): a slot holds
  // the key's hash and the first message waiting with it, all of one input (messages of the
  // other input with the same key would have paired). A look-up reads one slot and, on a
  // matching hash, that message: few cache misses for an index of a million keys.
  struct Slot {
    uint64_t hash = 0;
    Entries::iterator head;
    uint8_t side = 0;
    bool used = false;
  };
  size_t findSlot(std::string_view key, uint64_t hash) const;
  void eraseSlot(size_t i);
  void grow();

  uint32_t typeID(std::string_view type);
  platform::ErrorOr<Member> take(Side side, Entries::iterator it);
  platform::Error makeRoom();
  platform::Error demote(Side side, Entry& e);

  PairerConfig config_;
  std::vector<Slot> slots_ = std::vector<Slot>(1024);  // a power of two
  size_t usedSlots_ = 0;
  Entries entries_[2];             // waiting, in input order
  Entries::iterator frontier_[2];  // the oldest entry that may still hold its bytes
  std::vector<std::string> types_;
  std::unordered_map<std::string, uint32_t> typeIDs_;
  std::unique_ptr<SpillFile> spill_;
  size_t heldBytes_ = 0;
  size_t waitingCount_ = 0;
  size_t indexedCount_ = 0;
  uint64_t seq_ = 0;
};

}  // namespace diff
