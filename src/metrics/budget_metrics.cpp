/*
 * Turns one reading of the daily budget into gauge and counter samples at collection time. The
 * constructor fixes the descriptors and the source; Collect then calls that source once and writes
 * what it returned to the sink, keeping no values between calls. Without a budget the source
 * returns nothing and no series appear.
 */
#include "metrics/budget_metrics.hpp"

#include <array>
#include <string>
#include <vector>

#include "metrics/metrics.hpp"

namespace vemora::metrics {
namespace {

// The probes a budget skips; the reason label leaves room for others.
constexpr std::array<const char*, 2> kSkippedProbes = {"download", "upload"};
constexpr const char* kBudgetReason = "budget";

}  // namespace

// An empty `source` is replaced here because Collect calls `source_` unchecked, and calling an
// empty std::function throws.
BudgetMetrics::BudgetMetrics(BudgetSource source)
    : source_(source ? std::move(source) : BudgetSource(budgetStatus)),
      allowance_(prom::NewDesc("vemora_measurement_budget_bytes",
                               "Payload bytes the measurements may move per UTC day "
                               "(measurement.max_bytes_per_day).",
                               {}, {})),
      remaining_(prom::NewDesc("vemora_measurement_budget_remaining_bytes",
                               "Payload bytes left of today's measurement budget (UTC day).", {},
                               {})),
      skipped_(prom::NewDesc("vemora_measurement_skipped_total",
                             "Measurement cycles in which the probe was skipped, by reason.",
                             {"probe", "reason"}, {})),
      lastSkip_(prom::NewDesc("vemora_probe_last_skip_timestamp_seconds",
                              "Unix time of the latest measurement cycle that skipped the probe, "
                              "by reason.",
                              {"probe", "reason"}, {})) {}

void BudgetMetrics::Collect(prom::SampleSink& sink) {
  const std::optional<BudgetStatus> status = source_();
  if (!status) return;
  PutSample(sink, allowance_, prom::ValueType::Gauge, static_cast<double>(status->bytesPerDay), {});
  PutSample(sink, remaining_, prom::ValueType::Gauge, static_cast<double>(status->remaining), {});
  for (const char* probe : kSkippedProbes) {
    // Both probes carry the same count, since a skip drops download and upload together. Label
    // values follow the descriptor's order: probe, then reason.
    PutSample(sink, skipped_, prom::ValueType::Counter, static_cast<double>(status->skips),
              {probe, kBudgetReason});
  }
  // Before the first skip the series is absent; a 0 would read as a skip in 1970.
  if (status->lastSkip) {
    // Seconds as a double keep the fraction: 1500 ms after the epoch gives 1.5.
    const double at = std::chrono::duration<double>(status->lastSkip->time_since_epoch()).count();
    for (const char* probe : kSkippedProbes) {
      PutSample(sink, lastSkip_, prom::ValueType::Gauge, at, {probe, kBudgetReason});
    }
  }
}

std::shared_ptr<BudgetMetrics> NewBudgetMetrics(BudgetSource source) {
  return std::make_shared<BudgetMetrics>(std::move(source));
}

}  // namespace vemora::metrics
