/*
 * Writes a log record as one line of JSON, built by hand in a fixed key order. RecordJSON is a
 * wrapper over AppendRecordJSON, which lets a caller reuse one buffer for many records. Strings
 * from the record go through platform::AppendJSONString, while numbers, the time and the fixed
 * names are appended as they are.
 */
#include "tools/trellan-proxy/log_record.h"

#include <charconv>
#include <chrono>

#include "platform/text.h"
#include "platform/utf8.h"

namespace proxy {

using platform::Sprintf;

namespace {

// The largest uint64_t has 20 digits, so to_chars fits in the 24 bytes and its error code needs no
// check.
void appendNumber(std::string& out, uint64_t n) {
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, n).ptr);
}

}  // namespace

std::string_view DirName(Dir dir) { return dir == Dir::kToReceiver ? "to-receiver" : "to-sender"; }

// The enumerator's value is the index, with no bounds check: the names must stay in the order of
// EventKind, and a new kind needs its name here.
std::string_view EventName(EventKind kind) {
  constexpr std::string_view kNames[] = {
      "open", "frame", "close", "connect-failed", "handshake-failed", "problem", "tls", "exchange"};
  return kNames[static_cast<size_t>(kind)];
}

std::string RecordJSON(const Record& r) {
  std::string out;
  out.reserve(256);
  AppendRecordJSON(out, r);
  return out;
}

void AppendRecordJSON(std::string& out, const Record& r) {
  out += "{\"time\":\"";
  // Records made together share their time (the "--" lines of a pair that ends): its text is
  // made once.
  thread_local std::optional<WallTime> lastTime;
  thread_local std::string lastText;
  // The cache is per thread, so it needs no lock. An empty optional differs from every time, so a
  // thread's first record fills it.
  if (lastTime != r.time) {
    lastText = platform::UtcTime(r.time, 6);
    lastTime = r.time;
  }
  out += lastText;
  out += "\",\"conn\":";
  appendNumber(out, r.conn);
  out += ",\"event\":\"";
  out += EventName(r.event);
  out += '"';
  if (r.dir) {
    out += ",\"dir\":\"";
    out += DirName(*r.dir);
    out += '"';
  }
  auto text = [&](std::string_view key, const std::string& value) {
    out += ",\"";
    out += key;
    out += "\":";
    platform::AppendJSONString(out, value);
  };
  // Sender and receiver are left out when empty. The optional members go by presence instead: a
  // `bytes` of 0 or an empty control ID that was set is still written.
  if (!r.sender.empty()) text("sender", r.sender);
  if (!r.receiver.empty()) text("receiver", r.receiver);
  if (r.bytes) {
    out += ",\"bytes\":";
    appendNumber(out, *r.bytes);
  }
  if (r.controlID) text("control_id", *r.controlID);
  if (r.type) text("type", *r.type);
  if (r.ackCode) text("ack_code", *r.ackCode);
  if (r.ackFor) text("ack_for", *r.ackFor);
  if (r.latency) {
    // Milliseconds to the microsecond: 3.2, 0.047, 30000.
    int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(*r.latency).count();
    if (us >= 0) {
      // The fraction has three digits, zeros included: 47 µs gives 0 and 47, written 0.047, and 30
      // s gives 30000.000. Without the leading zeros 47 µs would read as 0.47.
      const int micros = static_cast<int>(us % 1000);
      out += ",\"latency_ms\":";
      appendNumber(out, static_cast<uint64_t>(us / 1000));
      out += '.';
      out += static_cast<char>('0' + micros / 100);
      out += static_cast<char>('0' + micros / 10 % 10);
      out += static_cast<char>('0' + micros % 10);
    } else {
      out += Sprintf(",\"latency_ms\":%d.%s", us / 1000, Sprintf("%d", 1000 + us % 1000).substr(1));
    }
  }
  if (!r.problems.empty()) {
    out += ",\"problems\":[";
    for (size_t i = 0; i < r.problems.size(); i++) {
      if (i > 0) out += ',';
      platform::AppendJSONString(out, r.problems[i]);
    }
    out += ']';
  }
  if (r.offset) {
    out += ",\"offset\":";
    appendNumber(out, *r.offset);
  }
  if (r.ackOffset) {
    out += ",\"ack_offset\":";
    appendNumber(out, *r.ackOffset);
  }
  if (r.tls) text("tls", *r.tls);
  out += "}\n";
}

}  // namespace proxy
