#pragma once

// The TLS flags of the kit's tools, on the flags' side of the TLS settings (tls.h): which of
// them go together, the settings they make, and a failure of the settings in their words.

#include <string_view>

#include "platform/error.h"
#include "platform/tls.h"

namespace platform {

// A failure of the TLS settings as the command line says it, naming the CA file by `caFlag`
// and the chain and key by `certKeyFlags`: "cannot read -ca: %v", "-ca %s holds no PEM
// certificate", "cannot load -cert/-key: %v", "cannot set up TLS: %v".
Error TlsFlagsError(const TlsSettingsError& err, std::string_view caFlag,
                    std::string_view certKeyFlags);

// A client's TLS flags: the host it dials, the name to present and verify (`servername`, or the
// host when that is empty), the trust roots, the client certificate and key, and the flags that
// named them. Config gives the settings, or their failure in the words of those flags.
struct ClientTlsFlags {
  std::string_view host, servername, ca, cert, key;
  bool insecure = false;
  std::string_view caFlag = "-ca", certKeyFlags = "-cert/-key";
  ErrorOr<TlsConfigPtr> Config() const;
};

// A listening tool's TLS flags, -tls, -cert, -key and -client-ca. Check gives the usage error
// when they do not go together: "-cert, -key and -client-ca need -tls", "-tls needs -cert and
// -key". Config gives the settings, null without -tls, or their failure in the words of those
// flags ("cannot load -cert/-key: %v", "cannot read -client-ca: %v", "-client-ca %s holds no
// PEM certificate", "cannot set up TLS: %v").
struct ServerTlsFlags {
  bool on = false;
  std::string_view cert, key, clientCA;
  Error Check() const;
  ErrorOr<TlsServerConfigPtr> Config() const;
};

}  // namespace platform
