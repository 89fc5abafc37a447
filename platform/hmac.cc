/*
 * Computes HMAC-SHA-256 sums through OpenSSL's EVP_MAC interface, from a key given as bytes, drawn
 * at random or read from a file. Random and FromFile hold the key in a Secret and end in New,
 * which sets it in an OpenSSL context; the Secret is wiped as they return. Of restarts that one
 * context for each sum, so calls on one object must not overlap. A failure during setup comes back
 * as an error, one in Of ends the process.
 */
#include "platform/hmac.h"

#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/os.h"

namespace platform {

namespace {

constexpr size_t kMinKey = 16;
constexpr size_t kMaxKey = 64 << 10;

// The first queued error names the cause; the rest are cleared so that a later failure does not
// report a stale one. A code without a text gives the fallback.
std::string opensslReason(const char* fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  return reason != nullptr ? reason : fallback;
}

// Bytes that are wiped when they go.
class Secret {
 public:
  explicit Secret(size_t size) : bytes_(size, '\0') {}
  // OPENSSL_cleanse is not optimised away, as a plain memset before a free may be. The size is
  // fixed at construction, so no outgrown buffer stays behind unwiped.
  ~Secret() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  char* data() { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }
  std::string_view view() const { return bytes_; }

 private:
  std::string bytes_;
};

}  // namespace

struct Hmac::State {
  EVP_MAC* mac = nullptr;
  EVP_MAC_CTX* ctx = nullptr;
  ~State() {
    EVP_MAC_CTX_free(ctx);  // wipes the key it holds
    EVP_MAC_free(mac);
  }
};

Hmac::Hmac(std::unique_ptr<State> state) : state_(std::move(state)) {}
Hmac::~Hmac() = default;

ErrorOr<std::unique_ptr<Hmac>> Hmac::New(std::string_view key) {
  if (key.empty()) return Fail(Error::New("the key is empty"));
  auto state = std::make_unique<State>();
  state->mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (state->mac == nullptr) return Fail(Error::New(opensslReason("no HMAC in OpenSSL")));
  state->ctx = EVP_MAC_CTX_new(state->mac);
  if (state->ctx == nullptr) return Fail(Error::New(opensslReason("cannot allocate memory")));
  // The parameter points at this array, which must therefore outlive EVP_MAC_init; the length 0
  // has OpenSSL measure the string.
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  if (EVP_MAC_init(state->ctx, reinterpret_cast<const unsigned char*>(key.data()), key.size(),
                   params) != 1) {
    return Fail(Error::New(opensslReason("HMAC-SHA-256 cannot be set up")));
  }
  return std::unique_ptr<Hmac>(new Hmac(std::move(state)));
}

ErrorOr<std::unique_ptr<Hmac>> Hmac::Random() {
  Secret key(32);
  if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), static_cast<int>(key.size())) != 1) {
    return Fail(Error::New(opensslReason("no random bytes")));
  }
  return New(key.view());
}

ErrorOr<Hmac::FromFileResult> Hmac::FromFile(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer, so that the regular-file
  // check below can refuse it.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return Fail(Error::New(OsErrorText(errno), ErrorKind::kCannotOpen));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st{};
  if (::fstat(fd, &st) != 0) return Fail(Error::New(OsErrorText(errno)));
  if (!S_ISREG(st.st_mode)) return Fail(Error::New("it is not a regular file"));
  if (st.st_size > static_cast<off_t>(kMaxKey)) return Fail(Error::New("it is larger than 64 KiB"));
  // One byte more than the limit, to see a file that grew past it while it was read.
  Secret buf(kMaxKey + 1);
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::New(OsErrorText(errno)));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > kMaxKey) return Fail(Error::New("it is larger than 64 KiB"));
  std::string_view key = buf.view().substr(0, got);
  // LF goes first, or the CR before it would not be last: 34 bytes ending in CR LF leave 32. The
  // minimum length is judged after this.
  if (key.ends_with('\n')) key.remove_suffix(1);
  if (key.ends_with('\r')) key.remove_suffix(1);
  if (key.empty()) return Fail(Error::New("it is empty"));
  if (key.size() < kMinKey)
    return Fail(Error::New("it holds fewer than 16 bytes (too easy to guess)"));
  ErrorOr<std::unique_ptr<Hmac>> hmac = New(key);
  if (!hmac) return Fail(hmac.error());
  // 044 is the read bit of group and others: 0600 gives 0, 0644 gives 044.
  return FromFileResult{.hmac = std::move(*hmac), .othersCanRead = (st.st_mode & 044) != 0};
}

Hmac::Sum Hmac::Of(std::string_view a, std::string_view b) {
  Sum out{};
  size_t len = 0;
  static constexpr unsigned char kZero = 0;
  // A null key starts again from the key already set, without deriving it anew.
  if (EVP_MAC_init(state_->ctx, nullptr, 0, nullptr) != 1 ||
      EVP_MAC_update(state_->ctx, reinterpret_cast<const unsigned char*>(a.data()), a.size()) !=
          1 ||
      EVP_MAC_update(state_->ctx, &kZero, 1) != 1 ||
      EVP_MAC_update(state_->ctx, reinterpret_cast<const unsigned char*>(b.data()), b.size()) !=
          1 ||
      EVP_MAC_final(state_->ctx, out.data(), &len, out.size()) != 1 || len != out.size()) {
    // HMAC over memory fails only when OpenSSL is broken; nothing derived from the key may come
    // out in the clear then.
    ERR_clear_error();
    abort();
  }
  return out;
}

Error ForbidCoreDumps() {
  // Zero for both the soft and the hard limit, so an unprivileged process cannot raise it again.
  struct rlimit none{};
  if (::setrlimit(RLIMIT_CORE, &none) != 0) return Error::New(OsErrorText(errno));
  // The size limit does not hold for cores piped to a handler program; clearing the dumpable flag
  // stops those too.
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return Error::New(OsErrorText(errno));
  return {};
}

}  // namespace platform
