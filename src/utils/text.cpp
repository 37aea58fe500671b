/*
 * Compares, trims and lowers text by fixed ASCII rules, whatever the locale.
 */
#include "utils/text.hpp"

#include <algorithm>

namespace vemora::utils {
namespace {

constexpr char lowerAscii(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr bool isSpace(char c) noexcept {
  return c == ' ' || c == '\t';
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) noexcept {
  // The sizes must match first, because this form of std::equal reads as many bytes from `b` as
  // `a` has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lowerAscii(x) == lowerAscii(y);
         });
}

std::string_view TrimSpace(std::string_view s) noexcept {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  // Still a view into the caller's text, which must outlive it.
  return s;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), lowerAscii);
  return out;
}

}  // namespace vemora::utils
