// TLS over OpenSSL, one layer for both sides: the settings of the client and of the server
// under one policy, one loader of certificates, keys and CA files, one BIO that carries the
// records over any stream, and one TLS stream whose handshake, failures and orderly end are the
// same on both sides but for the words that name the peer.

#include "platform/tls.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os.h"
#include "platform/text.h"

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

// The settings' failures in the words of the command line, the same for every tool.
enum class SettingsStep { kReadCa, kNoCaCertificate, kLoadCertKey, kOther };

Error settingsError(SettingsStep step, const std::string& caFlag, const std::string& certKeyFlags,
                    const std::string& caPath, const Error& err) {
  switch (step) {
    case SettingsStep::kReadCa:
      return Errorf("cannot read %s: %v", caFlag, err);
    case SettingsStep::kNoCaCertificate:
      return Errorf("%s %s holds no PEM certificate", caFlag, caPath);
    case SettingsStep::kLoadCertKey:
      return Errorf("cannot load %s: %v", certKeyFlags, err);
    case SettingsStep::kOther:
      break;
  }
  return Errorf("cannot set up TLS: %v", err);
}

// A context of the program's policy for one side; null after an error (in `err`).
SSL_CTX* newContext(const SSL_METHOD* method, Error& err) {
  InitOpenSsl();
  SSL_CTX* ctx = SSL_CTX_new(method);
  if (ctx == nullptr) {
    err = Error::New(opensslText("no TLS"));
    return nullptr;
  }
  ApplyTlsPolicy(ctx);
  // A write that would block is called again later with what is left, perhaps from another
  // place in memory; each record written counts.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  return ctx;
}

// ---- The BIO that carries TLS records over a stream ----

struct BioState {
  Stream* stream = nullptr;
  bool eof = false;  // the stream underneath ended
  Error lastErr;     // its error, when it failed
  // Of the session, kept beside: the fatal alert the peer ended it with, and whether any
  // application data had come before.
  std::optional<TlsAlert> alert;
  bool dataRead = false;
};

// The alerts with which a peer refuses a session rather than ends one: those of the handshake,
// of certificates and of access.
bool refusesSession(int code) {
  switch (code) {
    case 40:   // handshake failure
    case 42:   // bad certificate
    case 43:   // unsupported certificate
    case 44:   // certificate revoked
    case 45:   // certificate expired
    case 46:   // certificate unknown
    case 47:   // illegal parameter
    case 48:   // unknown CA
    case 49:   // access denied
    case 51:   // decrypt error (a signature of the handshake that does not verify)
    case 70:   // protocol version
    case 71:   // insufficient security
    case 86:   // inappropriate fallback
    case 109:  // missing extension
    case 110:  // unsupported extension
    case 112:  // unrecognized name
    case 113:  // bad certificate status response
    case 115:  // unknown PSK identity
    case 116:  // certificate required
    case 120:  // no application protocol
      return true;
    default:
      return false;
  }
}

// Notes the first fatal alert read from the peer. Its name comes when the failure it causes is
// reported: OpenSSL queues its reason only after this.
void noteAlert(const SSL* ssl, int where, int ret) {
  if ((where & SSL_CB_READ_ALERT) == 0 || (ret >> 8) != SSL3_AL_FATAL) return;
  auto* state = static_cast<BioState*>(SSL_get_app_data(ssl));
  if (state == nullptr || state->alert) return;
  const int code = ret & 0xff;
  state->alert = TlsAlert{.code = code, .refused = !state->dataRead && refusesSession(code)};
}

// The name of `alert` as OpenSSL gives it, from the queued error it caused when OpenSSL has no
// name of its own for the number (older versions lack the TLS 1.3 ones): "certificate
// required" out of "tlsv13 alert certificate required". Leaves the queue as it is.
std::string alertName(const TlsAlert& alert) {
  std::string name = SSL_alert_desc_string_long(alert.code);
  if (name != "unknown") return name;
  unsigned long code = ERR_peek_error();
  if (ERR_GET_LIB(code) == ERR_LIB_SSL &&
      ERR_GET_REASON(code) == SSL_AD_REASON_OFFSET + alert.code) {
    if (const char* reason = ERR_reason_error_string(code)) {
      std::string_view text(reason);
      size_t at = text.find("alert ");
      if (at != std::string_view::npos) return std::string(text.substr(at + 6));
    }
  }
  return Sprintf("alert %d", static_cast<int64_t>(alert.code));
}

