#include "platform/tls.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/tcp.h"
#include "platform/tls_flags.h"
#include "testing/certs.h"
#include "testing/fill_stream.h"
#include "testing/mllp_listener.h"
#include "testing/raw_client.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testkit::Certs;
using testkit::ListenerOptions;
using testkit::MllpListener;
using testkit::ReadTextFile;
using testkit::TestCerts;
using testkit::WriteTempFile;

// Sets (or, for nullopt, unsets) an environment variable for the life of the guard.
class ScopedEnv {
 public:
  // Keeps the pointer `name`, not a copy, so the name must outlive the guard; the string literals
  // used here do.
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    // The old value is copied before anything is set: getenv's pointer refers to the environment
    // itself and may not survive the setenv below.
    if (const char* old = getenv(name)) old_ = old;
    if (value) {
      // The 1 makes setenv replace a value that is already there.
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  // A variable that was unset is unset again rather than set to "", since set-but-empty and unset
  // are different states to whoever reads it.
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  // A copy would restore the variable a second time, perhaps after another guard had changed it.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A new directory `name` beside the test certificates holding `caFile`'s certificate under
// its hashed name, as OpenSSL looks certificates up in a directory; with an empty `caFile`,
// an empty directory.
std::string hashedDirectory(const std::string& name, const std::string& caFile) {
  std::string dir = Certs().dir + "/" + name;
  if (mkdir(dir.c_str(), 0700) != 0) return dir;  // made by an earlier test of this process
  if (caFile.empty()) return dir;
  FILE* in = fopen(caFile.c_str(), "r");
  // Takes the first certificate of the file only. When the file cannot be opened or parsed, the
  // directory is returned without a link in it, and a test that relies on it fails in its
  // handshake.
  X509* cert = in != nullptr ? PEM_read_X509(in, nullptr, nullptr, nullptr) : nullptr;
  if (in != nullptr) fclose(in);
  if (cert == nullptr) return dir;
  char hashed[16];
  // OpenSSL looks for the subject's hash as eight hex digits, then a counter for subjects that
  // share a hash: hash 0x1a2b3c gives "001a2b3c.0". That is 10 characters and the terminator,
  // within the 16 bytes.
  snprintf(hashed, sizeof hashed, "%08lx.0", X509_subject_name_hash(cert));
  X509_free(cert);
  // A relative link target is resolved from the link's own directory, not from the working
  // directory, so `caFile` has to be an absolute path for the link to lead to it.
  std::string link = dir + "/" + hashed;
  (void)!symlink(caFile.c_str(), link.c_str());
  return dir;
}

// One handshake with a loopback TLS listener whose certificate the test CA signed for
// "localhost". Empty when the client trusted it, else the failure's text.
std::string handshake(const TlsOptions& options) {
  const TestCerts& c = Certs();
  MllpListener listener({},
                        testkit::ListenerOptions{
                            .tls = true, .certFile = c.localhostCert, .keyFile = c.localhostKey});
  if (listener.startError()) return "listener: " + listener.startError().text();
  auto config = NewTlsConfig(options);
  if (!config) return "settings: " + config.error().reason.text();
  TimePoint deadline = std::chrono::steady_clock::now() + 5s;
  auto tcp = DialTcp("127.0.0.1", listener.port(), deadline);
  if (!tcp) return "tcp: " + tcp.error().text();
  auto tls = StartTls(std::move(*tcp), *config, deadline);
  if (!tls) return tls.error().text();
  return "";
}

// One arrangement of the trust sources, and whether a handshake under it must succeed.
struct TrustCase {
  const char* name;
  std::vector<std::string> trustStores;
  std::optional<std::string> certFile, certDir;  // SSL_CERT_FILE, SSL_CERT_DIR; nullopt: unset
  std::string ca;                                // the -ca file; empty: none
  bool trusted;
};

// The listener's certificate comes from the test CA, so the outcome shows which source was used:
// success means `c.ca` was among the trust roots, failure that only others were. The rows put the
// right CA in one source and a wrong or missing one in another to tell the order of precedence.
TEST(NewTlsConfig, TakesTheTrustStoreFromCaThenTheVariablesThenTheFirstPlaceThatExists) {
  const TestCerts& c = Certs();
  const std::string missing = c.dir + "/no-such-store.pem";
  const std::string missingDir = c.dir + "/no-such-store";
  const std::string trustedDir = hashedDirectory("hashed-ca", c.ca);
  const std::string untrustedDir = hashedDirectory("hashed-other-ca", c.otherCa);
  // Serves as SSL_CERT_DIR in the SSL_CERT_FILE rows: it adds no certificate, so the file alone
  // decides the outcome.
  const std::string emptyDir = hashedDirectory("hashed-none", "");
  // Opening a FIFO for reading blocks until somebody opens it for writing, and nobody does here.
  // Settings that opened it would hang the test instead of failing it.
  const std::string fifo = c.dir + "/fifo-store";
  (void)mkfifo(fifo.c_str(), 0600);  // already there for a second run in this process
  // The two columns after the places are SSL_CERT_FILE and SSL_CERT_DIR, {} for unset. In the
  // second row the missing file is passed over, `c.otherCa` is taken as the bundle, and `c.ca`
  // behind it is not reached, so trust fails. In the fifth, `c.otherCa` is the bundle and
  // `trustedDir` the directory; both count, and the directory makes it succeed.
  const TrustCase cases[] = {
      {"the first place that exists", {missing, missingDir, c.ca, c.otherCa}, {}, {}, "", true},
      {"only the first bundle that exists", {missing, c.otherCa, c.ca}, {}, {}, "", false},
      {"only the first directory that exists", {untrustedDir, trustedDir}, {}, {}, "", false},
      {"a directory of hashed names", {missingDir, trustedDir, c.otherCa}, {}, {}, "", true},
      {"a bundle and a directory together", {c.otherCa, trustedDir}, {}, {}, "", true},
      {"a directory and a later bundle together", {untrustedDir, c.ca}, {}, {}, "", true},
      {"a FIFO is passed over, never opened", {fifo, c.ca}, {}, {}, "", true},
      {"SSL_CERT_FILE before the places", {c.otherCa}, c.ca, emptyDir, "", true},
      {"SSL_CERT_FILE set: the places are not looked at", {c.ca}, c.otherCa, emptyDir, "", false},
      {"SSL_CERT_DIR before the places", {c.otherCa}, missing, trustedDir, "", true},
      {"SSL_CERT_DIR set: the places are not looked at", {c.ca}, missing, untrustedDir, "", false},
      {"-ca before the variables and the places", {c.otherCa}, c.otherCa, untrustedDir, c.ca, true},
      {"-ca set: the places are not looked at", {c.ca}, {}, {}, c.otherCa, false},
  };
  for (const TrustCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Both guards must be alive while handshake builds its settings. They end with each pass, so
    // one row's variables do not reach the next.
    ScopedEnv file("SSL_CERT_FILE", tc.certFile);
    ScopedEnv dir("SSL_CERT_DIR", tc.certDir);
    std::string failure =
        handshake({.serverName = "localhost", .caPath = tc.ca, .trustStores = tc.trustStores});
    if (tc.trusted) {
      EXPECT_EQ(failure, "");
    } else {
      // The full text is compared, so the row passes only when verification found no issuer, not
      // when the listener, the settings or the dial failed.
      EXPECT_EQ(failure, "certificate verify failed: unable to get local issuer certificate");
    }
  }
}

// The manual page lists the places in the order they are tried.
TEST(SystemTrustStores, AreListedInTheManualPageInTheirOrder) {
  std::string page = ReadTextFile(TRELLAN_SOURCE_DIR "/docs/trellan.1");
  // Stops here when the page could not be read, instead of reporting each path as not listed.
  ASSERT_FALSE(page.empty());
  std::string unescaped;
  for (size_t i = 0; i < page.size(); i++) {
    // Skips the backslash only; the line below then appends the "-". So "ca\-bundle" becomes
    // "ca-bundle", and other roff escapes stay as they are.
    if (page.compare(i, 2, "\\-") == 0) i++;  // roff's "\-" is a "-"
    unescaped += page[i];
  }
  // Each search starts where the last match ended, so a path that is listed, but before its
  // predecessor, counts as not found.
  size_t at = 0;
  for (const std::string& path : SystemTrustStores()) {
    // The newline makes the path end its line; otherwise "/a/cert" would be found inside
    // "/a/certs".
    size_t found = unescaped.find(path + "\n", at);
    EXPECT_NE(found, std::string::npos) << path << " is not listed after the one before it";
    // After a miss the position stays, so the remaining paths are still checked and one gap does
    // not report them all.
    if (found != std::string::npos) at = found + path.size();
  }
}

// ---- The client against a loopback TLS listener ----

const std::string kFrame = "\x0bMSH|^~\\&|A|B|C|D|20260101||ADT^A01|TLS1|P|2.5\rPID|1\r\x1c\r";

// One message over TLS to `listener` at `host` with the blocking client, as the sender sends:
// the reply, or the failure's text.
struct Sent {
  std::string reply, failure;
  ErrorKind kind = ErrorKind::kFailed;  // of the failure
  std::optional<TlsAlert> alert;        // what PeerAlert says once it failed
};
Sent sendOne(const MllpListener& listener, const std::string& host, const TlsOptions& options) {
  TlsSettingsOr<TlsConfigPtr> config = NewTlsConfig(options);
  if (!config) return {"", "settings: " + config.error().reason.text()};
  TimePoint deadline = std::chrono::steady_clock::now() + 5s;
  ErrorOr<std::unique_ptr<Conn>> tcp = DialTcp(host, listener.port(), deadline);
  if (!tcp) return {"", "tcp: " + tcp.error().text()};
  ErrorOr<std::unique_ptr<Conn>> tls = StartTls(std::move(*tcp), *config, deadline);
  if (!tls) return {"", tls.error().text()};
  (*tls)->SetDeadline(deadline);
  if (Error err = (*tls)->Write(kFrame)) {
    return {"", "write: " + err.text(), err.kind(), PeerAlert(**tls)};
  }
  std::string got;
  char buf[4096];
  while (got.find('\x1c') == std::string::npos) {
    ErrorOr<size_t> n = (*tls)->Read(buf, sizeof buf);
    if (!n) return {got, "read: " + n.error().text(), n.error().kind(), PeerAlert(**tls)};
    got.append(buf, *n);
  }
  return {got, ""};
}

// A listener with the test CA's certificate for "localhost" that requires a client
// certificate the test CA issued.
ListenerOptions mutualTls(bool tls12Only = false) {
  const TestCerts& c = Certs();
  return ListenerOptions{.tls = true,
                         .certFile = c.localhostCert,
                         .keyFile = c.localhostKey,
                         .clientCaFile = c.ca,
                         .tls12Only = tls12Only};
}

// One connection to a listener. An empty `servername` means that `host` is verified. `wantSni` is
// compared only in rows without `wantError`.
struct TlsCase {
  const char* name;
  std::string serverCert, serverKey;
  std::string host, servername, ca;
  bool insecure = false;
  std::string wantError;  // empty: the message is answered
  std::string wantSni;
};

// Starts a fresh listener for each row, so the names and frames it recorded belong to this
// connection alone. `weakServer` is handed to the listener and leaves the client's settings as
// they are.
void expectTls(const TlsCase& tc, bool weakServer = false) {
  SCOPED_TRACE(tc.name);
  MllpListener listener({}, ListenerOptions{.tls = true,
                                            .certFile = tc.serverCert,
                                            .keyFile = tc.serverKey,
                                            .weakSecurity = weakServer});
  // ASSERT returns from this function only: the caller's loop goes on with its next row.
  ASSERT_FALSE(listener.startError());
  Sent sent = sendOne(listener, tc.host,
                      {.serverName = tc.servername.empty() ? tc.host : tc.servername,
                       .insecure = tc.insecure,
                       .caPath = tc.ca});
  if (tc.wantError.empty()) {
    EXPECT_EQ(sent.failure, "");
    EXPECT_THAT(sent.reply, HasSubstr("MSA|AA|TLS1"));
    std::vector<std::string> names = listener.serverNames();
    // One connection gives one entry, even when no name was sent; that entry is then empty, as the
    // address literal row expects. The assertion also guards names[0].
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0], tc.wantSni);
  } else {
    // A substring match, so a row may give just the start of the text, such as "certificate verify
    // failed", where the reason after it does not matter.
    EXPECT_THAT(sent.failure, HasSubstr(tc.wantError));
    // The message must not have left the client before the certificate was verified.
    EXPECT_TRUE(listener.frames().empty());
  }
}

