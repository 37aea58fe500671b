/*
 * Keeps the rate-limit settings in function-local statics, which the flag parser fills through the
 * addresses given at registration and the getters read back.
 */
#include "server/ratelimit_options.hpp"

namespace vemora::server {

namespace {
// A local static is created on first use and lives until the program ends, so the pointer handed
// to the parser stays valid.
bool& useRatelimit() {
  static bool value = false;
  return value;
}
std::chrono::nanoseconds& rateLimitInterval() {
  static std::chrono::nanoseconds value{0};
  return value;
}
std::int64_t& rateLimitSize() {
  static std::int64_t value = 0;
  return value;
}
}  // namespace

void RegisterOptions(flags::Parser& parser) {
  parser.Add({.Long = "rate_limit_interval",
              .Help = "rate limit interval",
              .Default = "1s",
              .Dest = &rateLimitInterval()});
  parser.Add({.Long = "rate_limit_size",
              .Help = "rate limit size",
              .Default = "100",
              .Dest = &rateLimitSize()});
  // No default text is given here, so the starting value is the static's own false.
  parser.Add({.Long = "use_ratelimit", .Help = "use rate limit", .Dest = &useRatelimit()});
}

bool UseRatelimit() {
  return useRatelimit();
}
std::chrono::nanoseconds RateLimitInterval() {
  return rateLimitInterval();
}
std::int64_t RateLimitSize() {
  return rateLimitSize();
}

}  // namespace vemora::server
