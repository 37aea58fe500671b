#pragma once

#include <string>
#include <utility>

#include "utils/error.hpp"

namespace vemora::utils {

// True when the file's metadata can be looked up at `path`, following symbolic
// links. Any failure (missing, unsearchable directory, dangling link, empty path)
// answers false.
bool FileExists(const std::string& path);

// The whole content of the file. Errors read like "open /x: permission denied" or
// "read /etc: is a directory": the operation, the path and the system's cause.
std::pair<std::string, Error> ReadFile(const std::string& path);

}  // namespace vemora::utils
