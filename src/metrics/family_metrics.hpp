#pragma once

// The opt-in series of the address family (`measurement.ip_family`): which
// family each probe's value came from and, with `both`, each family's own
// latency and throughput.

#include <memory>

#include "metrics/phase_metrics.hpp"

namespace vemora::metrics {

// Reads the cache's figures without measuring; registered after the gauges.
// Immutable after construction; thread-safe.
class FamilyMetrics final : public metrics::Metric {
 public:
  explicit FamilyMetrics(DiagnosticsSource source);
  void Collect(prom::SampleSink& sink) override;

 private:
  DiagnosticsSource source_;
  std::shared_ptr<const prom::Desc> protocol_;
  std::shared_ptr<const prom::Desc> latency_;
  std::shared_ptr<const prom::Desc> throughput_;
};

// The family series; `source` defaults to cacheDiagnostics.
std::shared_ptr<FamilyMetrics> NewFamilyMetrics(DiagnosticsSource source = {});

}  // namespace vemora::metrics
