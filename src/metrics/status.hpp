#pragma once

// The opt-in status series: whether each probe gave a value, when it last did, in how
// many cycles in a row it failed, how long the latest cycle took, how often results
// are renewed, the traffic the probes moved, and the build. They tell "the probe
// failed" from "the link is at 0", which the three gauges cannot, and give alerting
// rules the period to measure staleness against.

#include <functional>
#include <memory>
#include <string>

#include "metrics/cache.hpp"
#include "metrics/registry.hpp"
#include "platform/prom/desc.hpp"

namespace vemora::metrics {

// Where the series read their state: cacheStatus, or a fake in tests.
using StatusSource = std::function<CacheStatus()>;

// Reads the cache's status without measuring; registered after the gauges, so
// that in a scrape that measures it shows the cycle the gauges just ran.
// Immutable after construction; thread-safe.
class StatusMetrics final : public metrics::Metric {
 public:
  StatusMetrics(std::string version, StatusSource source);
  void Collect(prom::SampleSink& sink) override;

 private:
  std::string version_;
  StatusSource source_;
  std::shared_ptr<const prom::Desc> success_;
  std::shared_ptr<const prom::Desc> lastSuccess_;
  std::shared_ptr<const prom::Desc> failures_;
  std::shared_ptr<const prom::Desc> duration_;
  std::shared_ptr<const prom::Desc> interval_;
  std::shared_ptr<const prom::Desc> bytes_;
  std::shared_ptr<const prom::Desc> buildInfo_;
};

// The status series for `version`; `source` defaults to cacheStatus.
std::shared_ptr<StatusMetrics> NewStatusMetrics(std::string version, StatusSource source = {});

}  // namespace vemora::metrics
