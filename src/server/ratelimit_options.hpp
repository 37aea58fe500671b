#pragma once

#include <chrono>
#include <cstdint>

namespace vemora::server {

// Values of the rate-limit options after parsing.
bool UseRatelimit();
std::chrono::nanoseconds RateLimitInterval();
std::int64_t RateLimitSize();

}  // namespace vemora::server
