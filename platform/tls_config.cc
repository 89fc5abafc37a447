// TLS settings over OpenSSL for both sides under one policy: the client's and the server's
// contexts, and the one loader of certificates, keys and CA files (PEM), whose failures name
// the part of the settings and the file's path.

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os.h"
#include "platform/text.h"
#include "platform/tls.h"
#include "platform/tls_context.h"

namespace platform {

TlsConfig::TlsConfig(SSL_CTX* ctx, std::string serverName, bool insecure)
    : ctx_(ctx), serverName_(std::move(serverName)), insecure_(insecure) {
  in6_addr a6;
  in_addr a4;
  isAddress_ = inet_pton(AF_INET, serverName_.c_str(), &a4) == 1 ||
               inet_pton(AF_INET6, serverName_.c_str(), &a6) == 1;
  // "host.example." names the same host as "host.example": one final dot is neither
  // verified nor sent.
  if (!isAddress_ && serverName_.size() > 1 && serverName_.back() == '.') serverName_.pop_back();
}

TlsConfig::~TlsConfig() { SSL_CTX_free(ctx_); }

TlsServerConfig::~TlsServerConfig() { SSL_CTX_free(ctx_); }

// The reason of the oldest queued OpenSSL error, or `fallback`; empties the queue.
std::string OpensslText(std::string_view fallback) {
  unsigned long code = ERR_get_error();
  std::string text;
  if (code != 0) {
    const char* reason = ERR_reason_error_string(code);
    text = reason != nullptr ? reason : Sprintf("openssl error %d", static_cast<int64_t>(code));
  } else {
    text = std::string(fallback);
  }
  ERR_clear_error();
  return text;
}

namespace {

// The whole file, or an error naming the step and the path: "open P: ...", "read P: ...".
ErrorOr<Contents> readFile(const std::string& path) {
  ErrorOr<Contents> got = ReadFile(path);
  if (got) return got;
  const char* step = got.error().Is(ErrorKind::kCannotOpen) ? "open" : "read";
  return Fail(Errorf("%s %s: %v", step, path, got.error()));
}

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

struct PemBlock {
  std::string type;
  bool hasHeaders = false;
  std::string der;
};

// Every PEM block of `data` in order. Blocks whose base64 does not decode are left out.
std::vector<PemBlock> pemBlocks(std::string_view data) {
  std::vector<PemBlock> blocks;
  if (data.size() > static_cast<size_t>(INT_MAX)) return blocks;  // no PEM file is that large
  BioPtr bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
  if (!bio) return blocks;
  for (;;) {
    long before = BIO_pending(bio.get());
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* der = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &der, &len) == 1) {
      blocks.push_back(
          PemBlock{.type = name,
                   .hasHeaders = header != nullptr && header[0] != '\0',
                   .der = std::string(reinterpret_cast<char*>(der), static_cast<size_t>(len))});
      OPENSSL_free(name);
      OPENSSL_free(header);
      OPENSSL_free(der);
      continue;
    }
    unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    // No further block, or a broken one that consumed nothing: the walk is over.
    if (ERR_GET_REASON(code) == PEM_R_NO_START_LINE) break;
    if (BIO_pending(bio.get()) <= 0 || BIO_pending(bio.get()) >= before) break;
  }
  return blocks;
}

// A certificate from DER that must be used whole.
X509Ptr parseCertificate(const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  ERR_clear_error();
  if (cert && p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) return {};
  return cert;
}

