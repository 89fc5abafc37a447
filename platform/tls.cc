// The TLS client over OpenSSL. The TLS connection wraps the TCP one through a BIO of its own,
// so every byte goes through the TCP connection's deadline and its SIGPIPE-safe write.

#include "platform/tls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/os.h"
#include "platform/text.h"
#include "platform/tls_server.h"

namespace platform {

class TlsConfig {
 public:
  TlsConfig(SSL_CTX* ctx, std::string serverName, bool insecure)
      : ctx_(ctx), serverName_(std::move(serverName)), insecure_(insecure) {
    in6_addr a6;
    in_addr a4;
    isAddress_ = inet_pton(AF_INET, serverName_.c_str(), &a4) == 1 ||
                 inet_pton(AF_INET6, serverName_.c_str(), &a6) == 1;
    // "host.example." names the same host as "host.example": one final dot is neither
    // verified nor sent.
    if (!isAddress_ && serverName_.size() > 1 && serverName_.back() == '.') serverName_.pop_back();
  }
  ~TlsConfig() { SSL_CTX_free(ctx_); }
  TlsConfig(const TlsConfig&) = delete;
  TlsConfig& operator=(const TlsConfig&) = delete;

  SSL_CTX* ctx() const { return ctx_; }
  const std::string& serverName() const { return serverName_; }
  bool insecure() const { return insecure_; }
  bool isAddress() const { return isAddress_; }

 private:
  SSL_CTX* ctx_;
  std::string serverName_;
  bool insecure_;
  bool isAddress_ = false;
};

namespace {

// The reason of the oldest queued OpenSSL error, or `fallback`; empties the queue.
std::string opensslText(std::string_view fallback) {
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
    return Errorf("%s: the private key does not parse (%s)", keyPath, opensslText("malformed key"));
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
    return Error::New(opensslText("cannot use the certificate"));
  }
  for (size_t i = 1; i < chain.size(); ++i) {
    if (SSL_CTX_add1_chain_cert(ctx, chain[i].get()) != 1) {
      return Error::New(opensslText("cannot use the certificate chain"));
    }
  }
  if (SSL_CTX_use_PrivateKey(ctx, key) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    return Error::New(opensslText("cannot use the private key"));
  }
  return Error();
}

// ---- The BIO that carries TLS records over a Conn ----

struct BioState {
  Conn* conn = nullptr;
  ReadEnd lastEnd = ReadEnd::kMore;  // how the last read of the TCP connection ended
  Error lastErr;                     // its error, or that of the last failed write
};

int bioWrite(BIO* bio, const char* data, int len) {
  auto* state = static_cast<BioState*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (len <= 0) return 0;
  Error err = state->conn->Write(std::string_view(data, static_cast<size_t>(len)));
  if (err) {
    state->lastErr = err;
    return -1;
  }
  return len;
}

int bioRead(BIO* bio, char* buf, int len) {
  auto* state = static_cast<BioState*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (len <= 0) return 0;
  ReadResult r = state->conn->Read(buf, static_cast<size_t>(len));
  state->lastEnd = r.end;
  if (r.n > 0) return static_cast<int>(r.n);
  switch (r.end) {
    case ReadEnd::kMore:
      BIO_set_retry_read(bio);
      return -1;
    case ReadEnd::kTimeout:
    case ReadEnd::kStopped:
      // Retryable, so the TLS session survives a read that timed out or was stopped.
      state->lastErr = r.err;
      BIO_set_retry_read(bio);
      return -1;
    case ReadEnd::kEof:
      state->lastErr = r.err;
      return 0;
    case ReadEnd::kFailed:
      state->lastErr = r.err;
      return -1;
  }
  return -1;
}

long bioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

const BIO_METHOD* connBioMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "trellan conn");
    BIO_meth_set_write(m, bioWrite);
    BIO_meth_set_read(m, bioRead);
    BIO_meth_set_ctrl(m, bioCtrl);
    return m;
  }();
  return method;
}

class TlsConn final : public Conn {
 public:
  TlsConn(std::unique_ptr<Conn> inner, SSL* ssl, std::unique_ptr<BioState> state)
      : inner_(std::move(inner)), ssl_(ssl), state_(std::move(state)) {}
  ~TlsConn() override {
    Close();
    SSL_free(ssl_);
  }

