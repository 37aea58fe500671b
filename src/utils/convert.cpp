/*
 * Turns option text into numbers, durations and byte counts, and quotes text for messages. The
 * parsers throw nothing of their own for bad input: they return nullopt and put a message in
 * `error`, which success leaves untouched. ParseDuration walks a view that the take helpers
 * shorten from the front, so each helper starts where the one before it stopped. A duration is
 * summed as an unsigned magnitude and gets its sign last.
 */
#include "utils/convert.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace vemora::utils {

std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // The unsigned copy matters here: as a signed char, a UTF-8 byte would be negative and
        // pass for a control character. Bytes from 0x80 up go out unchanged, while 0x1b becomes
        // \x1b.
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

bool IsDecimalFloat(std::string_view text) {
  std::size_t i = 0;
  const auto digits = [&] {
    std::size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    return i - start;
  };
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  std::size_t mantissa = digits();
  if (i < text.size() && text[i] == '.') {
    ++i;
    mantissa += digits();
  }
  // Digits on both sides of the point count together, so "5." and ".5" pass and "." fails.
  if (mantissa == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == text.size();
}

std::optional<std::int64_t> ParseInteger(std::string_view text, std::string& error) {
  if (!IsDecimalFloat(text)) {
    error = fmt::format("parsing {}: invalid syntax", Quote(text));
    return std::nullopt;
  }
  // The syntax check leaves nothing strtod could read differently (no locale
  // dependent forms, no inf/nan/hex).
  std::string copy(text);
  errno = 0;
  double value = std::strtod(copy.c_str(), nullptr);
  // ERANGE also reports underflow, hence the test for infinity: "1e400" is an error, but "1e-400"
  // goes on and truncates to 0.
  if (errno == ERANGE && std::isinf(value)) {
    error = fmt::format("parsing {}: value out of range", Quote(text));
    return std::nullopt;
  }
  constexpr double kTwo63 = 9223372036854775808.0;
  // Casting a double outside the int64 range is undefined, so the bounds come first. 2^63 is exact
  // as a double and already one too large, hence >=; -2^63 itself still fits.
  if (value >= kTwo63) return std::numeric_limits<std::int64_t>::max();
  if (value < -kTwo63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

namespace {

// The magnitude of the lowest int64, one more than the highest. ParseDuration admits it for
// negative durations only.
constexpr std::uint64_t kMaxMagnitude = std::uint64_t{1} << 63;

std::optional<std::uint64_t> unitOf(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1000;
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000;
  if (u == "m") return std::uint64_t{60} * 1000000000;
  if (u == "h") return std::uint64_t{3600} * 1000000000;
  return std::nullopt;
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

std::nullopt_t invalidDuration(std::string_view text, std::string& error) {
  error = fmt::format("invalid duration {}", Quote(text));
  return std::nullopt;
}

// Takes the leading digits of `s` into `whole`; false when the count itself passes
// 2^63. `any` tells whether there were digits.
bool takeWhole(std::string_view& s, std::uint64_t& whole, bool& any) {
  std::size_t i = 0;
  for (; i < s.size() && isDigit(s[i]); ++i) {
    // With `whole` at most 2^63 / 10, the next step stays far below 2^64, so the check after it
    // sees a true value, not a wrapped one.
    if (whole > kMaxMagnitude / 10) return false;
    whole = whole * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (whole > kMaxMagnitude) return false;
  }
  any = i > 0;
  s.remove_prefix(i);
  return true;
}

// Takes a '.' and the digits after it, when `s` starts with one, into `fraction`
// with `scale` = 10^(digits kept): digits beyond what 63 bits hold are ignored.
// Returns whether there were digits after the '.'.
bool takeFraction(std::string_view& s, std::uint64_t& fraction, double& scale) {
  if (s.empty() || s[0] != '.') return false;
  s.remove_prefix(1);
  std::size_t j = 0;
  bool overflow = false;
  for (; j < s.size() && isDigit(s[j]); ++j) {
    // Surplus digits are still walked over, so that the unit starts at the right place; `fraction`
    // and `scale` stay in step because both stop growing.
    if (overflow) continue;
    if (fraction > (kMaxMagnitude - 1) / 10) {
      overflow = true;
      continue;
    }
    std::uint64_t next = fraction * 10 + static_cast<std::uint64_t>(s[j] - '0');
    if (next > kMaxMagnitude) {
      overflow = true;
      continue;
    }
    fraction = next;
    scale *= 10;
  }
  s.remove_prefix(j);
  return j > 0;
}

// Takes the unit text: everything up to the next digit or '.'.
std::string_view takeUnit(std::string_view& s) {
  std::size_t k = 0;
  while (k < s.size() && s[k] != '.' && !isDigit(s[k])) ++k;
  std::string_view unit = s.substr(0, k);
  s.remove_prefix(k);
  return unit;
}

// Takes one number[.fraction]unit term from the front of `s` and returns its
// nanoseconds; nullopt with `error` set (quoting the whole `text`) when the term is
// malformed or passes 2^63.
std::optional<std::uint64_t> takeTerm(std::string_view& s, std::string_view text,
                                      std::string& error) {
  // The caller guarantees that `s` is not empty. Only a first term can fail here, as in "ms" or
  // "--1s": takeUnit stops at a digit, a '.' or the end, so "1h-5m" fails later with the unknown
  // unit "h-".
  if (!(s[0] == '.' || isDigit(s[0]))) return invalidDuration(text, error);
  std::uint64_t whole = 0;
  bool pre = false;
  if (!takeWhole(s, whole, pre)) return invalidDuration(text, error);
  std::uint64_t fraction = 0;
  double scale = 1;
  bool post = takeFraction(s, fraction, scale);
  if (!pre && !post) return invalidDuration(text, error);
  std::string_view unitText = takeUnit(s);
  if (unitText.empty()) {
    error = fmt::format("missing unit in duration {}", Quote(text));
    return std::nullopt;
  }
  auto unit = unitOf(unitText);
  if (!unit) {
    error = fmt::format("unknown unit {} in duration {}", Quote(unitText), Quote(text));
    return std::nullopt;
  }
  // Dividing first keeps the product from wrapping: 2562047h passes, 2562048h does not.
  if (whole > kMaxMagnitude / *unit) return invalidDuration(text, error);
  whole *= *unit;
  if (fraction > 0) {
    // For "1.5h", `fraction` is 5 and `scale` 10, so half of 3600000000000 is added to the whole
    // hour. The addition is less than about one unit and cannot wrap.
    whole += static_cast<std::uint64_t>(static_cast<double>(fraction) *
                                        (static_cast<double>(*unit) / scale));
    if (whole > kMaxMagnitude) return invalidDuration(text, error);
  }
  return whole;
}

}  // namespace

std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view text, std::string& error) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Tested after the sign is gone, so "-0" and "+0" pass too; "00" does not match and fails for
  // want of a unit.
  if (s == "0") return std::chrono::nanoseconds{0};
  if (s.empty()) return invalidDuration(text, error);
  std::uint64_t total = 0;
  while (!s.empty()) {
    auto term = takeTerm(s, text, error);
    if (!term) return std::nullopt;
    total += *term;
    if (total > kMaxMagnitude) return invalidDuration(text, error);
  }
  if (negative) {
    // 2^63 has no positive int64 to negate, so the minimum is returned directly.
    if (total == kMaxMagnitude)
      return std::chrono::nanoseconds{std::numeric_limits<std::int64_t>::min()};
    return std::chrono::nanoseconds{-static_cast<std::int64_t>(total)};
  }
  if (total > kMaxMagnitude - 1) return invalidDuration(text, error);
  return std::chrono::nanoseconds{static_cast<std::int64_t>(total)};
}

namespace {

// Matching is exact, case included: "kb" and "K" are unknown, and no unit means bytes.
std::optional<std::uint64_t> byteUnitOf(std::string_view u) {
  constexpr std::uint64_t kK = 1000;
  constexpr std::uint64_t kKi = 1024;
  if (u.empty() || u == "B") return 1;
  if (u == "kB" || u == "KB") return kK;
  if (u == "MB") return kK * kK;
  if (u == "GB") return kK * kK * kK;
  if (u == "TB") return kK * kK * kK * kK;
  if (u == "KiB") return kKi;
  if (u == "MiB") return kKi * kKi;
  if (u == "GiB") return kKi * kKi * kKi;
  if (u == "TiB") return kKi * kKi * kKi * kKi;
  return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> ParseByteSize(std::string_view text, std::string& error) {
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  std::string_view unit = text.substr(digits);
  // Just one space is dropped: "5 MB" works, while a second space would stay in the unit and match
  // nothing.
  if (!unit.empty() && unit.front() == ' ') unit.remove_prefix(1);
  const std::optional<std::uint64_t> scale = byteUnitOf(unit);
  if (digits == 0 || !scale) {
    error = fmt::format("invalid size {}: want a whole number of bytes, e.g. 500MB or 2GiB",
                        Quote(text));
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (char c : text.substr(0, digits)) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Rearranged from value * 10 + digit > max, which could itself wrap.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      error = fmt::format("invalid size {}: too large", Quote(text));
      return std::nullopt;
    }
    value = value * 10 + digit;
  }
  // The same guard for the unit: 16777215TiB fits, 16777216TiB would be exactly 2^64.
  if (value > std::numeric_limits<std::uint64_t>::max() / *scale) {
    error = fmt::format("invalid size {}: too large", Quote(text));
    return std::nullopt;
  }
  return value * *scale;
}

}  // namespace vemora::utils
