#include "platform/tls.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdio.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "testing/certs.h"
#include "testing/mllp_listener.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
using trellan::test::Certs;
using trellan::test::MllpListener;
using trellan::test::ReadTextFile;
using trellan::test::TestCerts;

// Sets (or, for nullopt, unsets) an environment variable for the life of the guard.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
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
  X509* cert = in != nullptr ? PEM_read_X509(in, nullptr, nullptr, nullptr) : nullptr;
  if (in != nullptr) fclose(in);
  if (cert == nullptr) return dir;
  char hashed[16];
  snprintf(hashed, sizeof hashed, "%08lx.0", X509_subject_name_hash(cert));
  X509_free(cert);
  std::string link = dir + "/" + hashed;
  (void)!symlink(caFile.c_str(), link.c_str());
  return dir;
}

// One handshake with a loopback TLS listener whose certificate the test CA signed for
// "localhost". Empty when the client trusted it, else the failure's text.
std::string handshake(const TlsOptions& options) {
  const TestCerts& c = Certs();
  MllpListener listener({},
                        trellan::test::ListenerOptions{
                            .tls = true, .certFile = c.localhostCert, .keyFile = c.localhostKey});
  if (listener.startError()) return "listener: " + listener.startError().text();
  auto config = NewTlsConfig(options);
  if (!config) return "settings: " + config.error().err.text();
  TimePoint deadline = std::chrono::steady_clock::now() + 5s;
  auto tcp = DialTcp("127.0.0.1", listener.port(), deadline);
  if (!tcp) return "tcp: " + tcp.error().err.text();
  auto tls = StartTls(std::move(*tcp), *config, deadline);
  if (!tls) return tls.error().err.text();
  return "";
}

struct TrustCase {
  const char* name;
  std::vector<std::string> trustStores;
  std::optional<std::string> certFile, certDir;  // SSL_CERT_FILE, SSL_CERT_DIR; nullopt: unset
  std::string ca;                                // the -ca file; empty: none
  bool trusted;
};

TEST(NewTlsConfig, TakesTheTrustStoreFromCaThenTheVariablesThenTheFirstPlaceThatExists) {
  const TestCerts& c = Certs();
  const std::string missing = c.dir + "/no-such-store.pem";
  const std::string missingDir = c.dir + "/no-such-store";
  const std::string trustedDir = hashedDirectory("hashed-ca", c.ca);
  const std::string untrustedDir = hashedDirectory("hashed-other-ca", c.otherCa);
  const std::string emptyDir = hashedDirectory("hashed-none", "");
  const std::string fifo = c.dir + "/fifo-store";
  (void)mkfifo(fifo.c_str(), 0600);  // already there for a second run in this process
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
    ScopedEnv file("SSL_CERT_FILE", tc.certFile);
    ScopedEnv dir("SSL_CERT_DIR", tc.certDir);
    std::string failure =
        handshake({.serverName = "localhost", .caPath = tc.ca, .trustStores = tc.trustStores});
    if (tc.trusted) {
      EXPECT_EQ(failure, "");
    } else {
      EXPECT_EQ(failure, "certificate verify failed: unable to get local issuer certificate");
    }
  }
}

// The manual page lists the places in the order they are tried.
TEST(SystemTrustStores, AreListedInTheManualPageInTheirOrder) {
  std::string page = ReadTextFile(TRELLAN_SOURCE_DIR "/docs/trellan.1");
  ASSERT_FALSE(page.empty());
  std::string unescaped;
  for (size_t i = 0; i < page.size(); i++) {
    if (page.compare(i, 2, "\\-") == 0) i++;  // roff's "\-" is a "-"
    unescaped += page[i];
  }
  size_t at = 0;
  for (const std::string& path : SystemTrustStores()) {
    size_t found = unescaped.find(path + "\n", at);
    EXPECT_NE(found, std::string::npos) << path << " is not listed after the one before it";
    if (found != std::string::npos) at = found + path.size();
  }
}

}  // namespace
}  // namespace platform
