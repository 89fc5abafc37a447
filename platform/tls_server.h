#pragma once

// The TLS server: settings built once from the server's certificate chain and key (and the
// certificate authorities that client certificates must come from, for mutual TLS), and the
// TLS layer over an accepted non-blocking connection.

#include <expected>
#include <memory>
#include <string>

#include "platform/error.h"
#include "platform/server.h"

namespace platform {

// Immutable TLS server settings. What they hold stays inside tls.cc.
class TlsServerConfig;
using TlsServerConfigPtr = std::shared_ptr<const TlsServerConfig>;

struct TlsServerOptions {
  std::string certPath;      // the chain: every CERTIFICATE block, the server's own first
  std::string keyPath;       // its private key (PKCS #1, PKCS #8 or SEC 1)
  std::string clientCaPath;  // empty: no client certificate asked for
};

// Which step failed: kLoadCertKey (the chain and key cannot be read, parsed or matched),
// kReadClientCa (the -client-ca file cannot be read), kNoClientCa (it holds no usable
// certificate; `err` is empty), kOther.
struct TlsServerConfigError {
  enum class Step { kLoadCertKey, kReadClientCa, kNoClientCa, kOther };
  Step step = Step::kOther;
  Error err;
};

// Builds the settings: TLS 1.2 at least and no maximum, security level 2, no OpenSSL
// configuration file read, the chain and key loaded as the client loads its own, and with a
// client CA file a client certificate issued by those certificates required: a client without
// one, or with another, fails the handshake.
std::expected<TlsServerConfigPtr, TlsServerConfigError> NewTlsServerConfig(
    const TlsServerOptions& options);

// The TLS layer over `tcp`. The handshake runs as the first reads and writes go on; one that
// fails makes them fail with "TLS handshake failed: " and the reason.
std::unique_ptr<ServerConn> AcceptTls(std::unique_ptr<ServerConn> tcp,
                                      const TlsServerConfigPtr& config);

}  // namespace platform
