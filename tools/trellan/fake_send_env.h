#pragma once

// For the sender's tests: a send environment whose clock stands still until slept, dialling
// scripted connections.

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "platform/clock.h"
#include "platform/conn.h"
#include "testing/fake_conn.h"
#include "tools/trellan/send.h"

namespace trellan::test {

// A send environment on a fake clock: `clock` stands still except when slept or advanced by a
// connection or dial hook, and the send loop, the connections it dials and their ACK deadlines
// all read it. Records every sleep as an offset from the starting time.
class FakeEnv {
 public:
  platform::TimePoint start = platform::TimePoint(std::chrono::hours(1000));
  platform::TimePoint clock = start;
  std::vector<std::chrono::nanoseconds> sleeps;  // targets, as offsets from start
  int dials = 0;
  // Decides each dial: return a connection or an error. Default: a connection that answers
  // nothing (end of stream).
  std::function<ErrorOr<std::unique_ptr<platform::Conn>>(int attempt)> onDial;
  // Set when a stop signal has "come"; a test sets it, or `onSleep` does.
  bool stop = false;
  // Called after each sleep has moved the clock, with the number of the sleep from 1.
  std::function<void(int sleep)> onSleep;

  SendEnv hooks() {
    return SendEnv{
        .dial = [this]() -> ErrorOr<std::unique_ptr<platform::Conn>> {
          ++dials;
          if (onDial) return onDial(dials);
          return std::unique_ptr<platform::Conn>(new testkit::FakeConn());
        },
        .clock = &reader_,
        .sleepUntil =
            [this](platform::TimePoint t) {
              sleeps.push_back(t - start);
              if (t > clock) clock = t;
              if (onSleep) onSleep(static_cast<int>(sleeps.size()));
            },
        .stopped = [this] { return stop; },
    };
  }

 private:
  // `clock`, as a platform clock.
  class Reader final : public platform::Clock {
   public:
    explicit Reader(const FakeEnv& env) : env_(env) {}
    platform::MonoTime Now() const override { return env_.clock; }

   private:
    const FakeEnv& env_;
  };
  Reader reader_{*this};
};

}  // namespace trellan::test
