/*
 * Makes X.509 certificates and keys with OpenSSL, writes them as PEM files and gives tests their
 * paths. The table kFiles ties fields of TestCerts to file names; building the paths and checking
 * that a set is whole both go by it. On first use Certs() takes the set named in the environment
 * if it is whole, else fills a directory of this process, and keeps the result until the process
 * ends. MakeRunCerts builds a shared set ahead of the tests and switches a symbolic link to it.
 */
#include "testing/certs.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace testkit {
namespace {

// Ends the process, so callers carry no error results and no test goes on with half a set.
[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "test certificates: %s failed\n", what);
  std::abort();
}

// Plain pointers with no destructor: a copy shares both objects, and makeAllIn frees them once at
// its end.
struct Made {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
};

// The context gives OpenSSL the subject and issuer certificates, from which values such as "hash"
// and "keyid" are computed. The subject's public key must therefore be set before this is called
// for "hash". X509_add_ext stores a copy, so the extension made here is freed.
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
  // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert, 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the serial within 127 bits, so as a DER integer it needs no extra
  // leading zero byte; a first byte of 0xff becomes 0x7f.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
  BN_free(bn);
  // Valid from one hour ago, which tolerates a clock that is a little behind, until three days
  // from now. A set kept longer than that no longer verifies.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3 * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("trellan tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  // The issuer name is copied, so the subject must be complete by now: a self-signed certificate
  // takes its own subject as issuer.
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer->cert) : name);
  X509_set_pubkey(cert, key);
  X509* issuerCert = issuer ? issuer->cert : cert;
  addExt(cert, issuerCert, NID_basic_constraints, isCa ? "critical,CA:TRUE" : "CA:FALSE");
  addExt(cert, issuerCert, NID_key_usage,
         isCa ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature,keyEncipherment");
  addExt(cert, issuerCert, NID_subject_key_identifier, "hash");
  // "keyid" copies the issuer's subject key identifier, which is there because the issuer came
  // from this same function.
  if (issuer) addExt(cert, issuerCert, NID_authority_key_identifier, "keyid");
  if (san != nullptr && san[0] != '\0') addExt(cert, issuerCert, NID_subject_alt_name, san);
  if (eku != nullptr) addExt(cert, issuerCert, NID_ext_key_usage, eku);
  // Signing comes last because the signature covers every field and extension set above; a later
  // change would invalidate it.
  if (X509_sign(cert, issuer ? issuer->key : key, digest) == 0) die("signing");
  // The key passed in is not copied, so whoever frees the Made frees the caller's key.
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
  // The data pointer leads into the BIO's own buffer, so the text is copied out before the BIO is
  // freed.
  std::string s(data, static_cast<size_t>(n));
  BIO_free(bio);
  return s;
}