TEST(TlsClient, VerifiesChainAndName) {
  const TestCerts& c = Certs();
  const TlsCase cases[] = {
      {"trusted host name", c.localhostCert, c.localhostKey, "localhost", "", c.ca, false, "",
       "localhost"},
      {"a server name with an address host", c.localhostCert, c.localhostKey, "127.0.0.1",
       "localhost", c.ca, false, "", "localhost"},
      {"address literal, IP SAN, no SNI", c.ipCert, c.ipKey, "127.0.0.1", "", c.ca, false, "", ""},
      {"wrong CA", c.localhostCert, c.localhostKey, "localhost", "", c.otherCa, false,
       "certificate verify failed", ""},
      {"name mismatch", c.wrongCert, c.wrongKey, "localhost", "", c.ca, false,
       "certificate verify failed: hostname mismatch", ""},
      {"address against a DNS-only certificate", c.localhostCert, c.localhostKey, "127.0.0.1", "",
       c.ca, false, "certificate verify failed: IP address mismatch", ""},
      {"insecure accepts anything", c.wrongCert, c.wrongKey, "localhost", "", c.otherCa, true, "",
       "localhost"},
  };
  for (const TlsCase& tc : cases) expectTls(tc);
}

TEST(TlsClient, TakesNamesFromSubjectAltNameOnlyWithWholeLabelWildcards) {
  const TestCerts& c = Certs();
  const std::string mismatch = "certificate verify failed: hostname mismatch";
  const TlsCase cases[] = {
      {"a CN without subjectAltName", c.cnOnlyCert, c.cnOnlyKey, "localhost", "", c.ca, false,
       mismatch, ""},
      {"a CN beside addresses only", c.cnIpSanCert, c.cnIpSanKey, "localhost", "", c.ca, false,
       mismatch, ""},
      {"a partial wildcard", c.partialWildCert, c.partialWildKey, "127.0.0.1", "lx.example.test",
       c.ca, false, mismatch, ""},
      {"a wildcard for one label", c.wildcardCert, c.wildcardKey, "127.0.0.1", "a.example.test",
       c.ca, false, "", "a.example.test"},
      {"a wildcard is not two labels", c.wildcardCert, c.wildcardKey, "127.0.0.1",
       "a.b.example.test", c.ca, false, mismatch, ""},
      {"a wildcard is not the bare domain", c.wildcardCert, c.wildcardKey, "127.0.0.1",
       "example.test", c.ca, false, mismatch, ""},
      {"one trailing dot is neither verified nor sent", c.localhostCert, c.localhostKey,
       "127.0.0.1", "localhost.", c.ca, false, "", "localhost"},
  };
  for (const TlsCase& tc : cases) expectTls(tc);
}

