#pragma once

#include <memory>

#include "ratelimit/ratelimit.hpp"
#include "server/request.hpp"

namespace vemora::server {

// The rate-limiting middleware bound to `limiter`: a request that finds no token
// is answered with 429 and "rate limited". Safe on any number of threads at once.
HandlerFunc Ratelimit(std::shared_ptr<ratelimit::RateLimiter> limiter);

}  // namespace vemora::server