// PKCS #8 when `traditional` is false, else PKCS #1 (RSA) or SEC 1 (EC).
std::string keyPem(EVP_PKEY* key, bool traditional) {
  BIO* bio = BIO_new(BIO_s_mem());
  // The null cipher and password arguments leave the key unencrypted in either form, so tests can
  // load it without a passphrase.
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

// Every file of a set, by the field that names it.
struct CertFile {
  std::string TestCerts::* field;
  const char* name;
};
// A new path field of TestCerts needs an entry here, or pathsIn leaves it empty and runSet does
// not look for its file. The field dir has none because it belongs to the process, not to the set;
// makeAll fills it.
const CertFile kFiles[] = {
    {&TestCerts::ca, "ca.pem"},
    {&TestCerts::otherCa, "other-ca.pem"},
    {&TestCerts::localhostCert, "localhost.pem"},
    {&TestCerts::localhostKey, "localhost.key"},
    {&TestCerts::ipCert, "ip.pem"},
    {&TestCerts::ipKey, "ip.key"},
    {&TestCerts::wrongCert, "wrong.pem"},
    {&TestCerts::wrongKey, "wrong.key"},
    {&TestCerts::clientCert, "client.pem"},
    {&TestCerts::clientKeySec1, "client-sec1.key"},
    {&TestCerts::clientKeyPkcs8, "client-pkcs8.key"},
    {&TestCerts::strangerClientCert, "client-stranger.pem"},
    {&TestCerts::strangerClientKey, "client-stranger.key"},
    {&TestCerts::rsaClientCert, "client-rsa.pem"},
    {&TestCerts::rsaClientKeyPkcs1, "client-rsa-pkcs1.key"},
    {&TestCerts::cnOnlyCert, "cn-only.pem"},
    {&TestCerts::cnOnlyKey, "cn-only.key"},
    {&TestCerts::cnIpSanCert, "cn-ip-san.pem"},
    {&TestCerts::cnIpSanKey, "cn-ip-san.key"},
    {&TestCerts::partialWildCert, "partial-wildcard.pem"},
    {&TestCerts::partialWildKey, "partial-wildcard.key"},
    {&TestCerts::wildcardCert, "wildcard.pem"},
    {&TestCerts::wildcardKey, "wildcard.key"},
    {&TestCerts::rsa1024Cert, "rsa1024.pem"},
    {&TestCerts::rsa1024Key, "rsa1024.key"},
    {&TestCerts::sha1Cert, "sha1.pem"},
    {&TestCerts::sha1Key, "sha1.key"},
};

// The paths of the set in `dir`.
TestCerts pathsIn(const std::string& dir) {
  TestCerts c;
  for (const CertFile& f : kFiles) c.*f.field = dir + "/" + f.name;
  return c;
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Closing first flushes the buffer, so the check below also catches a write that fails only at
  // that point, such as on a full disk.
  out.close();
  if (!out) die("writing a certificate file");
}

// Makes every certificate and key and writes them into `dir`, under the names of kFiles.
void makeAllIn(const std::string& dir) {
  TestCerts c = pathsIn(dir);
  // The two CAs come first because the other certificates are signed with their keys.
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
  // The server certificates from here on also come from the test CA and carry serverAuth, so a
  // client that refuses one does so for its name, key size or digest and not for its chain.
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

  writeFile(c.ca, certPem(ca.cert));
  writeFile(c.otherCa, certPem(other.cert));
  writeFile(c.localhostCert, certPem(localhost.cert));
  writeFile(c.localhostKey, keyPem(localhost.key, false));
  writeFile(c.ipCert, certPem(ip.cert));
  writeFile(c.ipKey, keyPem(ip.key, false));
  writeFile(c.wrongCert, certPem(wrong.cert));
  writeFile(c.wrongKey, keyPem(wrong.key, false));
  writeFile(c.clientCert, certPem(client.cert));
  // One key in two encodings: either file goes with clientCert.
  writeFile(c.clientKeySec1, keyPem(client.key, true));
  writeFile(c.clientKeyPkcs8, keyPem(client.key, false));
  writeFile(c.strangerClientCert, certPem(stranger.cert));
  writeFile(c.strangerClientKey, keyPem(stranger.key, false));
  writeFile(c.rsaClientCert, certPem(rsaClient.cert));
  writeFile(c.rsaClientKeyPkcs1, keyPem(rsa, true));
  writeFile(c.cnOnlyCert, certPem(cnOnly.cert));
  writeFile(c.cnOnlyKey, keyPem(cnOnly.key, false));
  writeFile(c.cnIpSanCert, certPem(cnIpSan.cert));
  writeFile(c.cnIpSanKey, keyPem(cnIpSan.key, false));
  writeFile(c.partialWildCert, certPem(partialWild.cert));
  writeFile(c.partialWildKey, keyPem(partialWild.key, false));
  writeFile(c.wildcardCert, certPem(wildcard.cert));
  writeFile(c.wildcardKey, keyPem(wildcard.key, false));
  writeFile(c.rsa1024Cert, certPem(weakKey.cert));
  writeFile(c.rsa1024Key, keyPem(weakKey.key, false));
  writeFile(c.sha1Cert, certPem(sha1.cert));
  writeFile(c.sha1Key, keyPem(sha1.key, false));

  // Each key belongs to exactly one Made. If two certificates shared a key, this loop would free
  // it twice.
  for (Made* m : {&ca, &other, &localhost, &ip, &wrong, &client, &stranger, &rsaClient, &cnOnly,
                  &cnIpSan, &partialWild, &wildcard, &weakKey, &sha1}) {
    X509_free(m->cert);
    EVP_PKEY_free(m->key);
  }
}

// This process's own directory: WriteTempFile's files, and the certificates when no set was
// made for the run. Removed when the process ends.
const std::string& ownDir() {
  struct Dir {
    std::string path;
    pid_t owner = getpid();  // a forked child that exits leaves it to its parent
    Dir() {
      // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
      // pointer to a literal.
      char tmpl[] = "/tmp/trellan-test-XXXXXX";
      if (mkdtemp(tmpl) == nullptr) die("mkdtemp");
      path = tmpl;
    }
    ~Dir() {
      if (getpid() != owner) return;
      // The overload with an error code does not report a failed removal by throwing, which in a
      // destructor would end the process.
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  };
  // Made on the first call and destroyed at normal exit, so a process that never asks for it
  // creates no directory.
  static const Dir dir;
  return dir.path;
}

// The set named by TRELLAN_TEST_CERTS, resolved once so that a set made meanwhile by another
// run does not mix with this one; empty when there is none or it is not whole.
std::string runSet() {
  const char* named = getenv(kRunCertsVariable);
  if (named == nullptr || named[0] == '\0') return "";
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::canonical(named, ec);
  if (ec) return "";
  // One missing file rejects the whole set. Certificates and keys from two sets would not match,
  // since each set has its own CA and keys.
  for (const CertFile& f : kFiles) {
    if (!std::filesystem::is_regular_file(dir / f.name, ec)) return "";
  }
  return dir.string();
}

TestCerts makeAll() {
  std::string dir = runSet();
  if (dir.empty()) {
    // A subdirectory keeps the set apart from files written by WriteTempFile, so a test may write
    // its own "ca.pem" without replacing the CA.
    dir = ownDir() + "/certs";
    if (mkdir(dir.c_str(), 0700) != 0) die("mkdir");
    makeAllIn(dir);
  }
  TestCerts c = pathsIn(dir);
  // Set even when the certificates come from the shared set, so that files written by tests stay
  // out of it.
  c.dir = ownDir();
  return c;
}

}  // namespace

const TestCerts& Certs() {
  // The static makes makeAll run once, also when several threads call at the same time.
  static const TestCerts certs = makeAll();
  return certs;
}

int MakeRunCerts(const std::string& link) {
  namespace fs = std::filesystem;
  // Made absolute so that a bare name such as "certs" still has a parent directory to create and
  // to scan below.
  fs::path at = fs::absolute(link);
  std::error_code ec;
  fs::create_directories(at.parent_path(), ec);
  if (ec) {
    std::fprintf(stderr, "test certificates: cannot make %s: %s\n", at.parent_path().c_str(),
                 ec.message().c_str());
    return 1;
  }
  // The set is built beside the link: for /b/certs it is /b/certs.AbC123, with a temporary link
  // /b/certs.AbC123.link. Staying in one directory lets the link's target be a bare name and keeps
  // the rename on one file system.
  std::string tmpl = at.string() + ".XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) die("mkdtemp");
  makeAllIn(tmpl);
  // Swapped in whole: a run that resolved the link before keeps the set it found.
  std::string next = tmpl + ".link";
  if (symlink(fs::path(tmpl).filename().c_str(), next.c_str()) != 0) die("symlink");
  // symlink() cannot replace an existing path, but rename() can, in one step, so readers find
  // either the old set or the new one.
  if (rename(next.c_str(), at.c_str()) != 0) die("rename");
  // Sets of earlier runs, once no run that may still read them can be going on.
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (const fs::directory_entry& e : fs::directory_iterator(at.parent_path(), ec)) {
    std::string name = e.path().filename().string();
    std::string prefix = at.filename().string() + ".";
    // With the link "certs", the prefix "certs." matches older sets but not the link itself. The
    // set just made and any symbolic link are passed over.
    if (name.rfind(prefix, 0) != 0 || e.path() == fs::path(tmpl) || e.is_symlink(ec)) continue;
    if (e.is_directory(ec) && e.last_write_time(ec) < old) fs::remove_all(e.path(), ec);
  }
  return 0;
}

// The name should be a plain file name, since no subdirectory is created. Writing the same name
// again replaces the earlier text.
std::string WriteTempFile(const std::string& name, const std::string& text) {
  std::string path = ownDir() + "/" + name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return path;
}

std::string ReadTextFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  // Copying from an empty or unopened file inserts nothing and only sets the fail bit of s, so
  // str() is then empty.
  s << in.rdbuf();
  return s.str();
}

}  // namespace testkit