  Error Write(std::string_view bytes) override {
    if (closed_) return Error::New("use of closed connection");
    // Once the listener has ended the session or it has failed, nothing written would be
    // read: say so rather than let the bytes vanish into the socket buffer.
    if (ended_) return ended_;
    if (bytes.empty()) return Error();
    state_->lastErr = Error();
    size_t written = 0;
    if (SSL_write_ex(ssl_, bytes.data(), bytes.size(), &written) == 1) return Error();
    broken_ = true;
    if (state_->lastErr) {
      ERR_clear_error();
      ended_ = state_->lastErr;
    } else {
      ended_ = Error::New(opensslText("tls write failed"));
    }
    return ended_;
  }

  ReadResult Read(char* buf, size_t size) override {
    if (closed_) return {0, ReadEnd::kFailed, Error::New("use of closed connection")};
    if (size == 0) return {};
    state_->lastEnd = ReadEnd::kMore;
    state_->lastErr = Error();
    size_t n = 0;
    if (SSL_read_ex(ssl_, buf, size, &n) == 1) return {n, ReadEnd::kMore, Error()};
    int code = SSL_get_error(ssl_, 0);
    if (code == SSL_ERROR_ZERO_RETURN) {
      ERR_clear_error();
      ended_ = Error::New("the listener closed the connection");
      return {0, ReadEnd::kEof, Error::New("end of stream")};
    }
    if (code == SSL_ERROR_WANT_READ &&
        (state_->lastEnd == ReadEnd::kTimeout || state_->lastEnd == ReadEnd::kStopped)) {
      ERR_clear_error();
      return {0, state_->lastEnd, state_->lastErr};
    }
    broken_ = true;
    ReadResult out;
    if (state_->lastEnd == ReadEnd::kEof) {
      // The peer closed TCP without a close_notify: for an MLLP listener that is how a
      // connection usually ends.
      out = {0, ReadEnd::kEof, Error::New("end of stream")};
      ended_ = Error::New("the listener closed the connection");
    } else if (state_->lastEnd == ReadEnd::kFailed && state_->lastErr) {
      out = {0, ReadEnd::kFailed, state_->lastErr};
      ended_ = state_->lastErr;
    } else {
      out = {0, ReadEnd::kFailed, Error::New(opensslText("tls read failed"))};
      ended_ = out.err;
    }
    ERR_clear_error();
    return out;
  }

  Error SetDeadline(TimePoint deadline) override { return inner_->SetDeadline(deadline); }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    if (!broken_ && SSL_is_init_finished(ssl_) == 1) {
      // A best-effort close_notify that cannot hold the caller up for long.
      (void)inner_->SetDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(250));
      (void)SSL_shutdown(ssl_);  // the peer may be gone: nothing to do about it
      ERR_clear_error();
    }
    inner_->Close();
  }

 private:
  std::unique_ptr<Conn> inner_;
  SSL* ssl_;
  std::unique_ptr<BioState> state_;
  bool closed_ = false;
  bool broken_ = false;  // the session failed: no close_notify at the end
  Error ended_;          // set once nothing more can be written
};

ConnectError handshakeFailed(std::string text) {
  return ConnectError{.timedOut = false, .err = Error::New(std::move(text))};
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

std::expected<TlsConfigPtr, TlsConfigError> NewTlsConfig(const TlsOptions& options) {
  using Step = TlsConfigError::Step;
  InitOpenSsl();
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) {
    return std::unexpected(TlsConfigError{Step::kOther, Error::New(opensslText("no TLS"))});
  }
  // Owned by the settings from here on, so every early return frees it.
  auto config = std::make_shared<TlsConfig>(ctx, options.serverName, options.insecure);
  ApplyTlsPolicy(ctx);
  SSL_CTX_set_verify(ctx, options.insecure ? SSL_VERIFY_NONE : SSL_VERIFY_PEER, nullptr);

  if (!options.caPath.empty()) {
    ErrorOr<Contents> data = readFile(options.caPath);
    if (!data) return std::unexpected(TlsConfigError{Step::kReadCa, data.error()});
    X509_STORE* store = X509_STORE_new();
    int added = 0;
    for (const PemBlock& b : pemBlocks(*data)) {
      if (b.type != "CERTIFICATE" || b.hasHeaders) continue;
      X509Ptr cert = parseCertificate(b.der);
      if (cert && X509_STORE_add_cert(store, cert.get()) == 1) ++added;
      ERR_clear_error();
    }
    if (added == 0) {
      X509_STORE_free(store);
      return std::unexpected(TlsConfigError{Step::kNoCaCertificate, Error()});
    }
    // The given certificates are the trust anchors themselves, intermediates included.
    X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
    SSL_CTX_set_cert_store(ctx, store);  // the context owns the store now
  } else {
    useSystemTrustStore(ctx, options.trustStores);
  }

  if (!options.certPath.empty()) {
    if (Error err = loadCertificateAndKey(ctx, options.certPath, options.keyPath)) {
      return std::unexpected(TlsConfigError{Step::kLoadCertKey, err});
    }
  }
  return TlsConfigPtr(std::move(config));
}

