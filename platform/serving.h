#pragma once

// What every tool that listens does alike: the start of its event loop (a poller, the
// listening socket it watches, and the stop signals when the program takes them), and its run
// from the loop's start to its summary.

#include <chrono>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/error.h"
#include "platform/output.h"
#include "platform/stop_signals.h"
#include "platform/tcp.h"
#include "platform/text.h"

namespace platform {

// A server's poller, its listening socket and the stop signals it watches. Destroyed, it stops
// watching the socket and the signals; whatever else the poller watches is its owner's to
// forget first.
struct Serving {
  std::unique_ptr<Poller> poller;
  std::unique_ptr<ListenSocket> listen;  // null once it stopped listening
  StopSignals* stop = nullptr;           // watched when not null
  uint64_t listenToken = 0;
  int64_t port = 0;  // where it listens

  Serving() = default;
  Serving(Serving&&) = default;
  Serving& operator=(Serving&&) = default;
  ~Serving();

  // Watches the listening socket for new connections, or not (they wait in the backlog).
  void Accepting(bool on);
  // Stops listening: the socket is forgotten and closed.
  void StopListening();
  // The name of the stop signal that came, or empty.
  std::string TakeStop();
};

// Opens a poller and a socket listening on `host` and `port` (ListenSocket::Open), watched for
// reading under `listenToken`, and watches `stop`, when it is not null, under `stopToken`.
// Errors: those of the listening socket, "cannot watch the listening socket: %v", "cannot
// watch the stop signals: %v".
ErrorOr<Serving> StartServing(std::string_view host, int64_t port, uint64_t listenToken,
                              StopSignals* stop, uint64_t stopToken);

// The first line a server writes: "listening on HOST:PORT", with " (TLS)" under TLS.
std::string ListeningLine(std::string_view host, int64_t port, bool tls);

// The rest of a server's run once its settings are read and its stop signals taken: standard
// output and error made never to hold the loop up, the loop made by `start(outSink, errSink)`
// (when it cannot start: "<program>: <err>" and status 2), the lines `opening(loop)` gives,
// rounds until the loop has finished, the lines it still owes, and its summary on standard
// error. Returns `status(loop)`. The loop has Finished, RunOnce, FinishOutput and Summary. The
// bounds on the last lines are on `clock`.
template <typename Start, typename Opening, typename Status>
int Serve(std::string_view program, std::ostream& out, std::ostream& errOut, Start start,
          Opening opening, Status status, const Clock& clock = SystemClock()) {
  // How long the last lines on standard error may take: a standard error that nobody reads
  // does not keep the process from ending.
  constexpr std::chrono::milliseconds kLastLinesWait{250};
  // Made after the signals are taken: writing them may take threads.
  std::unique_ptr<Output> outSink = OutputTo(out);
  std::unique_ptr<Output> errSink = OutputTo(errOut);
  auto loop = start(*outSink, *errSink);
  if (!loop) {
    errSink->Write(Sprintf("%s: %v\n", program, loop.error()));
    (void)errSink->Drain(AddSaturating(clock.Now(), kLastLinesWait));
    return 2;
  }
  errSink->Write(opening(**loop));
  while (!(*loop)->Finished()) (*loop)->RunOnce(std::chrono::seconds(1));
  (*loop)->FinishOutput();
  errSink->Write((*loop)->Summary() + "\n");
  (void)errSink->Drain(AddSaturating(clock.Now(), kLastLinesWait));
  return status(**loop);
}

}  // namespace platform