// Loads a certificate chain and its key into `ctx` (the client's or the listener's); the
// error holds the reason only.
Error loadCertificateAndKey(SSL_CTX* ctx, const std::string& certPath, const std::string& keyPath) {
  ErrorOr<Contents> certData = readFile(certPath);
  if (!certData) return certData.error();
  ErrorOr<Contents> keyData = readFile(keyPath);
  if (!keyData) return keyData.error();

  std::vector<X509Ptr> chain;
  for (const PemBlock& b : pemBlocks(*certData)) {
    if (b.type != "CERTIFICATE") continue;
    X509Ptr cert = parseCertificate(b.der);
    if (!cert) return Errorf("%s: a CERTIFICATE block does not parse", certPath);
    chain.push_back(std::move(cert));
  }
  if (chain.empty()) return Errorf("%s holds no CERTIFICATE block", certPath);

  EVP_PKEY* key = nullptr;
  bool found = false;
  for (const PemBlock& b : pemBlocks(*keyData)) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(b.der.data());
    long len = static_cast<long>(b.der.size());
    if (b.type == "PRIVATE KEY") {  // PKCS #8
      PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len);
      if (info != nullptr) key = EVP_PKCS82PKEY(info);
      PKCS8_PRIV_KEY_INFO_free(info);
    } else if (b.type == "RSA PRIVATE KEY") {  // PKCS #1
      key = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, len);
    } else if (b.type == "EC PRIVATE KEY") {  // SEC 1
      key = d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, len);
    } else if (b.type == "ENCRYPTED PRIVATE KEY") {
      return Errorf("%s: an encrypted private key cannot be used", keyPath);
    } else {
      continue;
    }
    found = true;
    break;
  }
  if (!found) return Errorf("%s holds no private key", keyPath);
  if (key == nullptr) {
    return Errorf("%s: the private key does not parse (%s)", keyPath, OpensslText("malformed key"));
  }
  ERR_clear_error();
  struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  };
  std::unique_ptr<EVP_PKEY, KeyFree> keyOwner(key);

  if (X509_check_private_key(chain[0].get(), key) != 1) {
    ERR_clear_error();
    return Errorf("the private key in %s does not match the certificate in %s", keyPath, certPath);
  }
  if (SSL_CTX_use_certificate(ctx, chain[0].get()) != 1) {
    return Error::New(OpensslText("cannot use the certificate"));
  }
  for (size_t i = 1; i < chain.size(); ++i) {
    if (SSL_CTX_add1_chain_cert(ctx, chain[i].get()) != 1) {
      return Error::New(OpensslText("cannot use the certificate chain"));
    }
  }
  if (SSL_CTX_use_PrivateKey(ctx, key) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    return Error::New(OpensslText("cannot use the private key"));
  }
  return Error();
}

// The TLS policy is the program's own, for every context it makes: an OpenSSL configuration
// file (OPENSSL_CONF) could lower the security level or the protocol floor, so none is read.
// SSL_CERT_FILE and SSL_CERT_DIR still point at the system's trust store.
void InitOpenSsl() {
  static const bool done = [] {
    (void)OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);  // a failure shows in SSL_CTX_new
    return true;
  }();
  (void)done;
}

// Security level 2 (RSA keys of at least 2048 bits, EC of at least 224, no SHA-1 signatures)
// and TLS 1.2 as the floor, whatever the library's defaults.
void ApplyTlsPolicy(SSL_CTX* ctx) {
  SSL_CTX_set_security_level(ctx, 2);
  (void)SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);  // cannot fail for a valid version
}

// The system's trust store. The variables come first, as OpenSSL reads them (ignored in a
// set-user-ID program). Otherwise, as OpenSSL's own default does, a bundle and a directory of
// hashed names: the first of each among the candidates that exists. A store that cannot be
// loaded leaves no trust root, and verification then fails and says so.
void useSystemTrustStore(SSL_CTX* ctx, const std::vector<std::string>& candidates) {
  bool fromEnvironment = secure_getenv(X509_get_default_cert_file_env()) != nullptr ||
                         secure_getenv(X509_get_default_cert_dir_env()) != nullptr;
  if (!fromEnvironment) {
    bool haveFile = false;
    bool haveDir = false;
    for (const std::string& path : candidates) {
      struct stat st{};
      if (stat(path.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode) && !haveDir) {
        (void)SSL_CTX_load_verify_dir(ctx, path.c_str());  // looked up by hash when needed
        haveDir = true;
      } else if (S_ISREG(st.st_mode) && !haveFile) {
        (void)SSL_CTX_load_verify_file(ctx, path.c_str());
        haveFile = true;
      }
      // A device or a FIFO is no store, and opening it could block.
    }
    ERR_clear_error();
    if (haveFile || haveDir) return;
  }
  (void)SSL_CTX_set_default_verify_paths(ctx);
  ERR_clear_error();
}

// Loads the header-less CERTIFICATE blocks of `path` that parse into a new store of `ctx`, each
// also named to clients as an acceptable issuer when `nameToClients`. Returns how many; the
// error of reading the file.
ErrorOr<int> loadCaFile(SSL_CTX* ctx, const std::string& path, bool nameToClients) {
  ErrorOr<Contents> data = readFile(path);
  if (!data) return Fail(data.error());
  X509_STORE* store = X509_STORE_new();
  int added = 0;
  for (const PemBlock& b : pemBlocks(*data)) {
    if (b.type != "CERTIFICATE" || b.hasHeaders) continue;
    X509Ptr cert = parseCertificate(b.der);
    if (cert && X509_STORE_add_cert(store, cert.get()) == 1) {
      ++added;
      if (nameToClients) (void)SSL_CTX_add_client_CA(ctx, cert.get());
    }
    ERR_clear_error();
  }
  if (added == 0) {
    X509_STORE_free(store);
    return 0;
  }
  // The given certificates are the trust anchors themselves, intermediates included.
  X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
  SSL_CTX_set_cert_store(ctx, store);  // the context owns the store now
  return added;
}