ConnectOr<std::unique_ptr<Conn>> StartTls(std::unique_ptr<Conn> tcp, const TlsConfigPtr& config,
                                          TimePoint deadline) {
  ERR_clear_error();
  SSL* ssl = SSL_new(config->ctx());
  if (ssl == nullptr) return std::unexpected(handshakeFailed(opensslText("cannot start TLS")));
  auto state = std::make_unique<BioState>();
  state->conn = tcp.get();
  BIO* bio = BIO_new(connBioMethod());
  if (bio == nullptr) {
    SSL_free(ssl);
    return std::unexpected(handshakeFailed(opensslText("cannot start TLS")));
  }
  BIO_set_data(bio, state.get());
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl, bio, bio);
  // The TLS connection owns the SSL from here on; destroying it frees everything.
  auto conn = std::make_unique<TlsConn>(std::move(tcp), ssl, std::move(state));
  BioState* st = static_cast<BioState*>(BIO_get_data(bio));

  const std::string& name = config->serverName();
  if (!config->isAddress() && !name.empty()) {
    (void)SSL_set_tlsext_host_name(ssl, name.c_str());  // never for an address literal
  }
  if (!config->insecure()) {
    int ok = 1;
    if (name.empty()) {
      return std::unexpected(handshakeFailed("no server name to verify the certificate against"));
    } else if (config->isAddress()) {
      ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str());
    } else {
      // Names come from subjectAltName only, never from the subject's CN, and a wildcard
      // stands only for a whole leftmost label.
      SSL_set_hostflags(ssl,
                        X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      ok = SSL_set1_host(ssl, name.c_str());
    }
    if (ok != 1) {
      return std::unexpected(handshakeFailed(opensslText("cannot set the name to verify")));
    }
  }

  (void)conn->SetDeadline(deadline);  // the TCP connection cannot fail this
  int rc = SSL_connect(ssl);
  if (rc == 1) {
    (void)conn->SetDeadline(TimePoint::max());
    return std::unique_ptr<Conn>(std::move(conn));
  }
  if (st->lastEnd == ReadEnd::kStopped) {
    ERR_clear_error();
    return std::unexpected(handshakeFailed(st->lastErr.text()));
  }
  if (st->lastEnd == ReadEnd::kTimeout || std::chrono::steady_clock::now() >= deadline) {
    ERR_clear_error();
    return std::unexpected(ConnectError{.timedOut = true, .err = Error::New("i/o timeout")});
  }
  std::string text;
  long verify = SSL_get_verify_result(ssl);
  if (!config->insecure() && verify != X509_V_OK) {
    text = Sprintf("certificate verify failed: %s", X509_verify_cert_error_string(verify));
    ERR_clear_error();
  } else if (st->lastEnd == ReadEnd::kEof) {
    text = "the listener closed the connection during the TLS handshake";
    ERR_clear_error();
  } else if (st->lastErr) {
    text = st->lastErr.text();
    ERR_clear_error();
  } else {
    text = "tls handshake failed: " + opensslText("unknown error");
  }
  return std::unexpected(handshakeFailed(std::move(text)));
}

}  // namespace platform

// ---- The TLS server ----

