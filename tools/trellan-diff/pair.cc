/*
 * Keeps each message of one input until the one with the same key comes from the other, then hands
 * both back. Add looks the key up in the slot table and either takes out the earliest entry
 * waiting on the other side or appends the arrival to its own side's list. After an append,
 * makeRoom moves frontier_ from the oldest entries on and has demote drop their bytes until the
 * held total fits the limit; take later fetches them again. Slots, chains and frontiers are
 * iterators into the lists, so they must let go of an entry before it is erased.
 */
#include "tools/trellan-diff/pair.h"

#include <fcntl.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/os.h"
#include "platform/text.h"

namespace diff {

namespace {

// Whether bytes read again are those read before: eight bytes at a time, each word mixed in
// with a multiply and a rotation (a check against a file that changed, not a defence against
// someone who crafts one).
uint64_t digestOf(std::string_view a, std::string_view b) {
  uint64_t h = 0x9e3779b97f4a7c15ull;
  for (std::string_view s : {a, b}) {
    size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
      uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      h = std::rotl((h ^ w) * 0xff51afd7ed558ccdull, 29);
    }
    // The 0 to 7 bytes left over overwrite the start of `tail`, and the length is mixed in so that
    // trailing zero bytes count. One hash runs through both strings, which makes the place where
    // `a` ends matter.
    uint64_t tail = s.size();
    std::memcpy(&tail, s.data() + i, s.size() - i);
    h = std::rotl((h ^ tail ^ (s.size() << 56)) * 0xc4ceb9fe1a85ec53ull, 31);
  }
  return h;
}

}  // namespace

using platform::Error;
using platform::Errorf;
using platform::ErrorOr;

ErrorOr<std::unique_ptr<SpillFile>> SpillFile::New() {
  const char* env = std::getenv("TMPDIR");
  std::string dir = env != nullptr && *env != '\0' ? env : "/tmp";
  std::string path = dir + "/trellan-diff.XXXXXX";
  int fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) {
    return platform::Fail(
        Errorf("cannot make a temporary file in %s: %v", dir, platform::OsErrorText(errno)));
  }
  ::unlink(path.c_str());  // the descriptor keeps it; nothing stays behind
  return std::unique_ptr<SpillFile>(new SpillFile(fd));
}

SpillFile::~SpillFile() { ::close(fd_); }

ErrorOr<Span> SpillFile::Put(std::string_view bytes) {
  // size_ grows with each partial write, so the start is noted first. Empty bytes write nothing
  // and give a span of length 0.
  Span at{.offset = size_, .length = bytes.size()};
  while (!bytes.empty()) {
    ssize_t n = ::pwrite(fd_, bytes.data(), bytes.size(), size_);
    if (n < 0 && errno == EINTR) continue;
    // A write that takes nothing sets no errno, so it is reported as a full disk.
    if (n <= 0) {
      return platform::Fail(Errorf("cannot write a temporary file: %v",
                                   platform::OsErrorText(n < 0 ? errno : ENOSPC)));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
    size_ += n;
  }
  return at;
}

ErrorOr<std::string> ReadSpan(int fd, Span span) {
  // A span of length 0, such as the default one with offset -1, gives an empty string without a
  // read.
  std::string out(span.length, '\0');
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n =
        ::pread(fd, out.data() + done, out.size() - done, span.offset + static_cast<int64_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      return platform::Fail(Error::New(n < 0 ? platform::OsErrorText(errno)
                                             : std::string("it changed while it was read")));
    }
    done += static_cast<size_t>(n);
  }
  return out;
}

ErrorOr<std::string> SpillFile::Get(Span span) const {
  ErrorOr<std::string> bytes = ReadSpan(fd_, span);
  if (!bytes) return platform::Fail(Errorf("cannot read a temporary file: %v", bytes.error()));
  return bytes;
}

Pairer::Pairer(PairerConfig config) : config_(std::move(config)) {
  for (int s = 0; s < 2; ++s) frontier_[s] = entries_[s].end();
}

Pairer::~Pairer() = default;

// An ID is a position in types_, so entries store a number instead of a copy of the text. The size
// is read before types_ grows, which makes it the new element's index.
uint32_t Pairer::typeID(std::string_view type) {
  auto [it, added] = typeIDs_.try_emplace(std::string(type), static_cast<uint32_t>(types_.size()));
  if (added) types_.emplace_back(type);
  return it->second;
}