int bioWrite(BIO* bio, const char* data, int len) {
  auto* state = static_cast<BioState*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (len <= 0) return 0;
  ErrorOr<size_t> n = state->stream->Write(std::string_view(data, static_cast<size_t>(len)));
  if (!n) {
    state->lastErr = n.error();
    return -1;
  }
  if (*n == 0) {
    BIO_set_retry_write(bio);
    return -1;
  }
  return static_cast<int>(*n);
}

int bioRead(BIO* bio, char* buf, int len) {
  auto* state = static_cast<BioState*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (len <= 0) return 0;
  ErrorOr<size_t> n = state->stream->Read(buf, static_cast<size_t>(len));
  if (!n) {
    if (n.error().Is(ErrorKind::kEndOfStream)) {
      state->eof = true;
      return 0;
    }
    state->lastErr = n.error();
    return -1;
  }
  if (*n == 0) {
    BIO_set_retry_read(bio);
    return -1;
  }
  return static_cast<int>(*n);
}

long bioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

const BIO_METHOD* streamBioMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "trellan stream");
    BIO_meth_set_write(m, bioWrite);
    BIO_meth_set_read(m, bioRead);
    BIO_meth_set_ctrl(m, bioCtrl);
    return m;
  }();
  return method;
}

// The words of a side for what its peer did.
struct SideWords {
  const char* peerClosedInHandshake;  // the peer closed TCP during the handshake
  const char* handshakePrefix;        // before every handshake failure
  const char* closedForWrites;        // writes after the peer ended the session; empty: none
  bool isClient;
};

constexpr SideWords kClientWords{
    .peerClosedInHandshake = "the listener closed the connection during the TLS handshake",
    .handshakePrefix = "",
    .closedForWrites = "the listener closed the connection",
    .isClient = true,
};
constexpr std::string_view kServerHandshakeFailed = "TLS handshake failed: ";

constexpr SideWords kServerWords{
    .peerClosedInHandshake = "the client closed the connection",
    .handshakePrefix = kServerHandshakeFailed.data(),
    .closedForWrites = "",
    .isClient = false,
};

class TlsStream final : public Stream {
 public:
  TlsStream(const SideWords& words, std::unique_ptr<Stream> inner, SSL* ssl,
            std::unique_ptr<BioState> state)
      : words_(words), inner_(std::move(inner)), ssl_(ssl), state_(std::move(state)) {}
  ~TlsStream() override {
    (void)Shutdown();  // a best-effort close_notify; the socket does not wait
    SSL_free(ssl_);
  }

  ErrorOr<bool> Handshake() override {
    if (failed_) return Fail(failed_);
    if (established()) return true;
    begin();
    if (SSL_do_handshake(ssl_) == 1) {
      established_ = true;
      return true;
    }
    ErrorOr<size_t> r = failure(SSL_get_error(ssl_, 0), "");
    if (!r) return Fail(r.error());
    return false;
  }

  ErrorOr<size_t> Read(char* buf, size_t size) override {
    if (failed_) return Fail(failed_);
    begin();
    size_t n = 0;
    if (SSL_read_ex(ssl_, buf, size, &n) == 1) {
      established_ = true;
      state_->dataRead = true;
      return n;
    }
    return failure(SSL_get_error(ssl_, 0), "tls read failed");
  }

  ErrorOr<size_t> Write(std::string_view bytes) override {
    if (failed_) return Fail(failed_);
    // Once the peer has ended the session, nothing written would be read: say so rather than
    // let the bytes vanish into the socket buffer.
    if (ended_) return Fail(ended_);
    begin();
    size_t n = 0;
    if (SSL_write_ex(ssl_, bytes.data(), bytes.size(), &n) == 1) {
      established_ = true;
      return n;
    }
    int code = SSL_get_error(ssl_, 0);
    if (code == SSL_ERROR_SYSCALL && established() && !state_->alert) notePendingAlert();
    return failure(code, "tls write failed");
  }

  SSL* ssl() const { return ssl_; }
  const std::optional<TlsAlert>& peerAlert() const { return state_->alert; }
  bool Handshaking() const override { return !established(); }
  bool WantsWrite() const override { return wantsWrite_; }
  bool Buffered() const override { return SSL_has_pending(ssl_) == 1; }
  const std::string& peer() const override { return inner_->peer(); }
  Error TakeError() override { return inner_->TakeError(); }

