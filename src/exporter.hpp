#pragma once

#include <string_view>

#include "utils/error.hpp"
#include "utils/version.hpp"

namespace vemora {

// The whole life of the service: set-up, serving until a signal or a failure,
// graceful shutdown. Returns the error that ended it, or an empty error.
Error Run(std::string_view name, std::string_view version);

}  // namespace vemora
