#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>

namespace vemora {

// An error value in the service's convention: operations that can fail return one,
// and an empty (default-constructed) value means success. `Message` is the text that
// log lines and the final standard-error line print.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)), failed_(true) {}

  explicit operator bool() const noexcept { return failed_; }
  [[nodiscard]] const std::string& Message() const noexcept { return message_; }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string message_;
  bool failed_ = false;
};

// Builds an error from a fmt format, e.g. Errorf("invalid test duration with server {}", url).
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace vemora

// "{}" of an error prints its message, as "%v" does for error values.
template <>
struct fmt::formatter<vemora::Error> : fmt::formatter<std::string_view> {
  template <typename Context>
  auto format(const vemora::Error& err, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(err.Message(), ctx);
  }
};