// Returns the key's slot or the free one where it would go; the caller tells them apart by `used`.
// The loop ends because Add keeps at least half of the slots free.
size_t Pairer::findSlot(std::string_view key, uint64_t hash) const {
  const size_t mask = slots_.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& slot = slots_[i];
    if (!slot.used || (slot.hash == hash && slot.head->key == key)) return i;
  }
}

void Pairer::eraseSlot(size_t i) {
  // Backward shift: the slots after it that probed past it move up, so no probe stops short.
  const size_t mask = slots_.size() - 1;
  size_t hole = i;
  for (size_t j = (i + 1) & mask; slots_[j].used; j = (j + 1) & mask) {
    // With the hole at 5, a slot at 6 whose home is 5 moves back, and one whose home is 6 stays.
    // Across the end of the table, with the hole at 1023 and j at 0, home 1023 moves and home 0
    // stays.
    size_t home = slots_[j].hash & mask;
    // Whether `home` lies cyclically in (hole, j]: then the slot stays where it is.
    bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
    if (stays) continue;
    slots_[hole] = slots_[j];
    hole = j;
  }
  slots_[hole] = Slot{};
  --usedSlots_;
}

void Pairer::grow() {
  std::vector<Slot> old(slots_.size() * 2);
  old.swap(slots_);
  const size_t mask = slots_.size() - 1;
  // Waiting keys are distinct, so a slot just needs the next free place, and the stored hash saves
  // reading the keys.
  for (const Slot& s : old) {
    if (!s.used) continue;
    size_t i = s.hash & mask;
    while (slots_[i].used) i = (i + 1) & mask;
    slots_[i] = s;
  }
}

ErrorOr<std::optional<Pairer::Matched>> Pairer::Add(Side side, const Arrival& arrival) {
  const int me = static_cast<int>(side), other = 1 - me;
  const uint64_t hash = std::hash<std::string_view>()(arrival.key);
  const size_t at = findSlot(arrival.key, hash);
  Slot& slot = slots_[at];
  if (slot.used && slot.side == other) {
    // The slot moves on to the next entry with this key, or goes, before take erases the head.
    // Only the first entry's tail is kept up to date, so it has to be passed along.
    Entries::iterator head = slot.head;
    if (head->next != entries_[other].end()) {
      slot.head = head->next;
      slot.head->tail = head->tail;
    } else {
      eraseSlot(at);  // the counterpart was the last waiting with its key: the key goes
    }
    ErrorOr<Member> counterpart = take(static_cast<Side>(other), head);
    if (!counterpart) return platform::Fail(counterpart.error());
    Member mine{.index = arrival.index,
                .offset = arrival.messageAt.offset,
                .type = std::string(arrival.type),
                .hasAck = arrival.hasAck,
                .borrowed = true,
                .borrowedMessage = arrival.message,
                .borrowedAck = arrival.ack};
    Matched m{.key = std::string(arrival.key)};
    m.baseline = std::move(side == Side::kBaseline ? mine : *counterpart);
    m.candidate = std::move(side == Side::kBaseline ? *counterpart : mine);
    return m;
  }

  Entries& list = entries_[me];
  Entry e{.key = arrival.key,
          .hash = hash,
          .seq = seq_++,
          .next = list.end(),
          .tail = list.end(),
          .index = arrival.index,
          .offset = arrival.messageAt.offset,
          .type = typeID(arrival.type),
          .hasAck = arrival.hasAck,
          .messageAt = arrival.messageAt,
          .ackAt = arrival.ackAt,
          .message = std::string(arrival.message),
          .ack = std::string(arrival.ack)};
  list.push_back(std::move(e));
  auto it = std::prev(list.end());
  if (slot.used) {  // others of this input wait with the same key: it goes last
    slot.head->tail->next = it;
    slot.head->tail = it;
  } else {
    slot = Slot{.hash = hash, .head = it, .side = static_cast<uint8_t>(me), .used = true};
    it->tail = it;
    // The 513th key in 1024 slots doubles the table. grow replaces slots_, so `slot` must not be
    // used after this line.
    if (++usedSlots_ * 2 > slots_.size()) grow();
  }
  if (frontier_[me] == list.end()) frontier_[me] = it;
  heldBytes_ += it->message.size() + it->ack.size();
  ++waitingCount_;
  if (Error err = makeRoom()) return platform::Fail(err);
  return std::nullopt;
}

