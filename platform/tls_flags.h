#pragma once

// The TLS flags of the kit's tools, on the flags' side of the TLS settings (tls.h): which of
// them go together, and the settings they make.

#include <string_view>

#include "platform/error.h"
#include "platform/tls.h"

namespace platform {

// A client's TLS flags: the host it dials, the name to present and verify (`servername`, or the
// host when that is empty), the trust roots, the client certificate and key, and the flags that
// named them. Config gives the settings, with NewTlsConfig's errors.
struct ClientTlsFlags {
  std::string_view host, servername, ca, cert, key;
  bool insecure = false;
  std::string_view caFlag = "-ca", certKeyFlags = "-cert/-key";
  ErrorOr<TlsConfigPtr> Config() const;
};

// A listening tool's TLS flags, -tls, -cert, -key and -client-ca. Check gives the usage error
// when they do not go together: "-cert, -key and -client-ca need -tls", "-tls needs -cert and
// -key". Config gives the settings (NewTlsServerConfig's errors), null without -tls.
struct ServerTlsFlags {
  bool on = false;
  std::string_view cert, key, clientCA;
  Error Check() const;
  ErrorOr<TlsServerConfigPtr> Config() const;
};

}  // namespace platform
