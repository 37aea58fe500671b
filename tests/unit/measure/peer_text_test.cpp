/*
 * Checks the escaping and shortening of text. Bytes outside printable ASCII become visible
 * escapes, and output over the limit ends in an ellipsis.
 */
#include "measure/peer_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vemora::measure {
namespace {

TEST(MeasurePeerText, ControlBytesAreEscapedAndOrdinaryTextStays) {
  struct Case {
    std::string in;
    std::string out;
  };
  // A backslash is doubled so that literal text cannot be mistaken for an escape. The row with a
  // NUL passes its length, 8, because a plain literal would end at the NUL.
  const std::vector<Case> cases = {
      {"https://r1.test/a?b=c&d=%20#f", "https://r1.test/a?b=c&d=%20#f"},
      {"", ""},
      {"https://r1.test/a\rX-Injected: 1", "https://r1.test/a\\rX-Injected: 1"},
      {"line\nbreak\ttab", "line\\nbreak\\ttab"},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"del\x7f", "del\\x7f"},
      {"back\\slash", "back\\\\slash"},
      {"caf\xc3\xa9 \xc2\x9b", "caf\\xc3\\xa9 \\xc2\\x9b"},
  };
  for (const Case& c : cases) EXPECT_EQ(PeerText(c.in), c.out) << c.in;
}

TEST(MeasurePeerText, LongTextIsCutWithAnEllipsisNeverInsideAnEscape) {
  // The ellipsis is three bytes in UTF-8 and comes on top of the limit.
  const std::string ellipsis = "\xe2\x80\xa6";
  EXPECT_EQ(PeerText(std::string(kPeerTextLimit, 'a')), std::string(kPeerTextLimit, 'a'));
  EXPECT_EQ(PeerText(std::string(kPeerTextLimit + 1, 'a')),
            std::string(kPeerTextLimit, 'a') + ellipsis);
  const std::string huge = PeerText(std::string(90'000, 'x'));
  EXPECT_EQ(huge.size(), kPeerTextLimit + ellipsis.size());
  // An escape that would cross the limit is left out whole.
  EXPECT_EQ(PeerText("abcd\x1b", 6), "abcd" + ellipsis);
  // The limit counts output bytes: four letters plus the four of \x1b fill 8 exactly, but do not
  // fit in 6.
  EXPECT_EQ(PeerText("abcd\x1b", 8), "abcd\\x1b");
  EXPECT_EQ(PeerText("ab\r", 3), "ab" + ellipsis);
}

}  // namespace
}  // namespace vemora::measure