TEST(TlsClient, RefusesWeakServerCertificates) {
  const TestCerts& c = Certs();
  const TlsCase cases[] = {
      {"an RSA-1024 key", c.rsa1024Cert, c.rsa1024Key, "localhost", "", c.ca, false,
       "certificate verify failed", ""},
      {"a SHA-1 signature", c.sha1Cert, c.sha1Key, "localhost", "", c.ca, false,
       "certificate verify failed", ""},
  };
  // The listener has to run with weak security to present these certificates, while the client
  // stays at security level 2. That level asks for at least 112 bits of strength; RSA-1024 counts
  // as 80, and SHA-1 signatures fall short too.
  for (const TlsCase& tc : cases) expectTls(tc, /*weakServer=*/true);
}

TEST(TlsClient, OffersTheClientCertificateWhenAsked) {
  const TestCerts& c = Certs();
  struct Case {
    const char* name;
    std::string cert, key;
  };
  const Case cases[] = {{"SEC 1 key", c.clientCert, c.clientKeySec1},
                        {"PKCS #8 key", c.clientCert, c.clientKeyPkcs8},
                        {"PKCS #1 key", c.rsaClientCert, c.rsaClientKeyPkcs1}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    MllpListener listener({}, mutualTls());
    Sent sent = sendOne(
        listener, "localhost",
        {.serverName = "localhost", .caPath = c.ca, .certPath = tc.cert, .keyPath = tc.key});
    EXPECT_EQ(sent.failure, "");
    EXPECT_THAT(sent.reply, HasSubstr("MSA|AA|TLS1"));
    EXPECT_EQ(listener.clientCertificates(), std::vector<bool>{true});
  }
}

TEST(TlsClient, WithoutAClientCertificateMutualTlsFails) {
  const TestCerts& c = Certs();
  MllpListener listener({}, mutualTls());
  Sent sent = sendOne(listener, "localhost", {.serverName = "localhost", .caPath = c.ca});
  // With TLS 1.3 the refusal arrives after the client's side of the handshake is done: it is a
  // failure of the session (the alert, or a reset when the write comes after the close), not
  // of the handshake.
  EXPECT_THAT(sent.failure, ::testing::AnyOf(HasSubstr("alert certificate required"),
                                             HasSubstr("connection reset by peer")));
  EXPECT_THAT(sent.failure, ::testing::Not(HasSubstr("handshake")));
  EXPECT_TRUE(listener.frames().empty());
}

