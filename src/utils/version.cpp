/*
 * Defines the version text from the VEMORA_VERSION macro at compile time.
 */
#include "utils/version.hpp"

namespace vemora {

const std::string_view Version = VEMORA_VERSION;

}  // namespace vemora