namespace platform {

class TlsServerConfig {
 public:
  explicit TlsServerConfig(SSL_CTX* ctx) : ctx_(ctx) {}
  ~TlsServerConfig() { SSL_CTX_free(ctx_); }
  TlsServerConfig(const TlsServerConfig&) = delete;
  TlsServerConfig& operator=(const TlsServerConfig&) = delete;
  SSL_CTX* ctx() const { return ctx_; }

 private:
  SSL_CTX* ctx_;
};

namespace {

// Carries TLS records over a non-blocking server connection.
struct ServerBioState {
  ServerConn* conn = nullptr;
  IoEnd lastEnd = IoEnd::kMore;
  Error lastErr;
};

int serverBioWrite(BIO* bio, const char* data, int len) {
  auto* state = static_cast<ServerBioState*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (len <= 0) return 0;
  IoResult r = state->conn->Write(std::string_view(data, static_cast<size_t>(len)));
  state->lastEnd = r.end;
  if (r.n > 0) return static_cast<int>(r.n);
  if (r.end == IoEnd::kWouldBlock || r.end == IoEnd::kMore) {
    BIO_set_retry_write(bio);
    return -1;
  }
  state->lastErr = r.err;
  return -1;
}

int serverBioRead(BIO* bio, char* buf, int len) {
  auto* state = static_cast<ServerBioState*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (len <= 0) return 0;
  IoResult r = state->conn->Read(buf, static_cast<size_t>(len));
  state->lastEnd = r.end;
  if (r.n > 0) return static_cast<int>(r.n);
  switch (r.end) {
    case IoEnd::kMore:
    case IoEnd::kWouldBlock:
      BIO_set_retry_read(bio);
      return -1;
    case IoEnd::kEof:
      state->lastErr = r.err;
      return 0;
    case IoEnd::kFailed:
      state->lastErr = r.err;
      return -1;
  }
  return -1;
}

const BIO_METHOD* serverBioMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "trellan server");
    BIO_meth_set_write(m, serverBioWrite);
    BIO_meth_set_read(m, serverBioRead);
    BIO_meth_set_ctrl(m, bioCtrl);
    return m;
  }();
  return method;
}

class TlsServerConn final : public ServerConn {
 public:
  TlsServerConn(std::unique_ptr<ServerConn> inner, SSL* ssl, std::unique_ptr<ServerBioState> st)
      : inner_(std::move(inner)), ssl_(ssl), state_(std::move(st)) {}
  ~TlsServerConn() override {
    if (!broken_ && SSL_is_init_finished(ssl_) == 1) {
      (void)SSL_shutdown(ssl_);  // a best-effort close_notify; the socket does not wait
    }
    ERR_clear_error();
    SSL_free(ssl_);
  }

  IoResult Read(char* buf, size_t size) override {
    if (failed_) return {0, IoEnd::kFailed, failed_};
    wantsWrite_ = false;
    state_->lastEnd = IoEnd::kMore;
    state_->lastErr = Error();
    size_t n = 0;
    if (SSL_read_ex(ssl_, buf, size, &n) == 1) return {n, IoEnd::kMore, Error()};
    return failure(SSL_get_error(ssl_, 0));
  }

  IoResult Write(std::string_view bytes) override {
    if (failed_) return {0, IoEnd::kFailed, failed_};
    if (bytes.empty()) return {};
    wantsWrite_ = false;
    state_->lastEnd = IoEnd::kMore;
    state_->lastErr = Error();
    size_t n = 0;
    if (SSL_write_ex(ssl_, bytes.data(), bytes.size(), &n) == 1) return {n, IoEnd::kMore, Error()};
    return failure(SSL_get_error(ssl_, 0));
  }

  bool WantsWrite() const override { return wantsWrite_; }
  bool Handshaking() const override { return SSL_is_init_finished(ssl_) != 1; }
  const std::string& peer() const override { return inner_->peer(); }

 private:
  // The layer is watched through the socket underneath.
  int descriptor() const override { return descriptorOf(*inner_); }

