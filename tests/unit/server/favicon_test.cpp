/*
 * Checks the favicon that NewFavicon builds in memory, byte by byte, and that it is served
 * unchanged. The body is read as an icon directory of 22 bytes, a bitmap header of 40, the 32-bit
 * pixels and a one-bit mask, in that order.
 */
#include "server/favicon.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>

#include "support/response_recorder.hpp"

namespace vemora::server {
namespace {

// Reads a little-endian number by starting at its last byte: A8 10 gives 0x10, then 0x10A8, which
// is 4264. The cast keeps bytes above 0x7F from turning negative.
std::uint32_t le(const std::string& b, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) {
    v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
  }
  return v;
}

TEST(FaviconTest, IcoLayout) {
  const std::string b = NewFavicon().body;
  // Fatal, because the reads below index the string without a bounds check.
  ASSERT_EQ(b.size(), 4286U);
  // Header: reserved, icon, one image.
  EXPECT_EQ(le(b, 0, 2), 0U);
  EXPECT_EQ(le(b, 2, 2), 1U);
  EXPECT_EQ(le(b, 4, 2), 1U);
  // Directory entry.
  EXPECT_EQ(le(b, 6, 1), 32U);
  EXPECT_EQ(le(b, 7, 1), 32U);
  EXPECT_EQ(le(b, 8, 1), 0U);
  EXPECT_EQ(le(b, 9, 1), 0U);
  EXPECT_EQ(le(b, 10, 2), 1U);
  EXPECT_EQ(le(b, 12, 2), 32U);
  // Image size without the directory: 40 + 4096 + 128.
  EXPECT_EQ(le(b, 14, 4), 4264U);
  EXPECT_EQ(le(b, 18, 4), 22U);
  // Bitmap information header.
  EXPECT_EQ(le(b, 22, 4), 40U);
  EXPECT_EQ(le(b, 26, 4), 32U);
  // Twice the visible height, as the format counts the mask rows too.
  EXPECT_EQ(le(b, 30, 4), 64U);
  EXPECT_EQ(le(b, 34, 2), 1U);
  EXPECT_EQ(le(b, 36, 2), 32U);
  EXPECT_EQ(le(b, 38, 4), 0U);
  EXPECT_EQ(le(b, 42, 4), 4096U);
  EXPECT_EQ(le(b, 46, 4), 8504U);
  EXPECT_EQ(le(b, 50, 4), 8504U);
  EXPECT_EQ(le(b, 54, 4), 0U);
  EXPECT_EQ(le(b, 58, 4), 0U);
  EXPECT_EQ(22U + 40U + 4096U + 128U, b.size());
}

TEST(FaviconTest, OneBlueInVaryingOpacityOnTransparentGround) {
  const std::string b = NewFavicon().body;
  std::set<int> alphas;
  int transparent = 0;
  // Pixels start at 22 + 40 and take four bytes each: blue, green, red, alpha.
  for (std::size_t p = 62; p < 62 + 4096; p += 4) {
    int alpha = static_cast<unsigned char>(b[p + 3]);
    alphas.insert(alpha);
    if (alpha == 0) {
      ++transparent;
      continue;
    }
    EXPECT_EQ(static_cast<unsigned char>(b[p]), 217);     // blue
    EXPECT_EQ(static_cast<unsigned char>(b[p + 1]), 68);  // green
    EXPECT_EQ(static_cast<unsigned char>(b[p + 2]), 0);   // red
  }
  EXPECT_GT(transparent, 1024 / 3);  // the ground
  EXPECT_GE(alphas.size(), 3U);      // shapes of different opacity
  // The mask stays zero, so transparency comes from alpha alone.
  for (std::size_t p = 62 + 4096; p < b.size(); ++p) EXPECT_EQ(b[p], '\0');
}

TEST(FaviconTest, Serves) {
  favicon icon = NewFavicon();
  testing::ResponseRecorder w;
  icon.ServeHTTP(w, testing::MakeRequest("GET", "/favicon.ico"));
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.headers.Get("Content-Type"), "image/x-icon");
  EXPECT_EQ(w.body, icon.body);
}

}  // namespace
}  // namespace vemora::server