// In TLS 1.3 the client's handshake is done before the server has judged its certificate, so a
// refusal ends the first read after it; the alert tells the refusal from any other end.
TEST(TlsClient, NamesTheAlertOfAListenerThatRefusesTheSession) {
  const TestCerts& c = Certs();
  struct Case {
    const char* name;
    std::string cert, key;
    int code;
    std::string alertName;
  };
  const Case cases[] = {
      {"no client certificate", "", "", 116, "certificate required"},
      {"a certificate of another CA", c.strangerClientCert, c.strangerClientKey, 48, "unknown CA"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    MllpListener listener({}, mutualTls());
    Sent sent = sendOne(
        listener, "localhost",
        {.serverName = "localhost", .caPath = c.ca, .certPath = tc.cert, .keyPath = tc.key});
    EXPECT_EQ(sent.kind, ErrorKind::kTlsAlert) << sent.failure;
    ASSERT_TRUE(sent.alert) << sent.failure;
    EXPECT_EQ(sent.alert->code, tc.code);
    EXPECT_EQ(sent.alert->name, tc.alertName);
    EXPECT_TRUE(sent.alert->refused);
    EXPECT_EQ(sent.alert->asksForCertificate(), tc.code == 116);
    EXPECT_TRUE(listener.frames().empty());
  }
}

// A client slow to write after its handshake writes into a connection that the refusing
// listener has already closed: the reset that answers fails a write, and the alert that came
// before it, unread, is what the failure reports.
TEST(TlsClient, AWriteAfterARefusalNamesTheAlert) {
  const TestCerts& c = Certs();
  MllpListener listener({}, mutualTls());
  TlsSettingsOr<TlsConfigPtr> config = NewTlsConfig({.serverName = "localhost", .caPath = c.ca});
  ASSERT_TRUE(config) << config.error().reason.text();
  TimePoint deadline = std::chrono::steady_clock::now() + 5s;
  ErrorOr<std::unique_ptr<Conn>> tcp = DialTcp("127.0.0.1", listener.port(), deadline);
  ASSERT_TRUE(tcp) << tcp.error().text();
  ErrorOr<std::unique_ptr<Conn>> tls = StartTls(std::move(*tcp), *config, deadline);
  ASSERT_TRUE(tls) << tls.error().text();
  (*tls)->SetDeadline(deadline);
  Error failed;
  for (int i = 0; i < 10 && !failed; i++) {
    std::this_thread::sleep_for(50ms);
    failed = (*tls)->Write(kFrame);
  }
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed.kind(), ErrorKind::kTlsAlert) << failed.text();
  std::optional<TlsAlert> alert = PeerAlert(**tls);
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->name, "certificate required");
  EXPECT_TRUE(alert->refused);
}

TEST(TlsClient, ASessionThatEndsWithoutAnAlertHasNone) {
  const TestCerts& c = Certs();
  MllpListener listener({testkit::Reply::Hangup()}, mutualTls());
  Sent sent = sendOne(listener, "localhost",
                      {.serverName = "localhost",
                       .caPath = c.ca,
                       .certPath = c.clientCert,
                       .keyPath = c.clientKeySec1});
  EXPECT_EQ(sent.failure, "read: end of stream");
  EXPECT_EQ(sent.kind, ErrorKind::kEndOfStream);
  EXPECT_FALSE(sent.alert);
}

TEST(TlsClient, AHandshakeThatNeverCompletesTimesOut) {
  MllpListener listener({}, ListenerOptions{.tls = true, .stallHandshake = true});
  TlsSettingsOr<TlsConfigPtr> config =
      NewTlsConfig({.serverName = "localhost", .caPath = Certs().ca});
  ASSERT_TRUE(config) << config.error().reason.text();
  auto start = std::chrono::steady_clock::now();
  ErrorOr<std::unique_ptr<Conn>> tcp = DialTcp("127.0.0.1", listener.port(), start + 2s);
  ASSERT_TRUE(tcp) << tcp.error().text();
  ErrorOr<std::unique_ptr<Conn>> tls = StartTls(std::move(*tcp), *config, start + 300ms);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(tls);
  EXPECT_TRUE(tls.error().Is(ErrorKind::kTimeout));
  EXPECT_EQ(tls.error().text(), "i/o timeout");
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 3s);
}

// ---- The non-blocking client, as an event loop dials ----

