#pragma once

// The start of a server's event loop, the same for every tool that listens: a poller, the
// listening socket it watches, and the stop signals when the program takes them.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/stop_signals.h"
#include "platform/tcp.h"

namespace platform {

struct Serving {
  std::unique_ptr<Poller> poller;
  std::unique_ptr<ListenSocket> listen;
};

// Opens a poller and a socket listening on `host` and `port` (ListenSocket::Open), watched for
// reading under `listenToken`, and watches `stop`, when it is not null, under `stopToken`.
// Errors: those of the listening socket, "cannot watch the listening socket: %v", "cannot
// watch the stop signals: %v".
ErrorOr<Serving> StartServing(std::string_view host, int64_t port, uint64_t listenToken,
                              StopSignals* stop, uint64_t stopToken);

// The first line a server writes: "listening on HOST:PORT", with " (TLS)" under TLS.
std::string ListeningLine(std::string_view host, int64_t port, bool tls);

}  // namespace platform
