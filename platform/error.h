#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace platform {

// What kind of failure an error is, for the callers that act differently on some of them. Most
// failures are kFailed: their text is all there is to say.
enum class ErrorKind {
  kFailed,        // anything else
  kTimeout,       // a deadline passed ("i/o timeout")
  kStopped,       // a stop signal came while waiting ("interrupted")
  kEndOfStream,   // the peer ended the stream in an orderly way ("end of stream")
  kCannotOpen,    // a file could not be opened, as opposed to read
  kTlsAlert,      // the TLS peer ended the session with a fatal alert (platform::PeerAlert)
  kTlsHandshake,  // an accepted TLS session failed its handshake (platform::TlsHandshakeReason)
};

// One complete line of text and its kind, or no error. Passed on only with a prefix in front,
// which keeps the kind.
class [[nodiscard]] Error {
 public:
  Error() = default;  // no error
  static Error New(std::string text, ErrorKind kind = ErrorKind::kFailed) {
    Error e;
    e.text_ = std::move(text);
    e.kind_ = kind;
    return e;
  }
  explicit operator bool() const { return text_.has_value(); }  // true: failed
  // The text of a failed error; only valid when the error is set.
  const std::string& text() const { return *text_; }
  // kFailed for no error as well; use Is to ask about a kind.
  ErrorKind kind() const { return kind_; }
  // Whether this is a failure of kind `k`.
  bool Is(ErrorKind k) const { return text_.has_value() && kind_ == k; }
  Error Prefixed(std::string_view prefix) const { return New(std::string(prefix) + *text_, kind_); }

 private:
  std::optional<std::string> text_;
  ErrorKind kind_ = ErrorKind::kFailed;
};

// A value, or the error that stopped it being made. The one other shape an error takes.
template <typename T>
using ErrorOr = std::expected<T, Error>;

inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

}  // namespace platform
