#pragma once

#include <string>

#include "platform/prom/negotiate.hpp"
#include "platform/prom/registry.hpp"
#include "utils/error.hpp"

namespace vemora::prom {

// Appends the families to `out` in `format`: the text format 0.0.4; each family as a
// varint-length-prefixed message; or each in the Protocol Buffers text or compact
// text form followed by a line feed.
Error Encode(std::string& out, const MetricFamilies& families, Format format);

// A gzip stream (header, deflate data at the default level, trailer) of `data`.
std::pair<std::string, Error> Gzip(std::string_view data);

}  // namespace vemora::prom