  bool Shutdown() override {
    if (shutDown_ || broken_ || !established()) return true;
    begin();
    int rc = SSL_shutdown(ssl_);
    bool again = rc < 0 && SSL_get_error(ssl_, rc) == SSL_ERROR_WANT_WRITE;
    ERR_clear_error();
    if (again) return false;
    shutDown_ = true;  // sent, or the peer is gone: nothing to do about it
    return inner_->Shutdown();
  }

 private:
  // The layer is watched through the stream underneath.
  int descriptor() const override { return descriptorOf(*inner_); }

  // Whether the handshake has finished. Once it has, it stays so: in TLS 1.3 OpenSSL may go back
  // into its handshake state for a message after it (a ticket, the server's refusal of the
  // client's certificate), and a failure then is a failure of the session.
  bool established() const {
    if (!established_ && SSL_is_init_finished(ssl_) == 1) established_ = true;
    return established_;
  }

  void begin() {
    wantsWrite_ = false;
    state_->eof = false;
    state_->lastErr = Error();
  }

  // What an OpenSSL call that did not succeed means: nothing now (0), the peer's orderly end,
  // or a failure that every later call repeats. `fallback` names a failed read or write of a
  // session that neither the stream underneath nor OpenSSL explains; the server says "tls
  // error" for every one.
  ErrorOr<size_t> failure(int code, const char* fallback) {
    switch (code) {
      case SSL_ERROR_WANT_READ:
        ERR_clear_error();
        return 0;
      case SSL_ERROR_WANT_WRITE:
        ERR_clear_error();
        wantsWrite_ = true;
        return 0;
      case SSL_ERROR_ZERO_RETURN:
        ERR_clear_error();
        peerEnded();
        return Fail(Error::New("end of stream", ErrorKind::kEndOfStream));
      default:
        break;
    }
    broken_ = true;
    const bool handshaking = !established();
    // A fatal alert from the peer ended the session: its kind says so, and PeerAlert which.
    const ErrorKind kind = state_->alert ? ErrorKind::kTlsAlert : ErrorKind::kFailed;
    if (state_->alert && state_->alert->name.empty())
      state_->alert->name = alertName(*state_->alert);
    long verify = SSL_get_verify_result(ssl_);
    const bool verifying = (SSL_get_verify_mode(ssl_) & SSL_VERIFY_PEER) != 0;
    std::string text;
    if (handshaking && verifying && verify != X509_V_OK) {
      text = Sprintf("certificate verify failed: %s", X509_verify_cert_error_string(verify));
      ERR_clear_error();
    } else if (state_->eof) {
      ERR_clear_error();
      if (!handshaking) {
        // The peer closed TCP without a close_notify: for MLLP that is how a connection
        // usually ends.
        peerEnded();
        return Fail(Error::New("end of stream", ErrorKind::kEndOfStream));
      }
      text = words_.peerClosedInHandshake;
    } else if (state_->lastErr) {
      text = state_->lastErr.text();
      ERR_clear_error();
    } else if (!words_.isClient) {
      text = opensslText("tls error");
    } else if (handshaking) {
      text = "tls handshake failed: " + opensslText("unknown error");
    } else {
      text = opensslText(fallback);
    }
    if (!handshaking) {
      failed_ = Error::New(text, kind);
    } else {
      // The server's handshake failure has a kind of its own, so that a caller can take its
      // reason without the words in front.
      failed_ = Error::New(words_.handshakePrefix + text,
                           words_.isClient ? kind : ErrorKind::kTlsHandshake);
    }
    return Fail(failed_);
  }

  // A peer that refuses the session once the handshake is done (TLS 1.3) sends its alert and
  // closes, so a write can meet the reset before any read has taken the alert: look at what
  // waits to be read, so that the alert explains the failure. The write's own error stays.
  void notePendingAlert() {
    Error writeErr = state_->lastErr;
    ERR_clear_error();
    char byte = 0;
    size_t n = 0;
    (void)SSL_peek_ex(ssl_, &byte, 1, &n);  // only the alert it may process is wanted
    // Its name may be read from the error queue that the peek left.
    if (state_->alert && state_->alert->name.empty())
      state_->alert->name = alertName(*state_->alert);
    ERR_clear_error();
    state_->lastErr = writeErr;
    state_->eof = false;
  }

