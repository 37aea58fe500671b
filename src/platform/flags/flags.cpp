// Placeholder until the option parser lands: accepts anything, sets nothing.
#include "platform/flags/flags.hpp"

namespace vemora::flags {

void Parse() {}

}  // namespace vemora::flags
