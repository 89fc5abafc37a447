#include "testing/certs.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace trellan::test {
namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "test certificates: %s failed\n", what);
  std::abort();
}

struct Made {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
};

void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) die("an extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `cn` with the given subjectAltName (may be empty), signed by `issuer`
// (itself when null).
Made makeCert(const char* cn, EVP_PKEY* key, const Made* issuer, bool isCa, const char* san,
              const char* eku, const EVP_MD* digest = EVP_sha256()) {
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3 * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("trellan tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer->cert) : name);
  X509_set_pubkey(cert, key);
  X509* issuerCert = issuer ? issuer->cert : cert;
  addExt(cert, issuerCert, NID_basic_constraints, isCa ? "critical,CA:TRUE" : "CA:FALSE");
  addExt(cert, issuerCert, NID_key_usage,
         isCa ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature,keyEncipherment");
  addExt(cert, issuerCert, NID_subject_key_identifier, "hash");
  if (issuer) addExt(cert, issuerCert, NID_authority_key_identifier, "keyid");
  if (san != nullptr && san[0] != '\0') addExt(cert, issuerCert, NID_subject_alt_name, san);
  if (eku != nullptr) addExt(cert, issuerCert, NID_ext_key_usage, eku);
  if (X509_sign(cert, issuer ? issuer->key : key, digest) == 0) die("signing");
  return Made{key, cert};
}

EVP_PKEY* ecKey() {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  if (k == nullptr) die("EC key generation");
  return k;
}

std::string certPem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string s(data, static_cast<size_t>(n));
  BIO_free(bio);
  return s;
}

// PKCS #8 when `traditional` is false, else PKCS #1 (RSA) or SEC 1 (EC).
std::string keyPem(EVP_PKEY* key, bool traditional) {
  BIO* bio = BIO_new(BIO_s_mem());
  int ok = traditional ? PEM_write_bio_PrivateKey_traditional(bio, key, nullptr, nullptr, 0,
                                                              nullptr, nullptr)
                       : PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  if (ok != 1) die("writing a key");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string s(data, static_cast<size_t>(n));
  BIO_free(bio);
  return s;
}

std::string& certDir() {
  static std::string dir;
  return dir;
}

struct DirRemover {
  ~DirRemover() {
    if (!certDir().empty()) {
      std::error_code ec;
      std::filesystem::remove_all(certDir(), ec);
    }
  }
};

TestCerts makeAll() {
  char tmpl[] = "/tmp/trellan-certs-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) die("mkdtemp");
  certDir() = tmpl;
  static DirRemover remover;
  (void)remover;

  TestCerts c;
  c.dir = tmpl;
  Made ca = makeCert("trellan test CA", ecKey(), nullptr, true, nullptr, nullptr);
  Made other = makeCert("unrelated CA", ecKey(), nullptr, true, nullptr, nullptr);
  Made localhost = makeCert("localhost", ecKey(), &ca, false, "DNS:localhost", "serverAuth");
  Made ip = makeCert("127.0.0.1", ecKey(), &ca, false, "IP:127.0.0.1", "serverAuth");
  Made wrong = makeCert("wrong.example", ecKey(), &ca, false, "DNS:wrong.example", "serverAuth");
  Made client = makeCert("trellan client", ecKey(), &ca, false, nullptr, "clientAuth");
  Made stranger = makeCert("stranger client", ecKey(), &other, false, nullptr, "clientAuth");
  EVP_PKEY* rsa = EVP_RSA_gen(2048);
  if (rsa == nullptr) die("RSA key generation");
  Made rsaClient = makeCert("trellan rsa client", rsa, &ca, false, nullptr, "clientAuth");
  Made cnOnly = makeCert("localhost", ecKey(), &ca, false, nullptr, "serverAuth");
  Made cnIpSan = makeCert("localhost", ecKey(), &ca, false, "IP:127.0.0.1", "serverAuth");
  Made partialWild =
      makeCert("l*.example.test", ecKey(), &ca, false, "DNS:l*.example.test", "serverAuth");
  Made wildcard =
      makeCert("*.example.test", ecKey(), &ca, false, "DNS:*.example.test", "serverAuth");
  EVP_PKEY* rsa1024 = EVP_RSA_gen(1024);
  if (rsa1024 == nullptr) die("RSA key generation");
  Made weakKey = makeCert("localhost", rsa1024, &ca, false, "DNS:localhost", "serverAuth");
  Made sha1 = makeCert("localhost", ecKey(), &ca, false, "DNS:localhost", "serverAuth", EVP_sha1());

  c.ca = WriteTempFile("ca.pem", certPem(ca.cert));
  c.otherCa = WriteTempFile("other-ca.pem", certPem(other.cert));
  c.localhostCert = WriteTempFile("localhost.pem", certPem(localhost.cert));
  c.localhostKey = WriteTempFile("localhost.key", keyPem(localhost.key, false));
  c.ipCert = WriteTempFile("ip.pem", certPem(ip.cert));
  c.ipKey = WriteTempFile("ip.key", keyPem(ip.key, false));
  c.wrongCert = WriteTempFile("wrong.pem", certPem(wrong.cert));
  c.wrongKey = WriteTempFile("wrong.key", keyPem(wrong.key, false));
  c.clientCert = WriteTempFile("client.pem", certPem(client.cert));
  c.clientKeySec1 = WriteTempFile("client-sec1.key", keyPem(client.key, true));
  c.clientKeyPkcs8 = WriteTempFile("client-pkcs8.key", keyPem(client.key, false));
  c.strangerClientCert = WriteTempFile("client-stranger.pem", certPem(stranger.cert));
  c.strangerClientKey = WriteTempFile("client-stranger.key", keyPem(stranger.key, false));
  c.rsaClientCert = WriteTempFile("client-rsa.pem", certPem(rsaClient.cert));
  c.rsaClientKeyPkcs1 = WriteTempFile("client-rsa-pkcs1.key", keyPem(rsa, true));

  c.cnOnlyCert = WriteTempFile("cn-only.pem", certPem(cnOnly.cert));
  c.cnOnlyKey = WriteTempFile("cn-only.key", keyPem(cnOnly.key, false));
  c.cnIpSanCert = WriteTempFile("cn-ip-san.pem", certPem(cnIpSan.cert));
  c.cnIpSanKey = WriteTempFile("cn-ip-san.key", keyPem(cnIpSan.key, false));
  c.partialWildCert = WriteTempFile("partial-wildcard.pem", certPem(partialWild.cert));
  c.partialWildKey = WriteTempFile("partial-wildcard.key", keyPem(partialWild.key, false));
  c.wildcardCert = WriteTempFile("wildcard.pem", certPem(wildcard.cert));
  c.wildcardKey = WriteTempFile("wildcard.key", keyPem(wildcard.key, false));
  c.rsa1024Cert = WriteTempFile("rsa1024.pem", certPem(weakKey.cert));
  c.rsa1024Key = WriteTempFile("rsa1024.key", keyPem(weakKey.key, false));
  c.sha1Cert = WriteTempFile("sha1.pem", certPem(sha1.cert));
  c.sha1Key = WriteTempFile("sha1.key", keyPem(sha1.key, false));

  for (Made* m : {&ca, &other, &localhost, &ip, &wrong, &client, &stranger, &rsaClient, &cnOnly,
                  &cnIpSan, &partialWild, &wildcard, &weakKey, &sha1}) {
    X509_free(m->cert);
    EVP_PKEY_free(m->key);
  }
  return c;
}

}  // namespace

const TestCerts& Certs() {
  static const TestCerts certs = makeAll();
  return certs;
}

std::string WriteTempFile(const std::string& name, const std::string& text) {
  if (certDir().empty()) (void)Certs();
  std::string path = certDir() + "/" + name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return path;
}

std::string ReadTextFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace trellan::test
