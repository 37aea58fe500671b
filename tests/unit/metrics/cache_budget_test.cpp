// The daily data budget wired into the cache's cycles: a fake client run that
// moves a known number of bytes, a wall clock the test turns.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "metrics/budget_metrics.hpp"
#include "metrics/cache.hpp"
#include "platform/prom/handler.hpp"
#include "support/log_capture.hpp"

namespace vemora::metrics {
namespace {

using namespace std::chrono_literals;
using Wall = std::chrono::system_clock::time_point;

constexpr std::uint64_t kMB = 1000 * 1000;
constexpr std::uint64_t kBudget = 100 * kMB;
// The figures of a cycle with transfers: ~10 MB down, 1 MiB up, a little more
// each time so that the budget's estimate always lags behind.
constexpr std::uint64_t kDownload = 10'450'000;
constexpr std::uint64_t kUpload = 1'048'576;
// 2026-12-16T00:00:00Z
const Wall kMidnight{std::chrono::sys_days{std::chrono::year{2026} / 12 / 16}};

const std::string kBudgetWarning = "WARNING Daily data budget of 100000000 bytes reached";

class CacheBudgetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CacheSeams seams;
    seams.now = [this] { return std::chrono::steady_clock::time_point(steady_.load()); };
    seams.pause = [](std::chrono::steady_clock::duration) {};
    seams.wallNow = [this] { return Wall(wall_.load()); };
    seams.networkMetrics = [this](measure::Client&, const measure::RunPlan& plan) {
      return run(plan);
    };
    seams.traffic = [this](measure::Client&) {
      return measure::Client::Traffic{.downloadBytes = down_.load(), .uploadBytes = up_.load()};
    };
    resetCacheForTesting(std::move(seams));
  }
  void TearDown() override { resetCacheForTesting(); }

  measure::ResultMap run(const measure::RunPlan& plan) {
    plans_.push_back(plan);
    if (!plan.transfers) {
      return {{"download", plan.heldDownload}, {"ping", 20}, {"upload", plan.heldUpload}};
    }
    ++transfers_;
    down_ += kDownload + 1000 * static_cast<std::uint64_t>(transfers_);
    up_ += kUpload;
    // Each cycle's throughput differs, so that a held value is recognisable.
    return {{"download", 90.0 + transfers_}, {"ping", 20}, {"upload", 10.0 + transfers_}};
  }

  void setWall(Wall t) { wall_ = t.time_since_epoch(); }
  Wall wall() const { return Wall(wall_.load()); }
  std::uint64_t moved() const { return down_.load() + up_.load(); }

  std::atomic<std::chrono::steady_clock::duration> steady_{1000h};
  std::atomic<Wall::duration> wall_{};
  std::atomic<std::uint64_t> down_{0};
  std::atomic<std::uint64_t> up_{0};
  int transfers_ = 0;
  std::vector<measure::RunPlan> plans_;
};

// A cycle every 30 minutes for three days on 100 MB a day, cycles of ~11.5 MB:
// a day never counts more than the budget plus one cycle, each skipped cycle
// is counted, runs the latency probe only and keeps the throughput values the
// gauges showed, one warning a day, and 00:00 UTC starts the count again.
TEST_F(CacheBudgetTest, CyclesStayWithinTheBudgetAndSkipsKeepTheLastValues) {
  useDataBudget(kBudget);
  testing::LogCapture log(logger::Level::Info);
  std::vector<std::uint64_t> perDay(3, 0);
  std::vector<int> skipsPerDay(3, 0);
  std::uint64_t skips = 0;
  measure::ResultMap shown = measure::ZeroResults();
  for (Wall t = kMidnight + 1h; t < kMidnight + 72h; t += 30min) {
    setWall(t);
    steady_ = steady_.load() + 30min;
    const auto day = static_cast<std::size_t>((t - kMidnight) / 24h);
    const std::uint64_t before = moved();
    const std::size_t runs = plans_.size();
    const measure::ResultMap got = measureNow();
    perDay[day] += moved() - before;
    ASSERT_EQ(plans_.size(), runs + 1) << "one run per cycle";
    const measure::RunPlan& plan = plans_.back();
    if (!plan.transfers) {
      ++skips;
      ++skipsPerDay[day];
      EXPECT_EQ(moved(), before) << "a skipped cycle moves no throughput byte";
      // The gauges keep what they showed.
      EXPECT_EQ(got.at("download"), shown.at("download"));
      EXPECT_EQ(got.at("upload"), shown.at("upload"));
    }
    shown = got;
    const auto status = budgetStatus();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->skips, skips);
    EXPECT_EQ(status->remaining, perDay[day] >= kBudget ? 0 : kBudget - perDay[day]);
    // A skipped probe neither failed nor succeeded.
    EXPECT_EQ(cacheStatus().consecutiveFailures[1], 0u);
  }
  for (std::size_t day = 0; day < perDay.size(); ++day) {
    EXPECT_LE(perDay[day], kBudget + kDownload + kUpload + 100'000) << "day " << day;
    EXPECT_GE(perDay[day], kBudget - 2 * (kDownload + kUpload)) << "day " << day;
    EXPECT_GE(skipsPerDay[day], 38) << "day " << day;
  }
  const auto lines = log.Lines();
  const auto warnings = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.rfind(kBudgetWarning, 0) == 0;
  });
  EXPECT_EQ(warnings, 3);
  EXPECT_THAT(lines, ::testing::Contains(kBudgetWarning +
                                         " (92024608 bytes used today): download and upload are "
                                         "skipped until 00:00 UTC"));
  const auto status = budgetStatus();
  ASSERT_TRUE(status && status->lastSkip);
  EXPECT_EQ(*status->lastSkip, kMidnight + 71h + 30min);
}

