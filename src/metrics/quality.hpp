#pragma once

// The opt-in quality series (`measurement.quality_metrics`): idle and loaded
// latency, jitter, and the rate each transfer sustained once ramped up, with how
// far it had settled. Base units (seconds, bytes per second); a figure that the
// latest cycle could not give is left out rather than shown as 0.

#include <functional>
#include <memory>

#include "measure/quality.hpp"
#include "metrics/registry.hpp"
#include "platform/prom/desc.hpp"

namespace vemora::metrics {

// Where the series read their figures: cacheQuality, or a fake in tests.
using QualitySource = std::function<measure::QualityResults()>;

// Reads the cache's figures without measuring; registered after the gauges, so
// that in a scrape that measures it shows the cycle the gauges just ran.
// Immutable after construction; thread-safe.
class QualityMetrics final : public metrics::Metric {
 public:
  explicit QualityMetrics(QualitySource source);
  void Collect(prom::SampleSink& sink) override;

 private:
  QualitySource source_;
  std::shared_ptr<const prom::Desc> idle_;
  std::shared_ptr<const prom::Desc> loaded_;
  std::shared_ptr<const prom::Desc> jitter_;
  std::shared_ptr<const prom::Desc> sustained_;
  std::shared_ptr<const prom::Desc> confidence_;
};

// The quality series; `source` defaults to cacheQuality.
std::shared_ptr<QualityMetrics> NewQualityMetrics(QualitySource source = {});

}  // namespace vemora::metrics