// A TLS client stream to `listener` driven only through a poller, as an event loop drives it:
// the handshake, one frame written and its reply read, all by `deadline`. The reply, or the
// failure's text; `handshaking` says whether the handshake was still under way at the end.
struct Driven {
  std::string reply, failure;
  bool handshaking = false;
  ErrorKind kind = ErrorKind::kFailed;  // of the failure
  std::optional<TlsAlert> alert;        // what PeerAlert says once it failed
};
Driven driveClient(int64_t port, const TlsConfigPtr& config, TimePoint deadline) {
  Driven out;
  ErrorOr<std::unique_ptr<Poller>> poller = Poller::New();
  ErrorOr<std::unique_ptr<TcpDial>> dial = TcpDial::Start("127.0.0.1", port);
  if (!poller || !dial) return {"", "cannot start", false};
  std::unique_ptr<Stream> tls;
  std::vector<PollEvent> events;
  std::string_view toWrite = kFrame;
  // First the dial, then the stream over it: each watched the way it asks.
  (void)(*poller)->Watch(**dial, 1, true, false);
  while (std::chrono::steady_clock::now() < deadline) {
    if (!tls) {
      Step<std::unique_ptr<Stream>> tcp = (*dial)->Next();
      if (!tcp) return {"", "dial: " + tcp.error().text(), false};
      if (*tcp) {
        (*poller)->Forget(**dial);
        ErrorOr<std::unique_ptr<Stream>> layered = TlsClient(std::move(**tcp), config);
        if (!layered) return {"", layered.error().text(), false};
        tls = std::move(*layered);
      }
    }
    if (tls) {
      Step<Done> done = tls->Handshake();
      if (!done) {
        return {"", done.error().text(), tls->Handshaking(), done.error().kind(), PeerAlert(*tls)};
      }
      while (*done && !toWrite.empty()) {
        Step<size_t> n = tls->Write(toWrite);
        if (!n) {
          return {"", "write: " + n.error().text(), false, n.error().kind(), PeerAlert(*tls)};
        }
        if (!*n) break;
        toWrite.remove_prefix(**n);
      }
      if (*done && toWrite.empty()) {
        char buf[4096];
        for (;;) {
          Step<size_t> n = tls->Read(buf, sizeof buf);
          if (!n) {
            return {out.reply, "read: " + n.error().text(), false, n.error().kind(),
                    PeerAlert(*tls)};
          }
          if (!*n) break;
          out.reply.append(buf, **n);
        }
        if (out.reply.find('\x1c') != std::string::npos) return out;
      }
      bool write = tls->WantsWrite() || (*done && !toWrite.empty());
      (void)(*poller)->Watch(*tls, 2, true, write);
    }
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
        deadline - std::chrono::steady_clock::now());
    if (Error err = (*poller)->Wait(std::max(left, std::chrono::nanoseconds(0)), events)) {
      return {"", "wait: " + err.text(), false};
    }
  }
  out.failure = "deadline";
  out.handshaking = tls != nullptr && tls->Handshaking();
  return out;
}

TEST(TlsClientNonBlocking, HandshakesWritesAndReadsThroughThePoller) {
  const TestCerts& c = Certs();
  MllpListener listener(
      {}, ListenerOptions{.tls = true, .certFile = c.localhostCert, .keyFile = c.localhostKey});
  TlsSettingsOr<TlsConfigPtr> config = NewTlsConfig({.serverName = "localhost", .caPath = c.ca});
  ASSERT_TRUE(config) << config.error().reason.text();
  Driven d = driveClient(listener.port(), *config, std::chrono::steady_clock::now() + 5s);
  EXPECT_EQ(d.failure, "");
  EXPECT_THAT(d.reply, HasSubstr("MSA|AA|TLS1"));
  EXPECT_EQ(listener.serverNames(), std::vector<std::string>{"localhost"});
}

TEST(TlsClientNonBlocking, AStalledHandshakeNeverFinishesAndNeverBlocks) {
  MllpListener listener({}, ListenerOptions{.tls = true, .stallHandshake = true});
  TlsSettingsOr<TlsConfigPtr> config =
      NewTlsConfig({.serverName = "localhost", .caPath = Certs().ca});
  ASSERT_TRUE(config);
  auto start = std::chrono::steady_clock::now();
  Driven d = driveClient(listener.port(), *config, start + 300ms);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(d.failure, "deadline");
  EXPECT_TRUE(d.handshaking);
  EXPECT_LT(took, 2s);
}