TEST_F(CacheBudgetTest, MidnightUtcRunsTheTransfersAgain) {
  useDataBudget(20 * kMB);
  setWall(kMidnight - 2h);
  measureNow();  // 11.5 MB
  setWall(kMidnight - 1h);
  measureNow();  // 11.5 + 11.5 > 20: skipped
  setWall(kMidnight - 1s);
  measureNow();
  ASSERT_EQ(plans_.size(), 3u);
  EXPECT_TRUE(plans_[0].transfers);
  EXPECT_FALSE(plans_[1].transfers);
  EXPECT_FALSE(plans_[2].transfers);
  EXPECT_EQ(budgetStatus()->remaining, 20 * kMB - kDownload - 1000 - kUpload);
  setWall(kMidnight);
  EXPECT_EQ(budgetStatus()->remaining, 20 * kMB);
  measureNow();
  EXPECT_TRUE(plans_.back().transfers);
  EXPECT_EQ(budgetStatus()->skips, 2u);
}

// A new amount keeps the day's count; removing the key removes the budget.
TEST_F(CacheBudgetTest, ReloadKeepsTheCountAndRemovalEndsIt) {
  setWall(kMidnight + 1h);
  useDataBudget(50 * kMB);
  measureNow();
  useDataBudget(12 * kMB);
  EXPECT_EQ(budgetStatus()->remaining, 12 * kMB - kDownload - 1000 - kUpload);
  measureNow();
  EXPECT_FALSE(plans_.back().transfers);
  useDataBudget(std::nullopt);
  EXPECT_FALSE(budgetStatus());
  measureNow();
  EXPECT_TRUE(plans_.back().transfers);
}

// Without a budget nothing is planned away and no series shows.
TEST_F(CacheBudgetTest, NoBudgetNoSkipsNoSeries) {
  for (int i = 0; i < 20; ++i) measureNow();
  EXPECT_TRUE(std::all_of(plans_.begin(), plans_.end(),
                          [](const measure::RunPlan& p) { return p.transfers; }));
  auto collectors = std::make_shared<Registry>();
  collectors->Register(NewBudgetMetrics());
  auto registry = std::make_shared<prom::Registry>();
  ASSERT_FALSE(registry->Register(collectors));
  EXPECT_EQ(prom::Handler(registry).Serve("", "").body, "");
}

TEST(BudgetSeries, Text) {
  auto collectors = std::make_shared<Registry>();
  collectors->Register(NewBudgetMetrics([] {
    return BudgetStatus{.bytesPerDay = 500'000'000,
                        .remaining = 12'345,
                        .skips = 7,
                        .lastSkip = Wall(std::chrono::seconds(1'700'000'000))};
  }));
  auto registry = std::make_shared<prom::Registry>();
  ASSERT_FALSE(registry->Register(collectors));
  EXPECT_EQ(
      prom::Handler(registry).Serve("", "").body,
      "# HELP vemora_measurement_budget_bytes Payload bytes the measurements may move per UTC day "
      "(measurement.max_bytes_per_day).\n"
      "# TYPE vemora_measurement_budget_bytes gauge\n"
      "vemora_measurement_budget_bytes 5e+08\n"
      "# HELP vemora_measurement_budget_remaining_bytes Payload bytes left of today's measurement "
      "budget (UTC day).\n"
      "# TYPE vemora_measurement_budget_remaining_bytes gauge\n"
      "vemora_measurement_budget_remaining_bytes 12345\n"
      "# HELP vemora_measurement_skipped_total Measurement cycles in which the probe was "
      "skipped, by reason.\n"
      "# TYPE vemora_measurement_skipped_total counter\n"
      "vemora_measurement_skipped_total{probe=\"download\",reason=\"budget\"} 7\n"
      "vemora_measurement_skipped_total{probe=\"upload\",reason=\"budget\"} 7\n"
      "# HELP vemora_probe_last_skip_timestamp_seconds Unix time of the latest measurement cycle "
      "that skipped the probe, by reason.\n"
      "# TYPE vemora_probe_last_skip_timestamp_seconds gauge\n"
      "vemora_probe_last_skip_timestamp_seconds{probe=\"download\",reason=\"budget\"} 1.7e+09\n"
      "vemora_probe_last_skip_timestamp_seconds{probe=\"upload\",reason=\"budget\"} 1.7e+09\n");
}

}  // namespace
}  // namespace vemora::metrics
