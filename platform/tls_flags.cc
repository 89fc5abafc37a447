/*
 * Turns TLS flag values into settings and rewords the loader's failures for the command line. Both
 * Config methods pass file paths to a settings builder and send its failure through TlsFlagsError,
 * which keeps the reason and puts the flag's name in front. Config does not call Check, so a
 * listening tool must call Check itself to get the usage errors.
 */
#include "platform/tls_flags.h"

#include <string>

#include "platform/text.h"

namespace platform {

Error TlsFlagsError(const TlsSettingsError& err, std::string_view caFlag,
                    std::string_view certKeyFlags) {
  switch (err.what) {
    case TlsSettingsError::What::kReadCa:
      return err.reason.Prefixed(Sprintf("cannot read %s: ", caFlag));
    case TlsSettingsError::What::kNoCaCertificate:
      return err.reason.Prefixed(Sprintf("%s ", caFlag));  // "-ca P holds no PEM certificate"
    case TlsSettingsError::What::kLoadCertKey:
      return err.reason.Prefixed(Sprintf("cannot load %s: ", certKeyFlags));
    // Names no flag, so it leaves the switch for the general wording below.
    case TlsSettingsError::What::kSetUp:
      break;
  }
  return err.reason.Prefixed("cannot set up TLS: ");
}

Error ServerTlsFlags::Check() const {
  if (!on && (!cert.empty() || !key.empty() || !clientCA.empty())) {
    return Error::New("-cert, -key and -client-ca need -tls");
  }
  // The client CA stays optional here; only the chain and key are required.
  if (on && (cert.empty() || key.empty())) return Error::New("-tls needs -cert and -key");
  return {};
}

ErrorOr<TlsConfigPtr> ClientTlsFlags::Config() const {
  TlsSettingsOr<TlsConfigPtr> config =
      NewTlsConfig({.serverName = std::string(servername.empty() ? host : servername),
                    .insecure = insecure,
                    .caPath = std::string(ca),
                    .certPath = std::string(cert),
                    .keyPath = std::string(key)});
  if (!config) return Fail(TlsFlagsError(config.error(), caFlag, certKeyFlags));
  return std::move(*config);
}

ErrorOr<TlsServerConfigPtr> ServerTlsFlags::Config() const {
  // Null here is a success, so callers must tell it apart from a failure.
  if (!on) return TlsServerConfigPtr();
  TlsSettingsOr<TlsServerConfigPtr> config =
      NewTlsServerConfig({.certPath = std::string(cert),
                          .keyPath = std::string(key),
                          .clientCaPath = std::string(clientCA)});
  if (!config) return Fail(TlsFlagsError(config.error(), "-client-ca", "-cert/-key"));
  return std::move(*config);
}

}  // namespace platform
