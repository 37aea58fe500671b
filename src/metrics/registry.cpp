/*
 * Keeps metrics in registration order and collects them one after another from a copy of the list.
 */
#include "metrics/registry.hpp"

#include <mutex>

namespace vemora::metrics {

void Registry::Register(std::shared_ptr<Metric> metric) {
  std::unique_lock lock(mu);
  metrics.push_back(std::move(metric));
}

std::vector<std::shared_ptr<Metric>> Registry::GetMetrics() const {
  std::shared_lock lock(mu);
  return metrics;
}

void Registry::Describe(prom::DescSink& /*sink*/) {}

void Registry::Collect(prom::SampleSink& sink) {
  // The copy lives until the loop ends, and its shared pointers keep each metric alive meanwhile.
  for (const auto& metric : GetMetrics()) metric->Collect(sink);
}

}  // namespace vemora::metrics
