#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/prom/collector.hpp"
#include "platform/prom/desc.hpp"

namespace vemora::metrics {

// Puts one sample of `value` with `labelValues` into `sink`. A sample that cannot be
// built is a broken invariant (the descriptors and label values are fixed): it logs
// the error and ends the process.
void PutSample(prom::SampleSink& sink, const std::shared_ptr<const prom::Desc>& desc,
               prom::ValueType type, double value, const std::vector<std::string>& labelValues);

// The same for a figure a cycle may not have given: nothing is put without one.
inline void PutSample(prom::SampleSink& sink, const std::shared_ptr<const prom::Desc>& desc,
                      prom::ValueType type, const std::optional<double>& value,
                      const std::vector<std::string>& labelValues) {
  if (value) PutSample(sink, desc, type, *value, labelValues);
}

// The core each gauge holds: its label names and its descriptor. Immutable after
// construction, so scrapes share it without locks.
class baseMetrics {  // NOLINT(readability-identifier-naming): the service's own name
 public:
  baseMetrics(std::vector<std::string> labelNames, std::shared_ptr<const prom::Desc> descriptor);

  // Puts one gauge sample of `value` with `labelValues` into `sink` (PutSample).
  void collect(prom::SampleSink& sink, const std::vector<std::string>& labelValues,
               double value) const;

  const std::vector<std::string>& Labels() const noexcept { return labels; }
  const prom::Desc& Desc() const noexcept { return *desc; }

 private:
  std::vector<std::string> labels;
  std::shared_ptr<const prom::Desc> desc;
};

}  // namespace vemora::metrics