using What = TlsSettingsError::What;

std::unexpected<TlsSettingsError> settingsFailed(What what, Error reason) {
  return std::unexpected<TlsSettingsError>(
      TlsSettingsError{.what = what, .reason = std::move(reason)});
}

// A CA file that holds no certificate to trust.
Error noCertificate(const std::string& path) { return Errorf("%s holds no PEM certificate", path); }

// A context of the program's policy for one side; null after an error (in `err`).
SSL_CTX* newContext(const SSL_METHOD* method, Error& err) {
  InitOpenSsl();
  SSL_CTX* ctx = SSL_CTX_new(method);
  if (ctx == nullptr) {
    err = Error::New(OpensslText("no TLS"));
    return nullptr;
  }
  ApplyTlsPolicy(ctx);
  // A write that would block is called again later with what is left, perhaps from another
  // place in memory; each record written counts.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  return ctx;
}

}  // namespace

const std::vector<std::string>& SystemTrustStores() {
  static const std::vector<std::string> stores = {
      "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Arch, Gentoo
      "/etc/pki/tls/certs/ca-bundle.crt",                   // RHEL, Fedora, CentOS, Amazon Linux
      "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // RHEL 7 on: the above links here
      "/etc/ssl/ca-bundle.pem",                             // openSUSE, SUSE Linux Enterprise
      "/etc/ssl/cert.pem",                                  // Alpine
      "/etc/ssl/certs",                                     // hashed names, where no bundle is kept
  };
  return stores;
}

TlsSettingsOr<TlsConfigPtr> NewTlsConfig(const TlsOptions& options) {
  Error err;
  SSL_CTX* ctx = newContext(TLS_client_method(), err);
  if (ctx == nullptr) return settingsFailed(What::kSetUp, err);
  // Owned by the settings from here on, so every early return frees it.
  auto config = std::make_shared<TlsConfig>(ctx, options.serverName, options.insecure);
  SSL_CTX_set_verify(ctx, options.insecure ? SSL_VERIFY_NONE : SSL_VERIFY_PEER, nullptr);

  if (!options.caPath.empty()) {
    ErrorOr<int> added = loadCaFile(ctx, options.caPath, false);
    if (!added) return settingsFailed(What::kReadCa, added.error());
    if (*added == 0) return settingsFailed(What::kNoCaCertificate, noCertificate(options.caPath));
  } else {
    useSystemTrustStore(ctx, options.trustStores);
  }

  if (!options.certPath.empty()) {
    if (Error e = loadCertificateAndKey(ctx, options.certPath, options.keyPath)) {
      return settingsFailed(What::kLoadCertKey, e);
    }
  }
  return TlsConfigPtr(std::move(config));
}

TlsSettingsOr<TlsServerConfigPtr> NewTlsServerConfig(const TlsServerOptions& options) {
  Error err;
  SSL_CTX* ctx = newContext(TLS_server_method(), err);
  if (ctx == nullptr) return settingsFailed(What::kSetUp, err);
  auto config = std::make_shared<TlsServerConfig>(ctx);  // frees the context on every return
  // A client that asks for a new handshake mid-session is refused (TLS 1.2; 1.3 has none):
  // each one would cost the loop a handshake's CPU at the client's wish.
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  static const unsigned char kContext[] = "trellan-listener";
  (void)SSL_CTX_set_session_id_context(ctx, kContext, sizeof kContext - 1);
  if (Error e = loadCertificateAndKey(ctx, options.certPath, options.keyPath)) {
    return settingsFailed(What::kLoadCertKey, e);
  }
  if (!options.clientCaPath.empty()) {
    ErrorOr<int> added = loadCaFile(ctx, options.clientCaPath, true);
    if (!added) return settingsFailed(What::kReadCa, added.error());
    if (*added == 0) {
      return settingsFailed(What::kNoCaCertificate, noCertificate(options.clientCaPath));
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
  return TlsServerConfigPtr(std::move(config));
}

}  // namespace platform
