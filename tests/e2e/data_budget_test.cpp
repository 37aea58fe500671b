// The daily data budget as the unmodified service applies it, measuring in the
// background against the simulated internet: the first cycle's transfers fit,
// the later ones would pass the allowance and are skipped, while the latency
// probe goes on and the throughput gauges keep their values.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "support/simulated_internet.hpp"

namespace vemora::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kDownloadBytes = 10'000'000;
constexpr std::uint64_t kUploadBytes = 1 << 20;
constexpr std::uint64_t kBudget = 15'000'000;

Reply peer(const ReceivedRequest& r) {
  // A latency above 1 ms, which the gauge's whole milliseconds show.
  return MeasurementReply(r, kDownloadBytes, Reply{.delay = 5ms});
}

std::size_t count(const std::vector<ReceivedRequest>& requests, const std::string& method) {
  return static_cast<std::size_t>(
      std::count_if(requests.begin(), requests.end(),
                    [&](const ReceivedRequest& r) { return r.method == method; }));
}

class DataBudget : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string reason = NetnsUnavailableReason();
    if (!reason.empty()) GTEST_SKIP() << "network namespaces unavailable: " << reason;
  }
};

// 15 MB a day, cycles of 11 MB every 2 s: the first cycle moves its 11 MB,
// every later one would pass the allowance and measures latency only.
TEST_F(DataBudget, LaterCyclesMeasureLatencyOnlyAndKeepTheThroughput) {
  SimulatedInternet internet(peer);
  ExporterUnderTest exporter(internet.Namespace(), {}, 9119,
                             "measurement:\n  interval: 2s\n  status_metrics: true\n"
                             "  max_bytes_per_day: 15MB\n");
  ASSERT_TRUE(exporter.WaitUntilListening(60s)) << exporter.Output();
  // Until at least three cycles have ended.
  std::map<std::string, double> series;
  const auto deadline = std::chrono::steady_clock::now() + 90s;
  while (std::chrono::steady_clock::now() < deadline) {
    const RawResponse r = exporter.Request("GET", "/metrics");
    ASSERT_EQ(r.status, 200) << r.raw;
    series = SeriesOf(r.body);
    if (series["vemora_measurement_skipped_total{probe=\"download\",reason=\"budget\"}"] >= 2)
      break;
    std::this_thread::sleep_for(500ms);
  }
  const double skips =
      series["vemora_measurement_skipped_total{probe=\"download\",reason=\"budget\"}"];
  ASSERT_GE(skips, 2) << exporter.LogText();
  EXPECT_EQ(series["vemora_measurement_skipped_total{probe=\"upload\",reason=\"budget\"}"], skips);
  EXPECT_EQ(series["vemora_measurement_budget_bytes"], static_cast<double>(kBudget));
  EXPECT_EQ(series["vemora_measurement_budget_remaining_bytes"],
            static_cast<double>(kBudget - kDownloadBytes - kUploadBytes));
  EXPECT_EQ(series["vemora_measurement_bytes_total{direction=\"download\"}"],
            static_cast<double>(kDownloadBytes));
  EXPECT_EQ(series["vemora_measurement_bytes_total{direction=\"upload\"}"],
            static_cast<double>(kUploadBytes));
  EXPECT_GT(
      series["vemora_probe_last_skip_timestamp_seconds{probe=\"download\",reason=\"budget\"}"], 0);
  // The gauges keep the first cycle's throughput; the skips are no failures.
  EXPECT_GT(series["vemora_download"], 0);
  EXPECT_GT(series["vemora_upload"], 0);
  EXPECT_GT(series["vemora_ping"], 0);
  EXPECT_EQ(series["vemora_probe_consecutive_failures{probe=\"download\"}"], 0);
  EXPECT_EQ(series["vemora_probe_success{probe=\"upload\"}"], 1);

  // One GET and one POST in all; the latency probe ran in every cycle (the
  // latest skip is counted as its cycle starts, before its samples).
  const auto requests = internet.Requests();
  EXPECT_EQ(count(requests, "GET"), 1u);
  EXPECT_EQ(count(requests, "POST"), 1u);
  EXPECT_GE(count(requests, "HEAD"), 5u * static_cast<std::size_t>(skips));

  const auto log = exporter.Log();
  const auto warnings = std::count_if(log.begin(), log.end(), [](const LogLine& l) {
    return l.level == "WARNING" &&
           l.message.rfind("Daily data budget of 15000000 bytes reached", 0) == 0;
  });
  EXPECT_EQ(warnings, 1);
  EXPECT_TRUE(LogInOrder(
      log, {Exactly("WARNING",
                    "Daily data budget of 15000000 bytes reached (11048576 bytes used today): "
                    "download and upload are skipped until 00:00 UTC"),
            Exactly("INFO", "Download and upload skipped: the daily data budget is spent"),
            Matching("INFO",
                     "Vemora results: map\\[download:[0-9.e+]+ ping:[0-9]+ "
                     "upload:[0-9.e+]+\\]")}));
}

}  // namespace
}  // namespace vemora::testing
