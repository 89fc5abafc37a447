/*
 * Sets up what a listening server's event loop needs and takes it down again. StartServing fills a
 * Serving step by step, so an early error return lets the destructor undo the part already built.
 * Accepting and StopListening then adjust the same poller registration.
 */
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
  s.listenToken = listenToken;
  // Read back from the socket: a requested port of 0 becomes the one the system picked.
  s.port = s.listen->port();
  if (stop != nullptr) {
    if (Error e = s.poller->Watch(*stop, stopToken, true, false)) {
      return Fail(e.Prefixed("cannot watch the stop signals: "));
    }
    // Set only once watched, so the destructor never forgets an unwatched object.
    s.stop = stop;
  }
  return s;
}

Serving::~Serving() {
  // A moved-from Serving has a null poller but still its old `stop` pointer.
  if (!poller) return;
  if (listen) poller->Forget(*listen);
  if (stop != nullptr) poller->Forget(*stop);
}

void Serving::Accepting(bool on) {
  // Watched from the start, so this only changes what it is watched for.
  if (listen) (void)poller->Watch(*listen, listenToken, on, false);
}

void Serving::StopListening() {
  if (!listen) return;
  // Forgetting needs the descriptor, so it comes before the close.
  poller->Forget(*listen);
  listen.reset();
}

std::string Serving::TakeStop() { return stop != nullptr ? stop->Take() : std::string(); }

std::string ListeningLine(std::string_view host, int64_t port, bool tls) {
  return "listening on " + HostPort(host, port) + (tls ? " (TLS)" : "");
}

}  // namespace platform
