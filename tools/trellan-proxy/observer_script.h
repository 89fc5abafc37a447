#pragma once

// Scripts for the tests of the proxy's observer and of its parts: one pair fed bytes one way
// at a time, at given times, and what it printed.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "hl7/frame.h"
#include "tools/trellan-proxy/observer.h"

namespace proxy::scripted {

constexpr std::string_view kSender = "192.0.2.7:40312";
constexpr std::string_view kReceiver = "198.51.100.1:2575";

inline Stamp at(int64_t micros) {
  return {.at = MonoTime(std::chrono::microseconds(micros)),
          .wall = WallTime(std::chrono::microseconds(micros))};
}

inline std::string msg(std::string_view id, std::string_view seg = "\r") {
  return "MSH|^~\\&|SND|FAC|RCV|FAC|20260101000000||ADT^A01|" + std::string(id) + "|P|2.5" +
         std::string(seg) + "PID|1||123" + std::string(seg);
}

inline std::string ack(std::string_view code, std::string_view forID,
                       std::string_view ownID = "AK1") {
  return "MSH|^~\\&|RCV|FAC|SND|FAC|20260101000000||ACK^A01^ACK|" + std::string(ownID) +
         "|P|2.5\rMSA|" + std::string(code) + "|" + std::string(forID) + "\r";
}

inline std::string framed(std::string_view m) { return hl7::Frame(m); }

// Everything a run printed: the lines, then the diagnostics, each in order.
struct Printed {
  std::string lines;
  std::string diagnostics;
  std::string json;
};

inline Printed print(const std::vector<Event>& events) {
  Printed p;
  for (const Event& e : events) {
    if (e.line) p.lines += LineText(*e.line);
    p.diagnostics += e.diagnostic;
    if (e.logged) p.json += RecordJSON(e.record);
  }
  return p;
}

// One step of a script: bytes one way at a time (microseconds), or an event of the pair.
using Step = std::function<void(Observer&)>;

inline Step toReceiver(std::string bytes, int64_t us = 0) {
  return [=](Observer& o) { o.Bytes(1, Dir::kToReceiver, bytes, at(us)); };
}
inline Step toSender(std::string bytes, int64_t us = 0) {
  return [=](Observer& o) { o.Bytes(1, Dir::kToSender, bytes, at(us)); };
}
inline Step ended(Side side, Ending how, int64_t us = 0) {
  return [=](Observer& o) { o.Ended(1, side, how, at(us)); };
}
inline Step finished(int64_t us = 0) {
  return [=](Observer& o) { o.Finished(1, at(us)); };
}
inline Step tick(int64_t us) {
  return [=](Observer& o) { o.Tick(at(us)); };
}

struct Observed {
  Printed printed;
  Tally tally;
};

inline Observed run(const std::vector<Step>& steps, ObserverOptions options = {}) {
  Observer o(options);
  o.Open(1, kSender, kReceiver, at(0));
  (void)o.Take();  // the open, seen in its own test
  std::vector<Event> events;
  for (const Step& s : steps) {
    s(o);
    for (Event& e : o.Take()) events.push_back(std::move(e));
  }
  return {print(events), o.tally()};
}

}  // namespace proxy::scripted
