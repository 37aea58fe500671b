#include "ratelimit/ratelimit.hpp"

#include <algorithm>

namespace vemora::ratelimit {

RateLimiter::RateLimiter(std::chrono::nanoseconds limit, std::int64_t size)
    : capacity_(size), limit_(std::max(limit, kMinTick)), tokens_(size) {
  refill_ = std::jthread([this](const std::stop_token& stop) { startRefreshTokens(stop); });
}

RateLimiter::~RateLimiter() {
  refill_.request_stop();
  ticker_.notify_all();
}

Error RateLimiter::Get() {
  std::int64_t n = tokens_.load(std::memory_order_relaxed);
  while (n > 0) {
    if (tokens_.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel)) return {};
  }
  return Error("rate limited");
}

bool RateLimiter::tryPut() {
  std::int64_t n = tokens_.load(std::memory_order_relaxed);
  while (n < capacity_) {
    if (tokens_.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel)) return true;
  }
  return false;  // full: the token is dropped
}

namespace {

// now + d without overflowing for absurd intervals (the option allows ~292 years).
std::chrono::steady_clock::time_point after(std::chrono::steady_clock::time_point t,
                                            std::chrono::nanoseconds d) {
  auto room = std::chrono::steady_clock::time_point::max() - t;
  return d >= room ? std::chrono::steady_clock::time_point::max() : t + d;
}

}  // namespace

void RateLimiter::startRefreshTokens(const std::stop_token& stop) {
  // A periodic timer: ticks at fixed points, so a late wake-up does not shift later
  // ticks; ticks missed while asleep are dropped, never delivered in a burst.
  auto next = after(std::chrono::steady_clock::now(), limit_);
  std::unique_lock lock(tickerMu_);
  while (!stop.stop_requested()) {
    ticker_.wait_until(lock, stop, next, [] { return false; });
    if (stop.stop_requested()) break;
    tryPut();
    auto now = std::chrono::steady_clock::now();
    next = after(next, limit_);
    if (next <= now) next = after(now, limit_);
  }
}

std::pair<std::shared_ptr<RateLimiter>, Error> NewRateLimiter(std::chrono::nanoseconds limit,
                                                              std::int64_t size) {
  if (size <= 0) return {nullptr, Error("limit must be greater than zero")};
  if (limit <= std::chrono::nanoseconds::zero()) return {nullptr, Error("invalid limit")};
  return {std::make_shared<RateLimiter>(limit, size), {}};
}

}  // namespace vemora::ratelimit
