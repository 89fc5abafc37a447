// Feeds arbitrary bytes to the proxy's observer in both directions of a few pairs, in pieces
// and at times the input chooses, with closes, resets, ticks and finished pairs among them.
// Checks what must hold whatever the peers send: no crash, what a pair keeps stays bounded by
// the frame limit and the awaiting limit, every line and diagnostic is free of raw control
// bytes, and every record is one line of JSON.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tools/trellan-proxy/observer.h"

namespace {

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "proxy_observer_fuzz: invariant broken: %s\n", what);
  std::abort();
}

constexpr size_t kMaxFrame = 512;
constexpr size_t kMaxAwaiting = 8;

void checkEvents(proxy::Observer& o) {
  for (const proxy::Event& e : o.Take()) {
    std::string json = proxy::RecordJSON(e.record);
    check(json.size() >= 2 && json.front() == '{' && json.back() == '\n', "a record is a line");
    for (char c : json.substr(0, json.size() - 1)) {
      check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f, "a record holds no control byte");
    }
    std::string printed = e.diagnostic;
    if (e.line) printed += proxy::LineText(*e.line);
    for (char c : printed) {
      check(c == '\n' || c == '\t' || (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f),
            "lines and diagnostics hold no raw control byte");
    }
    // A line holds at most a kept control ID, a kept type, the problems of a message: never a
    // frame's worth of the input.
    check(printed.size() < 8 * kMaxFrame, "a line is bounded");
  }
}

}  // namespace

// The input is a script: each step is a command byte, a length byte and that many bytes.
// command % 8: 0-3 bytes to the receiver or the sender of pair 1 or 2; 4 a close or reset by
// a side; 5 a tick; 6 the pair finished (and opened again); 7 a connect or handshake failure.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace std::chrono;
  proxy::Observer o(
      {.maxFrame = kMaxFrame, .timeout = milliseconds(50), .maxAwaiting = kMaxAwaiting});
  int64_t now = 0;
  auto stamp = [&]() {
    return proxy::Stamp{.at = proxy::MonoTime(microseconds(now)),
                        .wall = proxy::WallTime(microseconds(now))};
  };
  o.Open(1, "192.0.2.7:40312", "198.51.100.1:2575", stamp());
  o.Open(2, "192.0.2.8:1", "198.51.100.1:2575", stamp());
  size_t at = 0;
  while (at + 2 <= size) {
    uint8_t command = data[at];
    size_t n = std::min<size_t>(data[at + 1], size - at - 2);
    std::string_view bytes(reinterpret_cast<const char*>(data + at + 2), n);
    at += 2 + n;
    uint64_t conn = 1 + (command >> 3 & 1);
    now += (command >> 4) * 7000;  // up to about 0.1 s a step, so that timeouts come
    switch (command % 8) {
      case 0:
      case 1:
        o.Bytes(conn, proxy::Dir::kToReceiver, bytes, stamp());
        break;
      case 2:
      case 3:
        o.Bytes(conn, proxy::Dir::kToSender, bytes, stamp());
        break;
      case 4:
        o.Ended(conn, n % 2 ? proxy::Side::kSender : proxy::Side::kReceiver,
                n % 4 < 2 ? proxy::Ending::kClosed : proxy::Ending::kReset, stamp());
        break;
      case 5:
        o.Tick(stamp());
        check(o.NextDeadline() > stamp().at, "a tick reports everything overdue");
        break;
      case 6:
        o.Finished(conn, stamp());
        o.Open(conn, "192.0.2.9:2", "198.51.100.1:2575", stamp());
        break;
      case 7:
        if (n % 2) {
          o.ConnectFailed(conn, bytes, stamp());
        } else {
          o.HandshakeFailed(conn, n % 4 ? proxy::Side::kSender : proxy::Side::kReceiver, bytes,
                            stamp());
        }
        o.Open(conn, "192.0.2.9:3", "198.51.100.1:2575", stamp());
        break;
    }
    checkEvents(o);
    check(o.pairs() <= 2, "pairs are forgotten when finished");
    for (uint64_t c : {1, 2}) {
      check(o.Held(c) <= 2 * kMaxFrame + 3 * kMaxAwaiting * proxy::Observer::kHeldPerMessage +
                             proxy::Observer::kHeldShared,
            "what a pair holds is bounded");
    }
  }
  o.Finished(1, stamp());
  o.Finished(2, stamp());
  checkEvents(o);
  check(o.pairs() == 0, "every pair finished");
  const proxy::Tally& t = o.tally();
  check(t.codes.size() <= 8, "the tally of codes is bounded");
  (void)o.Summary();
  return 0;
}