  void peerEnded() {
    if (words_.closedForWrites[0] != '\0') ended_ = Error::New(words_.closedForWrites);
  }

  const SideWords& words_;
  std::unique_ptr<Stream> inner_;
  SSL* ssl_;
  std::unique_ptr<BioState> state_;
  bool wantsWrite_ = false;
  bool broken_ = false;    // the session failed: no close_notify at the end
  bool shutDown_ = false;  // the close_notify is sent
  mutable bool established_ = false;
  Error failed_;  // every later call fails with it
  Error ended_;   // the peer ended the session: writes fail with it
};

// An SSL of `ctx` over `inner`, its records carried by the one BIO.
ErrorOr<std::unique_ptr<TlsStream>> newTlsStream(const SideWords& words, SSL_CTX* ctx,
                                                 std::unique_ptr<Stream> inner) {
  ERR_clear_error();
  SSL* ssl = SSL_new(ctx);
  BIO* bio = ssl != nullptr ? BIO_new(streamBioMethod()) : nullptr;
  if (bio == nullptr) {  // out of memory
    SSL_free(ssl);
    return Fail(Error::New(opensslText("cannot start TLS")));
  }
  auto state = std::make_unique<BioState>();
  state->stream = inner.get();
  BIO_set_data(bio, state.get());
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl, bio, bio);
  SSL_set_app_data(ssl, state.get());
  SSL_set_info_callback(ssl, noteAlert);
  if (words.isClient) {
    SSL_set_connect_state(ssl);
  } else {
    SSL_set_accept_state(ssl);
  }
  // The stream owns the SSL from here on; destroying it frees everything.
  return std::make_unique<TlsStream>(words, std::move(inner), ssl, std::move(state));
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

ErrorOr<TlsConfigPtr> NewTlsConfig(const TlsOptions& options) {
  auto fail = [&](SettingsStep step, const Error& err) {
    return Fail(settingsError(step, options.caFlag, options.certKeyFlags, options.caPath, err));
  };
  Error err;
  SSL_CTX* ctx = newContext(TLS_client_method(), err);
  if (ctx == nullptr) return fail(SettingsStep::kOther, err);
  // Owned by the settings from here on, so every early return frees it.
  auto config = std::make_shared<TlsConfig>(ctx, options.serverName, options.insecure);
  SSL_CTX_set_verify(ctx, options.insecure ? SSL_VERIFY_NONE : SSL_VERIFY_PEER, nullptr);

  if (!options.caPath.empty()) {
    ErrorOr<int> added = loadCaFile(ctx, options.caPath, false);
    if (!added) return fail(SettingsStep::kReadCa, added.error());
    if (*added == 0) return fail(SettingsStep::kNoCaCertificate, Error());
  } else {
    useSystemTrustStore(ctx, options.trustStores);
  }

  if (!options.certPath.empty()) {
    if (Error e = loadCertificateAndKey(ctx, options.certPath, options.keyPath)) {
      return fail(SettingsStep::kLoadCertKey, e);
    }
  }
  return TlsConfigPtr(std::move(config));
}

