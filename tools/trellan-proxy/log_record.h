#pragma once

// One record of the proxy's JSON Lines log (-log), and its text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/time_text.h"

namespace proxy {

using platform::Nanos;
using platform::WallTime;

// Which way bytes go: from the sender to the receiver, or back.
enum class Dir { kToReceiver, kToSender };

// "to-receiver" or "to-sender".
std::string_view DirName(Dir dir);

// The record kinds of the log: "open", "frame", "close", "connect-failed", "handshake-failed",
// "problem", "tls" (the receiver's TLS session, once up), "exchange" (a message's outcome: its
// ACK, or why it has none).
enum class EventKind {
  kOpen,
  kFrame,
  kClose,
  kConnectFailed,
  kHandshakeFailed,
  kProblem,
  kTls,
  kExchange
};
std::string_view EventName(EventKind kind);

// One object of the JSON Lines log. Empty or absent members are left out of it.
struct Record {
  WallTime time;
  uint64_t conn = 0;
  EventKind event = EventKind::kProblem;
  std::optional<Dir> dir;
  std::string sender;
  std::string receiver;
  std::optional<uint64_t> bytes;
  std::optional<std::string> controlID;
  std::optional<std::string> type;  // MSH-9
  std::optional<std::string> ackCode;
  std::optional<std::string> ackFor;  // MSA-2
  std::optional<Nanos> latency;
  std::vector<std::string> problems;
  std::optional<uint64_t> offset;     // the frame's first byte in the capture, set by its writer
  std::optional<uint64_t> ackOffset;  // an exchange's: its ACK's first byte in the capture
  std::optional<std::string> tls;     // a TLS session: its version and the peer's certificate
};

// The record as one JSON object and a line end: keys in the order of the members above,
// `time` as "2026-12-16T10:00:00.123456Z", `latency_ms` in milliseconds to the microsecond.
// Strings are escaped as JSON asks; a byte that is not valid UTF-8 is written as the
// character of the same number (read as Latin-1), so the object is always valid.
std::string RecordJSON(const Record& r);
// The same, appended to `out`.
void AppendRecordJSON(std::string& out, const Record& r);

}  // namespace proxy
