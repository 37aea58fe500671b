#include "utils/format_value.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <string_view>
#include <system_error>

namespace vemora::utils {

std::string FormatValue(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";

  // Shortest round-trip digits in scientific form: [-]d[.ddd]e[+-]XX.
  std::array<char, 64> sci;  // written by to_chars before use
  auto [end, ec] =
      std::to_chars(sci.data(), sci.data() + sci.size(), value, std::chars_format::scientific);
  if (ec != std::errc()) return "NaN";  // cannot happen with 64 bytes
  std::string_view s(sci.data(), static_cast<std::size_t>(end - sci.data()));
  auto e = s.find('e');
  int exponent = 0;
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exponent);

  if (exponent < -4 || exponent >= 6) {
    // to_chars writes at least two exponent digits already ("1e-05", "1.5e+06").
    return std::string(s);
  }
  std::array<char, 400> fixed;
  auto [fend, fec] =
      std::to_chars(fixed.data(), fixed.data() + fixed.size(), value, std::chars_format::fixed);
  if (fec != std::errc()) return std::string(s);
  return {fixed.data(), fend};
}

}  // namespace vemora::utils