// An event loop learns of a refusal as the blocking client does: in the handshake with TLS 1.2,
// after it with TLS 1.3 (on the first read, or on the write that meets the peer's reset).
TEST(TlsClientNonBlocking, NamesTheAlertOfAListenerThatRefusesTheSession) {
  const TestCerts& c = Certs();
  struct Case {
    const char* name;
    bool tls12;
    int code;
    std::string alertName;
    bool inHandshake;
  };
  const Case cases[] = {
      {"TLS 1.3", false, 116, "certificate required", false},
      {"TLS 1.2", true, 40, "handshake failure", true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    MllpListener listener({}, mutualTls(tc.tls12));
    TlsSettingsOr<TlsConfigPtr> config = NewTlsConfig({.serverName = "localhost", .caPath = c.ca});
    ASSERT_TRUE(config) << config.error().reason.text();
    Driven d = driveClient(listener.port(), *config, std::chrono::steady_clock::now() + 5s);
    EXPECT_EQ(d.kind, ErrorKind::kTlsAlert) << d.failure;
    const bool afterHandshake = d.failure.starts_with("read: ") || d.failure.starts_with("write: ");
    EXPECT_EQ(!afterHandshake, tc.inHandshake) << d.failure;
    ASSERT_TRUE(d.alert) << d.failure;
    EXPECT_EQ(d.alert->code, tc.code);
    EXPECT_EQ(d.alert->name, tc.alertName);
    EXPECT_TRUE(d.alert->refused);
    EXPECT_TRUE(listener.frames().empty());
  }
}

// The non-blocking client fails verification in the same words as the blocking one that the
// sender uses.
TEST(TlsClientNonBlocking, FailsVerificationInTheSendersWords) {
  const TestCerts& c = Certs();
  struct Case {
    const char* name;
    std::string cert, key, ca, want;
  };
  const Case cases[] = {
      {"name mismatch", c.wrongCert, c.wrongKey, c.ca,
       "certificate verify failed: hostname mismatch"},
      {"wrong CA", c.localhostCert, c.localhostKey, c.otherCa,
       "certificate verify failed: unable to get local issuer certificate"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    MllpListener listener({}, ListenerOptions{.tls = true, .certFile = tc.cert, .keyFile = tc.key});
    TlsOptions options{.serverName = "localhost", .caPath = tc.ca};
    TlsSettingsOr<TlsConfigPtr> config = NewTlsConfig(options);
    ASSERT_TRUE(config);
    Driven d = driveClient(listener.port(), *config, std::chrono::steady_clock::now() + 5s);
    EXPECT_EQ(d.failure, tc.want);
    EXPECT_EQ(sendOne(listener, "127.0.0.1", options).failure, tc.want);
  }
}

// ---- Both sides in one loop ----

// A TLS server stream and a TLS client stream over one loopback connection, both driven in
// this thread until `done` holds or 5 s pass.
class Pair {
 public:
  // The server of the test certificate for "localhost", asking for a client certificate of
  // the test CA when `askClientCert`; the client trusting the test CA.
  explicit Pair(bool askClientCert) {
    const TestCerts& c = Certs();
    TlsSettingsOr<TlsServerConfigPtr> server =
        NewTlsServerConfig({.certPath = c.localhostCert,
                            .keyPath = c.localhostKey,
                            .clientCaPath = askClientCert ? c.ca : ""});
    TlsSettingsOr<TlsConfigPtr> client = NewTlsConfig({.serverName = "localhost", .caPath = c.ca});
    if (!server || !client) return;
    ErrorOr<std::unique_ptr<ListenSocket>> listen = ListenSocket::Open("127.0.0.1", 0);
    if (!listen) return;
    auto conn = DialTcp("127.0.0.1", (*listen)->port(), std::chrono::steady_clock::now() + 2s);
    if (!conn) return;
    if (WaitFor(**listen, false, std::chrono::steady_clock::now() + 2s, nullptr)) return;
    Step<std::unique_ptr<Stream>> accepted = (*listen)->Accept();
    if (!accepted || !*accepted) return;
    ErrorOr<std::unique_ptr<Stream>> serverSide = TlsServer(std::move(**accepted), *server);
    ErrorOr<std::unique_ptr<Stream>> clientSide = TlsClient((*conn)->Release(), *client);
    if (!serverSide || !clientSide) return;
    server_ = std::move(*serverSide);
    client_ = std::move(*clientSide);
  }
  bool ok() const { return server_ && client_; }
  Stream& server() { return *server_; }
  Stream& client() { return *client_; }

  // Handshakes both sides: the error of each, empty when it finished.
  std::pair<std::string, std::string> Handshake() {
    std::string serverErr, clientErr;
    bool serverDone = false, clientDone = false;
    auto until = std::chrono::steady_clock::now() + 5s;
    while ((!serverDone || !clientDone) && std::chrono::steady_clock::now() < until) {
      if (!clientDone) {
        Step<Done> d = client_->Handshake();
        if (!d) clientErr = d.error().text();
        clientDone = !d || *d;
      }
      if (!serverDone) {
        Step<Done> d = server_->Handshake();
        if (!d) serverErr = d.error().text();
        serverDone = !d || *d;
      }
      std::this_thread::sleep_for(1ms);
    }
    return {serverErr, clientErr};
  }

  // Reads from `s` until `want` bytes or an error (its text), within 5 s.
  std::string ReadSome(Stream& s, size_t want, std::string* err) {
    std::string got;
    auto until = std::chrono::steady_clock::now() + 5s;
    char buf[4096];
    while (got.size() < want && std::chrono::steady_clock::now() < until) {
      // Let the other side go on too (a TLS 1.3 server sends its tickets late).
      for (Stream* other : {server_.get(), client_.get()}) {
        if (other != nullptr && other != &s) (void)other->Handshake();
      }
      Step<size_t> n = s.Read(buf, sizeof buf);
      if (!n) {
        *err = n.error().text();
        break;
      }
      if (!*n) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      got.append(buf, **n);
    }
    return got;
  }

  // Destroys the stream and its connection with it. After this client() must not be used and ok()
  // is false, while the server can still be read.
  void CloseClient() { client_.reset(); }

 private:
  std::unique_ptr<Stream> server_, client_;
};

TEST(TlsServer, AndTheClientTalkInOneLoopAndEndInOrder) {
  Pair p(false);
  ASSERT_TRUE(p.ok());
  EXPECT_TRUE(p.server().Handshaking());
  EXPECT_EQ(p.Handshake(), (std::pair<std::string, std::string>{"", ""}));
  EXPECT_FALSE(p.server().Handshaking());
  EXPECT_FALSE(p.client().Handshaking());
  Step<size_t> n = p.client().Write("hello");
  ASSERT_TRUE(n && *n);
  EXPECT_EQ(**n, 5u);
  std::string err;
  EXPECT_EQ(p.ReadSome(p.server(), 5, &err), "hello");
  ASSERT_TRUE(p.server().Write("world"));
  EXPECT_EQ(p.ReadSome(p.client(), 5, &err), "world");
  // Closing sends a close_notify: the server reads an orderly end of stream.
  p.CloseClient();
  EXPECT_EQ(p.ReadSome(p.server(), 1, &err), "");
  EXPECT_EQ(err, "end of stream");
}

TEST(TlsServer, RefusesAClientWithoutTheRequiredCertificate) {
  Pair p(true);
  ASSERT_TRUE(p.ok());
  auto [serverErr, clientErr] = p.Handshake();
  EXPECT_THAT(serverErr, StartsWith("TLS handshake failed: "));
  // The failure stays: every later call repeats it.
  char buf[8];
  Step<size_t> again = p.server().Read(buf, sizeof buf);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), serverErr);
  // Its kind tells it, and its reason comes without the words in front.
  EXPECT_TRUE(again.error().Is(ErrorKind::kTlsHandshake));
  EXPECT_EQ(TlsHandshakeReason(again.error()), serverErr.substr(22));
  EXPECT_EQ(TlsHandshakeReason(Error::New(serverErr)), "");
}

TEST(TlsServer, ThePeerClosingInTheHandshakeIsNamed) {
  Pair p(false);
  ASSERT_TRUE(p.ok());
  Step<Done> started = p.client().Handshake();  // the ClientHello goes out
  ASSERT_TRUE(started);
  p.CloseClient();
  std::string err;
  (void)p.ReadSome(p.server(), 1, &err);
  EXPECT_EQ(err, "TLS handshake failed: the client closed the connection");
}

