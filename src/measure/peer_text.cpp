#include "measure/peer_text.hpp"

#include <algorithm>
#include <array>

namespace vemora::measure {

namespace {

// The escaped form of one byte, or an empty view when it stays as it is.
std::string_view escapeOf(unsigned char c, std::array<char, 4>& buf) {
  switch (c) {
    case '\\':
      return "\\\\";
    case '\t':
      return "\\t";
    case '\r':
      return "\\r";
    case '\n':
      return "\\n";
    default:
      break;
  }
  if (c >= 0x20 && c < 0x7f) return {};
  constexpr std::string_view kHex = "0123456789abcdef";
  buf = {'\\', 'x', kHex[c >> 4U], kHex[c & 0xfU]};
  return {buf.data(), buf.size()};
}

}  // namespace

std::string PeerText(std::string_view text, std::size_t limit) {
  std::string out;
  out.reserve(std::min(text.size(), limit) + 3);
  std::array<char, 4> buf{};
  for (const char ch : text) {
    const std::string_view escaped = escapeOf(static_cast<unsigned char>(ch), buf);
    const std::size_t size = escaped.empty() ? 1 : escaped.size();
    if (out.size() + size > limit) {
      out += "\xe2\x80\xa6";  // U+2026 HORIZONTAL ELLIPSIS
      return out;
    }
    if (escaped.empty()) {
      out += ch;
    } else {
      out += escaped;
    }
  }
  return out;
}

}  // namespace vemora::measure
