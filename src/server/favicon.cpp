#include "server/favicon.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

namespace vemora::server {
namespace {

constexpr int kSize = 32;
constexpr std::uint32_t kPixelBytes = kSize * kSize * 4;  // 4096
constexpr std::uint32_t kMaskBytes = kSize * 4;           // 1 bit a pixel, rows of 4 bytes
constexpr std::uint32_t kInfoHeaderBytes = 40;
constexpr std::uint32_t kImageBytes = kInfoHeaderBytes + kPixelBytes + kMaskBytes;  // 4264
constexpr std::uint32_t kImageOffset = 6 + 16;

void put16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>(v >> 8);
}

void put32(std::string& out, std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((v >> shift) & 0xFF);
}

// Opacity (0 to 1) of the picture at the pixel centre (x, y), y downwards: a ring,
// and inside it three bars rising left to right like a signal meter, each bar
// more opaque than the one before.
double coverage(double x, double y) {
  double dx = x - 16.0;
  double dy = y - 16.0;
  double r = std::sqrt(dx * dx + dy * dy);
  double alpha = 0.0;
  if (r >= 13.0 && r <= 15.5) alpha = 0.55;
  struct Bar {
    double left, top, opacity;
  };
  static constexpr std::array<Bar, 3> kBars = {
      {{9.0, 17.0, 0.6}, {14.0, 13.0, 0.8}, {19.0, 9.0, 1.0}}};
  for (const Bar& bar : kBars) {
    if (x >= bar.left && x < bar.left + 4.0 && y >= bar.top && y < 23.0) {
      alpha = std::max(alpha, bar.opacity);
    }
  }
  return alpha;
}

}  // namespace

favicon NewFavicon() {
  std::string out;
  out.reserve(kImageOffset + kImageBytes);
  // Header: reserved, type icon, one image.
  put16(out, 0);
  put16(out, 1);
  put16(out, 1);
  // Directory entry.
  out += static_cast<char>(kSize);
  out += static_cast<char>(kSize);
  out += '\0';  // no palette
  out += '\0';  // reserved
  put16(out, 1);
  put16(out, 32);
  put32(out, kImageBytes);
  put32(out, kImageOffset);
  // Bitmap information header; the height counts the image and its mask.
  put32(out, kInfoHeaderBytes);
  put32(out, kSize);
  put32(out, kSize * 2);
  put16(out, 1);
  put16(out, 32);
  put32(out, 0);  // no compression
  put32(out, kPixelBytes);
  put32(out, 8504);
  put32(out, 8504);
  put32(out, 0);
  put32(out, 0);
  // Pixels, bottom row first, blue-green-red-alpha.
  for (int row = kSize - 1; row >= 0; --row) {
    for (int col = 0; col < kSize; ++col) {
      double a = coverage(col + 0.5, row + 0.5);
      out += static_cast<char>(217);
      out += static_cast<char>(68);
      out += static_cast<char>(0);
      out += static_cast<char>(static_cast<unsigned char>(std::lround(a * 255.0)));
    }
  }
  // The AND mask is all zero: the alpha channel alone decides transparency.
  out.append(kMaskBytes, '\0');
  return favicon{std::move(out)};
}

void favicon::ServeHTTP(http::ResponseWriter& w, const http::Request& /*r*/) const {
  w.Headers().Set("Content-Type", "image/x-icon");
  // Write failures of the icon are ignored: the client is gone.
  if (w.Write(body)) return;
}

}  // namespace vemora::server
