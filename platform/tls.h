#pragma once

// The TLS client: settings built once and shared read-only by every connect attempt, and the
// handshake that turns a TCP connection into a TLS one.

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "platform/conn.h"
#include "platform/error.h"

namespace platform {

// Immutable TLS client settings. What they hold stays inside tls.cc.
class TlsConfig;
using TlsConfigPtr = std::shared_ptr<const TlsConfig>;

// Where the system's trust store is looked for, in order, when no CA file is given and neither
// SSL_CERT_FILE nor SSL_CERT_DIR is set: the bundle files of the common distributions, then a
// directory of certificates under their hashed names. The first file and the first directory
// that exist are both used, as OpenSSL's own default uses a file and a directory. Programs linked
// with their own OpenSSL cannot know where the machine keeps its store, so they try the places the
// distributions use.
const std::vector<std::string>& SystemTrustStores();

struct TlsOptions {
  std::string serverName;  // verified; sent as server name indication when it is a host name
  bool insecure = false;   // true: neither the chain nor the name is verified
  std::string caPath;      // empty: the system trust store
  std::string certPath;    // empty: no client certificate
  std::string keyPath;
  // Where the system trust store is looked for (the first file and directory that exist).
  std::vector<std::string> trustStores = SystemTrustStores();
};

// Which step of building the settings failed, with the system's own text: kReadCa (the -ca
// file cannot be read), kNoCaCertificate (it holds no usable certificate; `err` is empty),
// kLoadCertKey (the client certificate and key cannot be read, parsed or matched), kOther.
struct TlsConfigError {
  enum class Step { kReadCa, kNoCaCertificate, kLoadCertKey, kOther };
  Step step = Step::kOther;
  Error err;
};

// Builds the settings: TLS 1.2 at least and no maximum, verification of the chain and of the
// name (DNS names for a host name, IP addresses for an address literal) unless insecure, the
// trust roots of `caPath` (only header-less CERTIFICATE blocks that parse; others skipped)
// or else the system store: where SSL_CERT_FILE and SSL_CERT_DIR say when either is set,
// otherwise the first bundle file and the first directory of hashed names among `trustStores`
// that exist, otherwise OpenSSL's own default; and the client chain (every CERTIFICATE block of
// `certPath` in order) with the first private key of `keyPath` (PKCS #1, PKCS #8 or SEC 1), which
// must match.
std::expected<TlsConfigPtr, TlsConfigError> NewTlsConfig(const TlsOptions& options);

// Runs the client handshake over `tcp`, finishing by `deadline`. On success the TLS
// connection owns `tcp`, and no deadline is left set; its deadline is that of `tcp`.
ConnectOr<std::unique_ptr<Conn>> StartTls(std::unique_ptr<Conn> tcp, const TlsConfigPtr& config,
                                          TimePoint deadline);

}  // namespace platform
