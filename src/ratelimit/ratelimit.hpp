#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "utils/error.hpp"

namespace vemora::ratelimit {

// A token bucket: full at creation, one token more per interval up to its size.
// The refill ticks at most every kMinTick, however short the interval: a shorter
// one would only keep a core busy.
//
// Thread-safe: Get may run on any number of threads while the refill thread adds
// tokens. The bucket is a counter changed by compare-and-swap, so taking and
// putting never wait, never allocate, never take a token twice and never exceed
// the size. The refill thread runs until the limiter is destroyed (the service
// never destroys it).
class RateLimiter {
 public:
  RateLimiter(std::chrono::nanoseconds limit, std::int64_t size);
  ~RateLimiter();
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // Takes a token: an empty error, or "rate limited" when the bucket is empty.
  Error Get();

  static constexpr std::chrono::nanoseconds kMinTick = std::chrono::milliseconds(1);

  // The refill interval in effect.
  [[nodiscard]] std::chrono::nanoseconds Interval() const { return limit_; }

  // Tokens in the bucket now.
  [[nodiscard]] std::int64_t Available() const { return tokens_.load(std::memory_order_relaxed); }

 private:
  bool tryPut();
  void startRefreshTokens(const std::stop_token& stop);

  const std::int64_t capacity_;
  const std::chrono::nanoseconds limit_;
  std::atomic<std::int64_t> tokens_;
  std::mutex tickerMu_;
  std::condition_variable_any ticker_;
  std::jthread refill_;
};

// Fails with "limit must be greater than zero" for a size of 0 or less (checked
// first), or "invalid limit" for an interval of 0 or less.
std::pair<std::shared_ptr<RateLimiter>, Error> NewRateLimiter(std::chrono::nanoseconds limit,
                                                              std::int64_t size);

}  // namespace vemora::ratelimit
