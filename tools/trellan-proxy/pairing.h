#pragma once

// How the proxy pairs each message a sender sends with the ACK its receiver sends back, on one
// pair: by the ACK's MSA-2 against the MSH-10 of the messages awaiting an ACK, then of those a
// commit ACK answered (for the application ACK), then of those already reported without one (a
// late ACK); and by order, for the ACK that pairs with nothing: the message a sender that trusts
// order would credit it to. Knows no lines and no events: the observer makes those.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "tools/trellan-proxy/remembered.h"

namespace proxy {

// MSH-9 values a pair keeps once for all its messages; a message of any other type keeps its own.
constexpr size_t kSharedTypes = 32;
// The control IDs of a pair's last messages kept, to name the one a sender that trusts order
// credits a stray ACK to.
constexpr size_t kKeptSent = 64;

struct Pairing {
  Tracked awaiting;                       // oldest first
  Tracked committed;                      // answered by a commit ACK; an application ACK may follow
  Tracked expired;                        // reported as without ACK; a late one may still come
  std::deque<ControlKey> acksToReceiver;  // the IDs of the last ACKs sent to the receiver
  std::vector<std::string> types;         // MSH-9 values its messages share
  uint64_t forgotten = 0;  // messages no longer kept at all: an ACK may still come for one
  uint64_t sent = 0;       // messages to the receiver
  // ACKs to the sender, application ACKs aside: the n-th is the one a lock-step sender reads
  // for its n-th message.
  uint64_t acksRead = 0;
  std::deque<std::string> lastSent;  // the shown IDs of messages sent - size() + 1 to sent

  // Where a message's MSH-9 is kept: in `types`, added while there is room, or its own
  // (Awaiting::kOwnType).
  uint8_t typeRef(std::string_view type);
  std::string_view typeOf(const Awaiting& a) const {
    return a.typeRef == Awaiting::kOwnType ? a.typeKept() : std::string_view(types[a.typeRef]);
  }
  // A message sent to the receiver, its ID as shown (ShownID): counted, and kept among the
  // last for nthSent.
  void Sent(std::string shown) {
    sent++;
    lastSent.push_back(std::move(shown));
    if (lastSent.size() > kKeptSent) lastSent.pop_front();
  }
  // The message a sender that trusts order credits the n-th ACK it reads to, or empty when it
  // has sent none for it: its shown ID, or "message %d of this connection" once that is no
  // longer kept.
  std::string nthSent(uint64_t n) const;
  // An ACK sent to the receiver, kept to know a ping-pong when the receiver answers it.
  void AckToReceiver(std::string_view controlID);
  // Keeps `a`, reported or answered, in `list` (committed or expired) without its problems;
  // past `limit` the oldest there is forgotten.
  void Remember(Tracked& list, Awaiting a, size_t limit);

  // What an ACK from the receiver answers, tried in this order.
  enum class Answers {
    kAwaiting,   // a message awaiting an ACK
    kCommitted,  // a message a commit ACK answered (only for an ACK that is no commit ACK)
    kExpired,    // a message reported without one
    kAnAck,      // an ACK the receiver was sent (ping-pong)
    kForgotten,  // maybe one of the messages no longer kept
    kNothing,
  };
  struct Match {
    Answers answers = Answers::kNothing;
    Tracked::Iterator it;  // under the first three, in their list
    size_t before = 0;     // under kAwaiting: the messages sent before it that still await
  };
  // Where an ACK whose MSA-2 is `key` belongs; `commit`: its code is a commit code (CA, CE, CR).
  Match Find(const IDRef& key, bool commit);
};

}  // namespace proxy
