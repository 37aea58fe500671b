#include "ratelimit/ratelimit.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace vemora::ratelimit {
namespace {

using namespace std::chrono_literals;

// Polls Get until it succeeds or a generous deadline passes.
bool getWithin(RateLimiter& limiter, std::chrono::milliseconds deadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (!limiter.Get()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

TEST(RateLimiter, EmptyBucketRefillsOneTokenPerTick) {
  auto [limiter, err] = NewRateLimiter(50ms, 3);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_NE(limiter, nullptr);

  // On a loaded machine a tick may slip in between; count successes rather than
  // assume none did.
  int taken = 0;
  while (!limiter->Get()) ++taken;
  EXPECT_GE(taken, 3);
  Error empty = limiter->Get();
  EXPECT_TRUE(empty);
  EXPECT_EQ(empty.Message(), "rate limited");

  EXPECT_TRUE(getWithin(*limiter, 10s)) << "no token after the next tick";
}

TEST(RateLimiter, StartsFull) {
  // An interval too long to tick during the test: every token is from creation.
  for (std::int64_t size : {1, 3, 100, 10000}) {
    auto [limiter, err] = NewRateLimiter(1h, size);
    ASSERT_FALSE(err);
    for (std::int64_t i = 0; i < size; ++i) ASSERT_FALSE(limiter->Get()) << "token " << i;
    EXPECT_EQ(limiter->Get().Message(), "rate limited") << "size " << size;
  }
}

TEST(RateLimiter, NeverHoldsMoreThanItsSize) {
  // Hundreds of ticks on a bucket that is full from the start.
  auto [fast, fastErr] = NewRateLimiter(1ms, 3);
  ASSERT_FALSE(fastErr);
  std::this_thread::sleep_for(300ms);
  int taken = 0;
  while (!fast->Get()) {
    ++taken;
    ASSERT_LT(taken, 50) << "the bucket keeps yielding tokens";
  }
  // Ticks may land during the drain when the machine is busy; a bucket without
  // its bound would give hundreds.
  EXPECT_GE(taken, 3);

  // Five ticks on a full bucket of two, too slow to refill during the drain.
  auto [slow, slowErr] = NewRateLimiter(200ms, 2);
  ASSERT_FALSE(slowErr);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(slow->Available(), 2);
  taken = 0;
  while (!slow->Get()) ++taken;
  EXPECT_GE(taken, 2);
  EXPECT_LE(taken, 3);
}

TEST(RateLimiter, CreationErrors) {
  struct Case {
    std::chrono::nanoseconds interval;
    std::int64_t size;
    const char* error;
  };
  for (const Case& c :
       {Case{1s, 0, "limit must be greater than zero"},
        Case{1s, -5, "limit must be greater than zero"}, Case{0s, 3, "invalid limit"},
        Case{-1s, 3, "invalid limit"}, Case{0s, 0, "limit must be greater than zero"},
        Case{-1ns, -1, "limit must be greater than zero"}}) {
    auto [limiter, err] = NewRateLimiter(c.interval, c.size);
    EXPECT_EQ(limiter, nullptr);
    EXPECT_TRUE(err);
    EXPECT_EQ(err.Message(), c.error) << c.interval.count() << " ns, size " << c.size;
  }
}

TEST(RateLimiter, ConcurrentGetsNeverTakeMoreThanThereAre) {
  constexpr std::int64_t kSize = 1000;
  auto [limiter, err] = NewRateLimiter(1h, kSize);
  ASSERT_FALSE(err);
  std::atomic<std::int64_t> taken{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, l = limiter] {
      for (int i = 0; i < 500; ++i) {
        if (!l->Get()) ++taken;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(taken, kSize);
  EXPECT_EQ(limiter->Available(), 0);
}

TEST(RateLimiter, DestroyedWhileRefilling) {
  // Short and long intervals: the refill thread is mid-wait or mid-tick.
  for (auto interval : {std::chrono::nanoseconds(1us), std::chrono::nanoseconds(1ms),
                        std::chrono::nanoseconds(24h)}) {
    for (int i = 0; i < 20; ++i) {
      auto [limiter, err] = NewRateLimiter(interval, 2);
      ASSERT_FALSE(err);
      limiter->Get();
      if (i % 2 == 0) std::this_thread::sleep_for(2ms);
    }  // each destruction stops and joins the refill thread; a hang ends in the test time-out
  }
}

TEST(RateLimiter, HugeIntervalDoesNotOverflow) {
  auto [limiter, err] = NewRateLimiter(std::chrono::nanoseconds::max(), 1);
  ASSERT_FALSE(err);
  EXPECT_FALSE(limiter->Get());
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(limiter->Get().Message(), "rate limited");
}

TEST(RateLimiter, TinyIntervalsTickAtMostOncePerMillisecond) {
  for (std::chrono::nanoseconds interval :
       {std::chrono::nanoseconds(1ns), std::chrono::nanoseconds(999us),
        std::chrono::nanoseconds(1ms)}) {
    auto [limiter, err] = NewRateLimiter(interval, 1000000);
    ASSERT_FALSE(err);
    EXPECT_EQ(limiter->Interval(), 1ms);
    // Empty the bucket, then count what comes back over a while: at most one
    // token per millisecond (and one for a tick under way).
    while (!limiter->Get()) {
    }
    auto begun = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(50ms);
    std::int64_t back = limiter->Available();
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - begun);
    EXPECT_LE(back, elapsed.count() + 2) << interval.count() << " ns";
  }
  auto [slow, err] = NewRateLimiter(2ms, 1);
  ASSERT_FALSE(err);
  EXPECT_EQ(slow->Interval(), 2ms);
}

}  // namespace
}  // namespace vemora::ratelimit