ErrorOr<TlsServerConfigPtr> NewTlsServerConfig(const TlsServerOptions& options) {
  auto fail = [&](SettingsStep step, const Error& err) {
    return Fail(
        settingsError(step, options.clientCaFlag, options.certKeyFlags, options.clientCaPath, err));
  };
  Error err;
  SSL_CTX* ctx = newContext(TLS_server_method(), err);
  if (ctx == nullptr) return fail(SettingsStep::kOther, err);
  auto config = std::make_shared<TlsServerConfig>(ctx);  // frees the context on every return
  // A client that asks for a new handshake mid-session is refused (TLS 1.2; 1.3 has none):
  // each one would cost the loop a handshake's CPU at the client's wish.
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  static const unsigned char kContext[] = "trellan-listener";
  (void)SSL_CTX_set_session_id_context(ctx, kContext, sizeof kContext - 1);
  if (Error e = loadCertificateAndKey(ctx, options.certPath, options.keyPath)) {
    return fail(SettingsStep::kLoadCertKey, e);
  }
  if (!options.clientCaPath.empty()) {
    ErrorOr<int> added = loadCaFile(ctx, options.clientCaPath, true);
    if (!added) return fail(SettingsStep::kReadCa, added.error());
    if (*added == 0) return fail(SettingsStep::kNoCaCertificate, Error());
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
  return TlsServerConfigPtr(std::move(config));
}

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

ErrorOr<std::unique_ptr<Stream>> TlsClient(std::unique_ptr<Stream> tcp,
                                           const TlsConfigPtr& config) {
  const std::string& name = config->serverName();
  if (!config->insecure() && name.empty()) {
    return Fail(Error::New("no server name to verify the certificate against"));
  }
  ErrorOr<std::unique_ptr<TlsStream>> tls =
      newTlsStream(kClientWords, config->ctx(), std::move(tcp));
  if (!tls) return Fail(tls.error());
  SSL* ssl = (*tls)->ssl();
  if (!config->isAddress() && !name.empty()) {
    (void)SSL_set_tlsext_host_name(ssl, name.c_str());  // never for an address literal
  }
  if (!config->insecure()) {
    int ok = 1;
    if (config->isAddress()) {
      ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str());
    } else {
      // Names come from subjectAltName only, never from the subject's CN, and a wildcard
      // stands only for a whole leftmost label.
      SSL_set_hostflags(ssl,
                        X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      ok = SSL_set1_host(ssl, name.c_str());
    }
    if (ok != 1) return Fail(Error::New(opensslText("cannot set the name to verify")));
  }
  return std::unique_ptr<Stream>(std::move(*tls));
}

ErrorOr<std::unique_ptr<Stream>> TlsServer(std::unique_ptr<Stream> tcp,
                                           const TlsServerConfigPtr& config) {
  ErrorOr<std::unique_ptr<TlsStream>> tls =
      newTlsStream(kServerWords, config->ctx(), std::move(tcp));
  if (!tls) return Fail(tls.error());
  return std::unique_ptr<Stream>(std::move(*tls));
}

std::string_view TlsHandshakeReason(const Error& err) {
  if (!err.Is(ErrorKind::kTlsHandshake)) return {};
  std::string_view text = err.text();
  if (text.starts_with(kServerHandshakeFailed)) text.remove_prefix(kServerHandshakeFailed.size());
  return text;
}

std::optional<TlsAlert> PeerAlert(const Stream& stream) {
  const auto* tls = dynamic_cast<const TlsStream*>(&stream);
  if (tls == nullptr || !tls->peerAlert() || tls->peerAlert()->name.empty()) return std::nullopt;
  return tls->peerAlert();
}

std::optional<TlsAlert> PeerAlert(const Conn& conn) {
  if (conn.stream() == nullptr) return std::nullopt;
  return PeerAlert(*conn.stream());
}

namespace {

std::string nameText(const X509_NAME* name) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr) return "";
  (void)X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string text = n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
  BIO_free(bio);
  return text;
}

std::string timeText(const ASN1_TIME* t) {
  struct tm tm{};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return "";
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace

std::optional<TlsSession> SessionOf(const Stream& stream) {
  const auto* tls = dynamic_cast<const TlsStream*>(&stream);
  if (tls == nullptr || tls->Handshaking()) return std::nullopt;
  TlsSession s{.version = SSL_get_version(tls->ssl())};
  if (X509* cert = SSL_get1_peer_certificate(tls->ssl()); cert != nullptr) {
    s.peer = TlsSession::Certificate{.subject = nameText(X509_get_subject_name(cert)),
                                     .issuer = nameText(X509_get_issuer_name(cert)),
                                     .expires = timeText(X509_get0_notAfter(cert))};
    X509_free(cert);
  }
  return s;
}

ErrorOr<std::unique_ptr<Conn>> StartTls(std::unique_ptr<Conn> tcp, const TlsConfigPtr& config,
                                        TimePoint deadline) {
  const StopSignals* stop = tcp->stop();
  const Clock& clock = tcp->clock();
  ErrorOr<std::unique_ptr<Stream>> tls = TlsClient(tcp->Release(), config);
  if (!tls) return Fail(tls.error());
  auto conn = std::make_unique<Conn>(std::move(*tls), stop);
  conn->SetClock(clock);
  conn->SetDeadline(deadline);
  if (Error err = conn->Handshake()) return Fail(err);
  conn->SetDeadline(TimePoint::max());
  return conn;
}

}  // namespace platform
