#pragma once

// The opt-in series that tell where a measurement's time went (with
// `measurement.quality_metrics`): each probe's request phases and the upload's
// TCP retransmissions. With `measurement.ip_family: both` they carry the
// family as the label `ip_family` ("4", "6").

#include <functional>
#include <memory>

#include "measure/diagnostics.hpp"
#include "metrics/registry.hpp"
#include "platform/prom/desc.hpp"

namespace vemora::metrics {

// Where the series read the figures: cacheDiagnostics, or a fake in tests.
using DiagnosticsSource = std::function<measure::Diagnostics()>;

// Reads the cache's figures without measuring; registered after the gauges.
// Immutable after construction; thread-safe.
class PhaseMetrics final : public metrics::Metric {
 public:
  explicit PhaseMetrics(DiagnosticsSource source);
  void Collect(prom::SampleSink& sink) override;

 private:
  DiagnosticsSource source_;
  std::shared_ptr<const prom::Desc> phase_;
  std::shared_ptr<const prom::Desc> phaseByFamily_;
  std::shared_ptr<const prom::Desc> retransmitted_;
  std::shared_ptr<const prom::Desc> retransmittedByFamily_;
  std::shared_ptr<const prom::Desc> ratio_;
  std::shared_ptr<const prom::Desc> ratioByFamily_;
};

// The phase series; `source` defaults to cacheDiagnostics.
std::shared_ptr<PhaseMetrics> NewPhaseMetrics(DiagnosticsSource source = {});

}  // namespace vemora::metrics
