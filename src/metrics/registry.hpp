#pragma once

#include <memory>
#include <shared_mutex>
#include <vector>

#include "platform/prom/collector.hpp"

namespace vemora::metrics {

// One exported metric: puts its current samples into the sink of a scrape.
// Implementations are called by concurrent scrapes and must be thread-safe.
class Metric {
 public:
  virtual ~Metric() = default;
  virtual void Collect(prom::SampleSink& sink) = 0;
};

// The program's collector registry: an append-only list of metrics that the
// exposition registry sees as one unchecked collector.
//
// Shares its metrics. Thread-safe: `mu` guards the list only; collection runs
// without it, so concurrent scrapes collect in parallel and a registration made
// meanwhile is seen by later scrapes only.
class Registry final : public prom::Collector {
 public:
  // Appends, without duplicate check.
  void Register(std::shared_ptr<Metric> metric);
  // A snapshot of the metrics registered so far, in registration order.
  std::vector<std::shared_ptr<Metric>> GetMetrics() const;

  // Announces nothing, so the exposition registry accepts this collector unchecked.
  void Describe(prom::DescSink& sink) override;
  // Collects each metric in list order on the calling thread.
  void Collect(prom::SampleSink& sink) override;

 private:
  std::vector<std::shared_ptr<Metric>> metrics;
  mutable std::shared_mutex mu;
};

}  // namespace vemora::metrics
