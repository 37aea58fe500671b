#pragma once

#include <cstddef>
#include <string>
#include <utility>

#include "utils/error.hpp"

namespace vemora::utils {

// True when the file's metadata can be looked up at `path`, following symbolic
// links. Any failure (missing, unsearchable directory, dangling link, empty path)
// answers false.
bool FileExists(const std::string& path);

// The whole content of the file, at most `maxBytes` of it: a larger file, or a
// device or pipe that never ends, is an error ("read /dev/zero: file too large
// (more than 4194304 bytes)"), found after reading at most maxBytes + 1 bytes.
// Other errors read like "open /x: permission denied" or "read /etc: is a
// directory": the operation, the path and the system's cause.
std::pair<std::string, Error> ReadFile(const std::string& path, std::size_t maxBytes);

}  // namespace vemora::utils
