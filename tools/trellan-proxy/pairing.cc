/*
 * Keeps the state that ties ACKs to messages and looks ACKs up in it. Find only reads: moving a
 * message between lists is left to the caller, with Remember for the lists that have a limit. What
 * Remember pushes out lives on only as a count, which changes Find's answer for an ACK that
 * matches nothing.
 */
#include "tools/trellan-proxy/pairing.h"

#include <algorithm>

#include "platform/text.h"

namespace proxy {

namespace {

// ACKs sent to the receiver remembered, to know a ping-pong when the receiver answers one.
constexpr size_t kKeptAcksToReceiver = 64;

static_assert(kSharedTypes < Awaiting::kOwnType);

}  // namespace

uint8_t Pairing::typeRef(std::string_view type) {
  auto it = std::find(types.begin(), types.end(), type);
  if (it != types.end()) return static_cast<uint8_t>(it - types.begin());
  if (types.size() == kSharedTypes) return Awaiting::kOwnType;
  types.emplace_back(type);
  return static_cast<uint8_t>(types.size() - 1);
}

std::string Pairing::nthSent(uint64_t n) const {
  if (n == 0 || n > sent) return "";
  // With 100 sent and 64 kept, 36 + 64 <= 100 yields only the number, while 37 reads index 37 - 36
  // - 1 = 0.
  if (n + lastSent.size() <= sent) return platform::Sprintf("message %d of this connection", n);
  return lastSent[n - (sent - lastSent.size()) - 1];
}

void Pairing::AckToReceiver(std::string_view controlID) {
  if (controlID.empty()) return;
  acksToReceiver.push_back(ControlKey::Of(controlID));
  if (acksToReceiver.size() > kKeptAcksToReceiver) acksToReceiver.pop_front();
}

void Pairing::Remember(Tracked& list, Awaiting a, size_t limit) {
  a.dropProblems();
  list.push(std::move(a));
  if (list.size() > limit) {
    (void)list.takeFront();
    forgotten++;
  }
}

Pairing::Match Pairing::Find(const IDRef& key, bool commit) {
  if (auto it = awaiting.find(key); it != awaiting.list.end()) {
    return {.answers = Answers::kAwaiting,
            .it = it,
            .before = static_cast<size_t>(it - awaiting.list.begin())};
  }
  // A message in committed already has its commit ACK, so a further one must not match it.
  if (!commit) {
    if (auto it = committed.find(key); it != committed.list.end()) {
      return {.answers = Answers::kCommitted, .it = it};
    }
  }
  if (auto it = expired.find(key); it != expired.list.end()) {
    return {.answers = Answers::kExpired, .it = it};
  }
  if (key.size > 0 && std::any_of(acksToReceiver.begin(), acksToReceiver.end(),
                                  [&](const ControlKey& k) { return k.Is(key); })) {
    return {.answers = Answers::kAnAck};
  }
  // Nothing here lowers the count, so after the first loss kNothing is no longer returned.
  if (forgotten > 0) return {.answers = Answers::kForgotten};
  return {};
}

}  // namespace proxy
