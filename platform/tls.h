#pragma once

// TLS, one layer for both sides: settings built once and shared read-only (the client's and
// the server's, made by one module under one policy), and the TLS stream over any stream,
// non-blocking, dialled or accepted. A failure of the settings says which of their files it is
// about; the caller that knows which flag named each file words it (platform/tls_flags.h).

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/conn.h"
#include "platform/error.h"
#include "platform/stream.h"

namespace platform {

// Where the system's trust store is looked for, in order, when no CA file is given and neither
// SSL_CERT_FILE nor SSL_CERT_DIR is set: the bundle files of the common distributions, then a
// directory of certificates under their hashed names. The first file and the first directory
// that exist are both used, as OpenSSL's own default uses a file and a directory. Programs linked
// with their own OpenSSL cannot know where the machine keeps its store, so they try the places the
// distributions use.
const std::vector<std::string>& SystemTrustStores();

// Immutable TLS client settings. What they hold stays inside the TLS module.
class TlsConfig;
using TlsConfigPtr = std::shared_ptr<const TlsConfig>;

struct TlsOptions {
  std::string serverName;  // verified; sent as server name indication when it is a host name
  bool insecure = false;   // true: neither the chain nor the name is verified
  std::string caPath;      // empty: the system trust store
  std::string certPath;    // empty: no client certificate
  std::string keyPath;
  // Where the system trust store is looked for (the first file and directory that exist).
  std::vector<std::string> trustStores = SystemTrustStores();
};

// A failure to build TLS settings, in the settings' own terms: what failed, and why (the
// system's, OpenSSL's or the loader's text, naming the file by its path).
struct TlsSettingsError {
  enum class What {
    kSetUp,            // OpenSSL could not make the settings: "no TLS" and the like
    kReadCa,           // the CA file cannot be read: "open %s: %v", "read %s: %v"
    kNoCaCertificate,  // the CA file holds no certificate to trust: "%s holds no PEM certificate"
    kLoadCertKey,      // the certificate chain or its private key: "open %s: %v", "%s holds no
                       // private key", "the private key in %s does not match the certificate
                       // in %s" and the like
  };
  What what = What::kSetUp;
  Error reason;
};
template <typename T>
using TlsSettingsOr = std::expected<T, TlsSettingsError>;

// Builds the client settings: TLS 1.2 at least and no maximum, security level 2, no OpenSSL
// configuration file read, verification of the chain and of the name (DNS names for a host
// name, IP addresses for an address literal) unless insecure, the trust roots of `caPath` (only
// header-less CERTIFICATE blocks that parse; others skipped) or else the system store: where
// SSL_CERT_FILE and SSL_CERT_DIR say when either is set, otherwise the first bundle file and
// the first directory of hashed names among `trustStores` that exist, otherwise OpenSSL's own
// default; and the client chain (every CERTIFICATE block of `certPath` in order) with the first
// private key of `keyPath` (PKCS #1, PKCS #8 or SEC 1), which must match. The CA file fails
// first (kReadCa, kNoCaCertificate), then the chain and key (kLoadCertKey).
TlsSettingsOr<TlsConfigPtr> NewTlsConfig(const TlsOptions& options);

// Immutable TLS server settings.
class TlsServerConfig;
using TlsServerConfigPtr = std::shared_ptr<const TlsServerConfig>;

struct TlsServerOptions {
  std::string certPath;      // the chain: every CERTIFICATE block, the server's own first
  std::string keyPath;       // its private key (PKCS #1, PKCS #8 or SEC 1)
  std::string clientCaPath;  // empty: no client certificate asked for
};

// Builds the server settings under the same policy, the chain and key loaded as the client
// loads its own, and with a client CA file a client certificate issued by those certificates
// required: a client without one, or with another, fails the handshake. The chain and key fail
// first (kLoadCertKey), then the client CA file (kReadCa, kNoCaCertificate).
TlsSettingsOr<TlsServerConfigPtr> NewTlsServerConfig(const TlsServerOptions& options);

// The client side of TLS over a connected stream, which it owns from then on. The handshake
// runs as Handshake, reads and writes go on. Its failures: "certificate verify failed: %s",
// "the listener closed the connection during the TLS handshake", the stream's own error, or
// "tls handshake failed: %s" with OpenSSL's reason. Once the listener has ended the session,
// writes fail with "the listener closed the connection". A failure that a fatal alert from the
// peer caused, in the handshake or after it, has kind kTlsAlert (PeerAlert names it), on
// both sides but for TlsServer's handshake. Errors now: "no server name to verify
// the certificate against", "cannot start TLS".
ErrorOr<std::unique_ptr<Stream>> TlsClient(std::unique_ptr<Stream> tcp, const TlsConfigPtr& config);

// The server side of TLS over an accepted stream, which it owns from then on. A failed
// handshake fails reads and writes with "TLS handshake failed: " and the reason ("the client
// closed the connection", "certificate verify failed: %s", OpenSSL's), of kind kTlsHandshake
// whether or not an alert from the client caused it (PeerAlert still names one). Error now:
// "cannot start TLS" (out of memory).
ErrorOr<std::unique_ptr<Stream>> TlsServer(std::unique_ptr<Stream> tcp,
                                           const TlsServerConfigPtr& config);

// The reason of a failed handshake of TlsServer, without the words in front of it: "the client
// closed the connection" of "TLS handshake failed: the client closed the connection". Empty for
// an error of another kind.
std::string_view TlsHandshakeReason(const Error& err);

// A fatal alert with which the peer ended a TLS session.
struct TlsAlert {
  int code = 0;      // its number in TLS: 40 handshake failure, 48 unknown CA, 116 ...
  std::string name;  // its name as OpenSSL gives it: "certificate required", "unknown CA"
  // The peer refused the session: the alert is one of the handshake, of a certificate or of
  // access (handshake failure, bad certificate, unknown CA, access denied, certificate
  // required, protocol version and the like), and it came before any application data. In TLS
  // 1.3 a server checks the client's certificate after the client has finished its handshake,
  // so such a refusal can end the first read after a handshake that succeeded: the peer never
  // accepted the session, and never read what was written in it.
  bool refused = false;
  // The alert asks for a client certificate (certificate required).
  bool asksForCertificate() const { return code == 116; }
};

// The fatal alert that the peer of `stream` sent to end its TLS session, once a handshake,
// read or write has failed with it (their error then has kind kTlsAlert); none for a stream
// that is not TLS and for a session that has not ended so.
std::optional<TlsAlert> PeerAlert(const Stream& stream);
// The same for the stream of a blocking connection (none once it is closed).
std::optional<TlsAlert> PeerAlert(const Conn& conn);

// What a TLS session is once its handshake is done: the protocol version and the certificate
// the peer presented (its own, the first of its chain), when it presented one.
struct TlsSession {
  std::string version;  // "TLSv1.3"
  struct Certificate {
    std::string subject, issuer;  // distinguished names, RFC 2253: "CN=engine,O=Hospital"
    std::string expires;          // notAfter, UTC: "2027-01-05T10:00:00Z"
  };
  std::optional<Certificate> peer;
};
// The session of `stream`; none for a stream that is not TLS or whose handshake is not done.
std::optional<TlsSession> SessionOf(const Stream& stream);

// The blocking form for the sender: the TLS client over the adapter's stream, the handshake
// finished by `deadline` (on the adapter's clock) with the adapter's stop signals and errors;
// the TLS connection keeps that clock and has its deadline cleared after the handshake. On
// failure the connection is closed.
ErrorOr<std::unique_ptr<Conn>> StartTls(std::unique_ptr<Conn> tcp, const TlsConfigPtr& config,
                                        TimePoint deadline);

}  // namespace platform
