// Placeholder until the option parser lands: the defaults.
#include "server/ratelimit_options.hpp"

namespace vemora::server {

bool UseRatelimit() { return false; }
std::chrono::nanoseconds RateLimitInterval() { return std::chrono::seconds(1); }
std::int64_t RateLimitSize() { return 100; }

}  // namespace vemora::server
