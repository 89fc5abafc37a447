#pragma once

// Certificates made when the tests run, so no key is committed and none expires: a test CA
// and an unrelated one, server certificates for "localhost", for 127.0.0.1 and for a wrong
// name, and client certificates, all as PEM files. CTest makes one set for the whole run
// (MakeRunCerts, before the first test) and names it to every test process in the environment
// (kRunCertsVariable); a test process started otherwise makes its own.

#include <string>

namespace testkit {

struct TestCerts {
  std::string dir;  // this process's own directory for the files its tests write; removed at exit
  std::string ca;   // the test CA's certificate
  std::string otherCa;                      // a CA that signed none of these
  std::string localhostCert, localhostKey;  // DNS:localhost
  std::string ipCert, ipKey;                // IP:127.0.0.1
  std::string wrongCert, wrongKey;          // DNS:wrong.example
  std::string clientCert;                   // EC client certificate
  std::string clientKeySec1;                // its key as "EC PRIVATE KEY"
  std::string clientKeyPkcs8;               // its key as "PRIVATE KEY"
  std::string strangerClientCert;           // a client certificate of the unrelated CA
  std::string strangerClientKey;
  std::string rsaClientCert;      // RSA client certificate
  std::string rsaClientKeyPkcs1;  // its key as "RSA PRIVATE KEY"
  // Server certificates that a careful client refuses, each with its key.
  std::string cnOnlyCert, cnOnlyKey;            // CN=localhost, no subjectAltName
  std::string cnIpSanCert, cnIpSanKey;          // CN=localhost, subjectAltName IP:127.0.0.1 only
  std::string partialWildCert, partialWildKey;  // DNS:l*.example.test
  std::string rsa1024Cert, rsa1024Key;          // DNS:localhost on an RSA-1024 key
  std::string sha1Cert, sha1Key;                // DNS:localhost signed with SHA-1
  // DNS:*.example.test, which a client accepts for exactly one label in front.
  std::string wildcardCert, wildcardKey;
};

// The environment variable that names the run's set: a path that MakeRunCerts made.
inline constexpr char kRunCertsVariable[] = "TRELLAN_TEST_CERTS";

// The run's set when kRunCertsVariable names a whole one, else a set made for this process on
// first use. Never changes during the process. Aborts the process if OpenSSL cannot make them.
const TestCerts& Certs();

// Makes a new set into a directory beside `link` and then points `link`, a symbolic link, at
// it in one step, so that a process that resolved `link` before keeps a whole set; removes the
// sets beside it that are more than an hour old. Returns 0, or 1 after a line on standard
// error; aborts if OpenSSL cannot make them.
int MakeRunCerts(const std::string& link);

// Writes `text` to the file `name` in this process's own directory (TestCerts::dir) and
// returns its path.
std::string WriteTempFile(const std::string& name, const std::string& text);

// The whole content of a file, or empty.
std::string ReadTextFile(const std::string& path);

}  // namespace testkit
