#pragma once

#include <string_view>

namespace vemora {

// The build's version, from the project version. In the ground layer so that the
// measurement client can name it in its User-Agent without reaching up to the wiring.
extern const std::string_view Version;

}  // namespace vemora
