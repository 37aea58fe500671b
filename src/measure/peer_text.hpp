#pragma once

// Text that a peer controls (a Location, a status line, what libcurl quotes of
// an answer) on its way into a log line.

#include <cstddef>
#include <string>
#include <string_view>

namespace vemora::measure {

// Bytes of escaped text kept before the ellipsis.
inline constexpr std::size_t kPeerTextLimit = 300;

// `text` safe for one log line: printable ASCII stays as it is; a backslash
// becomes "\\", tab, CR and LF become "\t", "\r" and "\n", and every other byte
// "\xHH" (ESC is "\x1b"), so that nothing reaches a terminal or splits a line.
// Longer than `limit` bytes once escaped, it is cut there (never inside an
// escape) and "…" follows.
std::string PeerText(std::string_view text, std::size_t limit = kPeerTextLimit);

}  // namespace vemora::measure
