#include "metrics/budget.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace vemora::metrics {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::system_clock;

constexpr std::uint64_t kMB = 1000 * 1000;

// 2026-12-16T00:00:00Z
const system_clock::time_point kMidnight{std::chrono::sys_days{std::chrono::year{2026} / 12 / 16}};

// Cycles of ~11.5 MB (latency ~0.1 MB alone) every 30 minutes for two days on a
// budget of 100 MB: no day counts more than the budget plus one cycle, the
// skipped cycles are counted with one warning a day, and 00:00 UTC starts over.
TEST(DataBudgetTest, ADayNeverPassesTheBudgetByMoreThanOneCycle) {
  system_clock::time_point now = kMidnight + hours(1);
  DataBudget budget(100 * kMB, [&] { return now; });
  std::vector<std::uint64_t> perDay(2, 0);
  std::vector<std::uint64_t> transfersPerDay(2, 0);
  std::vector<int> warningsPerDay(2, 0);
  std::uint64_t skips = 0;
  for (; now < kMidnight + hours(48); now += minutes(30)) {
    const std::size_t day = now < kMidnight + hours(24) ? 0 : 1;
    DataBudget::Plan plan = budget.BeforeCycle();
    // A cycle moves a little more than the one before: the estimate lags.
    const std::uint64_t bytes = plan.transfers ? 11'500'000 + 1000 * transfersPerDay[day] : 100'000;
    if (plan.transfers) ++transfersPerDay[day];
    if (!plan.transfers) ++skips;
    if (plan.firstSkipToday) ++warningsPerDay[day];
    budget.AfterCycle(bytes, plan.transfers);
    perDay[day] += bytes;
    EXPECT_EQ(budget.Remaining(), perDay[day] >= 100 * kMB ? 0 : 100 * kMB - perDay[day]);
  }
  for (std::size_t day = 0; day < 2; ++day) {
    EXPECT_LE(perDay[day], 100 * kMB + 11'600'000) << day;
    EXPECT_GE(perDay[day], 100 * kMB - 11'600'000) << day;  // the budget is used, not idle
    EXPECT_EQ(transfersPerDay[day], 8u) << day;
    EXPECT_EQ(warningsPerDay[day], 1) << day;
  }
  EXPECT_EQ(budget.Skips(), skips);
  EXPECT_GT(skips, 0u);
}

TEST(DataBudgetTest, TheDayRollsOverAtMidnightUtc) {
  system_clock::time_point now = kMidnight - std::chrono::seconds(1);
  DataBudget budget(10 * kMB, [&] { return now; });
  budget.AfterCycle(9 * kMB, true);
  EXPECT_EQ(budget.Remaining(), 1 * kMB);
  EXPECT_FALSE(budget.BeforeCycle().transfers);  // 9 + 9 would pass 10
  now = kMidnight;
  EXPECT_EQ(budget.Remaining(), 10 * kMB);
  EXPECT_TRUE(budget.BeforeCycle().transfers);
}

// The first cycle has nothing to judge by and runs; a budget below one cycle
// then skips every later one, and overspending never wraps what is left.
TEST(DataBudgetTest, ABudgetBelowOneCycleAllowsOnlyTheFirst) {
  system_clock::time_point now = kMidnight;
  DataBudget budget(1 * kMB, [&] { return now; });
  ASSERT_TRUE(budget.BeforeCycle().transfers);
  budget.AfterCycle(11 * kMB, true);
  EXPECT_EQ(budget.Remaining(), 0u);
  DataBudget::Plan plan = budget.BeforeCycle();
  EXPECT_FALSE(plan.transfers);
  EXPECT_TRUE(plan.firstSkipToday);
  budget.AfterCycle(50'000, false);
  plan = budget.BeforeCycle();
  EXPECT_FALSE(plan.transfers);
  EXPECT_FALSE(plan.firstSkipToday);
  now += hours(24);
  plan = budget.BeforeCycle();
  EXPECT_FALSE(plan.transfers);  // the estimate is still the 11 MB cycle
  EXPECT_TRUE(plan.firstSkipToday);
}

}  // namespace
}  // namespace vemora::metrics
