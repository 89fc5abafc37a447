#include "platform/tls_flags.h"

#include <string>

namespace platform {

Error ServerTlsFlags::Check() const {
  if (!on && (!cert.empty() || !key.empty() || !clientCA.empty())) {
    return Error::New("-cert, -key and -client-ca need -tls");
  }
  if (on && (cert.empty() || key.empty())) return Error::New("-tls needs -cert and -key");
  return {};
}

ErrorOr<TlsConfigPtr> ClientTlsFlags::Config() const {
  return NewTlsConfig({.serverName = std::string(servername.empty() ? host : servername),
                       .insecure = insecure,
                       .caPath = std::string(ca),
                       .certPath = std::string(cert),
                       .keyPath = std::string(key),
                       .caFlag = std::string(caFlag),
                       .certKeyFlags = std::string(certKeyFlags)});
}

ErrorOr<TlsServerConfigPtr> ServerTlsFlags::Config() const {
  if (!on) return TlsServerConfigPtr();
  return NewTlsServerConfig({.certPath = std::string(cert),
                             .keyPath = std::string(key),
                             .clientCaPath = std::string(clientCA)});
}

}  // namespace platform
