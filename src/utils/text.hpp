#pragma once

// Small ASCII text helpers shared by every layer: HTTP field names and values,
// media types and codings are compared and trimmed the same way everywhere.

#include <string>
#include <string_view>

namespace vemora::utils {

// True when `a` and `b` are equal ignoring ASCII case.
bool EqualFold(std::string_view a, std::string_view b) noexcept;

// `s` without leading and trailing spaces and horizontal tabs (HTTP's optional
// white space).
std::string_view TrimSpace(std::string_view s) noexcept;

// `s` with ASCII letters in lower case; other bytes as they are.
std::string ToLower(std::string_view s);

}  // namespace vemora::utils
