// The TLS session over OpenSSL, one for both sides: one BIO that carries the records over any
// stream, and one TLS stream whose handshake, failures, alerts and orderly end are the same on
// both sides but for the words that name the peer; what a session is once it is up.

#include "platform/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <climits>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/text.h"
#include "platform/tls_context.h"

namespace platform {

namespace {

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
  Step<size_t> n = state->stream->Write(std::string_view(data, static_cast<size_t>(len)));
  if (!n) {
    state->lastErr = n.error();
    return -1;
  }
  if (!*n) {
    BIO_set_retry_write(bio);
    return -1;
  }
  return static_cast<int>(**n);
}

int bioRead(BIO* bio, char* buf, int len) {
  auto* state = static_cast<BioState*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (len <= 0) return 0;
  Step<size_t> n = state->stream->Read(buf, static_cast<size_t>(len));
  if (!n) {
    if (n.error().Is(ErrorKind::kEndOfStream)) {
      state->eof = true;
      return 0;
    }
    state->lastErr = n.error();
    return -1;
  }
  if (!*n) {
    BIO_set_retry_read(bio);
    return -1;
  }
  return static_cast<int>(**n);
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

  Step<Done> Handshake() override {
    if (failed_) return Fail(failed_);
    if (established()) return Done{};
    begin();
    if (SSL_do_handshake(ssl_) == 1) {
      established_ = true;
      return Done{};
    }
    return failure<Done>(SSL_get_error(ssl_, 0), "");
  }

  Step<size_t> Read(char* buf, size_t size) override {
    if (failed_) return Fail(failed_);
    begin();
    size_t n = 0;
    if (SSL_read_ex(ssl_, buf, size, &n) == 1) {
      established_ = true;
      state_->dataRead = true;
      return n;
    }
    return failure<size_t>(SSL_get_error(ssl_, 0), "tls read failed");
  }

  Step<size_t> Write(std::string_view bytes) override {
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
    return failure<size_t>(code, "tls write failed");
  }

  SSL* ssl() const { return ssl_; }
  const std::optional<TlsAlert>& peerAlert() const { return state_->alert; }
  bool Handshaking() const override { return !established(); }
  bool WantsWrite() const override { return wantsWrite_; }
  bool Buffered() const override { return SSL_has_pending(ssl_) == 1; }
  const std::string& peer() const override { return inner_->peer(); }
  Error TakeError() override { return inner_->TakeError(); }

  Step<Done> Shutdown() override {
    if (shutDown_ || broken_ || !established()) return Done{};
    begin();
    int rc = SSL_shutdown(ssl_);
    bool again = rc < 0 && SSL_get_error(ssl_, rc) == SSL_ERROR_WANT_WRITE;
    ERR_clear_error();
    if (again) return std::nullopt;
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

  // What an OpenSSL call that did not succeed means: not yet, the peer's orderly end, or a
  // failure that every later call repeats; never a T. `fallback` names a failed read or write
  // of a session that neither the stream underneath nor OpenSSL explains; the server says
  // "tls error" for every one.
  template <typename T>
  Step<T> failure(int code, const char* fallback) {
    switch (code) {
      case SSL_ERROR_WANT_READ:
        ERR_clear_error();
        return std::nullopt;
      case SSL_ERROR_WANT_WRITE:
        ERR_clear_error();
        wantsWrite_ = true;
        return std::nullopt;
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
      text = OpensslText("tls error");
    } else if (handshaking) {
      text = "tls handshake failed: " + OpensslText("unknown error");
    } else {
      text = OpensslText(fallback);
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
    return Fail(Error::New(OpensslText("cannot start TLS")));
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
    if (ok != 1) return Fail(Error::New(OpensslText("cannot set the name to verify")));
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
