#pragma once

// Keyed hashing: HMAC-SHA-256 under a secret key read from a file or made at random. The key
// lives only inside the object (and OpenSSL's state of it); it is never returned, printed or
// written, and its bytes are wiped when they are no longer needed.

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace platform {

// HMAC-SHA-256 under one key. Not copyable; one caller at a time.
class Hmac {
 public:
  static constexpr size_t kSize = 32;  // bytes of one result
  using Sum = std::array<unsigned char, kSize>;

  // A key of the given bytes (at least one). Errors: OpenSSL's text.
  static ErrorOr<std::unique_ptr<Hmac>> New(std::string_view key);
  // A key of 32 bytes from OpenSSL's random generator. Errors: OpenSSL's text.
  static ErrorOr<std::unique_ptr<Hmac>> Random();

  // A key read from a file: the file's bytes less one line end at its end (LF or CR LF), so
  // a key written by `openssl rand -hex 32 > FILE` and one of raw bytes both serve. Errors
  // (the path in none, the key's bytes in none): the system's text when it cannot be read,
  // "it is not a regular file", "it is empty", "it holds fewer than 16 bytes (too easy to
  // guess)", "it is larger than 64 KiB". `othersCanRead` says whether the file's mode lets
  // its group or others read it.
  struct FromFileResult {
    std::unique_ptr<Hmac> hmac;
    bool othersCanRead = false;
  };
  static ErrorOr<FromFileResult> FromFile(const std::string& path);

  ~Hmac();
  Hmac(const Hmac&) = delete;
  Hmac& operator=(const Hmac&) = delete;

  // The HMAC of `a`, a zero byte, then `b`: a label and a value, so that values under
  // different labels never give the same sum.
  Sum Of(std::string_view a, std::string_view b);

 private:
  struct State;
  explicit Hmac(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Keeps the process from writing a core file (and from being traced by other processes of the
// same user), so that a secret it holds in memory never ends up on disk. Errors: the system's
// text.
Error ForbidCoreDumps();

}  // namespace platform