ErrorOr<Member> Pairer::take(Side side, Entries::iterator it) {
  const int s = static_cast<int>(side);
  Member m{
      .index = it->index, .offset = it->offset, .type = types_[it->type], .hasAck = it->hasAck};
  Error err;
  if (it->held) {
    heldBytes_ -= it->message.size() + it->ack.size();
    m.ownMessage = std::move(it->message);
    m.ownAck = std::move(it->ack);
  } else {
    --indexedCount_;
    auto get = [&](Span span) -> ErrorOr<std::string> {
      if (it->spilled) return spill_->Get(span);
      return config_.readBack[s](span);
    };
    ErrorOr<std::string> message = get(it->messageAt);
    if (!message) {
      err = message.error();
    } else {
      m.ownMessage = std::move(*message);
      if (it->hasAck) {
        ErrorOr<std::string> ack = get(it->ackAt);
        if (ack) {
          m.ownAck = std::move(*ack);
        } else {
          err = ack.error();
        }
      }
    }
  }
  // Only bytes read back from the input have a digest, since that file can change between the two
  // reads; spilled entries have none to compare.
  if (!err && !it->held && !it->spilled && digestOf(m.ownMessage, m.ownAck) != it->digest) {
    err = Errorf("cannot read %s: it changed while it was read", config_.names[s]);
  }
  // The frontier steps off the node before the erase invalidates it. The entry leaves even when
  // its bytes could not be read, so list and counts stay in step.
  if (frontier_[s] == it) ++frontier_[s];
  entries_[s].erase(it);
  --waitingCount_;
  if (err) return platform::Fail(err);
  return m;
}

Error Pairer::makeRoom() {
  while (heldBytes_ > config_.heldLimit) {
    // The oldest of the two inputs' oldest held messages gives up its bytes first.
    int s = -1;
    for (int i = 0; i < 2; ++i) {
      if (frontier_[i] == entries_[i].end()) continue;
      // seq runs across both inputs, so the two frontiers compare directly: of 4 and 7, the entry
      // with 4 goes first.
      if (s < 0 || frontier_[i]->seq < frontier_[s]->seq) s = i;
    }
    if (s < 0) break;
    Entry& e = *frontier_[s];
    ++frontier_[s];
    if (Error err = demote(static_cast<Side>(s), e)) return err;
  }
  return {};
}

Error Pairer::demote(Side side, Entry& e) {
  const int s = static_cast<int>(side);
  heldBytes_ -= e.message.size() + e.ack.size();
  if (!config_.readBack[s]) {
    if (spill_ == nullptr) {
      ErrorOr<std::unique_ptr<SpillFile>> spill = SpillFile::New();
      if (!spill) return spill.error();
      spill_ = std::move(*spill);
    }
    ErrorOr<Span> message = spill_->Put(e.message);
    if (!message) return message.error();
    e.messageAt = *message;
    if (e.hasAck) {
      ErrorOr<Span> ack = spill_->Put(e.ack);
      if (!ack) return ack.error();
      e.ackAt = *ack;
    }
    // messageAt and ackAt now count from the start of the spill file; take picks the file to read
    // by this flag.
    e.spilled = true;
  } else {
    e.digest = digestOf(e.message, e.ack);
  }
  e.held = false;
  // The swap gives the buffer back, where clear() would keep its capacity and free no memory.
  std::string().swap(e.message);
  std::string().swap(e.ack);
  ++indexedCount_;
  return {};
}

std::vector<Unmatched> Pairer::Waiting(Side side) const {
  std::vector<Unmatched> out;
  (void)ForEachWaiting(side, [&out](const Unmatched& u) -> Error {  // never fails
    out.push_back(u);
    return {};
  });
  return out;
}

// Entries are appended at the back and erased in place, so the walk follows input order.
Error Pairer::ForEachWaiting(Side side, const std::function<Error(const Unmatched&)>& each) const {
  for (const Entry& e : entries_[static_cast<int>(side)]) {
    if (Error err =
            each({.index = e.index, .offset = e.offset, .key = e.key, .type = types_[e.type]})) {
      return err;
    }
  }
  return {};
}

}  // namespace diff