  IoResult failure(int code) {
    switch (code) {
      case SSL_ERROR_WANT_READ:
        ERR_clear_error();
        return {0, IoEnd::kWouldBlock, Error()};
      case SSL_ERROR_WANT_WRITE:
        ERR_clear_error();
        wantsWrite_ = true;
        return {0, IoEnd::kWouldBlock, Error()};
      case SSL_ERROR_ZERO_RETURN:
        ERR_clear_error();
        return {0, IoEnd::kEof, Error::New("end of stream")};
      default:
        break;
    }
    broken_ = true;
    bool handshaking = SSL_is_init_finished(ssl_) != 1;
    std::string text;
    if (state_->lastEnd == IoEnd::kEof) {
      text = handshaking ? "the client closed the connection" : "";
      ERR_clear_error();
      if (!handshaking) return {0, IoEnd::kEof, Error::New("end of stream")};
    } else if (state_->lastErr) {
      text = state_->lastErr.text();
      ERR_clear_error();
    } else {
      text = opensslText("tls error");
      long verify = SSL_get_verify_result(ssl_);
      if (verify != X509_V_OK) {
        text = Sprintf("certificate verify failed: %s", X509_verify_cert_error_string(verify));
      }
    }
    failed_ = Error::New(handshaking ? "TLS handshake failed: " + text : text);
    return {0, IoEnd::kFailed, failed_};
  }

  std::unique_ptr<ServerConn> inner_;
  SSL* ssl_;
  std::unique_ptr<ServerBioState> state_;
  bool wantsWrite_ = false;
  bool broken_ = false;  // the session failed: no close_notify at the end
  Error failed_;
};

}  // namespace

std::expected<TlsServerConfigPtr, TlsServerConfigError> NewTlsServerConfig(
    const TlsServerOptions& options) {
  using Step = TlsServerConfigError::Step;
  InitOpenSsl();
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) {
    return std::unexpected(TlsServerConfigError{Step::kOther, Error::New(opensslText("no TLS"))});
  }
  auto config = std::make_shared<TlsServerConfig>(ctx);  // frees the context on every return
  ApplyTlsPolicy(ctx);
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // A client that asks for a new handshake mid-session is refused (TLS 1.2; 1.3 has none):
  // each one would cost the loop a handshake's CPU at the client's wish.
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  static const unsigned char kContext[] = "trellan-listener";
  (void)SSL_CTX_set_session_id_context(ctx, kContext, sizeof kContext - 1);
  if (Error err = loadCertificateAndKey(ctx, options.certPath, options.keyPath)) {
    return std::unexpected(TlsServerConfigError{Step::kLoadCertKey, err});
  }
  if (!options.clientCaPath.empty()) {
    ErrorOr<Contents> data = readFile(options.clientCaPath);
    if (!data) return std::unexpected(TlsServerConfigError{Step::kReadClientCa, data.error()});
    X509_STORE* store = X509_STORE_new();
    int added = 0;
    for (const PemBlock& b : pemBlocks(*data)) {
      if (b.type != "CERTIFICATE" || b.hasHeaders) continue;
      X509Ptr cert = parseCertificate(b.der);
      if (cert && X509_STORE_add_cert(store, cert.get()) == 1) {
        ++added;
        (void)SSL_CTX_add_client_CA(ctx, cert.get());  // named to the client in the request
      }
      ERR_clear_error();
    }
    if (added == 0) {
      X509_STORE_free(store);
      return std::unexpected(TlsServerConfigError{Step::kNoClientCa, Error()});
    }
    SSL_CTX_set_cert_store(ctx, store);  // the context owns the store now
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
  return TlsServerConfigPtr(std::move(config));
}

std::unique_ptr<ServerConn> AcceptTls(std::unique_ptr<ServerConn> tcp,
                                      const TlsServerConfigPtr& config) {
  SSL* ssl = SSL_new(config->ctx());
  BIO* bio = ssl != nullptr ? BIO_new(serverBioMethod()) : nullptr;
  if (bio == nullptr) {  // out of memory: the caller closes the connection
    SSL_free(ssl);
    ERR_clear_error();
    return nullptr;
  }
  auto state = std::make_unique<ServerBioState>();
  state->conn = tcp.get();
  BIO_set_data(bio, state.get());
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl, bio, bio);
  SSL_set_accept_state(ssl);
  return std::make_unique<TlsServerConn>(std::move(tcp), ssl, std::move(state));
}

}  // namespace platform
