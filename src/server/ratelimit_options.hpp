#pragma once

#include <chrono>
#include <cstdint>

#include "platform/flags/parser.hpp"

namespace vemora::server {

// Registers --rate_limit_interval, --rate_limit_size and --use_ratelimit.
void RegisterOptions(flags::Parser& parser);

// Values of the rate-limit options after parsing (zero values before).
bool UseRatelimit();
std::chrono::nanoseconds RateLimitInterval();
std::int64_t RateLimitSize();

}  // namespace vemora::server
