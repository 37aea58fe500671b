/*
 * Builds constant samples and moves them into a scrape's sink. The gauges' shared core takes the
 * same path with the type fixed to Gauge, so a sample that cannot be built ends the process there
 * too.
 */
#include "metrics/metrics.hpp"

#include <cstdlib>

#include "logger/logger.hpp"

namespace vemora::metrics {

void PutSample(prom::SampleSink& sink, const std::shared_ptr<const prom::Desc>& desc,
               prom::ValueType type, double value, const std::vector<std::string>& labelValues) {
  auto [sample, err] = prom::NewConstSample(desc, type, value, labelValues);
  if (err) {
    // Logged before the abort, which unwinds nothing and would leave no reason behind.
    logger::Log(logger::Level::Fatal, logger::SourceLocation::current(), {}, err.Message());
    std::abort();
  }
  sink.Put(std::move(sample));
}

baseMetrics::baseMetrics(std::vector<std::string> labelNames,
                         std::shared_ptr<const prom::Desc> descriptor)
    : labels(std::move(labelNames)), desc(std::move(descriptor)) {}

void baseMetrics::collect(prom::SampleSink& sink, const std::vector<std::string>& labelValues,
                          double value) const {
  PutSample(sink, desc, prom::ValueType::Gauge, value, labelValues);
}

}  // namespace vemora::metrics
