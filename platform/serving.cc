#include "platform/serving.h"

namespace platform {

ErrorOr<Serving> StartServing(std::string_view host, int64_t port, uint64_t listenToken,
                              StopSignals* stop, uint64_t stopToken) {
  Serving s;
  ErrorOr<std::unique_ptr<Poller>> poller = Poller::New();
  if (!poller) return Fail(poller.error());
  s.poller = std::move(*poller);
  ErrorOr<std::unique_ptr<ListenSocket>> listen = ListenSocket::Open(host, port);
  if (!listen) return Fail(listen.error());
  s.listen = std::move(*listen);
  if (Error e = s.poller->Watch(*s.listen, listenToken, true, false)) {
    return Fail(e.Prefixed("cannot watch the listening socket: "));
  }
  if (stop != nullptr) {
    if (Error e = s.poller->Watch(*stop, stopToken, true, false)) {
      s.poller->Forget(*s.listen);
      return Fail(e.Prefixed("cannot watch the stop signals: "));
    }
  }
  return s;
}

std::string ListeningLine(std::string_view host, int64_t port, bool tls) {
  return "listening on " + HostPort(host, port) + (tls ? " (TLS)" : "");
}

}  // namespace platform