// A client that sends half a record, then less than a whole one, then resets: the server's
// steps say not yet, never an error or a step done, until the reset fails the handshake.
TEST(TlsServer, HalfARecordIsNotYetUntilTheClientResets) {
  const TestCerts& c = Certs();
  TlsSettingsOr<TlsServerConfigPtr> config =
      NewTlsServerConfig({.certPath = c.localhostCert, .keyPath = c.localhostKey});
  ASSERT_TRUE(config) << config.error().reason.text();
  ErrorOr<std::unique_ptr<ListenSocket>> listen = ListenSocket::Open("127.0.0.1", 0);
  ASSERT_TRUE(listen) << listen.error().text();
  testkit::RawClient client(static_cast<int>((*listen)->port()));
  ASSERT_TRUE(client.ok());
  const TimePoint soon = std::chrono::steady_clock::now() + 5s;
  ASSERT_FALSE(WaitFor(**listen, false, soon, nullptr));
  Step<std::unique_ptr<Stream>> accepted = (*listen)->Accept();
  ASSERT_TRUE(accepted && *accepted);
  ErrorOr<std::unique_ptr<Stream>> server = TlsServer(std::move(**accepted), *config);
  ASSERT_TRUE(server);
  Stream& s = **server;
  char buf[64];
  // A handshake record's header cut short; then the rest of a header of 64 bytes and 10 of them.
  const std::string cutHeader("\x16\x03", 2);
  const std::string partOfRecord =
      std::string("\x01\x00\x40", 3) + std::string("\x01\x00\x00\x3c\x03\x03", 6) + "abcd";
  for (const std::string& piece : {cutHeader, partOfRecord}) {
    ASSERT_TRUE(client.Send(piece));
    ASSERT_FALSE(WaitFor(s, false, soon, nullptr));
    for (int i = 0; i < 3; i++) {
      Step<Done> h = s.Handshake();
      ASSERT_TRUE(h) << h.error().text();
      EXPECT_FALSE(*h);
      Step<size_t> r = s.Read(buf, sizeof buf);
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_FALSE(*r);
      EXPECT_TRUE(s.Handshaking());
    }
  }
  client.Reset();
  ASSERT_FALSE(WaitFor(s, false, soon, nullptr));
  Step<Done> h = s.Handshake();
  ASSERT_FALSE(h);
  EXPECT_TRUE(h.error().Is(ErrorKind::kTlsHandshake));
  EXPECT_EQ(h.error().text(), "TLS handshake failed: connection reset by peer");
  Step<size_t> r = s.Read(buf, sizeof buf);  // and it stays failed
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), h.error().text());
}

// A peer that never reads fills the socket under TLS as under TCP: a write says not yet and
// waits to be writable, never an engaged count of zero, never a wait.
TEST(TlsServer, AWriteToAPeerThatNeverReadsIsNotYet) {
  Pair p(false);
  ASSERT_TRUE(p.ok());
  ASSERT_EQ(p.Handshake(), (std::pair<std::string, std::string>{"", ""}));
  ErrorOr<size_t> total = testkit::FillUntilNotYet(p.server());
  ASSERT_TRUE(total) << total.error().text();
  EXPECT_GT(*total, 0u);
  EXPECT_TRUE(p.server().WantsWrite());
  // The orderly end cannot go out either: not yet, until the socket drains.
  Step<Done> shut = p.server().Shutdown();
  ASSERT_TRUE(shut);
  EXPECT_FALSE(*shut);
}

// ---- The settings' failures: what failed, and the flags' words for it ----

