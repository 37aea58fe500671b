#include "metrics/scheduler.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace vemora::metrics {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(SchedulerTest, NextStartStaysOnTheGridSkipsMissedSlotsAndKeepsTheInterval) {
  const Clock::time_point start{Clock::duration(1000h)};
  struct Case {
    Clock::duration previous;  // start of the cycle that ended, from start
    Clock::duration elapsed;   // its end, from start
    Clock::duration jitter;
    Clock::duration want;  // from start
  };
  const std::vector<Case> cases = {
      {0s, 0s, 0s, 300s},          // the first cycle ended at once
      {0s, 42s, 7s, 307s},         // a usual cycle
      {0s, 299s, 0s, 300s},        // just before the slot
      {0s, 300s, 0s, 600s},        // exactly on the slot: the next one
      {0s, 931s, 30s, 1230s},      // a cycle ran over two slots: they are skipped
      {0s, -5s, 0s, 300s},         // a clock that went backwards starts from the first slot
      {330s, 340s, 0s, 630s},      // less jitter than last time: still a whole interval apart
      {330s, 340s, 29s, 630s},     // the grid's slot would come 1 s early
      {330s, 340s, 30s, 630s},     // the same jitter: on the grid
      {1230s, 1250s, 10s, 1530s},  // after skipped slots too
  };
  for (const Case& c : cases) {
    EXPECT_EQ(nextCycleStart(start, 300s, start + c.elapsed, c.jitter, start + c.previous) - start,
              c.want)
        << "elapsed " << std::chrono::duration<double>(c.elapsed).count();
  }
  EXPECT_EQ(maxJitter(5min), 30s);
  EXPECT_EQ(maxJitter(60s), 6s);
  EXPECT_EQ(maxJitter(1s), 100ms);
  EXPECT_EQ(maxJitter(24h), 30s);
}

// A period near the clock's range must push the next start to the clock's end, not
// wrap it into the past (which would start cycles back to back).
TEST(SchedulerTest, NextStartSaturatesInsteadOfWrapping) {
  const Clock::time_point start{Clock::duration(47min)};
  const std::vector<std::chrono::nanoseconds> intervals = {
      std::chrono::nanoseconds::max(), std::chrono::nanoseconds::max() / 2,
      std::chrono::hours(2562047), std::chrono::hours(2562047) + std::chrono::minutes(47)};
  for (auto interval : intervals) {
    const Clock::time_point now = start + 10s;
    const Clock::time_point next = nextCycleStart(start, interval, now, 30s, start);
    EXPECT_GT(next, now) << interval.count();
    EXPECT_GE(next - start, std::min<Clock::duration>(interval, Clock::time_point::max() - start))
        << interval.count();
  }
  // The largest accepted period is far from the clock's end at any plausible uptime.
  const Clock::time_point late{Clock::duration(24h * 365 * 100)};
  EXPECT_EQ(nextCycleStart(late, kMaxInterval, late, 30s, late) - late, kMaxInterval + 30s);
}

}  // namespace
}  // namespace vemora::metrics
