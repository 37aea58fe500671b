#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "measure/result_map.hpp"
#include "metrics/metrics.hpp"
#include "metrics/registry.hpp"

namespace vemora::metrics {

// Where a gauge reads its value: getNetworkMetrics, or a fake in tests.
using ResultSource = std::function<measure::ResultMap()>;

// The three gauges. Each reads its key from a fresh result map per scrape and keeps
// no state between scrapes. Immutable after construction, so concurrent scrapes
// share them; Collect blocks while the result source measures.
class VemoraPing final : public metrics::Metric {
 public:
  VemoraPing(std::shared_ptr<baseMetrics> base, ResultSource source);
  void Collect(prom::SampleSink& sink) override;
  const baseMetrics& Base() const noexcept { return *base_; }

 private:
  std::shared_ptr<baseMetrics> base_;
  ResultSource source_;
};

class VemoraDownload final : public metrics::Metric {
 public:
  VemoraDownload(std::shared_ptr<baseMetrics> base, ResultSource source);
  void Collect(prom::SampleSink& sink) override;
  const baseMetrics& Base() const noexcept { return *base_; }

 private:
  std::shared_ptr<baseMetrics> base_;
  ResultSource source_;
};

class VemoraUpload final : public metrics::Metric {
 public:
  VemoraUpload(std::shared_ptr<baseMetrics> base, ResultSource source);
  void Collect(prom::SampleSink& sink) override;
  const baseMetrics& Base() const noexcept { return *base_; }

 private:
  std::shared_ptr<baseMetrics> base_;
  ResultSource source_;
};

// Build a gauge with the descriptor (`name`, `help`, `labels` as variable labels, no
// constant labels). They register nothing. `source` defaults to getNetworkMetrics.
std::shared_ptr<VemoraPing> NewVemoraPing(std::string name, std::string help,
                                          std::vector<std::string> labels,
                                          ResultSource source = {});
std::shared_ptr<VemoraDownload> NewVemoraDownload(std::string name, std::string help,
                                                  std::vector<std::string> labels,
                                                  ResultSource source = {});
std::shared_ptr<VemoraUpload> NewVemoraUpload(std::string name, std::string help,
                                              std::vector<std::string> labels,
                                              ResultSource source = {});

}  // namespace vemora::metrics