// The loader names the part of the settings that failed and why; the flags that named the files
// word it (platform/tls_flags.h), for the client's flags and for a listening tool's alike.
TEST(NewTlsConfig, ReportsBadCertificateFilesInTheFlagsWords) {
  using What = TlsSettingsError::What;
  const TestCerts& c = Certs();
  std::string certPem = ReadTextFile(c.localhostCert);
  std::string keyPem = ReadTextFile(c.clientKeyPkcs8);
  std::string missing = c.dir + "/missing.pem";
  std::string empty = WriteTempFile("empty.pem", "");
  std::string keyOnly = WriteTempFile("key-only.pem", keyPem);
  std::string badThenGood = WriteTempFile(
      "bad-then-good.pem",
      "-----BEGIN CERTIFICATE-----\nAAECAwQFBgcICQ==\n-----END CERTIFICATE-----\n" + certPem);
  std::string withHeaders =
      WriteTempFile("headers.pem", "-----BEGIN CERTIFICATE-----\nProc-Type: 4,ENCRYPTED\n\n" +
                                       certPem.substr(certPem.find('\n') + 1));
  const std::string noFile = ": no such file or directory";
  struct Case {
    const char* name;
    TlsOptions options;
    What what;
    std::string reason;  // the loader's
    std::string want;    // the flags'
  };
  const Case cases[] = {
      {"missing -ca",
       {.serverName = "h", .caPath = missing},
       What::kReadCa,
       "open " + missing + noFile,
       "cannot read -ca: open " + missing + noFile},
      {"empty -ca",
       {.serverName = "h", .caPath = empty},
       What::kNoCaCertificate,
       empty + " holds no PEM certificate",
       "-ca " + empty + " holds no PEM certificate"},
      {"-ca with only a key",
       {.serverName = "h", .caPath = keyOnly},
       What::kNoCaCertificate,
       keyOnly + " holds no PEM certificate",
       "-ca " + keyOnly + " holds no PEM certificate"},
      {"-ca block with headers",
       {.serverName = "h", .caPath = withHeaders},
       What::kNoCaCertificate,
       withHeaders + " holds no PEM certificate",
       "-ca " + withHeaders + " holds no PEM certificate"},
      {"missing -cert",
       {.serverName = "h", .certPath = missing, .keyPath = c.clientKeySec1},
       What::kLoadCertKey,
       "open " + missing + noFile,
       "cannot load -cert/-key: open " + missing + noFile},
      {"missing -key",
       {.serverName = "h", .certPath = c.clientCert, .keyPath = missing},
       What::kLoadCertKey,
       "open " + missing + noFile,
       "cannot load -cert/-key: open " + missing + noFile},
      {"-cert with only a key",
       {.serverName = "h", .certPath = keyOnly, .keyPath = c.clientKeyPkcs8},
       What::kLoadCertKey,
       keyOnly + " holds no CERTIFICATE block",
       "cannot load -cert/-key: " + keyOnly + " holds no CERTIFICATE block"},
      {"-cert with a block that does not parse",
       {.serverName = "h", .certPath = badThenGood, .keyPath = c.localhostKey},
       What::kLoadCertKey,
       badThenGood + ": a CERTIFICATE block does not parse",
       "cannot load -cert/-key: " + badThenGood + ": a CERTIFICATE block does not parse"},
      {"-key without a key",
       {.serverName = "h", .certPath = c.clientCert, .keyPath = c.clientCert},
       What::kLoadCertKey,
       c.clientCert + " holds no private key",
       "cannot load -cert/-key: " + c.clientCert + " holds no private key"},
      {"mismatched key",
       {.serverName = "h", .certPath = c.clientCert, .keyPath = c.localhostKey},
       What::kLoadCertKey,
       "the private key in " + c.localhostKey + " does not match the certificate in " +
           c.clientCert,
       "cannot load -cert/-key: the private key in " + c.localhostKey +
           " does not match the certificate in " + c.clientCert},
      {"bad -ca wins over bad -cert",
       {.serverName = "h", .caPath = empty, .certPath = missing, .keyPath = missing},
       What::kNoCaCertificate,
       empty + " holds no PEM certificate",
       "-ca " + empty + " holds no PEM certificate"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    TlsSettingsOr<TlsConfigPtr> tls = NewTlsConfig(tc.options);
    ASSERT_FALSE(tls);
    EXPECT_EQ(tls.error().what, tc.what);
    EXPECT_EQ(tls.error().reason.text(), tc.reason);
    ErrorOr<TlsConfigPtr> flagged = ClientTlsFlags{.host = tc.options.serverName,
                                                   .ca = tc.options.caPath,
                                                   .cert = tc.options.certPath,
                                                   .key = tc.options.keyPath}
                                        .Config();
    ASSERT_FALSE(flagged);
    EXPECT_EQ(flagged.error().text(), tc.want);
  }

  // The server's settings load the same files and say so in the same words, for its flags.
  struct ServerCase {
    const char* name;
    TlsServerOptions options;
    What what;
    std::string reason;
    std::string want;
  };
  const ServerCase serverCases[] = {
      {"missing -cert",
       {.certPath = missing, .keyPath = c.localhostKey},
       What::kLoadCertKey,
       "open " + missing + noFile,
       "cannot load -cert/-key: open " + missing + noFile},
      {"mismatched key",
       {.certPath = c.localhostCert, .keyPath = c.clientKeyPkcs8},
       What::kLoadCertKey,
       "the private key in " + c.clientKeyPkcs8 + " does not match the certificate in " +
           c.localhostCert,
       "cannot load -cert/-key: the private key in " + c.clientKeyPkcs8 +
           " does not match the certificate in " + c.localhostCert},
      {"missing -client-ca",
       {.certPath = c.localhostCert, .keyPath = c.localhostKey, .clientCaPath = missing},
       What::kReadCa,
       "open " + missing + noFile,
       "cannot read -client-ca: open " + missing + noFile},
      {"empty -client-ca",
       {.certPath = c.localhostCert, .keyPath = c.localhostKey, .clientCaPath = empty},
       What::kNoCaCertificate,
       empty + " holds no PEM certificate",
       "-client-ca " + empty + " holds no PEM certificate"},
  };
  for (const ServerCase& tc : serverCases) {
    SCOPED_TRACE(tc.name);
    TlsSettingsOr<TlsServerConfigPtr> tls = NewTlsServerConfig(tc.options);
    ASSERT_FALSE(tls);
    EXPECT_EQ(tls.error().what, tc.what);
    EXPECT_EQ(tls.error().reason.text(), tc.reason);
    ErrorOr<TlsServerConfigPtr> flagged = ServerTlsFlags{.on = true,
                                                         .cert = tc.options.certPath,
                                                         .key = tc.options.keyPath,
                                                         .clientCA = tc.options.clientCaPath}
                                              .Config();
    ASSERT_FALSE(flagged);
    EXPECT_EQ(flagged.error().text(), tc.want);
  }
}

TEST(NewTlsConfig, SkipsACertificateBlockThatDoesNotParse) {
  const TestCerts& c = Certs();
  // A broken block, then a private key, then the real CA. The first two must be passed over
  // without an error, so that trust comes from the third.
  std::string mixed = WriteTempFile(
      "mixed-ca.pem", "-----BEGIN CERTIFICATE-----\nAAECAwQFBgcICQ==\n-----END CERTIFICATE-----\n" +
                          ReadTextFile(c.clientKeyPkcs8) + ReadTextFile(c.ca));
  MllpListener listener(
      {}, ListenerOptions{.tls = true, .certFile = c.localhostCert, .keyFile = c.localhostKey});
  Sent sent = sendOne(listener, "localhost", {.serverName = "localhost", .caPath = mixed});
  // A full exchange and not just settings that build: it shows that the CA behind the skipped
  // blocks was really taken as a trust root.
  EXPECT_EQ(sent.failure, "");
  EXPECT_THAT(sent.reply, HasSubstr("MSA|AA|TLS1"));
}

}  // namespace
}  // namespace platform
