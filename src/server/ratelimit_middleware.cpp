/*
 * Wraps a shared rate limiter in a middleware that answers 429 when Get returns an error.
 */
#include "server/ratelimit_middleware.hpp"

namespace vemora::server {

HandlerFunc Ratelimit(std::shared_ptr<ratelimit::RateLimiter> limiter) {
  return [limiter = std::move(limiter)](Request& r) {
    if (Error err = limiter->Get()) {
      // Set before Fail, which sends this error's text; it also tells Server::ServeHTTP to stop
      // before routing.
      r.Error = std::move(err);
      r.Fail(429);
    }
  };
}

}  // namespace vemora::server
