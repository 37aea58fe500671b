#include "utils/format_value.hpp"

#include <charconv>
#include <cmath>
#include <string_view>
#include <system_error>

namespace vemora::utils {

std::string FormatValue(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";

  // Shortest round-trip digits in scientific form: [-]d[.ddd]e[+-]XX.
  char sci[64];
  auto [end, ec] = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
  if (ec != std::errc()) return "NaN";  // cannot happen with 64 bytes
  std::string_view s(sci, static_cast<std::size_t>(end - sci));
  auto e = s.find('e');
  int exponent = 0;
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exponent);

  if (exponent < -4 || exponent >= 6) {
    // to_chars writes at least two exponent digits already ("1e-05", "1.5e+06").
    return std::string(s);
  }
  char fixed[400];
  auto [fend, fec] = std::to_chars(fixed, fixed + sizeof fixed, value, std::chars_format::fixed);
  if (fec != std::errc()) return std::string(s);
  return std::string(fixed, fend);
}

}  // namespace vemora::utils
