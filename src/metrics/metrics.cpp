#include "metrics/metrics.hpp"

#include <cstdlib>

#include "logger/logger.hpp"

namespace vemora::metrics {

baseMetrics::baseMetrics(std::vector<std::string> labelNames,
                         std::shared_ptr<const prom::Desc> descriptor)
    : labels(std::move(labelNames)), desc(std::move(descriptor)) {}

void baseMetrics::collect(prom::SampleSink& sink, const std::vector<std::string>& labelValues,
                          double value) const {
  auto [sample, err] = prom::NewConstSample(desc, prom::ValueType::Gauge, value, labelValues);
  if (err) {
    logger::Log(logger::Level::Fatal, logger::SourceLocation::current(), {}, err.Message());
    std::abort();
  }
  sink.Put(std::move(sample));
}

}  // namespace vemora::metrics
