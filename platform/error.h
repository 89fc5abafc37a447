#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace platform {

// One complete line of text, or no error. Passed on only with a prefix in front.
class [[nodiscard]] Error {
 public:
  Error() = default;  // no error
  static Error New(std::string text) {
    Error e;
    e.text_ = std::move(text);
    return e;
  }
  explicit operator bool() const { return text_.has_value(); }  // true: failed
  // The text of a failed error; only valid when the error is set.
  const std::string& text() const { return *text_; }
  Error Prefixed(std::string_view prefix) const { return New(std::string(prefix) + *text_); }

 private:
  std::optional<std::string> text_;
};

template <typename T>
using ErrorOr = std::expected<T, Error>;

inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

}  // namespace platform
